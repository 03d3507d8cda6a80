/*
 * Tests SystemService, which derives user, agent and workstation ids and descriptive system facts
 * from a temporary home folder and from fake identity readers. Each test builds a fresh service
 * over the same home and the same shared fakes, so state written to disk by one call is seen by
 * the next. The agent id tests cover several cases: creating the id file, keeping it, replacing it
 * when unreadable, racing first calls, refusing a folder another user can change, and keeping an
 * id in memory when it cannot be stored. The remaining tests cover the directory-listing parser,
 * the fallbacks for unreadable facts, and the escaping in the debug text forms.
 */
#include "services/system_service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/identity_readers.h"
#include "support/fifo.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace pelto::services {
namespace {

namespace fs = std::filesystem;
using pelto::testing::FakePlatformIdentifier;
using pelto::testing::FakeUserDirectory;
using pelto::testing::FakeUserFacts;
using pelto::testing::read_file;
using pelto::testing::TempDir;
using pelto::testing::write_file;

// Lower-case version 4 UUID: the third group must start with 4 and the fourth with one of 8, 9, a
// or b.
const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// Exactly 64 lower-case hex digits, the width of a SHA-256 digest.
const std::regex SHA256_HEX("[0-9a-f]{64}");

// A temporary home and fake readers.
class SystemServiceTest : public ::testing::Test {
 protected:
  // A new service on each call, so a test can check that a second instance reads what the first
  // stored. The fakes are shared pointers, so changes a test makes to them reach every instance
  // built afterwards.
  SystemService service() const {
    return SystemService(Paths{.home = home.path()}, IdentityReaders{facts, platform, directory});
  }
  // The path comes from Paths itself, so the tests follow wherever the service keeps the agent
  // file under the home.
  fs::path agent_id_file() const { return Paths{.home = home.path()}.agent_id_file(); }

