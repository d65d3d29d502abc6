// Python entries of the moving lay-out: `moving_lay_out` and the LaidHair class (no
// constructor: instances come only from the lay-out; read-only attributes, each a new object).
#include "moving/moving_py.hpp"

#include "format/resources_py.hpp"
#include "lib/arrays.hpp"
#include "lib/module.hpp"
#include "moving/laid_hair_py.hpp"
#include "moving/lay_out.hpp"

namespace {
using namespace vh;
using namespace vh::py;
namespace mv = vh::moving;

VH_CLASS(LaidHair);

// Each getter borrows the LaidHair held by self and builds its value anew; release() hands that
// new reference to the caller, so two reads never share one object.
PyObject* LaidHair_points(Call& c) { return mv::py::laid_hair_points(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHair, points);

PyObject* LaidHair_counts(Call& c) { return mv::py::laid_hair_counts(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHair, counts);

PyObject* LaidHair_blocks(Call& c) { return mv::py::laid_hair_blocks(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHair, blocks);

PyObject* LaidHair_max_segment_lengths(Call& c) {
  return mv::py::laid_hair_max_segment_lengths(*borrow<mv::LaidHair>(c.self())).release();
}
VH_GETTER(LaidHair, max_segment_lengths);

PyObject* LaidHair_top(Call& c) { return mv::py::laid_hair_top(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHair, top);

// Arguments by position: the simulation template resource, a 2-D array of doubles for the points,
// a 1-D uint32 array of per-strand point counts, the still_below threshold and an optional seed.
PyObject* moving_lay_out(Call& c) {
  auto tpl = format::py::sim_resource_arg(c, 0);
  auto points_array = c.array<double, 2>(1);
  const std::span<const P3> points = points_from_array(points_array);
  auto counts_array = c.array<std::uint32_t, 1>(2);
  const U32Counts counts = u32_counts_from_array(counts_array);
  const double still_below = c.f64(3);
  // An absent fifth argument gives seed 0, the same as the signature's default.
  const std::uint64_t seed = c.raw(4) != nullptr ? c.u64(4) : 0;
  // Every strand is resampled from its points: a strand without one has nothing to lay out.
  for (std::uint64_t n : counts.values)
    if (n == 0) value_error("Every strand needs a point");
  // The counts must cover the points exactly: counts [3, 2] need 5 points.
  if (counts.total != points.size()) value_error("The strands' point counts don't add up to their points");
  // All checks run before the lay-out, so their errors are raised while the interpreter lock is
  // still held; the work itself runs inside nogil, with the lock released.
  const format::Resource& r = *tpl;
  mv::LaidHair h = nogil([&] { return mv::lay_out_moving(r, points, counts.values, still_below, seed); });
  // The finished lay-out is moved into a new LaidHair instance, the only way such instances are
  // made.
  return mv::py::wrap_laid_hair(std::move(h));
}
VH_FUNCTION(moving_lay_out, "moving_lay_out(sim_tpl, points, counts, still_below, seed=0)");

}  // namespace

namespace vh::moving::py {

// Reads argument i as a shared handle on an instance of LaidHair_class.
vh::py::Shared<LaidHair> laid_hair_arg(vh::py::Call& c, std::size_t i) {
  return vh::py::instance_arg<LaidHair>(c, i, LaidHair_class);
}
PyObject* wrap_laid_hair(LaidHair&& h) { return vh::py::new_instance(LaidHair_class, std::move(h)); }

}  // namespace vh::moving::py
