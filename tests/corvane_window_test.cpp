/*
 * Exercises the agent's shell window and tray icon on a test desktop session. Each test builds the
 * application for a fresh temporary home, feeds tray clicks and run events through
 * handle_tray_event and handle_run_event, and pumps the main loop until the window manager has
 * moved, shown or focused the popup. The expected positions follow one placement rule: a popup 420
 * wide is centred on the click, shifted 35 right and 20 below it, and kept inside the screen's
 * work area. The last test reads the tray item's properties over the session bus and draws its
 * icon as a GTK host would.
 */
#include "window/corvane_window.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "base/agent_version.h"
#include "pelto_tray_icon.h"

#include "support/desktop_session.h"
#include "support/main_loop.h"
#include "support/panel.h"
#include "support/stand_in_watcher.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

using namespace std::chrono_literals;
using shell::PhysicalPosition;
using shell::TrayButton;
using shell::TrayEvent;
using testing::pump_until;

// The agent's shell built for a home without configuration, driven through its handlers.
class CorvaneWindowTest : public ::testing::Test {
 protected:
  // Obtains the shared desktop session once, before any test of the suite builds a window against
  // it.
  static void SetUpTestSuite() { testing::DesktopSession::get(); }

  void SetUp() override {
    Paths paths;
    // Pointing the home and the machine-managed list into the temporary directory gives a home
    // without configuration, which the first test checks as a context holding no client.
    paths.home = home.path();
    paths.machine_managed_list = home / "machine-managed.plist";
    auto built = CorvaneWindow::build(context::AgentSources::of(paths));
    // An ASSERT in SetUp ends the test before its body runs, so the bodies may assume app and
    // window are set.
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    window = app->window(MAIN_WINDOW);
    ASSERT_NE(window, nullptr);
  }

  context::ClickPosition stored() const { return app->state<context::SystrayIconPosition>()->get(); }

  ::testing::AssertionResult placed_at(PhysicalPosition expected) {
    // Placement happens asynchronously through the window manager, so the loop is pumped for up to
    // 10 s. The failure message adds the outer width because every expected x depends on it.
    if (pump_until([&] { return window->outer_position() == expected; }, 10s)) return ::testing::AssertionSuccess();
    const auto at = window->outer_position();
    return ::testing::AssertionFailure() << "at " << at.x << "," << at.y << " with outer width "
                                         << window->outer_size().width << ", not " << expected.x << "," << expected.y;
  }

  testing::TempDir home;
  std::unique_ptr<shell::Application> app;
  shell::Window* window = nullptr;
};

TEST_F(CorvaneWindowTest, BuiltHiddenWithTheEmptySharedStateAndTheAgentsVersion) {
  EXPECT_FALSE(window->is_visible());
  EXPECT_FALSE(window->is_resizable());
  EXPECT_EQ(app->description().version, AGENT_VERSION);
  EXPECT_EQ(app->description().identifier, "io.corvane.pelto");
  EXPECT_NE(app->description().page_files.find("index.html"), nullptr);
  EXPECT_FALSE(app->state<context::PeltoContext>()->client.lock()->has_value()) << "no configuration, no client";
  EXPECT_EQ(stored().x, 0.0);
  EXPECT_EQ(stored().y, 0.0);
}

