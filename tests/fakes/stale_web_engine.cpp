// Web view modules that the shell must refuse: one of another interface, as an older installation may have
// left it, and one that exports neither of the interface's symbols.
#include <cstdint>

#include "shell/web_engine.h"

#ifndef PELTO_NO_EXPORTS
extern "C" [[gnu::visibility("default")]] const std::uint32_t pelto_web_engine_interface =
    pelto::shell::WEB_ENGINE_INTERFACE + 1;

extern "C" [[gnu::visibility("default")]] void* pelto_web_engine_create() { return nullptr; }
#else
extern "C" [[gnu::visibility("default")]] int pelto_something_else() { return 0; }
#endif
