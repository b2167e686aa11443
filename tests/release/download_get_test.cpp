// getBytes against a real HTTPS server on loopback (tests/support/release_server.py), including
// hostile answers: redirects, wrong statuses, oversize and lying bodies, slow bodies, a
// certificate for another name, and a CONNECT proxy taken from the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/path.h"
#include "core/texts.h"
#include "platform/platform.h"
#include "release/download.h"
#include "release/file_download.h"
#include "support/download_server.h"
#include "support/no_proxy_cases.h"
#include "support/support_env.h"
#include "support/support_tempdir.h"

#ifdef _WIN32
#include "platform/windows/winhttp_proxy.h"
#include "support/support_process.h"
#endif

namespace lumaret {
namespace {

using std::chrono::milliseconds;

class StopStartedServer : public ::testing::Environment {
 public:
  void TearDown() override { testing::stopStartedReleaseServer(); }
};
[[maybe_unused]] ::testing::Environment* const kStopServer =
    ::testing::AddGlobalTestEnvironment(new StopStartedServer);

class DownloadGet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    server_ = testing::releaseServer(&whyNot);
    if (server_ == nullptr) {
      if (testing::releaseServerNeedsFixture()) GTEST_SKIP() << whyNot;
      FAIL() << whyNot;
    }
    settings_.releaseHost = server_->releaseHost();
    settings_.timeout = milliseconds(20'000);
    settings_.extraCaFile = server_->caFile;
  }

  Result<std::string> get(std::string_view path, std::int64_t max = 1'048'576) {
    return getBytes(settings_, server_->url(path), max);
  }

  std::string statusText(int code) {
    return formatMessage(text::kHttpStatusFormat, {std::to_string(code)});
  }

  // No proxy from the machine's environment may stand between the tests and loopback. (On
  // Windows the two spellings name one variable; clearing it twice is harmless.)
  testing::ScopedEnv noProxy_{"HTTPS_PROXY", ""};
  testing::ScopedEnv noProxyLower_{"https_proxy", ""};
  testing::ScopedEnv noBypass_{"NO_PROXY", ""};
  testing::ScopedEnv noBypassLower_{"no_proxy", ""};
  const testing::ReleaseServer* server_ = nullptr;
  DownloadSettings settings_;
};

TEST_F(DownloadGet, ReturnsTheBodyUnchangedAndAsksForNoCache) {
  auto body = get("/extensions/bytes/70000");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, testing::releaseServerBytes(70000));

  auto headers = get("/extensions/headers");
  ASSERT_TRUE(headers) << headers.error().message();
  EXPECT_NE(headers->find("Cache-Control: no-cache\n"), std::string::npos) << *headers;

  auto empty = get("/extensions/bytes/0", 0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");
}

TEST_F(DownloadGet, RequestTargetIsTheUrlAsGiven) {
  // Nothing is merged or resolved on the way (dot segments never get this far: the policy
  // refuses them); text outside ASCII arrives as its UTF-8 bytes, whether the client sends it
  // raw or percent-encoded.
  for (std::string_view path :
       {"/extensions/target/a//.../%E6%8F%92%E4%BB%B6.zip", "/extensions/target/a//.../插件.zip"}) {
    auto body = get(path);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "/extensions/target/a//.../插件.zip");
  }
}

TEST_F(DownloadGet, BodyLongerThanTheLimitIsRefused) {
  auto exact = get("/extensions/bytes/1048576", 1'048'576);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 1'048'576u);

  auto over = get("/extensions/bytes/1048577", 1'048'576);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), text::kDownloadTooLarge);

  auto overSmall = get("/extensions/bytes/1", 0);
  ASSERT_FALSE(overSmall);
  EXPECT_EQ(overSmall.error().message(), text::kDownloadTooLarge);
}

TEST_F(DownloadGet, EveryStatusButOkFailsWithItsCode) {
  for (int code : {201, 204, 206, 304, 404, 500}) {
    auto body = get("/extensions/status/" + std::to_string(code));
    ASSERT_FALSE(body) << code;
    EXPECT_EQ(body.error().message(), statusText(code));
  }
}

