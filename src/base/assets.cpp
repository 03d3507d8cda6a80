#include "base/assets.h"

#include <string>

namespace pelto {

const EmbeddedFile* AssetSet::find(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string wanted(path);
  if (wanted.empty() || wanted.back() == '/') wanted += "index.html";
  for (const auto& file : files_) {
    if (file.path == wanted) return &file;
  }
  return nullptr;
}

}  // namespace pelto
