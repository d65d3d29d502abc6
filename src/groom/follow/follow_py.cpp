// Python entries of StrandFollow: no constructor (instances come from `read`, `only` and the
// objects that hand out their follow). `read`, `place` and `place_play` work without the
// interpreter lock; `only` and `counts` hold it.
#include "groom/follow/follow_py.hpp"

#include "groom/follow/follow.hpp"
#include "groom/follow/rods.hpp"
#include "format/resources_py.hpp"
#include "lib/arrays.hpp"
#include "lib/module.hpp"

namespace {
using namespace vh;
using namespace vh::py;
namespace fl = vh::follow;

VH_CLASS(StrandFollow);

// Binds the native groom and simulation resource while the lock is still held. The read then runs
// without the lock and touches only these native objects, which groom and sim keep in scope until
// the call returns.
PyObject* StrandFollow_read(Call& c) {
  auto groom = format::py::strand_set_arg(c, 0);
  auto sim = format::py::sim_resource_arg(c, 1);
  const bool complex_structure = c.boolean(2);
  const format::StrandSet& g = *groom;
  const format::Resource& s = *sim;
  fl::StrandFollow f = nogil([&] { return fl::read_strand_follow(g, s, complex_structure); });
  return fl::py::wrap_strand_follow(std::move(f));
}
VH_STATIC_METHOD(StrandFollow, read, "read(groom, sim, complex_structure)");

// Copies the per-strand counts into a fresh buffer that the returned array takes over, so the
// array never points into a record that other objects may share.
PyObject* StrandFollow_counts(Call& c) {
  const fl::py::FollowArg self(borrow<fl::py::FollowHandle>(c.self()));
  Buf<std::uint32_t> out(self->counts.size());
  std::copy(self->counts.begin(), self->counts.end(), out.begin());
  return array_from_vec(std::move(out)).release();
}
VH_GETTER(StrandFollow, counts);

PyObject* StrandFollow_only(Call& c) {
  const fl::py::FollowArg self(borrow<fl::py::FollowHandle>(c.self()));
  auto keep = c.array<bool, 1>(0);
  // One read into module memory (the selection counts the flags, then reads them again to fill
  // its vectors): any non-zero byte is a set flag.
  const vec<std::uint8_t> flags = owned_flags(contiguous(keep));
  // The selection is a new record of its own. A mask whose length is not the strand count is
  // refused with kMaskLengthText.
  return fl::py::wrap_strand_follow(fl::strand_follow_only(*self, {flags.data(), flags.size()}));
}
VH_METHOD(StrandFollow, only, "only($self, keep)");

PyObject* StrandFollow_place(Call& c) {
  const fl::py::FollowArg self(borrow<fl::py::FollowHandle>(c.self()));
  auto points = c.array<float, 2>(0);
  auto frames = c.array<float, 2>(1);
  const auto guide_rows = rows_from_array<float, 3>(points);
  const auto frame_rows = rows_from_array<float, 4>(frames);
  const fl::StrandFollow& f = *self;
  // Runs without the lock because self holds the record shared for the whole call.
  // place_strand_follow raises ValueError for missing residuals and for guide indices past the
  // rows.
  Buf<F3> out = nogil([&] { return fl::place_strand_follow(f, guide_rows, frame_rows); });
  return array_from_rows(std::move(out)).release();
}
VH_METHOD(StrandFollow, place, "place($self, points, frames)");

PyObject* StrandFollow_place_play(Call& c) {
  const fl::py::FollowArg self(borrow<fl::py::FollowHandle>(c.self()));
  auto points = c.array<double, 2>(0);
  auto frames = c.array<double, 2>(1);
  const auto guide_rows = rows_from_array<double, 3>(points);
  const auto frame_rows = rows_from_array<double, 4>(frames);
  const fl::StrandFollow& f = *self;
  // Works like place, but the rows are float64, and play placement also needs as many frame rows
  // as guide rows. The result is still float32.
  Buf<F3> out = nogil([&] { return fl::place_play_follow(f, guide_rows, frame_rows); });
  return array_from_rows(std::move(out)).release();
}
VH_METHOD(StrandFollow, place_play, "place_play($self, points, frames)");

}  // namespace

namespace vh::follow::py {

FollowArg strand_follow_arg(vh::py::Call& c, std::size_t i) {
  // Checks the argument against the StrandFollow class and holds its handle shared for the call.
  return FollowArg(vh::py::instance_arg<FollowHandle>(c, i, StrandFollow_class));
}
PyObject* wrap_strand_follow(StrandFollow&& f) {
  // Moves the record into a new shared owner, which the object then holds like any shared record.
  return wrap_shared_strand_follow(std::make_shared<StrandFollow>(std::move(f)));
}
PyObject* wrap_shared_strand_follow(std::shared_ptr<const StrandFollow> f) {
  return vh::py::new_instance(StrandFollow_class, FollowHandle{std::move(f)});
}

}  // namespace vh::follow::py
