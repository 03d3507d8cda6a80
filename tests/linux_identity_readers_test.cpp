/*
 * Tests the Linux identity readers. These cover the parsers for env-style files, host, user and
 * architecture facts, the machine id and the user ids generated from it, and the readers that
 * apply them to files below a chosen root. FakeRoot copies fixtures into a temporary tree so the
 * readers see a controlled /etc and /var. The tests of the current user and the host name read the
 * live system. Generated ids and the dscl-style listing are pinned to exact strings.
 */
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/ascii_case.h"
#include "services/linux/env_file.h"
#include "services/linux/machine_id_reader.h"
#include "services/linux/passwd_user_directory.h"
#include "services/linux/user_facts_reader.h"
#include "services/system_service.h"
#include "support/stand_in_programs.h"
#include "support/temp_dir.h"

namespace pelto::services::linux {
namespace {

namespace fs = std::filesystem;
using pelto::testing::read_file;
using pelto::testing::StandInPrograms;
using pelto::testing::TempDir;
using pelto::testing::write_file;

const fs::path FIXTURES = fs::path(PELTO_FIXTURES_DIR) / "linux";
constexpr const char* FIXTURE_MACHINE_UUID = "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4";

// Reads a fixture and parses it the way the readers parse os-release and machine-info.
std::map<std::string, std::string> fixture_env(const std::string& name) {
  return parse_env_file(read_file(FIXTURES / name));
}

// A file-system root with the given fixtures placed at the given paths.
struct FakeRoot {
  TempDir dir;
  // Parent folders are created first because copy_file does not create them, and returning *this
  // lets calls chain.
  FakeRoot& with(const std::string& fixture, const fs::path& at) {
    fs::create_directories((dir.path() / at).parent_path());
    fs::copy_file(FIXTURES / fixture, dir.path() / at);
    return *this;
  }
};

TEST(ParseEnvFile, FollowsShellQuotingAndSkipsWhatIsNoAssignment) {
  // The fixture mixes single, double and no quoting. Lines that are no KEY=VALUE assignment leave
  // no key, and an indented assignment still counts.
  const std::map<std::string, std::string> expected = {
      {"NAME", "Single $quoted \"text\""},
      {"VERSION_ID", "1.2 \"beta\" \\ $HOME `x` \\n"},
      {"PLAIN", "bare word"},
      {"EMPTY", ""},
      {"INDENTED", "yes"},
  };
  EXPECT_EQ(fixture_env("os-release-quoting"), expected);
}

TEST(ParseDistribution, JoinsNameAndVersion) {
  // Name and VERSION_ID are joined by a space. Without a version only the name is given, and
  // without a name "Linux" stands first.
  EXPECT_EQ(parse_distribution(fixture_env("os-release-debian")), "Debian GNU/Linux 12");
  EXPECT_EQ(parse_distribution(fixture_env("os-release-arch")), "Arch Linux");
  EXPECT_EQ(parse_distribution({}), "Linux");
  EXPECT_EQ(parse_distribution({{"VERSION_ID", "3"}}), "Linux 3");
}

TEST(ParsePrettyHostname, ReadsMachineInfo) {
  EXPECT_EQ(parse_pretty_hostname(fixture_env("machine-info")), "Ann's \"Work\" Laptop");
  // An empty or missing PRETTY_HOSTNAME gives nullopt.
  EXPECT_EQ(parse_pretty_hostname({{"PRETTY_HOSTNAME", ""}}), std::nullopt);
  EXPECT_EQ(parse_pretty_hostname({{"CHASSIS", "laptop"}}), std::nullopt);
}

TEST(ParseFullName, TakesTheFirstFieldOfTheComment) {
  // The name is the text before the first comma, and an empty first field gives nullopt. An
  // invalid UTF-8 byte is replaced by the replacement character.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Ann Example,Room 4,555-1234,,", "Ann Example"},
      {"Ann Example", "Ann Example"},
      {",Room 4", std::nullopt},
      {"", std::nullopt},
      {"Ren\xE9", "Ren\xEF\xBF\xBD"},
  };
  for (const auto& [gecos, expected] : cases) EXPECT_EQ(parse_full_name(gecos), expected) << gecos;
}

TEST(ParseDesktopEnvironment, PrefersTheCurrentDesktop) {
  // The current desktop wins when it is set and not empty. Otherwise the session is used, and when
  // both are missing or empty the result is "Unknown".
  EXPECT_EQ(parse_desktop_environment("ubuntu:GNOME", "ubuntu"), "ubuntu:GNOME");
  EXPECT_EQ(parse_desktop_environment("", "xfce"), "xfce");
  EXPECT_EQ(parse_desktop_environment(nullptr, "xfce"), "xfce");
  EXPECT_EQ(parse_desktop_environment(nullptr, ""), "Unknown");
  EXPECT_EQ(parse_desktop_environment(nullptr, nullptr), "Unknown");
}

TEST(ParseArchitecture, UsesTheReadersNotation) {
  // Machine names map to the readers' architecture words, and an unknown machine keeps its text
  // after "Unknown: ".
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "x86_64"}, {"aarch64", "arm64"}, {"arm64", "arm64"},   {"i686", "i386"},
      {"armv7l", "arm"},    {"ppc64le", "powerpc64"}, {"riscv64", "riscv64"}, {"m68k", "Unknown: m68k"},
      {"", "Unknown: "},
  };
  for (const auto& [machine, expected] : cases) EXPECT_EQ(parse_architecture(machine), expected) << machine;
}

