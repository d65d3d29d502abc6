// The through-skin face search: which faces of a mesh stand in front of its skin faces, seen
// from a list of view directions, and by how much. Native, usable without Python.
#pragma once
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "fit/skin/bvh.hpp"

namespace vh::through_skin {

// Everything the search reads, checked by the caller: every vertex number below the point
// count, the flag and part lists one entry per triangle, every non-negative part below the
// number of widths, and `off` positive and finite.
struct ThroughSkinInput {
  std::span<const P3> points;
  std::span<const Tri> triangles;
  std::span<const bool> skin;
  std::span<const bool> wrong;
  std::span<const std::int64_t> part;
  std::span<const double> wide;
  std::span<const P3> views;
  std::span<const P3> spots;  // barycentric weights of the quick visibility samples
  std::span<const P3> fine;   // barycentric weights of the depth samples
  double least;
  double off;
  double far;
};

struct ThroughSkinResult {
  Buf<double> values;  // per triangle, the largest depth over all views
  Buf<double> sums;    // per part and view (row-major, view fastest), the counted projected area
};

// The unit view direction d and the image axes u, v of one view row. A view along the y axis
// (where y x d has no length) takes its u from z x d instead.
struct ViewFrame {
  P3 d, u, v;
};
ViewFrame view_frame(const P3& row) noexcept;

// Views one after another, the faces of a view on the worker pool; results do not depend on
// the thread count.
ThroughSkinResult find_faces_through_skin(const ThroughSkinInput& in);

}  // namespace vh::through_skin
