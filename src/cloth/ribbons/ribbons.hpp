// A new guide grown from hair the user selected: the 9-nearest selection graph, its main
// component, the template guide, the double sweep for the lock's two ends, the root, the level
// centres and the centre line (`new_guide`), the rows on that centre line (`build_guide_rows`,
// `plane_side`), and the two index orderings that cloth generation shares.
//
// Plain C++ without Python types. Everything runs on the calling thread except the path
// projection and the capsule lift, which use the pool and give the same results at any thread
// count. A failure is a UserError (ValueError) with its message.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "simulation/colliders/colliders.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::ribbons {

// --- orderings -------------------------------------------------------------------------------

// Sorts `indices` stably by keys[index] in IEEE totalOrder (-NaN first, -0 before +0, +NaN
// last). Every index must be below keys.size().
void sort_indices_by_key(std::span<std::uint64_t> indices, std::span<const double> keys);
// Sorts `indices` by the bit pattern of |values[index] - target| (+inf after every finite gap,
// NaN after +inf), equal gaps by the lower index. Every index must be below values.size().
void sort_indices_by_gap(std::span<std::uint64_t> indices, std::span<const double> values, double target);

// --- new guide -------------------------------------------------------------------------------

// One row of a guide: its side-0 and side-1 point.
using GuideRow = std::array<P3, 2>;
// One existing guide: per row the old_rest numbers of its side-0 and side-1 points, row 0 first.
using OldRibbon = vec<std::array<std::int64_t, 2>>;

struct NewGuide {
  std::uint64_t template_guide = 0;
  vec<GuideRow> rows;               // 3 to 12 rows, row 0 at the root
  vec<std::uint64_t> row_map;       // per row the template row it matches (0 for row 0)
  Buf<std::uint8_t> used;           // per hair vertex: 1 for the main component's vertices
};

struct NewGuideInput {
  std::span<const P3> points;               // hair vertices
  std::span<const std::uint8_t> chosen;     // one flag per hair vertex
  std::span<const P3> head;
  std::span<const colliders::Capsule> capsules;
  std::span<const P3> old_rest;
  std::span<const OldRibbon> old_ribbons;   // at least one; every point number below old_rest.size()
  std::span<const std::int64_t> hair_regions;  // per hair vertex a guide number below the guide count, or < 0
};

// The guide, or ValueError "Select more hair for a guide" (fewer than 9 chosen), "The selected
// hair is too short for a guide", "The template guide needs at least two rows", "The template
// guide's root row has a zero-length rung" (both checked as soon as the template is chosen),
// "The template guide has no length" or "The head needs at least one point" (an empty head
// deciding the root).
NewGuide new_guide(const NewGuideInput& in);

struct GuideRows {
  vec<GuideRow> rows;
  vec<std::uint64_t> row_map;
};

// The rows of a new guide on its 25-point centre line `centre`, spaced, turned and sided after
// the template (`template_rows`, at least two, and their midpoints `template_centre`), with
// half width from the 90th percentile of the main points' distance to the centre line, rows 1
// on lifted 5 mm out of the capsules. ValueError "The selected hair is too short for a guide"
// when the centre line is shorter than 0.01 m, "The template guide has no length" when the
// template's centre line has length 0.
GuideRows build_guide_rows(std::span<const P3> centre, std::span<const P3> main_points,
                           std::span<const GuideRow> template_rows, std::span<const P3> template_centre,
                           std::span<const P3> old_rest, std::span<const colliders::Capsule> capsules);

// For a ribbon of at least two rows: whether p lies strictly on the negative side of the plane
// of its first quad, (mA - p) . ((row0 point 1 - row0 point 0) x (mB - mA)) > 0 with mA, mB the
// midpoints of rows 0 and 1. NaN gives false.
bool plane_side(std::span<const GuideRow> rows, const P3& p);

}  // namespace vh::ribbons
