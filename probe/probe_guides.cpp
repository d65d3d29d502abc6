// Probe entries of the guide compiler: the compiled record with every field, constraint packing
// and the shortest-path search on their own.
#include "cloth/guides/guides.hpp"
#include "cloth/guides/ribbons_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
namespace gd = vh::guides;

// Copies the vector into a Buf that the new array takes over.
template <class T>
Ref copy_array(const vec<T>& v) {
  Buf<T> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = v[i];
  return array_from_vec(std::move(b));
}
// Copies rows of N values into a Buf that becomes an (n, N) array.
template <class T, std::size_t N>
Ref copy_rows(const vec<std::array<T, N>>& v) {
  Buf<std::array<T, N>> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = v[i];
  return array_from_rows(std::move(b));
}

// PyDict_SetItemString adds its own reference, so when `value` is dropped the dict holds the
// remaining one. A failure throws with the Python error left set.
void put(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PyErrorSet{};
}

// A packed set becomes a dict with the keys first, second, rest, count and anchored;
// guides_compile and guides_pack both use it.
Ref set_dict(const gd::PackedConstraintSet& s) {
  Ref d = check(PyDict_New());
  put(d.get(), "first", copy_array(s.first));
  put(d.get(), "second", copy_array(s.second));
  put(d.get(), "rest", copy_array(s.rest));
  put(d.get(), "count", check(PyLong_FromUnsignedLongLong(s.count)));
  put(d.get(), "anchored", check(PyLong_FromUnsignedLongLong(s.anchored)));
  return d;
}

// Every field of the compiled record as a dict of arrays (tethers as a list of dicts).
PyObject* guides_compile(Call& c) {
  // The entry's readers; the tether references are left unchecked (the compiler asserts them).
  vec<gd::RibbonArrays> arrays = c.convert(0, gd::ribbon_arrays);
  // Argument 1 is converted into the tethers.
  const vec<gd::Tether> tethers = c.convert(1, gd::tethers_from_object);
  const vec<gd::Ribbon> ribbons = gd::parse_ribbons(arrays);
  // `arrays` is not read after parsing, so it is cleared before the compile.
  arrays.clear();
  const gd::CompiledDraft d = nogil([&] { return gd::compile_guides(ribbons, tethers); });

  Ref out = check(PyDict_New());
  put(out.get(), "points", copy_rows(d.points));
  put(out.get(), "normals", copy_rows(d.normals));
  // `kFields[k - 1]` is the key for `d.field(k)`, so field 1 goes under "ribbon_field_1".
  static const char* kFields[] = {"ribbon_field_1", "ribbon_field_2", "ribbon_field_3", "ribbon_field_4",
                                  "ribbon_field_5"};
  for (int k = 1; k <= 5; ++k) put(out.get(), kFields[k - 1], copy_array(d.field(k)));
  put(out.get(), "distances", copy_array(d.distances));
  Ref rows = check(PyList_New(0));
  for (const auto& g : d.ribbon_rows) {
    // Each group of ribbon rows is converted to int64 pairs and becomes its own (g, 2) array in
    // the list.
    vec<std::array<std::int64_t, 2>> r(g.size());
    for (std::size_t i = 0; i < g.size(); ++i)
      r[i] = {static_cast<std::int64_t>(g[i][0]), static_cast<std::int64_t>(g[i][1])};
    if (PyList_Append(rows.get(), copy_rows(r).get()) < 0) throw PyErrorSet{};
  }
  put(out.get(), "ribbon_rows", std::move(rows));
  put(out.get(), "triangle_frames", copy_rows(d.triangle_frames));
  put(out.get(), "packed_triangles", copy_array(d.packed_triangles));
  put(out.get(), "packed_triangle_guides", copy_array(d.packed_triangle_guides));
  put(out.get(), "triangle_slots", copy_array(d.triangle_slots));
  put(out.get(), "stretch_set", set_dict(d.stretch_set));
  put(out.get(), "shear_set", set_dict(d.shear_set));
  put(out.get(), "fold_set", set_dict(d.fold_set));
  Ref tl = check(PyList_New(0));
  for (const auto& t : d.tethers) {
    Ref td = check(PyDict_New());
    put(td.get(), "set", set_dict(t.set));
    // The tether values are cast to double explicitly, the type a "f" item takes through
    // Py_BuildValue's variable arguments.
    put(td.get(), "tether_values", check(Py_BuildValue("(ff)", double(t.tether_values[0]), double(t.tether_values[1]))));
    put(td.get(), "flag", Ref(PyBool_FromLong(t.flag)));
    if (PyList_Append(tl.get(), td.get()) < 0) throw PyErrorSet{};
  }
  put(out.get(), "tethers", std::move(tl));
  put(out.get(), "block_numbers", copy_array(d.block_numbers));
  put(out.get(), "block_masks", copy_array(d.block_masks));
  put(out.get(), "fixed", check(PyLong_FromUnsignedLongLong(d.fixed)));
  // The triangles are converted to int64 triples so that they leave as an int64 (t, 3) array.
  vec<std::array<std::int64_t, 3>> tris(d.triangles.size());
  for (std::size_t t = 0; t < tris.size(); ++t)
    tris[t] = {d.triangles[t][0], d.triangles[t][1], d.triangles[t][2]};
  put(out.get(), "triangles", copy_rows(tris));
  put(out.get(), "triangle_guides", copy_array(d.triangle_guides));
  return out.release();
}
VH_PROBE(guides_compile, "guides_compile(ribbons, tethers)");

