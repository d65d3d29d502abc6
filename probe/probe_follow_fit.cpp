// Test entries of follow fitting: a fit of a copy of a follow (the fitted copy comes back as a
// StrandFollow, so `place` can check it), the precision refinement rule, the quantiser and the
// error texts.
#include <chrono>
#include <cstring>

#include "groom/follow/fit.hpp"
#include "groom/follow/follow.hpp"
#include "groom/follow/follow_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
namespace fl = vh::follow;

// Copies a span into an owned Buf. memcpy is skipped on empty input, whose data() may be null.
template <class T>
Buf<T> flat_copy(std::span<const T> s) {
  Buf<T> out(s.size());
  if (!s.empty()) std::memcpy(static_cast<void*>(out.data()), s.data(), s.size() * sizeof(T));
  return out;
}

// The fitted copy together with the fit's outcome, which holds either a FollowFitResult or a
// MovingStrandsError.
struct FitRun {
  fl::StrandFollow follow;
  fl::FitOutcome outcome;
};

// follow, targets, points, frames, tolerance, kept_residuals=None, kept_scales=None, kept_flags=None
FitRun run_fit(Call& c) {
  auto src = fl::py::strand_follow_arg(c, 0);
  auto targets_a = c.array<double, 2>(1);
  auto points_a = c.array<float, 2>(2);
  auto frames_a = c.array<float, 2>(3);
  const double tolerance = c.f64(4);
  // The last three arguments are optional and read only when present.
  auto kr = c.opt_array<double, 2>(5);
  auto ks = c.opt_array<std::uint8_t, 1>(6);
  auto kf = c.opt_array<bool, 1>(7);
  const auto targets = rows_from_array<double, 3>(targets_a);
  const auto points = rows_from_array<float, 3>(points_a);
  const auto frames = rows_from_array<float, 4>(frames_a);
  std::optional<fl::KeptFollow> kept;
  // The kept values go all or none: passing only kept_scales, for example, raises ValueError.
  if (kr || ks || kf) {
    if (!(kr && ks && kf)) value_error("kept values need residuals, scales and flags");
    kept.emplace();
    kept->residuals = flat_copy(rows_from_array<double, 3>(*kr));
    kept->scales = flat_copy(contiguous(*ks));
    const std::span<const bool> flags = contiguous(*kf);
    // The bool flags are read as bytes, one per flag, and copied into keep_flags.
    kept->keep_flags = flat_copy(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(flags.data()), flags.size()));
  }
  // The fit works on a clone, so the caller's follow is never changed. The outcome starts as an
  // empty result, and the fit's own outcome replaces it.
  FitRun run{fl::strand_follow_clone(*src), fl::FollowFitResult{}};
  // The fit runs without the GIL. kept is passed as null when no kept values were given.
  run.outcome = nogil([&] {
    return fl::fit_strand_follow(run.follow, targets, points, frames, kept ? &*kept : nullptr, tolerance);
  });
  return run;
}

// The fitted copy and the per-strand errors, or ValueError with the fit's error text.
PyObject* follow_fit(Call& c) {
  FitRun run = run_fit(c);
  // A failed fit raises through error_from_string with the fit's own text, and the fitted copy is
  // then dropped.
  if (auto* e = std::get_if<fl::MovingStrandsError>(&run.outcome)) error_from_string(fl::moving_error_text(*e));
  Ref errors = array_from_vec(std::move(std::get<fl::FollowFitResult>(run.outcome).errors));
  Ref f(fl::py::wrap_strand_follow(std::move(run.follow)));
  return check(PyTuple_Pack(2, f.get(), errors.get())).release();
}
VH_PROBE(follow_fit,
         "follow_fit(follow, targets, points, frames, tolerance, kept_residuals=None, kept_scales=None, kept_flags=None)");

