#include "fuzz_support.h"
#include "services/linux/gnome_shell_extension.h"
#include "services/linux/kwin_front_window_reader.h"
#include "services/linux/sway_front_window_reader.h"

// What the Wayland compositors answer about the front window: Sway's tree, KWin's report, the Shell's version.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelto::services::linux;
  std::string_view input = pelto::fuzz::text_of(data, size);
  switch (pelto::fuzz::choose(input, 3)) {
    case 0:
      if (const auto window = parse_sway_tree(input)) {
        pelto::fuzz::require(window->width >= 50 && window->height >= 50, "the front window is at least 50 x 50");
      }
      break;
    case 1: {
      std::string_view fields[3];
      for (auto& field : fields) {
        const std::size_t end = std::min(input.find('\n'), input.size());
        field = input.substr(0, end);
        input.remove_prefix(std::min(end + 1, input.size()));
      }
      (void)parse_kwin_report(fields[0], fields[1], fields[2]);
      break;
    }
    default:
      if (const auto major = parse_shell_major_version(input)) pelto::fuzz::require(*major > 0, "a version is positive");
      break;
  }
  return 0;
}
