/*
 * Works on strand sets stored as one flat row of points plus a point count per strand.
 * strand_slices and prefix_offsets turn the counts into per-strand positions, cumulative_lengths
 * turns a strand into running arc lengths, and the interpolation steps map an arc length or index
 * back to a point or value. Lengths, resampling and arc parameters run strands in parallel, each
 * worker reusing its own scratch vector across strands. Each entry checks that the counts stay
 * within the points before any strand is read.
 */
#include "strands/strands.hpp"

#include <algorithm>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::strands {

// The running end is checked for wrap-around and against the points before each view is taken, so
// with 5 points the counts {3, 2} give rows [0, 3) and [3, 5), while {3, 3} faults.
vec<std::span<const P3>> strand_slices(std::span<const P3> points, Counts counts) {
  vec<std::span<const P3>> out;
  out.reserve(counts.size());
  std::size_t at = 0;
  for (std::size_t c : counts) {
    std::size_t end;
    if (__builtin_add_overflow(at, c, &end) || end > points.size())
      fault("a strand view would pass the end of the points");
    out.push_back(points.subspan(at, c));
    at = end;
  }
  return out;
}

void cumulative_lengths(std::span<const P3> strand, vec<double>& s) {
  s.clear();
  if (strand.empty()) return;
  s.reserve(strand.size());
  double run = 0.0;
  s.push_back(run);
  for (std::size_t k = 1; k < strand.size(); ++k) {
    run = run + segment_length(strand[k - 1], strand[k]);
    s.push_back(run);
  }
}

namespace {

// k = the number of leading keys <= u (IEEE comparisons, false for NaN).
inline std::size_t leading_keys(std::span<const double> keys, double u) {
  // base stays on a key known to be <= u, or on 0; the loop halves the range until one candidate
  // is left, which the last test counts or not. For keys {0, 1, 2} and u = 1.5 it ends with base 1
  // and returns 2.
  std::size_t base = 0, size = keys.size();
  while (size > 1) {
    std::size_t half = size / 2, mid = base + half;
    if (keys[mid] <= u) base = mid;
    size -= half;
  }
  return keys[base] <= u ? base + 1 : base;
}

template <class V>
inline V lerp_step(const V& a, const V& b, double ka, double kb, double u) {
  if constexpr (std::is_same_v<V, double>) {
    return a + ((b - a) / (kb - ka)) * (u - ka);
  } else {
    V r;
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = a[i] + ((b[i] - a[i]) / (kb - ka)) * (u - ka);
    return r;
  }
}

template <class V>
V interpolate_impl(std::span<const double> keys, std::span<const V> values, double u) {
  VH_ASSERT(!keys.empty() && keys.size() == values.size(), "interpolation needs keys and values of one length");
  const std::size_t n = keys.size();
  const std::size_t k = leading_keys(keys, u);
  // No key is at or below u, either because u is below the first key or because u is NaN, so the
  // first value is returned.
  if (k == 0) return values[0];
  // Past the last key, or exactly on a key: that key's value. With duplicate keys this is the last
  // of the equal run; for keys {0, 1, 1, 2} and u = 1, k is 3 and values[2] is returned.
  if (k == n || u == keys[k - 1]) return values[k - 1];
  // Here keys[k - 1] < u < keys[k], so the divisor kb - ka is never zero.
  return lerp_step(values[k - 1], values[k], keys[k - 1], keys[k], u);
}

}  // namespace

double interpolate_sorted(std::span<const double> keys, std::span<const double> values, double u) {
  return interpolate_impl<double>(keys, values, u);
}
P3 interpolate_sorted(std::span<const double> keys, std::span<const P3> values, double u) {
  return interpolate_impl<P3>(keys, values, u);
}
P4 interpolate_sorted(std::span<const double> keys, std::span<const P4> values, double u) {
  return interpolate_impl<P4>(keys, values, u);
}

Buf<double> strand_lengths_run(std::span<const P3> points, Counts counts) {
  // The last strand's end is checked against the points before any worker reads through the
  // offsets.
  const auto offsets = prefix_offsets(counts);
  if (!counts.empty()) {
    std::size_t last_end;
    if (__builtin_add_overflow(offsets.back(), counts.back(), &last_end) || last_end > points.size())
      fault("a strand view would pass the end of the points");
  }
  Buf<double> out(counts.size());
  par::for_each(counts.size(), [&](std::size_t i) {
    const P3* p = points.data() + offsets[i];
    // Starting from -0.0 leaves a one-point strand at -0.0, while any added segment, even of
    // length 0, turns the sum into +0.0 or more.
    double sum = -0.0;
    for (std::size_t k = 1; k < counts[i]; ++k) sum = sum + segment_length(p[k - 1], p[k]);
    out[i] = sum;
  }, 256);
  return out;
}

void resample_worker(std::span<const P3> strand, std::span<P3> out, vec<double>& s) {
  VH_ASSERT(!strand.empty(), "index out of bounds: the len is 0 but the index is 0");
  cumulative_lengths(strand, s);
  resample_with_lengths(strand, s, out);
}

