/*
 * Parses the old plain-text property list form and returns the entries of its root dictionary.
 * Each entry keeps its key, and keeps the value's text only when the value is a string; nested
 * dictionaries, arrays and data are still checked but then dropped. parse_plain_text_plist_root
 * limits the size and checks for UTF-8, then hands the text to PlainTextReader. The reader walks
 * the text once, moving the single cursor i_ over s_, and skips white space and comments before
 * each token. dict_body, array_body and any_value call one another, and a depth count that
 * MAX_PLIST_DEPTH bounds limits that recursion; the first error stops the whole walk.
 */
#include <glib.h>

#include "services/property_list.h"
#include "base/utf8.h"

namespace pelto::services {
namespace {

bool is_hex(char c) { return g_ascii_isxdigit(c) != 0; }

bool is_unquoted(char c) {
  // An unquoted string runs for as long as these characters do, so a.b-c:d/e is read as one token.
  return g_ascii_isalnum(c) != 0 || c == '_' || c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
}

// The old plain-text (OpenStep) form: { key = value; ... }, with ( arrays ), < hex data >, quoted and
// unquoted strings and C comments.
class PlainTextReader {
 public:
  explicit PlainTextReader(std::string_view text) : s_(text) {}

  Result<PlistEntries> root() {
    if (auto skipped = skip(); !skipped) return fail(skipped.error());
    if (!take('{')) return fail("the root is not a dictionary");
    // The root counts as level 1: its values are checked at depth 1, and each nested container
    // adds one before its items are read.
    auto entries = dict_body(1);
    if (!entries) return entries;
    if (auto skipped = skip(); !skipped) return fail(skipped.error());
    // Only white space and comments may follow the closing brace.
    if (i_ != s_.size()) return fail("text after the root dictionary");
    return entries;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Callers check at_end() first; peek() itself does no bounds check.
  char peek() const { return s_[i_]; }
  bool take(char c) {
    if (at_end() || peek() != c) return false;
    ++i_;
    return true;
  }

  Result<void> skip() {
    while (!at_end()) {
      if (g_ascii_isspace(peek()) != 0) {
        ++i_;
      } else if (s_.substr(i_, 2) == "//") {
        const auto end = s_.find('\n', i_);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (s_.substr(i_, 2) == "/*") {
        const auto end = s_.find("*/", i_ + 2);
        // A line comment may run to the end of the text, but an open block comment is an error.
        if (end == std::string_view::npos) return fail("unterminated comment");
        i_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // Entries up to and including the closing brace.
  Result<PlistEntries> dict_body(int depth) {
    PlistEntries entries;
    for (;;) {
      if (auto skipped = skip(); !skipped) return fail(skipped.error());
      // An empty dictionary gives no entries; a key given twice is kept both times, in the order
      // read.
      if (take('}')) return entries;
      auto key = string_value();
      if (!key) return fail(key.error());
      if (auto skipped = skip(); !skipped) return fail(skipped.error());
      if (!take('=')) return fail("missing '=' after a key");
      auto value = any_value(depth);
      if (!value) return fail(value.error());
      if (auto skipped = skip(); !skipped) return fail(skipped.error());
      if (!take(';')) return fail("missing ';' after a value");
      entries.push_back({std::move(*key), std::move(*value)});
    }
  }

  // The text of a string value; nothing for the other kinds.
  Result<std::optional<std::string>> any_value(int depth) {
    // The depth is checked before anything is consumed, so a list nested too deeply fails before
    // its contents are read.
    if (depth > MAX_PLIST_DEPTH) return fail("nested too deeply");
    if (auto skipped = skip(); !skipped) return fail(skipped.error());
    if (at_end()) return fail("missing value");
    if (take('{')) {
      auto nested = dict_body(depth + 1);
      if (!nested) return fail(nested.error());
      return std::nullopt;
    }
    if (take('(')) {
      if (auto items = array_body(depth + 1); !items) return fail(items.error());
      return std::nullopt;
    }
    if (take('<')) {
      if (auto data = data_body(); !data) return fail(data.error());
      return std::nullopt;
    }
    auto text = string_value();
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }

  Result<void> array_body(int depth) {
    if (auto skipped = skip(); !skipped) return fail(skipped.error());
    // Both an empty array and a trailing comma are accepted: (a, b,) reads, while (a b) fails at
    // the missing comma.
    if (take(')')) return {};
    for (;;) {
      if (auto item = any_value(depth); !item) return fail(item.error());
      if (auto skipped = skip(); !skipped) return fail(skipped.error());
      if (take(')')) return {};
      if (!take(',')) return fail("missing ',' in an array");
      if (auto skipped = skip(); !skipped) return fail(skipped.error());
      if (take(')')) return {};
    }
  }

  Result<void> data_body() {
    std::size_t digits = 0;
    // White space may separate the digits, but comments may not: <0fab 12> holds six digits and
    // passes, while <abc> fails on the odd count.
    for (; !at_end() && peek() != '>'; ++i_) {
      if (is_hex(peek())) {
        ++digits;
      } else if (g_ascii_isspace(peek()) == 0) {
        return fail("bad character in data");
      }
    }
    if (!take('>')) return fail("unterminated data");
    if (digits % 2 != 0) return fail("odd number of hex digits in data");
    return {};
  }

  Result<std::string> string_value() {
    if (at_end()) return fail("missing string");
    // The opening quote is passed on, so only the same kind of quote ends the string, and 'say
    // "hi"' reads whole.
    if (peek() == '"' || peek() == '\'') return quoted(s_[i_++]);
    const std::size_t start = i_;
    while (!at_end() && is_unquoted(peek())) ++i_;
    // No string character at the cursor, such as '=' where a key was expected, fails here.
    if (i_ == start) return fail("unexpected character");
    return std::string(s_.substr(start, i_ - start));
  }

  Result<std::string> quoted(char quote) {
    std::string out;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const char c = s_[i_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return fail("unterminated string");
      const char e = s_[i_++];
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'U':
          if (auto unit = unicode_escape(out); !unit) return fail(unit.error());
          break;
        default:
          // Up to three octal digits are read, so \101 gives 64 + 0 + 1 = 65, the letter A.
          if (e >= '0' && e <= '7') {
            unsigned value = static_cast<unsigned>(e - '0');
            for (int n = 1; n < 3 && !at_end() && peek() >= '0' && peek() <= '7'; ++n) {
              value = value * 8 + static_cast<unsigned>(s_[i_++] - '0');
            }
            // Octal escapes above 127 name NeXTSTEP characters; no list written today uses them.
            if (value > 0x7F) return fail("octal escape outside ASCII");
            out += static_cast<char>(value);
          } else {
            out += e;
          }
      }
    }
  }

  // \U with up to four hex digits is one UTF-16 unit; a surrogate pair is two escapes in a row.
  Result<void> unicode_escape(std::string& out) {
    // Reading stops at the first character that is not hex, so \U41x gives A followed by x.
    auto unit = [this]() -> std::optional<gunichar> {
      gunichar value = 0;
      int n = 0;
      for (; n < 4 && !at_end() && is_hex(peek()); ++n) {
        value = value * 16 + static_cast<gunichar>(g_ascii_xdigit_value(s_[i_++]));
      }
      if (n == 0) return std::nullopt;
      return value;
    };
    const auto high = unit();
    if (!high) return fail("\\U without hex digits");
    if (*high >= 0xDC00 && *high <= 0xDFFF) return fail("unpaired surrogate");
    if (*high < 0xD800 || *high > 0xDBFF) {
      append_utf8(out, *high);
      return {};
    }
    // For example, \UD83D\UDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (s_.substr(i_, 2) != "\\U") return fail("unpaired surrogate");
    i_ += 2;
    const auto low = unit();
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("unpaired surrogate");
    append_utf8(out, 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<PlistEntries> parse_plain_text_plist_root(std::string_view content) {
  // The size is checked first, so oversized input is never scanned for UTF-8.
  if (content.size() > MAX_PLIST_SIZE) return fail("larger than a property list may be");
  // Empty content skips validation and then fails in root() as not a dictionary.
  if (!content.empty() && g_utf8_validate(content.data(), static_cast<gssize>(content.size()), nullptr) == 0) {
    return fail("not UTF-8");
  }
  return PlainTextReader(content).root();
}

}  // namespace pelto::services
