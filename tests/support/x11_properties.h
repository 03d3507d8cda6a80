#pragma once

#include <vector>

struct _XDisplay;

namespace pelto::testing {

// The 32-bit values of a window property (CARDINAL, WINDOW, ...); empty when the window has none.
std::vector<unsigned long> cardinals_of(_XDisplay* display, unsigned long window, const char* property);

}  // namespace pelto::testing