TEST(ParseMachineId, GivesALowerCaseUuid) {
  // 32 hex digits in any case, with a trailing newline allowed, become a lower-case 8-4-4-4-12
  // hyphenated UUID.
  const std::pair<const char*, const char*> good[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", FIXTURE_MACHINE_UUID},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", FIXTURE_MACHINE_UUID},
  };
  for (const auto& [content, expected] : good) {
    auto id = parse_machine_id(content);
    ASSERT_TRUE(id.has_value()) << content;
    EXPECT_EQ(*id, expected);
  }
  // Empty text, non-hex text, 31 digits, a stray letter and an already hyphenated id are all
  // rejected.
  for (const char* bad : {"", "uninitialized\n", "3d1219c7c4c5404aaa1f6d2a48adfda", "3d1219c7c4c5404aaa1f6d2a48adfdaz",
                          "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"}) {
    EXPECT_FALSE(parse_machine_id(bad).has_value()) << bad;
  }
}

TEST(GeneratedUid, IsStableAndDependsOnMachineAndAccount) {
  // These values are users' identities: they must never change from one release to the next.
  EXPECT_EQ(generated_uid(FIXTURE_MACHINE_UUID, 0).value(), "1549CB22-9747-58FF-AB85-222293F9547D");
  EXPECT_EQ(generated_uid(FIXTURE_MACHINE_UUID, 1000).value(), "6BAF49B8-143B-542B-97C0-F76FCE7BA61D");
  // Another machine gives another id for the same account, and text that is no UUID gives none.
  EXPECT_NE(generated_uid("00000000-0000-0000-0000-000000000001", 1000).value(),
            generated_uid(FIXTURE_MACHINE_UUID, 1000).value());
  EXPECT_FALSE(generated_uid("not a uuid", 1000).has_value());
}

TEST(FormatDsclListing, ListsAccountsSortedAndAlignedOnce) {
  // The duplicate zed appears once. Rows are sorted by name, names are padded to one column, and
  // ids are upper case.
  auto listing = format_dscl_listing({{"zed", 1001}, {"root", 0}, {"zed", 1001}, {"ann", 1000}}, FIXTURE_MACHINE_UUID);
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(*listing,
            "ann                      6BAF49B8-143B-542B-97C0-F76FCE7BA61D\n"
            "root                     1549CB22-9747-58FF-AB85-222293F9547D\n"
            "zed                      8DCC3E55-DAF0-5DE4-B24F-5102E465105A\n");
  // parse_dscl_listing finds the row by name and returns its id in lower case.
  EXPECT_EQ(parse_dscl_listing(*listing, "ann"), "6baf49b8-143b-542b-97c0-f76fce7ba61d");
}

TEST(FormatDsclListing, KeepsLongNamesApartFromTheirIds) {
  // A 40-character name is longer than the column, so a single space must still separate it from
  // its id.
  const std::string name(40, 'a');
  auto listing = format_dscl_listing({{name, 7}, {"b", 8}}, FIXTURE_MACHINE_UUID);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(parse_dscl_listing(*listing, name), to_ascii_lower(generated_uid(FIXTURE_MACHINE_UUID, 7).value()));
  EXPECT_EQ(parse_dscl_listing(*listing, "b"), to_ascii_lower(generated_uid(FIXTURE_MACHINE_UUID, 8).value()));
  EXPECT_EQ(listing->find(name + " "), 0u);
}

TEST(LinuxReaders, ReadTheirFilesBelowTheRoot) {
  FakeRoot root;
  root.with("machine-id", "etc/machine-id").with("machine-info", "etc/machine-info").with("os-release-debian", "etc/os-release");
  const LinuxUserFactsReader facts(root.dir.path());
  EXPECT_EQ(facts.device_name(), "Ann's \"Work\" Laptop");
  EXPECT_EQ(facts.distribution(), "Debian GNU/Linux 12");
  EXPECT_EQ(facts.platform(), "Linux");
  EXPECT_EQ(MachineIdReader(root.dir.path()).platform_uuid().value(), FIXTURE_MACHINE_UUID);
}

