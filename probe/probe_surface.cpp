// Probe entries of the head surface lookup: its build, the closest-triangle queries, the entry
// points of strands and the lifting of sunken points. Each entry builds the lookup over
// (vertices (n, 3) float64, triangles (t, 3) int64).
#include <cstdint>

#include "cards/grow/lookup.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"
#include "probe/probe_grow.hpp"

namespace vh::probe {

// Reads vertices and triangles from the two arguments starting at `first`. The vertices are copied
// into the head, and the triangles are read against the vertex count. The lookup is then built
// over those owned copies with the lock released. The unique_ptr keeps vertices, triangles and
// lookup together at one address while the lookup is in use.
std::unique_ptr<SurfaceHead> surface_head_of(vh::py::Call& c, std::size_t first) {
  using namespace vh::py;
  auto v = c.array<double, 2>(first);
  auto t = c.array<std::int64_t, 2>(first + 1);
  auto h = std::make_unique<SurfaceHead>();
  auto rows = points_from_array(v);
  // The vertex rows are copied into the head's own storage before the lookup is built over them.
  h->vertices.assign(rows.begin(), rows.end());
  h->triangles = mesh_triangles_from_array(h->vertices.size(), t);
  h->lookup = nogil([&] { return grow::surface_lookup_new(h->vertices, h->triangles); });
  return h;
}

namespace {
using namespace vh::py;

// Flattens points into a contiguous (n, 3) float64 array: for two points b holds six doubles, and
// the second point's z lands in b[5].
Ref rows3(std::span<const P3> p) {
  Buf<double> b(p.size() * 3);
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k) b[3 * i + k] = p[i][k];
  return array_from_flat(std::move(b), p.size(), 3);
}

// (normals (t, 3), centroids (t, 3), reach).
PyObject* surface_lookup(Call& c) {
  auto h = surface_head_of(c);
  // The normals and centroids both have one row per triangle of the head.
  Ref n = rows3(h->lookup.normals), m = rows3(h->lookup.centroids);
  Ref r = check(PyFloat_FromDouble(h->lookup.reach));
  return check(PyTuple_Pack(3, n.get(), m.get(), r.get())).release();
}
VH_PROBE(surface_lookup, "surface_lookup(vertices, triangles)");

Ref hit_tuple(const grow::SurfaceHit& h) {
  // The format gives a nested tuple of the three weights, the triangle as an unsigned int ("I")
  // and the distance as a float.
  return check(Py_BuildValue("((ddd)Id)", h.weights[0], h.weights[1], h.weights[2], h.triangle, h.distance));
}

// ((w0, w1, w2), triangle, distance) or None.
PyObject* surface_hit_within(Call& c) {
  auto h = surface_head_of(c);
  const P3 p = c.convert(2, [](PyObject* o) { return number_sequence<3>(o); });
  const double r = c.f64(3);
  // Scratch neighbour list sized by the lookup's candidates(), which is handed to the query.
  vec<kd::KdNeighbour> room(h->lookup.candidates());
  const auto hit = grow::surface_hit_within(h->lookup, p, r, room);
  if (!hit) Py_RETURN_NONE;
  return hit_tuple(*hit).release();
}
VH_PROBE(surface_hit_within, "surface_hit_within(vertices, triangles, point, r)");

// (weights (k, 3), triangles (k,) int64, distances (k,)).
PyObject* nearest_surface_hits(Call& c) {
  auto h = surface_head_of(c);
  auto a = c.array<double, 2>(2);
  auto pts = points_from_array(a);
  auto hits = nogil([&] { return grow::nearest_surface_hits(h->lookup, pts); });
  // Every output is sized by the query points, and hits is read in step with pts, one hit per
  // point.
  Buf<double> w(pts.size() * 3), d(pts.size());
  Buf<std::int64_t> t(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) w[3 * i + k] = hits[i].weights[k];
    t[i] = hits[i].triangle;
    d[i] = hits[i].distance;
  }
  Ref wa = array_from_flat(std::move(w), pts.size(), 3), ta = array_from_vec(std::move(t)),
      da = array_from_vec(std::move(d));
  return check(PyTuple_Pack(3, wa.get(), ta.get(), da.get())).release();
}
VH_PROBE(nearest_surface_hits, "nearest_surface_hits(vertices, triangles, points)");

