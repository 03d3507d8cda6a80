#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "base/result.h"

namespace pelto {

// No file the agent reads is larger.
inline constexpr std::size_t MAX_FILE_SIZE = 1024 * 1024;

// An open file, closed with the object; keeps the errno of a failed open.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd);
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      error_ = other.error_;
    }
    return *this;
  }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int error() const { return error_; }

 private:
  void reset();
  int fd_;
  int error_;
};

// Opens a file for reading without waiting on it: a FIFO or a device in its place neither holds the caller
// nor becomes its terminal.
[[nodiscard]] FileDescriptor open_for_reading(const std::filesystem::path& file);

// The whole content of a file opened so; fails unless it is a regular file of at most `max_size` bytes.
[[nodiscard]] Result<std::string> read_regular_file(const FileDescriptor& fd, std::size_t max_size = MAX_FILE_SIZE);

// The whole content of an open file descriptor; fails on a read error, and when there is more than
// `max_size` bytes, without reading further.
[[nodiscard]] Result<std::string> read_all(int fd, std::size_t max_size = std::string::npos);

// Both steps: the whole content of a regular file; the error names the file and the reason.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& file, std::size_t max_size = MAX_FILE_SIZE);

// Creates the file (0666 less the file-creation mask) or empties it, then writes the content.
[[nodiscard]] Result<void> write_text_file(const std::filesystem::path& file, std::string_view content);

// Replaces the file's whole content in one step: a temporary file beside it (mode 0600), renamed over it,
// so a concurrent reader sees the old content or the new one, never a part of either. Temporary files
// that earlier replacements of the same file left behind are removed first.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& file, std::string_view content);

// Writes the content into a new file of the user's alone (mode 0600) in the folder, named `prefix`, six random
// characters and `suffix`; gives its path, or why it could not be made or written (it is removed then).
[[nodiscard]] Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, std::string_view prefix,
                                                           std::string_view suffix, std::string_view content);

// Removes the temporary files of `file` that a replacement left when it was killed; those of a replacement
// still running are kept.
void remove_stale_temporaries(const std::filesystem::path& file);

}  // namespace pelto
