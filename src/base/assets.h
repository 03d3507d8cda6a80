#pragma once

#include <span>
#include <string_view>

namespace pelto {

// One file embedded in the program: its path below the embedded folder, its MIME type and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view mime_type;
  std::span<const unsigned char> bytes;
};

// The files of one embedded folder, found by the path of a request.
class AssetSet {
 public:
  AssetSet() = default;
  explicit AssetSet(std::span<const EmbeddedFile> files) : files_(files) {}

  // "/", "" and a path ending in "/" name that folder's "index.html"; a leading "/" is ignored.
  const EmbeddedFile* find(std::string_view path) const;
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace pelto
