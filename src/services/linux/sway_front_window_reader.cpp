/*
 * Finds the front window of a Sway session from the compositor's layout tree. front_window first
 * drains the event connection through follow_events, which marks the cached tree stale whenever an
 * event may have moved the front. Only when the tree is stale does it send GET_TREE on the second
 * connection and hand the text to parse_sway_tree. That function walks from the focused node down
 * the focus lists to a window, takes its process id, and picks that process's first visible window
 * of at least MIN_FRONT_WINDOW_SIZE on each side. Any failed step drops both connections through
 * disconnect, so the next call opens them again.
 */
#include "services/linux/sway_front_window_reader.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/linux/front_window.h"

namespace pelto::services::linux {
namespace {

using json = nlohmann::json;

// Both window and workspace events can move the front, so the SUBSCRIBE payload asks for both.
constexpr std::string_view SUBSCRIPTION = R"(["window","workspace"])";
// An event packet's type is this number with SWAY_EVENT_BIT set, which is what changes_front
// compares against.
constexpr std::uint32_t WINDOW_EVENT = 3;

// The text field of a JSON object, empty when the text is no object or the field no text.
std::string text_field(std::string_view text, const char* key) {
  // Parsing without exceptions yields a discarded value on bad text, which is not an object, so
  // bad text gives an empty string.
  const auto object = json::parse(text, nullptr, false);
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_window(const json& node) {
  // value() throws json::type_error when "type" is there but is not text; parse_sway_tree catches
  // that.
  const auto type = node.value("type", "");
  return type == "con" || type == "floating_con";
}

// The node's children, the ones in its focus list first and in that order.
std::vector<const json*> children_in_focus_order(const json& node) {
  // Tiled children come before floating ones here; the focus list then reorders them.
  std::vector<const json*> all;
  for (const char* key : {"nodes", "floating_nodes"}) {
    const auto it = node.find(key);
    if (it == node.end() || !it->is_array()) continue;
    for (const auto& child : *it) {
      if (child.is_object()) all.push_back(&child);
    }
  }
  // Each id in the focus list moves its child into ordered and nulls it in all, so an id listed
  // twice adds the child once. Children missing from the list follow in their first order.
  // Example: nodes [A id 1, B id 2], floating [C id 3], focus [3, 1] gives C, A, B.
  std::vector<const json*> ordered;
  const auto focus = node.find("focus");
  if (focus != node.end() && focus->is_array()) {
    for (const auto& id : *focus) {
      for (auto*& child : all) {
        if (child != nullptr && child->value("id", json()) == id) {
          ordered.push_back(child);
          child = nullptr;
        }
      }
    }
  }
  for (const auto* child : all) {
    if (child != nullptr) ordered.push_back(child);
  }
  return ordered;
}

// Depth first in focus order, with the node itself tested before its children, so the first node
// flagged focused wins.
const json* find_focused(const json& node) {
  if (node.value("focused", false)) return &node;
  for (const auto* child : children_in_focus_order(node)) {
    if (const auto* found = find_focused(*child)) return found;
  }
  return nullptr;
}

// 0 when the pid is missing or not an integer; parse_sway_tree rejects any pid of 0 or less.
std::int64_t pid_of(const json& node) {
  const auto it = node.find("pid");
  return it != node.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A missing rect, or a width that is negative or not a number, gives 0, which fails the size test
// in first_window_of.
std::uint32_t dimension(const json& node, const char* name) {
  const auto rect = node.find("rect");
  if (rect == node.end() || !rect->is_object()) return 0;
  const auto value = rect->find(name);
  return value != rect->end() && value->is_number_unsigned() ? value->get<std::uint32_t>() : 0;
}

// Searches the whole tree in focus order, so the chosen window can be another window of the
// focused process when the focused one is hidden or too small.
const json* first_window_of(const json& node, std::int64_t pid) {
  if (is_window(node) && pid_of(node) == pid && node.value("visible", false) &&
      dimension(node, "width") >= MIN_FRONT_WINDOW_SIZE && dimension(node, "height") >= MIN_FRONT_WINDOW_SIZE)
    return &node;
  for (const auto* child : children_in_focus_order(node)) {
    if (const auto* found = first_window_of(*child, pid)) return found;
  }
  return nullptr;
}

// Title, mark and urgency changes, which some programs make every second, leave the front as it is.
bool changes_front(const SwayPacket& event) {
  // Workspace events and any other non-window event always make the tree stale.
  if (event.type != (SWAY_EVENT_BIT | WINDOW_EVENT)) return true;
  const auto change = text_field(event.payload, "change");
  // Example: "focus" or "new" returns true, "title" returns false. An unreadable payload gives an
  // empty change, so it counts as a change too.
  return change != "title" && change != "mark" && change != "urgent";
}

}  // namespace

// The function try block catches the type errors that value() and get() throw.
std::optional<FrontWindow> parse_sway_tree(std::string_view tree) try {
  const auto root = json::parse(tree, nullptr, false);
  if (!root.is_object()) return std::nullopt;
  // A focused container stands for the window focused last inside it.
  const auto* focused = find_focused(root);
  // Example: a focused workspace whose focus list starts with a split container, whose own list
  // starts with window 7, ends the walk at window 7.
  while (focused != nullptr) {
    const auto children = children_in_focus_order(*focused);
    if (children.empty()) break;
    focused = children.front();
  }
  // A focused empty workspace stops at a node that is not a window and gives nothing.
  if (focused == nullptr || !is_window(*focused)) return std::nullopt;
  const auto pid = pid_of(*focused);
  if (pid <= 0) return std::nullopt;
  const auto* window = first_window_of(root, pid);
  if (window == nullptr) return std::nullopt;
  FrontWindow front;
  // The node id, or 0 when the node has none.
  front.window_number = window->value("id", std::uint64_t{0});
  front.process_id = pid;
  front.width = dimension(*window, "width");
  front.height = dimension(*window, "height");
  return front;
} catch (const json::exception&) {
  // A field of another type than the IPC gives.
  return std::nullopt;
}

SwayFrontWindowReader::SwayFrontWindowReader(std::filesystem::path socket, std::filesystem::path proc_root)
    : socket_(std::move(socket)), proc_root_(std::move(proc_root)) {}

// Clearing the cache and marking it stale makes the next call reconnect, subscribe again and read
// a fresh tree.
void SwayFrontWindowReader::disconnect() {
  events_.reset();
  requests_.reset();
  tree_stale_ = true;
  front_.reset();
}

Result<void> SwayFrontWindowReader::follow_events() {
  // events_ is set only after the compositor confirms the subscription, so a refused one is tried
  // again on the next call.
  if (!events_) {
    // Subscribed before the tree is read, so that no focus change falls between the two.
    auto events = SwayIpc::connect(socket_);
    if (!events) return fail(events.error());
    auto answer = events->request(SwayMessage::SUBSCRIBE, SUBSCRIPTION);
    if (!answer) return fail(answer.error());
    const auto reply = json::parse(*answer, nullptr, false);
    if (!reply.is_object() || reply.find("success") == reply.end() || reply["success"] != true)
      return fail("subscription refused");
    events_ = std::move(*events);
    // Events sent before the subscription were never seen, so the tree has to be read anew.
    tree_stale_ = true;
  }
  // Reads only packets that are already waiting, so any number of events leads to at most one tree
  // read per call.
  for (;;) {
    auto packet = events_->poll_packet();
    if (!packet) return fail(packet.error());
    if (!*packet) return {};
    if (changes_front(**packet)) tree_stale_ = true;
  }
}

std::optional<FrontWindow> SwayFrontWindowReader::front_window() {
  if (!follow_events()) {
    disconnect();
    return std::nullopt;
  }
  if (tree_stale_) {
    // Requests use their own connection because request() drops the events it reads; on the event
    // connection those events would never mark the tree stale.
    if (!requests_) {
      auto requests = SwayIpc::connect(socket_);
      if (!requests) {
        disconnect();
        return std::nullopt;
      }
      requests_ = std::move(*requests);
    }
    auto tree = requests_->request(SwayMessage::GET_TREE);
    if (!tree) {
      disconnect();
      return std::nullopt;
    }
    ++tree_reads_;
    // An empty result is cached as well and stays until the next event makes the tree stale.
    front_ = parse_sway_tree(*tree);
    tree_stale_ = false;
  }
  if (!front_) return std::nullopt;
  // The cached tree data goes through focused_window_front with proc_root_, and the node id is
  // copied onto whatever it returns.
  auto front = focused_window_front({front_->process_id, front_->width, front_->height}, proc_root_);
  if (front) front->window_number = front_->window_number;
  return front;
}

}  // namespace pelto::services::linux
