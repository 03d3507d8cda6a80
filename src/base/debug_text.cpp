#include "base/debug_text.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <glib.h>

namespace pelto {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the bytes are not valid UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool printable(char32_t cp) {
  if (cp == U' ') return true;
  const auto c = static_cast<gunichar>(cp);
  if (g_unichar_ismark(c)) return false;
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string quote(std::string_view text, bool as_path) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\'':
        out += as_path ? "\\'" : "'";
        break;
      default:
        if (printable(cp)) {
          out.append(text.substr(i, len));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

std::string quote_text(std::string_view text) { return quote(text, false); }

std::string quote_path(std::string_view path) { return quote(path, true); }

namespace {

template <class Float>
std::string float_text(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, end);
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string debug_number(double value) { return float_text(value); }

std::string debug_number(float value) { return float_text(value); }

std::string debug_list(const std::vector<std::string>& debug_values) {
  std::string out = "[";
  for (std::size_t i = 0; i < debug_values.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_values[i];
  }
  return out + "]";
}

std::string debug_optional(const std::optional<std::string>& debug_value) {
  return debug_value ? "Some(" + *debug_value + ")" : "None";
}

DebugText::DebugText(std::string_view type_name) : out_(type_name) { out_ += " { "; }

void DebugText::begin_field(std::string_view name) {
  if (!first_) out_ += ", ";
  first_ = false;
  out_ += name;
  out_ += ": ";
}

DebugText& DebugText::text(std::string_view name, std::string_view value) { return raw(name, quote_text(value)); }

DebugText& DebugText::path(std::string_view name, std::string_view value) { return raw(name, quote_path(value)); }

DebugText& DebugText::integer(std::string_view name, std::int64_t value) { return raw(name, std::to_string(value)); }

DebugText& DebugText::unsigned_integer(std::string_view name, std::uint64_t value) {
  return raw(name, std::to_string(value));
}

DebugText& DebugText::number(std::string_view name, double value) { return raw(name, debug_number(value)); }

DebugText& DebugText::number(std::string_view name, float value) { return raw(name, debug_number(value)); }

DebugText& DebugText::boolean(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }

DebugText& DebugText::raw(std::string_view name, std::string_view value) {
  begin_field(name);
  out_ += value;
  return *this;
}

DebugText& DebugText::optional_text(std::string_view name, const std::optional<std::string>& value) {
  return raw(name, debug_optional(value ? std::optional<std::string>(quote_text(*value)) : std::nullopt));
}

DebugText& DebugText::optional_raw(std::string_view name, const std::optional<std::string>& debug_value) {
  return raw(name, debug_optional(debug_value));
}

std::string DebugText::str() const {
  if (first_) return out_.substr(0, out_.size() - 1) + "}";
  return out_ + " }";
}

}  // namespace pelto
