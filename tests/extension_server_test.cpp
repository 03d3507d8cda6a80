/*
 * Tests the extension bridge server on a Unix socket in a temporary folder. It covers the folder's
 * and socket's modes, what happens to stale or foreign files at their places, refusals of unusable
 * folders, retries and self-checks by serve_proxy, and the answers grpc++ gives to calls a normal
 * client never makes. ExtensionServerTest builds its Paths inside its TempDir and a MyProxyService
 * whose workstation readers are fakes. start runs one server directly, while Serving and the
 * jthreads run serve_proxy until their stop token is requested. raw_http2_call speaks HTTP/2
 * through nghttp2 on a plain socket, and LogCapture records the log lines that the tests count.
 */
#include "server/extension_server.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/proxy_bridge.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace pelto::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedUmask;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
namespace proxy_service = api::proxy::proxy_service;

// The gRPC form /package.Service/Method. Raw calls must spell it out because no stub builds it for
// them.
constexpr const char* PING_PATH = "/io.corvane.extension.ProxyService/Ping";
constexpr const char* STARTING = "Starting internal gRPC server for extension proxy communication.";
// A gRPC length-prefixed message with a zero compression flag and a zero length, that is, an empty
// request. The explicit length of 5 keeps the NUL bytes that a C-string constructor would stop at.
const std::string EMPTY_FRAME("\0\0\0\0\0", 5);

// Keeps only the permission bits, including setuid, setgid and sticky, so results compare directly
// with 0700 and 0600. lstat keeps a symbolic link from being followed.
mode_t mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

