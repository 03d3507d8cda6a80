/*
 * Reads a window property as a list of 32-bit items. A missing property, another format or a
 * failed request gives an empty list, and Xlib's buffer is freed in each case.
 */
#include "support/x11_properties.h"

#include <X11/Xlib.h>

namespace pelto::testing {

std::vector<unsigned long> cardinals_of(Display* display, unsigned long window, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  // Up to 4096 items are requested; format-32 data comes back as C longs, hence the unsigned long
  // view.
  if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 4096, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.assign(longs, longs + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

}  // namespace pelto::testing
