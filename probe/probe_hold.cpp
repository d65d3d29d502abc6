// Probe entries of the hanging hair, the level regions and the hold values of cloth generation,
// which have no module function of their own.
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "cloth/generate/generate.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

// Views the bool mask's storage as one byte per element, which is the form the generation's masks
// take.
std::span<const std::uint8_t> bytes_of(const Array<bool, 1>& a) {
  auto m = contiguous(a);
  return {reinterpret_cast<const std::uint8_t*>(m.data()), m.size()};
}

// Any nonzero byte becomes True, so a byte of 2 reads as True.
Ref bool_array(const Buf<std::uint8_t>& m) {
  Buf<bool> out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] != 0;
  return array_from_vec(std::move(out));
}

// The hanging mask of level 0.
PyObject* generate_hanging(Call& c) {
  // Arguments are read by position: points, pieces, head, not_free, blend, moving_only.
  auto points = c.array<double, 2>(0);
  auto pieces = c.array<std::uint16_t, 1>(1);
  auto head = c.array<double, 2>(2);
  auto not_free = c.array<bool, 1>(3);
  auto blend = c.array<bool, 1>(4);
  const bool moving_only = c.boolean(5);
  auto p = points_from_array(points);
  auto ids = contiguous(pieces);
  auto h = points_from_array(head);
  auto nf = bytes_of(not_free);
  auto bm = bytes_of(blend);
  // What the generation's input stage refuses first.
  if (!moving_only) {
    // Each array needs at least one entry per point, and longer arrays pass. With 10 points, 12
    // pieces are accepted and 9 raise.
    if (ids.size() < p.size() || nf.size() < p.size() || bm.size() < p.size())
      value_error("Masks and pieces must cover every vertex");
    if (h.empty()) value_error("The head has no vertex");
  }
  // With moving_only set, the checks above are skipped and the arrays go to the selection as
  // given; the work runs with the GIL released.
  auto out = nogil([&] { return generate::select_hanging_hair(p, ids, h, nf, bm, moving_only); });
  return bool_array(out).release();
}
VH_PROBE(generate_hanging, "generate_hanging(points, pieces, head, not_free, blend, moving_only)");

// Holds the three forms of the levels together: the extracted arrays, the cloth LODs built from
// them, and the point/triangle meshes that generation reads.
struct Levels {
  vec<LodArrays> arrays;
  vec<ClothLod> lods;
  vec<generate::LevelMesh> meshes;
};
Levels levels_of(Call& c, std::size_t i) {
  Levels l;
  l.arrays = c.convert(i, [](PyObject* o) { return extract_cloth_lods(o); });
  l.lods = cloth_lods_from_list(l.arrays);
  // There is one mesh per LOD in list order, so meshes[0] is always level 0.
  for (const ClothLod& lod : l.lods) l.meshes.push_back({lod.points, lod.triangles});
  return l;
}

// Each strip number must lie in [0, n) before it is narrowed to uint32. With n = 4, the values -1
// and 4 both raise. The sign test comes before the cast, so a negative never wraps into range.
Buf<std::uint32_t> strips_of(std::span<const std::int64_t> values, std::uint64_t n) {
  Buf<std::uint32_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0 || static_cast<std::uint64_t>(values[i]) >= n) value_error("Strip numbers must be below n");
    out[i] = static_cast<std::uint32_t>(values[i]);
  }
  return out;
}

// (list of pieces as uint16, list of strip numbers as int64), one entry per level.
PyObject* generate_level_regions(Call& c) {
  Levels l = levels_of(c, 0);
  auto pieces0 = c.array<std::uint16_t, 1>(1);
  auto regions0 = c.array<std::int64_t, 1>(2);
  const std::uint64_t n = c.u64(3);
  // Strip numbers are stored as uint32 and must be below n, so n has to fit in 32 bits. A zero n
  // would leave no valid number.
  if (n == 0 || n > 0xFFFFFFFFull) value_error("The strip count must be 1 to 2^32 - 1");
  auto ids = contiguous(pieces0);
  auto reg = strips_of(contiguous(regions0), n);
  // Checked only when at least one level is given; level 0 needs exactly one piece and one strip
  // per vertex.
  if (!l.meshes.empty() && (ids.size() != l.meshes[0].points.size() || reg.size() != ids.size()))
    value_error("Level 0 needs one piece and one strip per vertex");
  if (l.meshes.size() > 1 && l.meshes[0].points.empty()) value_error("Level 0 has no vertex");
  auto out = nogil([&] {
    return generate::level_regions(l.meshes, ids, std::span<const std::uint32_t>(reg.data(), reg.size()), n);
  });
  // Both lists are made before the loop; a null from PyList_New becomes a thrown PyErrorSet
  // carrying the pending Python error.
  Ref pieces(PyList_New(0)), regions(PyList_New(0));
  if (!pieces || !regions) throw PyErrorSet{};
  for (std::size_t k = 0; k < out.pieces.size(); ++k) {
    Ref p = array_from_vec(std::move(out.pieces[k]));
    // Strip numbers are widened back from uint32 to int64, the same type the caller passed in
    // regions0.
    Buf<std::int64_t> wide(out.regions[k].size());
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = out.regions[k][i];
    Ref r = array_from_vec(std::move(wide));
    if (PyList_Append(pieces.get(), p.get()) < 0 || PyList_Append(regions.get(), r.get()) < 0) throw PyErrorSet{};
  }
  return PyTuple_Pack(2, pieces.get(), regions.get());
}
VH_PROBE(generate_level_regions, "generate_level_regions(lods, pieces0, regions0, n)");