  TempDir home;
  std::shared_ptr<FakeUserFacts> facts = std::make_shared<FakeUserFacts>();
  std::shared_ptr<FakePlatformIdentifier> platform = std::make_shared<FakePlatformIdentifier>();
  std::shared_ptr<FakeUserDirectory> directory = std::make_shared<FakeUserDirectory>();
};

// One row of the user-id table: a listing of nullopt stands for a listing command that cannot be
// started, and a user_name of nullopt stands for an effective user without an entry.
struct UserIdCase {
  const char* name;
  std::optional<std::string> listing;
  std::optional<std::string> user_name;
  std::string expected;
};

// The user's line is chosen by an exact, case-sensitive match of its first field. Only that
// leading name is stripped, and the rest is lower-cased without checking its format.
TEST_F(SystemServiceTest, GetUserIdTakesTheLineOfExactlyThisUser) {
  // Lines of other accounts that must never be picked for the user.
  const std::string others =
      "_amavisd                 FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000053\n"
      "root                     FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000000\n";
  const UserIdCase cases[] = {
      {"plain", others + "ann                      0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n", "ann",
       "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
      {"upper-case UID", others + "ann                      0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\n", "ann",
       "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
      {"last line without a line feed", "ann 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "ann",
       "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
      {"longer account before", "anna  11111111-1111-1111-1111-111111111111\nann   22222222-2222-2222-2222-222222222222\n",
       "ann", "22222222-2222-2222-2222-222222222222"},
      {"longer account after", "ann   22222222-2222-2222-2222-222222222222\nannabel 3333\n", "ann",
       "22222222-2222-2222-2222-222222222222"},
      {"the longer account itself", "anna  11111111-1111-1111-1111-111111111111\nann   22222222-2222-2222-2222-222222222222\n",
       "anna", "11111111-1111-1111-1111-111111111111"},
      {"name inside the UID stays", "ab  AB12-ab34\n", "ab", "ab12-ab34"},
      {"only a longer account", "anna  11111111-1111-1111-1111-111111111111\n", "ann", ""},
      {"name differs in case", "Ann  11111111-1111-1111-1111-111111111111\n", "ann", ""},
      {"no line for the user", others, "ann", ""},
      {"the effective user has an empty name", others, "", ""},
      {"the effective user has no entry", others, std::nullopt, ""},
      {"dscl cannot be started", std::nullopt, "ann", ""},
  };
  // The same fake directory is reused, so each row sets both the listing and the user name before
  // the service reads them.
  for (const auto& c : cases) {
    directory->listing = c.listing;
    directory->user_name = c.user_name;
    EXPECT_EQ(service().get_user_id(), c.expected) << c.name;
  }
}

TEST_F(SystemServiceTest, GetSystemIdsDerivesTheUserIdFromTheLocalId) {
  // Upper-case UID without a user name set, so the fake's default user name is expected to match
  // "ann".
  directory->listing = "ann 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\n";
  const auto ids = service().get_system_ids();
  EXPECT_EQ(ids.user_local_id, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  // user_id is the SHA-256 hex of the lower-cased local id, not of the text as listed.
  EXPECT_EQ(ids.user_id, sha256_hex("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"));
  EXPECT_TRUE(std::regex_match(ids.user_id, SHA256_HEX)) << ids.user_id;
  // Taken from the platform reader: clearing platform->uuid in the next test leaves this field
  // empty.
  EXPECT_EQ(ids.workstation_id, "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  // The stored file is {"AgentId":"<id>"}. The prefix {"AgentId":" is 12 characters and a UUID is
  // 36, so substr(12, 36) is the id itself.
  EXPECT_EQ(ids.agent_id, read_file(agent_id_file()).substr(12, 36));
}

TEST_F(SystemServiceTest, GetSystemIdsIsCompleteWhenNothingCanBeRead) {
  platform->uuid.reset();
  directory->listing.reset();
  // A regular file named .config blocks creating the agent folder, so the agent id cannot be
  // stored.
  write_file(home / ".config", "a file where the folder should be");
  const auto ids = service().get_system_ids();
  EXPECT_EQ(ids.user_local_id, "");
  // With no local id, user_id is the hash of an empty string, the same value the Sha256Hex test
  // expects for "".
  EXPECT_EQ(ids.user_id, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Even with nothing stored or readable, an agent id is generated rather than left empty.
  EXPECT_TRUE(std::regex_match(ids.agent_id, UUID_V4)) << ids.agent_id;
  EXPECT_EQ(ids.workstation_id, "");
}

TEST(Sha256Hex, GivesLowerCaseHex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SystemServiceTest, AgentIdIsCreatedOnceAndKept) {
  // The agent folder does not exist yet, so this call has to create the whole folder chain.
  ASSERT_FALSE(fs::exists(agent_id_file().parent_path()));
  const auto id = [&] {
    // A zero umask would leave new folders world-writable unless the service sets their modes
    // itself.
    const pelto::testing::ScopedUmask umask(0);
    return service().get_or_create_agent_id();
  }();
  EXPECT_TRUE(std::regex_match(id, UUID_V4)) << id;
  EXPECT_EQ(read_file(agent_id_file()), "{\"AgentId\":\"" + id + "\"}");
  // No other user can put a file of their own in its place, whatever the umask.
  for (fs::path folder = agent_id_file().parent_path(); folder != home.path(); folder = folder.parent_path()) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so only exactly
    // 0700 passes.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }

  // Backdating the file by an hour lets the next check tell a reread from a rewrite: a rewrite
  // would move the time forward again.
  const auto written = fs::last_write_time(agent_id_file()) - std::chrono::hours(1);
  fs::last_write_time(agent_id_file(), written);
  EXPECT_EQ(service().get_or_create_agent_id(), id);
  EXPECT_EQ(fs::last_write_time(agent_id_file()), written);
}

TEST_F(SystemServiceTest, ConcurrentFirstCallsLeaveOneWholeAgentIdFile) {
  // One service shared by eight threads, all making the first call at once.
  const auto svc = service();
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&svc, &id] { id = svc.get_or_create_agent_id(); });
  for (auto& t : threads) t.join();

  // Only one of the racing ids can survive; it must be one that some thread returned, and later
  // calls must return it.
  const auto kept = parse_agent_configuration(read_file(agent_id_file()));
  ASSERT_TRUE(kept.has_value()) << read_file(agent_id_file());
  EXPECT_NE(std::find(ids.begin(), ids.end(), *kept), ids.end());
  EXPECT_EQ(svc.get_or_create_agent_id(), *kept);
  // Exactly one entry in the agent folder means no temporary or partial files were left behind by
  // the race.
  EXPECT_EQ(std::distance(fs::directory_iterator(agent_id_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SystemServiceTest, ReadableAgentIdIsKeptAsItStands) {
  // Any string under AgentId is accepted as it stands, even an empty one or one that is not a
  // UUID. Other keys are ignored, and an array holding exactly one string also counts.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"AgentId":"not-a-uuid","Extra":[1,{"a":null}]})", "not-a-uuid"},
      {" {\n  \"Other\": 1,\n  \"AgentId\": \"ABC\"\n}\n", "ABC"},
      {R"(["from-an-array"])", "from-an-array"},
      {R"({"AgentId":""})", ""},
      {"{\"AgentId\":\"caf\xC3\xA9\"}", "caf\xC3\xA9"},
  };
  fs::create_directories(agent_id_file().parent_path());
  for (const auto& [content, id] : cases) {
    write_file(agent_id_file(), content);
    EXPECT_EQ(service().get_or_create_agent_id(), id) << content;
    // A readable file is never rewritten, not even to normalise its form.
    EXPECT_EQ(read_file(agent_id_file()), content);
  }
}

TEST_F(SystemServiceTest, UnreadableAgentIdIsReplaced) {
  // Each of these is replaced with a fresh UUID: content that is empty or not JSON, wrong value
  // types, a duplicate key, trailing content after the value (including after a NUL byte), invalid
  // UTF-8, a leading byte order mark, arrays that do not hold exactly one string, and a bare
  // string.
  const std::string cases[] = {
      "",
      "   \n",
      "{}",
      "42",
      "null",
      "not json",
      R"({"AgentId":5})",
      R"({"AgentId":null})",
      R"({"AgentId":"a","AgentId":"a"})",
      R"({"AgentId":"a"} trailing)",
      R"({"AgentId":"a"}{})",
      std::string("{\"AgentId\":\"a\"}\0trailing", 24),
      "{\"AgentId\":\"caf\xE9\"}",
      "\xEF\xBB\xBF{\"AgentId\":\"a\"}",
      R"(["a","b"])",
      R"([])",
      R"([5])",
      R"("a")",
  };
  fs::create_directories(agent_id_file().parent_path());
  for (const auto& content : cases) {
    write_file(agent_id_file(), content);
    const auto id = service().get_or_create_agent_id();
    EXPECT_TRUE(std::regex_match(id, UUID_V4)) << content;
    EXPECT_EQ(read_file(agent_id_file()), "{\"AgentId\":\"" + id + "\"}") << content;
    // After the replacement, the id that was written is read back rather than replaced again.
    EXPECT_EQ(service().get_or_create_agent_id(), id) << content;
  }
}

TEST_F(SystemServiceTest, AgentIdFileThatCannotBeOpenedOrReadIsReplacedOnce) {
  // A socket in the file's place cannot be opened by anyone, root included; a file without permissions
  // cannot be opened by anyone else. A FIFO would hold a reader that opens it plainly, and a device would
  // give an endless content.
  struct Case {
    // The cases run inside one loop, so each one names itself for SCOPED_TRACE.
    const char* name;
    // False where root could still open the file, so the case is skipped under root.
    bool for_root;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"socket", true, [](const fs::path& file) { pelto::testing::make_socket_file(file); }},
      {"mode 0000", false, [](const fs::path& file) {
         write_file(file, R"({"AgentId":"kept-out"})");
         chmod(file.c_str(), 0);
       }},
      {"FIFO", true, [](const fs::path& file) { pelto::testing::make_fifo(file); }},
      {"link to /dev/zero", true, [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
      {"file over a mebibyte", true, [](const fs::path& file) {
         // 1 MiB of spaces pushes the valid JSON past a mebibyte, so the size alone must make the
         // file unreadable.
         write_file(file, std::string(1u << 20, ' ') + R"({"AgentId":"padded"})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.for_root && geteuid() == 0) continue;
    // Removing .config gives each case an empty agent folder to start from.
    fs::remove_all(home / ".config");
    fs::create_directories(agent_id_file().parent_path());
    c.make(agent_id_file());
    // The call goes through the support helper answered_at_once, which also receives the agent
    // file's path.
    const auto id = pelto::testing::answered_at_once(agent_id_file(), [&] { return service().get_or_create_agent_id(); });
    EXPECT_TRUE(std::regex_match(id, UUID_V4)) << id;
    // symlink_status does not follow links, so this checks that the link or special file itself
    // was replaced by a regular file.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(agent_id_file())));
    EXPECT_EQ(read_file(agent_id_file()), "{\"AgentId\":\"" + id + "\"}");
    // As in the first agent id test, the backdated time must survive the next call, proving the
    // replacement happens only once.
    const auto written = fs::last_write_time(agent_id_file()) - std::chrono::hours(1);
    fs::last_write_time(agent_id_file(), written);
    EXPECT_EQ(service().get_or_create_agent_id(), id);
    EXPECT_EQ(fs::last_write_time(agent_id_file()), written) << "replaced once, then read";
  }
}

// Another user who can change the agent folder could choose the agent id under which this user reports.
TEST_F(SystemServiceTest, AnAgentFolderThatAnotherUserCanChangeIsNeitherReadNorWritten) {
  // The file holds a readable id, so any id other than the one in the file proves the folder was
  // refused, not just the file.
  const fs::path folder = agent_id_file().parent_path();
  fs::create_directories(folder);
  const std::string theirs = R"({"AgentId":"chosen-by-another-user"})";
  write_file(agent_id_file(), theirs);
  // The first arrangement makes the folder writable by all. Under root, a second makes it owned by
  // "nobody", so the check must look at ownership, not just the mode bits.
  std::vector<std::function<void()>> arrangements = {[&] { fs::permissions(folder, fs::perms(0777)); }};
  if (geteuid() == 0) {
    arrangements.emplace_back([&] {
      const passwd* nobody = getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      fs::permissions(folder, fs::perms(0755));
      ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    });
  }
  // Holds the id from the first arrangement, so the second must return the same in-memory id.
  std::optional<std::string> first;
  for (const auto& arrange : arrangements) {
    arrange();
    pelto::testing::LogCapture log;
    const auto id = service().get_or_create_agent_id();
    EXPECT_TRUE(std::regex_match(id, UUID_V4)) << id;
    // get_system_ids reports the same fallback id that get_or_create_agent_id returned.
    EXPECT_EQ(service().get_system_ids().agent_id, id) << "the same id for the life of the process";
    if (first) {
      EXPECT_EQ(id, *first);
    }
    first = id;
    // Neither read nor written: the other user's file stays byte for byte, and the folder gains no
    // entry.
    EXPECT_EQ(read_file(agent_id_file()), theirs);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    // Exactly one error naming the folder per arrangement, even though two calls met the refused
    // folder.
    ASSERT_EQ(log.count("ERROR pelto::services::system_service The folder \"" + folder.string() + "\""), 1u)
        << ::testing::PrintToString(log.records());
    // Restoring ownership and mode 0700 makes the folder trusted again, so the file's own id is
    // read.
    ASSERT_EQ(chown(folder.c_str(), geteuid(), getegid()), 0);
    fs::permissions(folder, fs::perms(0700));
    EXPECT_EQ(service().get_or_create_agent_id(), "chosen-by-another-user") << "the user's own folder again";
  }
}

TEST_F(SystemServiceTest, AgentIdThatCannotBeStoredStaysForTheLifeOfTheProcess) {
  // A folder in the file's place can neither be read nor replaced; a file in the agent folder's place
  // leaves nowhere to keep it.
  const std::function<void()> fixtures[] = {
      [&] { fs::create_directories(agent_id_file() / "inside"); },
      [&] { write_file(home / ".config", ""); },
  };
  for (const auto& make : fixtures) {
    fs::remove_all(home / ".config");
    make();
    const auto first = service().get_or_create_agent_id();
    EXPECT_TRUE(std::regex_match(first, UUID_V4)) << first;
    EXPECT_EQ(service().get_or_create_agent_id(), first);
    EXPECT_EQ(SystemService(Paths{.home = home.path()}, IdentityReaders{facts, platform, directory})
                  .get_system_ids()
                  .agent_id,
              first);
  }
  // The second fixture is the last one run, so .config is still the file it wrote, untouched by
  // the service.
  EXPECT_TRUE(fs::is_regular_file(home / ".config"));
}

TEST_F(SystemServiceTest, GetSystemInfosReadsEveryFact) {
  // The default fake reads every fact, so each field shows its value unchanged.
  EXPECT_EQ(service().get_system_infos(),
            (System{"Ann Example", "ann", "Ann's Laptop", "ann-laptop", "Linux", "Debian GNU/Linux 12", "GNOME", "x86_64"}));
}

TEST_F(SystemServiceTest, GetSystemInfosFallsBackForWhatCannotBeRead) {
  struct Case {
    const char* name;
    void (*unreadable)(FakeUserFacts&);
    System expected;
  };
  // Fallbacks: a missing full name takes the user name, and with both gone they become "Unknown"
  // and "unknown". A missing device name takes the host name, and with both gone they become
  // "LocalHost" and "localhost". The distribution falls back to "Unknown Linux" and the
  // architecture to "Unknown".
  const Case cases[] = {
      {"full name", [](FakeUserFacts& f) { f.full_name_value.reset(); },
       {"ann", "ann", "Ann's Laptop", "ann-laptop", "Linux", "Debian GNU/Linux 12", "GNOME", "x86_64"}},
      {"full and user name",
       [](FakeUserFacts& f) {
         f.full_name_value.reset();
         f.user_name_value.reset();
       },
       {"Unknown", "unknown", "Ann's Laptop", "ann-laptop", "Linux", "Debian GNU/Linux 12", "GNOME", "x86_64"}},
      {"user name", [](FakeUserFacts& f) { f.user_name_value.reset(); },
       {"Ann Example", "unknown", "Ann's Laptop", "ann-laptop", "Linux", "Debian GNU/Linux 12", "GNOME", "x86_64"}},
      {"device name", [](FakeUserFacts& f) { f.device_name_value.reset(); },
       {"Ann Example", "ann", "ann-laptop", "ann-laptop", "Linux", "Debian GNU/Linux 12", "GNOME", "x86_64"}},
      {"device and host name",
       [](FakeUserFacts& f) {
         f.device_name_value.reset();
         f.host_name_value.reset();
       },
       {"Ann Example", "ann", "LocalHost", "localhost", "Linux", "Debian GNU/Linux 12", "GNOME", "x86_64"}},
      {"host name", [](FakeUserFacts& f) { f.host_name_value.reset(); },
       {"Ann Example", "ann", "Ann's Laptop", "localhost", "Linux", "Debian GNU/Linux 12", "GNOME", "x86_64"}},
      {"distribution", [](FakeUserFacts& f) { f.distribution_value.reset(); },
       {"Ann Example", "ann", "Ann's Laptop", "ann-laptop", "Linux", "Unknown Linux", "GNOME", "x86_64"}},
      {"architecture", [](FakeUserFacts& f) { f.architecture_value.reset(); },
       {"Ann Example", "ann", "Ann's Laptop", "ann-laptop", "Linux", "Debian GNU/Linux 12", "GNOME", "Unknown"}},
  };
  for (const auto& c : cases) {
    *facts = FakeUserFacts{};
    c.unreadable(*facts);
    EXPECT_EQ(service().get_system_infos(), c.expected) << c.name;
  }
}

TEST(TextForms, SystemIdWithPlainValues) {
  // Plain text appears between quotes unchanged, fields in the order user_id, user_local_id,
  // agent_id, workstation_id.
  const SystemId ids{"e3b0", "0a1b-2c3d", "5f0e8c1a-9d3b-4c2e-8f7a-6b5d4c3b2a19", "3d1219c7"};
  EXPECT_EQ(ids.debug_text(),
            "SystemId { user_id: \"e3b0\", user_local_id: \"0a1b-2c3d\", "
            "agent_id: \"5f0e8c1a-9d3b-4c2e-8f7a-6b5d4c3b2a19\", workstation_id: \"3d1219c7\" }");
}

TEST(TextForms, EscapeWhatCannotStandInOneQuotedLine) {
  // The length of 14 keeps the embedded NUL: nul(3) + NUL(1) + tab(3) + TAB(1) + cr(2) + CR(1) +
  // lf(2) + LF(1).
  const SystemId ids{"say \"hi\"", "C:\\dir", std::string("nul\0tab\tcr\rlf\n", 14), "bell\x07" "del\x7F"};
  EXPECT_EQ(ids.debug_text(),
            "SystemId { user_id: \"say \\\"hi\\\"\", user_local_id: \"C:\\\\dir\", "
            "agent_id: \"nul\\0tab\\tcr\\rlf\\n\", workstation_id: \"bell\\u{7}del\\u{7f}\" }");

  const System system{"Zoe\xCC\x81 O'Brien", "zoe", "Zo\xC3\xAB's \"Mac\"", "host\\name", "Linux",
                      "Debian GNU/Linux 12", "GNOME\xE2\x80\x8B", "Unknown: \x1B[0m"};
  EXPECT_EQ(system.debug_text(),
            "System { user_realname: \"Zoe\\u{301} O'Brien\", user_username: \"zoe\", "
            "device_name: \"Zo\xC3\xAB's \\\"Mac\\\"\", device_hostname: \"host\\\\name\", device_platform: \"Linux\", "
            "device_distro: \"Debian GNU/Linux 12\", device_desktop_env: \"GNOME\\u{200b}\", "
            "device_arch: \"Unknown: \\u{1b}[0m\" }");
}

}  // namespace
}  // namespace pelto::services
