#include "agent/agent_end.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <chrono>

#include "window/corvane_window.h"
#include "base/logging.h"
#include "base/process_lifetime.h"
#include "shell/display_loss.h"

namespace pelto {
namespace {

constexpr const char* TARGET = "pelto::agent_end";

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Within LAST_FLUSH_TIME_LIMIT: the senders' calls end first, then the wait for their reports, then the
// wait for the bridge; the process ends before a session manager gives up on it.
constexpr auto SEND_DEADLINE = tasks::LAST_FLUSH_TIME_LIMIT - 1000ms;
constexpr auto REPORT_DEADLINE = tasks::LAST_FLUSH_TIME_LIMIT - 600ms;
constexpr auto BRIDGE_DEADLINE = tasks::LAST_FLUSH_TIME_LIMIT - 300ms;

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT};

int signal_pipe[2] = {-1, -1};

void on_stop_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!write(signal_pipe[1], &byte, 1);
  errno = saved;
}

const char* cause_text(EndCause cause) {
  switch (cause) {
    case EndCause::Terminate: return "SIGTERM received";
    case EndCause::Hangup: return "SIGHUP received";
    case EndCause::Interrupt: return "SIGINT received";
    case EndCause::LostDisplay: return "the connection to the X display is lost";
    case EndCause::LostSessionBus: return "the connection to the session bus is lost";
    case EndCause::Shutdown: return "Shutdown asked in the popup";
  }
  return "unknown cause";
}

// The signal that ended the agent on that way out before it had an orderly end, or 0 for an exit status.
int ending_signal(EndCause cause) {
  switch (cause) {
    case EndCause::Terminate: return SIGTERM;
    case EndCause::Hangup: return SIGHUP;
    case EndCause::Interrupt: return SIGINT;
    // GLib's shared connection raised SIGTERM when the bus went away.
    case EndCause::LostSessionBus: return SIGTERM;
    case EndCause::LostDisplay:
    case EndCause::Shutdown: return 0;
  }
  return 0;
}

void on_session_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<AgentEnd*>(data)->end(EndCause::LostSessionBus);
}

}  // namespace

void AgentEnd::watch_signals() {
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) {
    log::error(TARGET, "Cannot watch the stop signals: {}", std::system_category().message(errno));
    return;
  }
  try {
    std::thread([this] {
      unsigned char number = 0;
      while (read(signal_pipe[0], &number, 1) != 1) {
        if (errno != EINTR) return;
      }
      end(number == SIGHUP ? EndCause::Hangup : number == SIGINT ? EndCause::Interrupt : EndCause::Terminate);
    }).detach();
  } catch (const std::system_error& e) {
    log::error(TARGET, "Cannot watch the stop signals: {}", e.what());
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int number : STOP_SIGNALS) sigaction(number, &action, nullptr);
}

void AgentEnd::set_tasks(std::shared_ptr<tasks::RunningTaskManager> tasks) {
  std::lock_guard lock(mutex_);
  tasks_ = std::move(tasks);
}

void AgentEnd::set_bridge(std::shared_ptr<server::ExtensionBridge> bridge) {
  std::lock_guard lock(mutex_);
  bridge_ = std::move(bridge);
}

void AgentEnd::watch_shell(shell::Application& application) {
  {
    std::lock_guard lock(mutex_);
    application_ = &application;
  }
  application.set_exit_handler([this](int code) {
    // The page's Shutdown asks for status 1; any other status ends at once, as it always did.
    if (code == 1) end(EndCause::Shutdown);
  });
  shell::on_display_lost([this] { end(EndCause::LostDisplay); });
  // The connection that the tray shares; without this GLib would raise SIGTERM when it closes.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(on_session_bus_closed), this);
  }
}

void AgentEnd::end(EndCause cause) {
  if (ending_.exchange(true)) {
    // The first end finishes the process; only a second end on its own thread could wait for ever.
    if (ending_thread_.load() == std::this_thread::get_id()) return;
    for (;;) std::this_thread::sleep_for(1h);
  }
  ending_thread_.store(std::this_thread::get_id());
  const auto start = Clock::now();
  log::info(TARGET, "Ending the agent: {}.", cause_text(cause));

  std::shared_ptr<tasks::RunningTaskManager> tasks;
  std::shared_ptr<server::ExtensionBridge> bridge;
  shell::Application* application = nullptr;
  {
    std::lock_guard lock(mutex_);
    tasks = tasks_;
    bridge = bridge_;
    application = application_;
  }
  if (cause == EndCause::Shutdown && application != nullptr) {
    if (shell::Window* window = application->window(MAIN_WINDOW)) window->hide();
    gdk_display_flush(gdk_display_get_default());
  }
  if (bridge) bridge->stop_soon();
  if (tasks) {
    if (const auto set = tasks->end(tasks::LastFlush{start, start + SEND_DEADLINE})) {
      (void)set->wait(start + REPORT_DEADLINE);
    }
  }
  if (bridge) bridge->wait(start + BRIDGE_DEADLINE);

  if (const int number = ending_signal(cause); number != 0) end_process_by_signal(number);
  end_process(1);
}

}  // namespace pelto
