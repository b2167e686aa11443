// Internal to the JSON reader: shared between the tree reader (json.cpp) and the scanner
// (json_scan.cpp). Not for use outside core.
#pragma once

#include <string>
#include <string_view>

namespace lumaret::json::detail {

/// The reader's description of why `text` is not one well-formed JSON value (the text parse
/// gives, without a depth limit); a generic text when the reader finds no fault.
std::string describeFault(std::string_view text);

}  // namespace lumaret::json::detail
