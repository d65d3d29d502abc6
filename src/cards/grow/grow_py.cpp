// The card strands entry: converts and checks the sixteen arguments, builds the hair mesh's
// pieces, the beard zone's flags and the head's surface lookup with the interpreter lock held,
// runs the driver without it and returns (points, counts, colours or None, target).
#include "cards/grow/grow_py.hpp"

#include <cmath>

#include "bind/pieces.hpp"
#include "cards/grow/driver.hpp"
#include "cards/grow/lookup.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"

namespace vh::grow::py {

using namespace vh::py;

Logical<std::uint8_t, 3> texture_from_array(const Array<std::uint8_t, 3>& a, std::size_t least) {
  if (a.dim(1) < 2 || a.dim(0) < 2 || static_cast<std::size_t>(a.dim(2)) < least)
    value_error("A texture is too small or has too few channels");
  return logical_arg(a);
}

cards::TextureView texture_values(const Logical<std::uint8_t, 3>& g, vec<std::uint8_t>& copy) {
  cards::TextureView t;
  t.bytes = logical_values<std::uint8_t, 3>(g, copy);
  t.rows = g.shape[0];
  t.columns = g.shape[1];
  t.channels = g.shape[2];
  return t;
}

std::optional<std::span<const std::uint8_t>> check_flag_array_length(const std::optional<Array<bool, 1>>& a,
                                                                     std::size_t length) {
  constexpr const char* kWrongLength = "A per-triangle or per-vertex flag array has the wrong length";
  if (!a) return std::nullopt;
  if (a->empty()) {
    if (length != 0) value_error(kWrongLength);
    return std::span<const std::uint8_t>{};
  }
  const std::span<const std::uint8_t> flags = bool_bytes(*a);
  if (flags.size() != length) value_error(kWrongLength);
  return flags;
}

namespace {

PyObject* card_strands(Call& c) {
  // Conversions, in parameter order.
  const bool beard = c.boolean(0);
  auto points = c.array<double, 2>(1);
  auto triangles = c.array<std::int64_t, 2>(2);
  auto colour_uv = c.array<double, 3>(3);
  auto coverage_uv = c.array<double, 3>(4);
  auto coverage = c.array<std::uint8_t, 3>(5);
  auto colour_map = c.opt_array<std::uint8_t, 3>(6);
  auto left = c.opt_array<bool, 1>(7);
  auto head_points = c.array<double, 2>(8);
  auto head_triangles = c.array<std::int64_t, 2>(9);
  auto covered = c.opt_array<bool, 1>(10);
  auto zone = c.array<std::int64_t, 1>(11);
  const std::uint64_t strands = c.u64(12);
  const double density = c.f64(13);
  const double curl = c.f64(14);
  const std::uint64_t seed = c.u64(15);

  // Checks and preparation, in their fixed order.
  const std::span<const P3> rows = points_from_array(points);
  const vec<Tri> tris = mesh_triangles_from_array(rows.size(), triangles);
  auto pieces = bind::find_mesh_pieces(rows.size(), tris);
  if (!pieces) value_error("A triangle names a vertex past the count, or the mesh has over 65536 pieces");
  const auto colour_uvs = corner_uvs_from_array(colour_uv, tris.size());
  // The coverage UVs size every card's grids (and are read again when a card's lists are made
  // again): the module's own copy. So are the points and the coverage texture (copied below):
  // they decide whether a card shows hair, which a card's lists made again rely on. The colour
  // UVs and the colour map are only computed with.
  const vec<P3> rows_copy(rows.begin(), rows.end());
  const auto coverage_view = corner_uvs_from_array(coverage_uv, tris.size());
  const vec<CornerUv> coverage_uvs(coverage_view.begin(), coverage_view.end());
  const auto coverage_g = texture_from_array(coverage, 2);
  std::optional<Logical<std::uint8_t, 3>> colour_g;
  if (colour_map) colour_g = texture_from_array(*colour_map, 3);
  // Flags choose cards and spots, and the head's points stay with its lookup: copied once here.
  const auto left_view = check_flag_array_length(left, tris.size());
  const vec<std::uint8_t> left_copy = left_view ? vec<std::uint8_t>(left_view->begin(), left_view->end())
                                                : vec<std::uint8_t>();
  std::optional<std::span<const std::uint8_t>> left_flags;
  if (left_view) left_flags = std::span<const std::uint8_t>(left_copy);
  const std::span<const P3> head_view = points_from_array(head_points);
  const vec<P3> head_copy(head_view.begin(), head_view.end());
  const std::span<const P3> head_rows(head_copy);
  const vec<Tri> head_tris = mesh_triangles_from_array(head_rows.size(), head_triangles);
  const auto covered_view = check_flag_array_length(covered, head_rows.size());
  const vec<std::uint8_t> covered_copy = covered_view ? vec<std::uint8_t>(covered_view->begin(), covered_view->end())
                                                      : vec<std::uint8_t>();
  std::optional<std::span<const std::uint8_t>> covered_flags;
  if (covered_view) covered_flags = std::span<const std::uint8_t>(covered_copy);
  vec<std::uint8_t> zone_flags(head_tris.size(), 0);
  for (const std::int64_t& value : contiguous(zone)) {
    const std::int64_t z = read_once(value);  // the number checked is the number used
    if (z < 0 || static_cast<std::uint64_t>(z) >= head_tris.size())
      value_error("The beard's zone names a triangle the head doesn't have");
    zone_flags[static_cast<std::size_t>(z)] = 1;
  }
  if (head_tris.empty()) value_error("The head needs at least one triangle");
  if (!std::isfinite(curl) || !std::isfinite(density)) value_error("Curl and density must be finite");
  const SurfaceLookup lookup = surface_lookup_new(head_rows, head_tris);

  CardStrands grown = nogil([&] {
    vec<std::uint8_t> colour_copy;
    CardStrandsInput in;
    in.beard = beard;
    in.mesh = {std::span<const P3>(rows_copy), tris, colour_uvs, std::span<const CornerUv>(coverage_uvs)};
    in.pieces = std::span<const std::uint16_t>(pieces->data(), pieces->size());
    const vec<std::uint8_t> coverage_copy = owned_logical(coverage_g);
    in.coverage = {coverage_copy, coverage_g.shape[1], coverage_g.shape[0], coverage_g.shape[2]};
    std::optional<cards::TextureView> colours;
    if (colour_g) colours = texture_values(*colour_g, colour_copy);
    in.colour_map = colours ? &*colours : nullptr;
    in.left = left_flags;
    in.lookup = &lookup;
    in.covered = covered_flags;
    in.zone = zone_flags;
    in.strands = strands;
    in.density = density;
    in.curl = curl;
    in.seed = seed;
    return grow_card_strands(in);
  });

  // The result tuple.
  Buf<std::int64_t> counts(grown.counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<std::int64_t>(grown.counts[i]);
  Ref pts = array_from_rows(std::move(grown.points));
  Ref cnt = array_from_vec(std::move(counts));
  Ref col = Ref::borrowed(Py_None);
  if (grown.colours) {
    Ref root = array_from_rows(std::move(grown.colours->root));
    Ref tip = array_from_rows(std::move(grown.colours->tip));
    col = check(PyTuple_Pack(2, root.get(), tip.get()));
  }
  Ref target = check(PyLong_FromUnsignedLongLong(grown.target));
  return check(PyTuple_Pack(4, pts.get(), cnt.get(), col.get(), target.get())).release();
}
VH_FUNCTION(card_strands,
            "card_strands(beard, points, triangles, colour_uv, coverage_uv, coverage, colour_map, left, head_points, "
            "head_triangles, covered, zone, strands, density, curl, seed)");

}  // namespace
}  // namespace vh::grow::py
