/*
 * Tests ConfigurationService, which keeps the agent's key, structure and team in
 * configuration.json inside an agent folder under the home, and lets a user-level or machine-level
 * managed property list override it. The fixture points the home and the machine list into
 * temporary folders, so each test starts with neither file present. Reads parse the JSON strictly
 * and answer with fixed error texts. The first read makes the folders and an empty owner-only
 * file, and saves replace the file whole through a temporary file that later saves and resets
 * clean up when a killed save left it. A folder others can change is refused with one logged
 * error, and managed lists in XML, binary and plain-text form are read user list first, with
 * hostile ones refused quickly.
 */
#include "services/configuration_service.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "base/folders.h"
#include "services/property_list.h"
#include "support/fifo.h"
#include "support/log_capture.h"
#include "support/managed_lists.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace pelto::services {
namespace {

namespace fs = std::filesystem;
using namespace testing::managed_lists;
using testing::answered_at_once;
using testing::LogCapture;
using testing::make_fifo;
using testing::read_file;
using testing::ScopedUmask;
using testing::TempDir;
using testing::write_file;

// Arguments follow the aggregate order key, structure, team, managed; the defaults give a local
// configuration holding only a key.
Configuration config(std::string key, std::optional<std::string> structure = std::nullopt,
                     std::optional<std::string> team = std::nullopt, bool managed = false) {
  return Configuration{std::move(key), std::move(structure), std::move(team), managed};
}

// With no expected value the read must fail with exactly error_when_not; otherwise all four fields
// must match, managed included, which equal_to does not compare.
void expect_same(const Result<Configuration>& actual, const std::optional<Configuration>& expected,
                 const std::string& error_when_not) {
  if (!expected) {
    // The streamed api_key is only evaluated when the assertion fails, that is when a value is
    // present.
    ASSERT_FALSE(actual) << "read " << actual->api_key;
    EXPECT_EQ(actual.error(), error_when_not);
    return;
  }
  ASSERT_TRUE(actual) << actual.error();
  EXPECT_EQ(actual->api_key, expected->api_key);
  EXPECT_EQ(actual->structure, expected->structure);
  EXPECT_EQ(actual->team, expected->team);
  EXPECT_EQ(actual->managed, expected->managed);
}

// Keeps the permission bits together with the setuid, setgid and sticky bits; a failed stat is
// reported and gives 0 from the zeroed struct.
mode_t mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Reads a managed-list fixture from the "managed" folder under PELTO_FIXTURES_DIR.
std::string fixture(const std::string& name) { return read_file(fs::path(PELTO_FIXTURES_DIR) / "managed" / name); }

// A binary list made by libplist.
std::string binary_list(std::initializer_list<std::pair<const char*, plist_t>> items) {
  // The dictionary owns every value set into it, so freeing it frees them all; the bytes
  // plist_to_bin allocates are copied out and released with std::free.
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : items) plist_dict_set_item(dict, key, value);
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &data, &length);
  std::string out(data, length);
  std::free(data);
  plist_free(dict);
  return out;
}

// libplist cannot write a key twice, so a key of the same length is renamed in the bytes.
std::string binary_list_with_api_key_twice() {
  std::string out = binary_list({{"ApiKey", plist_new_string("first")},
                                 {"StructureId", plist_new_string("s")},
                                 {"TeamId", plist_new_string("t")},
                                 {"ApiKeX", plist_new_string("second")}});
  // The replacement has the same length, so every offset in the binary list stays valid while the
  // dictionary now holds ApiKey twice.
  out.replace(out.find("ApiKeX"), 6, "ApiKey");
  return out;
}

// Each test gets fresh home and machine folders; paths is declared before service, so it is built
// first and the service is constructed from it, and the machine list path points into an empty
// folder.
class ConfigurationStore : public ::testing::Test {
 protected:
  Paths make_paths() const {
    Paths p;
    p.home = home.path();
    p.machine_managed_list = machine / "io.corvane.agent.plist";
    return p;
  }

  TempDir home;
  TempDir machine;
  Paths paths = make_paths();
  ConfigurationService service{paths};
};

struct FileCase {
  const char* name;
  std::string content;
  std::optional<Configuration> expected;  // none: the JSON-format error
};

