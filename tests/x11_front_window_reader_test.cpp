/*
 * Drives the X11 front-window reader against real Xvfb servers and checks which window it reports
 * and which process it names. Each test builds a desk (root properties, windows, focus) through
 * X11Desk, with a second application in its own process (X11Peer) creating some windows, then
 * samples `front_window` on a reader connected to the same display. Servers are kept per kind for
 * the whole run, so tests share them and must make their own desks. The parameterised suite runs
 * on a server that can tell a window's creating client and on one without X-Resource; separate
 * fixtures cover what differs between them. The last tests check how a Wayland session is
 * recognised and what the factory's reader warns.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "services/linux/front_window.h"
#include "services/linux/platform_factory.h"
#include "services/linux/x11_front_window_reader.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/x11_desk.h"
#include "support/xvfb.h"

namespace pelto::services::linux {
namespace {

namespace fs = std::filesystem;
using testing::X11Desk;
using testing::X11Peer;
using Shape = X11Desk::WindowShape;

// The test's own process: windows the desk adds without a creator belong to it, and it doubles as
// a stated pid that names a process other than the creator.
const long OWN_PID = static_cast<long>(getpid());
// The full captured log line, so tests can count how often the reader warns.
constexpr const char* NO_EWMH_WARNING =
    "WARN pelto::services::linux::x11_front_window_reader The window manager sets neither _NET_ACTIVE_WINDOW nor "
    "_NET_CLIENT_LIST_STACKING";

// Counts the entries of /proc/self/fd; the iterator's own open descriptor is counted on every call
// alike, so differences between two calls stay exact.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// How the X server tells which process a window belongs to.
struct Server {
  // Used both as the test-name suffix and as the key that shares one server per kind.
  const char* name;
  std::vector<std::string> options;
};
// No extra options: the server keeps X-Resource and can name each window's creating client.
const Server CLIENT_IDS{"ClientIds", {}};
// Disables the X-Resource extension, leaving only a window's stated _NET_WM_PID.
const Server STATED_PIDS_ONLY{"StatedPidsOnly", {"-extension", "X-Resource"}};
// Listens on TCP, so a client can connect through "localhost:N" and appear to the server as
// remote.
const Server OPEN_TO_TCP{"OpenToTcp", {"-listen", "tcp"}};

// Lets gtest print a parameter by its name in failure messages.
void PrintTo(const Server& server, std::ostream* out) { *out << server.name; }

// One X server of each kind for the whole run.
const std::string& display_of(const Server& server) {
  // Servers are started on first use and live until exit; two Server values with the same name
  // would share one server whatever their options.
  static std::map<std::string, std::unique_ptr<testing::Xvfb>> servers;
  auto& xvfb = servers[server.name];
  // The pointer tests rely on a new server's pointer sitting in the middle of this 1280x800
  // screen.
  if (!xvfb) xvfb = std::make_unique<testing::Xvfb>("1280x800x24", server.options);
  return xvfb->display();
}

// A desk, and another application in a process of its own, on a server of the given kind.
class DeskTest : public ::testing::Test {
 protected:
  // The display string is copied; the server it names stays alive in the static map.
  explicit DeskTest(const Server& server) : display_(display_of(server)) {}
  // A fresh desk and peer per test, so no test sees another's root properties.
  void SetUp() override {
    desk_ = std::make_unique<X11Desk>(display_);
    peer_ = std::make_unique<X11Peer>(display_);
  }
  void TearDown() override {
    desk_.reset();
    peer_.reset();
  }

  // Reduces a sample to its window number, or nullopt when nothing is found, so tests compare
  // directly against window ids.
  std::optional<std::uint64_t> front_window_number(X11FrontWindowReader& reader) {
    const auto front = reader.front_window();
    if (!front) return std::nullopt;
    return front->window_number;
  }

  std::string display_;
  std::unique_ptr<X11Desk> desk_;
  std::unique_ptr<X11Peer> peer_;
};

// What holds on every server: the process of a window comes from the server where it can tell, else from
// _NET_WM_PID, and the application's windows in front of each other decide the same way.
class EveryServer : public DeskTest, public ::testing::WithParamInterface<Server> {
 protected:
  // GetParam is available in the constructor, so the server kind is fixed before SetUp connects.
  EveryServer() : DeskTest(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Servers, EveryServer, ::testing::Values(CLIENT_IDS, STATED_PIDS_ONLY),
                         [](const auto& info) { return std::string(info.param.name); });

// set_stacking lists windows front first: narrow fails at 49 wide, low at 49 high, square passes
// at exactly 50 by 50, so it wins over the larger window behind it.
TEST_P(EveryServer, FirstWindowOfTheActiveProcessAtLeast50By50Decides) {
  const auto narrow = desk_->add_window({.width = 49, .height = 300});
  const auto low = desk_->add_window({.width = 300, .height = 49});
  const auto square = desk_->add_window({.width = 50, .height = 50});
  const auto large = desk_->add_window({.width = 600, .height = 400});
  desk_->set_stacking({narrow, low, square, large});
  desk_->set_active(narrow);

  X11FrontWindowReader reader(display_);
  const auto front = reader.front_window();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->window_number, square);
  EXPECT_EQ(front->width, 50u);
  EXPECT_EQ(front->height, 50u);
  EXPECT_EQ(front->process_id, OWN_PID);
  // The app name and path come from the process's executable link under /proc.
  const auto own = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(front->app_name, own.filename().string());
  EXPECT_EQ(front->app_path, own);
}

// other is in front but belongs to the peer, so the walk skips it and takes front_own, even though
// back_own is the active window.
TEST_P(EveryServer, WalksTheStackingListFromFrontToBack) {
  const auto other = desk_->add_window({.width = 800, .height = 600, .creator = peer_.get()});
  const auto front_own = desk_->add_window({.width = 200, .height = 150});
  const auto back_own = desk_->add_window({.width = 900, .height = 700});
  desk_->set_stacking({other, front_own, back_own});
  desk_->set_active(back_own);

  X11FrontWindowReader reader(display_);
  const auto front = reader.front_window();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->window_number, front_own) << "the frontmost window of the process, not the active one";

  // Same reader, new active process: the walk now stops at the peer's window, and the path is read
  // from the peer's /proc entry.
  desk_->set_active(other);
  const auto switched = reader.front_window();
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(switched->window_number, other);
  EXPECT_EQ(switched->process_id, peer_->pid());
  EXPECT_EQ(switched->app_name, X11Peer::program_name());
  EXPECT_EQ(switched->app_path, fs::read_symlink("/proc/" + std::to_string(peer_->pid()) + "/exe"));
}

// One reader across samples: what the previous sample saw must never stand in for what the desk shows now.
TEST_P(EveryServer, EachSampleFollowsTheDeskAsItIsNow) {
  const auto other = desk_->add_window({.creator = peer_.get()});
  const auto first = desk_->add_window({});
  const auto second = desk_->add_window({});
  X11FrontWindowReader reader(display_);

  // first is the frontmost window of the active window's process.
  desk_->set_stacking({first, second, other});
  desk_->set_active(second);
  EXPECT_EQ(front_window_number(reader), first);

  // Only the order changed; a reader that reused the last answer would still say first.
  desk_->set_stacking({second, first, other});
  EXPECT_EQ(front_window_number(reader), second) << "raised";

  // A window created after the last sample must be read afresh, not looked up in what the reader
  // already knows.
  const auto newcomer = desk_->add_window({});
  desk_->set_stacking({newcomer, second, first, other});
  EXPECT_EQ(front_window_number(reader), newcomer) << "a window the last sample did not know";

  // The destroyed window leaves the list, and activating the peer's window moves the choice to its
  // process.
  desk_->destroy_window(newcomer);
  desk_->set_stacking({second, first, other});
  desk_->set_active(other);
  EXPECT_EQ(front_window_number(reader), other) << "another process came to the front";

  // second is frontmost but unmapped, so the walk goes on to first.
  desk_->set_active(first);
  desk_->set_stacking({other, second, first});
  desk_->unmap_window(second);
  EXPECT_EQ(front_window_number(reader), first) << "the front window of the process was hidden";

  // With second still hidden and first now 49 wide, no window of the process counts.
  desk_->resize_window(first, 49, 300);
  EXPECT_EQ(front_window_number(reader), std::nullopt) << "its last window became too narrow";
}

// The destroyed window stays in the list, so reading it draws an X error that must be counted and
// passed over, as must the unmapped, dock and desktop windows before normal.
TEST_P(EveryServer, PassesOverHiddenDesktopDockAndVanishedWindows) {
  const auto vanished = desk_->add_window({});
  desk_->destroy_window(vanished);
  const auto hidden = desk_->add_window({.mapped = false});
  const auto dock = desk_->add_window({.width = 1280, .height = 60, .type = "_NET_WM_WINDOW_TYPE_DOCK"});
  const auto desktop = desk_->add_window({.width = 1280, .height = 800, .type = "_NET_WM_WINDOW_TYPE_DESKTOP"});
  const auto normal = desk_->add_window({.type = "_NET_WM_WINDOW_TYPE_NORMAL"});
  desk_->set_stacking({vanished, hidden, dock, desktop, normal});
  desk_->set_active(normal);

  X11FrontWindowReader reader(display_);
  const auto front = reader.front_window();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->window_number, normal);
  EXPECT_GT(reader.x_error_count(), 0u) << "the vanished window's error was met and ignored";
}

TEST_P(EveryServer, NothingWithoutAnActiveWindowOfAProcessWithAWindowThatCounts) {
  struct Row {
    const char* label;
    std::function<void(X11Desk&, X11Peer&)> arrange;
  };
  // Each row arranges a fresh desk for which the reader must find nothing.
  const Row rows[] = {
      {"active window None",
       [](X11Desk& desk, X11Peer&) {
         desk.set_stacking({desk.add_window({})});
         // Zero is None as the active window.
         desk.set_active(0);
       }},
      {"active window that vanished",
       [](X11Desk& desk, X11Peer&) {
         const auto gone = desk.add_window({});
         desk.set_stacking({gone, desk.add_window({})});
         desk.destroy_window(gone);
         // The active window names a window destroyed after the list was set.
         desk.set_active(gone);
       }},
      {"process with small windows only",
       [](X11Desk& desk, X11Peer& peer) {
         const auto small = desk.add_window({.width = 49, .height = 49});
         // The active process's only window is 49 by 49; the list's other window belongs to the
         // peer.
         desk.set_stacking({small, desk.add_window({.creator = &peer})});
         desk.set_active(small);
       }},
      {"process without a window in the stacking list",
       [](X11Desk& desk, X11Peer& peer) {
         // The active window is the process's only one and is not in the list.
         const auto unlisted = desk.add_window({});
         desk.set_stacking({desk.add_window({.creator = &peer})});
         desk.set_active(unlisted);
       }},
      {"no active window, and the focus on the root",
       [](X11Desk& desk, X11Peer&) {
         desk.set_stacking({desk.add_window({})});
         // No active window is set, so the reader falls back to the focus.
         desk.focus(X11Desk::POINTER_ROOT);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Assigning a new desk releases the previous row's one.
    desk_ = std::make_unique<X11Desk>(display_);
    row.arrange(*desk_, *peer_);
    X11FrontWindowReader reader(display_);
    EXPECT_FALSE(reader.front_window().has_value());
    // Without the XWayland flag, finding nothing never reports that nothing is in front.
    EXPECT_FALSE(reader.found_nothing_in_front()) << "on an X11 desktop the session goes on";
  }
}

// Through XWayland an active window of none means that a Wayland-native window has the focus: nothing that
// the X server sees is in front. Any other way of giving nothing is a window that could not be read.
TEST_P(EveryServer, ThroughXWaylandAnActiveWindowOfNoneIsNothingInFront) {
  const auto window = desk_->add_window({});
  desk_->set_stacking({window});
  // The last argument marks the reader as reading through XWayland, which is what lets
  // found_nothing_in_front become true.
  X11FrontWindowReader reader(display_, "/proc", true);
  desk_->set_active(window);
  EXPECT_TRUE(reader.front_window().has_value());
  EXPECT_FALSE(reader.found_nothing_in_front());
  // An active window of None is the one case that reports nothing in front.
  desk_->set_active(0);
  EXPECT_FALSE(reader.front_window().has_value());
  EXPECT_TRUE(reader.found_nothing_in_front());
  const auto gone = desk_->add_window({});
  desk_->destroy_window(gone);
  // A vanished active window also gives no window, but is not taken as nothing in front.
  desk_->set_active(gone);
  EXPECT_FALSE(reader.front_window().has_value());
  EXPECT_FALSE(reader.found_nothing_in_front()) << "a window that vanished is no word on what is in front";
}

// Window managers such as dwm set _NET_ACTIVE_WINDOW but keep no stacking list.
TEST_P(EveryServer, WithoutTheStackingListTheActiveWindowItselfDecides) {
  struct Row {
    const char* label;
    Shape active;
    bool counts;
  };
  // No stacking list is set; each row's active window is the peer's, beside a large 800 by 600
  // window of the same process.
  const Row rows[] = {
      {"an application window", {.width = 640, .height = 480}, true},
      {"exactly 50 by 50", {.width = 50, .height = 50}, true},
      {"too narrow", {.width = 49, .height = 480}, false},
      {"hidden", {.mapped = false}, false},
      {"a dock", {.width = 1280, .height = 60, .type = "_NET_WM_WINDOW_TYPE_DOCK"}, false},
  };
  testing::LogCapture log;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    desk_ = std::make_unique<X11Desk>(display_);
    auto shape = row.active;
    shape.creator = peer_.get();
    const auto active = desk_->add_window(shape);
    desk_->add_window({.width = 800, .height = 600, .creator = peer_.get()});
    desk_->set_active(active);

    X11FrontWindowReader reader(display_);
    const auto front = reader.front_window();
    // When the active window does not count, the other large window must not be taken in its
    // place.
    if (!row.counts) {
      EXPECT_FALSE(front.has_value()) << "another window of the process is not looked for";
      continue;
    }
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->window_number, active);
    EXPECT_EQ(front->process_id, peer_->pid());
    EXPECT_EQ(front->app_name, X11Peer::program_name());
  }
  // Setting only the active window is enough to keep the reader from warning that neither property
  // is offered.
  EXPECT_FALSE(log.contains(NO_EWMH_WARNING)) << "the window manager offers the active window";
}

// Window managers such as twm set no EWMH root property: the focus, walked up to the application's window.
TEST_P(EveryServer, WithoutTheActiveWindowTheFocusDecides) {
  struct Row {
    const char* label;
    // Gives the window to focus and the one expected in front (0: nothing).
    std::function<std::pair<unsigned long, unsigned long>(X11Desk&, X11Peer&)> arrange;
  };
  // Each row sets no root property; the focus decides alone.
  const Row rows[] = {
      {"a child of an application window inside a window manager's frame",
       [](X11Desk& desk, X11Peer& peer) {
         // The frame states no pid; the walk up from the child must stop at the managed client,
         // not climb to the frame.
         const auto frame = desk.add_window({.width = 420, .height = 330, .pid = std::nullopt});
         const auto client =
             desk.add_window({.width = 400, .height = 300, .creator = &peer, .parent = frame, .managed = true});
         const auto child = desk.add_window({.width = 20, .height = 20, .pid = std::nullopt, .parent = client});
         return std::pair{child, client};
       }},
      {"a child of a top-level window without a window manager",
       [](X11Desk& desk, X11Peer& peer) {
         const auto top = desk.add_window({.width = 300, .height = 200, .creator = &peer});
         const auto child = desk.add_window({.width = 10, .height = 10, .pid = std::nullopt, .parent = top});
         return std::pair{child, top};
       }},
      {"the application window itself, too small",
       [](X11Desk& desk, X11Peer& peer) {
         // The managed window is too small, and nothing else is looked for.
         const auto top = desk.add_window({.width = 40, .height = 200, .creator = &peer, .managed = true});
         return std::pair{top, 0UL};
       }},
      {"the focus following the pointer, over a window manager's frame",
       [](X11Desk& desk, X11Peer& peer) {
         // The pointer of a new X server stands in the middle of its screen.
         const auto frame = desk.add_window({.width = 1280, .height = 800, .pid = std::nullopt});
         desk.add_window({.width = 1280, .height = 20, .pid = std::nullopt, .parent = frame});
         const auto client =
             desk.add_window({.width = 1270, .height = 770, .creator = &peer, .parent = frame, .managed = true});
         // Focus PointerRoot: the window under the pointer decides, and inside a frame its managed
         // window is taken over the title bar.
         return std::pair{X11Desk::POINTER_ROOT, client};
       }},
      {"the focus following the pointer, over an unmanaged window",
       [](X11Desk& desk, X11Peer& peer) {
         const auto top = desk.add_window({.width = 1280, .height = 800, .creator = &peer});
         desk.add_window({.width = 100, .height = 100, .pid = std::nullopt, .parent = top});
         return std::pair{X11Desk::POINTER_ROOT, top};
       }},
      {"the stacking list without the active window",
       [](X11Desk& desk, X11Peer& peer) {
         // The list's first window is the test process's own, so it is skipped; focused is too
         // small, so the list gives larger.
         const auto focused = desk.add_window({.width = 30, .height = 30, .creator = &peer});
         const auto larger = desk.add_window({.width = 500, .height = 400, .creator = &peer});
         desk.set_stacking({desk.add_window({}), focused, larger});
         return std::pair{focused, larger};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    desk_ = std::make_unique<X11Desk>(display_);
    const auto [focus, expected] = row.arrange(*desk_, *peer_);
    desk_->focus(focus);

    X11FrontWindowReader reader(display_);
    const auto front = reader.front_window();
    // An expected 0 means the reader must find nothing.
    if (expected == 0) {
      EXPECT_FALSE(front.has_value());
      continue;
    }
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->window_number, expected);
    EXPECT_EQ(front->process_id, peer_->pid());
  }
}

// Three samples on one reader warn once; a second reader, a new connection, warns again.
TEST_P(EveryServer, TellsOncePerConnectionThatTheWindowManagerOffersNeitherList) {
  const auto window = desk_->add_window({.width = 300, .height = 200, .creator = peer_.get()});
  desk_->focus(window);
  testing::LogCapture log;
  X11FrontWindowReader reader(display_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(front_window_number(reader), window);
  EXPECT_EQ(log.count(NO_EWMH_WARNING), 1u);
  EXPECT_TRUE(log.contains("the front application is taken from the window that holds the input focus."));

  X11FrontWindowReader another(display_);
  EXPECT_EQ(front_window_number(another), window);
  EXPECT_EQ(log.count(NO_EWMH_WARNING), 2u) << "a new connection tells again";
}

// The reader connects on its first sample: one more descriptor after it, and none more over 20
// further reads.
TEST_P(EveryServer, KeepsOneConnectionAcrossReads) {
  const auto window = desk_->add_window({});
  desk_->set_stacking({window});
  desk_->set_active(window);
  X11FrontWindowReader reader(display_);
  const auto before = open_descriptors();
  ASSERT_TRUE(reader.front_window().has_value());
  const auto connected = open_descriptors();
  EXPECT_EQ(connected, before + 1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(reader.front_window().has_value());
  EXPECT_EQ(open_descriptors(), connected);
}

// The X server knows which client created a window, and the client's process from its socket, whatever
// the window states in _NET_WM_PID.
class ClientIdServer : public DeskTest {
 protected:
  ClientIdServer() : DeskTest(CLIENT_IDS) {}
};

// On a server with X-Resource the creating client's process wins over whatever the window states,
// including nothing, another process or pid 1.
TEST_F(ClientIdServer, TheProcessIsTheWindowsCreatorWhateverItStates) {
  struct Row {
    const char* label;
    std::optional<long> stated;
  };
  // Tk programs and xeyes state nothing; a stated number can name another process, or none at all.
  const Row rows[] = {
      {"states nothing", std::nullopt},
      {"states its own pid", X11Desk::CREATORS_PID},
      {"states another process", OWN_PID},
      {"states pid 1", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    desk_ = std::make_unique<X11Desk>(display_);
    const auto window = desk_->add_window({.pid = row.stated, .creator = peer_.get()});
    // The test process's own window is listed first so that a stated OWN_PID cannot win by being
    // frontmost of the named process.
    desk_->set_stacking({desk_->add_window({}), window});
    desk_->set_active(window);
    X11FrontWindowReader reader(display_);
    const auto front = reader.front_window();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->window_number, window);
    EXPECT_EQ(front->process_id, peer_->pid());
    EXPECT_EQ(front->app_name, X11Peer::program_name());
  }
}

// Flatpak applications run in a process-id namespace of their own and state their pid as they see it.
TEST_F(ClientIdServer, AProcessInItsOwnPidNamespaceIsTheOneTheServerSees) {
  // Skips where unshare cannot make a pid namespace, such as without CAP_SYS_ADMIN.
  const auto probe = run_process({"unshare", "--pid", "--fork", "true"});
  if (!probe || probe->exit_status != 0) {
    GTEST_SKIP() << "no process-id namespace can be made here: unshare --pid needs CAP_SYS_ADMIN";
  }
  X11Peer contained(display_, {"unshare", "--pid", "--fork"});
  // Inside its namespace the peer sees itself as pid 1, while outside it has another number.
  ASSERT_EQ(contained.own_pid(), 1) << "the peer sees itself as the namespace's first process";
  ASSERT_NE(contained.pid(), 1);

  const auto window = desk_->add_window({.width = 500, .height = 400, .creator = &contained});
  desk_->set_stacking({window});
  desk_->set_active(window);
  X11FrontWindowReader reader(display_);
  const auto front = reader.front_window();
  ASSERT_TRUE(front.has_value());
  // The reported process is the one as seen outside the namespace, which the server knows from the
  // client's socket.
  EXPECT_EQ(front->process_id, contained.pid());
  EXPECT_EQ(front->app_name, X11Peer::program_name());
}

// A client over the network (ssh -X to a server that listens on TCP, a remote DISPLAY) has no local process.
TEST(X11FrontWindowReaderRemote, AWindowOfARemoteClientHasNoApplication) {
  const auto local = display_of(OPEN_TO_TCP);
  // Prefixing "localhost" to ":N" connects over TCP, so the server knows no local process for this
  // desk's windows.
  X11Desk remote("localhost" + local);
  X11Peer peer(local);
  const auto from_afar = remote.add_window({.width = 600, .height = 400, .pid = OWN_PID});
  const auto nearby = remote.add_window({.width = 600, .height = 400, .creator = &peer});
  remote.set_stacking({from_afar, nearby});
  remote.set_active(from_afar);

  X11FrontWindowReader reader(local);
  // The remote window states OWN_PID, a real local process, yet must give no application.
  EXPECT_FALSE(reader.front_window().has_value()) << "its _NET_WM_PID names a local process by chance";

  remote.set_active(nearby);
  const auto front = reader.front_window();
  ASSERT_TRUE(front.has_value()) << "a window that a local client created beside it";
  EXPECT_EQ(front->process_id, peer.pid());
}

// Without the X-Resource extension only what a window states can tell its process.
class StatedPidServer : public DeskTest {
 protected:
  StatedPidServer() : DeskTest(STATED_PIDS_ONLY) {}
};

// Without X-Resource the stated pid alone decides: silent states none, claimed states OWN_PID
// though the peer created it.
TEST_F(StatedPidServer, TheStatedPidDecidesAndAWindowThatStatesNoneHasNoApplication) {
  const auto silent = desk_->add_window({.pid = std::nullopt, .creator = peer_.get()});
  const auto claimed = desk_->add_window({.pid = OWN_PID, .creator = peer_.get()});
  desk_->set_stacking({silent, claimed});
  desk_->set_active(silent);
  X11FrontWindowReader reader(display_);
  EXPECT_FALSE(reader.front_window().has_value());

  desk_->set_active(claimed);
  const auto front = reader.front_window();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->process_id, OWN_PID);

  // Once silent states OWN_PID it is the frontmost window of that process in the list.
  desk_->set_pid(silent, OWN_PID);
  EXPECT_EQ(front_window_number(reader), silent) << "a window that now states the active process";
}

TEST(X11FrontWindowReader, NothingWithoutADisplay) {
  // No server is expected on this display; a second sample must again give nothing.
  X11FrontWindowReader reader(":4093");
  EXPECT_FALSE(reader.front_window().has_value());
  EXPECT_FALSE(reader.front_window().has_value());
}

TEST(X11FrontWindowReader, ServerThatGoesAwayGivesNothingAndLeavesTheProcessRunning) {
  auto server = std::make_unique<testing::Xvfb>();
  X11FrontWindowReader reader(server->display());
  {
    // The desk is scoped so its connection is closed before counting; only the reader's remains.
    X11Desk desk(server->display());
    const auto window = desk.add_window({});
    desk.set_stacking({window});
    desk.set_active(window);
    ASSERT_TRUE(reader.front_window().has_value());
  }
  const auto connected = open_descriptors();

  server.reset();
  EXPECT_FALSE(reader.front_window().has_value());
  // Losing the server closes the reader's connection, one descriptor fewer, and later samples give
  // nothing while the test process keeps running.
  EXPECT_EQ(open_descriptors(), connected - 1) << "the lost connection was closed";
  EXPECT_FALSE(reader.front_window().has_value());
}

TEST(WaylandSession, FromEitherVariable) {
  struct Row {
    std::string_view wayland_display;
    std::string_view session_type;
    bool wayland;
  };
  // Either a non-empty WAYLAND_DISPLAY or a session type of exactly "wayland" makes a Wayland
  // session; "Wayland" in another case does not.
  const Row rows[] = {
      {"wayland-0", "", true}, {"", "wayland", true}, {"wayland-1", "x11", true},
      {"", "x11", false},      {"", "tty", false},    {"", "", false},
      {"", "Wayland", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_wayland_session(row.wayland_display, row.session_type), row.wayland)
        << row.wayland_display << " " << row.session_type;
  }
}

// No compositor source answers here (no session bus, no Sway), so the X server's reader serves.
TEST(WaylandSession, TheObserversReaderSaysWhatItCannotSee) {
  const std::string warning = std::string("WARN pelto::services::linux::platform_factory") +
                              " This is a Wayland session: windows of Wayland-native applications are not seen, "
                              "only those of X11 applications (through XWayland).";
  // Point the session bus at no socket and clear SWAYSOCK so no compositor source can answer.
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  testing::ScopedEnv sway("SWAYSOCK", "");
  testing::LogCapture log;
  {
    testing::ScopedEnv display("WAYLAND_DISPLAY", "");
    // An X11 session without WAYLAND_DISPLAY gives no warning.
    testing::ScopedEnv type("XDG_SESSION_TYPE", "x11");
    EXPECT_FALSE(make_front_window_reader().wayland);
    EXPECT_EQ(log.count("This is a Wayland session"), 0u);
  }
  // WAYLAND_DISPLAY alone marks a Wayland session; the X server's reader is still taken, and it
  // warns once what it cannot see.
  testing::ScopedEnv display("WAYLAND_DISPLAY", "wayland-0");
  const auto source = make_front_window_reader();
  EXPECT_FALSE(source.wayland);
  EXPECT_EQ(log.count(warning), 1u);
}

}  // namespace
}  // namespace pelto::services::linux