// (list of strip point sets (2R, 3), list of hold values), strips given as (R, 2, 3) arrays.
PyObject* generate_hold_values(Call& c) {
  Levels l = levels_of(c, 0);
  const std::size_t levels = l.meshes.size();
  vec<vec<regions::StripRow>> strips;
  vec<Array<double, 3>> strip_arrays;
  c.convert(1, [&](PyObject* o) {
    for_each_item(o, [&](PyObject* item) {
      // Each strip must be (R, 2, 3) and C-contiguous. It is then copied raw into R StripRows,
      // which treats a StripRow as six packed doubles.
      auto a = extract<double, 3>(item);
      if (a.dim(1) != 2 || a.dim(2) != 3) value_error("A strip must be (rows, 2, 3)");
      if (!a.empty() && !a.c_contiguous()) not_contiguous();
      vec<regions::StripRow> rows(static_cast<std::size_t>(a.dim(0)));
      if (!a.empty()) std::memcpy(rows.data(), a.ptr(), a.count * sizeof(double));
      strips.push_back(std::move(rows));
    });
    return 0;
  });
  // The number of strips is the bound that every level's strip numbers are checked against.
  const std::uint64_t n = strips.size();
  vec<Buf<std::uint32_t>> regions;
  vec<bind::MeshPieces> pieces;
  vec<Buf<double>> blend;
  c.convert(2, [&](PyObject* o) {
    for_each_item(o, [&](PyObject* item) { regions.push_back(strips_of(contiguous(extract<std::int64_t, 1>(item)), n)); });
    return 0;
  });
  c.convert(3, [&](PyObject* o) {
    for_each_item(o, [&](PyObject* item) {
      auto v = contiguous(extract<std::uint16_t, 1>(item));
      bind::MeshPieces p(v.size());
      std::memcpy(p.data(), v.data(), v.size() * sizeof(std::uint16_t));
      pieces.push_back(std::move(p));
    });
    return 0;
  });
  c.convert(4, [&](PyObject* o) {
    for_each_item(o, [&](PyObject* item) {
      auto v = contiguous(extract<double, 1>(item));
      Buf<double> b(v.size());
      std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
      blend.push_back(std::move(b));
    });
    return 0;
  });
  // Each of the three lists must hold exactly one entry per level.
  if (regions.size() != levels || pieces.size() != levels || blend.size() != levels)
    value_error("One strip list, piece list and blend list per level");
  vec<std::span<const double>> blend_spans;
  for (std::size_t k = 0; k < levels; ++k) {
    const std::size_t nk = l.meshes[k].points.size();
    if (regions[k].size() != nk || pieces[k].size() != nk || blend[k].size() != nk)
      value_error("Strips, pieces and blend weights need one entry per vertex");
    // The spans point into the blend buffers, which outlive the hold_values call below.
    blend_spans.push_back({blend[k].data(), blend[k].size()});
  }
  auto out = nogil([&] { return generate::hold_values(l.meshes, strips, regions, pieces, blend_spans); });
  Ref sets(PyList_New(0)), holds(PyList_New(0));
  if (!sets || !holds) throw PyErrorSet{};
  for (auto& s : out.strips) {
    // Each strip's points are copied into a Buf so the resulting (2R, 3) array owns them.
    Buf<P3> copy(s.points.size());
    std::copy(s.points.begin(), s.points.end(), copy.begin());
    Ref a = array_from_rows(std::move(copy));
    if (PyList_Append(sets.get(), a.get()) < 0) throw PyErrorSet{};
  }
  for (auto& v : out.values) {
    Ref a = array_from_vec(std::move(v));
    if (PyList_Append(holds.get(), a.get()) < 0) throw PyErrorSet{};
  }
  return PyTuple_Pack(2, sets.get(), holds.get());
}
VH_PROBE(generate_hold_values, "generate_hold_values(lods, strips, regions, pieces, blend_in)");

// The capped hold values of one level (benchmarks time this alone).
PyObject* generate_overlap_cap(Call& c) {
  // Pieces and faded values are checked below against the vertex count; the triangles are read
  // together with that count.
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto pieces = c.array<std::uint16_t, 1>(2);
  auto faded = c.array<double, 1>(3);
  auto p = points_from_array(points);
  auto tris = mesh_triangles_from_array(p.size(), triangles);
  auto ids = contiguous(pieces);
  auto f = contiguous(faded);
  // Unlike generate_hanging, the lengths here must match exactly, not just be at least the vertex
  // count.
  if (ids.size() != p.size() || f.size() != p.size()) value_error("Pieces and faded values need one entry per vertex");
  auto out = nogil([&] { return generate::piece_overlap_cap(p, tris, ids, f); });
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(generate_overlap_cap, "generate_overlap_cap(points, triangles, pieces, faded)");

}  // namespace
}  // namespace vh::probe
