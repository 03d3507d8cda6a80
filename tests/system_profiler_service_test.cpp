/*
 * Tests the parser of the hardware section of system_profiler's JSON, and the service that runs
 * the command and turns its output into a computer description. The parser must keep four string
 * fields of each entry, pass over any other keys, and report failures as text that names the cause
 * with a line and column. The service tests put a shell script named system_profiler alone on the
 * search path, then check the result and that at most one error line is logged under the service's
 * target.
 */
#include "services/macos_formats/system_profiler_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelto::services::macos {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Each error record the service logs begins with this level and target; the tests match records
// against it as a prefix.
const std::string TARGET = "ERROR pelto::services::macos::system_profiler_service ";

// A full hardware entry whose keys go well beyond the four the parser keeps: chip_type,
// machine_model, machine_name and serial_number.
const char* const ONE_ENTRY = R"({
  "SPHardwareDataType" : [
    {
      "_name" : "hardware_overview",
      "activation_lock_status" : "activation_lock_disabled",
      "chip_type" : "Apple M1 Pro",
      "machine_model" : "MacBookPro18,3",
      "machine_name" : "MacBook Pro",
      "number_processors" : "proc 8:6:2",
      "os_loader_version" : "10151.81.1",
      "physical_memory" : "16 GB",
      "platform_UUID" : "2E1BF7D1-0F5B-5A3C-8B2E-0D1C9A6F1234",
      "serial_number" : "C02XL0GSJGH5"
    }
  ]
})";

TEST(ParseSystemProfilerOutput, ReadsTheEntriesAndIgnoresOtherKeys) {
  auto output = parse_system_profiler_output(ONE_ENTRY);
  ASSERT_TRUE(output) << output.error();
  ASSERT_EQ(output->sp_hardware_data_type.size(), 1u);
  EXPECT_EQ(output->sp_hardware_data_type[0],
            (SPHardwareDataType{"Apple M1 Pro", "MacBookPro18,3", "MacBook Pro", "C02XL0GSJGH5"}));

  // Ignored keys may hold any value, nested as deep as they like, at every level.
  output = parse_system_profiler_output(
      R"({"other": {"SPHardwareDataType": 1, "a": [1, {"chip_type": null}]},
          "SPHardwareDataType": [{"extra": [[], {}], "chip_type": "c", "machine_model": "m",
                                  "machine_name": "n", "serial_number": "s", "more": {"x": [true]}}],
          "SPSoftwareDataType": [{"os_version": "macOS 14.4"}]} )");
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->sp_hardware_data_type, (std::vector<SPHardwareDataType>{{"c", "m", "n", "s"}}));
}

TEST(ParseSystemProfilerOutput, ErrorsNameWhatFailedAndWhere) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({
  "SPHardwareDataType" : [
    {
      "machine_model" : "MacBookPro18,3",
      "machine_name" : "MacBook Pro",
      "serial_number" : "C02XL0GSJGH5"
    }
  ]
})",
       "Error(\"missing field `chip_type`\", line: 7, column: 5)"},
      {R"({"other": []})", "Error(\"missing field `SPHardwareDataType`\", line: 1, column: 13)"},
      {R"({"SPHardwareDataType": [], "SPHardwareDataType": []})",
       "Error(\"duplicate field `SPHardwareDataType`\", line: 1, column: 47)"},
      {R"({"SPHardwareDataType": [{"chip_type": "a", "chip_type": "b"}]})",
       "Error(\"duplicate field `chip_type`\", line: 1, column: 54)"},
      {R"({"SPHardwareDataType": [{"chip_type": 1}]})",
       "Error(\"invalid type: a number, expected a string for `chip_type`\", line: 1, column: 40)"},
      {R"({"SPHardwareDataType": {}})",
       "Error(\"invalid type: an object, expected an array for `SPHardwareDataType`\", line: 1, column: 24)"},
      {R"({"SPHardwareDataType": ["x"]})",
       "Error(\"invalid type: a string, expected an object in `SPHardwareDataType`\", line: 1, column: 27)"},
      {"[]", "Error(\"invalid type: an array, expected an object\", line: 1, column: 1)"},
  };
  // Each case must fail with exactly this message, position included.
  for (const auto& c : cases) {
    auto output = parse_system_profiler_output(c.text);
    ASSERT_FALSE(output) << c.text;
    EXPECT_EQ(output.error(), c.error);
  }
}

TEST(ParseSystemProfilerOutput, NothingButWhiteSpaceMayFollowTheValue) {
  const std::string entry =
      R"({"SPHardwareDataType": [{"chip_type": "c", "machine_model": "m", "machine_name": "n", "serial_number": "s"}]})";
  // Spaces, a newline and a tab after the value are accepted.
  EXPECT_TRUE(parse_system_profiler_output(entry + " \n\t"));
  // A letter, a second value or a comma after the closing brace is each a syntax error.
  for (const std::string& tail : {std::string("x"), std::string("\n{}"), std::string(",")}) {
    auto output = parse_system_profiler_output(entry + tail);
    ASSERT_FALSE(output) << tail;
    EXPECT_EQ(output.error().rfind("Error(\"syntax error while parsing value", 0), 0u) << output.error();
  }
  auto empty = parse_system_profiler_output("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("Error(\"syntax error while parsing value - unexpected end of input", 0), 0u)
      << empty.error();
  EXPECT_NE(empty.error().find(", line: 1, column: 1)"), std::string::npos) << empty.error();
}

