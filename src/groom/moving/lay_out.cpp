/*
 * Lays out hair for the moving pipeline. Strands are shuffled into a seeded order and resampled to
 * per-class point counts, then split into still strands, which are packed and stored, and moving
 * strands of two length classes. Each moving class is clustered into eight-point guides. From the
 * guides the code derives frames, rest lengths and rotations, writes 17 GPU streams and the CPU
 * arrays into a copy of the template simulation resource, and fits the moving strands' follow
 * against the guides. Everything ends in one LaidHair record whose lists all follow the laid
 * order.
 */
#include "groom/moving/lay_out.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "groom/follow/follow.hpp"
#include "format/build.hpp"
#include "format/encodings.hpp"
#include "format/packed.hpp"
#include "format/sim_resource.hpp"
#include "groom/moving/clusters.hpp"
#include "geometry/random/random.hpp"
#include "strands/strands.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::moving {

namespace {

using follow::F4;
using format::Bytes;
using format::CpuReplacement;
using format::SimQuad;
using format::StreamReplacement;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Example: (0, 0, 0, 2) becomes (0, 0, 0, 1); a zero quaternion gives NaN components.
Quat normalised(const Quat& q) noexcept {
  const double n = std::sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3]);
  return Quat{q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// r x q: r applied after q.
Quat product(const Quat& r, const Quat& q) noexcept {
  // Quaternions are laid out (x, y, z, w), with w last; this is the Hamilton product.
  return Quat{(r[3] * q[0] + q[3] * r[0]) + (r[1] * q[2] - r[2] * q[1]),
              (r[3] * q[1] + q[3] * r[1]) + (r[2] * q[0] - r[0] * q[2]),
              (r[3] * q[2] + q[3] * r[2]) + (r[0] * q[1] - r[1] * q[0]),
              r[3] * q[3] - ((r[0] * q[0] + r[1] * q[1]) + r[2] * q[2])};
}

// v turned by q: v + w t + (x, y, z) x t with t = 2 (x, y, z) x v.
P3 turned(const Quat& q, const P3& v) noexcept {
  // Example: q = (0, 0, sin 45°, cos 45°) and v = (1, 0, 0) give t = (0, √2, 0), w t = (0, 1, 0)
  // and the cross term (-1, 0, 0), so v turns to (0, 1, 0).
  const P3 t{2.0 * (q[1] * v[2] - q[2] * v[1]), 2.0 * (q[2] * v[0] - q[0] * v[2]), 2.0 * (q[0] * v[1] - q[1] * v[0])};
  return P3{v[0] + q[3] * t[0] + (q[1] * t[2] - q[2] * t[1]), v[1] + q[3] * t[1] + (q[2] * t[0] - q[0] * t[2]),
            v[2] + q[3] * t[2] + (q[0] * t[1] - q[1] * t[0])};
}

double squared_distance(const P3& a, const P3& b) noexcept {
  const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  return (dx * dx + dy * dy) + dz * dz;
}

// Little-endian bytes of 4-byte values (float32 bit patterns included).
template <class T>
Buf<std::uint8_t> words_to_bytes(std::span<const T> values) {
  // Only element types whose size is a whole number of 4-byte words are accepted.
  static_assert(sizeof(T) % 4 == 0);
  Buf<std::uint8_t> out(values.size_bytes());
  // memcpy is skipped on empty input so an empty span's data pointer never reaches it.
  if (!values.empty()) std::memcpy(out.data(), values.data(), values.size_bytes());
  return out;
}

// A one-value CPU array: the value and 12 zero bytes.
Buf<std::uint8_t> single_value(std::uint32_t v) {
  Buf<std::uint8_t> out;
  out.assign_zero(16);
  std::memcpy(out.data(), &v, 4);
  return out;
}

// Keeps the low 32 bits; for example, 2^32 + 5 gives 5.
std::uint32_t low32(std::uint64_t v) noexcept { return static_cast<std::uint32_t>(v); }

// Per-axis minimum and maximum with NaN coordinates passed over; an axis without a number
// gives (0, 0).
struct Box {
  // The box starts inverted so the first number seen on an axis sets both ends.
  P3 low{kInf, kInf, kInf};
  P3 high{-kInf, -kInf, -kInf};
  void add(const P3& p) noexcept {
    for (int a = 0; a < 3; ++a) {
      if (std::isnan(p[a])) continue;
      low[a] = std::min(low[a], p[a]);
      high[a] = std::max(high[a], p[a]);
    }
  }
  // Call this after the last add; later adds would mix the (0, 0) placeholder into real data.
  void settle() noexcept {
    for (int a = 0; a < 3; ++a)
      if (low[a] > high[a]) low[a] = high[a] = 0.0;
  }
};

// The box of the points, in fixed chunks combined in order.
Box point_box(std::span<const P3> points) {
  constexpr std::size_t kChunk = 1 << 16;
  // The piece count rounds up; for example, 70000 points give two pieces of 65536 and 4464 points.
  const std::size_t pieces = (points.size() + kChunk - 1) / kChunk;
  vec<Box> part(pieces);
  par::for_chunks(points.size(), kChunk, [&](std::size_t piece, std::size_t b, std::size_t e) {
    Box box;
    for (std::size_t i = b; i < e; ++i) box.add(points[i]);
    part[piece] = box;
  });
  Box all;
  for (const Box& b : part) {
    all.add(b.low);
    all.add(b.high);
  }
  all.settle();
  return all;
}

// Every offset in kLaidCpuArrays needs a fixup at that offset plus 4; the first one missing stops
// the lay-out, and its offset is appended to the message.
void check_template(const format::Resource& r) {
  for (std::uint64_t c : kLaidCpuArrays)
    if (std::find(r.fixups.begin(), r.fixups.end(), static_cast<std::uint32_t>(c + 4)) == r.fixups.end())
      error_from_string(std::string(format::kSimCpuNotRelocatedText) + " " + std::to_string(c));
}

// Gathers: strand t of `to` (at to_offsets[t], counts[t] points) is strand which[t] of `from`
// (at from_offsets[which[t]]).
void copy_strands(std::span<const P3> from, std::span<const std::size_t> from_offsets, std::span<P3> to,
                  std::span<const std::size_t> to_offsets, std::span<const std::size_t> which,
                  std::span<const std::uint64_t> counts) {
  par::for_each(
      which.size(),
      [&](std::size_t t) {
        const std::size_t s = which[t];
        // Strands are copied in parallel, so the target ranges given by to_offsets and counts must
        // not overlap.
        std::copy_n(from.data() + from_offsets[s], counts[t], to.data() + to_offsets[t]);
      },
      256);
}

}  // namespace

