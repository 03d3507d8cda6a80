#pragma once

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "shell/web_engine.h"

namespace pelto::shell {

// Where the web view module is looked for, in this order, for the executable at this path: beside it (a build
// folder), then in the installation's module folder, found from the executable's own folder so that an
// unpacked tree works as well as the installed one.
std::vector<std::filesystem::path> web_engine_module_paths(const std::filesystem::path& executable);

// Loads the first of these that exists and checks that it was built for this interface; its factory, or why
// not. A module that is loaded stays so.
[[nodiscard]] Result<WebEngineFactory> load_web_engine_module(const std::vector<std::filesystem::path>& paths);

// The factory of the module found for this executable, loaded at the first call and kept for the life of the
// process; a failure is logged once, at Error, and given again to every later call. Main thread only.
const Result<WebEngineFactory>& web_engine_factory();

}  // namespace pelto::shell