TEST_F(DownloadGet, RedirectIsRefusedWithTheQuotedLocation) {
  const std::string refused =
      quoteUrlError(testing::kReleaseServerRedirectTarget, text::kRedirectRefused);
  EXPECT_EQ(refused, "Get \"https://mirror.invalid/extensions/a\\\"b\\\\c\": " +
                         std::string(text::kRedirectRefused));
  for (int code : {301, 302, 303, 307, 308}) {
    auto withLocation = get("/extensions/redirect/" + std::to_string(code));
    ASSERT_FALSE(withLocation) << code;
    EXPECT_EQ(withLocation.error().message(), refused) << code;

    // Without a Location the answer is no redirect, only a status that is not 200.
    auto bare = get("/extensions/status/" + std::to_string(code));
    ASSERT_FALSE(bare) << code;
    EXPECT_EQ(bare.error().message(), statusText(code));
  }
}

TEST_F(DownloadGet, BodyShorterThanAnnouncedIsAReadFailure) {
  auto body = get("/extensions/short/100000/5000");
  ASSERT_FALSE(body);
  const std::string& message = body.error().message();
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(message.starts_with("Get ")) << message;
  EXPECT_NE(message, text::kDownloadTooLarge);
}

TEST_F(DownloadGet, TimeLimitCoversTheBodyWhileDataKeepsFlowing) {
  // One byte every 50 ms would take 50 s; the 4 s limit ends it although bytes keep coming.
  // (The limit leaves a slow machine's TLS handshake under Wine seconds to finish first.)
  settings_.timeout = milliseconds(4'000);
  auto body = get("/extensions/trickle/50");
  ASSERT_FALSE(body);
  const std::string& message = body.error().message();
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(message.starts_with("Get ")) << message;
}

TEST_F(DownloadGet, TimeLimitBeforeTheAnswerIsAnExchangeFailure) {
  settings_.timeout = milliseconds(1'000);
  const std::string url = server_->url("/extensions/slow-headers/4000");
  auto body = getBytes(settings_, url, 100);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().message().starts_with("Get \"" + url + "\": "))
      << body.error().message();
}

TEST_F(DownloadGet, TimeLimitCoversHeadersThatKeepComing) {
  // One byte of the headers every 50 ms for 10 s: each read is quick, so only a limit on the
  // whole exchange ends the wait for the headers' end (and then the answer would be complete).
  settings_.timeout = milliseconds(1'500);
  const std::string url = server_->url("/extensions/dripping-headers/50");
  const auto start = std::chrono::steady_clock::now();
  auto body = getBytes(settings_, url, 100);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(body) << "the headers' end was awaited past the limit";
  EXPECT_TRUE(body.error().message().starts_with("Get \"" + url + "\": "))
      << body.error().message();
  EXPECT_LT(took, milliseconds(8'000)) << body.error().message();
}

TEST_F(DownloadGet, ExchangeFailuresCarryTheQuotedUrl) {
  // A certificate for another name, from the trusted test CA.
  settings_.releaseHost = "localhost:" + std::to_string(server_->wrongNamePort);
  std::string url = "https://" + settings_.releaseHost + "/extensions/bytes/1";
  auto wrongName = getBytes(settings_, url, 100);
  ASSERT_FALSE(wrongName);
  std::string prefix = "Get \"" + url + "\": ";
  EXPECT_TRUE(wrongName.error().message().starts_with(prefix)) << wrongName.error().message();
  EXPECT_GT(wrongName.error().message().size(), prefix.size());

  // Nothing listens on port 1 of loopback; the URL is reported as the caller wrote it.
  settings_.releaseHost = "127.0.0.1:1";
  url = "HTTPS://127.0.0.1:1/extensions/x?";
  auto refused = getBytes(settings_, url, 100);
  ASSERT_FALSE(refused);
  prefix = "Get \"" + url + "\": ";
  EXPECT_TRUE(refused.error().message().starts_with(prefix)) << refused.error().message();
  EXPECT_GT(refused.error().message().size(), prefix.size());
}

TEST_F(DownloadGet, ProxyFromTheEnvironment) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server_->proxyPort);
  const std::string target = server_->releaseHost() + "\n";
  {
    testing::ScopedEnv useProxy("HTTPS_PROXY", proxy);
    const std::size_t before = server_->proxyLog().size();
    auto body = get("/extensions/bytes/3000");
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, testing::releaseServerBytes(3000));
    EXPECT_EQ(server_->proxyLog().substr(before), target);

    // A NO_PROXY entry for the host sends the request past the proxy.
    testing::ScopedEnv bypass("NO_PROXY", "example.org, localhost");
    auto direct = get("/extensions/bytes/10");
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(server_->proxyLog().substr(before), target);
  }
}

// Each case of the shared NO_PROXY table whose host is the release host's name, through the
// build's real client: on Linux this holds libcurl itself to the table that the Windows build's
// matcher follows.
TEST_F(DownloadGet, NoProxyListAsTheTableSays) {
  testing::ScopedEnv useProxy("HTTPS_PROXY",
                              "http://127.0.0.1:" + std::to_string(server_->proxyPort));
  int checked = 0;
  for (const auto& c : testing::kNoProxyCases) {
    if (c.host != "localhost") continue;
    testing::ScopedEnv bypass("NO_PROXY", c.noProxy);
    const std::size_t before = server_->proxyLog().size();
    auto body = get("/extensions/bytes/10");
    ASSERT_TRUE(body) << c.noProxy << ": " << body.error().message();
    const bool proxied = server_->proxyLog().size() > before;
    EXPECT_EQ(proxied, !c.bypassed) << "NO_PROXY=\"" << c.noProxy << "\"";
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

TEST_F(DownloadGet, ProxyDemandingCredentials) {
  const std::string address = "127.0.0.1:" + std::to_string(server_->authProxyPort);
  const std::string target = server_->releaseHost();
  struct Case {
    std::string proxy;
    std::string verdict;  // what the proxy logs
  } cases[] = {
      {"http://" + address, "missing"},
      {"http://lm%20user:n0tThePassw0rd@" + address, "wrong"},
      {"http://" + std::string(testing::kProxyUserInfo) + "@" + address, "ok"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv useProxy("HTTPS_PROXY", c.proxy);
    const std::size_t before = server_->proxyLog().size();
    auto body = get("/extensions/bytes/3000");
    const std::string log = server_->proxyLog().substr(before);
    EXPECT_NE(log.find("auth " + target + " " + c.verdict + "\n"), std::string::npos)
        << c.proxy << ": " << log;
    if (c.verdict == "ok") {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, testing::releaseServerBytes(3000));
    } else {
      ASSERT_FALSE(body) << c.proxy;
      EXPECT_EQ(body.error().message().find("n0tThePassw0rd"), std::string::npos)
          << body.error().message();
    }
  }
}

TEST_F(DownloadGet, EveryRuleHoldsThroughAProxy) {
  testing::ScopedEnv useProxy("HTTPS_PROXY",
                              "http://" + std::string(testing::kProxyUserInfo) +
                                  "@127.0.0.1:" + std::to_string(server_->authProxyPort));
  auto redirect = get("/extensions/redirect/302");
  ASSERT_FALSE(redirect);
  EXPECT_EQ(redirect.error().message(),
            quoteUrlError(testing::kReleaseServerRedirectTarget, text::kRedirectRefused));

  auto over = get("/extensions/bytes/1001", 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), text::kDownloadTooLarge);

  auto status = get("/extensions/status/404");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), statusText(404));

  // Another host is refused before the proxy is asked.
  const std::size_t before = server_->proxyLog().size();
  auto elsewhere = getBytes(settings_, "https://example.org/extensions/x", 10);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), text::kUrlNotOfficial);
  EXPECT_EQ(server_->proxyLog().size(), before);

  settings_.timeout = milliseconds(4'000);
  auto slow = get("/extensions/trickle/50");
  ASSERT_FALSE(slow);
  EXPECT_FALSE(slow.error().message().starts_with("Get ")) << slow.error().message();
}

