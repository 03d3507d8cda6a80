/*
 * Tests the logging layer and the log-file location kept by ConfigurationService. Records pass
 * through the log:: functions to the installed logger. Its channels write "date time LEVEL target
 * message" lines and drop debug and trace. The file channel appends, flushes each line, rotates
 * into logs.1 before passing log::MAX_LOG_FILE_SIZE and sets the file to mode 0600.
 * get_log_file_path creates the folder and an empty file on first use and refuses folders others
 * can change and places it cannot read; add_file_channel refuses non-text paths, files without
 * write access and FIFOs.
 */
#include "base/logging.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/folders.h"
#include "services/configuration_service.h"
#include "support/fifo.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

using testing::TempDir;
using testing::read_file;

// The 19-character prefix is the date and time, "YYYY-MM-DD HH:MM:SS", which is why later checks
// compare from substr(19).
TEST(Logging, LineIsDateTimeLevelTargetMessage) {
  testing::LogCapture capture;
  // Messages are format strings whose {} placeholders are filled from the extra arguments.
  log::error("pelto::tasks::task_manager", "Stopping {}.", "tasks");
  log::warn("pelto", "w");
  log::info("pelto", "");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR pelto::tasks::task_manager Stopping tasks\.)")))
      << lines[0];
  EXPECT_EQ(lines[1].substr(19), " WARN pelto w");
  // An empty message leaves the line ending with the target and one blank.
  EXPECT_EQ(lines[2].substr(19), " INFO pelto ");
}

TEST(Logging, DebugAndTraceReachNoChannel) {
  TempDir dir;
  // make_logger() without arguments also writes to standard output, captured here; make_logger({})
  // elsewhere starts with no channel at all.
  auto logger = log::make_logger();
  ASSERT_TRUE(log::add_file_channel(*logger, dir / "logs"));
  log::install(logger);
  ::testing::internal::CaptureStdout();
  log::debug("pelto::api::proxy::proxy_server", "Got a ping request from extension.");
  log::trace("pelto", "t");
  log::info("pelto", "kept");
  const std::string out = ::testing::internal::GetCapturedStdout();
  log::uninstall();
  EXPECT_EQ(out.substr(19), " INFO pelto kept\n");
  EXPECT_EQ(read_file(dir / "logs").substr(19), " INFO pelto kept\n");
}

TEST(Logging, RecordsBeforeInstallAreLost) {
  log::uninstall();
  // Without an installed logger the record is dropped, not kept for a later capture.
  log::info("pelto", "lost");
  testing::LogCapture capture;
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Logging, FileChannelAppendsAndFlushesEachLine) {
  TempDir dir;
  testing::write_file(dir / "logs", "earlier run\n");
  auto logger = log::make_logger({});
  ASSERT_TRUE(log::add_file_channel(*logger, dir / "logs"));
  log::install(logger);
  log::info("pelto", "first");
  // Read back before anything is closed: the line must already be on disk.
  const std::string content = read_file(dir / "logs");
  log::uninstall();
  EXPECT_EQ(content.substr(0, 12), "earlier run\n");
  // Skips the 12 bytes of earlier content and the 19-character timestamp.
  EXPECT_EQ(content.substr(12 + 19), " INFO pelto first\n");
}

TEST(Logging, FileChannelRefusesAPathThatIsNotTextOrAFileNobodyMayWrite) {
  TempDir dir;
  testing::write_file(dir / "read-only", "");
  chmod((dir / "read-only").c_str(), 0444);
  // The first path holds the byte 0xE9, which is not valid UTF-8, and the second is a file its
  // owner may not write; both are refused without adding a sink.
  const std::filesystem::path cases[] = {dir / "caf\xE9" / "logs", dir / "read-only"};
  for (const auto& file : cases) {
    SCOPED_TRACE(file);
    auto logger = log::make_logger({});
    EXPECT_FALSE(log::add_file_channel(*logger, file));
    EXPECT_TRUE(logger->sinks().empty());
  }
  auto logger = log::make_logger({});
  // Write-only 0200 is enough, because the channel needs write access, not read access.
  chmod((dir / "read-only").c_str(), 0200);
  EXPECT_TRUE(log::add_file_channel(*logger, dir / "read-only"));
}

