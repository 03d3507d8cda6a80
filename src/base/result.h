#pragma once

#include <string>

#include <tl/expected.hpp>

namespace pelto {

// Failures travel as values; the error is the text that crosses the boundary.
template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace pelto