// libcurl speaks TLS to an https:// proxy; WinHTTP cannot, and the Windows build says so
// instead of silently going direct. Either way the password stays out of every message.
TEST_F(DownloadGet, HttpsProxy) {
  testing::ScopedEnv useProxy(
      "HTTPS_PROXY", "https://lm:s3cretPw@localhost:" + std::to_string(server_->tlsProxyPort));
  const std::size_t before = server_->proxyLog().size();
  auto body = get("/extensions/bytes/100");
#ifdef _WIN32
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("WinHTTP cannot"), std::string::npos)
      << body.error().message();
  EXPECT_EQ(body.error().message().find("s3cretPw"), std::string::npos);
  EXPECT_EQ(server_->proxyLog().size(), before);
#else
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(server_->proxyLog().substr(before), "tls " + server_->releaseHost() + "\n");
#endif
}

// No message quotes a proxy address: whatever goes wrong, neither the user name nor the
// password appears, as written or decoded. Cases: addresses the parser must refuse (a "/", "?",
// "#" or "@" of a password left as is, text before "://" that is no scheme), schemes the client
// does not take, and addresses that parse but lead nowhere or to a refusing proxy.
TEST_F(DownloadGet, NoMessageQuotesAProxyAddress) {
  const std::string dead = "127.0.0.1:9";
  const std::string auth = "127.0.0.1:" + std::to_string(server_->authProxyPort);
  struct Case {
    std::string proxy;
    std::vector<std::string> secrets;  // raw and decoded forms of user and password
  } cases[] = {
      {"http://lmUsr:pa/ss9Wd@" + dead, {"lmUsr", "pa/ss9Wd", "ss9Wd"}},
      {"http://lmUsr:pa#ss9Wd@" + dead, {"lmUsr", "pa#ss9Wd", "ss9Wd"}},
      {"http://lmUsr:pa?ss9Wd@" + dead, {"lmUsr", "pa?ss9Wd", "ss9Wd"}},
      {"http://lmUsr:8/ss9Wd@" + dead, {"lmUsr", "ss9Wd"}},
      {"http://lmUsr:pa@ss9Wd@" + dead, {"lmUsr", "pa@ss9Wd", "ss9Wd"}},
      {"lmUsr:pa://ss9Wd@" + dead, {"lmUsr", "ss9Wd"}},
      {"htp://lmUsr:pa%40ss9Wd@" + dead, {"lmUsr", "pa%40ss9Wd", "pa@ss9Wd", "ss9Wd"}},
      {"socks9://lmUsr:pa%40ss9Wd@" + dead, {"lmUsr", "pa%40ss9Wd", "pa@ss9Wd", "ss9Wd"}},
      {"http://lmUsr:pa%2Fss9Wd@" + dead, {"lmUsr", "pa%2Fss9Wd", "pa/ss9Wd", "ss9Wd"}},
      {"http://lmUsr:pa%2Fss9Wd@[::1", {"lmUsr", "pa%2Fss9Wd", "pa/ss9Wd", "ss9Wd"}},
      {"http://lm%55sr:pa%3Fss9Wd@" + auth,
       {"lm%55sr", "lmUsr", "pa%3Fss9Wd", "pa?ss9Wd", "ss9Wd"}},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv useProxy("HTTPS_PROXY", c.proxy);
    auto body = get("/extensions/bytes/10");
    ASSERT_FALSE(body) << c.proxy;
    const std::string message = body.error().message();
    EXPECT_FALSE(message.empty()) << c.proxy;
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(message.find(secret), std::string::npos) << c.proxy << ": " << message;
    }
  }
}

