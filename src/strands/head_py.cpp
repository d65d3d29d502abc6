// Python entries of the head-mesh searches: strand_nearest_triangles, strand_uv_triangles,
// even_spots and the classes StrandHead and BoundRoots.
#include "strands/head_py.hpp"

#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "lib/arrays.hpp"
#include "lib/convert.hpp"
#include "strands/spots.hpp"
#include "strands/surface.hpp"

namespace {
using namespace vh;
using namespace vh::py;
using namespace vh::strands;
using vh::strands::py::StrandHeadObject;

// PyTuple_SET_ITEM steals a reference, so each item gets a new one from Py_NewRef. The caller's
// Refs still release their own references.
Ref tuple_of(std::initializer_list<PyObject*> items) {
  Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
  return t;
}

// The columns of a list of surface hits.
template <class Index>
struct SurfaceColumns {
  // Triangle numbers in the width Index: int64 for the module function, uint32 for the StrandHead
  // method.
  Buf<Index> triangle;
  Buf<P3> weights;
  Buf<double> distance;
};
template <class Index>
SurfaceColumns<Index> surface_columns(const Buf<SurfaceHit>& hits) {
  const std::size_t n = hits.size();
  SurfaceColumns<Index> out{Buf<Index>(n), Buf<P3>(n), Buf<double>(n)};
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      out.triangle[i] = static_cast<Index>(hits[i].triangle);
      out.weights[i] = hits[i].weights;
      out.distance[i] = hits[i].distance;
    }
  }, 4096);
  return out;
}
template <class Index>
PyObject* surface_tuple(SurfaceColumns<Index>&& cols) {
  // Each column's buffer is moved into its array, and the tuple takes its own references before
  // the Refs drop theirs.
  Ref t = array_from_vec(std::move(cols.triangle));
  Ref w = array_from_rows(std::move(cols.weights));
  Ref d = array_from_vec(std::move(cols.distance));
  return tuple_of({t.get(), w.get(), d.get()}).release();
}

void check_candidates(std::uint64_t k, std::size_t t) {
  // Candidates must be between 1 and the triangle count, so with no triangles every count is
  // rejected.
  if (k < 1 || k > t) value_error("There must be between one candidate and one per triangle");
}

// --- module functions ---------------------------------------------------------------------

PyObject* strand_nearest_triangles(Call& c) {
  auto points = c.array<double, 2>(0);
  auto corners = c.array<double, 2>(1);
  auto centres = c.array<double, 2>(2);
  const std::uint64_t k = c.u64(3);
  auto rows = points_from_array(points);
  auto centre_rows = points_from_array(centres);
  const std::size_t t = centre_rows.size();
  // The triangle count comes from the centres. Each corner row must hold nine doubles, three
  // corners of three coordinates each.
  if (corners.dim(0) != static_cast<npy_intp>(t) || corners.dim(1) != 9)
    value_error("Every triangle needs its three corners and a centre");
  auto corner_rows = rows_from_array<double, 9>(corners);
  // Each nine-double row is read in place as one TriCorners.
  const std::span<const TriCorners> tri{reinterpret_cast<const TriCorners*>(corner_rows.data()), corner_rows.size()};
  // Candidates are checked before the interpreter lock is released.
  check_candidates(k, t);
  // The search runs without the interpreter lock on rows already read from the arrays. Arrays are
  // made after nogil returns, with the lock held again.
  auto cols = nogil([&] {
    return surface_columns<std::int64_t>(nearest_triangle_search(rows, tri, centre_rows, k));
  });
  return surface_tuple(std::move(cols));
}
VH_FUNCTION(strand_nearest_triangles, "strand_nearest_triangles(points, corners, centres, candidates)");