bool is_socket_file(const fs::path& file) {
  struct stat st {};
  return lstat(file.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

sockaddr_un unix_address(const fs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sizeof(sun_path) - 1 bytes are copied, so the zeroed last byte stays a terminator. A
  // longer path is cut short.
  socket_path.native().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  return addr;
}

int connect_to(const fs::path& socket_path) {
  const sockaddr_un addr = unix_address(socket_path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Returns -1 both when socket fails, as it does once no descriptor is left, and when connect
  // fails, closing the socket in the latter case. connect_until_no_descriptor_is_left stops on
  // that -1.
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/2 request with prior knowledge, written by hand, for the calls a gRPC client never makes.
struct RawExchange {
  // Headers and trailers land in one list in arrival order, and header() returns the first match.
  // In a trailers-only reply, grpc-status comes in the first block.
  std::vector<std::pair<std::string, std::string>> headers;  // response headers, then trailers
  std::string body;
  bool closed = false;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

// Drives one request through a client nghttp2 session fed by hand: nghttp2 writes frames into
// memory, they are sent on the socket, and bytes read back are fed to it, until the stream closes
// or 10 s pass. A failed connect returns an empty exchange with closed false, which the tests'
// closed checks catch.
RawExchange raw_http2_call(const fs::path& socket_path, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> extra_headers, const std::string& body) {
  RawExchange exchange;
  const int fd = connect_to(socket_path);
  if (fd < 0) return exchange;

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  // Each callback gets the exchange as user data, as given to nghttp2_session_client_new below,
  // and fills it directly.
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen, const uint8_t* value,
                    size_t valuelen, uint8_t, void* user) {
        static_cast<RawExchange*>(user)->headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                                              std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* user) {
        static_cast<RawExchange*>(user)->body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, [](nghttp2_session*, int32_t, uint32_t, void* user) {
    static_cast<RawExchange*>(user)->closed = true;
    return 0;
  });
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &exchange);
  // The session keeps its own copy of the callbacks, so the set can be freed as soon as the
  // session exists.
  nghttp2_session_callbacks_del(callbacks);
  // The client SETTINGS frame is queued first. nghttp2 puts the connection preface before it on
  // the first send, which is prior knowledge without any upgrade.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  // content-type application/grpc and te: trailers are what a gRPC server checks for. Extra
  // headers go after the pseudo-headers, as HTTP/2 requires.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "POST"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path},
      {"content-type", "application/grpc"}, {"te", "trailers"}};
  fields.insert(fields.end(), extra_headers.begin(), extra_headers.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // Holds the body and how much of it nghttp2 has taken. It lives on this frame until the loop
  // ends, since nghttp2 calls the read callback while it sends.
  struct Source {
    const std::string& body;
    std::size_t sent = 0;
  } source{body};
  nghttp2_data_provider provider{};
  provider.source.ptr = &source;
  provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* src, void*) -> ssize_t {
    auto* s = static_cast<Source*>(src->ptr);
    // Hands out at most length bytes per call and sets EOF once all is taken. An empty body gives
    // a single empty DATA frame carrying END_STREAM, as for "no request frame". The 30-byte gzip
    // frame goes out in one call.
    const std::size_t n = std::min(length, s->body.size() - s->sent);
    std::copy_n(s->body.data() + s->sent, n, buf);
    s->sent += n;
    if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &provider, nullptr);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each round flushes everything nghttp2 has queued, waits up to 100 ms for input and feeds what
  // arrived. A short send, a closed or failed read, or a rejected input ends the loop early.
  while (!exchange.closed && std::chrono::steady_clock::now() < deadline) {
    const uint8_t* out = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &out)) > 0;) {
      if (send(fd, out, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout goes round again, so frames queued meanwhile, such as a SETTINGS acknowledgement,
    // still get sent before the deadline.
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t in[16384];
    const ssize_t got = recv(fd, in, sizeof(in), 0);
    if (got <= 0) break;
    if (nghttp2_session_mem_recv(session, in, static_cast<size_t>(got)) < 0) break;
  }
  nghttp2_session_del(session);
  close(fd);
  return exchange;
}

// A bridge in a temporary folder whose workstation readers are fakes.
class ExtensionServerTest : public ::testing::Test {
 protected:
  // A new service on each call, its fake workstation factory bound to the fixture's current paths,
  // so tests that change paths before starting get a service for the new place.
  std::shared_ptr<api::proxy::MyProxyService> service() const {
    return std::make_shared<api::proxy::MyProxyService>(paths, testing::fake_workstation_factory(paths));
  }

  Result<std::unique_ptr<ExtensionServer>> start() { return ExtensionServer::start(paths, service()); }

  // A fresh stub per ping, so that a ping after a server was replaced reaches whatever is bound at
  // the socket now.
  grpc::Status ping() const {
    auto stub = testing::proxy_stub(paths.proxy_socket());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    proxy_service::PingResponse response;
    return stub->Ping(&context, {}, &response);
  }

  // Whether the server answers a ping within the time, asked every 50 ms.
  bool answers_within(std::chrono::seconds wait) const {
    return testing::poll_until([&] { return ping().ok(); }, wait, 50ms);
  }

  TempDir dir;
  // Members are built in declaration order, so dir exists before these paths are taken inside it.
  Paths paths = testing::bridge_paths(dir);
};

TEST_F(ExtensionServerTest, FolderAndSocketAreTheUsersAloneWhateverTheUmask) {
  // A mask of 0 would leave new files open to everyone, and 077 closes them to others. The modes
  // must come out as 0700 and 0600 either way.
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // Removed on each round so that the second start meets no folder from the first.
    fs::remove_all(paths.proxy_folder);
    std::unique_ptr<ExtensionServer> server;
    {
      // The umask applies only while start runs and is restored when the scope ends, before the
      // checks.
      const ScopedUmask umask(mask);
      auto started = start();
      ASSERT_TRUE(started) << started.error();
      server = std::move(*started);
    }
    EXPECT_EQ(mode_of(paths.proxy_folder), 0700u);
    EXPECT_TRUE(is_socket_file(paths.proxy_socket()));
    EXPECT_EQ(mode_of(paths.proxy_socket()), 0600u);
    EXPECT_TRUE(ping().ok());
  }
}

TEST_F(ExtensionServerTest, MissingParentsAreCreatedAndAnOpenFolderIsClosed) {
  // Several missing levels to create, then below an existing 0777 folder that start must narrow to
  // 0700.
  paths.proxy_folder = dir / "run" / "user" / "corvane";
  auto server = start();
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(mode_of(paths.proxy_folder), 0700u);
  EXPECT_TRUE(ping().ok());

  paths.proxy_folder = dir / "open";
  fs::create_directory(paths.proxy_folder);
  fs::permissions(paths.proxy_folder, fs::perms(0777));
  // The new server starts while the first still runs. Its folder differs, so the two do not
  // collide, and the assignment then ends the first.
  server = start();
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(mode_of(paths.proxy_folder), 0700u);
  EXPECT_TRUE(ping().ok());
}

TEST_F(ExtensionServerTest, WhateverIsAtTheSocketsPlaceIsReplaced) {
  // The socket of an earlier run that ended without removing it: bound, then left behind.
  fs::create_directory(paths.proxy_folder);
  {
    const sockaddr_un addr = unix_address(paths.proxy_socket());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding creates the socket file, and closing the descriptor leaves that file in place with
    // nothing listening behind it.
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  ASSERT_TRUE(is_socket_file(paths.proxy_socket()));
  auto server = start();
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(ping().ok());

  // reset ends the server, which removes its socket as AnEndedServerTakesItsSocketAlong checks, so
  // the file written next is all that stands at that place.
  server->reset();
  write_file(paths.proxy_socket(), "not a socket");
  server = start();
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(is_socket_file(paths.proxy_socket()));
  EXPECT_TRUE(ping().ok());
}

TEST_F(ExtensionServerTest, TheAgentStartedLastAnswers) {
  auto first = start();
  ASSERT_TRUE(first);
  std::atomic<int> second_calls = 0;
  // Started while the first still serves, at the same path. second_calls counts only this
  // service's factory, so a count of 1 shows the call went to the second server.
  auto second = ExtensionServer::start(
      paths, std::make_shared<api::proxy::MyProxyService>(paths, [&](PeltoSettings s, services::Configuration c) {
        ++second_calls;
        return testing::fake_workstation_service(paths, std::move(s), std::move(c));
      }));
  ASSERT_TRUE(second) << second.error();
  write_file(paths.configuration_file(), R"({"ApiKey":"k","Structure":"s","Team":"t"})");
  auto stub = testing::proxy_stub(paths.proxy_socket());
  grpc::ClientContext context;
  proxy_service::GetExtensionConfigurationResponse response;
  ASSERT_TRUE(stub->GetExtensionConfiguration(&context, {}, &response).ok());
  EXPECT_EQ(second_calls, 1);
}

TEST_F(ExtensionServerTest, AnEndedServerTakesItsSocketAlong) {
  auto server = start();
  ASSERT_TRUE(server) << server.error();
  server->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths.proxy_socket())));
}