#ifdef _WIN32
/// The current user's proxy settings, written as the system's own settings dialog keeps them
/// (a binary DefaultConnectionSettings value; flags: 1 direct, 2 manual proxy, 4 automatic
/// configuration script), and removed again afterwards.
class SystemProxy {
 public:
  SystemProxy(std::string_view server, std::string_view bypass, std::string_view script = "") {
    std::string value;
    auto dword = [&value](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) value += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    dword(0x46);  // the format's tag
    dword(1);     // change counter
    dword(1 | (server.empty() ? 0 : 2) | (script.empty() ? 0 : 4));
    dword(static_cast<std::uint32_t>(server.size()));
    value += server;
    dword(static_cast<std::uint32_t>(bypass.size()));
    value += bypass;
    dword(static_cast<std::uint32_t>(script.size()));
    value += script;
    value += std::string(32, '\0');  // automatic detection state: none
    run({"ADD", kKey, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d", encodeHex(value),
         "/f"});
  }
  ~SystemProxy() { run({"DELETE", kKey, "/v", "DefaultConnectionSettings", "/f"}); }
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

 private:
  static constexpr const char* kKey =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static void run(const std::vector<std::string>& args) {
    platform::ProcessOptions options;
    options.mergeStderr = true;
    auto r = testing::runChild("reg.exe", args, options);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->exitCode, 0) << r->output;
  }
};

