// Cloth generation: the head capsules of the fitted head model and the lifting of the strips
// out of the colliders. Plain C++, no Python.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "colliders/colliders.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "headfit/headfit.hpp"
#include "regions/regions.hpp"

namespace vh::generate {

using colliders::Capsule;
using headfit::HeadShape;
using regions::StripRow;

// The capsule of each shape, in order, by the collider-row rule: unit axis = axis /
// axis_length (a zero or NaN length counts as 1e-12), start = centre - half length x unit axis,
// radii copied, length = max(2 x half length, 1e-6).
vec<Capsule> head_shape_capsule(std::span<const HeadShape> shapes);

// A new strip: rows 1 onward lifted out of the capsules by `gap` in one lift (side 0 before
// side 1 within a row); row 0 kept as it is. Strips of 0 or 1 rows come back as they are.
vec<StripRow> lift_strip_rows(std::span<const StripRow> strip, std::span<const Capsule> capsules, double gap);

inline constexpr double kHeadFitHoldThreshold = 0.05;  // hold strictly above makes a fit point
inline constexpr double kRaisedLiftGap = 0.005;
inline constexpr double kCommonLiftGap = 0.0015;

struct HeadCapsules {
  std::array<HeadShape, headfit::kHeadShapes> shapes;
  vec<Capsule> head;  // one per shape, in order
  vec<Capsule> all;   // the head capsules, then the body capsules
};

// Fits the head model to `covers` with the level-0 vertices whose hold value is above 0.05 as
// extra points (vertices below the smaller of the two counts, in order).
HeadCapsules fit_head_capsules(std::span<const P3> covers, std::span<const P3> points0,
                               std::span<const double> hold0, std::span<const Capsule> body);

// Every strip below the smaller of the strip count and raised's length: lifted out of the head
// capsules by 0.005 when it is raised and the second pass ran, then out of all capsules by
// 0.0015. Strips past raised's length are kept as they are.
vec<vec<StripRow>> lift_strips(std::span<const vec<StripRow>> strips, std::span<const std::uint8_t> raised,
                               bool second_pass, std::span<const Capsule> head, std::span<const Capsule> all);

}  // namespace vh::generate
