#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace pelto::services {

// Parses one JSON text strictly: valid UTF-8 without a byte-order mark, no key given twice in one object,
// nothing but white space after the value. Callers check the types of what they get.
[[nodiscard]] Result<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace pelto::services