PyObject* strand_uv_triangles(Call& c) {
  auto points = c.array<double, 2>(0);
  auto corners = c.array<double, 2>(1);
  auto centres = c.array<double, 2>(2);
  const std::uint64_t k = c.u64(3);
  // UV points and centres are 2-wide, and each triangle row holds three 2D corners.
  if (points.dim(1) != 2 || centres.dim(1) != 2 || corners.dim(0) != centres.dim(0) || corners.dim(1) != 6)
    value_error("UV points, triangle corners and centres must be (n, 2), (t, 6) and (t, 2)");
  auto rows = rows_from_array<double, 2>(points);
  auto centre_rows = rows_from_array<double, 2>(centres);
  auto corner_rows = rows_from_array<double, 6>(corners);
  // Each six-double row is read in place as one UvCorners.
  const std::span<const UvCorners> uv{reinterpret_cast<const UvCorners*>(corner_rows.data()), corner_rows.size()};
  check_candidates(k, centre_rows.size());
  struct Columns {
    Buf<std::int64_t> triangle;
    Buf<P3> weights;
  };
  auto cols = nogil([&] {
    const Buf<UvHit> hits = uv_triangle_search(rows, uv, centre_rows, k);
    const std::size_t n = hits.size();
    Columns out{Buf<std::int64_t>(n), Buf<P3>(n)};
    // The loop copies serially, unlike surface_columns. Distances are not returned for the UV
    // search.
    for (std::size_t i = 0; i < n; ++i) {
      out.triangle[i] = hits[i].triangle;
      out.weights[i] = hits[i].weights;
    }
    return out;
  });
  Ref t = array_from_vec(std::move(cols.triangle));
  Ref w = array_from_rows(std::move(cols.weights));
  return tuple_of({t.get(), w.get()}).release();
}
VH_FUNCTION(strand_uv_triangles, "strand_uv_triangles(points, corners, centres, candidates)");

PyObject* even_spots(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto covered = c.array<bool, 1>(2);
  const std::uint64_t count = c.u64(3);
  const std::uint64_t seed = c.u64(4);
  // The covered flags choose the triangles, and the coordinates place the spots' cells: both
  // read once, into the module's memory.
  const vec<P3> rows = owned(points_from_array(points));
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  const vec<std::uint8_t> bytes = owned_flags(contiguous(covered));
  // Covered flags are per vertex: a triangle counts only if all three corners are covered.
  if (bytes.size() != rows.size()) value_error("Every head vertex needs to say whether it is covered");
  HeadSpots spots = nogil([&] { return spread_spots(rows, tris, bytes, count, seed); });
  Ref p = array_from_rows(std::move(spots.positions));
  Ref n = array_from_rows(std::move(spots.normals));
  return tuple_of({p.get(), n.get()}).release();
}
VH_FUNCTION(even_spots, "even_spots(points, triangles, covered, count, seed)");

// --- StrandHead ---------------------------------------------------------------------------

VH_CLASS(StrandHead);

// What the head keeps per triangle of a level: the 16-bit triangle, the corners, the corner UVs,
// the UV centre and its share of a tree.
constexpr std::size_t kHeadBytesPerTriangle =
    sizeof(Tri16) + sizeof(TriCorners) + sizeof(UvCorners) + sizeof(P2) + 2 * sizeof(std::uint32_t);

// The arrays of one level, borrowed until the head has copied them.
struct LevelArrays {
  // Keeps each level's arrays alive while the spans in input point into them. arrays is reserved
  // for every level, so emplace_back never relocates them.
  Array<double, 2> points;
  Array<std::int64_t, 2> triangles;
  Array<double, 3> uv;
  vec<Tri> tris;
};

PyObject* StrandHead_new(Call& c) {
  PyObject* lods = c.raw(0);
  // Errors of `lods` carry no parameter note: everything is read outside Call::convert.
  const Items levels = sequence_items(lods);
  vec<Items> items;
  items.reserve(levels.size());
  for (std::size_t l = 0; l < levels.size(); ++l) items.push_back(sequence_items(levels[l]));
  vec<LevelArrays> arrays;
  arrays.reserve(items.size());
  vec<HeadLodInput> input;
  input.reserve(items.size());
  // The head copies every level: one list may name the same arrays many times, so the total
  // is bounded before anything is copied.
  std::size_t bytes = 0;
  for (const Items& it : items) {
    // Each level must be a three-item sequence: points, triangles, uv.
    if (it.size() != 3) value_error("Each head LOD needs (points, triangles, uv)");
    LevelArrays& a = arrays.emplace_back();
    a.points = extract<double, 2>(it[0]);
    a.uv = extract<double, 3>(it[2]);
    auto rows = points_from_array(a.points);
    // The vertex limit is checked before the triangles are read, since triangles are stored as
    // 16-bit vertex numbers.
    if (rows.size() > kMaxHeadVertices)
      value_error("A head LOD has more than 65,535 vertices: strands bind to 16-bit vertex numbers");
    a.triangles = extract<std::int64_t, 2>(it[1]);
    std::size_t level_bytes = 0, tri_bytes = 0;
    const std::size_t rows_t = static_cast<std::size_t>(a.triangles.dim(0));
    // The running total covers all levels, vertices plus per-triangle bytes. Any overflow in a
    // product or sum becomes a memory error instead of a wrapped size.
    if (mul_overflows(rows.size(), sizeof(P3), &level_bytes) ||
        mul_overflows(rows_t, kHeadBytesPerTriangle, &tri_bytes) || add_overflows(level_bytes, tri_bytes, &level_bytes) ||
        add_overflows(bytes, level_bytes, &bytes))
      memory_error("The head's levels of detail do not fit in memory");
    // The accumulated total is checked against the allocation limit on every level, before that
    // level's triangles are converted.
    check_allocation(bytes, 1, "The head's levels of detail do not fit in memory");
    a.tris = mesh_triangles_from_array(rows.size(), a.triangles);
    const std::size_t t = a.tris.size();
    // UVs must be (t, 3, 2) and C-contiguous so the rows can be read in place. An empty array is
    // accepted whatever its layout.
    const bool shape = a.uv.dim(0) == static_cast<npy_intp>(t) && a.uv.dim(1) == 3 && a.uv.dim(2) == 2;
    if (!shape || !(a.uv.empty() || a.uv.c_contiguous()))
      value_error("A head LOD has inconsistent vertices, triangles or UVs");
    // An empty uv passing the shape check means t is 0, so the span's length matches without
    // reading its data pointer.
    const std::span<const UvCorners> uv{reinterpret_cast<const UvCorners*>(a.uv.data), a.uv.empty() ? 0 : t};
    input.push_back(HeadLodInput{rows, a.tris, uv});
  }
  if (input.empty()) value_error("A head needs at least LOD0");
  // The interpreter lock stays held while the head is built.
  StrandHeadObject head{strand_head_new(input), Ref::borrowed(lods)};
  return new_instance(StrandHead_class, std::move(head));
}
VH_CONSTRUCTOR(StrandHead, "StrandHead(lods)");