// The object form needs ApiKey as a string, with Structure and Team as string or null in any
// order; unknown keys of any value, even repeated, are ignored, and the array form must have
// exactly three items with a string first.
TEST_F(ConfigurationStore, ReadsConfigurationFileStrictly) {
  const std::vector<FileCase> cases = {
      {"object", R"({"ApiKey":"k","Structure":"s","Team":"t"})", config("k", "s", "t")},
      {"key only", R"({"ApiKey":"k"})", config("k")},
      {"nulls", R"({"ApiKey":"k","Structure":null,"Team":null})", config("k")},
      {"structure without team", R"({"Team":null,"Structure":"s","ApiKey":"k"})", config("k", "s")},
      {"empty key", R"({"ApiKey":""})", config("")},
      {"white space around", " \n{ \"ApiKey\" : \"k\" ,\"Team\":\"t\"}\r\n\t ", config("k", std::nullopt, "t")},
      {"escapes", R"({"ApiKey":"a\"b\\c\u00e9\ud83d\ude00\n"})", config("a\"b\\c\xC3\xA9\xF0\x9F\x98\x80\n")},
      {"extra keys of any value",
       R"({"Other":{"ApiKey":1,"x":[1,{"Team":2}]},"ApiKey":"k","apikey":5,"Other":[true],"n":1.5})", config("k")},
      {"array form", R"(["k","s","t"])", config("k", "s", "t")},
      {"array form with nulls", R"(["k",null,null])", config("k")},
      {"array of two", R"(["k","s"])", std::nullopt},
      {"array of four", R"(["k","s","t",null])", std::nullopt},
      {"array with a number", R"(["k",1,"t"])", std::nullopt},
      {"array with null key", R"([null,"s","t"])", std::nullopt},
      {"key missing", R"({"Structure":"s","Team":"t"})", std::nullopt},
      {"key in other case", R"({"apikey":"k"})", std::nullopt},
      {"key null", R"({"ApiKey":null})", std::nullopt},
      {"key a number", R"({"ApiKey":12})", std::nullopt},
      {"structure a number", R"({"ApiKey":"k","Structure":3})", std::nullopt},
      {"team a boolean", R"({"ApiKey":"k","Team":false})", std::nullopt},
      {"structure an object", R"({"ApiKey":"k","Structure":{"id":"s"}})", std::nullopt},
      {"team an array", R"({"ApiKey":"k","Team":["t"]})", std::nullopt},
      {"key twice", R"({"ApiKey":"a","ApiKey":"b"})", std::nullopt},
      {"team twice, once null", R"({"ApiKey":"a","Team":null,"Team":"t"})", std::nullopt},
      {"text after the object", R"({"ApiKey":"k"} x)", std::nullopt},
      {"second object", R"({"ApiKey":"k"}{})", std::nullopt},
      {"comment after", R"({"ApiKey":"k"} // note)", std::nullopt},
      {"trailing comma", R"({"ApiKey":"k",})", std::nullopt},
      {"root string", R"("k")", std::nullopt},
      {"root null", "null", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \n\t ", std::nullopt},
      {"not UTF-8", "{\"ApiKey\":\"caf\xE9\"}", std::nullopt},
      {"lone surrogate", R"({"ApiKey":"\ud800"})", std::nullopt},
      {"NUL byte", std::string("{\"ApiKey\":\"k\"}\0", 15), std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"ApiKey\":\"k\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(paths.configuration_file(), c.content);
    expect_same(service.read_configuration(), c.expected, CONFIG_FORMAT_ERROR);
    // The file is rewritten before every case, and the read must leave its bytes as they were,
    // even when they are refused.
    EXPECT_EQ(read_file(paths.configuration_file()), c.content) << "a read must not change the file";
  }
}

// The agent folder does not exist yet; the first read makes it and an empty file of mode 0600,
// whose empty content is the format error, and a second read finds that file and leaves it empty.
TEST_F(ConfigurationStore, FirstReadCreatesEmptyOwnerOnlyFile) {
  ASSERT_FALSE(fs::exists(paths.agent_folder()));
  expect_same(service.read_configuration(), std::nullopt, CONFIG_FORMAT_ERROR);
  ASSERT_TRUE(fs::is_regular_file(paths.configuration_file()));
  EXPECT_EQ(fs::file_size(paths.configuration_file()), 0u);
  EXPECT_EQ(mode_of(paths.configuration_file()), 0600u);

  expect_same(service.read_configuration(), std::nullopt, CONFIG_FORMAT_ERROR);
  EXPECT_EQ(fs::file_size(paths.configuration_file()), 0u);
}

TEST_F(ConfigurationStore, FailuresOfTheFileAndFolderGiveTheirTexts) {
  // A file that opens but cannot be read.
  fs::create_directories(paths.configuration_file());
  expect_same(service.read_configuration(), std::nullopt, CONFIG_FILE_READ_ERROR);
  fs::remove(paths.configuration_file());

  // A file that can be neither opened nor created.
  fs::create_symlink(home / "nowhere" / "configuration.json", paths.configuration_file());
  expect_same(service.read_configuration(), std::nullopt, CONFIG_FILE_CREATE_ERROR);
  fs::remove_all(home / ".config");

  // An agent folder that cannot be created.
  write_file(home / ".config", "a file in the way");
  expect_same(service.read_configuration(), std::nullopt, CONFIG_FOLDER_ERROR);
  const auto deleted = service.delete_configuration();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), CONFIG_FOLDER_ERROR);
  const auto saved = service.save_configuration(config("k"));
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
}

// What can stand in the file's place: each is the file's own read error, answered at once, and the file
// stays as it is.
TEST_F(ConfigurationStore, SomethingElseThanAPlainFileOfAtMostOneMebibyteIsAReadError) {
  // padded_to puts spaces before the object, so the file is exactly size bytes and still valid
  // JSON: exactly one mebibyte is read, one byte more is refused.
  const std::string key_at_the_end = R"({"ApiKey":"k"})";
  const auto padded_to = [&](std::size_t size) { return std::string(size - key_at_the_end.size(), ' ') + key_at_the_end; };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<Configuration> expected;
    const char* error;
  };
  // The FIFO would wait for a writer and /dev/zero never ends, so reads go through
  // answered_at_once; /dev/null gives the read error rather than the format error, because it is
  // no plain file.
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& file) { make_fifo(file); }, std::nullopt, CONFIG_FILE_READ_ERROR},
      {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }, std::nullopt,
       CONFIG_FILE_READ_ERROR},
      {"a link to /dev/null", [](const fs::path& file) { fs::create_symlink("/dev/null", file); }, std::nullopt,
       CONFIG_FILE_READ_ERROR},
      {"a file of one byte more than a mebibyte",
       [&](const fs::path& file) { write_file(file, padded_to((1u << 20) + 1)); }, std::nullopt,
       CONFIG_FILE_READ_ERROR},
      {"a file of a mebibyte", [&](const fs::path& file) { write_file(file, padded_to(1u << 20)); }, config("k"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.agent_folder());
    fs::create_directories(paths.agent_folder());
    c.make(paths.configuration_file());
    // The type taken before the read is compared after it, so the read neither replaced nor
    // removed what stood at the path.
    const auto type = fs::symlink_status(paths.configuration_file()).type();
    expect_same(answered_at_once(paths.configuration_file(), [&] { return service.read_configuration(); }),
                c.expected, c.error);
    EXPECT_EQ(fs::symlink_status(paths.configuration_file()).type(), type);
  }
}

