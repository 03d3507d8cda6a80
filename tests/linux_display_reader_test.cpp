/*
 * Tests parse_randr_resources, which turns a snapshot of RandR CRTCs, modes and the primary output
 * into DisplayReadings without an X server. It makes one reading per CRTC that has outputs and
 * identifies it by its first output. Rotation is given in degrees, and the refresh rate is derived
 * from the mode's timings.
 */
#include "services/linux/xrandr_display_reader.h"

#include <gtest/gtest.h>

namespace pelto::services {

// Prints a reading so that failed equality checks show its fields.
void PrintTo(const DisplayReading& d, std::ostream* out) {
  *out << "display " << d.id << " at " << d.x << "," << d.y << " " << d.width << "x" << d.height << " rot "
       << d.rotation << (d.mode ? " mode " + std::to_string(d.mode->pixel_width) + "@" +
                                      std::to_string(d.mode->refresh_rate)
                                : " no mode")
       << (d.is_primary ? " primary" : "");
}

namespace linux {
namespace {

// 1920x1080 at 60 Hz (CVT timings) and 2560x1440, the second in double-scan to show its halved rate.
const RandrMode FULL_HD{0x41, 1920, 1080, 148500000, 2200, 1125, false, false};
// Double scan halves the rate: 241500000 / (2720 × 1481) ≈ 59.95, halved ≈ 29.98 Hz.
const RandrMode QHD_DOUBLE_SCAN{0x42, 2560, 1440, 241500000, 2720, 1481, true, false};
// Zero timings give a rate of 0 instead of a division by zero.
const RandrMode NO_TIMINGS{0x43, 1280, 800, 0, 0, 0, false, false};

TEST(ParseRandrResources, OneDisplayPerActiveCrtc) {
  RandrResources resources;
  resources.modes = {FULL_HD, QHD_DOUBLE_SCAN};
  resources.crtcs = {
      {0, 0, 1920, 1080, 0x41, 1, {0x50}},
      {1920, -200, 1440, 2560, 0x42, 2, {0x51, 0x52}},  // turned by 90 degrees, cloned on two outputs
      {0, 0, 0, 0, 0, 1, {}},                            // off
  };
  // The primary output is the second output of the cloned CRTC, and it still marks that display as
  // primary.
  resources.primary_output = 0x52;
  const auto displays = parse_randr_resources(resources);
  ASSERT_EQ(displays.size(), 2u);

  EXPECT_EQ(displays[0], (DisplayReading{0x50, 0, 0, 1920, 1080, 0, DisplayMode{1920, 148500000.0 / (2200 * 1125)},
                                         false}));
  EXPECT_NEAR(displays[0].mode->refresh_rate, 60.0, 0.01);

  // The mode's pixels across the turned display are its height.
  EXPECT_EQ(displays[1], (DisplayReading{0x51, 1920, -200, 1440, 2560, 90,
                                         DisplayMode{1440, 241500000.0 / (2720.0 * 1481) / 2}, true}));
}

TEST(ParseRandrResources, RotationsAndModes) {
  struct Case {
    std::uint16_t rotation;
    float degrees;
  };
  // Rotation bits 1, 2, 4 and 8 give 0, 90, 180 and 270 degrees; the reflection bits 16 and 32 do
  // not change the angle.
  for (const auto& c : {Case{1, 0}, Case{2, 90}, Case{4, 180}, Case{8, 270}, Case{1 | 16, 0}, Case{4 | 32, 180}}) {
    RandrResources resources{{{0, 0, 100, 100, 0x41, c.rotation, {7}}}, {FULL_HD}, 0};
    EXPECT_EQ(parse_randr_resources(resources).at(0).rotation, c.degrees) << c.rotation;
  }

  // A mode id missing from the list gives no mode rather than an error.
  RandrResources unknown_mode{{{0, 0, 1280, 800, 0x99, 1, {7}}}, {FULL_HD}, 0};
  EXPECT_EQ(parse_randr_resources(unknown_mode).at(0).mode, std::nullopt);

  RandrResources no_timings{{{0, 0, 1280, 800, 0x43, 1, {7}}}, {NO_TIMINGS}, 0};
  EXPECT_EQ(parse_randr_resources(no_timings).at(0).mode, (DisplayMode{1280, 0}));

  RandrMode interlaced = FULL_HD;
  interlaced.interlace = true;
  RandrResources interlace{{{0, 0, 1920, 1080, 0x41, 1, {7}}}, {interlaced}, 0};
  // Interlace doubles the rate, from 60 to 120 Hz.
  EXPECT_NEAR(parse_randr_resources(interlace).at(0).mode->refresh_rate, 120.0, 0.01);
}

TEST(ParseRandrResources, FirstDisplayIsPrimaryWhenNoneIsSet) {
  // With primary output 0 there is no primary set, so the first display is made primary.
  RandrResources resources{{{0, 0, 1920, 1080, 0x41, 1, {5}}, {1920, 0, 1920, 1080, 0x41, 1, {6}}}, {FULL_HD}, 0};
  auto displays = parse_randr_resources(resources);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_TRUE(displays[0].is_primary);
  EXPECT_FALSE(displays[1].is_primary);

  // A primary output whose CRTC is off does not count.
  resources.primary_output = 9;
  displays = parse_randr_resources(resources);
  EXPECT_TRUE(displays[0].is_primary);
  EXPECT_FALSE(displays[1].is_primary);

  resources.primary_output = 6;
  displays = parse_randr_resources(resources);
  EXPECT_FALSE(displays[0].is_primary);
  EXPECT_TRUE(displays[1].is_primary);

  // Empty resources give no displays.
  EXPECT_TRUE(parse_randr_resources({}).empty());
}

}  // namespace
}  // namespace linux
}  // namespace pelto::services
