// Probe entries of the skin: the fields of its grids and the segment test.
#include "fit/skin/clipping.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::clipping;

void put(PyObject* d, const char* key, Ref value) {
  if (PyDict_SetItemString(d, key, value.get()) < 0) throw PyErrorSet{};
}

template <class T, class S>
Ref flat_array(const S& rows, std::size_t width) {
  Buf<T> out(rows.size() * width);
  const T* src = reinterpret_cast<const T*>(rows.data());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = src[i];
  return width == 1 ? array_from_vec(std::move(out)) : array_from_flat(std::move(out), rows.size(), width);
}

Ref u32_array(const vec<std::uint32_t>& v) {
  Buf<std::int64_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
  return array_from_vec(std::move(out));
}

// The grids a Skin(head, head_triangles, haircap) builds, as a list of dicts with the fields
// corners (t, 9), centroids (t, 3), boxes (t, 6), cell_starts, cell_items, max_radius,
// origin (3,), cell, nx, ny, nz.
PyObject* skin_grids(Call& c) {
  auto head_a = c.array<double, 2>(0);
  auto triangles_a = c.array<std::int64_t, 2>(1);
  auto haircap_a = c.opt_array<double, 2>(2);
  const std::span<const P3> head = points_from_array(head_a);
  const vec<Tri> triangles = mesh_triangles_from_array(head.size(), triangles_a);
  std::span<const P3> haircap;
  if (haircap_a) haircap = points_from_array(*haircap_a);
  const Skin skin = build_skin(head, triangles, haircap);
  Ref list = check(PyList_New(0));
  for (const SkinGrid& g : skin.grids) {
    Ref d = check(PyDict_New());
    put(d.get(), "corners", flat_array<double>(g.corners, 9));
    put(d.get(), "centroids", flat_array<double>(g.centroids, 3));
    put(d.get(), "boxes", flat_array<double>(g.boxes, 6));
    put(d.get(), "cell_starts", u32_array(g.cell_starts));
    put(d.get(), "cell_items", u32_array(g.cell_items));
    put(d.get(), "max_radius", check(PyFloat_FromDouble(g.max_radius)));
    put(d.get(), "origin", flat_array<double>(std::span<const double>(g.origin), 1));
    put(d.get(), "cell", check(PyFloat_FromDouble(g.cell)));
    put(d.get(), "nx", check(PyLong_FromSize_t(g.nx)));
    put(d.get(), "ny", check(PyLong_FromSize_t(g.ny)));
    put(d.get(), "nz", check(PyLong_FromSize_t(g.nz)));
    if (PyList_Append(list.get(), d.get()) < 0) throw PyErrorSet{};
  }
  return list.release();
}
VH_PROBE(skin_grids, "skin_grids(head, head_triangles, haircap=None)");

// segment_hits_triangle per row of the five (m, 3) arrays: segment p-q, triangle a, b, c.
PyObject* skin_segment_hits(Call& c) {
  auto p = points_from_array(c.array<double, 2>(0));
  auto q = points_from_array(c.array<double, 2>(1));
  auto a = points_from_array(c.array<double, 2>(2));
  auto b = points_from_array(c.array<double, 2>(3));
  auto t = points_from_array(c.array<double, 2>(4));
  const std::size_t m = p.size();
  if (q.size() != m || a.size() != m || b.size() != m || t.size() != m) value_error("rows differ in number");
  Buf<bool> out(m);
  for (std::size_t i = 0; i < m; ++i) out[i] = segment_hits_triangle(p[i], q[i], a[i], b[i], t[i]);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(skin_segment_hits, "skin_segment_hits(p, q, a, b, c)");

}  // namespace
}  // namespace vh::probe
