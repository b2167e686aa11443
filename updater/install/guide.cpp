#include "install/guide.h"

#include <algorithm>
#include <exception>
// The template library includes <iostream> without using the standard streams, and that header
// gives every file including it a static initialiser that builds the C++ locale before main: a
// cost the host pays on every request for a page it renders only at install. Marking the header
// as already included (libstdc++'s guard; elsewhere a no-op) keeps the locale lazy, built on the
// first string stream the renderer makes.
#define _GLIBCXX_IOSTREAM 1
#include <kainjow/mustache.hpp>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/path.h"
#include "core/texts.h"
#include "folder/durable.h"
#include "install/assets.h"
#include "platform/platform.h"

namespace lumaret {
namespace {

namespace mustache = kainjow::mustache;

constexpr unsigned kPageMode = 0600;
constexpr std::size_t kPageNameDigestBytes = 6;
constexpr std::string_view kPageNamePrefix = "完成安装-";
constexpr std::string_view kPageNameSuffix = ".html";

/// A data URL made here from compiled-in bytes: only base64 characters follow the fixed
/// prefix, so the template may insert it unescaped.
std::string svgDataUrl(std::string_view svg) {
  return "data:image/svg+xml;base64," + encodeBase64(svg);
}

}  // namespace

Result<std::string> installGuide(std::string_view folder, bool fresh) {
  if (assets::kAddressSvg.empty() || assets::kDeveloperModeSvg.empty()) {
    return fail("guide illustrations missing from the build");
  }
  try {
    mustache::data guideData;
    guideData.set("Root", std::string(folder));  // escaped as HTML text by {{Root}}
    guideData.set("Fresh", mustache::data(fresh));
    // Trusted values: inserted with {{{...}}} because they were built above from our own bytes.
    guideData.set("Address", svgDataUrl(assets::kAddressSvg));
    guideData.set("Developer", svgDataUrl(assets::kDeveloperModeSvg));

    mustache::mustache guide{std::string(assets::kGuideTemplate)};
    if (!guide.is_valid()) return fail("guide template: " + guide.error_message());
    std::string page = guide.render(guideData);
    if (!guide.error_message().empty()) return fail("guide template: " + guide.error_message());
    return page;
  } catch (const std::exception& e) {
    return fail(std::string("guide template: ") + e.what());
  }
}

std::string guidePageName(std::string_view folder) {
  const std::string digest = sha256(folder);
  return std::string(kPageNamePrefix) +
         encodeHex(std::string_view(digest).substr(0, kPageNameDigestBytes)) +
         std::string(kPageNameSuffix);
}

bool isGuidePageName(std::string_view name) {
  constexpr std::size_t kHexDigits = 2 * kPageNameDigestBytes;
  if (name.size() != kPageNamePrefix.size() + kHexDigits + kPageNameSuffix.size() ||
      !name.starts_with(kPageNamePrefix) || !name.ends_with(kPageNameSuffix)) {
    return false;
  }
  const std::string_view digits = name.substr(kPageNamePrefix.size(), kHexDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status showInstallGuide(std::string_view folder, bool fresh, std::string_view stateDirectory) {
  auto page = installGuide(folder, fresh);
  if (!page) return fail(page.error());
  // The full path: the state directory may be relative (a test build's override).
  auto pagePath = platform::absolutePath(joinPath(stateDirectory, guidePageName(folder)));
  if (!pagePath) return fail(pagePath.error());
  if (Status written = atomicWrite(*pagePath, *page, kPageMode); !written) {
    return fail(written.error());
  }
  platform::printOut(std::string(text::kGuidePrefix) + " " + *pagePath + "\n");
  return platform::openDocument(*pagePath);
}

}  // namespace lumaret
