/*
 * Checks three helpers on fixed text: the command that floats a window by its X11 id and moves it
 * to an absolute position, the check that each entry of a command reply succeeded, and the parse
 * of the focused workspace's rectangle.
 */
#include "services/linux/sway_placement.h"

#include <gtest/gtest.h>

namespace pelto::services::linux {
namespace {

TEST(SwayPlacement, MovesTheWindowByItsX11IdAndReadsTheFocusedWorkspace) {
  EXPECT_EQ(sway_move_command(4194307, 860, 35),
            "[id=4194307] floating enable, move absolute position 860 px 35 px");
  // Negative coordinates pass through as written: -5 stays "-5 px".
  EXPECT_EQ(sway_move_command(7, -5, 0), "[id=7] floating enable, move absolute position -5 px 0 px");

  EXPECT_TRUE(sway_commands_succeeded(R"([{"success": true}, {"success": true}])"));
  EXPECT_FALSE(sway_commands_succeeded(R"([{"success": true}, {"success": false, "error": "No matching node."}])"));
  // An empty array, an object, text that is not JSON and a success that is not a boolean all count
  // as failure.
  for (const char* reply : {"[]", "{}", "not json", R"([{"success": "yes"}])"}) {
    EXPECT_FALSE(sway_commands_succeeded(reply)) << reply;
  }

  // A bar of 30 px at the top of the second output, which is focused.
  const char* workspaces = R"([
    {"name": "1", "focused": false, "rect": {"x": 0, "y": 0, "width": 1920, "height": 1080}},
    {"name": "2", "focused": true, "output": "HDMI-A-1", "rect": {"x": 1920, "y": 30, "width": 1280, "height": 770}}
  ])";
  // The focused workspace counts even when listed second, so its rect gives x 1920, y 30 and 1280
  // x 770.
  const auto area = sway_focused_work_area(workspaces);
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->x, 1920);
  EXPECT_EQ(area->y, 30);
  EXPECT_EQ(area->width, 1280u);
  EXPECT_EQ(area->height, 770u);
  // No workspaces, no rect, a rect without a size, a width of 0 and cut-off JSON each give no
  // area.
  for (const char* reply : {"[]", R"([{"focused": true}])", R"([{"focused": true, "rect": {"x": 0, "y": 0}}])",
                            R"([{"focused": true, "rect": {"x": 0, "y": 0, "width": 0, "height": 5}}])", "{"}) {
    EXPECT_FALSE(sway_focused_work_area(reply).has_value()) << reply;
  }
}

}  // namespace
}  // namespace pelto::services::linux
