#include "services/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "debug_text.h"

namespace pelto::services {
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

}  // namespace

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return fail(errno_text());
    }
  }
}

Result<std::string> read_text_file(const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot read " + quote_path(file.native()) + ": " + errno_text());
  auto content = read_all(fd);
  close(fd);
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

Result<void> replace_file(const std::filesystem::path& file, std::string_view content) {
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  auto written = write_all(fd, content);
  if (written && fsync(fd) != 0) written = fail(errno_text());
  if (close(fd) != 0 && written) written = fail(errno_text());
  if (written && rename(temp.c_str(), file.c_str()) != 0) written = fail(errno_text());
  if (!written) unlink(temp.c_str());
  return written;
}

}  // namespace pelto::services
