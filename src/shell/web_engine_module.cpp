/*
 * Finds, loads and checks the web view module and gives back its factory. web_engine_module_paths
 * lists the candidate files relative to the executable; load_web_engine_module takes the first one
 * that exists, binds it, and checks both exported symbols and the interface version;
 * web_engine_factory runs that once per process and keeps the result, success or failure.
 */
#include "shell/web_engine_module.h"

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "base/logging.h"

namespace pelto::shell {
namespace {

constexpr const char* TARGET = "pelto::shell::web_engine_module";

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

// The first candidate sits beside the executable; in the second, ".." climbs out of the
// executable's folder and lexically_normal folds it away.
std::vector<std::filesystem::path> web_engine_module_paths(const std::filesystem::path& executable) {
  const auto folder = executable.parent_path();
  return {folder / PELTO_WEB_ENGINE_MODULE,
          (folder / ".." / PELTO_MODULE_DIR / PELTO_WEB_ENGINE_MODULE).lexically_normal()};
}

Result<WebEngineFactory> load_web_engine_module(const std::vector<std::filesystem::path>& paths) {
  const std::filesystem::path* found = nullptr;
  for (const auto& path : paths) {
    // An error while checking counts as a missing file, and the search goes on to the next path.
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
      found = &path;
      break;
    }
  }
  if (found == nullptr) {
    std::string names;
    // The message lists every path tried, in order, for example "none of \"a\", \"b\" exists".
    for (const auto& path : paths) names += (names.empty() ? "" : ", ") + quoted(path);
    return fail("no web view module: none of " + names + " exists");
  }
  const std::string& file = found->native();
  // Bound at once, so that a module that does not fit this system fails here and not at its first call. It
  // is never closed: the libraries it brings cannot all be unloaded.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    return fail("cannot load the web view module: " + std::string(why != nullptr ? why : quoted(*found)));
  }
  // The interface symbol is a data symbol read as a uint32, and it is compared before the
  // factory's signature is relied on.
  const auto* interface = static_cast<const std::uint32_t*>(dlsym(module, WEB_ENGINE_INTERFACE_SYMBOL));
  void* factory = dlsym(module, WEB_ENGINE_FACTORY_SYMBOL);
  if (interface == nullptr || factory == nullptr) return fail(quoted(*found) + " is no web view module");
  if (*interface != WEB_ENGINE_INTERFACE) {
    return fail(quoted(*found) + " is a web view module of interface " + std::to_string(*interface) +
                ", and this agent needs interface " + std::to_string(WEB_ENGINE_INTERFACE));
  }
  return reinterpret_cast<WebEngineFactory>(factory);
}

const Result<WebEngineFactory>& web_engine_factory() {
  // A function-local static: the module is loaded at most once, and a failure is logged once and
  // then returned to every later caller.
  static const Result<WebEngineFactory> loaded = [] {
    std::error_code error;
    // /proc/self/exe gives the executable's real path even when it was started through a symlink.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    Result<WebEngineFactory> factory = fail("cannot find the agent's executable: " + error.message());
    if (!error) factory = load_web_engine_module(web_engine_module_paths(executable));
    if (!factory) log::error(TARGET, "No page can be shown: {}", factory.error());
    return factory;
  }();
  return loaded;
}

}  // namespace pelto::shell
