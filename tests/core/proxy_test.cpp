#include "core/proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "support/no_proxy_cases.h"

namespace lumaret {
namespace {

TEST(NoProxy, MatchesAsLibcurlDoes) {
  for (const auto& c : testing::kNoProxyCases) {
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host), c.bypassed)
        << "NO_PROXY=\"" << c.noProxy << "\" host " << c.host;
  }
}

TEST(ProxyUrl, TakesTheAddressApart) {
  struct Case {
    std::string_view text, display, user, password;
    bool credentials;
  } cases[] = {
      {"http://proxy.corp:3128", "http://proxy.corp:3128", "", "", false},
      {"  proxy.corp:3128/ ", "http://proxy.corp:3128", "", "", false},
      {"HTTP://proxy.corp", "http://proxy.corp:1080", "", "", false},
      {"https://proxy.corp", "https://proxy.corp:443", "", "", false},
      {"socks5://[::1]:1080", "socks5://[::1]:1080", "", "", false},
      {"http://lm%20user:p%40ss%3Aw%C3%B6rd%25@proxy:8080/x", "http://proxy:8080", "lm user",
       "p@ss:w\xC3\xB6rd%", true},
      {"http://user:pa:ss@proxy:8080", "http://proxy:8080", "user", "pa:ss", true},
      {"http://user@proxy:8080", "http://proxy:8080", "user", "", true},
      {"http://:secret@proxy:8080", "http://proxy:8080", "", "secret", true},
      {"http://u:50%zz@proxy:8080", "http://proxy:8080", "u", "50%zz", true},
  };
  for (const auto& c : cases) {
    auto proxy = parseProxyUrl(c.text);
    ASSERT_TRUE(proxy) << c.text << ": " << proxy.error().message();
    EXPECT_EQ(proxy->display(), c.display) << c.text;
    EXPECT_EQ(proxy->hasCredentials, c.credentials) << c.text;
    EXPECT_EQ(proxy->user, c.user) << c.text;
    EXPECT_EQ(proxy->password, c.password) << c.text;
  }
}

TEST(ProxyUrl, RefusalsQuoteNothingOfTheAddress) {
  for (std::string_view text :
       {"http://lmUsr:s3cret@", "http://lmUsr:s3cret@pxhost:0", "http://lmUsr:s3cret@pxhost:65536",
        "http://lmUsr:s3cret@pxhost:x", "http://lmUsr:s3cret@p@pxhost:80",
        "http://lmUsr:s3cret@[::1", "http://lmUsr:s3cret@::1", "http://lmUsr:s3/cret@pxhost:80",
        "http://lmUsr:8/s3cret@pxhost:80", "lmUsr:s3c://ret@pxhost:80", "lmUsr:s3cret@pxhost:80x",
        ""}) {
    auto proxy = parseProxyUrl(text);
    ASSERT_FALSE(proxy) << text;
    const std::string message = proxy.error().message();
    for (std::string_view part : {"lmUsr", "s3", "cret", "pxhost"}) {
      EXPECT_EQ(message.find(part), std::string::npos) << text << ": " << message;
    }
  }
  auto socks = parseProxyUrl("socks9://lmUsr:s3cret@pxhost:80");
  ASSERT_TRUE(socks);
  EXPECT_EQ(unsupportedProxyScheme(*socks),
            "proxy scheme \"socks9\" is not supported (socks9://pxhost:80)");
}

}  // namespace
}  // namespace lumaret
