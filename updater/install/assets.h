// Files compiled into the executable at build time (see embed_asset.cmake).
#pragma once

#include <string_view>

namespace lumaret::assets {

extern const std::string_view kAddressSvg;        ///< assets/address.svg
extern const std::string_view kDeveloperModeSvg;  ///< assets/developer-mode.svg
extern const std::string_view kGuideTemplate;     ///< assets/guide.html.mustache

}  // namespace lumaret::assets