std::uint32_t class_point_count(double median, std::uint32_t floor) noexcept {
  // Worked case: a median of 0.05 m gives ceil(16.67) = 17 spacings of 3 mm, so 18 points are
  // wanted, and the first listed count of at least 18 and of at least floor is chosen. A NaN or
  // negative median counts as 0.
  double need = std::ceil(median / 0.003);
  if (std::isnan(need) || need < 0.0) need = 0.0;
  // The clamp before the cast keeps the conversion to an integer defined.
  need = std::min(need, 4294967295.0);
  const std::uint64_t wanted = static_cast<std::uint64_t>(need) + 1;
  for (std::uint32_t n : kClassPointCounts)
    if (n >= floor && n >= wanted) return n;
  // Reached only when no count in kClassPointCounts meets both bounds.
  return 64;
}

Quat rest_rotation(const Quat& a, const Quat& b, double len) noexcept {
  // Computes conj(a) * b, the turn from frame a to frame b, with every component scaled by len;
  // for unit inputs the result's norm is therefore the segment length.
  const double x = a[3] * b[0] - b[3] * a[0] - a[1] * b[2] + a[2] * b[1];
  const double y = a[3] * b[1] - b[3] * a[1] - a[2] * b[0] + a[0] * b[2];
  const double z = a[3] * b[2] - b[3] * a[2] - a[0] * b[1] + a[1] * b[0];
  const double w = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  return Quat{x * len, y * len, z * len, w * len};
}

