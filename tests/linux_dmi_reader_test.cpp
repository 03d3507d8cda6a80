/*
 * Tests the reader that builds the computer's vendor, model and serial from the DMI id files under
 * a given root. Each test writes those files into a temporary tree. The model joins product name
 * and version with a space, and only the vendor is required. A machine with no DMI folder is told
 * apart from one whose files cannot be read by the log level.
 */
#include "services/linux/dmi_hardware_profile_reader.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelto::services::linux {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

TEST(DmiHardwareProfileReader, VendorModelAndSerial) {
  TempDir root;
  const auto dmi = root / "sys/class/dmi/id";
  write_file(dmi / "sys_vendor", "LENOVO\n");
  write_file(dmi / "product_name", "20QDCTO1WW\n");
  write_file(dmi / "product_version", "ThinkPad X1 Carbon 7th\n");
  write_file(dmi / "product_serial", "PF1ABCDE\n");
  write_file(dmi / "board_vendor", "LENOVO\n");
  // The vendor comes from sys_vendor, and the model joins product_name and product_version with
  // one space.
  EXPECT_EQ(DmiHardwareProfileReader(root.path()).read_hardware_profile(),
            (ComputerSystem{"LENOVO", "20QDCTO1WW ThinkPad X1 Carbon 7th", "PF1ABCDE"}));
}

TEST(DmiHardwareProfileReader, MissingPartsLeaveNoStrayBlank) {
  struct Case {
    const char* name;
    const char* version;
    const char* model;
  };
  // A missing name or version leaves no leading or trailing blank, and with both missing the model
  // is empty.
  const Case cases[] = {{"Standard PC (Q35 + ICH9, 2009)", nullptr, "Standard PC (Q35 + ICH9, 2009)"},
                        {nullptr, "1.0", "1.0"},
                        {nullptr, nullptr, ""}};
  for (const auto& c : cases) {
    TempDir root;
    const auto dmi = root / "sys/class/dmi/id";
    write_file(dmi / "sys_vendor", "QEMU\n");
    if (c.name) write_file(dmi / "product_name", std::string(c.name) + "\n");
    if (c.version) write_file(dmi / "product_version", std::string(c.version) + "\n");
    // product_serial is readable by root only on most systems; without it the serial is empty.
    EXPECT_EQ(DmiHardwareProfileReader(root.path()).read_hardware_profile(), (ComputerSystem{"QEMU", c.model, ""}));
  }
}

TEST(DmiHardwareProfileReader, NoProfileWithoutVendor) {
  TempDir root;
  write_file(root / "sys/class/dmi/id/product_name", "Something\n");
  LogCapture log;
  // A product name alone is not enough, since sys_vendor is required.
  EXPECT_EQ(DmiHardwareProfileReader(root.path()).read_hardware_profile(), std::nullopt);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.contains("ERROR pelto::services::linux::dmi_hardware_profile_reader "
                           "Failed to read the hardware profile. \"Cannot read"));
  EXPECT_TRUE(log.contains("sys_vendor"));
}

TEST(DmiHardwareProfileReader, AMachineWithoutDmiTablesSaysSoOnceAtInfo) {
  TempDir root;
  std::filesystem::create_directories(root / "sys/class");
  LogCapture log;
  // The info note is logged once even across separate readers, so that state outlives each
  // instance.
  for (int start = 0; start < 3; ++start) {
    // Each start of the collection makes a reader of its own.
    EXPECT_EQ(DmiHardwareProfileReader(root.path()).read_hardware_profile(), std::nullopt);
  }
  ASSERT_EQ(log.records().size(), 1u) << ::testing::PrintToString(log.records());
  EXPECT_TRUE(log.contains("INFO pelto::services::linux::dmi_hardware_profile_reader This machine has no DMI tables"));
  // A folder that is there but cannot be read is still a fault.
  write_file(root / "sys/class/dmi/id/product_name", "Something\n");
  EXPECT_EQ(DmiHardwareProfileReader(root.path()).read_hardware_profile(), std::nullopt);
  EXPECT_TRUE(log.contains("ERROR pelto::services::linux::dmi_hardware_profile_reader Failed to read"));
}

}  // namespace
}  // namespace pelto::services::linux
