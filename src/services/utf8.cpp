#include "utf8.h"

#include <glib.h>

namespace pelto::services {

bool is_utf8(std::string_view text) {
  return g_utf8_validate_len(text.data(), text.size(), nullptr) != FALSE;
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

}  // namespace pelto::services
