// Telling the browsers where the native-messaging host manifest is.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "selfupdate/host_copies.h"

namespace lumaret {

/// The browsers registered, in order: Windows registry paths below HKCU\Software.
inline constexpr std::array<std::string_view, 2> kRegistryBrowsers = {"Google\\Chrome",
                                                                      "Microsoft\\Edge"};
// kNativeHostName and kConfigBrowsers (POSIX) live with the host copies, which the host's own
// replacement repoints too.

/// "HKCU\Software\<browser>\NativeMessagingHosts\com.kestrova.lumaret_updater".
std::string registryKey(std::string_view browser);
/// The same key without the leading "HKCU\".
std::string registrySubkey(std::string_view browser);

/// Registers the host manifest at `manifestPath` for every browser, in order, stopping at the
/// first failure, which reads "注册更新助手失败：<detail>".
/// Windows: `reg.exe ADD <key> /ve /t REG_SZ /d <manifestPath> /f`; the detail is the tool's
/// merged output as it wrote it (empty when it could not start).
/// POSIX: a copy of the manifest written atomically (0600) as
/// <config>/<browser>/NativeMessagingHosts/com.kestrova.lumaret_updater.json for every browser
/// of kConfigBrowsers that is registered always (folders created, 0700) or whose own folder
/// exists, where <config> is $XDG_CONFIG_HOME when absolute, else $HOME/.config; the detail is
/// the error's text.
Status registerHost(std::string_view manifestPath);

/// The manifest copies registerHost writes now (POSIX; none on Windows, where the registry
/// names the state directory's manifest), in its order.
std::vector<std::string> registrationManifests();

/// Called with each registration unregisterHost removed: the registry key (Windows) or the
/// manifest copy's path (POSIX).
using RegistrationRemoved = std::function<void(std::string_view where)>;

/// Removes every registration registerHost can have made, whatever it points at; nothing
/// registered is success. Stops at the first failure, which reads "移除浏览器注册失败：<detail>".
/// Windows: for each browser whose key has its default value set, `reg.exe DELETE <key> /ve /f`
/// (the detail is the tool's merged output, empty when it could not start); then the key itself
/// is deleted when it holds no other value and no subkey. Parent keys stay.
/// POSIX: the manifest copy in every folder of kConfigBrowsers (the detail is the error's text);
/// a NativeMessagingHosts folder left empty is removed, and so is the browser's folder when it
/// is left empty and belongs to a browser registered always (the installer may have created
/// both).
Status unregisterHost(const RegistrationRemoved& removed);

}  // namespace lumaret
