#include "base/utf8.h"

#include <glib.h>

#include <algorithm>

namespace pelto {

bool is_utf8(std::string_view text) {
  // GLib refuses a NUL byte, which is valid UTF-8 (U+0000), so each piece between NULs is checked alone.
  for (;;) {
    const std::size_t nul = text.find('\0');
    if (g_utf8_validate_len(text.data(), std::min(nul, text.size()), nullptr) == FALSE) return false;
    if (nul == std::string_view::npos) return true;
    text.remove_prefix(nul + 1);
  }
}

void append_utf8(std::string& out, char32_t code_point) {
  char buffer[6];
  out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(code_point), buffer)));
}

std::string make_utf8(std::string_view text) {
  if (is_utf8(text)) return std::string(text);
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace pelto