// Builds frames by parallel transport. The first frame turns +z onto the first segment's
// direction, and each next frame adds the shortest arc from where the previous frame sends +z to
// the next direction.
GuideFrames guide_frames(const GuideShape& p) noexcept {
  P3 d[7];
  for (std::size_t j = 0; j < 7; ++j) {
    const P3 v{p[j + 1][0] - p[j][0], p[j + 1][1] - p[j][1], p[j + 1][2] - p[j][2]};
    const double len = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    d[j] = P3{v[0] / len, v[1] / len, v[2] / len};
  }
  const P3 up{0.0, 0.0, 1.0};
  Quat q[7];
  q[0] = normalised(shortest_arc_rotation(up, d[0]));
  for (std::size_t j = 1; j < 7; ++j) {
    const P3 t = turned(q[j - 1], up);
    const Quat r = shortest_arc_rotation(t, d[j]);
    q[j] = normalised(product(r, q[j - 1]));
  }
  GuideFrames f;
  f[0] = q[0];
  // Points 0 and 1 share the first frame, and point i takes the frame of segment i - 1, so seven
  // segments yield eight frames.
  for (std::size_t i = 1; i < 8; ++i) f[i] = q[i - 1];
  return f;
}

Buf<GuideFrames> guide_frame_job(std::span<const GuideShape> guides) {
  Buf<GuideFrames> out(guides.size());
  // Each guide's frames are computed in parallel, and each task writes only its own slot.
  par::for_each(guides.size(), [&](std::size_t g) { out[g] = guide_frames(guides[g]); }, 16);
  return out;
}

// Writes a[i] and then b[i] as native 4-byte words, one 8-byte pair per index, and drops the extra
// entries of the longer span; for example, a = {1, 2} and b = {7} give only the pair 1, 7.
Buf<std::uint8_t> interleave_i32_pairs(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  Buf<std::uint8_t> out(8 * n);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(out.data() + 8 * i, &a[i], 4);
    std::memcpy(out.data() + 8 * i + 4, &b[i], 4);
  }
  return out;
}

std::string moving_fold_error_text(const follow::MovingStrandsError& e) {
  // A guide that folds back gets the lay-out's own text; every other kind keeps the follow
  // module's text.
  if (e.kind == follow::MovingStrandsError::Kind::FoldsBack) return kGuideFoldsBackText;
  return follow::moving_error_text(e);
}

Buf<std::uint32_t> first_of_pairs(vec<std::uint64_t>&& values) {
  // Each value is narrowed to its low 32 bits, and the moved-in vector is freed when the function
  // returns.
  vec<std::uint64_t> in = std::move(values);
  Buf<std::uint32_t> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = low32(in[i]);
  return out;
}

// Formats like Python's fixed-point format with no decimals, spelling nan, inf and -inf the same
// way. The 400 characters are enough for the largest double written out in full, about 309 digits
// plus sign.
std::string python_fixed0(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // "%.0f" rounds the exact binary value half to even, as Python does.
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", x);
  return text;
}

