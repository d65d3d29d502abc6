// Python entries of the strand functions.
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "strands/strands.hpp"

namespace {
using namespace vh;
using namespace vh::py;

PyObject* strand_lengths(Call& c) {
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::int64_t, 1>(1);
  auto rows = points_from_array(points);
  auto cnt = strand_counts_from_array(counts, rows.size());
  auto out = nogil([&] { return strands::strand_lengths_run(rows, cnt); });
  return array_from_vec(std::move(out)).release();
}
VH_FUNCTION(strand_lengths, "strand_lengths(points, counts)");

PyObject* strand_resample(Call& c) {
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::int64_t, 1>(1);
  auto targets = c.array<std::int64_t, 1>(2);
  auto rows = points_from_array(points);
  auto cnt = strand_counts_from_array(counts, rows.size());
  auto tgt = counts_from_array(targets);
  if (tgt.size() != cnt.size()) value_error("Every strand needs a target point count");
  auto out = nogil([&] { return strands::strand_resample_run(rows, cnt, tgt); });
  return array_from_rows(std::move(out)).release();
}
VH_FUNCTION(strand_resample, "strand_resample(points, counts, targets)");

}  // namespace
