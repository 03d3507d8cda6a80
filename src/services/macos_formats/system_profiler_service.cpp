/*
 * Reads the computer's make, model and serial number from `system_profiler SPHardwareDataType
 * -json`. The output is checked as UTF-8 and fed through CountingIterator to ProfileReader, a SAX
 * handler that walks the places Top, Root, Hardware, Entry and Done, fills one SPHardwareDataType
 * per object in the hardware array, and skips unknown keys with their whole values. Every error
 * stops the parse with a message and a character position, which error_text turns into a line and
 * a column. make_computer_system joins the first entry's fields into one model string.
 */
#include "services/macos_formats/system_profiler_service.h"

#include <array>
#include <cstddef>
#include <iterator>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/debug_text.h"
#include "base/logging.h"

namespace pelto::services::macos {
namespace {

constexpr const char* TARGET = "pelto::services::macos::system_profiler_service";
constexpr const char* HARDWARE_KEY = "SPHardwareDataType";
// The four keys each entry must have once; their order matches entry_field and fields_seen_.
constexpr std::array<const char*, 4> ENTRY_KEYS = {"chip_type", "machine_model", "machine_name", "serial_number"};

// Walks the text and counts the characters the JSON reader has taken, so that errors found by the
// SAX handler get a position too.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Begin and end iterators share the caller's counter, and each step forward adds one to it.
  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  // Only positions are compared, so the reader stops when it reaches the end iterator's position.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* taken_;
};

// The index must be below 4; it selects the field in the order of ENTRY_KEYS.
std::string* entry_field(SPHardwareDataType& entry, std::size_t index) {
  std::array<std::string*, 4> fields = {&entry.chip_type, &entry.machine_model, &entry.machine_name,
                                        &entry.serial_number};
  return fields[index];
}

// Reads SystemProfilerComputerOutput strictly; stops at the first error with its text and position.
class ProfileReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ProfileReader(const std::size_t* taken) : taken_(taken) {}

  bool null() override { return value(Kind::Null); }
  bool boolean(bool) override { return value(Kind::Boolean); }
  bool number_integer(number_integer_t) override { return value(Kind::Number); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Number); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Number); }
  bool string(string_t& text) override { return value(Kind::String, &text); }
  bool binary(binary_t&) override { return value(Kind::Binary); }
  bool start_object(std::size_t) override { return value(Kind::Object); }
  bool start_array(std::size_t) override { return value(Kind::Array); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  // A key inside a skipped value is ignored; at the root every key other than the hardware one
  // marks its value for skipping.
  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    if (place_ == Place::Root) {
      if (name != HARDWARE_KEY) {
        skip_next_ = true;
      } else if (hardware_seen_) {
        return error(std::string("duplicate field `") + HARDWARE_KEY + "`");
      } else {
        hardware_seen_ = true;
      }
      return true;
    }
    for (std::size_t i = 0; i < ENTRY_KEYS.size(); ++i) {
      if (name != ENTRY_KEYS[i]) continue;
      if (fields_seen_[i]) return error(std::string("duplicate field `") + ENTRY_KEYS[i] + "`");
      fields_seen_[i] = true;
      field_ = i;
      return true;
    }
    // A key an entry does not need has its value skipped, whatever its type.
    skip_next_ = true;
    return true;
  }

  // Returning false stops the parse, and sax_parse then returns false.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // The library's text repeats its own position before ": "; keep only the description.
    std::string text = ex.what();
    if (const auto at = text.find("parse error"); at != std::string::npos) {
      if (const auto colon = text.find(": ", at); colon != std::string::npos) text = text.substr(colon + 2);
    }
    message_ = text;
    position_ = position;
    return false;
  }

  const std::string& message() const { return message_; }
  std::size_t position() const { return position_; }
  // Moves the entries out; it is meant to be called once, after a parse that succeeded.
  SystemProfilerComputerOutput take_output() { return std::move(output_); }

 private:
  // Top is before the first value, Root inside the outer object, Hardware inside the hardware
  // array, Entry inside one of its objects, and Done after the outer object closes.
  enum class Place { Top, Root, Hardware, Entry, Done };
  enum class Kind { Null, Boolean, Number, String, Binary, Object, Array };

  static const char* kind_name(Kind kind) {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Boolean: return "a boolean";
      case Kind::Number: return "a number";
      case Kind::String: return "a string";
      case Kind::Binary: return "binary data";
      case Kind::Object: return "an object";
      case Kind::Array: return "an array";
    }
    return "a value";
  }

  // Checks in order: inside a skipped value, the single value after an unknown key, then what the
  // current place expects.
  bool value(Kind kind, string_t* text = nullptr) {
    const bool opens = kind == Kind::Object || kind == Kind::Array;
    if (skip_depth_ > 0) {
      // Nested containers raise the depth so that their end events are swallowed too; scalars
      // leave the depth as it is.
      if (opens) ++skip_depth_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      // A container after an unknown key starts skipping at depth 1; a scalar is simply passed
      // over.
      if (opens) skip_depth_ = 1;
      return true;
    }
    switch (place_) {
      case Place::Top:
        if (kind != Kind::Object) return invalid_type(kind, "an object");
        place_ = Place::Root;
        return true;
      case Place::Root:
        if (kind != Kind::Array) {
          return invalid_type(kind, std::string("an array for `") + HARDWARE_KEY + "`");
        }
        place_ = Place::Hardware;
        return true;
      case Place::Hardware:
        if (kind != Kind::Object) {
          return invalid_type(kind, std::string("an object in `") + HARDWARE_KEY + "`");
        }
        // The entry and its seen-flags are reset for each object, so duplicates and missing keys
        // are judged per entry.
        entry_ = {};
        fields_seen_ = {};
        place_ = Place::Entry;
        return true;
      case Place::Entry:
        // field_ was set by the key just before; any non-string value for a needed key is an
        // error.
        if (kind != Kind::String) return invalid_type(kind, std::string("a string for `") + ENTRY_KEYS[field_] + "`");
        *entry_field(entry_, field_) = std::move(*text);
        return true;
      case Place::Done:
        break;
    }
    // A value after the outer object has closed reaches this error.
    return error("unexpected value");
  }

  bool end() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    switch (place_) {
      case Place::Root:
        // An outer object without the hardware key, such as {}, is an error when it closes.
        if (!hardware_seen_) return error(std::string("missing field `") + HARDWARE_KEY + "`");
        place_ = Place::Done;
        return true;
      case Place::Hardware:
        // Closing the hardware array returns to the outer object, whose remaining keys are still
        // read.
        place_ = Place::Root;
        return true;
      case Place::Entry:
        // An entry with any of the four keys missing fails as it closes and is not added.
        for (std::size_t i = 0; i < ENTRY_KEYS.size(); ++i) {
          if (!fields_seen_[i]) return error(std::string("missing field `") + ENTRY_KEYS[i] + "`");
        }
        output_.sp_hardware_data_type.push_back(std::move(entry_));
        place_ = Place::Hardware;
        return true;
      case Place::Top:
      case Place::Done:
        break;
    }
    return error("unexpected end");
  }

  bool invalid_type(Kind found, const std::string& expected) {
    return error(std::string("invalid type: ") + kind_name(found) + ", expected " + expected);
  }

  bool error(std::string text) {
    message_ = std::move(text);
    // The position is the number of characters the parser has taken so far.
    position_ = *taken_;
    return false;
  }

  const std::size_t* taken_;
  Place place_ = Place::Top;
  bool skip_next_ = false;
  int skip_depth_ = 0;
  bool hardware_seen_ = false;
  // One flag per key of ENTRY_KEYS, in the same order.
  std::array<bool, 4> fields_seen_{};
  std::size_t field_ = 0;
  SPHardwareDataType entry_;
  SystemProfilerComputerOutput output_;
  std::string message_;
  std::size_t position_ = 0;
};

