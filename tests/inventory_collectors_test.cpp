#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/identity_readers.h"
#include "fakes/inventory_readers.h"
#include "support/polling.h"
#include "support/temp_dir.h"
#include "tasks/retrieve_application_task.h"
#include "tasks/retrieve_workstation_configuration.h"

namespace pelto::tasks {
namespace {

using namespace std::chrono_literals;
using services::InstalledApplicationInfo;
using testing::FakeApplicationsLister;
using testing::FakeSystemFacts;

constexpr auto PATIENCE = 10s;
constexpr auto NEVER_AGAIN = std::chrono::hours(1);

// The next item, Closed once the channel closed, or Empty when nothing came within PATIENCE.
template <class Receiver>
auto next_within_patience(Receiver& receiver) -> decltype(receiver.try_recv()) {
  std::optional<decltype(receiver.try_recv())> item;
  testing::poll_until(
      [&] {
        item = receiver.try_recv();
        return *item || item->error() == sync::TryRecvError::Closed;
      },
      PATIENCE, 1ms);
  return std::move(*item);
}

// The next item, or nothing when the channel closed or nothing came in time.
template <class Receiver>
auto recv_for(Receiver& receiver) -> decltype(receiver.recv()) {
  auto item = next_within_patience(receiver);
  if (item) return std::move(*item);
  return std::nullopt;
}

// True when the channel closes in time; the items still in it are counted into `drained`.
template <class Receiver>
bool closes(Receiver& receiver, int& drained) {
  while (true) {
    auto item = next_within_patience(receiver);
    if (!item) return item.error() == sync::TryRecvError::Closed;
    ++drained;
  }
}

// Starts the installed-applications collector on a fake lister of two applications.
struct ApplicationCollector {
  static constexpr int ITEMS_PER_RUN = 2;
  std::shared_ptr<std::atomic<int>> runs;
  std::future<void> released;

  ApplicationChannel::Receiver start(sync::ShutdownReceiver shutdown, std::chrono::milliseconds interval) {
    auto lister = std::make_unique<FakeApplicationsLister>();
    lister->applications = std::vector<InstalledApplicationInfo>{{"vim", "/usr/bin/vim"}, {"tool", std::nullopt}};
    runs = lister->listings;
    released = lister->released.promise->get_future();
    return RetrieveApplicationTask::run(std::move(shutdown), services::ApplicationService(std::move(lister)),
                                        interval);
  }
};

PeltoSettings test_settings() {
  return PeltoSettings{SystemId{"user-hash", "local-id", "agent-id", "ws-id"}, "https://localhost:4443"};
}

// Starts the workstation-configuration collector on a service of fake readers.
struct ConfigurationCollector {
  static constexpr int ITEMS_PER_RUN = 1;
  std::shared_ptr<std::atomic<int>> runs;
  std::shared_ptr<std::atomic<int>> services_made = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::thread::id>> made_on = std::make_shared<std::atomic<std::thread::id>>();
  std::future<void> released;
  testing::TempDir home;

  WorkstationConfigurationChannel::Receiver start(sync::ShutdownReceiver shutdown,
                                                  std::chrono::milliseconds interval) {
    runs = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::promise<void>>();
    released = release->get_future();
    auto factory = [refreshes = runs, release, made = services_made, made_on = made_on,
                    paths = Paths{.home = home.path()}](PeltoSettings settings, services::Configuration configuration) {
      ++*made;
      made_on->store(std::this_thread::get_id());
      auto facts = std::make_unique<FakeSystemFacts>();
      facts->facts.processors = {{"GenuineIntel", "Core"}};
      facts->refreshes = refreshes;
      facts->released.promise = release;
      auto user = std::make_shared<testing::FakeUserFacts>();
      services::SystemService system(paths, services::IdentityReaders{user,
                                                                      std::make_shared<testing::FakePlatformIdentifier>(),
                                                                      std::make_shared<testing::FakeUserDirectory>()});
      return services::WorkstationConfigurationService::create(
          std::move(settings), std::move(configuration), std::move(system),
          services::WorkstationReaders{std::move(facts), user, std::make_unique<testing::FakeBatteries>(),
                                       std::make_unique<testing::FakeDisplays>(),
                                       std::make_unique<testing::FakeHardwareProfile>()});
    };
    return RetrieveWorkstationConfiguration::run(test_settings(),
                                                 services::Configuration{"key", "structure-7", "team-9", false},
                                                 std::move(shutdown), std::move(factory), interval);
  }
};

template <class Collector>
class CollectorThreadTest : public ::testing::Test {
 protected:
  Collector collector;
  std::pair<sync::ShutdownSender, sync::ShutdownReceiver> stop = sync::ShutdownBroadcast::create(64);
};

struct CollectorNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, ApplicationCollector> ? "InstalledApplications" : "WorkstationConfiguration";
  }
};

using Collectors = ::testing::Types<ApplicationCollector, ConfigurationCollector>;
TYPED_TEST_SUITE(CollectorThreadTest, Collectors, CollectorNames);

TYPED_TEST(CollectorThreadTest, FirstCollectionComesAtOnce) {
  auto items = this->collector.start(std::move(this->stop.second), NEVER_AGAIN);
  for (int i = 0; i < TypeParam::ITEMS_PER_RUN; ++i) ASSERT_TRUE(recv_for(items)) << i;
  EXPECT_EQ(*this->collector.runs, 1);
}