TEST_F(CorvaneWindowTest, LeftClicksToggleThePopupUnderTheClickAndResizesKeepItThere) {
  handle_tray_event(*app, TrayEvent{TrayButton::Left, 1000.0, 24.0});
  EXPECT_TRUE(window->is_visible());
  // The window's own width: read back while the window manager frames it, the size can be 1 x 1 for a moment.
  EXPECT_TRUE(placed_at({1000 - 420 / 2 + 35, 44}));
  EXPECT_TRUE(pump_until([&] { return window->is_focused(); }));
  EXPECT_EQ(stored().x, 1000.0);
  EXPECT_EQ(stored().y, 24.0);

  for (const auto button : {TrayButton::Right, TrayButton::Middle}) handle_tray_event(*app, TrayEvent{button, 5, 5});
  EXPECT_TRUE(window->is_visible()) << "only a left click toggles";

  // The anchor is recomputed from the stored click with the new width: 1000 - 400 / 2 + 35 = 835,
  // while y stays at 44.
  handle_run_event(*app, shell::WindowResized{MAIN_WINDOW, {400, 200}});
  EXPECT_TRUE(placed_at({1000 - 200 + 35, 44}));

  // A left click while the popup is shown hides it, wherever the click lands.
  handle_tray_event(*app, TrayEvent{TrayButton::Left, 10.0, 10.0});
  EXPECT_FALSE(window->is_visible());
  EXPECT_EQ(stored().x, 1000.0) << "a click that hides keeps the stored position";

  handle_tray_event(*app, TrayEvent{TrayButton::Right, 1000.0, 24.0});
  EXPECT_FALSE(window->is_visible());
}

TEST_F(CorvaneWindowTest, LosingTheFocusHidesThePopup) {
  handle_run_event(*app, shell::Ready{});
  handle_tray_event(*app, TrayEvent{TrayButton::Left, 600.0, 30.0});
  ASSERT_TRUE(window->is_visible());
  handle_run_event(*app, shell::WindowFocused{MAIN_WINDOW, true});
  EXPECT_TRUE(window->is_visible());
  // Only a focus loss hides the popup; the focus gain above leaves it shown.
  handle_run_event(*app, shell::WindowFocused{MAIN_WINDOW, false});
  EXPECT_FALSE(window->is_visible());
}

TEST_F(CorvaneWindowTest, ResizeBeforeAnyClickAnchorsAtTheOriginInsideTheScreen) {
  window->show();
  // With no click stored, the anchor is 0, 0. Here x = 0 - 50 + 35 = -15 is moved to the screen's
  // left edge at 0, and y is 0 + 20.
  handle_run_event(*app, shell::WindowResized{MAIN_WINDOW, {100, 50}});
  EXPECT_TRUE(placed_at({0, 20})) << "35 - 50 would start left of the screen";
}

TEST_F(CorvaneWindowTest, ThePopupStaysInsideTheWorkAreaLeftByAPanel) {
  // On the 1280 x 800 test screen.
  struct Case {
    const char* name;
    std::optional<testing::Panel::Edge> panel;
    TrayEvent click;
    PhysicalPosition expected;
  };
  using Edge = testing::Panel::Edge;
  // For the bottom panel, a 440-high popup sits above a 40-high panel, so y = 800 - 40 - 440 =
  // 320. At the right edge, 1270 - 210 + 35 = 1095 would end at 1515, so x becomes 1280 - 420 =
  // 860. At the left edge, 30 - 210 + 35 = -145 becomes 0. A 48-wide right panel limits x to 812.
  const Case cases[] = {
      {"bottom panel: above the click", Edge::Bottom, {TrayButton::Left, 1000.0, 780.0}, {825, 800 - 40 - 440}},
      {"right edge: moved left", std::nullopt, {TrayButton::Left, 1270.0, 24.0}, {1280 - 420, 44}},
      {"left edge: moved right", std::nullopt, {TrayButton::Left, 30.0, 24.0}, {0, 44}},
      {"right panel: beside it", Edge::Right, {TrayButton::Left, 1260.0, 24.0}, {1280 - 48 - 420, 44}},
  };
  for (const auto& c : cases) {
    std::optional<testing::Panel> panel;
    // The panel lives in the loop body's optional, so it exists only while its own case runs.
    // Right panels are 48 wide and bottom panels 40 high.
    if (c.panel) panel.emplace(testing::DesktopSession::get().display(), *c.panel, *c.panel == Edge::Right ? 48 : 40);
    handle_tray_event(*app, c.click);
    EXPECT_TRUE(placed_at(c.expected)) << c.name;
    // Clicking again at the same place hides the popup, so each case starts from a hidden window.
    handle_tray_event(*app, c.click);
    ASSERT_FALSE(window->is_visible()) << c.name;
  }
}