// The bridge as the agent runs it: its end takes the socket along, and it is not started again.
TEST_F(ExtensionServerTest, TheAgentsBridgeEndsWithItsSocketWhenAsked) {
  auto bridge = ExtensionBridge::start(paths);
  ASSERT_TRUE(answers_within(10s));
  // stop_soon only asks. wait blocks until the bridge has ended or the deadline passes, and only
  // then is the socket checked.
  bridge->stop_soon();
  bridge->wait(std::chrono::steady_clock::now() + 5s);
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths.proxy_socket())));
}

// What must be refused and what must stay as it was.
struct Refusal {
  const char* what;
  std::function<void(const fs::path& folder, const fs::path& elsewhere)> arrange;
  const char* why;
};

// Serves the bridge on a thread of its own, trying again every 100 ms while it cannot start.
class Serving {
 public:
  // paths and service are captured by value, so the thread keeps its own copies. The jthread's
  // destructor requests stop and joins, so leaving a Serving's scope ends serving before the
  // checks that follow.
  Serving(const Paths& paths, std::shared_ptr<api::proxy::MyProxyService> service)
      : thread_([paths, service](std::stop_token stop) {
          serve_proxy(paths, service, SelfCheck{.interval = 100ms, .deadline = 1s, .retry = 100ms}, stop);
        }) {}

 private:
  std::jthread thread_;
};

