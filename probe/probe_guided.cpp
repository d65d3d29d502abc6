// Test entries of the loaded groom: the guide tables and the moving-strand encoding.
#include <optional>

#include "format/sim_resource.hpp"
#include "groom/guided/guide_encoding.hpp"
#include "groom/guided_groom_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
namespace gd = vh::guided;

// guided_guide_tables(groom, values, roots_kept, mask=None) -> float64 (N, 3).
PyObject* guided_guide_tables(Call& c) {
  // Argument 0 is turned into the groom; `g` keeps it for the whole call.
  auto g = gd::py::guided_groom_arg(c, 0);
  auto values = c.array<double, 2>(1);
  const bool roots_kept = c.boolean(2);
  auto mask = c.opt_array<bool, 1>(3);
  // `values` must be rows of three doubles.
  const auto rows = rows_from_array<double, 3>(values);
  std::optional<std::span<const std::uint8_t>> keep;
  if (mask) {
    // The mask's bools are viewed as bytes without copying, so `keep` points into the mask array,
    // which lives until the function returns.
    const std::span<const bool> flags = contiguous(*mask);
    keep.emplace(reinterpret_cast<const std::uint8_t*>(flags.data()), flags.size());
  }
  // The mask, when given, needs one flag per follow strand.
  if (keep && keep->size() != g->follow.strand_count()) value_error("one flag per follow strand");
  std::size_t covered = 0;
  // `covered` is the number of follow points: counts of 3 and 5 need at least 8 rows, and extra
  // rows are allowed.
  for (std::size_t k = 0; k < g->follow.strand_count(); ++k) covered += g->follow.counts[k];
  if (rows.size() < covered) value_error("one value per follow point");
  const gd::GuidedGroom& groom = *g;
  return array_from_rows(nogil([&] { return gd::guide_tables(groom, rows, roots_kept, keep); })).release();
}
VH_PROBE(guided_guide_tables, "guided_guide_tables(groom, values, roots_kept, mask=None)");

// guided_encode(groom, new_points) -> (points float32 (N, 3), frames float32 (M, 4), data, meta).
PyObject* guided_encode(Call& c) {
  auto g = gd::py::guided_groom_arg(c, 0);
  auto points = c.array<float, 2>(1);
  const auto rows = rows_from_array<float, 3>(points);
  Buf<F3> moved(rows.size());
  std::copy(rows.begin(), rows.end(), moved.begin());
  const gd::GuidedGroom& groom = *g;
  // The guide point count is read from the groom's sim data, and the new points must match it
  // exactly.
  const std::size_t n = format::sim_guide_points(format::Bytes(groom.sim.data.data(), groom.sim.data.size())).size();
  if (moved.size() != n) value_error("one new position per guide point");
  // `moved` is handed to the encoder, so it is not read afterwards.
  gd::MovedGuides out = nogil([&] { return gd::encode_moving_strands(groom, std::move(moved)); });
  Ref p = array_from_rows(std::move(out.points));
  Ref f = array_from_rows(std::move(out.frames));
  Ref d = bytes_from(out.sim.data);
  Ref m = bytes_from(out.sim.meta);
  return check(PyTuple_Pack(4, p.get(), f.get(), d.get(), m.get())).release();
}
VH_PROBE(guided_encode, "guided_encode(groom, new_points)");

}  // namespace
}  // namespace vh::probe