// (points (k, 3), normals (k, 3)).
PyObject* closest_surface_points(Call& c) {
  auto h = surface_head_of(c);
  auto a = c.array<double, 2>(2);
  auto pts = points_from_array(a);
  // A head without triangles raises ValueError before the query runs.
  if (h->lookup.size() == 0) value_error("The head has no triangles");
  auto sp = nogil([&] { return grow::closest_surface_points(h->lookup, pts); });
  vec<P3> p(pts.size()), n(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    p[i] = sp[i].point;
    n[i] = sp[i].normal;
  }
  Ref pa = rows3(p), na = rows3(n);
  return check(PyTuple_Pack(2, pa.get(), na.get())).release();
}
VH_PROBE(closest_surface_points, "closest_surface_points(vertices, triangles, points)");

// [(points (k, 3), indices (k,) int64)] per strand.
PyObject* surface_entry_points(Call& c) {
  auto h = surface_head_of(c);
  vec<vec<P3>> strands;
  // Each item of the strands argument is its own (m, 3) array, copied into strands. The lambda's
  // return value only satisfies convert; the result is collected through the capture.
  c.convert(2, [&](PyObject* o) {
    for_each_item(o, [&](PyObject* item) {
      auto a = extract<double, 2>(item);
      auto r = points_from_array(a);
      strands.emplace_back(r.begin(), r.end());
    });
    return 0;
  });
  const double angle = c.f64(3);
  // The spans view the vectors in strands, which is not changed afterwards, so they stay valid
  // through the query.
  vec<std::span<const P3>> views(strands.begin(), strands.end());
  auto out = nogil([&] { return grow::surface_entry_points(h->lookup, views, angle); });
  // One (points, indices) tuple is appended per strand result, in the order the query returns
  // them.
  Ref list = check(PyList_New(0));
  for (const auto& e : out) {
    vec<P3> p(e.size());
    Buf<std::int64_t> k(e.size());
    for (std::size_t i = 0; i < e.size(); ++i) {
      p[i] = e[i].point;
      k[i] = static_cast<std::int64_t>(e[i].index);
    }
    Ref pa = rows3(p), ka = array_from_vec(std::move(k));
    Ref t = check(PyTuple_Pack(2, pa.get(), ka.get()));
    if (PyList_Append(list.get(), t.get()) < 0) throw PyErrorSet{};
  }
  return list.release();
}
VH_PROBE(surface_entry_points, "surface_entry_points(vertices, triangles, strands, angle)");

// The lifted copy of `points` (k, 3); `roots` holds one uint8 flag per point.
PyObject* lift_points_off_head(Call& c) {
  auto h = surface_head_of(c);
  auto a = c.array<double, 2>(2);
  auto r = c.array<std::uint8_t, 1>(3);
  auto pts = points_from_array(a);
  auto flags = contiguous(r);
  // The counts of flags and points must match; a mismatch raises before any work is done.
  if (flags.size() != pts.size()) value_error("One root flag per point");
  // Lifting works on this copy in place, so the caller's array is left unchanged.
  vec<P3> p(pts.begin(), pts.end());
  // The lambda returns 0 only because nogil passes a value back.
  nogil([&] {
    grow::lift_points_off_head(h->lookup, p, flags);
    return 0;
  });
  return rows3(p).release();
}
VH_PROBE(lift_points_off_head, "lift_points_off_head(vertices, triangles, points, roots)");

}  // namespace
}  // namespace vh::probe