void resample_with_lengths(std::span<const P3> strand, std::span<const double> s, std::span<P3> out) {
  VH_ASSERT(!strand.empty() && s.size() == strand.size(), "a strand's arc lengths match its points");
  const std::size_t c = strand.size(), n = out.size();
  const double total = s[c - 1];
  // A single point, or a total of zero, gives the root on every row. A NaN total fails this test
  // and goes on to the walk.
  if (c == 1 || total <= 0.0) {
    for (P3& row : out) row = strand[0];
    return;
  }
  // With n = 5 and total 2 the step is 0.5 and u runs 0, 0.5, 1, 1.5, 2. A single output row gets
  // step 0, so u is 0 and that row is the root.
  const double step = n >= 2 ? total / static_cast<double>(n - 1) : 0.0;
  // The arc lengths asked for rise with j, so the keys at or below each one are counted by
  // walking on from the previous count (the count a search of all keys would give); a value
  // that does not rise (NaN) counts from the start again.
  std::size_t k = 0;
  double before = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < n; ++j) {
    // The last row takes total itself, so rounding in j * step cannot stop it short of the tip.
    const double u = (j == n - 1 && j > 0) ? total : static_cast<double>(j) * step;
    if (!(u >= before)) k = 0;
    while (k < c && s[k] <= u) ++k;
    before = u;
    // The same three cases as interpolate_impl, with the arc lengths as keys.
    if (k == 0) out[j] = strand[0];
    else if (k == c || u == s[k - 1]) out[j] = strand[k - 1];
    else out[j] = lerp_step(strand[k - 1], strand[k], s[k - 1], s[k], u);
  }
}

Buf<P3> strand_resample_run(std::span<const P3> points, Counts counts, Counts targets) {
  // A target sum that wraps around is reported as a memory error before any allocation is
  // attempted.
  std::size_t total = 0;
  for (std::size_t t : targets)
    if (__builtin_add_overflow(total, t, &total)) memory_error("The resampled strands do not fit in memory");
  check_allocation(total, sizeof(P3), "The resampled strands do not fit in memory");
  // Every row of a paired view is written by its worker; only rows of targets without a
  // strand are zeroed here (the workers touch their own pages in parallel).
  Buf<P3> out(total);
  const auto views = strand_slices(points, counts);
  const auto outs = split_by_counts_mut(targets, std::span<P3>(out.data(), out.size()));
  // Strands beyond the targets are not resampled; targets beyond the strands are zeroed by the
  // next loop.
  const std::size_t pairs = std::min(views.size(), outs.size());
  for (std::size_t i = pairs; i < outs.size(); ++i)
    for (P3& row : outs[i]) row = P3{0.0, 0.0, 0.0};
  par::for_ranges(pairs, [&](std::size_t b, std::size_t e) {
    vec<double> scratch;
    for (std::size_t i = b; i < e; ++i) resample_worker(views[i], outs[i], scratch);
  }, 64);
  return out;
}

ArcParams strand_arc_params(std::span<const P3> points, Counts counts, std::span<const std::uint8_t> skip) {
  VH_ASSERT(skip.empty() || skip.size() == counts.size(), "one skip flag per strand");
  const auto views = strand_slices(points, counts);
  vec<std::size_t> per(counts.size());
  // Each strand gets at most 16 parameters, so a strand of 40 points gives 16 and a strand of 3
  // gives 3.
  for (std::size_t i = 0; i < counts.size(); ++i) per[i] = std::min<std::size_t>(counts[i], 16);
  const auto starts = prefix_offsets(per);
  std::size_t total = counts.empty() ? 0 : starts.back() + per.back();
  ArcParams r{Buf<double>(counts.size()), Buf<double>(total)};
  par::for_ranges(counts.size(), [&](std::size_t b, std::size_t e) {
    vec<double> s, values;
    for (std::size_t i = b; i < e; ++i) {
      const auto strand = views[i];
      const std::size_t c = strand.size();
      VH_ASSERT(c >= 1, "index out of bounds: the len is 0 but the index is 0");
      const std::size_t m = per[i];
      if (!skip.empty() && skip[i]) {
        r.lengths[i] = 0.0;
        std::fill_n(r.params.data() + starts[i], m, 0.0);
        continue;
      }
      cumulative_lengths(strand, s);
      const double L = s[c - 1];
      // A zero-length strand is divided by 1e-6, so all of its parameters come out 0 instead of
      // NaN.
      const double Lf = L > 1e-6 ? L : 1e-6;
      r.lengths[i] = Lf;
      double* dst = r.params.data() + starts[i];
      if (c == 1) {
        // One point means m is 1: the single parameter is 0, and the step below, which divides by
        // m - 1, is never reached.
        dst[0] = s[0] / Lf;
        continue;
      }
      values.resize(c);
      for (std::size_t j = 0; j < c; ++j) values[j] = s[j] / Lf;
      // For c = 40 and m = 16 the step is 39 / 15 = 2.6. At k = 1, v is 2.6, lead is 3 and ka is
      // 2, so the result is values[2] plus 0.6 of the way to values[3].
      const double step = static_cast<double>(c - 1) / static_cast<double>(m - 1);
      for (std::size_t k = 0; k < m; ++k) {
        // The last sample takes c - 1 exactly, so it lands on the tip's value of 1 however the
        // step rounds.
        const double v = k == m - 1 ? static_cast<double>(c - 1) : static_cast<double>(k) * step;
        // interpolate_sorted over the keys 0, 1, ..., c - 1: v lies in [0, c - 1], so the keys
        // up to v are the first floor(v) + 1.
        const std::size_t lead = std::min(saturating_cast<std::size_t>(v) + 1, c);
        const double ka = static_cast<double>(lead - 1);
        if (lead == c || v == ka) {
          dst[k] = values[lead - 1];
        } else {
          const double a = values[lead - 1], b = values[lead];
          dst[k] = a + ((b - a) / (static_cast<double>(lead) - ka)) * (v - ka);
        }
      }
    }
  }, 64);
  return r;
}

}  // namespace vh::strands
