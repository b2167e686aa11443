// Reading and tidying keys below HKEY_CURRENT_USER. Values themselves are written and deleted
// through reg.exe by the installation code; this file only inspects keys and removes a key
// that has become empty.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace lumaret::platform {
namespace {

/// A key opened for querying; closed once.
class OpenKey {
 public:
  OpenKey() = default;
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::string keyName(std::string_view subkey) { return "HKCU\\" + std::string(subkey); }

/// Opens `subkey` for querying. ERROR_FILE_NOT_FOUND comes back as the code, not as an error.
Result<LONG> openForQuery(std::string_view subkey, OpenKey& key) {
  std::wstring w;
  if (!win::toWide(subkey, w)) return fail(win::invalidArgument("open", keyName(subkey)));
  LONG code = RegOpenKeyExW(HKEY_CURRENT_USER, w.c_str(), 0, KEY_QUERY_VALUE, key.out());
  if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) {
    return fail(win::sysError("open", keyName(subkey), static_cast<DWORD>(code)));
  }
  return code;
}

Result<UserRegistryKey> inspect(std::string_view subkey, OpenKey& key) {
  UserRegistryKey out;
  auto opened = openForQuery(subkey, key);
  if (!opened) return fail(opened.error());
  if (*opened == ERROR_FILE_NOT_FOUND) return out;
  out.exists = true;
  DWORD subkeys = 0;
  DWORD values = 0;
  LONG code = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                               &values, nullptr, nullptr, nullptr, nullptr);
  if (code != ERROR_SUCCESS) {
    return fail(win::sysError("query", keyName(subkey), static_cast<DWORD>(code)));
  }
  out.subkeys = subkeys;
  out.values = values;
  code = RegQueryValueExW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (code == ERROR_SUCCESS) {
    out.defaultValueSet = true;
  } else if (code != ERROR_FILE_NOT_FOUND) {
    return fail(win::sysError("query", keyName(subkey), static_cast<DWORD>(code)));
  }
  return out;
}

}  // namespace

Result<UserRegistryKey> userRegistryKey(std::string_view subkey) {
  OpenKey key;
  return inspect(subkey, key);
}

Result<bool> removeEmptyUserRegistryKey(std::string_view subkey) {
  UserRegistryKey facts;
  {
    OpenKey key;
    auto inspected = inspect(subkey, key);
    if (!inspected) return fail(inspected.error());
    facts = *inspected;
  }
  if (!facts.exists || facts.values != 0 || facts.subkeys != 0) return false;
  std::wstring w;
  if (!win::toWide(subkey, w)) return fail(win::invalidArgument("remove", keyName(subkey)));
  LONG code = RegDeleteKeyW(HKEY_CURRENT_USER, w.c_str());
  if (code == ERROR_FILE_NOT_FOUND) return false;
  if (code != ERROR_SUCCESS) {
    return fail(win::sysError("remove", keyName(subkey), static_cast<DWORD>(code)));
  }
  return true;
}

}  // namespace lumaret::platform
