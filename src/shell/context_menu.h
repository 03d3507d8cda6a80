#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/page_call.h"
#include "shell/window.h"

namespace pelto::shell {

// One entry of a native context menu: a separator, or an item the user can pick by its id.
struct MenuEntry {
  bool separator = false;
  nlohmann::json id;  // a string or a number, given back as it came
  std::string label;
  bool disabled = false;
  std::optional<bool> checked;  // present: a ticked or unticked check item
};

// What the page asks for with "plugin:context_menu|show_context_menu".
struct ContextMenuRequest {
  std::optional<Theme> theme;
  std::vector<MenuEntry> entries;
};

[[nodiscard]] Result<ContextMenuRequest> parse_context_menu(const Arguments& arguments);

// Opens the menu at the pointer over the window; reports "menu-item-click" {id} for the picked entry and
// then "menu-did-close" to the window's page. A menu still open is closed first.
void show_context_menu(Window& window, const ContextMenuRequest& request);
// Closes the window's open menu without reporting anything, before the window goes away.
void close_context_menu(const Window& window);

}  // namespace pelto::shell