TEST(LinuxReaders, FallBackOrGiveNothingWhenFilesAreMissing) {
  FakeRoot lib_only;
  // Without /etc/os-release the reader falls back to /usr/lib/os-release.
  lib_only.with("os-release-arch", "usr/lib/os-release");
  EXPECT_EQ(LinuxUserFactsReader(lib_only.dir.path()).distribution(), "Arch Linux");

  const TempDir empty;
  const LinuxUserFactsReader facts(empty.path());
  EXPECT_EQ(facts.device_name(), std::nullopt);
  EXPECT_EQ(facts.distribution(), std::nullopt);
  EXPECT_FALSE(MachineIdReader(empty.path()).platform_uuid().has_value());
  // With no machine id there is nothing to derive user ids from, so the listing fails.
  EXPECT_FALSE(PasswdUserDirectory(empty.path()).list_generated_uids().has_value());
}

TEST(LinuxReaders, MachineIdOfDbusStandsInForAMissingOrEmptyOneOfSystemd) {
  // Without a machine id every user of the machine would get the same user id.
  for (const bool empty_etc : {false, true}) {
    SCOPED_TRACE(empty_etc ? "empty /etc/machine-id" : "no /etc/machine-id");
    FakeRoot root;
    // The machine id exists only below var/lib/dbus here.
    root.with("machine-id", "var/lib/dbus/machine-id");
    if (empty_etc) write_file(root.dir.path() / "etc/machine-id", "");
    EXPECT_EQ(MachineIdReader(root.dir.path()).platform_uuid().value(), FIXTURE_MACHINE_UUID);
    auto listing = PasswdUserDirectory(root.dir.path()).list_generated_uids();
    ASSERT_TRUE(listing.has_value()) << listing.error();
    // The listing of the live accounts holds the running user's id, derived from that machine id.
    EXPECT_NE(listing->find(generated_uid(FIXTURE_MACHINE_UUID, getuid()).value()), std::string::npos) << *listing;
  }
}

TEST(LinuxReaders, ReadTheCurrentUserFromTheUserDatabase) {
  const passwd* own = getpwuid(getuid());
  // The test skips rather than fails where the running user has no passwd entry.
  if (own == nullptr) GTEST_SKIP() << "the current user has no entry in the user database";
  FakeRoot root;
  root.with("machine-id", "etc/machine-id");

  const LinuxUserFactsReader facts(root.dir.path());
  EXPECT_EQ(facts.user_name(), own->pw_name);
  EXPECT_EQ(facts.full_name(), parse_full_name(own->pw_gecos));

  auto listing = PasswdUserDirectory(root.dir.path()).list_generated_uids();
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(parse_dscl_listing(*listing, own->pw_name),
            to_ascii_lower(generated_uid(FIXTURE_MACHINE_UUID, own->pw_uid).value()));
}

TEST(LinuxReaders, NameTheEffectiveUserInProcess) {
  const passwd* own = getpwuid(geteuid());
  if (own == nullptr) GTEST_SKIP() << "the effective user has no entry in the user database";
  // The fields are copied because getpwuid's result can be overwritten by the later getpwnam.
  const std::string own_name = own->pw_name;
  const uid_t own_uid = own->pw_uid;
  FakeRoot root;
  root.with("machine-id", "etc/machine-id");
  // A `whoami` on the search path would name someone else: neither the reader nor the identity starts one.
  StandInPrograms programs;
  programs.add("whoami", "someone-else\n");
  // The name comes from the user database by effective uid, not from the whoami on PATH.
  EXPECT_EQ(PasswdUserDirectory().effective_user_name(), own_name);
  const TempDir home;
  const SystemService service(Paths{.home = home.path()},
                              IdentityReaders{std::make_shared<LinuxUserFactsReader>(root.dir.path()),
                                              std::make_shared<MachineIdReader>(root.dir.path()),
                                              std::make_shared<PasswdUserDirectory>(root.dir.path())});
  EXPECT_EQ(service.get_user_id(), to_ascii_lower(generated_uid(FIXTURE_MACHINE_UUID, own_uid).value()));
  // nullopt arguments show that whoami was never started.
  EXPECT_EQ(programs.arguments("whoami"), std::nullopt);

  // The effective user, as whoami has it, not the real one: root acting as another account.
  const passwd* other = getpwnam("nobody");
  // Only root can switch its effective user, and only when a nobody account exists.
  if (geteuid() != 0 || other == nullptr) return;
  const uid_t other_uid = other->pw_uid;
  const std::string other_name = other->pw_name;
  // _exit: the leak check at exit cannot read the process once it acts as another user.
  EXPECT_EXIT(
      {
        const bool acting = seteuid(other_uid) == 0;
        _exit(acting && getuid() == 0 && PasswdUserDirectory().effective_user_name() == other_name ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LinuxReaders, ReadTheHostNameAndMachine) {
  // The zeroed buffer and the size minus one keep the name terminated even if it is truncated.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const LinuxUserFactsReader facts;
  EXPECT_EQ(facts.host_name(), std::string(name));
  ASSERT_TRUE(facts.architecture().has_value());
  EXPECT_FALSE(facts.architecture()->empty());
}

}  // namespace
}  // namespace pelto::services::linux
