#include "groom/follow/fit.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "groom/follow/turn.hpp"

namespace vh::follow {

namespace {

// Strand outcomes.
enum : std::uint8_t { kAccepted = 0, kFoldsBack = 1, kTooFar = 2, kShapeMissed = 3 };
inline constexpr int kMaxRefinements = 3;
inline constexpr std::size_t kStrandGrain = 16;
inline constexpr std::uint16_t kNoPrecision = 0xFFFF;

struct Precision {
  int e, b;
};

constexpr Precision pair_of(std::uint8_t byte) noexcept {
  const int e = byte & 0xF, hi = byte >> 4;
  return {e, ((e - hi) % 32 + 32) % 32};
}

constexpr bool byte_exists(int e, int b) noexcept { return ((e - b) % 32 + 32) % 32 <= 15; }

constexpr std::uint8_t byte_of(int e, int b) noexcept {
  return static_cast<std::uint8_t>(16 * (((e - b) % 32 + 32) % 32) + e);
}

// The refinement rule: among the finer pairs whose byte exists, prefer those past both
// thresholds (T1 = min(max(e0, 11), 14) on e, T2 = max(b0, 9) on b); within the chosen set the
// smallest cost (e - e0) + (b - b0), then the smallest e, then the smallest b.
constexpr std::uint16_t next_of(std::uint8_t byte) noexcept {
  const Precision p = pair_of(byte);
  const int t1 = std::min(std::max(p.e, 11), 14), t2 = std::max(p.b, 9);
  int best[2][3] = {{-1, 0, 0}, {-1, 0, 0}};  // [past thresholds?] -> (cost, e, b)
  for (int e = p.e; e <= 15; ++e) {
    for (int b = p.b; b <= 31; ++b) {
      if ((e == p.e && b == p.b) || !byte_exists(e, b)) continue;
      const int cost = (e - p.e) + (b - p.b);
      for (int set = 0; set < 2; ++set) {
        if (set == 1 && !(e > t1 && b > t2)) continue;
        int* s = best[set];
        // Pairs arrive in ascending (e, b), so the first of a cost is the smallest e, then b.
        if (s[0] < 0 || cost < s[0]) {
          s[0] = cost;
          s[1] = e;
          s[2] = b;
        }
      }
    }
  }
  if (best[1][0] >= 0) return byte_of(best[1][1], best[1][2]);
  if (best[0][0] >= 0) return byte_of(best[0][1], best[0][2]);
  return kNoPrecision;
}

constexpr std::array<std::uint16_t, 256> make_next_table() noexcept {
  std::array<std::uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = next_of(static_cast<std::uint8_t>(i));
  return t;
}
constexpr std::array<std::uint16_t, 256> kNextPrecision = make_next_table();
static_assert(kNextPrecision[124] == 61 && kNextPrecision[61] == 62 && kNextPrecision[62] == 63);
static_assert(kNextPrecision[255] == byte_of(15, 10) && kNextPrecision[15] == kNoPrecision);

// rint(a) for a >= 0 (or NaN), rounding half to even: below 2^52 adding and removing 2^52 rounds
// in the current (nearest-even) mode; from 2^52 on every double is whole.
inline double round_half_even(double a) noexcept { return a < 0x1p52 ? (a + 0x1p52) - 0x1p52 : a; }

inline double quantise(double v, double step) noexcept {
  return std::copysign(round_half_even(std::fabs(v) / step) * step, v);
}

inline P3 quantise3(const P3& v, double step) noexcept {
  return {quantise(v[0], step), quantise(v[1], step), quantise(v[2], step)};
}

inline F3 to_f32(const P3& v) noexcept {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// v turned by the inverse (conjugate) of a float32 unit quaternion, in double precision.
inline P3 turn_back(const F4& q, const P3& v) noexcept {
  const Quat<double> c{-static_cast<double>(q[0]), -static_cast<double>(q[1]), -static_cast<double>(q[2]),
                       static_cast<double>(q[3])};
  return quat_turn<double>(c, v);
}

// The multiplier 2^(e - b) of a scale byte in double precision.
inline double multiplier_f64(std::uint8_t byte) noexcept {
  const Precision p = pair_of(byte);
  return std::ldexp(1.0, p.e - p.b);
}

struct FitInputs {
  const StrandFollow& f;
  std::span<const P3> targets;
  std::span<const F3> guides;
  std::span<const F4> frames;
  const KeptFollow* kept;
};

// The largest squared distance whose square root is at most `tolerance`: d2 > bound exactly when
// sqrt(d2) > tolerance (NaN bound for a NaN tolerance, so that nothing compares above it).
double squared_bound(double tolerance) noexcept {
  if (std::isnan(tolerance) || tolerance == INFINITY) return tolerance;
  if (tolerance < 0.0) return -1.0;
  double b = tolerance * tolerance;
  while (b > 0.0 && std::sqrt(b) > tolerance) b = std::nextafter(b, -INFINITY);
  while (std::sqrt(std::nextafter(b, INFINITY)) <= tolerance) b = std::nextafter(b, INFINITY);
  return b;
}

inline double squared_distance(const F3& p, const P3& t) noexcept {
  const double dx = static_cast<double>(p[0]) - t[0];
  const double dy = static_cast<double>(p[1]) - t[1];
  const double dz = static_cast<double>(p[2]) - t[2];
  return (dx * dx + dy * dy) + dz * dz;
}

// Per-strand scratch, reused by every evaluation of every strand of a piece of the loop.
struct Scratch {
  vec<F3> placed;
  vec<std::uint8_t> anchors_later;  // mode-2 points that a later mode-2 point anchors on
};

// One evaluation of strand k, points [o, o + n), at the precision of `byte`: the quantised stored
// values go to `stored`, the placed points to `placed` (both the strand's n entries). Returns
// false when a mode-2 point's anchors coincide; else `error` is the largest distance to the
// targets (NaN distances ignored; the max of the square roots is the root of the max).
//
// With `may_stop` the caller will refine when this precision misses: once some point is known to
// miss (`bound`), only what can still end the strand is computed: every pass-1 point and every
// mode-2 point that a later one anchors on are placed, every mode-2 point's anchors are checked
// for a fold, and the error is reported as infinite. Outcomes are those of the full evaluation.
bool evaluate(const FitInputs& in, std::size_t k, std::size_t o, std::size_t n, const F3& w, std::uint8_t byte,
              bool may_stop, double bound, std::span<P3> stored, Scratch& scratch, double& error) {
  const StrandFollow& f = in.f;
  const KeptFollow* kept = in.kept;
  const std::span<F3> placed(scratch.placed.data(), n);
  const Precision prec = pair_of(byte);
  const double step = std::ldexp(1.0, -prec.e);
  const float m = scale_multiplier(byte);
  const double inv_m = 1.0 / static_cast<double>(m);  // a power of two: x * inv_m == x / m
  double worst = 0.0;
  bool missed = false;
  auto measure = [&](std::size_t j) {
    const double d2 = squared_distance(placed[j], in.targets[o + j]);
    if (d2 > worst) worst = d2;
    if (may_stop && d2 > bound) missed = true;
  };
  for (std::size_t j = 0; j < n; ++j) {
    stored[j] = P3{0.0, 0.0, 0.0};
    placed[j] = F3{0.0f, 0.0f, 0.0f};
    if (f.modes[o + j] > 2) measure(j);  // stays at the origin
  }
  // Pass 1: blends and framed offsets.
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t K = o + j;
    const std::uint8_t mode = f.modes[K];
    if (mode > 1) continue;
    const P3& T = in.targets[K];
    const bool keep = kept != nullptr && kept->keep_flags[K] != 0;
    if (mode == 0) {
      const GuideTriple& g = f.guide_indices[K];
      VH_ASSERT(g[0] < in.guides.size() && g[1] < in.guides.size() && g[2] < in.guides.size(),
                "a fitted follow's guide indices lie below its guide points");
      const F3& g0 = in.guides[g[0]];
      const F3& g1 = in.guides[g[1]];
      const F3& g2 = in.guides[g[2]];
      P3 v;
      if (keep) {
        v = kept->residuals[K];
      } else {
        for (int a = 0; a < 3; ++a) {
          const double anchor = (static_cast<double>(w[0] * g0[a]) + static_cast<double>(w[1] * g1[a])) +
                                static_cast<double>(w[2] * g2[a]);
          v[a] = T[a] - anchor;
        }
      }
      stored[j] = quantise3(v, step);
      const F3 s = to_f32(stored[j]);
      // The operation order of placement: ((G0 wa + s) + G1 wb) + G2 wc.
      for (int a = 0; a < 3; ++a) placed[j][a] = ((g0[a] * w[0] + s[a]) + g1[a] * w[1]) + g2[a] * w[2];
    } else {
      const std::uint32_t g = f.guide_indices[K][0];
      VH_ASSERT(g < in.guides.size() && g < in.frames.size(),
                "a fitted follow's mode-1 guide indices lie below its guide points and frames");
      const F3& G = in.guides[g];
      P3 v;
      if (keep) {
        v = kept->residuals[K];
      } else {
        v = turn_back(in.frames[g], P3{T[0] - static_cast<double>(G[0]), T[1] - static_cast<double>(G[1]),
                                       T[2] - static_cast<double>(G[2])});
      }
      stored[j] = quantise3(v, step);
      const F3 t = quat_turn<float>(in.frames[g], to_f32(stored[j]));
      placed[j] = {G[0] + t[0], G[1] + t[1], G[2] + t[2]};
    }
    measure(j);
  }
  // Pass 2: cylinder offsets around segments of the points placed so far, in point order.
  const std::int64_t lo = static_cast<std::int64_t>(o), hi = static_cast<std::int64_t>(o + n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t K = o + j;
    if (f.modes[K] != 2) continue;
    const AnchorOffsets& off = f.anchor_offsets[K];
    const std::int64_t first = static_cast<std::int64_t>(K) + off[0];
    const std::int64_t second = static_cast<std::int64_t>(K) + off[1];
    VH_ASSERT(first >= lo && first < hi && second >= lo && second < hi, "a mode-2 anchor lies inside its strand");
    const F3 p1 = placed[static_cast<std::size_t>(first - lo)];
    const F3 p2 = placed[static_cast<std::size_t>(second - lo)];
    const F3 d{p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
    const float d2 = (d[1] * d[1] + d[0] * d[0]) + d[2] * d[2];
    if (!(d2 > 0.0f)) return false;
    if (missed && scratch.anchors_later[j] == 0) continue;  // nothing later reads this point
    const float L = std::sqrt(d2);  // == segment_length(d)
    const F4 q = turn_from_z(d, L);
    const P3& T = in.targets[K];
    P3 v;
    if (kept != nullptr && kept->keep_flags[K] != 0 && kept->keep_flags[static_cast<std::size_t>(first)] != 0 &&
        kept->keep_flags[static_cast<std::size_t>(second)] != 0) {
      // Stored at the kept precision: heights and angles rescaled to this multiplier.
      const P3& r = kept->residuals[K];
      const double mk = multiplier_f64(kept->scales[k]);
      v = {r[0], r[1] * mk * inv_m, r[2] * mk * inv_m};
    } else {
      const double sigma = kept != nullptr && std::signbit(kept->residuals[K][0]) ? -1.0 : 1.0;
      const P3 u = turn_back(q, P3{T[0] - static_cast<double>(p1[0]), T[1] - static_cast<double>(p1[1]),
                                  T[2] - static_cast<double>(p1[2])});
      const double r = sigma * std::sqrt(u[0] * u[0] + u[1] * u[1]);
      const double theta = std::atan2(sigma * u[0], sigma * u[1]);
      v = {r, u[2] / static_cast<double>(L) * inv_m, (theta + M_PI) / (2.0 * M_PI) * inv_m};
    }
    stored[j] = quantise3(v, step);
    const F3 s = to_f32(stored[j]);
    const F3 c = cylinder_offset(s[0], s[1], s[2], m);
    const F3 t = quat_turn<float>(q, F3{c[0], c[1], c[2] * L});
    placed[j] = {p1[0] + t[0], p1[1] + t[1], p1[2] + t[2]};
    measure(j);
  }
  error = missed ? INFINITY : std::sqrt(worst);
  return true;
}

// Marks the mode-2 points of strand [o, o + n) that a later mode-2 point anchors on (an earlier
// one reads them before they are placed).
void mark_anchors_later(const StrandFollow& f, std::size_t o, std::size_t n, Scratch& scratch) {
  std::fill(scratch.anchors_later.begin(), scratch.anchors_later.begin() + static_cast<std::ptrdiff_t>(n), 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (f.modes[o + j] != 2) continue;
    for (int a = 0; a < 2; ++a) {
      const std::int64_t at = static_cast<std::int64_t>(j) + f.anchor_offsets[o + j][a];
      if (at >= 0 && at < static_cast<std::int64_t>(j) && f.modes[o + static_cast<std::size_t>(at)] == 2)
        scratch.anchors_later[static_cast<std::size_t>(at)] = 1;
    }
  }
}

}  // namespace

std::optional<std::uint8_t> next_precision(std::uint8_t byte) noexcept {
  const std::uint16_t n = kNextPrecision[byte];
  if (n == kNoPrecision) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

double quantise_step(double v, int e) noexcept { return quantise(v, std::ldexp(1.0, -e)); }

std::string moving_error_text(const MovingStrandsError& e) {
  switch (e.kind) {
    case MovingStrandsError::Kind::FoldsBack:
      return kFoldsBackText;
    case MovingStrandsError::Kind::TooFar:
      return kTooFarText;
    case MovingStrandsError::Kind::ShapeMissed:
      break;
  }
  // "%.1f" rounds the exact binary value half to even, as Python's format(x, '.1f') does; only
  // the spelling of a NaN differs ("-nan" in C).
  char worst[400];
  if (std::isnan(e.worst_mm))
    std::snprintf(worst, sizeof worst, "nan");
  else
    std::snprintf(worst, sizeof worst, "%.1f", e.worst_mm);
  return std::to_string(e.count) + " moving strands miss their shape by up to " + worst + " mm";
}

FitOutcome fit_strand_follow(StrandFollow& follow, std::span<const P3> targets, std::span<const F3> guide_points,
                             std::span<const F4> frames, const KeptFollow* kept, double tolerance, bool resolve) {
  const StrandFollow& f = follow;
  const std::size_t strands = f.counts.size();
  const std::size_t points = f.modes.size();
  VH_ASSERT(f.guide_indices.size() == points && f.anchor_offsets.size() == points,
            "a follow's per-point vectors have one length");
  VH_ASSERT(f.scales.size() >= strands && f.weights.size() >= strands, "a follow has a scale and weights for every strand");
  VH_ASSERT(targets.size() >= points, "the fit's targets cover the follow's points");
  if (kept != nullptr)
    VH_ASSERT(kept->residuals.size() >= points && kept->keep_flags.size() >= points && kept->scales.size() >= strands,
              "kept values cover the follow's points and strands");

  // Set-up: strand starts, the new residuals, a copy of the scales, one error per strand.
  vec<std::size_t> starts(strands);
  std::size_t at = 0;
  for (std::size_t k = 0; k < strands; ++k) {
    starts[k] = at;
    at += f.counts[k];
    VH_ASSERT(at <= points, "a follow's counts add up to no more than its points");
  }
  // Every strand's evaluation writes all of its slots (first touched by the workers); points
  // past the strands stay zero.
  Buf<P3> residuals(points);
  for (std::size_t K = at; K < points; ++K) residuals[K] = P3{0.0, 0.0, 0.0};
  Buf<std::uint8_t> scales(f.scales.size());
  if (!f.scales.empty()) std::memcpy(scales.data(), f.scales.data(), f.scales.size());
  Buf<double> errors(strands, 0.0);
  vec<std::uint8_t> outcome(strands, kAccepted);

  const FitInputs in{f, targets, guide_points, frames, kept};
  const double bound = squared_bound(tolerance);
  par::for_ranges(strands, [&](std::size_t begin, std::size_t end) {
    Scratch scratch;
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t n = f.counts[k], o = starts[k];
      if (n == 0) continue;  // error 0, accepted at its byte
      if (scratch.placed.size() < n) {
        scratch.placed.resize(n);
        scratch.anchors_later.resize(n);
      }
      mark_anchors_later(f, o, n, scratch);
      const std::span<P3> stored(residuals.data() + o, n);
      const F3 w = strand_weights(f.weights[k]);
      std::uint8_t byte = scales[k];
      for (int refined = 0;; ++refined) {
        // A miss before the last refinement only leads to the next precision (or to TooFar,
        // which reports no errors): that evaluation may stop early.
        const bool may_stop = refined < kMaxRefinements;
        double error = 0.0;
        if (!evaluate(in, k, o, n, w, byte, may_stop, bound, stored, scratch, error)) {
          outcome[k] = kFoldsBack;
          break;
        }
        errors[k] = error;
        if (error <= tolerance) {
          scales[k] = byte;
          break;
        }
        if (refined == kMaxRefinements) {
          outcome[k] = kShapeMissed;
          break;
        }
        const std::uint16_t next = kNextPrecision[byte];
        if (next == kNoPrecision) {
          outcome[k] = kTooFar;
          break;
        }
        byte = static_cast<std::uint8_t>(next);
      }
    }
  }, kStrandGrain);

  // Failures by precedence.
  std::uint8_t worst_kind = kAccepted;
  std::uint64_t missed = 0;
  for (std::size_t k = 0; k < strands; ++k) {
    const std::uint8_t o = outcome[k];
    if (o == kAccepted) continue;
    if (o == kShapeMissed) ++missed;
    if (worst_kind == kAccepted || o < worst_kind) worst_kind = o;
  }
  if (worst_kind == kFoldsBack) return MovingStrandsError{MovingStrandsError::Kind::FoldsBack};
  if (worst_kind == kTooFar) return MovingStrandsError{MovingStrandsError::Kind::TooFar};
  if (worst_kind == kShapeMissed) {
    double worst = 0.0;
    for (double e : errors) worst = std::max(worst, e);
    return MovingStrandsError{MovingStrandsError::Kind::ShapeMissed, missed, worst * 1000.0};
  }

  // Every strand accepted: the follow takes the fitted values and its resolution is rebuilt.
  Buf<std::uint8_t> old_scales = std::exchange(follow.scales, std::move(scales));
  Buf<P3> old_residuals = std::exchange(follow.residuals, std::move(residuals));
  std::optional<ResolvedFollow> old_resolved = std::exchange(follow.resolved, std::nullopt);
  auto restore = [&] {
    follow.scales = std::move(old_scales);
    follow.residuals = std::move(old_residuals);
    follow.resolved = std::move(old_resolved);
  };
  try {
    if (points > 0 && resolve) follow.resolved = decode_follow_points(follow);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (UserError&) {
    restore();
    fault("fitted follow has valid anchors");
  } catch (...) {
    restore();
    throw;
  }
  return FollowFitResult{std::move(errors)};
}

}  // namespace vh::follow
