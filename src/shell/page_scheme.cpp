/*
 * Builds a page's address on the embedded scheme.
 */
#include "shell/page_scheme.h"

#include "shell/web_engine.h"

namespace pelto::shell {
namespace {

constexpr const char* PAGE_HOST = "localhost";

}  // namespace

std::string page_url(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  // Leading slashes are removed first, so "/index.html" and "index.html" give the same address.
  return std::string(PAGE_SCHEME) + "://" + PAGE_HOST + "/" + std::string(page);
}

}  // namespace pelto::shell
