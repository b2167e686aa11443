// The download URL policy and the quoting of failed requests: no network involved.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/texts.h"
#include "release/download.h"
#include "support/support_env.h"

namespace lumaret {
namespace {

using namespace std::string_view_literals;

// Runs urlAdmitted over one table of hosts, URLs and expected verdicts, then sends the refused
// rows through getBytes to check that the policy's own error comes back. The table is shared by
// both tests, so a row added with admitted false is exercised twice. Two further tests cover the
// fetch function under default settings and the escaping that quoteUrlError applies to a URL
// inside an error text. The proxy variables and the installed download settings are state outside
// the tests, so the tests that change them set them up before the call under test.
struct PolicyCase {
  std::string_view host;
  std::string_view url;
  bool admitted;
};

constexpr std::string_view kHost = "updates.example.org";

const PolicyCase kPolicyCases[] = {
    {kHost, "https://updates.example.org/extensions/lumaret.zip", true},
    {kHost, "HTTPS://updates.example.org/extensions/a", true},
    {kHost, "hTtPs://updates.example.org/extensions/a", true},
    {kHost, "https://updates.example.org/extensions/", true},
    {kHost, "https://updates.example.org/extensions%2Fa", true},
    {kHost, "https://updates.example.org/%65xtensions/a", true},
    {kHost, "https://updates.example.org/extensions/%E6%8F%92%E4%BB%B6.zip", true},
    {kHost, "https://updates.example.org/extensions/a?", true},
    {kHost, "https://updates.example.org/extensions/a#", true},
    {kHost, "https://updates.example.org/extensions/a?#", true},
    // Scheme.
    {kHost, "http://updates.example.org/extensions/a", false},
    {kHost, "ftp://updates.example.org/extensions/a", false},
    {kHost, "//updates.example.org/extensions/a", false},
    {kHost, "updates.example.org/extensions/a", false},
    {kHost, "https:/updates.example.org/extensions/a", false},
    {kHost, "https:updates.example.org/extensions/a", false},
    {kHost, "", false},
    // User information, in any form.
    {kHost, "https://user@updates.example.org/extensions/a", false},
    {kHost, "https://@updates.example.org/extensions/a", false},
    {kHost, "https://user:pw@updates.example.org/extensions/a", false},
    {kHost, "https://updates.example.org@evil.example/extensions/a", false},
    {kHost, "https://updates.example.org\\@evil.example/extensions/a", false},
    // Host byte for byte.
    {kHost, "https://UPDATES.example.org/extensions/a", false},
    {kHost, "https://updates.example.org:443/extensions/a", false},
    {kHost, "https://updates.example.org:/extensions/a", false},
    {kHost, "https://updates.example.org./extensions/a", false},
    {kHost, "https://evil.updates.example.org/extensions/a", false},
    {kHost, "https://%75pdates.example.org/extensions/a", false},
    {kHost, "https://updates.example.org%2Fextensions/a", false},
    {kHost, "https:///extensions/a", false},
    // Path.
    {kHost, "https://updates.example.org/extensions", false},
    {kHost, "https://updates.example.org/Extensions/a", false},
    {kHost, "https://updates.example.org/extension/a", false},
    {kHost, "https://updates.example.org", false},
    {kHost, "https://updates.example.org/x/extensions/a", false},
    // Dot segments, which a server resolves before it looks for the file: plain, escaped in
    // either case or mixed, alone or ending the path. Dots inside a name are fine.
    {kHost, "https://updates.example.org/extensions/../x", false},
    {kHost, "https://updates.example.org/extensions/./a", false},
    {kHost, "https://updates.example.org/extensions/a/..", false},
    {kHost, "https://updates.example.org/extensions/a/.", false},
    {kHost, "https://updates.example.org/extensions/%2e%2e/x", false},
    {kHost, "https://updates.example.org/extensions/%2E%2E/x", false},
    {kHost, "https://updates.example.org/extensions/.%2E/x", false},
    {kHost, "https://updates.example.org/extensions/%2e./x", false},
    {kHost, "https://updates.example.org/extensions/%2e/a", false},
    {kHost, "https://updates.example.org/extensions/a%2F..%2Fx", false},
    {kHost, "https://updates.example.org/extensions/..", false},
    {kHost, "https://updates.example.org/extensions/a..b/...", true},
    {kHost, "https://updates.example.org/extensions/.well/x.", true},
    // Query and fragment.
    {kHost, "https://updates.example.org/extensions/a?x=1", false},
    {kHost, "https://updates.example.org/extensions/a??", false},
    {kHost, "https://updates.example.org/extensions/a#frag", false},
    {kHost, "https://updates.example.org/extensions/a?#x", false},
    // Text the parser refuses.
    {kHost, "https://updates.example.org/extensions/a%zz", false},
    {kHost, "https://updates.example.org/extensions/a%4", false},
    {kHost, "https://updates.example.org/extensions/a%", false},
    {kHost, "https://updates.example.org/extensions/a#%zz", false},
    {kHost, "https://updates.example.org/extensions/a b", false},
    {kHost, "https://updates.example.org/extensions/a\tb", false},
    {kHost, "https://updates.example.org/extensions/a\nb", false},
    {kHost, "https://updates.example.org/extensions/a\x7f", false},
    {kHost, "https://updates.example.org/extensions/a\0b"sv, false},
    {kHost, " https://updates.example.org/extensions/a", false},
    {kHost, "https://updates.example.org<x>/extensions/a", false},
    // A release host with a port.
    {"localhost:8443", "https://localhost:8443/extensions/a", true},
    {"localhost:8443", "https://localhost/extensions/a", false},
    {"localhost:8443", "https://localhost:08443/extensions/a", false},
    {"localhost:8443", "https://localhost:8443:8443/extensions/a", false},
    {"localhost:8443", "https://localhost:99999/extensions/a", false},
    {"[::1]:8443", "https://[::1]:8443/extensions/a", true},
    {"[::1]:8443", "https://[::1:8443/extensions/a", false},
    {"[::1]:8443", "https://[::1]x:8443/extensions/a", false},
    // No release host admits nothing.
    {"", "https:///extensions/a", false},
};

TEST(DownloadPolicy, AdmitsOnlyHttpsBelowExtensionsOnTheReleaseHost) {
  for (const PolicyCase& c : kPolicyCases) {
    // The URL comes first here although the struct lists the host first. Both are string views, so
    // swapped arguments would still compile.
    EXPECT_EQ(urlAdmitted(c.url, c.host), c.admitted) << "host " << c.host << ", url " << c.url;
  }
}

TEST(DownloadPolicy, RefusalComesBeforeAnyNetworkAccess) {
  // Should a refused URL reach the client after all, it would meet a proxy on a loopback port
  // where nothing listens (so nothing leaves the machine) and fail with a different text.
  testing::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:1");
  // HTTP clients differ in which spelling of these variables they read, so both are set.
  testing::ScopedEnv proxyLower("https_proxy", "http://127.0.0.1:1");
  // A NO_PROXY value inherited from the environment could exempt a host from the proxy and let the
  // request go out directly.
  testing::ScopedEnv noProxy("NO_PROXY", "");
  testing::ScopedEnv noProxyLower("no_proxy", "");
  for (const PolicyCase& c : kPolicyCases) {
    // An admitted URL would go on to a real download attempt, which this test must not start.
    if (c.admitted) continue;
    DownloadSettings settings{.releaseHost = std::string(c.host)};
    auto body = getBytes(settings, c.url, 1024);
    ASSERT_FALSE(body) << c.url;
    // Comparing the text is what proves the order of steps: a refused connection to the proxy
    // would also be an error, but with other words.
    EXPECT_EQ(body.error().message(), text::kUrlNotOfficial) << c.url;
  }
}

TEST(DownloadPolicy, DefaultFetchAdmitsNothingUntilSettingsAreInstalled) {
  // The settings outlive the test, so the current ones are kept here and put back at the end for
  // the tests that follow.
  DownloadSettings saved = downloadSettings();
  setDownloadSettings(DownloadSettings{});
  // The URL has the form the table admits for its host, so the refusal can only come from the
  // settings. fetch() is called after they are installed, which keeps the test valid whether the
  // callable reads them when it is made or when it is invoked.
  auto body = fetch()("https://updates.example.org/extensions/a", 10);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), text::kUrlNotOfficial);
  setDownloadSettings(saved);
}