LaidHair lay_out_moving(const format::Resource& tpl, std::span<const P3> points, std::span<const std::uint64_t> counts,
                        double still_below, std::uint64_t seed) {
  check_template(tpl);
  const std::size_t n_strands = counts.size();
  for (std::uint64_t c : counts) VH_ASSERT(c >= 1, "the lay-out needs a point in every strand");

  // --- Laid order ---------------------------------------------------------------------------
  std::uint64_t state = rnd::mix64(seed + kLaidOrderSeed);
  // The seed is mixed with kLaidOrderSeed, and order[t] is the input strand placed at laid
  // position t.
  const vec<std::size_t> order = rnd::random_permutation(state, n_strands);
  vec<std::uint64_t> laid_counts(n_strands);
  for (std::size_t t = 0; t < n_strands; ++t) laid_counts[t] = counts[order[t]];
  // The offsets are running sums of the counts; for example, counts 3, 5, 2 give starts 0, 3, 8.
  const vec<std::size_t> input_offsets = prefix_offsets(counts);
  const vec<std::size_t> laid_offsets = prefix_offsets(laid_counts);
  Buf<P3> laid_points(points.size());
  copy_strands(points, input_offsets, laid_points, laid_offsets, order, laid_counts);

  // --- Lengths, moving strands, median ------------------------------------------------------
  const Buf<double> lengths = strands::strand_lengths_run(laid_points, laid_counts);
  // Still Below is raised to at least kMinStillBelow; a NaN still_below also falls back to the
  // minimum because the comparison fails.
  const double threshold = still_below > kMinStillBelow ? still_below : kMinStillBelow;
  vec<std::size_t> moving;
  vec<double> moving_lengths;
  for (std::size_t s = 0; s < n_strands; ++s) {
    // A strand exactly at the threshold counts as moving.
    if (lengths[s] >= threshold) {
      moving.push_back(s);
      moving_lengths.push_back(lengths[s]);
    }
  }
  // The message shows the value the caller passed, in millimetres, not the raised threshold.
  if (moving.size() < 2)
    error_from_string("Fewer than two strands are longer than Still Below (" + python_fixed0(still_below * 1000.0) +
                      " mm): lower it or turn Moves off");
  const double median = median_of(moving_lengths);

  // --- Classes and their point counts -------------------------------------------------------
  Buf<std::uint8_t> classes;
  classes.assign_zero(n_strands);
  bool any_long = false;
  for (std::size_t s : moving) {
    // Moving strands at or under the median become class 1 and longer ones class 2.
    classes[s] = lengths[s] <= median ? 1 : 2;
    any_long = any_long || classes[s] == 2;
  }
  // When no strand is above the median, the last strand that is not shorter than any other under
  // total_less is forced into class 2, so class 2 is never empty.
  if (!any_long) {
    std::size_t best = moving[0];
    for (std::size_t s : moving)
      if (!total_less(lengths[s], lengths[best])) best = s;
    classes[best] = 2;
  }
  std::array<std::uint32_t, 3> class_n{};
  for (std::uint8_t c = 0; c < 3; ++c) {
    vec<double> ls;
    for (std::size_t s = 0; s < n_strands; ++s)
      if (classes[s] == c) ls.push_back(lengths[s]);
    // Still strands need at least 12 points and moving strands at least 8; a class with no strands
    // gets 12.
    const std::uint32_t floor = c == 0 ? 12 : 8;
    class_n[c] = ls.empty() ? 12 : class_point_count(median_of(ls), floor);
  }

  // --- Resampling ----------------------------------------------------------------------------
  vec<std::uint64_t> targets(n_strands);
  for (std::size_t s = 0; s < n_strands; ++s) targets[s] = class_n[classes[s]];
  // The memory check sizes each strand at 64 points, the fallback count of class_point_count.
  check_allocation(n_strands, 64 * sizeof(P3), "The resampled strands do not fit in memory");
  Buf<P3> resampled = strands::strand_resample_run(laid_points, laid_counts, targets);
  {
    // Frees the laid input points; only the resampled strands are used from here on.
    Buf<P3> drop = std::move(laid_points);
  }
  // For example, strands of classes 0, 1 and 2 with counts 12, 8 and 16 start at 0, 12 and 20.
  const vec<std::size_t> res_offsets = prefix_offsets(targets);

  // --- Moving classes and their clustering ---------------------------------------------------
  std::array<vec<std::size_t>, 3> members;
  // members[c] lists the laid strands of class c in increasing laid order.
  for (std::size_t s = 0; s < n_strands; ++s) members[classes[s]].push_back(s);
  std::array<MovingClusters, 3> clusters;
  for (std::uint8_t c = 1; c <= 2; ++c) {
    const std::size_t n = class_n[c];
    Buf<P3> class_points(members[c].size() * n);
    vec<std::size_t> to(members[c].size());
    // Each class is copied into its own dense block of n points per strand for clustering, and
    // each class uses its own seed, seed * 10 + c.
    for (std::size_t i = 0; i < to.size(); ++i) to[i] = i * n;
    const vec<std::uint64_t> each(members[c].size(), n);
    copy_strands(resampled, res_offsets, class_points, to, members[c], each);
    clusters[c] = cluster_moving_strands(class_points, class_points.size(), n, seed * 10 + c);
  }
  const std::size_t k1 = clusters[1].guide_shapes.size(), k2 = clusters[2].guide_shapes.size();
  const std::size_t k = k1 + k2;

  // Per moving strand (in strand order) its class position.
  Buf<std::size_t> rank(n_strands);
  // rank gives a moving strand's position within its class, which indexes that class's guide
  // triples and weights; it is read only for moving strands.
  for (std::uint8_t c = 1; c <= 2; ++c)
    for (std::size_t i = 0; i < members[c].size(); ++i) rank[members[c][i]] = i;

  // --- Guides, frames, rest data --------------------------------------------------------------
  Buf<GuideShape> guides(k);
  std::copy(clusters[1].guide_shapes.begin(), clusters[1].guide_shapes.end(), guides.begin());
  // Class 2 guides follow class 1, so class 2 guide numbers are offset by k1 in every combined
  // list.
  std::copy(clusters[2].guide_shapes.begin(), clusters[2].guide_shapes.end(), guides.begin() + k1);
  const Buf<GuideFrames> frames = guide_frame_job(guides);
  Buf<float> rest_lengths;
  // Slot 0 of each guide's eight stays zero; slots 1 to 7 hold the length and rest rotation of the
  // segment that ends at that point.
  rest_lengths.assign_zero(8 * k);
  Buf<F4> rest_rotations;
  rest_rotations.assign_zero(8 * k);
  for (std::size_t g = 0; g < k; ++g) {
    for (std::size_t j = 0; j < 7; ++j) {
      const double l2 = squared_distance(guides[g][j], guides[g][j + 1]);
      // The negated test also catches NaN, so both zero-length and NaN segments stop the lay-out.
      if (!(l2 > 0.0)) value_error(kGuideFoldsBackText);
      const double len = std::sqrt(l2);
      rest_lengths[8 * g + j + 1] = static_cast<float>(len);
      const Quat r = rest_rotation(frames[g][j], frames[g][j + 1], len);
      rest_rotations[8 * g + j + 1] =
          F4{static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2]), static_cast<float>(r[3])};
    }
  }
  Buf<F3> guide_points(8 * k);
  Buf<F4> guide_frames32(8 * k);
  // Guide points and frames are narrowed to float32, eight per guide, with guide g starting at 8g.
  for (std::size_t g = 0; g < k; ++g) {
    for (std::size_t j = 0; j < 8; ++j) {
      const P3& p = guides[g][j];
      const Quat& q = frames[g][j];
      guide_points[8 * g + j] = F3{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
      guide_frames32[8 * g + j] = F4{static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
                                     static_cast<float>(q[3])};
    }
  }

  // --- Guide runs -------------------------------------------------------------------------------
  vec<std::uint32_t> run_class, run_words, run_first;
  for (std::uint32_t c = 1; c <= 2; ++c) {
    const std::size_t base = c == 1 ? 0 : k1, kc = c == 1 ? k1 : k2;
    // One run is made per started group of eight guides; for example, k1 = 10 gives class 1 runs
    // starting at guides 0 and 8.
    for (std::size_t r = 0; r < (kc + 7) / 8; ++r) {
      const std::uint32_t f = static_cast<std::uint32_t>(base + 8 * r);
      run_class.push_back(c);
      // The run word puts the run's first guide point, 8f, above six low bits that hold 8; for
      // example, f = 8 gives (64 << 6) | 8 = 4104.
      run_words.push_back(((8 * f) << 6) | 8);
      run_first.push_back(f);
    }
  }
  const std::uint64_t blocks = run_class.size();
  // The closing word, holding 8k with zero low bits, is added after blocks is taken, so run_words
  // has one entry more than run_class.
  run_words.push_back(static_cast<std::uint32_t>((8 * k) << 6));

  // --- Split into still and moving strands ------------------------------------------------------
  vec<std::size_t> still, moving_laid;
  for (std::size_t s = 0; s < n_strands; ++s) (classes[s] == 0 ? still : moving_laid).push_back(s);
  vec<std::uint64_t> still_counts(still.size()), moving_counts(moving_laid.size());
  Buf<P3> still_roots(still.size());
  for (std::size_t i = 0; i < still.size(); ++i) {
    still_counts[i] = targets[still[i]];
    // A still strand's root is its first resampled point.
    still_roots[i] = resampled[res_offsets[still[i]]];
  }
  for (std::size_t i = 0; i < moving_laid.size(); ++i) moving_counts[i] = targets[moving_laid[i]];
  const vec<std::size_t> still_offsets = prefix_offsets(still_counts);
  const vec<std::size_t> moving_offsets = prefix_offsets(moving_counts);
  std::uint64_t sp_all = 0, mp_all = 0;
  for (std::uint64_t c : still_counts) sp_all += c;
  for (std::uint64_t c : moving_counts) mp_all += c;
  Buf<P3> still_points(sp_all), moving_points(mp_all);
  copy_strands(resampled, res_offsets, still_points, still_offsets, still, still_counts);
  copy_strands(resampled, res_offsets, moving_points, moving_offsets, moving_laid, moving_counts);

  // --- Still strands packed, and put back as stored ---------------------------------------------
  format::QuantisedVectors roots = format::quantise_vectors(still_roots);
  format::PackedStrands packed;
  if (!still.empty()) {
    // Every still strand is packed with exponent 13; an empty result means some strand cannot be
    // packed, and that stops the lay-out.
    const vec<std::uint32_t> exponents(still.size(), 13);
    std::optional<format::PackedStrands> p =
        format::strand_pack_bits(still_points, still_counts, roots.rows, exponents, 1);
    if (!p) value_error(format::kPackTooFarText);
    packed = std::move(*p);
    par::for_each(
        still.size(),
        [&](std::size_t i) {
          // The resampled still strands are overwritten with the points as packing stores them, so
          // the record holds the stored shape.
          std::copy_n(packed.points.data() + still_offsets[i], still_counts[i],
                      resampled.data() + res_offsets[still[i]]);
        },
        256);
    // The grid and the box see the stored points.
    std::copy(packed.points.begin(), packed.points.end(), still_points.begin());
  } else {
    // With no still strands, each of the three code streams still gets 8 zero bytes.
    packed.x.assign_zero(8);
    packed.y.assign_zero(8);
    packed.z.assign_zero(8);
  }

  // --- Tables -------------------------------------------------------------------------------------
  const format::BitOffsets still_words = format::bit_offsets(still_counts);
  const format::BitOffsets moving_words = format::bit_offsets(moving_counts);
  vec<SimQuad> table(768, SimQuad{0, 0, 0, 0});
  // The table has 256 entries per class, with class c starting at entry 256c; class 0 gets one
  // fixed entry for each of its points, and the rest stay zero.
  for (std::uint32_t i = 0; i < class_n[0]; ++i) table[i] = SimQuad{i, 0, 1, 0};
  for (std::uint32_t c = 1; c <= 2; ++c) {
    const vec<SimQuad> block = strand_sample_positions(class_n[c], c);
    std::copy(block.begin(), block.end(), table.begin() + 256 * c);
  }
  // The grid is built from the still points as stored after packing, not as resampled.
  const format::StrandGrid grid = format::strand_grid(still_points, still_counts);

  // --- The 17 streams -----------------------------------------------------------------------------
  vec<Buf<std::uint8_t>> keep;
  vec<StreamReplacement> gpu;
  // Each buffer is kept in keep while gpu holds a view of it; both vectors must live until
  // rebuild_sim_resource has returned.
  const auto stream = [&](std::uint64_t offset, Buf<std::uint8_t>&& bytes) {
    keep.push_back(std::move(bytes));
    gpu.push_back(StreamReplacement{offset, Bytes(keep.back().data(), keep.back().size())});
  };
  const auto u32s = [](std::initializer_list<std::uint32_t> v) {
    return format::u32s_to_bytes(std::span<const std::uint32_t>(v.begin(), v.size()));
  };
  keep.reserve(32);
  const std::uint32_t gp1 = static_cast<std::uint32_t>(8 * k1);
  // Every guide point is given the mass 0.0001.
  Buf<float> point_mass(8 * k, 0.0001f);
  stream(0, format::u32s_to_bytes(run_class));
  stream(36, format::u32s_to_bytes(run_words));
  stream(72, format::u32s_to_bytes(run_first));
  stream(132, words_to_bytes<float>(rest_lengths));
  stream(144, u32s({0, 0, gp1}));
  stream(156, u32s({0, 8, 8}));
  stream(168, format::u32s_to_bytes(grid.point_counts));
  stream(180, words_to_bytes<std::array<float, 3>>(grid.directions));
  stream(192, u32s({0, 0, 0}));
  stream(204, u32s({3, 3, 3}));
  stream(228, words_to_bytes<float>(point_mass));
  stream(240, words_to_bytes<F4>(rest_rotations));
  stream(264, u32s({0, 0, 0}));
  // Still and moving strands each get their word items paired with end marks, 8 bytes per pair.
  stream(276, interleave_i32_pairs(still_words.word_items, still_words.end_marks));
  stream(288, interleave_i32_pairs(moving_words.word_items, moving_words.end_marks));
  stream(312, words_to_bytes<SimQuad>(table));
  stream(360, u32s({0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}));

  // --- Decimation blocks and totals -----------------------------------------------------------------
  const std::size_t block_size = (n_strands + 199) / 200;
  const std::size_t nb = (n_strands + block_size - 1) / block_size;
  // moving_cap adds a margin of mp_all / 31 rounded up; for example, 100 moving points give 100 +
  // 4 = 104.
  const std::uint64_t moving_cap = mp_all + (mp_all + 30) / 31;
  vec<std::uint32_t> still_limits(nb), moving_limits(nb), zeros(nb, 0), running(n_strands);
  std::uint64_t sp = 0, mp = 0, segments = 0;
  std::size_t b = 0;
  for (std::size_t s = 0; s < n_strands; ++s) {
    (classes[s] == 0 ? sp : mp) += targets[s];
    segments += targets[s] - 1;
    // running[s] counts the segments up to and including strand s; for example, counts 12 and 8
    // give 11 and then 18.
    running[s] = low32(segments);
    // This fires on each block's last strand; the final block may be shorter.
    if (s + 1 == std::min((b + 1) * block_size, n_strands)) {
      // Each limit adds 126 of headroom and is capped at its total; the moving limit also adds the
      // 1/31 margin.
      still_limits[b] = low32(std::min(sp + 126, sp_all));
      moving_limits[b] = low32(std::min(mp + mp / 31 + 126, moving_cap));
      ++b;
    }
  }
  const std::uint64_t total_points = sp_all + mp_all;
  vec<Buf<std::uint8_t>> cpu_keep;
  vec<CpuReplacement> cpu;
  cpu_keep.reserve(16);
  const auto array = [&](std::uint64_t offset, std::uint64_t count, Buf<std::uint8_t>&& bytes) {
    cpu_keep.push_back(std::move(bytes));
    cpu.push_back(CpuReplacement{offset, low32(count), Bytes(cpu_keep.back().data(), cpu_keep.back().size())});
  };
  // Each CPU array carries its element count; the scalar totals go into one-value arrays.
  array(420, 8 * k, words_to_bytes<F3>(guide_points));
  array(444, 8 * k, words_to_bytes<F4>(guide_frames32));
  array(504, format::kGridCells, format::u32s_to_bytes(grid.segment_counts));
  array(516, nb, format::u32s_to_bytes(still_limits));
  array(528, nb, format::u32s_to_bytes(moving_limits));
  array(540, nb, format::u32s_to_bytes(zeros));
  array(552, n_strands, format::u32s_to_bytes(running));
  array(564, 1, single_value(low32(total_points)));
  array(576, 1, single_value(low32(sp_all)));
  array(588, 1, single_value(low32(moving_cap)));
  array(600, 1, single_value(0));
  array(612, 1, single_value(low32(n_strands)));
  array(624, 1, single_value(low32(segments)));

  // The template is rebuilt with these streams and arrays replaced; the views into keep and
  // cpu_keep are released only after this call.
  format::ResourceBytes sim_bytes = format::rebuild_sim_resource(tpl, gpu, cpu);
  keep.clear();
  cpu_keep.clear();
  // The rebuilt bytes are opened again so the record also holds the parsed resource.
  format::Resource sim = format::open_sim_resource(Bytes(sim_bytes.data.data(), sim_bytes.data.size()),
                                                   Bytes(sim_bytes.meta.data(), sim_bytes.meta.size()));

  // --- The moving strands' follow, fitted ---------------------------------------------------------
  const std::size_t m = moving_laid.size();
  Buf<std::uint32_t> f_counts(m);
  // Every moving strand gets scale 124.
  Buf<std::uint8_t> f_scales(m, 124);
  Buf<follow::WeightPair> f_weights(m);
  Buf<GuideTriple> triples(m);
  Buf<std::uint8_t> f_modes(mp_all);
  Buf<GuideTriple> f_guides(mp_all);
  Buf<follow::AnchorOffsets> f_anchors(mp_all);
  par::for_each(
      m,
      [&](std::size_t i) {
        const std::size_t s = moving_laid[i];
        const std::uint8_t c = classes[s];
        const std::uint32_t n = class_n[c];
        const GuideTriple g = clusters[c].guide_triples[rank[s]];
        // Class 2 guide numbers are shifted by k1 so they index the combined guide list.
        const std::uint32_t o = c == 2 ? static_cast<std::uint32_t>(k1) : 0;
        f_counts[i] = n;
        f_weights[i] = clusters[c].guide_weights[rank[s]];
        triples[i] = g;
        for (std::uint32_t p = 0; p < n; ++p) {
          const SimQuad& e = table[256 * c + p];
          const std::size_t at = moving_offsets[i] + p;
          // A point with a first anchor gets mode 2 and the others mode 0. Its three guide points
          // are the same table row on each of its three guides; for example, row 3 on guide 5 is
          // point 43.
          f_modes[at] = e.first_anchor != 0 ? 2 : 0;
          f_guides[at] = GuideTriple{e.row + 8 * (g[0] + o), e.row + 8 * (g[1] + o), e.row + 8 * (g[2] + o)};
          f_anchors[at] = follow::AnchorOffsets{e.first_anchor, e.second_anchor};
        }
      },
      256);
  follow::StrandFollow fol =
      follow::strand_follow_from_parts(std::move(f_counts), std::move(f_scales), std::move(f_weights),
                                       std::move(f_modes), std::move(f_guides), std::move(f_anchors), Buf<P3>{});
  follow::FitOutcome fit =
      follow::fit_strand_follow(fol, moving_points, guide_points, guide_frames32, nullptr, kFitTolerance);
  if (const auto* e = std::get_if<follow::MovingStrandsError>(&fit)) error_from_string(moving_fold_error_text(*e));
  double max_error = 0.0;
  // max_error is the largest fitting error, or 0 when no error is positive.
  for (double err : std::get<follow::FollowFitResult>(fit).errors)
    if (err > max_error) max_error = err;

  // --- Metadata and the record ---------------------------------------------------------------------
  const Box shown = point_box(resampled);
  LaidHair h;
  SimMeta& meta = h.sim_meta;
  meta.SimStrandsTotalCount = k;
  meta.RodSimPointCount = 8 * k;
  meta.InterpolatedRenderPointCount = mp_all;
  meta.SkinOnlyRenderPointCount = sp_all;
  meta.SkinOnlyRenderStrandCount = still.size();
  meta.TotalRenderStrandCount = n_strands;
  meta.TotalRenderSegmentCount = segments;
  meta.RenderStrandsDecimationBlockSize = block_size;
  double longest = 0.0;
  for (int a = 0; a < 3; ++a) {
    // The skin-only size and centre come from the still strands' grid; the displacement centre
    // comes from the box, and its length is 1.2 times the box's longest side.
    meta.SkinOnlyGridSize[a] = grid.high[a] - grid.low[a];
    meta.SkinOnlyGridCenter[a] = (grid.high[a] + grid.low[a]) * 0.5;
    meta.DisplacementGridCenter[a] = (shown.high[a] + shown.low[a]) * 0.5;
    const double extent = shown.high[a] - shown.low[a];
    if (extent > longest) longest = extent;
  }
  meta.DisplacementGridLength = 1.2 * longest;
  // m is at least 2 here, since the lay-out stops earlier with fewer than two moving strands.
  meta.SimToRenderStrandRatio = static_cast<double>(k) / static_cast<double>(m);

  // The record's counts are the per-strand resampled counts narrowed to 32 bits.
  h.counts = first_of_pairs(std::move(targets));
  h.classes = std::move(classes);
  h.points = std::move(resampled);
  h.still_roots = std::move(still_roots);
  h.root_stream = std::move(roots.bytes);
  h.code_stream_x = std::move(packed.x);
  h.code_stream_y = std::move(packed.y);
  h.code_stream_z = std::move(packed.z);
  h.still_code_bits = std::move(packed.widths);
  h.still_code_offsets = std::move(packed.offsets);
  h.guide_triples = std::move(triples);
  h.class1_guides = std::move(clusters[1].guide_shapes);
  h.class2_guides = std::move(clusters[2].guide_shapes);
  h.sim_bytes = std::move(sim_bytes);
  // The follow is stored behind a shared pointer to const, so later holders share it without
  // changing it.
  h.follow = std::make_shared<follow::StrandFollow>(std::move(fol));
  h.sim = std::move(sim);
  h.max_error = max_error;
  h.blocks = blocks;
  return h;
}

}  // namespace vh::moving
