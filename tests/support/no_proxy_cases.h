// NO_PROXY cases with the answers libcurl 7.88 gives (checked against it by hand and, for the
// host "localhost", by the download tests on every run of the Linux build). The core tests hold
// the shared matcher to them; the download tests hold each build's real client to them.
#pragma once

#include <string_view>

namespace lumaret::testing {

struct NoProxyCase {
  std::string_view noProxy;
  std::string_view host;
  bool bypassed;
};

inline constexpr NoProxyCase kNoProxyCases[] = {
    {"localhost", "localhost", true},
    {".localhost", "localhost", true},  // a leading dot also covers the name itself
    {"LOCALHOST.", "localhost", true},  // letter case and a trailing dot do not count
    {"localhost", "localhost.", true},
    {"example.org, localhost", "localhost", true},
    {"example.org localhost", "localhost", true},
    {"example.org,,localhost", "localhost", true},
    {"*", "localhost", true},
    {" * ", "localhost", false},  // only the whole text "*" is the wildcard
    {"example.org,*", "localhost", false},
    {"*.localhost", "localhost", false},  // no wildcard inside an entry
    {"localhost:1", "localhost", false},  // an entry with a port exempts nothing
    {"ocalhost", "localhost", false},     // whole labels only
    {"localhost.example", "localhost", false},
    {"127.0.0.1", "localhost", false},  // names and addresses are not mixed
    {"", "localhost", false},
    {".corp.com", "corp.com", true},
    {"corp.com", "a.b.corp.com", true},
    {".corp.com", "a.corp.com", true},
    {"corp.com", "xcorp.com", false},
    {"..corp.com", "corp.com", false},
    {".", "corp.com", false},
    {"127.0.0.1", "127.0.0.1", true},
    {"127.0.0.0/8", "127.0.0.1", true},
    {"127.0.0.0/8x", "127.0.0.1", true},  // the prefix length is read as far as it is digits
    {"10.0.0.0/8", "127.0.0.1", false},
    {"127.0.0.0/33", "127.0.0.1", false},
    {"10.0.0.0/0", "127.0.0.1", false},  // "/0" is an exact comparison
    {"127.0.0.1/0", "127.0.0.1", true},
    {"127.1", "127.0.0.1", false},
    {"127.0.0.01", "127.0.0.1", false},
    {"localhost", "127.0.0.1", false},
    {"::1", "::1", true},
    {"[::1]", "::1", false},
    {"::1/128", "::1", false},
};

}  // namespace lumaret::testing
