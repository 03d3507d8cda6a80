/*
 * Writes the input as one desktop entry under the scratch folder's applications subfolder, lists
 * entries from that folder, and requires each listed app to carry the file's base name and a UTF-8
 * path.
 */
#include "fuzz_support.h"
#include "services/linux/desktop_entry_lister.h"

// One desktop entry, as GIO loads it from an applications folder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelto;
  const auto& data_folder = fuzz::scratch_folder();
  // The truncating write reuses one path, so each run replaces the previous input's entry.
  fuzz::write_whole_file(data_folder / "applications" / "entry.desktop", fuzz::text_of(data, size));
  const auto listed = services::linux::list_desktop_entries({data_folder});
  fuzz::require(listed.has_value(), "a readable applications folder lists");
  for (const auto& app : *listed) {
    fuzz::require(app.name == "entry", "the name is the file name");
    if (app.path) fuzz::require_utf8(*app.path, "the path is UTF-8");
  }
  return 0;
}
