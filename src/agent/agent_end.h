#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "server/extension_server.h"
#include "shell/application.h"
#include "tasks/task_manager.h"

namespace pelto {

// Why the agent ends.
enum class EndCause { Terminate, Hangup, Interrupt, LostDisplay, LostSessionBus, Shutdown };

// The agent's one way out, whatever the cause: the open usage session ends at that moment, the senders
// send what they hold once, the extension bridge ends and its socket goes, one Info line names the cause,
// and the process ends with the status it always had on that way out; all of it within
// LAST_FLUSH_TIME_LIMIT, whatever the backend does. One object for the life of the process.
class AgentEnd {
 public:
  AgentEnd() = default;
  AgentEnd(const AgentEnd&) = delete;
  AgentEnd& operator=(const AgentEnd&) = delete;

  // From here on SIGTERM, SIGHUP and SIGINT end the agent this way. Their handler only wakes a thread of
  // its own, which does the rest.
  void watch_signals();
  // What the end reaches, once each is running.
  void set_tasks(std::shared_ptr<tasks::RunningTaskManager> tasks);
  void set_bridge(std::shared_ptr<server::ExtensionBridge> bridge);
  // Once the window shell is built: the page's Shutdown (the popup hides at once), the loss of the X display
  // and of the session bus end the agent this way too.
  void watch_shell(shell::Application& application);

  // Never returns, but to a second end on the thread that is ending already.
  void end(EndCause cause);

 private:
  std::mutex mutex_;
  std::shared_ptr<tasks::RunningTaskManager> tasks_;
  std::shared_ptr<server::ExtensionBridge> bridge_;
  shell::Application* application_ = nullptr;
  std::atomic<bool> ending_{false};
  std::atomic<std::thread::id> ending_thread_;
};

}  // namespace pelto