// pack_constraint_set over (m, 2) uint64 pairs.
PyObject* guides_pack(Call& c) {
  auto pairs = c.array<std::uint64_t, 2>(0);
  // `fixed` and `flag` are passed through to pack_constraint_set unchanged.
  const std::uint64_t fixed = c.u64(1);
  auto positions = c.array<double, 2>(2);
  const bool flag = c.boolean(3);
  // The pairs must be (m, 2) rows, and the positions are read as points.
  auto p = rows_from_array<std::uint64_t, 2>(pairs);
  auto pos = points_from_array(positions);
  const gd::PackedConstraintSet s = gd::pack_constraint_set(p, fixed, pos, flag);
  return set_dict(s).release();
}
VH_PROBE(guides_pack, "guides_pack(pairs, fixed, positions, flag)");

// dijkstra_from_sources over n lists made from (from, to, length) arcs.
PyObject* guides_dijkstra(Call& c) {
  // `n` is the node count that sizes the adjacency.
  const std::uint64_t n = c.u64(0);
  auto from_to = c.array<std::uint64_t, 2>(1);
  auto lengths = c.array<double, 1>(2);
  auto sources = c.array<std::uint64_t, 1>(3);
  auto ft = rows_from_array<std::uint64_t, 2>(from_to);
  auto len = contiguous(lengths);
  // Lengths pair with arcs by row, so 4 arcs need 4 lengths.
  if (len.size() != ft.size()) value_error("one length per arc");
  // `n` is bounded by check_allocation before the adjacency is built from it.
  check_allocation(n, sizeof(double), "guides_dijkstra");
  vec<gd::AdjacencyArc> arcs(ft.size());
  // Each arc is built from its (from, to) row and its length.
  for (std::size_t i = 0; i < ft.size(); ++i) arcs[i] = {ft[i][0], ft[i][1], len[i]};
  auto adj = gd::adjacency_from_arcs(n, arcs);
  // The sources are read in place, and the search result is handed to the returned array.
  return array_from_vec(gd::dijkstra_from_sources(adj, contiguous(sources))).release();
}
VH_PROBE(guides_dijkstra, "guides_dijkstra(n, arcs, lengths, sources)");

}  // namespace
}  // namespace vh::probe
