// Small shared helpers on lists and vectors.
#pragma once
#include <cstddef>
#include <span>

#include "core/memory.hpp"

namespace vh {

// Start offsets of strands in a flat point list: offset s = sum of counts 0 .. s-1; the total
// is not appended.
inline vec<std::size_t> prefix_offsets(std::span<const std::size_t> counts) {
  vec<std::size_t> out(counts.size());
  std::size_t run = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    out[i] = run;
    run += counts[i];
  }
  return out;
}

}  // namespace vh
