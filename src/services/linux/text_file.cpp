/*
 * Small text helpers: reading a whole file with POSIX calls, trimming white space, and checking or
 * repairing UTF-8 with GLib.
 */
#include "services/linux/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

#include "debug_text.h"

namespace pelto::services::linux {

Result<std::string> read_text_file(const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot read " + quote_path(file.native()) + ": " + std::strerror(errno));
  std::string content;
  char buffer[4096];
  // Reads 4096-byte chunks until read returns 0; EINTR only repeats the read.
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved first because close could change it.
      const int error = errno;
      close(fd);
      return fail("Cannot read " + quote_path(file.native()) + ": " + std::strerror(error));
    }
  }
  close(fd);
  return content;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(SPACE);
  // Empty or all-blank text gives an empty view.
  if (first == std::string_view::npos) return {};
  // Example: "  ab \n" has first 2 and last 3, so substr(2, 2) is "ab".
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

bool is_valid_utf8(std::string_view text) {
  return g_utf8_validate_len(text.data(), text.size(), nullptr) != FALSE;
}

std::string make_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  // GLib replaces the invalid sequences and returns a string that must be freed with g_free once
  // it is copied.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace pelto::services::linux