TEST(Logging, LinesOfThreadsNeverInterleave) {
  TempDir dir;
  auto logger = log::make_logger({});
  ASSERT_TRUE(log::add_file_channel(*logger, dir / "logs"));
  log::install(logger);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each line carries a 100-character tail, so a split write would show as a broken line.
      for (int i = 0; i < 200; ++i) log::info("pelto", "thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  log::uninstall();
  std::istringstream in(read_file(dir / "logs"));
  std::string line;
  int count = 0;
  // Every line must match whole, and interleaved output would break the shape or the count of 4 ×
  // 200 = 800.
  const std::regex shape(R"(\S+ \S+ INFO pelto thread \d line \d+ x{100})");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(LogFilePath, CreatesFolderAndEmptyFileOnFirstStart) {
  TempDir home;
  const services::ConfigurationService store(Paths{home.path()});
  auto path = store.get_log_file_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home.path() / ".local/state/Corvane/logs");
  EXPECT_EQ(read_file(*path), "");
  // A second call finds the file and leaves it as it is.
  testing::write_file(*path, "kept\n");
  ASSERT_TRUE(store.get_log_file_path());
  EXPECT_EQ(read_file(*path), "kept\n");
}

TEST(LogFilePath, StopsWhenTheFolderCannotBeCreated) {
  TempDir home;
  testing::write_file(home / ".local", "a file where the folder should be");
  auto path = services::ConfigurationService(Paths{home.path()}).get_log_file_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().rfind("Failed to create log directory: ", 0), 0u) << path.error();
}

