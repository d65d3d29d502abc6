// Simulation groups for a groom: every strand gets a point count from its length, snapped up to
// one of the allowed counts (3, 5, 8, 12, 21, 32, 48, 64, plus every own count up to 64 when
// the strands keep their counts); when more distinct counts remain than groups are allowed, an
// exact dynamic programme merges them into `group_count` groups of least total point count.
#pragma once
#include <cstdint>
#include <span>

#include "core/memory.hpp"

namespace vh::format {

inline constexpr const char* kNoGroupText = "There must be at least one group";

struct FittedGroups {
  Buf<std::uint32_t> counts;  // point count of every group, ascending
  Buf<std::uint32_t> groups;  // per strand, its group
};

// `lengths` and `own` have one entry per strand (the caller checks). ValueError kNoGroupText
// for `group_count` 0 with at least one strand. Runs on the calling thread.
FittedGroups fit_groups(std::span<const double> lengths, std::span<const std::uint32_t> own,
                        std::uint64_t group_count, bool keep_counts);

}  // namespace vh::format
