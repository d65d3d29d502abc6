// Python entry rod_step: the checks and working copies with the interpreter lock held, the step
// with it released (grid sampling and the per-guide solves on the pool), four new arrays back.
#include <cstring>

#include "simulation/colliders/colliders_py.hpp"
#include "core/numeric.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "simulation/rods/rods.hpp"

namespace vh::rods {
namespace {

constexpr const char* kRowsMismatch = "The guides' rows do not match their points";

// The `grid` tuple as converted (checked later with the other shapes).
struct GridArg {
  P3 origin;
  double size;
  std::uint64_t count;
};
GridArg grid_arg(PyObject* o) {
  py::check_tuple(o, 3);
  GridArg g;
  g.origin = py::number_sequence<3>(PyTuple_GET_ITEM(o, 0));
  g.size = py::f64_of(PyTuple_GET_ITEM(o, 1));
  g.count = py::u64_of(PyTuple_GET_ITEM(o, 2));
  return g;
}

// The arguments of rod_step as converted, in parameter order.
struct RodStepArgs {
  py::Array<double, 2> points, frames, before, frames_before, rest_points, rest_frames;
  py::Array<std::int64_t, 1> counts;
  py::Array<std::uint8_t, 1> flags;
  py::Array<double, 2> values, turns, capsules;
  py::Array<std::int64_t, 1> iterations;
  py::Array<double, 2> rotation;
  P3 translation;
  Quat head;
  double dt;
  double ratio;
  std::optional<GridArg> grid;
  py::Array<double, 2> still;
};

// A per-guide int64 vector with every value below 1 taken as 0 (contiguous when not empty).
template <class U>
vec<U> clamped_counts(const py::Array<std::int64_t, 1>& a) {
  const auto values = py::contiguous(a);
  vec<U> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] < 1 ? U(0) : static_cast<U>(values[i]);
  return out;
}

bool rows_of(const py::ArrayBase& a, std::size_t n, std::size_t columns) {
  return static_cast<std::size_t>(a.dim(0)) == n && static_cast<std::size_t>(a.dim(1)) == columns;
}

// A row array read in place: C-contiguous and aligned when not empty (its shape is checked).
template <class Row, std::size_t N>
std::span<const Row> rows_in_place(const py::Array<double, 2>& a) {
  static_assert(sizeof(Row) == N * sizeof(double));
  auto rows = py::rows_from_array<double, N>(a);
  return {reinterpret_cast<const Row*>(rows.data()), rows.size()};
}

// A working copy of a row array (C-contiguous and aligned when not empty).
template <std::size_t N>
Buf<double> working_copy(const py::Array<double, 2>& a) {
  auto rows = py::rows_from_array<double, N>(a);
  Buf<double> out(rows.size() * N);
  if (!rows.empty()) std::memcpy(out.data(), rows.data(), rows.size() * N * sizeof(double));
  return out;
}

}  // namespace
}  // namespace vh::rods