TEST_F(CorvaneWindowTest, TheTrayNamesASymbolicIconOfTheGlyphThatHostsRecolour) {
  testing::StandInWatcher watcher(testing::DesktopSession::get().bus_address());
  // The watcher records tray items registering on the session bus; no property can be read until
  // one has registered.
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty(); })) << "the tray item never registered";
  const auto text_property = [&](const char* name) {
    GVariant* value = watcher.item_property(name);
    // A missing property yields an empty string, and the variant's reference is dropped once its
    // text is copied.
    const std::string text = value != nullptr ? g_variant_get_string(value, nullptr) : "";
    if (value != nullptr) g_variant_unref(value);
    return text;
  };
  const std::string name = text_property("IconName");
  const std::string folder = text_property("IconThemePath");
  EXPECT_EQ(name, "corvane-tray-symbolic");
  ASSERT_FALSE(folder.empty());

  // As a GTK host (GNOME's AppIndicator extension, Xfce) finds and recolours it for a dark panel.
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_append_search_path(theme, folder.c_str());
  constexpr int SIZE = 96;
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), SIZE, GTK_ICON_LOOKUP_FORCE_SIZE);
  ASSERT_NE(info, nullptr) << "not found in " << folder;
  const GdkRGBA white{1, 1, 1, 1};
  GError* error = nullptr;
  // White is the colour a dark-panel host would pass, so any opaque pixel not drawn near white
  // counts as dark below.
  GdkPixbuf* drawn = gtk_icon_info_load_symbolic(info, &white, nullptr, nullptr, nullptr, nullptr, &error);
  ASSERT_NE(drawn, nullptr) << error->message;
  ASSERT_EQ(gdk_pixbuf_get_width(drawn), SIZE);
  // Four channels are required because the pixel loop steps four bytes per pixel and reads alpha
  // at offset 3.
  ASSERT_EQ(gdk_pixbuf_get_n_channels(drawn), 4);

  // The pixmap's glyph at the same scale: 376 x 384 drawn in a square of 384, so 94 x 96 one pixel in.
  const RgbaImage glyph = tray_icon_image();
  // With no destroy function, the pixbuf borrows glyph.rgba, so glyph must stay alive while full
  // is used and scaled.
  GdkPixbuf* full = gdk_pixbuf_new_from_data(glyph.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             static_cast<int>(glyph.width), static_cast<int>(glyph.height),
                                             static_cast<int>(glyph.width * 4), nullptr, nullptr);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, 94, SIZE, GDK_INTERP_BILINEAR);
  int shown = 0, dark = 0, disagree = 0;
  for (int y = 0; y < SIZE; ++y) {
    for (int x = 0; x < SIZE; ++x) {
      const guchar* p = gdk_pixbuf_get_pixels(drawn) + y * gdk_pixbuf_get_rowstride(drawn) + x * 4;
      const bool opaque = p[3] > 127;
      shown += opaque;
      if (opaque && (p[0] < 200 || p[1] < 200 || p[2] < 200)) ++dark;
      bool in_glyph = false;
      // The scaled glyph is 94 wide, so drawn columns 1 to 94 map to glyph columns 0 to 93. The
      // outer two columns count as outside the glyph.
      if (x >= 1 && x < 95) {
        in_glyph = gdk_pixbuf_get_pixels(scaled)[y * gdk_pixbuf_get_rowstride(scaled) + (x - 1) * 4 + 3] > 127;
      }
      disagree += opaque != in_glyph;
    }
  }
  // Of the 9216 pixels, more than 2304 must be opaque and fewer than 184 may differ from the
  // scaled glyph.
  EXPECT_GT(shown, SIZE * SIZE / 4) << "the glyph covers about 40 % of its square";
  EXPECT_EQ(dark, 0) << "every shape takes the host's colour";
  EXPECT_LT(disagree, SIZE * SIZE / 50) << "the symbolic icon draws the pixmap's glyph";
  g_object_unref(scaled);
  g_object_unref(full);
  g_object_unref(drawn);
  g_object_unref(info);
  g_object_unref(theme);
}

}  // namespace
}  // namespace pelto