// The user list is a FIFO; the pass without a machine list shows its presence alone keeps the read
// from the local file and ends in MANAGED_CONFIGURATION_ERROR, while the other pass reads the
// machine list with managed set.
TEST_F(ConfigurationStore, ManagedListsThatAreNoPlainFilesAreUnreadableAndAnsweredAtOnce) {
  const std::string machine_list = binary_list({{"ApiKey", plist_new_string("machine-key")},
                                                {"StructureId", plist_new_string("machine-structure")},
                                                {"TeamId", plist_new_string("machine-team")}});
  for (const bool with_machine_list : {true, false}) {
    SCOPED_TRACE(with_machine_list ? "next to a machine-level list" : "alone");
    // Both lists are removed and made again at the start of each pass, so the second pass sees no
    // machine list left from the first.
    fs::remove(paths.machine_managed_list);
    if (with_machine_list) write_file(paths.machine_managed_list, machine_list);
    fs::remove(paths.user_managed_list());
    fs::create_directories(paths.user_managed_list().parent_path());
    make_fifo(paths.user_managed_list());
    // It opens, so it is there: the configuration is managed, and "configuration.json" is not consulted.
    EXPECT_TRUE(answered_at_once(paths.user_managed_list(), [&] { return service.is_managed(); }));
    expect_same(answered_at_once(paths.user_managed_list(), [&] { return service.read_configuration(); }),
                with_machine_list ? std::optional(config("machine-key", "machine-structure", "machine-team", true))
                                  : std::nullopt,
                MANAGED_CONFIGURATION_ERROR);
  }
}

// A folder that another user can change holds whatever key and team that user chose, and whatever is
// written there is theirs to read.
TEST_F(ConfigurationStore, AnAgentFolderThatAnotherUserCanChangeIsNeitherReadNorWritten) {
  // The refusal texts name the effective user through describe_user; the folder modes give write
  // access to group or others, and only when run as root is a third case added that gives the
  // folder to nobody.
  const std::string me = describe_user(geteuid());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string why;
  };
  std::vector<Case> cases = {
      {"open to everyone", [](const fs::path& folder) { fs::permissions(folder, fs::perms(0777)); },
       " of " + me + " can be written by group or others (mode 0777); it is not used."},
      {"open to its group", [](const fs::path& folder) { fs::permissions(folder, fs::perms(0770)); },
       " of " + me + " can be written by group or others (mode 0770); it is not used."},
  };
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    cases.push_back({"another user's",
                     [uid](const fs::path& folder) {
                       fs::permissions(folder, fs::perms(0755));
                       ASSERT_EQ(chown(folder.c_str(), uid, uid), 0);
                     },
                     " belongs to nobody (uid " + std::to_string(uid) + "), not to " + me + "; it is not used."});
  }
  const std::string theirs = R"({"ApiKey":"their-key","Structure":"their-structure","Team":"their-team"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.agent_folder());
    fs::create_directories(paths.agent_folder());
    write_file(paths.configuration_file(), theirs);
    // The file is left readable by others, so the tests below also show that a refused folder's
    // file keeps its mode.
    chmod(paths.configuration_file().c_str(), 0644);
    c.arrange(paths.agent_folder());
    // Every operation on the refused folder must fail with this exact text.
    const std::string refusal = "The folder \"" + paths.agent_folder().string() + "\"" + c.why;

    LogCapture log;
    // Three reads, a save and a delete give one logged ERROR record between them: the refusal is
    // logged once, not at every call.
    for (int read = 0; read < 3; ++read) expect_same(service.read_configuration(), std::nullopt, refusal);
    EXPECT_EQ(service.save_configuration(config("mine", "s", "t")), fail(refusal));
    EXPECT_EQ(service.delete_configuration(), fail(refusal));
    EXPECT_EQ(log.records(),
              std::vector<std::string>{"ERROR pelto::services::configuration_service " + refusal});
    EXPECT_EQ(read_file(paths.configuration_file()), theirs);
    EXPECT_EQ(mode_of(paths.configuration_file()), 0644u);
    // The folder must hold only the file it had, so the refused save left no temporary file.
    std::vector<fs::path> files(fs::directory_iterator(paths.agent_folder()), fs::directory_iterator());
    EXPECT_EQ(files, std::vector<fs::path>{paths.configuration_file()});

    // Once it is the user's alone again it is used, and a later change is told again.
    ASSERT_EQ(chown(paths.agent_folder().c_str(), geteuid(), getegid()), 0);
    fs::permissions(paths.agent_folder(), fs::perms(0700));
    expect_same(service.read_configuration(), config("their-key", "their-structure", "their-team"), "");
    c.arrange(paths.agent_folder());
    expect_same(service.read_configuration(), std::nullopt, refusal);
    // The second refusal, after the folder was fixed and broken again, is logged too, giving two
    // ERROR records in all.
    EXPECT_EQ(log.count("ERROR"), 2u);
    ASSERT_EQ(chown(paths.agent_folder().c_str(), geteuid(), getegid()), 0);
    fs::permissions(paths.agent_folder(), fs::perms(0700));
    ASSERT_TRUE(service.read_configuration());
  }
}