TEST(DownloadQuote, EscapesLikeAQuotedString) {
  struct Case {
    std::string_view url;
    std::string_view quoted;
  } cases[] = {
      {"https://h/extensions/a", R"("https://h/extensions/a")"},
      {"https://h/a\"b\\c", R"("https://h/a\"b\\c")"},
      {"a\a\b\f\n\r\t\vb", R"("a\a\b\f\n\r\t\vb")"},
      {"\x01\x1f\x7f\0"sv, R"("\x01\x1f\x7f\x00")"},
      {"\xff\xc3(\xe6\x8f", R"("\xff\xc3(\xe6\x8f")"},          // invalid UTF-8
      {"\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},    // overlong, surrogate
      {"/插件 ü 😀", "\"/插件 ü 😀\""},                           // printable
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},  // C1, spaces, format
      {"\xe2\x80\x8b\xe2\x80\xa8\xe3\x80\x80\xef\xbb\xbf", R"("\u200b\u2028\u3000\ufeff")"},
      {"\xee\x80\x80\xef\xbf\xbe\xf3\xb0\x80\x80", R"("\ue000\ufffe\U000f0000")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteUrlError(c.url, "cause"), "Get " + std::string(c.quoted) + ": cause") << c.url;
  }
}

}  // namespace
}  // namespace lumaret
