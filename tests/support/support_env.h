// Environment variables changed for one test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

/// Makes `path` (UTF-8) the process's current folder for the lifetime of the object.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(std::string_view path) : old_(std::filesystem::current_path()) {
    std::error_code error;
    std::filesystem::current_path(std::filesystem::path(std::u8string(path.begin(), path.end())),
                                  error);
    EXPECT_FALSE(error) << path << ": " << error.message();
  }
  ~ScopedCurrentDir() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
  }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace lumaret::testing