// Without a proxy variable the user's system settings count: the static proxy and its bypass
// list. ("<-loopback>" keeps Windows from skipping the proxy for the loopback release host.)
TEST_F(DownloadGet, SystemProxySettingsWhenNoVariableIsSet) {
  const std::string proxy = "127.0.0.1:" + std::to_string(server_->proxyPort);
  struct Case {
    std::string bypass;
    bool proxied;
  } cases[] = {
      {"<-loopback>", true},
      {"example.org;<-loopback>", true},
      {"localhost", false},
      {"example.org;localhost", false},
  };
  for (const Case& c : cases) {
    SystemProxy settings(proxy, c.bypass);
    const std::size_t before = server_->proxyLog().size();
    auto body = get("/extensions/bytes/2000");
    ASSERT_TRUE(body) << c.bypass << ": " << body.error().message();
    EXPECT_EQ(*body, testing::releaseServerBytes(2000));
    EXPECT_EQ(server_->proxyLog().substr(before), c.proxied ? server_->releaseHost() + "\n" : "")
        << c.bypass;
  }

  // A proxy variable outranks the system settings.
  SystemProxy settings(proxy, "<-loopback>");
  testing::ScopedEnv useProxy("HTTPS_PROXY",
                              "http://" + std::string(testing::kProxyUserInfo) +
                                  "@127.0.0.1:" + std::to_string(server_->authProxyPort));
  const std::size_t before = server_->proxyLog().size();
  auto body = get("/extensions/bytes/10");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(server_->proxyLog().substr(before), "auth " + server_->releaseHost() + " ok\n");
}

