/*
 * Gives the tests of one process a shared release server, found or started by the first successful
 * releaseServer() call and kept in a function-local State. It uses the folder named in the
 * environment, or else runs python3 with a temporary state folder where the platform allows it.
 * Both ways go through attach(), which reads the ports file. A server started here runs until
 * stopStartedReleaseServer() is called.
 */
#include "support/download_server.h"

#include <memory>
#include <optional>
#include <string>

#include "core/path.h"
#include "platform/platform.h"
#include "support/support_process.h"
#include "support/support_tempdir.h"

namespace lumaret::testing {
namespace {

// At most one of server and failure is filled. Both are empty before the first attempt and again
// after a running server of our own was stopped, so the next call starts over.
struct State {
  std::optional<ReleaseServer> server;
  std::unique_ptr<TempDir> ownDir;  ///< set when this process started the server
  std::string failure;
};

State& state() {
  static State s;
  return s;
}

std::string scriptPath() {
  // Named by the build: __FILE__ is mapped to a relative path (reproducible builds, compiler
  // caches), which would not resolve from the test's working folder.
  return LUMARET_RELEASE_SERVER_SCRIPT;
}

// The key includes the "=" and must begin the line, so "proxy" reads 8080 from "proxy=8080" but
// passes over "auth_proxy=8081". A name without a line gives 0, which attach() treats as missing.
int portOf(std::string_view ports, std::string_view name) {
  std::string key = std::string(name) + "=";
  for (std::size_t pos = 0; pos < ports.size();) {
    std::size_t end = ports.find('\n', pos);
    if (end == std::string_view::npos) end = ports.size();
    std::string_view line = ports.substr(pos, end - pos);
    if (line.starts_with(key)) return std::stoi(std::string(line.substr(key.size())));
    pos = end + 1;
  }
  return 0;
}

bool attach(const std::string& dir, std::string* whyNot) {
  auto ports = platform::readFile(joinPath(dir, "ports"));
  if (!ports) {
    *whyNot = "release server state unreadable: " + ports.error().message();
    return false;
  }
  ReleaseServer server;
  server.stateDir = dir;
  server.caFile = joinPath(dir, "ca.pem");
  server.httpsPort = portOf(*ports, "https");
  server.wrongNamePort = portOf(*ports, "wrong_name");
  server.proxyPort = portOf(*ports, "proxy");
  server.authProxyPort = portOf(*ports, "auth_proxy");
  server.tlsProxyPort = portOf(*ports, "tls_proxy");
  if (server.httpsPort == 0 || server.wrongNamePort == 0 || server.proxyPort == 0 ||
      server.authProxyPort == 0 || server.tlsProxyPort == 0) {
    *whyNot = "release server ports file incomplete: " + *ports;
    return false;
  }
  // Stored only once all five ports are known, so callers never see a half-filled server.
  state().server = std::move(server);
  return true;
}

}  // namespace

std::string releaseServerBytes(std::size_t count) {
  std::string out(count, '\0');
  // The bytes run 3, 10, 17 and so on, and wrap at i = 37, where 262 % 256 gives 6.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>((i * 7 + 3) % 256);
  return out;
}

std::string ReleaseServer::proxyLog() const {
  auto log = platform::readFile(joinPath(stateDir, "proxy.log"));
  return log ? *log : std::string();
}

bool releaseServerNeedsFixture() {
  return kNativePathStyle != PathStyle::kPosix &&
         platform::envVar("LUMARET_RELEASE_SERVER_DIR").empty();
}

const ReleaseServer* releaseServer(std::string* whyNot) {
  State& s = state();
  if (s.server) return &*s.server;
  // A failure sticks: later calls repeat the reason without another attempt.
  if (!s.failure.empty()) {
    *whyNot = s.failure;
    return nullptr;
  }
  if (std::string dir = platform::envVar("LUMARET_RELEASE_SERVER_DIR"); !dir.empty()) {
    if (!attach(dir, &s.failure)) *whyNot = s.failure;
    return s.server ? &*s.server : nullptr;
  }
  if (releaseServerNeedsFixture()) {
    s.failure = "no release server: run through CTest, whose fixture starts one";
    *whyNot = s.failure;
    return nullptr;
  }
  s.ownDir = std::make_unique<TempDir>();
  auto run =
      testing::runChild("python3", {scriptPath(), "start", "--state-dir", s.ownDir->path()},
                        platform::ProcessOptions{.captureStdout = true, .mergeStderr = true});
  if (!run || run->exitCode != 0) {
    s.failure = "release server did not start: " + (run ? run->output : run.error().message());
  } else {
    attach(s.ownDir->path(), &s.failure);
  }
  if (!s.server) {
    // Also covers a server that started but could not be attached to; s.failure survives the call.
    stopStartedReleaseServer();
    *whyNot = s.failure;
    return nullptr;
  }
  return &*s.server;
}

void stopStartedReleaseServer() {
  State& s = state();
  if (!s.ownDir) return;
  (void)platform::runProcess("python3", {scriptPath(), "stop", "--state-dir", s.ownDir->path()});
  // The stop command takes its folder from ownDir, so this comes after it. Resetting server
  // invalidates the pointers that releaseServer() returned.
  s.ownDir.reset();
  s.server.reset();
}

}  // namespace lumaret::testing
