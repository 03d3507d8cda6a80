/*
 * Defines HIDDEN_PAGE_LIFETIME, in milliseconds, from the build macro
 * CORVANE_HIDDEN_PAGE_LIFETIME_MS.
 */
#include <chrono>

namespace pelto {

extern const std::chrono::milliseconds HIDDEN_PAGE_LIFETIME;
const std::chrono::milliseconds HIDDEN_PAGE_LIFETIME{CORVANE_HIDDEN_PAGE_LIFETIME_MS};

}  // namespace pelto