// For each mode that lets group or others read, the read returns the content, sets the mode to
// 0600 and logs one INFO record; the second read finds 0600 and logs nothing more.
TEST_F(ConfigurationStore, AnOwnConfigurationFileThatOthersCanOpenIsMadeTheOwnersAloneAtTheRead) {
  const std::string content = R"({"ApiKey":"k","Structure":"s","Team":"t"})";
  for (const mode_t mode : {mode_t{0644}, mode_t{0666}, mode_t{0640}, mode_t{0604}}) {
    SCOPED_TRACE(mode);
    write_file(paths.configuration_file(), content);
    ASSERT_EQ(chmod(paths.configuration_file().c_str(), mode), 0);
    LogCapture log;
    for (int read = 0; read < 2; ++read) expect_same(service.read_configuration(), config("k", "s", "t"), "");
    EXPECT_EQ(mode_of(paths.configuration_file()), 0600u);
    // Eight bytes hold the four octal digits of any mode up to 07777 and the closing NUL.
    char was[8];
    std::snprintf(was, sizeof was, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(log.records(), std::vector<std::string>{"INFO pelto::services::configuration_service The configuration "
                                                      "file \"" + paths.configuration_file().string() +
                                                      "\" had mode " + was + "; it is set to 0600, its owner's alone."});
  }
  // The rest needs root, to give the file to another user.
  if (geteuid() != 0) return;
  // A file of another user's is not changed; the store reads it as before.
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chmod(paths.configuration_file().c_str(), 0644), 0);
  ASSERT_EQ(chown(paths.configuration_file().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  LogCapture log;
  expect_same(service.read_configuration(), config("k", "s", "t"), "");
  EXPECT_EQ(mode_of(paths.configuration_file()), 0644u);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ConfigurationStore, WithoutHomeFolderOnlyTheMachineListAnswers) {
  // An empty home stands for a user without a home folder: every local operation gives
  // NO_HOME_FOLDER, and until the machine list is written nothing is managed.
  Paths homeless = paths;
  homeless.home.clear();
  const ConfigurationService store(homeless);
  expect_same(store.read_configuration(), std::nullopt, NO_HOME_FOLDER);
  EXPECT_EQ(store.save_configuration(config("k")).error(), NO_HOME_FOLDER);
  EXPECT_EQ(store.delete_configuration().error(), NO_HOME_FOLDER);
  EXPECT_FALSE(store.is_managed());

  write_file(paths.machine_managed_list, fixture("complete.txt"));
  EXPECT_TRUE(store.is_managed());
  // The machine list alone gives a full configuration, marked as managed.
  expect_same(store.read_configuration(), config("key & \"more\"", "s-<1>", "\xC3\xA9quipe", true), "");
}

struct SaveCase {
  const char* name;
  Configuration configuration;
  std::string text;
};

// Saves write compact JSON in a fixed key order, with null for an absent structure or team; quote,
// backslash, newline and other control bytes are escaped, while DEL, non-ASCII UTF-8 and the slash
// are written as they are, and managed is never written.
TEST_F(ConfigurationStore, SaveWritesCompactTextOwnerOnly) {
  const std::vector<SaveCase> cases = {
      {"complete", config("k", "s", "t"), R"({"ApiKey":"k","Structure":"s","Team":"t"})"},
      {"key only", config("k"), R"({"ApiKey":"k","Structure":null,"Team":null})"},
      {"team only", config("", std::nullopt, "t"), R"({"ApiKey":"","Structure":null,"Team":"t"})"},
      {"escapes", config("a\"b\\c\n\x01\x7F\xC3\xA9/", "s", "t"),
       "{\"ApiKey\":\"a\\\"b\\\\c\\n\\u0001\x7F\xC3\xA9/\",\"Structure\":\"s\",\"Team\":\"t\"}"},
      {"managed is not written", config("k", "s", "t", true), R"({"ApiKey":"k","Structure":"s","Team":"t"})"},
  };
  // A longer earlier content must leave nothing behind.
  write_file(paths.configuration_file(), std::string(4096, 'x'));
  // The first save must shrink the 4096-byte content and also bring the mode from 0644 to 0600.
  fs::permissions(paths.configuration_file(), fs::perms(0644));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service.save_configuration(c.configuration));
    EXPECT_EQ(read_file(paths.configuration_file()), c.text);
    EXPECT_EQ(mode_of(paths.configuration_file()), 0600u);
    auto back = service.read_configuration();
    ASSERT_TRUE(back) << back.error();
    // A read back gives the saved values, and managed is false because the text comes from the
    // local file.
    EXPECT_TRUE(back->equal_to(c.configuration));
    EXPECT_FALSE(back->managed);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(paths.agent_folder())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"configuration.json"}) << "no temporary file is left";
}