namespace {
using namespace vh;
using namespace vh::py;
using namespace vh::rods;

Ref rod_step_arrays(const RodStepArgs& a) {
  // Counts and iterations, values below 1 taken as 0.
  const vec<std::size_t> counts = clamped_counts<std::size_t>(a.counts);
  const vec<std::uint64_t> iterations = clamped_counts<std::uint64_t>(a.iterations);

  // Shapes, the grid and the counts: one message for every mismatch.
  const std::size_t n = static_cast<std::size_t>(a.flags.dim(0));
  if (!rows_of(a.points, n, 3) || !rows_of(a.before, n, 3) || !rows_of(a.rest_points, n, 3) || !rows_of(a.frames, n, 4) ||
      !rows_of(a.frames_before, n, 4) || !rows_of(a.rest_frames, n, 4) || !rows_of(a.turns, n, 4) ||
      !rows_of(a.values, n, 14) || a.capsules.dim(1) != 14 || a.still.dim(1) != 7 || a.rotation.dim(0) != 3 ||
      a.rotation.dim(1) != 3)
    value_error(kRowsMismatch);
  std::optional<RodGrid> grid;
  if (a.grid) {
    if (!(a.grid->size > 0.0) || a.grid->count < 2) value_error(kRowsMismatch);
    std::size_t cells = 0;
    if (a.grid->count > kMostGridCount || mul_overflows(a.grid->count, a.grid->count, &cells) ||
        mul_overflows(cells, a.grid->count, &cells))
      value_error("The velocity grid is too large");
    grid = RodGrid{a.grid->origin, a.grid->size, a.grid->count};
  }
  std::size_t total = 0;
  for (std::size_t k : counts)
    if (add_overflows(total, k, &total)) value_error(kRowsMismatch);
  if (total != n || iterations.size() != counts.size()) value_error(kRowsMismatch);

  // Working copies, then the arrays read in place.
  Buf<double> now_points = working_copy<3>(a.points);
  Buf<double> now_frames = working_copy<4>(a.frames);
  Buf<double> now_before = working_copy<3>(a.before);
  Buf<double> now_frames_before = working_copy<4>(a.frames_before);
  RodStepInputs in;
  in.rest_points = rows_in_place<P3, 3>(a.rest_points);
  in.rest_frames = rows_in_place<Quat, 4>(a.rest_frames);
  const vec<std::uint8_t> flags = owned(contiguous(a.flags));
  in.flags = flags;
  in.values = rows_in_place<RodPointValues, 14>(a.values);
  in.turns = rows_in_place<Quat, 4>(a.turns);
  in.capsules = rows_in_place<RodCapsule, 14>(a.capsules);
  in.head_pose = colliders::Pose{colliders::rotation_from_array(a.rotation), a.translation};
  // The still rows' positions decide grid cells in two passes of the splat: one module copy.
  const vec<GridParticle> still = owned(rows_in_place<GridParticle, 7>(a.still));
  in.still = still;
  in.counts = counts;
  in.iterations = iterations;
  in.head = a.head;
  in.dt = a.dt;
  in.ratio = a.ratio;
  in.grid = grid;

  for (std::uint64_t it : iterations)
    if (it > kMostRodIterations) value_error("A guide takes at most 65536 iterations");
  if (grid) {
    const std::size_t cells = static_cast<std::size_t>(grid->count * grid->count * grid->count);
    check_allocation(cells, kGridCellBytes, "The velocity grid does not fit in memory");
  }

  const RodState state{reinterpret_cast<P3*>(now_points.data()), reinterpret_cast<Quat*>(now_frames.data()),
                       reinterpret_cast<P3*>(now_before.data()), reinterpret_cast<Quat*>(now_frames_before.data()), n};
  nogil([&] { step_rods(state, in); });

  Ref out_points = array_from_flat(std::move(now_points), n, 3);
  Ref out_frames = array_from_flat(std::move(now_frames), n, 4);
  Ref out_before = array_from_flat(std::move(now_before), n, 3);
  Ref out_frames_before = array_from_flat(std::move(now_frames_before), n, 4);
  return check(PyTuple_Pack(4, out_points.get(), out_frames.get(), out_before.get(), out_frames_before.get()));
}


PyObject* rod_step(Call& c) {
  // Braced initialisers run in order: the arguments convert in parameter order.
  const RodStepArgs args{c.array<double, 2>(0),
                         c.array<double, 2>(1),
                         c.array<double, 2>(2),
                         c.array<double, 2>(3),
                         c.array<double, 2>(4),
                         c.array<double, 2>(5),
                         c.array<std::int64_t, 1>(6),
                         c.array<std::uint8_t, 1>(7),
                         c.array<double, 2>(8),
                         c.array<double, 2>(9),
                         c.array<double, 2>(10),
                         c.array<std::int64_t, 1>(11),
                         c.array<double, 2>(12),
                         c.convert(13, number_sequence<3>),
                         c.convert(14, number_sequence<4>),
                         c.f64(15),
                         c.f64(16),
                         c.present(17) ? std::optional<GridArg>(c.convert(17, grid_arg)) : std::nullopt,
                         c.array<double, 2>(18)};
  return rod_step_arrays(args).release();
}
VH_FUNCTION(rod_step,
            "rod_step(points, frames, before, frames_before, rest_points, rest_frames, counts, flags, values, turns, "
            "capsules, iterations, rotation, translation, head, dt, ratio, grid, still)");

}  // namespace
