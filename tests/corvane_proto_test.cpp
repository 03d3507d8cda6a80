/*
 * Checks that the generated corvane message classes write exact protobuf wire bytes for chosen
 * field values, and that they read hand-written bytes back. In the encode test, each case pairs a
 * lambda that builds and serializes a message with its expected bytes. Both sides are compared as
 * hex text, so a mismatch prints readable byte lists.
 */
#include <gtest/gtest.h>

#include <functional>

#include "corvane.pb.h"

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, with one space between bytes,
// so the bytes 0x0a, 0x01 become "0a 01".
std::string hex(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    if (!out.empty()) out += ' ';
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0xF];
  }
  return out;
}

// The wire form the backend reads: tags, wire types and the fields left out at their defaults.
TEST(CorvaneMessages, EncodeWithTheTagsAndTypesOfTheSchema) {
  // Each key byte is the field number shifted left by three, with the wire type in the low three
  // bits: 0x48 is 9 << 3 | 0, a varint for tag 9, and 0x72 is 14 << 3 | 2, a length-prefixed tag
  // 14.
  struct Case {
    const char* what;
    std::function<std::string()> encode;
    const char* wire;
  };
  const Case cases[] = {
      {"usage entry: no tag 9 for 0 s, no tag 13 when not a weekend",
       [] {
         corvane::Application a;
         a.set_timestamp(5);
         a.set_start_timestamp(5);
         a.set_end_timestamp(5);
         a.set_is_weekend(false);
         return a.SerializeAsString();
       },
       "10 05 50 05 58 05"},
      {"usage entry: weekend flag and duration",
       [] {
         corvane::Application a;
         a.set_session_duration(100);
         a.set_is_weekend(true);
         a.set_device_name("d");
         return a.SerializeAsString();
       },
       "48 64 68 01 72 01 64"},
      {"screen at x -1440 takes a ten-byte varint; y 0 is left out",
       [] {
         corvane::WorkstationScreen s;
         // A negative int32 is sign-extended to 64 bits before varint encoding, so -1440 fills ten
         // bytes after key 0x18, which is tag 3.
         s.set_x(-1440);
         s.set_y(0);
         return s.SerializeAsString();
       },
       "18 e0 f4 ff ff ff ff ff ff ff 01"},
      {"screen id with the high bit set keeps its bit pattern",
       [] {
         corvane::WorkstationScreen s;
         s.set_id(static_cast<std::int32_t>(0x80000000u));
         return s.SerializeAsString();
       },
       "08 80 80 80 80 f8 ff ff ff ff 01"},
      {"installed application without a name writes only tag 3",
       [] {
         corvane::InstalledApplication a;
         a.set_path("/p");
         return a.SerializeAsString();
       },
       "1a 02 2f 70"},
      {"battery: 0 temperature left out, floats as four bytes",
       [] {
         corvane::WorkstationBattery b;
         // Wire type 5 carries a float as four little-endian bytes, so 1.0f under key 0x15 (tag 2)
         // is written as 00 00 80 3f.
         b.set_temperature(0.0f);
         b.set_state_of_charge(1.0f);
         b.set_cycle_count(-1);
         return b.SerializeAsString();
       },
       "15 00 00 80 3f 70 ff ff ff ff ff ff ff ff ff 01"},
      {"workstation configuration: arch is 13, os_name 15, two-byte keys from 16",
       [] {
         corvane::WorkstationConfiguration c;
         c.set_arch("a");
         c.set_os_name("o");
         c.set_hostname("h");
         c.set_is_laptop(true);
         // Field numbers from 16 up need a two-byte varint key: tag 32 as a varint key is 256,
         // written 80 02, and tag 35 is 280, written 98 02.
         c.set_system_startup_delay(1);
         return c.SerializeAsString();
       },
       "6a 01 61 7a 01 6f 8a 01 01 68 80 02 01 98 02 01"},
      {"empty nested message is a record of length 0",
       [] {
         corvane::AddWorkstationConfigurationRequest r;
         r.add_workstation_configurations();
         return r.SerializeAsString();
       },
       "0a 00"},
      {"repeated executable names, one record each",
       [] {
         corvane::MonitoredApplication m;
         m.set_id("i");
         m.add_executable_name("a");
         m.add_executable_name("b");
         return m.SerializeAsString();
       },
       "0a 01 69 12 01 61 12 01 62"},
  };
  // The streamed description names the failing case, since all cases share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(hex(c.encode()), c.wire) << c.what;
}

TEST(CorvaneMessages, DecodingSkipsUnknownTagsAndRefusesTextThatIsNotUtf8) {
  corvane::AuthenticateResponse response;
  // Key 0x38 is tag 7 as a varint, which the parser must skip while still reading token from tag
  // 1.
  ASSERT_TRUE(response.ParseFromString(std::string("\x0a\x03tok\x38\x01", 7)));
  EXPECT_EQ(response.token(), "tok");
  // The byte 0xff cannot occur in UTF-8, so parsing a string field that holds it must fail.
  EXPECT_FALSE(response.ParseFromString(std::string("\x0a\x01\xff", 3)));

  corvane::GetOrganizationResponse empty;
  // Zero bytes form a valid message with every field at its default, so no nested organization is
  // set.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_organization());
}

}  // namespace