TEST_F(ConfigurationStore, FailedSaveKeepsThePreviousContent) {
  ASSERT_TRUE(service.save_configuration(config("old", "s", "t")));
  // A key that is not UTF-8 is refused at the save, and the file keeps the previous content.
  const auto not_utf8 = service.save_configuration(config("caf\xE9"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(read_file(paths.configuration_file()), R"({"ApiKey":"old","Structure":"s","Team":"t"})");

  // A folder in the file's place: it opens, but nothing can be renamed over it.
  fs::remove(paths.configuration_file());
  fs::create_directories(paths.configuration_file() / "inside");
  // The save fails with a non-empty error, the folder in the file's place stays, and the agent
  // folder holds only that entry.
  const auto blocked = service.save_configuration(config("k"));
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
  EXPECT_TRUE(fs::is_directory(paths.configuration_file()));
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.agent_folder()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

// The temporary file a save still running elsewhere would hold: it has the shape left_over looks
// for, but left_over skips it, and the test holds an exclusive flock on it and expects it to
// survive every cleanup.
constexpr const char* LIVE_TEMPORARY = ".configuration.json.Live01";

// Temporary files of configuration.json in the folder, but for the one of a save the test keeps running.
std::vector<std::string> left_over(const fs::path& folder) {
  const std::string prefix = ".configuration.json.";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && name != LIVE_TEMPORARY &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      names.push_back(name);
    }
  }
  return names;
}

// Kills children in the middle of their saves until at least one temporary file is left behind: each
// child is killed as soon as it has created a file in the folder, which is the temporary one of its save.
void leave_killed_saves(const ConfigurationService& service) {
  const fs::path folder = service.paths().agent_folder();
  // Up to 200 tries, ending as soon as one temporary file is left; a kill that lands after a save
  // has finished leaves nothing, so more tries are needed.
  for (int attempt = 0; attempt < 200 && left_over(folder).empty(); ++attempt) {
    // The watch is set before the fork, so the child's first file creation in the folder cannot be
    // missed.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves forever and never returns into the test; only the kill ends it.
      for (;;) (void)service.save_configuration(config(std::string(64, 'k'), "s", "t"));
    }
    pollfd created{watch, POLLIN, 0};
    // Waits up to ten seconds for the first creation event and kills the child then, or after the
    // timeout.
    poll(&created, 1, 10000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(watch);
  }
  // An ASSERT inside this void helper only returns from the helper, so the test checks
  // HasFatalFailure after calling it.
  ASSERT_FALSE(left_over(folder).empty()) << "no save was killed in the middle";
}

// Killed saves are made twice, once before a save and once before a reset; each must remove the
// six-character temporary files and keep the locked live one and every name of another shape.
TEST_F(ConfigurationStore, TemporaryFilesOfKilledSavesGoAtTheNextSaveOrReset) {
  ASSERT_TRUE(service.save_configuration(config("k", "s", "t")));
  const fs::path folder = paths.agent_folder();
  // Names of other shapes, and a temporary file whose save is still running in another process.
  const std::vector<std::string> kept = {".configuration.json.bak", "configuration.json.a1b2c3",
                                         ".configuration.json.a1-b2c", ".agent-id.json.a1b2c3",
                                         ".configuration.json.a1b2c3d"};
  for (const auto& name : kept) write_file(folder / name, "other");
  write_file(folder / LIVE_TEMPORARY, "running");
  const int live = open((folder / LIVE_TEMPORARY).c_str(), O_RDONLY | O_CLOEXEC);
  // The lock is held until the end of the test, across both the save and the reset pass.
  ASSERT_EQ(flock(live, LOCK_EX), 0);

  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "save");
    leave_killed_saves(service);
    if (HasFatalFailure()) break;
    if (reset) {
      ASSERT_TRUE(service.delete_configuration());
    } else {
      ASSERT_TRUE(service.save_configuration(config("k", "s", "t")));
    }
    EXPECT_EQ(left_over(folder), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(folder / LIVE_TEMPORARY));
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  close(live);
}

// Under each umask, each operation, then get_log_file_path and a save, must leave every folder
// they made at mode 0700; the mask 0277 would otherwise take the owner's write and search bits, so
// the save shows the folder is still usable.
TEST_F(ConfigurationStore, FoldersItMakesAreTheUsersAloneWhateverTheUmask) {
  const std::vector<fs::path> made = {home / ".config", paths.agent_folder(), home / ".local", home / ".local" / "state",
                                      paths.log_folder()};
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"read", [&] { (void)service.read_configuration(); }},
      {"save", [&] { ASSERT_TRUE(service.save_configuration(config("k"))); }},
      {"reset", [&] { ASSERT_TRUE(service.delete_configuration()); }},
  };
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(std::string(name) + " under umask " + std::to_string(mask));
      // Both trees are removed before every combination, so each operation makes all the folders
      // itself.
      fs::remove_all(home / ".config");
      fs::remove_all(home / ".local");
      {
        const ScopedUmask umask(mask);
        operation();
        ASSERT_TRUE(service.get_log_file_path());
        EXPECT_TRUE(service.save_configuration(config("k", "s", "t"))) << "the folder is usable";
      }
      for (const auto& folder : made) EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
  }

  // A folder that was there already is left as it was.
  fs::remove_all(home / ".config");
  fs::create_directories(home / ".config");
  fs::permissions(home / ".config", fs::perms(0755));
  ASSERT_TRUE(service.save_configuration(config("k")));
  EXPECT_EQ(mode_of(home / ".config"), 0755u);
  EXPECT_EQ(mode_of(paths.agent_folder()), 0700u);
}

// One thread reads while two write, each saving a and b in turn 300 times; b's 3000-character key
// makes a partly written file easy to tell from a whole one, so any read that is neither a nor b
// counts as torn.
TEST_F(ConfigurationStore, ConcurrentReadersSeeOnlyWholeContents) {
  const Configuration a = config("a", "structure-a", "team-a");
  const Configuration b = config(std::string(3000, 'b'));
  ASSERT_TRUE(service.save_configuration(a));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      auto read = service.read_local_configuration();
      if (!read || !(read->equal_to(a) || read->equal_to(b))) ++torn;
      ++reads;
    }
  });
  // Two writers at once also must not trip over each other's temporary files.
  auto writer = [&](const Configuration& first, const Configuration& second) {
    int failed = 0;
    for (int i = 0; i < 300; ++i) failed += service.save_configuration(i % 2 == 0 ? first : second) ? 0 : 1;
    return failed;
  };
  int failed_b = 0;
  std::thread other([&] { failed_b = writer(b, a); });
  const int failed_a = writer(a, b);
  other.join();
  // done is set only after both writers are joined, so the reader runs through the whole writing
  // phase.
  done = true;
  reader.join();

  // No save may fail, although two writers run at once.
  EXPECT_EQ(failed_a + failed_b, 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  auto last = service.read_local_configuration();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->equal_to(a) || last->equal_to(b));
}

