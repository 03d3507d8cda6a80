#include "server/extension_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <grpcpp/create_channel_posix.h>

#include "base/folders.h"
#include "base/logging.h"

namespace pelto::server {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "pelto::server::extension_server";
constexpr const char* STARTING = "Starting internal gRPC server for extension proxy communication.";

std::string os_error(int error) { return std::system_category().message(error); }

// The socket's address; false when the path does not fit in one.
bool socket_address(const fs::path& socket_path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof(addr.sun_path)) return false;
  socket_path.native().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  return true;
}

// Both ends of a bridge connection: no bandwidth probes, whose pings and 100 ms timers after each read
// size flow-control windows for transfers that the bridge's few small messages never make.
constexpr std::pair<const char*, int> LOCAL_CONNECTION_ARGUMENTS[] = {{GRPC_ARG_HTTP2_BDP_PROBE, 0}};

// One thread waits for requests, without a timeout: a poller that times out only waits again, and a
// shutdown wakes it anyway. Each request hands the waiting on to a new thread, so requests still run at once.
constexpr int POLLERS = 1;
constexpr int POLL_TIMEOUT_MS = std::numeric_limits<int>::max();

// Why the socket cannot be bound, found by trying it ourselves once gRPC has failed to.
std::string bind_failure(const fs::path& socket_path) {
  const std::string address = "unix:" + socket_path.string();
  sockaddr_un addr{};
  if (!socket_address(socket_path, addr)) return "Cannot bind " + address + ": " + os_error(ENAMETOOLONG);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "Cannot bind " + address + ": " + os_error(errno);
  std::string failure = "Cannot start the gRPC server on " + address + ".";
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    failure = "Cannot bind " + address + ": " + os_error(errno);
  } else {
    unlink(socket_path.c_str());
  }
  close(fd);
  return failure;
}

// The same file: a socket made again at the same path may get the freed inode's number, not its change time.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

Result<void> prepare_proxy_folder(const fs::path& folder) {
  const auto cannot_use = [&](const std::string& why) { return fail("Cannot use " + folder.string() + ": " + why); };
  // Whatever is already there, folder or not, is judged below.
  const auto made = create_folders(folder, PROXY_FOLDER_MODE);
  struct stat seen {};
  if (lstat(folder.c_str(), &seen) != 0) return cannot_use(made ? os_error(errno) : made.error());
  if (S_ISLNK(seen.st_mode)) return cannot_use("it is a symbolic link");
  if (!S_ISDIR(seen.st_mode)) return cannot_use("it is not a directory");
  if (seen.st_uid != geteuid()) return cannot_use("it belongs to " + describe_user(seen.st_uid));

  // The mode is set through a descriptor of the very directory that was checked, so a swap in between
  // cannot redirect it.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return cannot_use(os_error(errno));
  struct stat opened {};
  int error = 0;
  if (fstat(fd, &opened) != 0) {
    error = errno;
  } else if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    close(fd);
    return cannot_use("it was replaced while being checked");
  } else if (fchmod(fd, PROXY_FOLDER_MODE) != 0) {
    error = errno;
  }
  close(fd);
  if (error != 0) return cannot_use(os_error(error));
  return {};
}

Result<std::unique_ptr<ExtensionServer>> ExtensionServer::start(const Paths& paths,
                                                                std::shared_ptr<api::proxy::MyProxyService> service) {
  if (auto ready = prepare_proxy_folder(paths.proxy_folder); !ready) return fail(ready.error());

  const fs::path socket_path = paths.proxy_socket();
  unlink(socket_path.c_str());

  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket_path.string(), grpc::InsecureServerCredentials());
  builder.RegisterService(service.get());
  // Nothing is compressed either way: a compressed request is refused, and replies offer identity alone.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  for (const auto& [name, value] : LOCAL_CONNECTION_ARGUMENTS) builder.AddChannelArgument(name, value);
  builder.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, POLLERS);
  builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, POLLERS);
  builder.SetSyncServerOption(grpc::ServerBuilder::CQ_TIMEOUT_MSEC, POLL_TIMEOUT_MS);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return fail(bind_failure(socket_path));
  // Until now the folder's mode kept everyone else away from the socket.
  struct stat socket_file {};
  if (chmod(socket_path.c_str(), PROXY_SOCKET_MODE) != 0 || lstat(socket_path.c_str(), &socket_file) != 0) {
    const int error = errno;
    server->Shutdown();
    return fail("Cannot restrict " + socket_path.string() + ": " + os_error(error));
  }
  return std::unique_ptr<ExtensionServer>(
      new ExtensionServer(std::move(service), std::move(server), socket_path, socket_file));
}