TEST(LogFilePath, StopsWhenTheFileExistsButCannotBeRead) {
  // Fixtures that nobody can read, root included. A link to nowhere also shows whether the file is created
  // exclusively: created without that, it would make the file it points at and carry on.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& home)> make;
  };
  const Case cases[] = {
      {"socket", [](const auto& file, const auto&) { testing::make_socket_file(file); }},
      {"link to nowhere", [](const auto& file, const auto& home) { std::filesystem::create_symlink(home / "nowhere", file); }},
      {"file without read permission", [](const auto& file, const auto&) {
         testing::write_file(file, "");
         chmod(file.c_str(), 0200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "file without read permission" && geteuid() == 0) continue;  // root reads it
    TempDir home;
    const auto file = home.path() / ".local/state/Corvane/logs";
    std::filesystem::create_directories(file.parent_path());
    c.make(file, home.path());
    auto path = services::ConfigurationService(Paths{home.path()}).get_log_file_path();
    ASSERT_FALSE(path);
    // Every case fails with the same message prefix.
    EXPECT_EQ(path.error().rfind("Cannot create agent log file.: ", 0), 0u) << path.error();
    EXPECT_FALSE(std::filesystem::exists(home.path() / "nowhere"));
  }
}

// lstat does not follow links; the mask keeps the permission, setuid, setgid and sticky bits and
// drops the file type.
mode_t mode_of(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// The log names the user, the machine and every application used.
TEST(Logging, TheLogFileIsItsOwnersAloneWhetherMadeOrFound) {
  TempDir home;
  const services::ConfigurationService store(Paths{home.path()});
  {
    // With a zero umask a plain create could give a wider mode, so 0600 here must come from the
    // code itself.
    const testing::ScopedUmask umask(0);
    auto made = store.get_log_file_path();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(*made), 0600u);
    auto logger = log::make_logger({});
    ASSERT_TRUE(log::add_file_channel(*logger, *made));
    EXPECT_EQ(mode_of(*made), 0600u);
  }
  // Existing files with wider or narrower modes, including write-only 0200, are reset to 0600 when
  // the channel opens them.
  for (const mode_t found : {mode_t{0644}, mode_t{0666}, mode_t{0200}}) {
    SCOPED_TRACE(found);
    const auto file = *store.get_log_file_path();
    ASSERT_EQ(chmod(file.c_str(), found), 0);
    auto logger = log::make_logger({});
    ASSERT_TRUE(log::add_file_channel(*logger, file));
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

TEST(Logging, ALogThatWouldPassTenMebibytesMovesToLogsDotOneAndANewOneBegins) {
  TempDir dir;
  const auto file = dir / "logs";
  const auto rotated = dir / "logs.1";
  // Exactly 10 MiB already, so any new line would pass the limit and causes a rotation before it
  // is written.
  const std::string full(10 * 1024 * 1024, 'x');
  testing::write_file(file, full);
  testing::write_file(rotated, "an older rotation\n");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chmod(rotated.c_str(), 0644), 0);
  auto logger = log::make_logger({});
  ASSERT_TRUE(log::add_file_channel(*logger, file));
  log::install(logger);
  log::info("pelto", "first of the new file");
  log::info("pelto", "second");
  // Compared whole but not printed: ten mebibytes would drown the report.
  EXPECT_TRUE(read_file(rotated) == full) << std::filesystem::file_size(rotated) << " bytes in logs.1";
  const std::string fresh = read_file(file);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 2);
  EXPECT_NE(fresh.find(" INFO pelto first of the new file\n"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
  // Rotation also resets the rotated file from 0644 to 0600.
  EXPECT_EQ(mode_of(rotated), 0600u);

  // Filled up again, line by line: the file never passes the limit, and each rotation replaces the last.
  const std::string line(1000, 'y');
  const auto size_before_line = std::filesystem::file_size(file);
  log::info("pelto", "{}", line);
  // One line's size on disk, timestamp and newline included, measured rather than computed.
  const auto line_size = std::filesystem::file_size(file) - size_before_line;
  while (std::filesystem::file_size(file) + line_size <= log::MAX_LOG_FILE_SIZE) log::info("pelto", "{}", line);
  const auto full_size = std::filesystem::file_size(file);
  log::info("pelto", "{}", line);
  log::uninstall();
  // The rotated file holds exactly what was there before the last line, and the new file holds
  // only that line.
  EXPECT_EQ(std::filesystem::file_size(rotated), full_size);
  EXPECT_EQ(read_file(rotated).find('x'), std::string::npos) << "the first rotation is replaced";
  EXPECT_EQ(std::filesystem::file_size(file), line_size);
}

TEST(Logging, TwoAgentsOfOneUserRotateTheirSharedLogOnce) {
  TempDir dir;
  const auto file = dir / "logs";
  // Ten bytes below the limit, so the first message is enough to rotate.
  testing::write_file(file, std::string(log::MAX_LOG_FILE_SIZE - 10, 'x'));
  auto first = log::make_logger({});
  auto second = log::make_logger({});
  ASSERT_TRUE(log::add_file_channel(*first, file));
  ASSERT_TRUE(log::add_file_channel(*second, file));
  // Each logger has its own channel on one file; after the first rotates, the second must write to
  // the new file rather than rotate again, which would replace logs.1 with the first agent's line.
  first->info("pelto from the first agent");
  second->info("pelto from the second agent");
  first->info("pelto first again");
  const std::string fresh = read_file(file);
  EXPECT_TRUE(read_file(dir / "logs.1") == std::string(log::MAX_LOG_FILE_SIZE - 10, 'x'))
      << std::filesystem::file_size(dir / "logs.1") << " bytes in logs.1";
  EXPECT_NE(fresh.find("from the first agent"), std::string::npos);
  EXPECT_NE(fresh.find("from the second agent"), std::string::npos);
  EXPECT_NE(fresh.find("first again"), std::string::npos);
}

TEST(Logging, AFifoInTheLogFilesPlaceStopsStartUpAtOnce) {
  TempDir home;
  const services::ConfigurationService store(Paths{home.path()});
  // The first call creates a regular file, which is then replaced by a FIFO with no other end
  // open.
  const auto file = *store.get_log_file_path();
  std::filesystem::remove(file);
  testing::make_fifo(file);
  // get_log_file_path still returns the path for the FIFO, while add_file_channel below refuses it
  // without adding a sink.
  const auto path = testing::answered_at_once(file, [&] { return store.get_log_file_path(); });
  ASSERT_TRUE(path) << path.error();
  auto logger = log::make_logger({});
  const auto added = testing::answered_at_once(file, [&] { return log::add_file_channel(*logger, *path); });
  EXPECT_FALSE(added);
  EXPECT_TRUE(logger->sinks().empty());
}

TEST(LogFilePath, ALogFolderThatAnotherUserCanChangeIsNotWrittenTo) {
  TempDir home;
  const Paths paths{home.path()};
  const services::ConfigurationService store(paths);
  std::filesystem::create_directories(paths.log_folder());
  // Each case pairs a setup step with the end of the expected refusal message.
  std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { std::filesystem::permissions(paths.log_folder(), std::filesystem::perms(0777)); },
       " of " + describe_user(geteuid()) + " can be written by group or others (mode 0777); it is not used."},
  };
  // Only root can hand the folder to nobody, so that case runs only as root.
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    cases.push_back({[&, uid] {
                       std::filesystem::permissions(paths.log_folder(), std::filesystem::perms(0755));
                       ASSERT_EQ(chown(paths.log_folder().c_str(), uid, uid), 0);
                     },
                     " belongs to nobody (uid " + std::to_string(uid) + "), not to " + describe_user(geteuid()) +
                         "; it is not used."});
  }
  for (const auto& [arrange, why] : cases) {
    SCOPED_TRACE(why);
    arrange();
    const std::string refusal = "The folder \"" + paths.log_folder().string() + "\"" + why;
    // check_log_folder and get_log_file_path give the same refusal, and nothing is created in the
    // folder.
    EXPECT_EQ(store.check_log_folder(), fail(refusal));
    EXPECT_EQ(store.get_log_file_path(), fail(refusal));
    EXPECT_TRUE(std::filesystem::is_empty(paths.log_folder()));
  }
}

TEST(Logging, FileChannelIsNotInheritedByChildProcesses) {
  TempDir dir;
  auto logger = log::make_logger({});
  ASSERT_TRUE(log::add_file_channel(*logger, dir / "logs"));
  int found = 0;
  // Scans this process's descriptors for those whose link resolves to the log file; exactly one
  // must exist, and it must carry FD_CLOEXEC.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != dir / "logs") continue;
    ++found;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " of the log file";
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace pelto