// Delete removes the file, the next read makes it empty again and gives the format error, and
// deleting a file that is already missing still succeeds.
TEST_F(ConfigurationStore, DeleteRemovesFileAndNextReadRecreatesItEmpty) {
  ASSERT_TRUE(service.save_configuration(config("k", "s", "t")));
  ASSERT_TRUE(service.delete_configuration());
  EXPECT_FALSE(fs::exists(paths.configuration_file()));
  expect_same(service.read_configuration(), std::nullopt, CONFIG_FORMAT_ERROR);
  EXPECT_EQ(fs::file_size(paths.configuration_file()), 0u);

  fs::remove(paths.configuration_file());
  EXPECT_TRUE(service.delete_configuration()) << "a missing file is no failure";
}

// equal_to ignores managed, tells an empty structure from an absent one and a structure from a
// team, and compares case-sensitively; each pair is checked in both directions.
TEST(Configuration, EqualToComparesKeyStructureAndTeamOnly) {
  struct Case {
    Configuration a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {config("k", "s", "t"), config("k", "s", "t", true), true},
      {config("k"), config("k"), true},
      {config("k", "s", "t"), config("k", "s"), false},
      {config("k", "s"), config("k", std::nullopt, "s"), false},
      {config("k", ""), config("k"), false},
      {config("k"), config("K"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.equal_to(c.b), c.equal) << c.a.api_key << " / " << c.b.api_key;
    EXPECT_EQ(c.b.equal_to(c.a), c.equal);
  }
}

struct ManagedCase {
  const char* name;
  std::string content;
  std::optional<Configuration> expected;  // none: the managed-list error
};

// The local file holds other values, so each valid list shows the list wins; every case, valid or
// not, counts as managed, and with no machine list any invalid list gives
// MANAGED_CONFIGURATION_ERROR rather than the local values.
TEST_F(ConfigurationStore, ManagedListInEveryEncodingWinsOverTheFile) {
  const Configuration fixture_values = config("key & \"more\"", "s-<1>", "\xC3\xA9quipe", true);
  const std::vector<ManagedCase> cases = {
      {"xml", fixture("complete.xml"), fixture_values},
      {"xml with byte-order mark", fixture("bom.xml"), fixture_values},
      {"xml key twice", fixture("duplicate.xml"), std::nullopt},
      {"xml without TeamId", fixture("missing_team.xml"), std::nullopt},
      {"xml integer TeamId", fixture("wrong_type.xml"), std::nullopt},
      {"plain text", fixture("complete.txt"), fixture_values},
      {"plain text key twice", fixture("duplicate.txt"), std::nullopt},
      {"plain text without TeamId", fixture("missing_team.txt"), std::nullopt},
      {"plain text array TeamId", fixture("wrong_type.txt"), std::nullopt},
      {"binary",
       binary_list({{"Version", plist_new_uint(2)},
                    {"ApiKey", plist_new_string("key & \"more\"")},
                    {"StructureId", plist_new_string("s-<1>")},
                    {"TeamId", plist_new_string("\xC3\xA9quipe")}}),
       fixture_values},
      {"binary with values of every kind",
       [] {
         // A nested ApiKey, values of every other type, a large integer and a 300-character key
         // holding a 70,000-character string are all ignored; an empty TeamId is accepted.
         plist_t nested = plist_new_dict();
         plist_dict_set_item(nested, "ApiKey", plist_new_string("nested"));
         plist_t array = plist_new_array();
         plist_array_append_item(array, plist_new_real(2.5));
         plist_array_append_item(array, plist_new_date(600000000, 5));
         plist_array_append_item(array, plist_new_data("\0\1\2", 3));
         plist_array_append_item(array, plist_new_bool(0));
         plist_array_append_item(array, plist_new_uid(7));
         plist_array_append_item(array, nested);
         return binary_list({{"Extra", array},
                             {"Count", plist_new_uint(1ull << 40)},
                             {std::string(300, 'k').c_str(), plist_new_string(std::string(70000, 'v').c_str())},
                             {"ApiKey", plist_new_string(std::string(40, 'a').c_str())},
                             {"StructureId", plist_new_string("\xE2\x82\xAC \xF0\x9F\x98\x80")},
                             {"TeamId", plist_new_string("")}});
       }(),
       config(std::string(40, 'a'), "\xE2\x82\xAC \xF0\x9F\x98\x80", "", true)},
      {"binary whose values share objects", shared_objects_list(30), config("k", "s", "t", true)},
      {"binary texts holding NUL",
       assemble_binary_list(managed_objects(1, {std::string("\x53k\0y", 4), std::string("\x62\0s\0\0", 5),
                                                std::string("\x50", 1)}),
                            1),
       config(std::string("k\0y", 3), std::string("s\0", 2), "", true)},
      {"binary key twice", binary_list_with_api_key_twice(), std::nullopt},
      {"binary without StructureId",
       binary_list({{"ApiKey", plist_new_string("k")}, {"TeamId", plist_new_string("t")}}), std::nullopt},
      {"binary boolean ApiKey",
       binary_list({{"ApiKey", plist_new_bool(1)},
                    {"StructureId", plist_new_string("s")},
                    {"TeamId", plist_new_string("t")}}),
       std::nullopt},
      {"empty", "", std::nullopt},
      {"not a list", "ApiKey=k", std::nullopt},
  };
  ASSERT_TRUE(service.save_configuration(config("local", "ls", "lt")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(paths.user_managed_list(), c.content);
    EXPECT_TRUE(service.is_managed());
    expect_same(service.read_configuration(), c.expected, MANAGED_CONFIGURATION_ERROR);
  }

  // Saving goes on writing the file while the list keeps answering.
  write_file(paths.user_managed_list(), fixture("complete.xml"));
  ASSERT_TRUE(service.save_configuration(config("new")));
  EXPECT_EQ(read_file(paths.configuration_file()), R"({"ApiKey":"new","Structure":null,"Team":null})");
  expect_same(service.read_configuration(), fixture_values, "");

  // Taking the list away takes effect at the next read.
  fs::remove(paths.user_managed_list());
  EXPECT_FALSE(service.is_managed());
  expect_same(service.read_configuration(), config("new"), "");
}

// Lists that any program of the user can leave in the configuration folder, where a crash would repeat at
// every start: each is unreadable, and is answered at once.
TEST_F(ConfigurationStore, HostileManagedListsAreUnreadableAndAnsweredAtOnce) {
  // Every case must be refused with MANAGED_CONFIGURATION_ERROR within five seconds, whether it
  // tries deep nesting, entity expansion, bad offsets, a cycle or sheer size.
  const std::string complete_xml = fixture("complete.xml");
  const std::string dict_end = "</dict>";
  // Builds a binary list with the given key and structure objects and a team of "t".
  const auto with_values = [](const std::string& key, const std::string& structure) {
    return assemble_binary_list(managed_objects(1, {key, structure, ascii_object("t")}), 1);
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"binary key in UTF-16 holding a NUL", fixture("utf16_key.bplist")},
      {"binary nested 20,000 deep", deep_binary_list(20000, 2)},
      {"binary nested 100,000 deep", deep_binary_list(100000, 4)},
      {"binary value not UTF-8", with_values(ascii_object("caf\xE9"), ascii_object("s"))},
      {"binary UTF-16 value with a lone surrogate", with_values(std::string("\x61\xD8\x00", 3), ascii_object("s"))},
      {"binary object table pointing past the end", [] {
         std::string list = assemble_binary_list(managed_objects(1, {ascii_object("k"), ascii_object("s"),
                                                                     ascii_object("t")}), 1);
         list[list.size() - 32 - 7] = '\x7F';  // the offset of object 0
         return list;
       }()},
      {"binary reference cycle", [] {
         auto objects = managed_objects(1, {ascii_object("k"), ascii_object("s"), ascii_object("t")}, 1);
         objects.push_back(ascii_object("Loop"));
         objects.push_back(std::string("\xA1") + ref(8, 1));  // an array holding itself
         return assemble_binary_list(objects, 1);
       }()},
      {"xml entity of 4 KB referred to a thousand times", entity_list(4000, 1000)},
      {"xml entity in the internal subset", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY k \"key\">]>"
                                            "<plist><dict><key>ApiKey</key><string>&k;</string><key>StructureId"
                                            "</key><string>s</string><key>TeamId</key><string>t</string></dict></plist>"},
      {"xml parameter entity", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY % p \"<!ENTITY k 'key'>\"> %p;]>"
                               "<plist><dict><key>ApiKey</key><string>&k;</string><key>StructureId</key>"
                               "<string>s</string><key>TeamId</key><string>t</string></dict></plist>"},
      {"xml larger than any list", complete_xml.substr(0, complete_xml.find(dict_end)) + "<key>Pad</key><string>" +
                                       std::string(300 * 1024, 'p') + "</string>" +
                                       complete_xml.substr(complete_xml.find(dict_end))},
      {"xml nested 10,000 deep", complete_xml.substr(0, complete_xml.find(dict_end)) + "<key>Deep</key>" +
                                     [] {
                                       std::string deep;
                                       for (int i = 0; i < 10000; ++i) deep += "<array>";
                                       for (int i = 0; i < 10000; ++i) deep += "</array>";
                                       return deep;
                                     }() +
                                     complete_xml.substr(complete_xml.find(dict_end))},
      {"plain text larger than any list",
       "{ ApiKey = k; StructureId = s; TeamId = t; /* " + std::string(300 * 1024, ' ') + " */ }"},
      {"plain text nested 10,000 deep",
       "{ ApiKey = k; StructureId = s; TeamId = t; Deep = " + std::string(10000, '(') + std::string(10000, ')') + "; }"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    write_file(paths.user_managed_list(), content);
    const auto started = std::chrono::steady_clock::now();
    expect_same(service.read_configuration(), std::nullopt, MANAGED_CONFIGURATION_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }

  // A list far larger than memory is refused without being read whole.
  write_file(paths.user_managed_list(), "");
  fs::resize_file(paths.user_managed_list(), std::uintmax_t{64} << 30);
  expect_same(service.read_configuration(), std::nullopt, MANAGED_CONFIGURATION_ERROR);
}

// A user list that is there but cannot be read, missing TeamId, gives way to a readable machine
// list, as does no user list at all.
TEST_F(ConfigurationStore, UserListThatDoesNotReadFallsBackToMachineList) {
  write_file(paths.user_managed_list(), fixture("missing_team.xml"));
  write_file(paths.machine_managed_list, binary_list({{"ApiKey", plist_new_string("machine-key")},
                                                      {"StructureId", plist_new_string("machine-structure")},
                                                      {"TeamId", plist_new_string("machine-team")}}));
  expect_same(service.read_configuration(), config("machine-key", "machine-structure", "machine-team", true), "");

  fs::remove(paths.user_managed_list());
  expect_same(service.read_configuration(), config("machine-key", "machine-structure", "machine-team", true), "");

  // A complete user-level list is read first.
  write_file(paths.user_managed_list(), fixture("complete.txt"));
  expect_same(service.read_configuration(), config("key & \"more\"", "s-<1>", "\xC3\xA9quipe", true), "");
}

// The machine list lacks StructureId: it still makes the configuration managed, and the read fails
// instead of using the saved local file.
TEST_F(ConfigurationStore, ListThatOpensButDoesNotReadIsManagedAndFails) {
  ASSERT_TRUE(service.save_configuration(config("k", "s", "t")));
  write_file(paths.machine_managed_list, R"({ ApiKey = k; TeamId = t; })");
  EXPECT_TRUE(service.is_managed());
  expect_same(service.read_configuration(), std::nullopt, MANAGED_CONFIGURATION_ERROR);
}

TEST(ManagedList, XmlExternalEntitiesAreNotLoaded) {
  TempDir dir;
  write_file(dir / "secret", "secret-value");
  // The entity points at a file holding a known value; the parse may fail, but if it succeeds, the
  // key must not contain that value.
  const std::string list =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY leak SYSTEM \"file://" + (dir / "secret").string() +
      "\">]>\n<plist version=\"1.0\"><dict><key>ApiKey</key><string>&leak;</string>"
      "<key>StructureId</key><string>s</string><key>TeamId</key><string>t</string></dict></plist>";
  const auto read = parse_managed_configuration(list);
  if (read) {
    EXPECT_EQ(read->api_key.find("secret-value"), std::string::npos);
  }
}

// parse_xml_plist_root gives the root dictionary's entries with strings kept as they are, spaces
// included, and other values as nullopt; it refuses an array root, a missing plist element, a key
// without a value, two keys in a row, stray text, markup inside a string, a second root, and a
// missing closing plist tag.
TEST(ManagedList, XmlStructureMustBePlistDictOfKeyValuePairs) {
  const std::string open = R"(<?xml version="1.0"?><plist version="1.0">)";
  const std::vector<std::pair<std::string, bool>> cases = {
      {open + "<dict><key>A</key><string> b </string><key>C</key><true/></dict></plist>", true},
      {open + "<array><string>a</string></array></plist>", false},
      {"<dict><key>A</key><string>b</string></dict>", false},
      {open + "<dict><key>A</key></dict></plist>", false},
      {open + "<dict><key>A</key><key>B</key><string>b</string><string>c</string></dict></plist>", false},
      {open + "<dict>junk<key>A</key><string>b</string></dict></plist>", false},
      {open + "<dict><key>A</key><string>b<i>c</i></string></dict></plist>", false},
      {open + "<dict><key>A</key><string>b</string></dict><dict/></plist>", false},
      {open + "<dict><key>A</key><string>b</string></dict>", false},
  };
  for (const auto& [xml, readable] : cases) {
    const auto entries = parse_xml_plist_root(xml);
    EXPECT_EQ(entries.has_value(), readable) << xml;
    if (readable && entries) {
      EXPECT_EQ(*entries, (PlistEntries{{"A", " b "}, {"C", std::nullopt}}));
    }
  }
}

TEST(ManagedList, PlainTextReader) {
  struct Case {
    std::string text;
    std::optional<PlistEntries> expected;
  };
  const std::vector<Case> cases = {
      {"{}", PlistEntries{}},
      {"{ a = b; }", PlistEntries{{"a", "b"}}},
      {" /* c */ {a=b;// x\n\"q k\"='v';} // end", PlistEntries{{"a", "b"}, {"q k", "v"}}},
      {R"({ a = "\"\\\n\t\101\U0041\UD83D\UDE00\q"; })", PlistEntries{{"a", "\"\\\n\tAA\xF0\x9F\x98\x80q"}}},
      {R"({ a = ""; b = (); c = (x, (y), {}); d = <00 ff>; e = {f = g;}; })",
       PlistEntries{{"a", ""}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt}, {"e", std::nullopt}}},
      {"{ k = \"\xC3\xA9\"; }", PlistEntries{{"k", "\xC3\xA9"}}},
      {"{ a = b }", std::nullopt},
      {"{ a b; }", std::nullopt},
      {"{ a = b; ", std::nullopt},
      {"{ a = \"b; }", std::nullopt},
      {"{ a = b; } x", std::nullopt},
      {"{ a = b; } /* open", std::nullopt},
      {"( a, b )", std::nullopt},
      {"a = b;", std::nullopt},
      {"", std::nullopt},
      {"{ a = <abc>; }", std::nullopt},
      {"{ a = (b c); }", std::nullopt},
      {"{ a = \"\\UD83D\"; }", std::nullopt},
      {"{ a = \"\\377\"; }", std::nullopt},
      {"{ a = b&c; }", std::nullopt},
      {"{ k = \"\xE9\"; }", std::nullopt},
      {"{ a = " + std::string(100000, '(') + std::string(100000, ')') + "; }", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto entries = parse_plain_text_plist_root(c.text);
    if (!c.expected) {
      // Only the first 60 characters are printed, so the deep case does not flood the output.
      EXPECT_FALSE(entries) << c.text.substr(0, 60);
      continue;
    }
    ASSERT_TRUE(entries) << c.text << ": " << entries.error();
    EXPECT_EQ(*entries, *c.expected) << c.text;
  }
}

}  // namespace
}  // namespace pelto::services
