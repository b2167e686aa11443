// Environment variables changed for one test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace lumaret::testing {

/// Sets (or, with an empty value, removes) an environment variable for the lifetime of the
/// object; children started meanwhile inherit it. The previous value comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::string_view value) : name_(name), old_(platform::envVar(name)) {
    EXPECT_TRUE(platform::setEnvVar(name, value).has_value()) << name;
  }
  ~ScopedEnv() { (void)platform::setEnvVar(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
};

}  // namespace lumaret::testing