ExtensionServer::~ExtensionServer() { shutdown(); }

void ExtensionServer::shutdown() {
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  struct stat now {};
  if (lstat(socket_path_.c_str(), &now) == 0 && same_file(now, socket_file_)) unlink(socket_path_.c_str());
}

std::optional<std::string> ExtensionServer::silence(std::chrono::milliseconds deadline) const {
  // The same shortage would fail the check's own connection, which says nothing of the server.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // A connection of its own, made anew each time, so that the check goes through the listener; a channel
  // on it has no name to resolve, no address to pick and no reconnection to time.
  sockaddr_un addr{};
  std::optional<std::string> why;
  if (!socket_address(socket_path_, addr)) {
    why = "Cannot connect: " + os_error(ENAMETOOLONG);
  } else if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    why = "Cannot connect: " + os_error(errno);
  }
  if (why) {
    close(fd);
  } else {
    grpc::ChannelArguments args;
    for (const auto& [name, value] : LOCAL_CONNECTION_ARGUMENTS) args.SetInt(name, value);
    const auto stub = api::proxy::proxy_service::ProxyService::NewStub(
        grpc::CreateCustomInsecureChannelFromFd("unix:" + socket_path_.string(), fd, args));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    api::proxy::proxy_service::PingResponse response;
    const grpc::Status status = stub->Ping(&context, {}, &response);
    if (status.ok()) return std::nullopt;
    why = "Ping gave status " + std::to_string(status.error_code()) + ": " + status.error_message();
  }
  // Another agent started later owns the path now, or did until it ended; this server is out of reach by
  // design. Looked at after the Ping, so that a change of owner while it was asked is seen too.
  struct stat now {};
  if (lstat(socket_path_.c_str(), &now) != 0 || !same_file(now, socket_file_)) return std::nullopt;
  return why;
}

void serve_proxy(const Paths& paths, std::shared_ptr<api::proxy::MyProxyService> service, SelfCheck check,
                 std::stop_token stop) {
  log::info(TARGET, STARTING);
  std::unique_ptr<ExtensionServer> running;
  std::string last_failure;
  const auto try_to_start = [&] {
    auto started = ExtensionServer::start(paths, service);
    if (!started) {
      // Tried again at every retry, told once for each new reason.
      if (started.error() != last_failure) log::error(TARGET, "{}", started.error());
      last_failure = started.error();
      return;
    }
    running = std::move(*started);
    if (!last_failure.empty()) log::info(TARGET, "The extension server serves on {} now.", paths.proxy_socket().string());
    last_failure.clear();
  };
  try_to_start();
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, running ? check.interval : check.retry, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (running) {
      const auto silent = running->silence(check.deadline);
      if (!silent) continue;
      log::error(TARGET, "The extension server does not answer ({}); starting it again.", *silent);
      log::info(TARGET, STARTING);
      running.reset();
      last_failure.clear();
    }
    try_to_start();
  }
}

std::shared_ptr<ExtensionBridge> ExtensionBridge::start(const Paths& paths) {
  auto bridge = std::make_shared<ExtensionBridge>();
  try {
    std::thread([paths, bridge, stop = bridge->stop_.get_token()] {
      try {
        serve_proxy(paths, std::make_shared<api::proxy::MyProxyService>(paths), SelfCheck{}, stop);
      } catch (const std::exception& e) {
        log::error(TARGET, "The extension server stopped: {}", e.what());
      }
      std::lock_guard lock(bridge->mutex_);
      bridge->done_ = true;
      bridge->ended_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    log::error(TARGET, "Cannot start the extension server: {}", e.what());
    bridge->done_ = true;
  }
  return bridge;
}

void ExtensionBridge::stop_soon() { stop_.request_stop(); }

void ExtensionBridge::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ended_.wait_until(lock, deadline, [&] { return done_; });
}

void start_proxy_grpc_server(const Paths& paths) {
  try {
    serve_proxy(paths, std::make_shared<api::proxy::MyProxyService>(paths), SelfCheck{}, std::stop_token{});
  } catch (const std::exception& e) {
    log::error(TARGET, "The extension server stopped: {}", e.what());
  }
}

}  // namespace pelto::server