PyObject* StrandHead_lods(Call& c) {
  auto self = borrow<StrandHeadObject>(c.self());
  // Returns the very object the head was built from, as a new reference.
  return Py_NewRef(self->lods.get());
}
VH_GETTER(StrandHead, lods);

PyObject* StrandHead_nearest(Call& c) {
  auto self = borrow<StrandHeadObject>(c.self());
  auto points = c.array<double, 2>(0);
  // Candidates default to 16, and strand_head_nearest clamps the count to LOD0's triangles.
  const std::uint64_t k = c.raw(1) != nullptr ? c.u64(1) : 16;
  auto rows = points_from_array(points);
  const StrandHead& head = *self;
  auto cols = nogil([&] { return surface_columns<std::uint32_t>(strand_head_nearest(head, rows, k)); });
  return surface_tuple(std::move(cols));
}
VH_METHOD(StrandHead, nearest, "nearest($self, points, candidates=16)");

VH_CLASS(BoundRoots);

PyObject* StrandHead_bind(Call& c) {
  auto self = borrow<StrandHeadObject>(c.self());
  auto roots = c.array<double, 2>(0);
  const std::uint64_t lod_count = c.u64(1);
  // The binding checks that every root is finite before it searches: the roots it checks are
  // the module's copy, which the search reads too.
  const vec<P3> rows = owned(points_from_array(roots));
  const StrandHead& head = *self;
  // The lock is released only after the roots are owned, and the head is held by self for the
  // call.
  BoundRoots bound = nogil([&] { return strand_head_bind(head, rows, lod_count); });
  return new_instance(BoundRoots_class, std::move(bound));
}
VH_METHOD(StrandHead, bind, "bind($self, roots, lod_count)");

// --- BoundRoots ---------------------------------------------------------------------------

PyObject* BoundRoots_uvs(Call& c) {
  auto self = borrow<BoundRoots>(c.self());
  const vec<P2>& uvs = self->uvs;
  Buf<P2> out(uvs.size());
  // The V coordinate is returned as 1 - v. The stored uvs keep the unflipped value.
  for (std::size_t i = 0; i < uvs.size(); ++i) out[i] = P2{uvs[i][0], 1.0 - uvs[i][1]};
  return array_from_rows(std::move(out)).release();
}
VH_GETTER(BoundRoots, uvs);

}  // namespace

namespace vh::strands::py {

// Fails through instance_arg unless argument i is a StrandHead, and holds it shared for the call.
vh::py::Shared<StrandHeadObject> strand_head_arg(vh::py::Call& c, std::size_t i) {
  return instance_arg<StrandHeadObject>(c, i, StrandHead_class);
}
// The same rule for BoundRoots arguments.
vh::py::Shared<BoundRoots> bound_roots_arg(vh::py::Call& c, std::size_t i) {
  return instance_arg<BoundRoots>(c, i, BoundRoots_class);
}
// Wraps a native binding made elsewhere as a new BoundRoots object.
PyObject* new_bound_roots(BoundRoots&& b) { return new_instance(BoundRoots_class, std::move(b)); }

}  // namespace vh::strands::py