// Error("text", line: L, column: C) for the character at the 1-based position (one past the end at
// the end of the text).
std::string error_text(std::string_view text, const std::string& message, std::size_t position) {
  const std::size_t at = position == 0 ? 0 : std::min(position - 1, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "Error(" + quote_text(message) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(at - line_start + 1) + ")";
}

}  // namespace

Result<SystemProfilerComputerOutput> parse_system_profiler_output(std::string_view text) {
  std::size_t taken = 0;
  ProfileReader reader(&taken);
  bool read = false;
  try {
    // sax_parse reads strictly by default, so text after the outer object is reported through
    // parse_error.
    read = nlohmann::json::sax_parse(CountingIterator(text.data(), &taken),
                                     CountingIterator(text.data() + text.size(), &taken), &reader);
  } catch (const std::exception& e) {
    // Errors that arrive as exceptions rather than through the handler get the count of characters
    // taken so far.
    return fail(error_text(text, e.what(), taken));
  }
  if (!read) return fail(error_text(text, reader.message(), reader.position()));
  return reader.take_output();
}

ComputerSystem make_computer_system(const SPHardwareDataType& entry) {
  // Name X, chip Y and model Z give the model text "X Y Z".
  return ComputerSystem{COMPUTER_MANUFACTURER,
                        entry.machine_name + " " + entry.chip_type + " " + entry.machine_model,
                        entry.serial_number};
}

std::optional<ComputerSystem> SystemProfilerService::read_hardware_profile() {
  auto output = run_process({"system_profiler", HARDWARE_KEY, "-json"});
  if (!output) {
    log::error(TARGET, "Failed to run system_profiler. {}", quote_text(output.error()));
    return std::nullopt;
  }
  const auto& text = output->standard_output;
  // The text is checked as UTF-8 before it is parsed.
  if (g_utf8_validate_len(text.data(), text.size(), nullptr) == FALSE) {
    log::error(TARGET, "The output of system_profiler is not UTF-8.");
    return std::nullopt;
  }
  auto profile = parse_system_profiler_output(text);
  if (!profile) {
    log::error(TARGET, "{}", profile.error());
    return std::nullopt;
  }
  // An empty hardware array parses, but names no computer.
  if (profile->sp_hardware_data_type.empty()) {
    log::error(TARGET, "The hardware profile of system_profiler lists no computer.");
    return std::nullopt;
  }
  // Only the first entry is used when there are several.
  return make_computer_system(profile->sp_hardware_data_type.front());
}

}  // namespace pelto::services::macos
