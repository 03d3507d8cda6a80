#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/linux/front_window.h"
#include "services/linux/x11_front_window_reader.h"

namespace pelto::services::linux {
namespace {

constexpr std::uint32_t ROOT = 0x100;
constexpr std::uint32_t EDITOR = 100;
constexpr std::uint32_t VIEWER = 200;

// A desk as the X server knows it: what it answers to every question of the choice. A window that is not in
// `windows` is gone.
struct Desk {
  std::optional<std::uint32_t> active = {};
  std::optional<std::vector<std::uint32_t>> stacking = {};
  std::uint32_t focus = X11_NONE;
  std::uint32_t pointer_child = X11_NONE;
  std::map<std::uint32_t, X11Window> windows = {};
};

// A mapped top-level window of an application.
X11Window app(std::optional<std::uint32_t> pid, std::uint32_t width = 800, std::uint32_t height = 600) {
  return {.pid = pid, .exists = true, .viewable = true, .width = width, .height = height, .parent = ROOT};
}
// A window that is gone, of a client still connected: the server tells its client's process.
X11Window gone(std::uint32_t pid) { return {.pid = pid}; }
X11Window of_type_dock_or_desktop(X11Window window) {
  window.dock_or_desktop = true;
  return window;
}
X11Window hidden(X11Window window) {
  window.viewable = false;
  return window;
}
// A window inside another (a frame's client, a client's child).
X11Window inside(X11Window window, std::uint32_t parent, bool managed = false) {
  window.parent = parent;
  window.managed = managed;
  return window;
}
X11Window holding(X11Window window, std::vector<std::uint32_t> children) {
  window.children = std::move(children);
  return window;
}

void answer(const Desk& desk, const X11Questions& questions, X11Desktop& known) {
  const auto truth = [&](std::uint32_t window) {
    const auto it = desk.windows.find(window);
    return it != desk.windows.end() ? it->second : X11Window{};
  };
  if (questions.focus) known.focus = desk.focus;
  if (questions.pointer_child) known.pointer_child = desk.pointer_child;
  for (const auto window : questions.pids) {
    auto& facts = known.windows[window];
    facts.pid = truth(window).pid;
    facts.pid_known = true;
  }
  for (const auto window : questions.shapes) {
    auto& facts = known.windows[window];
    const auto told = truth(window);
    facts.exists = told.exists;
    facts.viewable = told.viewable;
    facts.width = told.width;
    facts.height = told.height;
    facts.dock_or_desktop = told.dock_or_desktop;
    facts.shape_known = true;
  }
  for (const auto window : questions.trees) {
    auto& facts = known.windows[window];
    const auto told = truth(window);
    facts.managed = told.managed;
    facts.parent = told.exists ? told.parent : std::nullopt;
    facts.children = told.children;
    facts.tree_known = true;
  }
}

struct Sample {
  std::optional<std::uint32_t> front;
  int rounds = 0;  // batches of questions answered before the choice was made
  X11Choice choice;
};

// One sample as the reader takes it: the root's properties, then what the choice asks, batch by batch.
// `guessed`: the choice of the sample before, whose reads are answered along with the root's properties.
Sample sample(const Desk& desk, const X11Choice* guessed = nullptr) {
  X11Desktop known{.root = ROOT, .active = desk.active, .stacking = desk.stacking};
  if (guessed != nullptr) answer(desk, {.pids = guessed->pids_read, .shapes = guessed->shapes_read}, known);
  Sample taken;
  for (;;) {
    taken.choice = choose_x11_front_window(known);
    if (taken.choice.questions.empty()) break;
    // The longest walk of a desk here asks a handful of batches.
    if (++taken.rounds > 10) {
      ADD_FAILURE() << "the choice asks without end";
      break;
    }
    answer(desk, taken.choice.questions, known);
  }
  taken.front = taken.choice.front;
  return taken;
}

struct StackCase {
  const char* label;
  Desk desk;
  std::optional<std::uint32_t> front;
};

TEST(ChooseX11FrontWindow, TheActiveProcesssFrontmostWindowThatCountsInTheStackingList) {
  const StackCase cases[] = {
      {"the active window is the frontmost of its process",
       {.active = 3, .stacking = {{1, 2, 3}}, .windows = {{1, app(EDITOR)}, {2, app(VIEWER)}, {3, app(EDITOR)}}},
       3},
      {"a window of the process in front of the active one",
       {.active = 1, .stacking = {{1, 2, 3}}, .windows = {{1, app(EDITOR)}, {2, app(VIEWER)}, {3, app(EDITOR)}}},
       3},
      {"another process's window in front is passed over",
       {.active = 1, .stacking = {{1, 2}}, .windows = {{1, app(EDITOR)}, {2, app(VIEWER)}}},
       1},
      {"too narrow, too low, then exactly 50 by 50",
       {.active = 4,
        .stacking = {{1, 2, 3, 4}},
        .windows = {{1, app(EDITOR, 600, 400)}, {2, app(EDITOR, 50, 50)}, {3, app(EDITOR, 300, 49)},
                    {4, app(EDITOR, 49, 300)}}},
       2},
      {"docks, desktops and hidden windows of the process are passed over",
       {.active = 1,
        .stacking = {{1, 2, 3, 4}},
        .windows = {{1, app(EDITOR)}, {2, hidden(app(EDITOR))}, {3, of_type_dock_or_desktop(app(EDITOR, 1280, 800))},
                    {4, of_type_dock_or_desktop(app(EDITOR, 1280, 30))}}},
       1},
      {"windows that are gone or tell no process are passed over",
       {.active = 1,
        .stacking = {{1, 2, 3, 4}},
        .windows = {{1, app(EDITOR)}, {3, app(std::nullopt)}, {4, gone(EDITOR)}}},
       1},
      {"the active window outside the list: the process's window in it",
       {.active = 9, .stacking = {{1, 2}}, .windows = {{1, app(EDITOR)}, {2, app(VIEWER)}, {9, app(EDITOR)}}},
       1},
      {"the active process has no window in the list",
       {.active = 9, .stacking = {{2}}, .windows = {{2, app(VIEWER)}, {9, app(EDITOR)}}},
       std::nullopt},
      {"no window of the process counts",
       {.active = 1, .stacking = {{1, 2}}, .windows = {{1, app(EDITOR, 40, 40)}, {2, app(VIEWER)}}},
       std::nullopt},
      {"the active window names None",
       {.active = X11_NONE, .stacking = {{1}}, .windows = {{1, app(EDITOR)}}},
       std::nullopt},
      {"the active window is gone", {.active = 9, .stacking = {{1}}, .windows = {{1, app(EDITOR)}}}, std::nullopt},
      {"the active window is gone, its client still there",
       {.active = 9, .stacking = {{1, 9}}, .windows = {{1, app(EDITOR)}, {9, gone(EDITOR)}}},
       std::nullopt},
      // A client of another machine: the server knows no process of it.
      {"the active window tells no process",
       {.active = 1, .stacking = {{1, 2}}, .windows = {{1, app(std::nullopt)}, {2, app(std::nullopt)}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sample(c.desk).front, c.front);
  }
}

// Window managers such as dwm set _NET_ACTIVE_WINDOW but keep no stacking list; twm sets neither, and the
// input focus stands in for the active window.
TEST(ChooseX11FrontWindow, WithoutTheListTheActiveWindowAndWithoutItTheFocus) {
  const StackCase cases[] = {
      {"no list: the active window", {.active = 1, .windows = {{1, app(EDITOR)}, {2, app(EDITOR)}}}, 1},
      {"no list: an active window too small is nothing, whatever else the process shows",
       {.active = 1, .windows = {{1, app(EDITOR, 49, 600)}, {2, app(EDITOR)}}},
       std::nullopt},
      {"no list: a hidden active window is nothing", {.active = 1, .windows = {{1, hidden(app(EDITOR))}}},
       std::nullopt},
      {"focus on a child of a managed window inside a frame",
       {.focus = 3,
        .windows = {{1, holding(app(std::nullopt, 820, 630), {2})},
                    {2, inside(holding(app(EDITOR), {3}), 1, true)},
                    {3, inside(app(std::nullopt, 20, 20), 2)}}},
       2},
      {"focus on a child of a top-level window, no window manager",
       {.focus = 2, .windows = {{1, holding(app(EDITOR), {2})}, {2, inside(app(std::nullopt, 10, 10), 1)}}},
       1},
      {"focus on the application window itself, too small",
       {.focus = 1, .windows = {{1, inside(app(EDITOR, 40, 200), ROOT, true)}}},
       std::nullopt},
      {"focus on a window that is gone", {.focus = 7, .windows = {{1, app(EDITOR)}}}, std::nullopt},
      {"focus on none", {.focus = X11_NONE, .windows = {{1, app(EDITOR)}}}, std::nullopt},
      {"focus on the root", {.focus = ROOT, .windows = {{1, app(EDITOR)}}}, std::nullopt},
      {"focus following the pointer, over a frame: its managed window",
       {.focus = X11_POINTER_ROOT,
        .pointer_child = 1,
        .windows = {{1, holding(app(std::nullopt, 1280, 800), {2, 3})},
                    {2, inside(app(std::nullopt, 1280, 20), 1)},
                    {3, inside(app(EDITOR, 1270, 770), 1, true)}}},
       3},
      {"focus following the pointer, over an unmanaged window: that window",
       {.focus = X11_POINTER_ROOT,
        .pointer_child = 1,
        .windows = {{1, holding(app(EDITOR), {2})}, {2, inside(app(std::nullopt, 100, 100), 1)}}},
       1},
      {"focus following the pointer, over no window",
       {.focus = X11_POINTER_ROOT, .pointer_child = X11_NONE, .windows = {{1, app(EDITOR)}}},
       std::nullopt},
      {"a list but no active window: the focus, then the list",
       {.stacking = {{1, 2, 3}},
        .focus = 2,
        .windows = {{1, app(VIEWER)}, {2, app(EDITOR, 30, 30)}, {3, app(EDITOR, 500, 400)}}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sample(c.desk).front, c.front);
  }
}

// Each batch costs a round trip to the server: the choice asks for as much as it will likely read at once,
// and a sample of a desk that did not change asks nothing beyond what the sample before read.
TEST(ChooseX11FrontWindow, AsksInFewBatchesAndNothingMoreWhenTheDeskStaysAsItWas) {
  struct Case {
    const char* label;
    Desk desk;
    int rounds;
    int rounds_next;  // with the reads of the sample before answered along with the root's properties
  };
  const Case cases[] = {
      // The processes of the list with the active window's, then the shapes of the process's windows.
      {"ten windows of two processes, the active one's first three too small or hidden",
       {.active = 10,
        .stacking = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        .windows = {{1, app(VIEWER)}, {2, app(EDITOR)}, {3, app(VIEWER)}, {4, app(EDITOR)}, {5, app(VIEWER)},
                    {6, app(EDITOR, 49, 600)}, {7, app(VIEWER)}, {8, hidden(app(EDITOR))}, {9, app(VIEWER)},
                    {10, app(EDITOR, 40, 40)}}},
       2, 0},
      {"the active window in front",
       {.active = 2, .stacking = {{1, 2}}, .windows = {{1, app(VIEWER)}, {2, app(EDITOR)}}},
       1, 0},
      {"no list", {.active = 1, .windows = {{1, app(EDITOR)}}}, 1, 0},
      // The focus and the tree of each window on the way up, asked anew at every sample; then the window's
      // process and shape.
      {"the focus two levels below the managed window",
       {.focus = 3,
        .windows = {{1, holding(app(std::nullopt), {2})},
                    {2, inside(holding(app(EDITOR), {3}), 1, true)},
                    {3, inside(app(std::nullopt, 20, 20), 2)}}},
       4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto first = sample(c.desk);
    EXPECT_EQ(first.rounds, c.rounds);
    ASSERT_TRUE(first.front.has_value());
    const auto next = sample(c.desk, &first.choice);
    EXPECT_EQ(next.front, first.front);
    EXPECT_EQ(next.rounds, c.rounds_next);
  }
}

}  // namespace
}  // namespace pelto::services::linux