// A stand-in "system_profiler" alone on the search path that prints the given file, but only when
// called with the arguments the step must pass.
class StandInProfiler : public ::testing::Test {
 protected:
  // The script exits with status 1 unless its arguments are exactly "SPHardwareDataType -json",
  // prints the file line by line, keeping a last line that has no newline, and writes a warning to
  // standard error. Each call rewrites both files, so a loop can install once per case.
  void install(const std::string& output) {
    write_file(dir_ / "output", output);
    write_file(dir_ / "bin/system_profiler",
               "#!/bin/sh\n"
               "[ \"$#\" = 2 ] && [ \"$1\" = SPHardwareDataType ] && [ \"$2\" = -json ] || exit 1\n"
               "while IFS= read -r line || [ -n \"$line\" ]; do printf '%s\\n' \"$line\"; done < '" +
                   (dir_ / "output").string() + "'\n"
               "echo 'some warning' >&2\n");
    // owner_all gives the owner read, write and execute, so the script can run.
    fs::permissions(dir_ / "bin/system_profiler", fs::perms::owner_all);
  }

  // dir_ is declared before path_, so it already exists when path_ is built from it; PATH then
  // names only the script's folder.
  TempDir dir_;
  ScopedEnv path_{"PATH", (dir_ / "bin").string()};
};

TEST_F(StandInProfiler, ComputerFromTheEntryWithAnExtraKey) {
  install(ONE_ENTRY);
  LogCapture log;
  // The expected name joins machine name, chip type and model with spaces, and the serial number
  // is copied; the maker is a fixed string. An empty log shows the warning on standard error
  // produced no record.
  EXPECT_EQ(SystemProfilerService().read_hardware_profile(),
            (ComputerSystem{"Apple Inc.", "MacBook Pro Apple M1 Pro MacBookPro18,3", "C02XL0GSJGH5"}));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(StandInProfiler, OnlyTheFirstOfTwoEntriesIsUsed) {
  // Two entries; the expected computer is built from the first alone.
  install(R"({"SPHardwareDataType": [
    {"chip_type": "Apple M2", "machine_model": "Mac14,2", "machine_name": "MacBook Air", "serial_number": "FIRST"},
    {"chip_type": "Apple M3", "machine_model": "Mac15,3", "machine_name": "MacBook Pro", "serial_number": "SECOND"}
  ]})");
  EXPECT_EQ(SystemProfilerService().read_hardware_profile(),
            (ComputerSystem{"Apple Inc.", "MacBook Air Apple M2 Mac14,2", "FIRST"}));
}

TEST_F(StandInProfiler, UnreadableProfilesGiveNoComputerAndOneErrorLine) {
  struct Case {
    const char* output;
    std::string starts;
    std::string ends;
  };
  // A missing field, text after the value, an empty entry list and bytes that are not UTF-8; each
  // gives its own opening words, and the trailing-text case also a fixed ending with the position.
  const Case cases[] = {
      {R"({"SPHardwareDataType": [{"machine_model": "m", "machine_name": "n", "serial_number": "s"}]})",
       "Error(\"missing field `chip_type`\", line: 1, column: 89)", ""},
      {R"({"SPHardwareDataType": [{"chip_type": "c", "machine_model": "m", "machine_name": "n", "serial_number": "s"}]} trailing)",
       "Error(\"syntax error while parsing value - invalid literal;", "expected end of input\", line: 1, column: 113)"},
      {R"({"SPHardwareDataType": []})", "The hardware profile of system_profiler lists no computer.", ""},
      {"\xff\xfe{}", "The output of system_profiler is not UTF-8.", ""},
  };
  for (const auto& c : cases) {
    install(c.output);
    LogCapture log;
    EXPECT_EQ(SystemProfilerService().read_hardware_profile(), std::nullopt) << c.output;
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << c.output;
    const auto& record = records[0];
    EXPECT_EQ(record.rfind(TARGET + c.starts, 0), 0u) << record;
    // The size guard keeps compare from getting a start position past the end, where it would
    // throw; an empty ends matches any record.
    EXPECT_TRUE(record.size() >= c.ends.size() && record.compare(record.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
        << record;
  }
}

// Nothing is installed, so PATH holds no system_profiler; starting it fails with the "No such file
// or directory" text, and the one record must hold the whole message.
TEST_F(StandInProfiler, NoCommandAtAll) {
  LogCapture log;
  EXPECT_EQ(SystemProfilerService().read_hardware_profile(), std::nullopt);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0], TARGET +
                                  "Failed to run system_profiler. \"Cannot start system_profiler: No such file or "
                                  "directory\"");
}

}  // namespace
}  // namespace pelto::services::macos
