/*
 * Runs the display reader and the X connection wrapper against a real virtual X server, started
 * for each test with DISPLAY pointed at it. It checks that the single screen is read and that a
 * missing server is logged once and gives nothing. It also checks that the connection counts
 * protocol errors and notes a lost server instead of letting Xlib end the process.
 */
#include <gtest/gtest.h>

#include <memory>

#include "services/linux/xrandr_display_reader.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

#include "services/linux/x_connection.h"
#include <X11/extensions/Xrandr.h>

namespace pelto::services::linux {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::Xvfb;

TEST(XrandrDisplayReader, GivesTheScreenOfTheXServer) {
  Xvfb x("1024x768x24");
  ScopedEnv display("DISPLAY", x.display());
  LogCapture log;
  const auto displays = XrandrDisplayReader().list_displays();
  ASSERT_EQ(displays.size(), 1u);
  const auto& d = displays[0];
  EXPECT_NE(d.id, 0u);
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.width, 1024);
  EXPECT_EQ(d.height, 768);
  EXPECT_EQ(d.rotation, 0);
  ASSERT_TRUE(d.mode);
  EXPECT_EQ(d.mode->pixel_width, 1024);
  EXPECT_EQ(d.mode->refresh_rate, 0);  // Xvfb's mode has no timings
  EXPECT_TRUE(d.is_primary);
  EXPECT_TRUE(log.records().empty());
}

TEST(XrandrDisplayReader, NoServerIsLoggedAndGivesNoDisplay) {
  // An empty DISPLAY and a display number with no server both fail to connect.
  for (const char* name : {"", ":4711"}) {
    ScopedEnv display("DISPLAY", name);
    LogCapture log;
    EXPECT_TRUE(XrandrDisplayReader().list_displays().empty());
    ASSERT_EQ(log.records().size(), 1u) << name;
    EXPECT_TRUE(log.contains("ERROR pelto::services::linux::xrandr_display_reader Failed to list the displays. "))
        << log.records()[0];
  }
}

TEST(XConnection, ProtocolErrorsAreCountedNotFatal) {
  Xvfb x;
  ScopedEnv display("DISPLAY", x.display());
  auto connection = XConnection::open();
  ASSERT_TRUE(connection) << connection.error();
  Display* dpy = connection->display();
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  ASSERT_NE(resources, nullptr);
  // No such CRTC: the server answers BadRRCrtc, which Xlib's default handler would end the process for.
  EXPECT_EQ(XRRGetCrtcInfo(dpy, resources, 0x7fffff), nullptr);
  XRRFreeScreenResources(resources);
  // XSync waits for the server's reply, so the error has been handled before it is counted.
  XSync(dpy, False);
  EXPECT_EQ(connection->error_count(), 1);
  EXPECT_FALSE(connection->lost());
}

TEST(XConnection, ALostServerIsNotedNotFatal) {
  auto x = std::make_unique<Xvfb>();
  ScopedEnv display("DISPLAY", x->display());
  auto connection = XConnection::open();
  ASSERT_TRUE(connection) << connection.error();
  // Destroying the server object stops the server, and the next XSync then meets the closed
  // connection.
  x.reset();
  XSync(connection->display(), False);
  EXPECT_TRUE(connection->lost());
}

}  // namespace
}  // namespace pelto::services::linux
