/*
 * Tests the unbounded and bounded channels, the broadcast and should_stop: ordering, closing when
 * the last sender goes, values given back by a failed send, blocking while full or empty, and lag.
 * SETTLE is the time a thread that waits must still be waiting.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sync/broadcast.h"
#include "sync/channel.h"
#include "sync/shutdown.h"

namespace pelto::sync {
namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is not blocked to get through its send.
constexpr auto SETTLE = 50ms;

// Value sent by producer `p` as its `i`-th item.
struct Item {
  // The producer and index let the consumer check each producer's order separately.
  int producer;
  int index;
};

// Several producers send concurrently while one consumer takes with recv and try_recv in turn: every item
// arrives once, each producer's items in their order, and the channel reports closed after the last one.
template <class Channel, class... CreateArgs>
void check_many_producers(CreateArgs... create_args) {
  constexpr int PRODUCERS = 4;
  constexpr int ITEMS = 2000;
  auto [sender, receiver] = Channel::create(create_args...);
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    // Each producer owns a copy of the sender, so the channel closes only after every producer has
    // finished; an ASSERT inside the lambda ends only that thread.
    producers.emplace_back([p, tx = sender]() mutable {
      for (int i = 0; i < ITEMS; ++i) ASSERT_TRUE(tx.send(Item{p, i}).has_value());
    });
  }
  { auto released = std::move(sender); }

  // The test's own sender was released just above; if it were kept, the consumer would never see
  // the channel closed and would wait forever.
  std::vector<int> next(PRODUCERS, 0);
  int received = 0;
  // recv and try_recv take turns; an Empty try_recv simply loops again, spinning until a value
  // comes or the channel closes.
  for (bool use_recv = true;; use_recv = !use_recv) {
    std::optional<Item> item;
    if (use_recv) {
      item = receiver.recv();
      if (!item) break;
    } else {
      auto taken = receiver.try_recv();
      if (!taken) {
        if (taken.error() == TryRecvError::Closed) break;
        continue;
      }
      item = *taken;
    }
    // Only each producer's own order is checked; items from different producers may interleave.
    ASSERT_EQ(item->index, next[item->producer]) << "producer " << item->producer;
    ++next[item->producer];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, PRODUCERS * ITEMS);
  // Once closed, the channel keeps reporting closed to both kinds of receive.
  EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Closed);
  EXPECT_FALSE(receiver.recv().has_value());
}

TEST(UnboundedChannel, ManyProducersKeepTheirOrderAndCloseAfterTheLastSender) {
  check_many_producers<UnboundedChannel<Item>>();
}

// Capacity 4 with 8000 items forces the producers to block on a full channel.
TEST(BoundedChannel, ManyProducersKeepTheirOrderThroughASmallChannel) { check_many_producers<BoundedChannel<Item>>(4); }

TEST(UnboundedChannel, TryRecvTellsNothingYetFromClosedAndDrainsFirst) {
  auto [sender, receiver] = UnboundedChannel<int>::create();
  EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Empty);
  // The copy keeps the channel open after the original sender is released.
  auto copy = sender;
  ASSERT_TRUE(sender.send(1).has_value());
  { auto released = std::move(sender); }
  EXPECT_EQ(*receiver.try_recv(), 1);
  EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Empty) << "a copy of the sender still holds it open";
  ASSERT_TRUE(copy.send(2).has_value());
  { auto released = std::move(copy); }
  EXPECT_EQ(*receiver.try_recv(), 2) << "a value sent just before the last sender went";
  EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Closed);
}

TEST(UnboundedChannel, SendAfterTheReceiverIsReleasedGivesTheValueBack) {
  auto [sender, receiver] = UnboundedChannel<std::unique_ptr<int>>::create();
  // A probe channel of shared_ptr: the use count shows that values still queued are destroyed with
  // their receiver.
  auto queued = std::make_shared<int>(0);
  auto [probe_sender, probe_receiver] = UnboundedChannel<std::shared_ptr<int>>::create();
  ASSERT_TRUE(probe_sender.send(queued).has_value());
  { auto released = std::move(probe_receiver); }
  EXPECT_EQ(queued.use_count(), 1) << "values still queued are dropped with the receiver";

  { auto released = std::move(receiver); }
  // A unique_ptr shows that the failed send hands back the very value, not a copy.
  auto result = sender.send(std::make_unique<int>(42));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().value, nullptr);
  EXPECT_EQ(*result.error().value, 42);
}

TEST(UnboundedChannel, RecvWaitsForAValueFromAnotherThread) {
  auto [sender, receiver] = UnboundedChannel<int>::create();
  auto got = std::async(std::launch::async, [rx = std::move(receiver)]() mutable { return rx.recv(); });
  // A timeout after SETTLE shows that recv is still blocked on an empty channel.
  EXPECT_EQ(got.wait_for(SETTLE), std::future_status::timeout);
  ASSERT_TRUE(sender.send(7).has_value());
  EXPECT_EQ(got.get(), 7);
}

TEST(UnboundedChannel, RecvWakesWithNothingWhenTheLastSenderGoes) {
  auto [sender, receiver] = UnboundedChannel<int>::create();
  auto got = std::async(std::launch::async, [rx = std::move(receiver)]() mutable { return rx.recv(); });
  EXPECT_EQ(got.wait_for(SETTLE), std::future_status::timeout);
  { auto released = std::move(sender); }
  EXPECT_EQ(got.get(), std::nullopt);
}

TEST(BoundedChannel, RecvUntilGivesAValueInTimeNothingYetAtTheDeadlineAndClosedOnceTheSendersAreGone) {
  auto [sender, receiver] = BoundedChannel<int>::create(4);
  // The receiver is captured by reference; get() below joins that thread before the test uses the
  // receiver again.
  auto got = std::async(std::launch::async, [&receiver] {
    return receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  });
  EXPECT_EQ(got.wait_for(SETTLE), std::future_status::timeout);
  ASSERT_TRUE(sender.send(7).has_value());
  EXPECT_EQ(got.get(), 7);
  // With nothing sent, the deadline passes and gives Empty rather than Closed.
  EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + SETTLE), tl::make_unexpected(TryRecvError::Empty));
  ASSERT_TRUE(sender.send(8).has_value());
  { auto released = std::move(sender); }
  EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + SETTLE), 8) << "what was sent comes first";
  EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
            tl::make_unexpected(TryRecvError::Closed));
}

TEST(BoundedChannel, SendWaitsWhileFullAndGoesOnWhenAValueIsTaken) {
  auto [sender, receiver] = BoundedChannel<int>::create(2);
  ASSERT_TRUE(sender.send(1).has_value());
  ASSERT_TRUE(sender.send(2).has_value());
  // With capacity 2 already full, this third send must block until try_recv frees a slot.
  auto third = std::async(std::launch::async, [&tx = sender] { return tx.send(3).has_value(); });
  EXPECT_EQ(third.wait_for(SETTLE), std::future_status::timeout) << "the channel holds its capacity";
  EXPECT_EQ(*receiver.try_recv(), 1);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(*receiver.try_recv(), 2);
  EXPECT_EQ(*receiver.try_recv(), 3);
  EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Empty);
}

TEST(BoundedChannel, WaitingSendFailsWithItsValueWhenTheReceiverIsReleased) {
  auto [sender, receiver] = BoundedChannel<int>::create(1);
  ASSERT_TRUE(sender.send(1).has_value());
  // The send blocks on the one-slot channel; releasing the receiver wakes it with its value 2 as
  // the error.
  auto blocked = std::async(std::launch::async, [&tx = sender] { return tx.send(2); });
  EXPECT_EQ(blocked.wait_for(SETTLE), std::future_status::timeout);
  { auto released = std::move(receiver); }
  auto result = blocked.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().value, 2);
  EXPECT_FALSE(sender.send(3).has_value());
}

// Both a bounded channel and a broadcast refuse zero capacity by throwing invalid_argument.
TEST(Channels, ZeroCapacityIsRefused) {
  EXPECT_THROW(BoundedChannel<int>::create(0), std::invalid_argument);
  EXPECT_THROW(Broadcast<int>::create(0), std::invalid_argument);
}

TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  auto [sender, first] = Broadcast<int>::create(8);
  ASSERT_TRUE(sender.send(1).has_value());
  // A subscriber gets only values sent after it subscribed, so 1 never reaches second.
  auto second = sender.subscribe();
  ASSERT_TRUE(sender.send(2).has_value());
  ASSERT_TRUE(sender.send(3).has_value());
  EXPECT_EQ(*first.try_recv(), 1);
  EXPECT_EQ(*first.try_recv(), 2);
  EXPECT_EQ(*first.try_recv(), 3);
  EXPECT_EQ(first.try_recv().error(), BroadcastTryRecvError::Empty);
  EXPECT_EQ(*second.try_recv(), 2) << "subscribed after the first value";
  EXPECT_EQ(*second.try_recv(), 3);
  EXPECT_EQ(second.try_recv().error(), BroadcastTryRecvError::Empty);
}

TEST(Broadcast, ReceiverThatFellBehindIsToldOnceThenGetsTheOldestValueHeld) {
  // Capacity 2: after five sends the untouched receiver holds only 4 and 5, so it gets Lagged
  // once, then 4.
  auto [sender, receiver] = Broadcast<int>::create(2);
  auto keeping_up = sender.subscribe();
  for (int v = 1; v <= 5; ++v) {
    ASSERT_TRUE(sender.send(v).has_value());
    EXPECT_EQ(*keeping_up.try_recv(), v);
  }
  EXPECT_EQ(receiver.try_recv().error(), BroadcastTryRecvError::Lagged);
  EXPECT_EQ(*receiver.try_recv(), 4);
  EXPECT_EQ(*receiver.try_recv(), 5);
  EXPECT_EQ(receiver.try_recv().error(), BroadcastTryRecvError::Empty);
}

TEST(Broadcast, ValuesSentBeforeTheLastSenderWentComeBeforeClosed) {
  auto [sender, receiver] = Broadcast<bool>::create(64);
  // The copy keeps the broadcast open after the original sender is released.
  auto copy = sender;
  ASSERT_TRUE(sender.send(true).has_value());
  { auto released = std::move(sender); }
  EXPECT_EQ(*receiver.try_recv(), true);
  EXPECT_EQ(receiver.try_recv().error(), BroadcastTryRecvError::Empty) << "a copy of the sender is left";
  ASSERT_TRUE(copy.send(false).has_value());
  { auto released = std::move(copy); }
  EXPECT_EQ(*receiver.try_recv(), false);
  EXPECT_EQ(receiver.try_recv().error(), BroadcastTryRecvError::Closed);
  // Closed repeats on every later call.
  EXPECT_EQ(receiver.try_recv().error(), BroadcastTryRecvError::Closed);
}

TEST(Broadcast, SendWithoutReceiversFailsAndGivesTheValueBack) {
  auto [sender, receiver] = Broadcast<int>::create(4);
  { auto released = std::move(receiver); }
  auto result = sender.send(7);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().value, 7);
  // A send that failed for lack of receivers does not stop later sends; a new subscriber makes
  // them succeed.
  auto late = sender.subscribe();
  EXPECT_TRUE(sender.send(8).has_value());
  EXPECT_EQ(*late.try_recv(), 8);
}

// One sender races several polling receivers: each sees increasing values with gaps only right after
// Lagged, the last value before Closed, and nothing after.
TEST(Broadcast, ConcurrentReceiversSeeOrderedValuesLagAndClose) {
  constexpr int VALUES = 20000;
  constexpr int RECEIVERS = 3;
  auto [sender, first] = Broadcast<int>::create(64);
  std::vector<Broadcast<int>::Receiver> receivers;
  receivers.push_back(std::move(first));
  for (int r = 1; r < RECEIVERS; ++r) receivers.push_back(sender.subscribe());

  std::vector<std::future<int>> last_seen;
  for (auto& rx : receivers) {
    last_seen.push_back(std::async(std::launch::async, [&rx] {
      int last = -1;
      bool lagged = false;
      for (;;) {
        auto got = rx.try_recv();
        if (got) {
          // Values rise strictly; they must follow each other by one unless the call just before
          // reported Lagged.
          EXPECT_GT(*got, last);
          if (!lagged) {
            EXPECT_EQ(*got, last + 1);
          }
          last = *got;
          lagged = false;
        } else if (got.error() == BroadcastTryRecvError::Lagged) {
          lagged = true;
        } else if (got.error() == BroadcastTryRecvError::Closed) {
          return last;
        } else {
          // Empty just yields and polls again.
          std::this_thread::yield();
        }
      }
    }));
  }
  // The sender is moved into the thread, so it is released when the thread ends, which closes the
  // broadcast for the polling receivers.
  std::thread([tx = std::move(sender)]() mutable {
    for (int v = 0; v < VALUES; ++v) ASSERT_TRUE(tx.send(v).has_value());
  }).join();
  // Each receiver's last value before Closed must be the last one sent.
  for (auto& f : last_seen) EXPECT_EQ(f.get(), VALUES - 1);
}

// should_stop answers true for any received value, true or false, and false for nothing yet, for
// closed, and for a lag report.
TEST(ShouldStop, AnyValueStopsButNothingLaggedOrClosedDoesNot) {
  {
    auto [sender, receiver] = ShutdownBroadcast::create(64);
    EXPECT_FALSE(should_stop(receiver)) << "nothing yet";
    ASSERT_TRUE(sender.send(true).has_value());
    EXPECT_TRUE(should_stop(receiver));
  }
  {
    auto [sender, receiver] = ShutdownBroadcast::create(64);
    ASSERT_TRUE(sender.send(false).has_value());
    EXPECT_TRUE(should_stop(receiver)) << "false stops too";
  }
  {
    auto [sender, receiver] = ShutdownBroadcast::create(64);
    { auto released = std::move(sender); }
    EXPECT_FALSE(should_stop(receiver)) << "closed without a value";
    EXPECT_FALSE(should_stop(receiver));
  }
  {
    // Capacity 1 and two sends: the first call sees the lag and answers false; the value still
    // held then answers true.
    auto [sender, receiver] = ShutdownBroadcast::create(1);
    ASSERT_TRUE(sender.send(true).has_value());
    ASSERT_TRUE(sender.send(true).has_value());
    EXPECT_FALSE(should_stop(receiver)) << "lagged";
    EXPECT_TRUE(should_stop(receiver)) << "then the value still held";
  }
  {
    auto [sender, receiver] = ShutdownBroadcast::create(64);
    auto other = sender.subscribe();
    ASSERT_TRUE(sender.send(true).has_value());
    { auto released = std::move(sender); }
    // A value sent just before the last sender goes still stops each subscribed receiver.
    EXPECT_TRUE(should_stop(receiver)) << "sent just before the sender was released";
    EXPECT_TRUE(should_stop(other));
  }
}

}  // namespace
}  // namespace pelto::sync