TEST_F(ExtensionServerTest, UnusableFolderKeepsTheServerDownAndTouchesNothing) {
  std::vector<Refusal> refusals = {
      {"a link to a folder",
       [](const fs::path& folder, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, folder); },
       "it is a symbolic link"},
      {"a dangling link",
       [](const fs::path& folder, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "nowhere", folder); },
       "it is a symbolic link"},
      {"a file", [](const fs::path& folder, const fs::path&) { write_file(folder, "x"); }, "it is not a directory"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    TempDir place;
    paths.proxy_folder = place / "corvane";
    const fs::path elsewhere = place / "target";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755));
    refusal.arrange(paths.proxy_folder, elsewhere);
    // Taken with lstat, so for the links it is the link's own mode, which must stay unchanged.
    const mode_t folder_mode_before = mode_of(paths.proxy_folder);

    LogCapture log;
    {
      const Serving serving(paths, service());
      // At a 100 ms retry, 600 ms allows several tries, yet the error must be logged once.
      std::this_thread::sleep_for(600ms);
    }
    const std::string error = "ERROR pelto::server::extension_server Cannot use " + paths.proxy_folder.string() +
                              ": " + refusal.why;
    EXPECT_EQ(log.count(error), 1u) << "told once, however often it is tried";
    EXPECT_EQ(log.count("ERROR"), 1u) << ::testing::PrintToString(log.records());
    EXPECT_EQ(mode_of(paths.proxy_folder), folder_mode_before);
    // elsewhere must keep its 0755 and stay empty, so the server neither followed the link to
    // change the target's mode nor put a socket inside it.
    EXPECT_EQ(mode_of(elsewhere), 0755u);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(is_socket_file(paths.proxy_socket()));
  }
}

// Another local user who made the folder before the agent would otherwise keep the bridge down for the
// whole session.
TEST_F(ExtensionServerTest, AFolderOfAnotherUserIsTriedAgainUntilItIsGone) {
  // Only root can hand the folder to nobody, because chown by anyone else fails.
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to arrange";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  fs::create_directory(paths.proxy_folder);
  fs::permissions(paths.proxy_folder, fs::perms(0755));
  ASSERT_EQ(chown(paths.proxy_folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  LogCapture log;
  const Serving serving(paths, service());
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(ping().ok());
  const std::string refused = "ERROR pelto::server::extension_server Cannot use " + paths.proxy_folder.string() +
                              ": it belongs to nobody (uid " + std::to_string(nobody->pw_uid) + ")";
  // Exactly the start line and one refusal, although tries ran every 100 ms for 600 ms.
  EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO pelto::server::extension_server " + std::string(STARTING),
                                                     refused}));

  // Its owner takes it away; the next try serves.
  fs::remove(paths.proxy_folder);
  ASSERT_TRUE(answers_within(10s));
  EXPECT_EQ(mode_of(paths.proxy_folder), 0700u);
  struct stat folder {};
  ASSERT_EQ(stat(paths.proxy_folder.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, geteuid());
  // Past several 100 ms self-check intervals, a bridge that serves must add only its one line
  // saying it serves.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO pelto::server::extension_server " + std::string(STARTING),
                                                     refused,
                                                     "INFO pelto::server::extension_server The extension server "
                                                     "serves on " + paths.proxy_socket().string() + " now."}));
}

TEST_F(ExtensionServerTest, UnbindableSocketKeepsTheServerDownAndTheProcessGoesOn) {
  // A 120-character folder name pushes the socket path past the 108 bytes of sun_path on Linux, so
  // bind fails with ENAMETOOLONG.
  paths.proxy_folder = dir / std::string(120, 'd');
  LogCapture log;
  {
    const Serving serving(paths, service());
    std::this_thread::sleep_for(400ms);
  }
  // back() requires the bind error to be the last line logged, after the start message.
  EXPECT_EQ(log.records().back(), "ERROR pelto::server::extension_server Cannot bind unix:" +
                                      paths.proxy_socket().string() + ": File name too long");
  EXPECT_EQ(log.count("ERROR"), 1u);

  // The failure stays with the bridge: another one starts in this same process.
  paths.proxy_folder = dir / "corvane";
  auto server = start();
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(ping().ok());
}

