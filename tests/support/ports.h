#pragma once

#include <cstdint>

namespace pelto::testing {

// A TCP port on 127.0.0.1 that nobody listens on.
std::uint16_t closed_port();

}  // namespace pelto::testing
