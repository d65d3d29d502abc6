// Limit propagation over one level of detail of a hair mesh: coincident vertices are welded on a
// 10 µm grid, every node takes the smallest allowance (fraction × reach) of its vertices, and
// allowances may grow along the mesh's edges by at most three times the edge length.
#pragma once
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::limits {

// One fraction per vertex, min(n, weights, reach) long; each is min(w, propagated allowance /
// max(reach, 1e-6)). Triangle corners must be below points.size(). Sequential, no state.
Buf<double> propagate_limits(std::span<const P3> points, std::span<const Tri> triangles,
                             std::span<const double> weights, std::span<const double> reach);

}  // namespace vh::limits
