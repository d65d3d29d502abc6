// Binding points to a head's rest mesh: the mesh prepared for the search (`BindMesh`, with one
// bounding-box tree of triangles per region plus one over all triangles), and the binding of
// points to up to four weighted triangles each (`bind_point`, `bind_points`).
//
// Plain C++ without Python types; cloth generation and the rebind include this header.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <tsl/robin_map.h>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::bind {

// Triangle corners as given by the caller: any value, out-of-range corners make the triangle
// unusable.
using Tri64 = std::array<std::uint64_t, 3>;
// (min x, min y, min z, max x, max y, max z).
using Box = std::array<double, 6>;

// Minimum and maximum that ignore a NaN operand, like fmin/fmax but inlined (the library calls
// dominate the tree build and the descent otherwise).
inline double min_skip_nan(double a, double b) { return (b < a || a != a) ? b : a; }
inline double max_skip_nan(double a, double b) { return (b > a || a != a) ? b : a; }

// The most triangles a head for binding may have: slots store 16-bit triangle numbers.
constexpr std::size_t kMaxBindTriangles = 65536;

// One node of a triangle tree: its box (the union of its triangles' boxes), and for an inner
// node (count 0) the number of its first child, the second being the next; for a leaf, the
// position of its first triangle in the tree's order and its count (1 to 4). One cache line.
struct TreeNode {
  Box box;
  std::uint64_t first;
  std::uint64_t count;
};
static_assert(sizeof(TreeNode) == 64);

// A bounding-box tree over a list of triangles. Node 0 is the root; a leaf holds
// order[first, first + count). A tree of no triangles is only its root (count 0, first 0) and
// is never searched.
struct TriangleTree {
  vec<TreeNode> nodes;       // allocated for max(2m, 1) nodes; nodes_used of them are built
  vec<std::uint32_t> order;  // triangle numbers, the triangles of every leaf together
  vec<std::array<F3, 3>> corners;  // corner points of order[k] at k, for the leaves' distance tests
  std::size_t nodes_used = 0;

  bool empty() const { return order.empty(); }
};

// A head's rest mesh prepared for binding; immutable once built, shared by all workers.
struct BindMesh {
  vec<F3> rest;
  vec<Tri64> triangles;
  vec<std::uint32_t> regions;  // one value per triangle
  vec<std::uint8_t> usable;    // 1 when the triangle takes part in binding
  // Incident usable triangles per rest point, ascending (a triangle whose third corner
  // repeats another one stands twice in that point's list): incident[incident_start[v] ..
  // incident_start[v + 1]).
  vec<std::size_t> incident_start;
  vec<std::uint32_t> incident;
  // The three corner points of every triangle whose corners all name rest points (zeros for
  // the others), so the distance test reads one contiguous record.
  vec<std::array<F3, 3>> corners;
  TriangleTree default_tree;
  tsl::robin_map<std::uint32_t, TriangleTree> region_trees;
  float sigma = 0.0f;

  std::span<const std::uint32_t> incident_of(std::size_t v) const {
    return {incident.data() + incident_start[v], incident_start[v + 1] - incident_start[v]};
  }
  // The tree of one region value, or null when no usable triangle has it.
  const TriangleTree* region_tree(std::uint32_t r) const {
    auto it = region_trees.find(r);
    return it == region_trees.end() ? nullptr : &it->second;
  }
};

// Builds the mesh from lists it takes over. `regions` holds one value per triangle. A mesh of
// more than 65536 triangles fails with ValueError "A head for binding has at most 65536
// triangles" (its slots could not name them); runs on the calling thread.
BindMesh build_bind_mesh(vec<F3> rest, vec<Tri64> triangles, vec<std::uint32_t> regions);

// The tree over `triangles` (numbers of usable triangles) with the triangle boxes and corner
// points indexed by triangle number.
TriangleTree build_triangle_tree(std::span<const std::uint32_t> triangles, std::span<const Box> boxes,
                                 std::span<const std::array<F3, 3>> corners);

// The binding of one point: four weights (slot 0 in the lowest byte of the little-endian word)
// and four 16-bit triangle numbers. An unused slot is triangle 0 with weight 0.
struct PointBinding {
  std::uint32_t weights = 0;
  std::array<std::uint16_t, 4> slots{};

  std::uint8_t weight(int k) const { return static_cast<std::uint8_t>(weights >> (8 * k)); }
};

// Squared distance (float32) from `q` to the nearest point of triangle `t` (whose corners must
// name rest points; a triangle past the list is an internal fault).
float closest_point_on_triangle(const BindMesh& mesh, std::size_t t, const F3& q);

// Binds one point with its region (a region tree is used for 0 <= region <= 65535 when the
// mesh has one for it, else the default tree). `candidates` is scratch space.
PointBinding bind_point(const BindMesh& mesh, const F3& p, std::int64_t region, vec<std::uint32_t>& candidates);
PointBinding bind_point(const BindMesh& mesh, const F3& p, std::int64_t region);

// Binds point i with region i for i below the shorter of the two lists, on the worker pool,
// in input order. Touches no Python object (call it with the interpreter lock released).
Buf<PointBinding> bind_points(const BindMesh& mesh, std::span<const F3> points, std::span<const std::int64_t> regions);

}  // namespace vh::bind
