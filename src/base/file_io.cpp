#include "base/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/debug_text.h"

namespace pelto {
namespace {

std::string errno_text() { return std::strerror(errno); }

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr std::string_view TEMPORARY_SUFFIX = "XXXXXX";

// The name replace_file gives a temporary file of `file`: a dot, the file's name, a dot and six characters.
bool is_temporary_of(const std::string& name, const std::string& file_name) {
  const std::string prefix = "." + file_name + ".";
  if (name.size() != prefix.size() + TEMPORARY_SUFFIX.size() || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Whether `name` still leads to the file open as `fd`.
bool still_named(int fd, const char* name) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && lstat(name, &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// A new temporary file beside `file`, locked for as long as it is open so that no cleaner takes it for a
// left-over; -1 with errno set when none can be made.
int create_temporary(const std::filesystem::path& file, std::string& temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = (file.parent_path() / ("." + file.filename().string() + "." + std::string(TEMPORARY_SUFFIX))).string();
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    const bool locked = flock(fd, LOCK_EX) == 0;
    // A cleaner may have taken the file before it was locked; then the name no longer leads to it.
    const bool named = still_named(fd, temp.c_str());
    if (locked && named) return fd;
    if (named) unlink(temp.c_str());
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

Result<std::string> read_all(int fd, std::size_t max_size) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > max_size - out.size()) {
        return fail("larger than " + std::to_string(max_size) + " bytes");
      }
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return fail(errno_text());
    }
  }
}

FileDescriptor::FileDescriptor(int fd) : fd_(fd), error_(fd < 0 ? errno : 0) {}

void FileDescriptor::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

FileDescriptor open_for_reading(const std::filesystem::path& file) {
  return FileDescriptor(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

Result<std::string> read_regular_file(const FileDescriptor& fd, std::size_t max_size) {
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return fail(errno_text());
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) return fail("larger than " + std::to_string(max_size) + " bytes");
  return read_all(fd.get(), max_size);
}

Result<std::string> read_text_file(const std::filesystem::path& file, std::size_t max_size) {
  const FileDescriptor fd = open_for_reading(file);
  if (!fd) return fail("Cannot read " + quote_path(file.native()) + ": " + std::strerror(fd.error()));
  auto content = read_regular_file(fd, max_size);
  if (!content) return fail("Cannot read " + quote_path(file.native()) + ": " + content.error());
  return content;
}

Result<void> write_text_file(const std::filesystem::path& file, std::string_view content) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("Cannot write " + quote_path(file.native()) + ": " + errno_text());
  auto written = write_all(fd, content);
  if (close(fd) != 0 && written) written = fail(errno_text());
  if (!written) return fail("Cannot write " + quote_path(file.native()) + ": " + written.error());
  return written;
}

void remove_stale_temporaries(const std::filesystem::path& file) {
  const std::string file_name = file.filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_of(name, file_name)) continue;
    const int fd = open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A save still running holds its lock; one that was killed holds nothing any more.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, it->path().c_str())) unlink(it->path().c_str());
    close(fd);
  }
}

Result<void> replace_file(const std::filesystem::path& file, std::string_view content) {
  remove_stale_temporaries(file);
  std::string temp;
  const int fd = create_temporary(file, temp);
  if (fd < 0) return fail(errno_text());
  auto written = write_all(fd, content);
  if (written && fsync(fd) != 0) written = fail(errno_text());
  // Renamed while still open and locked, so that no cleaner can take it between the two steps.
  if (written && rename(temp.c_str(), file.c_str()) != 0) written = fail(errno_text());
  if (!written) unlink(temp.c_str());
  if (close(fd) != 0 && written) written = fail(errno_text());
  return written;
}

Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, std::string_view prefix,
                                             std::string_view suffix, std::string_view content) {
  std::string name = (folder / (std::string(prefix) + std::string(TEMPORARY_SUFFIX) + std::string(suffix))).string();
  const int fd = mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  auto written = write_all(fd, content);
  if (close(fd) != 0 && written) written = fail(errno_text());
  if (!written) {
    unlink(name.c_str());
    return fail(written.error());
  }
  return std::filesystem::path(name);
}

}  // namespace pelto
