// Telling the browsers where the native-messaging host manifest is.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumaret {

/// The native host's name: the manifest's `name`, its file stem and the registry keys' last
/// component.
inline constexpr std::string_view kNativeHostName = "com.kestrova.lumaret_updater";

/// The browsers registered, in order: Windows registry paths below HKCU\Software.
inline constexpr std::array<std::string_view, 2> kRegistryBrowsers = {"Google\\Chrome",
                                                                      "Microsoft\\Edge"};
/// The browsers registered, in order: configuration folders below $XDG_CONFIG_HOME (POSIX).
inline constexpr std::array<std::string_view, 3> kConfigBrowsers = {"google-chrome", "chromium",
                                                                    "microsoft-edge"};

/// "HKCU\Software\<browser>\NativeMessagingHosts\com.kestrova.lumaret_updater".
std::string registryKey(std::string_view browser);

/// Registers the host manifest at `manifestPath` for every browser, in order, stopping at the
/// first failure, which reads "注册更新助手失败：<detail>".
/// Windows: `reg.exe ADD <key> /ve /t REG_SZ /d <manifestPath> /f`; the detail is the tool's
/// merged output as it wrote it (empty when it could not start).
/// POSIX: a copy of the manifest written atomically (0600) as
/// <config>/<browser>/NativeMessagingHosts/com.kestrova.lumaret_updater.json, folders created
/// (0700), where <config> is $XDG_CONFIG_HOME when absolute, else $HOME/.config; the detail is
/// the error's text.
Status registerHost(std::string_view manifestPath);

}  // namespace lumaret