// Finding the proxy is part of the exchange: an automatic configuration script whose server
// holds its answer back for 20 s must not stretch a 2 s limit (nor may the download go on
// directly afterwards with a fresh 2 s of its own).
TEST_F(DownloadGet, TimeLimitCoversAProxyScriptThatDoesNotArrive) {
  SystemProxy settings("", "", server_->url("/extensions/slow-headers/20000"));
  settings_.timeout = milliseconds(2'000);
  const auto start = std::chrono::steady_clock::now();
  auto body = get("/extensions/bytes/10");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(body) << "the download went on past its time limit";
  EXPECT_NE(body.error().message().find("time limit"), std::string::npos) << body.error().message();
  EXPECT_LT(took, milliseconds(10'000));
}

// What each blocking phase of a download is given: exactly what is left of the time, never 0
// (which WinHTTP reads as no limit at all) and never more than WinHTTP's int takes.
TEST(WinHttpPhases, EachPhaseGetsOnlyWhatRemains) {
  using platform::win::DownloadClock;
  using std::chrono::hours;
  using std::chrono::microseconds;
  const DownloadClock::time_point now{hours(1)};
  struct Case {
    DownloadClock::duration left;
    int expected;
  } cases[] = {
      {milliseconds(90'000), 90'000},
      {milliseconds(1), 1},
      {microseconds(1'500), 2},  // a part of a millisecond counts as one
      {microseconds(1), 1},
      {milliseconds(0), 1},       // passed: the caller checks, the phase gets no "no limit"
      {milliseconds(-5'000), 1},  // passed long ago
      {hours(24 * 30), INT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::win::phaseTimeoutMs(now + c.left, now), c.expected)
        << std::chrono::duration_cast<microseconds>(c.left).count() << " us left";
    EXPECT_EQ(platform::win::deadlinePassed(now + c.left, now),
              c.left <= DownloadClock::duration::zero());
  }
}
#endif

TEST_F(DownloadGet, FetchHoldsGetBytesWithTheInstalledSettings) {
  DownloadSettings saved = downloadSettings();
  setDownloadSettings(settings_);
  auto body = fetch()(server_->url("/extensions/bytes/12"), 12);
  setDownloadSettings(saved);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, testing::releaseServerBytes(12));
}

// ---- Downloads to disk that resume ------------------------------------------------------------

/// A download of n pattern bytes of the ranged route into a fresh folder.
struct Resumable {
  testing::TempDir dir;
  FileDownload download;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;  ///< progress (received, total)

  Resumable(const testing::ReleaseServer& server, std::string_view mode, std::size_t n,
            std::int64_t rate = 0, std::int64_t cut = 0) {
    download.url =
        server.url("/extensions/ranged/" + std::string(mode) + "/" + std::to_string(rate) + "/" +
                   std::to_string(cut) + "/" + std::to_string(n));
    download.size = static_cast<std::int64_t>(n);
    download.sha256 = sha256Hex(testing::releaseServerBytes(n));
    download.folder = dir.path();
    download.prefix = "package-";
    download.record = partialRecordName("1.2.3", 42, download.sha256);
    download.progress = [this](std::int64_t received, std::int64_t total) {
      calls.emplace_back(received, total);
    };
  }
  std::string partialName() const { return "package-" + download.record + ".part"; }
  void keep(std::string_view bytes) const { dir.write(partialName(), bytes); }
};

std::string fileText(std::string_view path) {
  auto text = platform::readFile(path);
  return text ? *text : std::string("<unreadable>");
}

/// Body bytes that the server's ranged routes sent so far for `n` pattern bytes.
std::int64_t sentFor(const testing::ReleaseServer& server, const DownloadSettings& settings,
                     std::size_t n) {
  auto count = getBytes(settings, server.url("/extensions/sent/" + std::to_string(n)), 32);
  return count ? std::stoll(*count) : -1;
}

TEST_F(DownloadGet, PartialIsResumedOnlyOnARangeThatContinuesIt) {
  // Each row: how the server answers "Range: bytes=<kept>-", what is on disk before, and how many
  // body bytes the server must send at most for the download to end with the right file.
  // Every row uses its own size, so that the server's count of each is its own.
  constexpr std::size_t kKept = 40'000;
  struct Row {
    const char* what;
    const char* mode;
    std::size_t n;
    enum { kPrefix, kLonger, kChanged } before;
    std::int64_t maxSent;  ///< -1: the whole body, exactly
  } rows[] = {
      {"206 from where the partial ends", "ok", 100'001, Row::kPrefix, 100'001 - kKept},
      {"200 instead of 206 starts again", "full", 100'002, Row::kPrefix, -1},
      {"206 from elsewhere discards the partial", "elsewhere", 100'003, Row::kPrefix, -2},
      {"206 naming another total discards it", "total", 100'004, Row::kPrefix, -2},
      {"416 discards it", "416", 100'005, Row::kPrefix, -1},
      {"503 discards it", "503", 100'006, Row::kPrefix, -1},
      {"a partial longer than the record starts again", "ok", 100'007, Row::kLonger, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Resumable r(*server_, row.mode, row.n);
    const std::string bytes = testing::releaseServerBytes(row.n);
    r.keep(row.before == Row::kLonger ? bytes + "tail" : bytes.substr(0, kKept));
    // A partial of another record in the same folder goes before the download begins.
    r.dir.write("package-1.2.2-41-" + std::string(64, 'a') + ".part", "old");
    const std::int64_t before = sentFor(*server_, settings_, row.n);

    auto path = downloadFile(settings_, r.download);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(fileText(*path), bytes);
    EXPECT_EQ(baseName(*path), r.partialName());
    auto listing = platform::listDir(r.dir.path());
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->size(), 1u) << "one partial per folder";

    const std::int64_t sent = sentFor(*server_, settings_, row.n) - before;
    if (row.maxSent == -1) {
      EXPECT_EQ(sent, static_cast<std::int64_t>(row.n));
    } else if (row.maxSent == -2) {
      // The refused answer's first piece may have left the server before the client hung up.
      EXPECT_GE(sent, static_cast<std::int64_t>(row.n));
      EXPECT_LE(sent, static_cast<std::int64_t>(row.n + row.n - kKept + 1));
    } else {
      EXPECT_EQ(sent, row.maxSent);
    }
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.front().first,
              row.before == Row::kPrefix ? static_cast<std::int64_t>(kKept) : 0)
        << "the first progress call tells where the download starts";
    EXPECT_EQ(r.calls.back(), std::make_pair(r.download.size, r.download.size));
  }
}

TEST_F(DownloadGet, ChangedPartialIsCaughtByTheDigestAndTheNextTryStartsFromZero) {
  constexpr std::size_t kN = 100'010;
  Resumable r(*server_, "ok", kN);
  std::string kept = testing::releaseServerBytes(kN).substr(0, 50'000);
  kept[1234] = static_cast<char>(kept[1234] ^ 0x20);  // a torn or altered partial
  r.keep(kept);

  auto first = downloadFile(settings_, r.download);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), text::kPackageDigest);
  EXPECT_FALSE(r.dir.exists(r.partialName())) << "a partial that fails the check goes";

  const std::int64_t before = sentFor(*server_, settings_, kN);
  auto second = downloadFile(settings_, r.download);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(sentFor(*server_, settings_, kN) - before, static_cast<std::int64_t>(kN));
}

TEST_F(DownloadGet, DroppedConnectionIsTakenUpWithinTheCall) {
  constexpr std::size_t kN = 300'011;
  Resumable r(*server_, "ok", kN, 0, 120'000);  // the first exchange drops at byte 120,000
  const std::int64_t before = sentFor(*server_, settings_, kN);
  auto path = downloadFile(settings_, r.download);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fileText(*path), testing::releaseServerBytes(kN));
  EXPECT_EQ(sentFor(*server_, settings_, kN) - before, static_cast<std::int64_t>(kN))
      << "the second exchange asked only for the rest";
}

TEST_F(DownloadGet, LinkThatKeepsDroppingKeepsThePartialForTheNextCall) {
  constexpr std::size_t kN = 200'012;
  constexpr std::int64_t kCut = 190'000;  // 95 %
  Resumable stuck(*server_, "stuck", kN, 0, kCut);
  auto first = downloadFile(settings_, stuck.download);
  ASSERT_FALSE(first);
  EXPECT_EQ(fileText(stuck.dir.join(stuck.partialName())), testing::releaseServerBytes(kCut));

  // The same signed record from a link that holds: only the rest is fetched.
  FileDownload again = stuck.download;
  again.url = server_->url("/extensions/ranged/ok/0/0/" + std::to_string(kN));
  const std::int64_t before = sentFor(*server_, settings_, kN);
  auto second = downloadFile(settings_, again);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(sentFor(*server_, settings_, kN) - before, static_cast<std::int64_t>(kN) - kCut);
  EXPECT_EQ(fileText(*second), testing::releaseServerBytes(kN));
}

TEST_F(DownloadGet, TimeLimitSaysHowMuchIsKept) {
  // 25 KB a second for 200 KB: the 4 s limit ends it with some 100 KB on disk (less the
  // handshake, which on a loaded machine under Wine can take more than a second).
  constexpr std::size_t kN = 200'013;
  settings_.timeout = milliseconds(4'000);
  Resumable r(*server_, "ok", kN, 25'000);
  auto cut = downloadFile(settings_, r.download);
  ASSERT_FALSE(cut);
  auto kept = platform::readFile(r.dir.join(r.partialName()));
  ASSERT_TRUE(kept);
  ASSERT_GT(kept->size(), 0u);
  EXPECT_EQ(*kept, testing::releaseServerBytes(kept->size()));
  EXPECT_EQ(cut.error().message(),
            formatMessage(text::kDownloadTimeoutKeptFormat,
                          {megabytes(static_cast<std::int64_t>(kept->size())), megabytes(kN)}));
  EXPECT_EQ(megabytes(12'897'485), "12.3 MB");

  // No byte yet when the limit ends it: the text of today, without the promise.
  Resumable late(*server_, "ok", 1000);
  late.download.url = server_->url("/extensions/slow-headers/4000");
  settings_.timeout = milliseconds(1'000);
  auto none = downloadFile(settings_, late.download);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("Get \"" + late.download.url + "\": "))
      << none.error().message();
}

TEST_F(DownloadGet, MoreThanTheRecordIsRefusedAndNothingKept) {
  Resumable r(*server_, "ok", 5000);
  r.download.size = 4999;
  r.download.sha256 = sha256Hex(testing::releaseServerBytes(4999));
  auto over = downloadFile(settings_, r.download);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), text::kDownloadTooLarge);
  EXPECT_FALSE(r.dir.exists(r.partialName()));

  r.download.url = "https://" + settings_.releaseHost + "/elsewhere/5000";
  auto refused = downloadFile(settings_, r.download);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), text::kUrlNotOfficial);
}

}  // namespace
}  // namespace lumaret