int open_descriptors() {
  // Counts the entries of /proc/self/fd, which include the descriptor the iterator itself holds
  // open while it reads.
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Connections to the socket until no descriptor is left, each waiting in the listener's queue or accepted.
std::vector<int> connect_until_no_descriptor_is_left(const fs::path& socket_path) {
  std::vector<int> connections;
  // Stops at the first -1. Pending connects wait in the listener's backlog, so connect succeeds
  // without the server accepting, until this process runs out of descriptors.
  for (int fd; (fd = connect_to(socket_path)) >= 0;) connections.push_back(fd);
  return connections;
}

TEST_F(ExtensionServerTest, ServerSilencedByAShortageOfDescriptorsIsStartedAgain) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' type checks open a pipe of their own; in a process short of descriptors they report
  // sound objects as broken. The plain build runs this.
  GTEST_SKIP() << "a shortage of descriptors misleads the sanitizers";
#endif
  LogCapture log;
  std::jthread serving([this](std::stop_token stop) {
    // Positional fields, in the order the designated initializers above show: interval 200 ms,
    // deadline 2 s.
    serve_proxy(paths, service(), SelfCheck{200ms, 2s}, stop);
  });
  ASSERT_TRUE(answers_within(10s));

  // A shortage while connections pour in: the listener's next accept finds no descriptor. Each spare one
  // given back goes to a new connection at once, so that the listener finds none either.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> spare;
  // Four descriptors held back, to be closed one at a time below so that each freed slot is taken
  // at once by a new connection.
  for (int i = 0; i < 4; ++i) spare.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  rlimit short_limit = limit;
  // Only 100 above what is open now, for example 140 when 40 are open. Connections then use up the
  // descriptors of the whole process, server included, quickly. The hard limit stays as it was, so
  // the old soft limit can be restored.
  short_limit.rlim_cur = static_cast<rlim_t>(open_descriptors() + 100);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &short_limit), 0);
  std::vector<int> connections = connect_until_no_descriptor_is_left(paths.proxy_socket());
  for (const int fd : spare) {
    close(fd);
    const auto more = connect_until_no_descriptor_is_left(paths.proxy_socket());
    connections.insert(connections.end(), more.begin(), more.end());
    std::this_thread::sleep_for(100ms);
  }
  // All connections close before the limit is restored, which frees the descriptors the server
  // needs to start anew.
  for (const int fd : connections) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  // The shortage has passed; the server answers again once its self-check has started it anew.
  EXPECT_TRUE(answers_within(20s));
  const std::string starting = "INFO pelto::server::extension_server Starting internal gRPC server for extension "
                               "proxy communication.";
  // Two start lines, one from the first serve and one after the self-check found no answer, and
  // the ERROR line just once.
  EXPECT_EQ(log.count(starting), 2u);
  EXPECT_EQ(log.count("ERROR pelto::server::extension_server The extension server does not answer (Ping gave "
                      "status "),
            1u)
      << ::testing::PrintToString(log.records());
}

TEST_F(ExtensionServerTest, SelfCheckLeavesAServerThatAnotherAgentReplaced) {
  LogCapture log;
  std::jthread serving([this](std::stop_token stop) {
    serve_proxy(paths, service(), SelfCheck{100ms, 1s}, stop);
  });
  ASSERT_TRUE(answers_within(10s));
  // The agent started later took the path and has ended since: the path leads nowhere.
  fs::remove(paths.proxy_socket());
  write_file(paths.proxy_socket(), "left by another agent");
  std::this_thread::sleep_for(600ms);
  // After six 100 ms self-check intervals, the file must be untouched and no error logged.
  EXPECT_EQ(read_file(paths.proxy_socket()), "left by another agent");
  EXPECT_EQ(log.count("ERROR"), 0u) << ::testing::PrintToString(log.records());
}

TEST_F(ExtensionServerTest, OtherMethodsAreUnimplemented) {
  auto server = start();
  ASSERT_TRUE(server);
  const auto channel = testing::socket_channel(paths.proxy_socket());
  // A method the service lacks, Ping spelled in lower case, another service's method and the
  // health check must all get UNIMPLEMENTED with an empty reply.
  for (const char* method : {"/io.corvane.extension.ProxyService/GetConfiguration",
                             "/io.corvane.extension.ProxyService/ping", "/corvane.PeltoService/Authenticate",
                             "/grpc.health.v1.Health/Check"}) {
    SCOPED_TRACE(method);
    const auto [status, reply] = testing::raw_unary_call(channel, method, "");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(reply, "");
  }

  // Done by hand as well to see the raw reply: HTTP 200, grpc-status 12 (UNIMPLEMENTED), no
  // grpc-message and no body.
  const RawExchange raw = raw_http2_call(paths.proxy_socket(), "/corvane.PeltoService/Authenticate", {}, EMPTY_FRAME);
  EXPECT_TRUE(raw.closed);
  EXPECT_EQ(raw.header(":status"), "200");
  EXPECT_EQ(raw.header("content-type"), "application/grpc");
  EXPECT_EQ(raw.header("grpc-status"), "12");
  EXPECT_EQ(raw.header("grpc-message"), std::nullopt);
  EXPECT_EQ(raw.body, "");
}

