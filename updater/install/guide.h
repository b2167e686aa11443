// The install guide page: how to load the extension folder into the browser.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lumaret {

/// Renders the page from the compiled-in template: `folder` shown as escaped text, the opening
/// chosen by `fresh` (built now, or an existing folder connected), both illustrations inline as
/// data URLs so the page reads offline. The engine's error is returned when rendering fails.
Result<std::string> installGuide(std::string_view folder, bool fresh);

/// "完成安装-" + the first 6 bytes of SHA-256(folder) as lowercase hex + ".html": one page per
/// folder, replaced when the same folder is installed again.
std::string guidePageName(std::string_view folder);
/// True exactly for the names guidePageName gives: "完成安装-", 12 lowercase hex digits, ".html".
bool isGuidePageName(std::string_view name);

/// Renders the page, stores it in `stateDirectory` with atomicWrite (0600), prints
/// "请完成浏览器加载；操作指引： <absolute page path>" and opens it in the user's default program,
/// waiting for the opener. An opener failure is returned after the page was written and its line
/// printed.
Status showInstallGuide(std::string_view folder, bool fresh, std::string_view stateDirectory);

}  // namespace lumaret