// (the copy after the fit, errors or None, error text or None): a failed fit's copy shows that
// the follow was left as it was.
PyObject* follow_fit_outcome(Call& c) {
  FitRun run = run_fit(c);
  // Both start as None, and the branch below replaces exactly one of them.
  Ref errors = Ref::borrowed(Py_None), text = Ref::borrowed(Py_None);
  if (auto* e = std::get_if<fl::MovingStrandsError>(&run.outcome)) {
    const std::string t = fl::moving_error_text(*e);
    text = check(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
  } else {
    errors = array_from_vec(std::move(std::get<fl::FollowFitResult>(run.outcome).errors));
  }
  Ref f(fl::py::wrap_strand_follow(std::move(run.follow)));
  return check(PyTuple_Pack(3, f.get(), errors.get(), text.get())).release();
}
VH_PROBE(follow_fit_outcome, "follow_fit_outcome(follow, targets, points, frames, tolerance, kept_residuals=None, "
                             "kept_scales=None, kept_flags=None)");

PyObject* follow_next_precision(Call& c) {
  const std::int64_t b = c.i64(0);
  // The range is checked before the cast, so 256 raises instead of wrapping to 0.
  if (b < 0 || b > 255) value_error("byte out of range");
  const auto n = fl::next_precision(static_cast<std::uint8_t>(b));
  // Returns None when next_precision gives no next value for this byte.
  if (!n) return Ref::borrowed(Py_None).release();
  return PyLong_FromLong(*n);
}
VH_PROBE(follow_next_precision, "follow_next_precision(byte)");

PyObject* follow_quantise(Call& c) {
  auto values = c.array<double, 1>(0);
  const int e = static_cast<int>(c.i64(1));
  const std::span<const double> v = contiguous(values);
  Buf<double> out(v.size());
  // Each value is quantised on its own, with the same e for all of them.
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = fl::quantise_step(v[i], e);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(follow_quantise, "follow_quantise(values, e)");

PyObject* follow_error_text(Call& c) {
  const std::int64_t kind = c.i64(0);
  // The kind is checked before it is cast to the enum, so 0 or 4 raise ValueError.
  if (kind < 1 || kind > 3) value_error("kind is 1, 2 or 3");
  // The count and the worst distance in millimetres come from arguments 1 and 2.
  fl::MovingStrandsError e{static_cast<fl::MovingStrandsError::Kind>(kind), c.u64(1), c.f64(2)};
  const std::string t = fl::moving_error_text(e);
  return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
}
VH_PROBE(follow_error_text, "follow_error_text(kind, count, worst_mm)");

}  // namespace
}  // namespace vh::probe

namespace vh::probe {
namespace {

// Best wall time (seconds) of `repeat` fits, each of a fresh copy made before its clock starts.
PyObject* follow_fit_seconds(Call& c) {
  auto src = fl::py::strand_follow_arg(c, 0);
  auto targets_a = c.array<double, 2>(1);
  auto points_a = c.array<float, 2>(2);
  auto frames_a = c.array<float, 2>(3);
  const double tolerance = c.f64(4);
  const std::int64_t repeat = c.i64(5);
  const auto targets = rows_from_array<double, 3>(targets_a);
  const auto points = rows_from_array<float, 3>(points_a);
  const auto frames = rows_from_array<float, 4>(frames_a);
  // Every repetition clones from this one source, so each fit starts from the same state, and the
  // clone is made before t0.
  const fl::StrandFollow& f = *src;
  const double best = nogil([&] {
    // The first measured time replaces the seed. With repeat at 0 or below, the loop never runs
    // and 1e300 is returned.
    double b = 1e300;
    for (std::int64_t i = 0; i < repeat; ++i) {
      fl::StrandFollow copy = fl::strand_follow_clone(f);
      const auto t0 = std::chrono::steady_clock::now();
      // No kept values are passed to the timed fit.
      const fl::FitOutcome out = fl::fit_strand_follow(copy, targets, points, frames, nullptr, tolerance);
      const auto t1 = std::chrono::steady_clock::now();
      // A failed fit stops the timing with ValueError instead of counting its time.
      if (std::holds_alternative<fl::MovingStrandsError>(out)) value_error("the timed fit failed");
      // Keeps the smallest time: runs of 0.012, 0.010 and 0.011 s give 0.010.
      b = std::min(b, std::chrono::duration<double>(t1 - t0).count());
    }
    return b;
  });
  return PyFloat_FromDouble(best);
}
VH_PROBE(follow_fit_seconds, "follow_fit_seconds(follow, targets, points, frames, tolerance, repeat)");

}  // namespace
}  // namespace vh::probe
