#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "services/linux/sway_ipc.h"
#include "services/platform.h"

namespace pelto::services::linux {

// The front window of an IPC tree (GET_TREE): the process of the focused window, and that process's
// first visible window of at least 50 × 50 in focus order, most recent first. Only the window number
// (the node id), the process id and the size are filled in. Nothing when no window has the focus or the
// text is not a tree.
std::optional<FrontWindow> parse_sway_tree(std::string_view tree);

// The front window of a Sway session (or another compositor of the i3-compatible IPC), over two
// connections to its socket: one subscribed to window and workspace events, which says when to read the
// tree again on the other. A lost connection is opened again at the next read.
class SwayFrontWindowReader final : public FrontWindowReader {
 public:
  explicit SwayFrontWindowReader(std::filesystem::path socket, std::filesystem::path proc_root = "/proc");

  std::optional<FrontWindow> front_window() override;

  // Trees read so far: one at the start and one per batch of events.
  std::uint64_t tree_reads() const { return tree_reads_; }

 private:
  [[nodiscard]] Result<void> follow_events();
  void disconnect();

  std::filesystem::path socket_;
  std::filesystem::path proc_root_;
  std::optional<SwayIpc> events_;
  std::optional<SwayIpc> requests_;
  bool tree_stale_ = true;
  std::optional<FrontWindow> front_;
  std::uint64_t tree_reads_ = 0;
};

}  // namespace pelto::services::linux