TYPED_TEST(CollectorThreadTest, CollectsAgainAfterEverySleepUntilStopped) {
  auto items = this->collector.start(std::move(this->stop.second), 20ms);
  for (int i = 0; i < 3 * TypeParam::ITEMS_PER_RUN; ++i) ASSERT_TRUE(recv_for(items)) << i;
  ASSERT_TRUE(this->stop.first.send(true));
  int drained = 0;
  ASSERT_TRUE(closes(items, drained));
  // Every collection that ran was sent whole, and nothing ran after the stop was seen.
  EXPECT_GE(*this->collector.runs, 3);
  EXPECT_EQ(3 * TypeParam::ITEMS_PER_RUN + drained, *this->collector.runs * TypeParam::ITEMS_PER_RUN);
}

TYPED_TEST(CollectorThreadTest, StopDuringTheSleepIsSeenOnlyWhenTheSleepEnds) {
  auto items = this->collector.start(std::move(this->stop.second), 2s);
  for (int i = 0; i < TypeParam::ITEMS_PER_RUN; ++i) ASSERT_TRUE(recv_for(items)) << i;
  ASSERT_TRUE(this->stop.first.send(true));
  auto pending = items.try_recv();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), sync::TryRecvError::Empty) << "the collector ended during its sleep";
  int drained = 0;
  ASSERT_TRUE(closes(items, drained));
  EXPECT_EQ(drained, 0);
  EXPECT_EQ(*this->collector.runs, 1);
}

TYPED_TEST(CollectorThreadTest, AnyStopValueBeforeTheFirstPollEndsItBeforeTheFirstCollection) {
  for (const bool value : {true, false}) {
    auto stop = sync::ShutdownBroadcast::create(64);
    TypeParam collector;
    ASSERT_TRUE(stop.first.send(value));
    auto items = collector.start(std::move(stop.second), NEVER_AGAIN);
    int drained = 0;
    ASSERT_TRUE(closes(items, drained)) << value;
    EXPECT_EQ(drained, 0) << value;
    EXPECT_EQ(*collector.runs, 0) << value;
  }
}

TYPED_TEST(CollectorThreadTest, ClosedStopBroadcastDoesNotStopIt) {
  auto items = this->collector.start(std::move(this->stop.second), 10ms);
  { auto released = std::move(this->stop.first); }
  for (int i = 0; i < 2 * TypeParam::ITEMS_PER_RUN; ++i) ASSERT_TRUE(recv_for(items)) << i;
}

TYPED_TEST(CollectorThreadTest, EndsOnceNobodyReceivesItsItems) {
  {
    auto items = this->collector.start(std::move(this->stop.second), 10ms);
    ASSERT_TRUE(recv_for(items));
  }
  // The thread lets go of its service when it ends.
  ASSERT_EQ(this->collector.released.wait_for(PATIENCE), std::future_status::ready);
}

TEST(RetrieveApplicationTask, FailedListingSendsNothingAndIsTriedAgainAfterTheSleep) {
  auto lister = std::make_unique<FakeApplicationsLister>();
  auto listings = lister->listings;
  auto [stop, shutdown] = sync::ShutdownBroadcast::create(64);
  auto items = RetrieveApplicationTask::run(std::move(shutdown), services::ApplicationService(std::move(lister)), 10ms);
  ASSERT_TRUE(testing::poll_until([&] { return *listings >= 2; }, PATIENCE, 1ms));
  ASSERT_TRUE(stop.send(true));
  int drained = 0;
  ASSERT_TRUE(closes(items, drained));
  EXPECT_EQ(drained, 0);
}

TEST(RetrieveApplicationTask, SendsEveryRecordOfAListingInOrder) {
  auto lister = std::make_unique<FakeApplicationsLister>();
  lister->applications.emplace();
  for (int i = 0; i < 300; ++i) lister->applications->push_back({"app" + std::to_string(i), std::nullopt});
  auto [stop, shutdown] = sync::ShutdownBroadcast::create(64);
  auto items = RetrieveApplicationTask::run(std::move(shutdown), services::ApplicationService(std::move(lister)),
                                            NEVER_AGAIN);
  for (int i = 0; i < 300; ++i) {
    const auto app = recv_for(items);
    ASSERT_TRUE(app) << i;
    EXPECT_EQ(app->name, "app" + std::to_string(i));
  }
}

TEST(RetrieveWorkstationConfiguration, OneServiceMadeOnTheThreadServesEveryBuild) {
  ConfigurationCollector collector;
  auto [stop, shutdown] = sync::ShutdownBroadcast::create(64);
  auto items = collector.start(std::move(shutdown), 10ms);
  for (int i = 0; i < 3; ++i) {
    const auto record = recv_for(items);
    ASSERT_TRUE(record) << i;
    EXPECT_EQ(record->workstation_id, "ws-id");
    EXPECT_EQ(record->structure_id, "structure-7");
    EXPECT_EQ(record->team_id, "team-9");
    EXPECT_EQ(record->cpu_manufacturer, "GenuineIntel");
  }
  EXPECT_EQ(*collector.services_made, 1);
  EXPECT_NE(collector.made_on->load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace pelto::tasks
