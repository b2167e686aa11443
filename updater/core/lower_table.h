// The generated table of the Unicode simple lower-case mapping (lower_table.cpp, written by
// scripts/gen_lower_table.py). Internal to core.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumaret::detail {

/// Maps first, first + stride, ..., last to c + delta. Sorted by `first`, not overlapping.
struct LowerRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

extern const LowerRange kLowerRanges[];
extern const std::size_t kLowerRangeCount;

}  // namespace lumaret::detail