// Calls that no well-behaved client makes get grpc++'s own answers: it refuses a missing or unreadable
// request message and every compression, and reads a compressed flag or an encoding it does not know as
// no compression at all. A reply that offers encodings offers identity alone; a refusal ends the stream
// in its first header block, where grpc++ offers none.
TEST_F(ExtensionServerTest, MalformedCallsGetTheLibrarysStatusCodes) {
  auto server = start();
  ASSERT_TRUE(server);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const char* grpc_status;
  };
  // "hello" compressed by gzip and by deflate.
  const std::string gzip_frame("\1\0\0\0\x19\x1f\x8b\x08\0\0\0\0\0\0\x03\xcb\x48\xcd\xc9\xc9\x07\0\x86\xa6\x10\x36\x05\0\0\0", 30);
  const std::string deflate_frame("\1\0\0\0\x0d\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\0\x06\x2c\x02\x15", 18);
  // The expected statuses are gRPC codes: 0 is OK, 13 is INTERNAL for a missing or unreadable
  // message, and 12 is UNIMPLEMENTED for a compression.
  const Case cases[] = {
      {"well formed", {}, EMPTY_FRAME, "0"},
      {"no request frame", {}, "", "13"},
      {"frame that is not a message", {}, std::string("\0\0\0\0\2\x0a\x05", 7), "13"},
      {"compressed frame without an encoding", {}, std::string("\1\0\0\0\2\x78\x01", 7), "0"},
      {"unknown encoding", {{"grpc-encoding", "snappy-9"}}, EMPTY_FRAME, "0"},
      {"gzip", {{"grpc-encoding", "gzip"}}, gzip_frame, "12"},
      {"deflate", {{"grpc-encoding", "deflate"}}, deflate_frame, "12"},
      {"gzip, sent uncompressed", {{"grpc-encoding", "gzip"}}, EMPTY_FRAME, "12"},
      {"a client that takes gzip replies", {{"grpc-accept-encoding", "gzip, deflate"}}, EMPTY_FRAME, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawExchange raw = raw_http2_call(paths.proxy_socket(), PING_PATH, c.headers, c.body);
    EXPECT_TRUE(raw.closed);
    EXPECT_EQ(raw.header(":status"), "200");
    EXPECT_EQ(raw.header("content-type"), "application/grpc");
    EXPECT_EQ(raw.header("grpc-status"), c.grpc_status);
    // A missing header counts as identity, so a reply that offers no encodings passes as well.
    EXPECT_EQ(raw.header("grpc-accept-encoding").value_or("identity"), "identity");
    if (std::string(c.grpc_status) == "12") {
      // Every case expecting 12 has grpc-encoding as its first header, so front() holds the
      // encoding named in the message.
      const std::string& encoding = c.headers.front().second;
      EXPECT_EQ(raw.header("grpc-message"), "Compression algorithm '" + encoding + "' is disabled.");
    }
    EXPECT_EQ(raw.header("grpc-encoding").value_or("identity"), "identity");
  }
  // The troubles of one client leave the server serving the next.
  EXPECT_TRUE(ping().ok());
}

TEST_F(ExtensionServerTest, AnHttp1ClientIsNotServed) {
  auto server = start();
  ASSERT_TRUE(server);
  const int fd = connect_to(paths.proxy_socket());
  ASSERT_GE(fd, 0);
  // A plain HTTP/1.1 request with no HTTP/2 preface.
  const std::string request = std::string("POST ") + PING_PATH + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  // Reads until the server closes the connection or stays silent for 5 s.
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 5000) > 0;) {
    char buffer[512];
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  // rfind with position 0 tests for a prefix: the reply must not begin with an HTTP/1.1 status
  // line. An empty reply passes too.
  EXPECT_NE(reply.rfind("HTTP/1.1", 0), 0u) << reply;
  EXPECT_TRUE(ping().ok());
}

}  // namespace
}  // namespace pelto::server
