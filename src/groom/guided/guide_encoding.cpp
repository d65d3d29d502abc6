/*
 * Turns per-follow-point values into per-guide-point rows, and rewrites a copy of the simulation
 * image when the guide points move. guide_tables returns zero rows if every kept value is zero.
 * Otherwise it sums each follow point's value into the guide points it names, with weights,
 * divides each sum by its total weight, then applies root keeping and the root-lock masks.
 * encode_moving_strands hands back the loaded data if no point moved. Otherwise it recomputes
 * segment lengths, frames and frame-to-frame turns, and checks every write target before it copies
 * anything. Then it re-encodes only those frameless guides whose points changed.
 */
#include "groom/guided/guide_encoding.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "groom/follow/turn.hpp"
#include "format/sim_resource.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::guided {

namespace fmt = vh::format;
using follow::F4;
using Q64 = follow::Quat<double>;
using Q32 = follow::Quat<float>;

namespace {

// Fixed positions in the image from which load_u64 reads the byte offsets of the guide point array
// and the guide frame array.
inline constexpr std::uint64_t kGuidePointsSlot = 424;
inline constexpr std::uint64_t kGuideFramesSlot = 448;

// Exact comparison: +0 and -0 match, and a NaN coordinate never matches, so a NaN point always
// counts as changed.
bool same_point(const F3& a, const F3& b) noexcept { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Both floats are widened to double before subtracting, so lengths and the unchanged-segment test
// use double differences.
P3 segment(const F3& to, const F3& from) noexcept {
  return {static_cast<double>(to[0]) - static_cast<double>(from[0]),
          static_cast<double>(to[1]) - static_cast<double>(from[1]),
          static_cast<double>(to[2]) - static_cast<double>(from[2])};
}

// The parentheses fix the summation order, so the result does not depend on how the sum is
// grouped.
double squared_length(const P3& d) noexcept { return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]; }

// v turned by q as the vector part of q (v, 0) conj(q).
P3 rotate(const Q64& q, const P3& v) noexcept {
  // The vector is embedded with w = 0 in index 3, and the result's w is dropped.
  const Q64 r = follow::quat_mul(follow::quat_mul(q, Q64{v[0], v[1], v[2], 0.0}), follow::quat_conj(q));
  return {r[0], r[1], r[2]};
}

// Where `bytes` bytes at `at` land in the image: inside its data, before the fixup table.
std::size_t target(const fmt::Resource& r, std::uint64_t at, std::uint64_t bytes) {
  // Rejects an overflowing at + bytes, a span ending past data_end, and a data_end past the
  // buffer. For example, at = 100 with 24 bytes needs data_end >= 124.
  std::uint64_t end;
  if (__builtin_add_overflow(at, bytes, &end) || end > r.data_end || r.data_end > r.data.size())
    value_error(kNoRoomText);
  return static_cast<std::size_t>(at);
}

std::size_t stream_target(const fmt::Resource& r, std::uint64_t descriptor, std::uint64_t bytes) {
  // The stream must hold at least `bytes`; its start is turned into an image offset and
  // bounds-checked like a fixed array.
  const fmt::Bytes s = fmt::stream_slice(r, descriptor);
  if (s.size() < bytes) value_error(kNoRoomText);
  return target(r, static_cast<std::uint64_t>(s.data() - r.data.data()), bytes);
}

// The local encoding of a guide without frames, in float32: the first two entries (1, 0, 0),
// then each segment in the frame carried along the guide by the shortest turns of +z onto the
// segments before it (the turns of follow placement).
void encode_frameless(std::span<const F3> points, std::span<F3> out) {
  // `out` needs one entry per point. Entry 1 is (1, 0, 0), not the first segment, because that
  // segment is the +z the frame starts from. A zero-length segment makes `inv` infinite, so
  // callers reject such guides first.
  const std::size_t w = points.size();
  out[0] = {1.0f, 0.0f, 0.0f};
  if (w >= 2) out[1] = {1.0f, 0.0f, 0.0f};
  Q32 q{0.0f, 0.0f, 0.0f, 1.0f};
  for (std::size_t j = 1; j < w; ++j) {
    const F3 d{points[j][0] - points[j - 1][0], points[j][1] - points[j - 1][1], points[j][2] - points[j - 1][2]};
    const Q32 back = follow::quat_conj(q);
    // Segment j is expressed in the frame carried over segments 1..j-1, before q absorbs segment
    // j's turn.
    if (j >= 2) out[j] = follow::quat_turn(back, d);
    const float inv = 1.0f / follow::segment_length(d);
    const F3 n{d[0] * inv, d[1] * inv, d[2] * inv};
    const F3 l = follow::quat_turn(back, n);
    q = follow::quat_mul(q, follow::turn_from_z(l, 1.0f));
  }
}

// Whether every value of the strands the mask keeps is zero (on the pool, strand ranges in
// pieces).
bool kept_values_zero(const follow::StrandFollow& f, std::span<const P3> values,
                      std::optional<std::span<const std::uint8_t>> mask) {
  // Each piece writes only its own flag, so the pool needs no locking. A piece stops scanning once
  // its flag drops.
  const std::size_t strands = f.strand_count();
  // starts[k] is the first follow point of strand k; skipped strands still take up their range of
  // points.
  const vec<std::size_t> starts = prefix_offsets(std::span<const std::uint32_t>(f.counts));
  constexpr std::size_t kPiece = 1024;
  vec<std::uint8_t> zero((strands + kPiece - 1) / kPiece, 1);
  par::for_chunks(strands, kPiece, [&](std::size_t piece, std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi && zero[piece]; ++k) {
      if (mask && (*mask)[k] == 0) continue;
      const std::size_t j = starts[k], c = f.counts[k];
      VH_ASSERT(j + c <= values.size(), "the values cover the kept strands");
      for (std::size_t q = j; q < j + c; ++q)
        if (!(values[q][0] == 0.0 && values[q][1] == 0.0 && values[q][2] == 0.0)) zero[piece] = 0;
    }
  });
  return std::find(zero.begin(), zero.end(), 0) == zero.end();
}

}  // namespace

Buf<P3> guide_tables(const GuidedGroom& g, std::span<const P3> values, bool roots_kept,
                     std::optional<std::span<const std::uint8_t>> mask) {
  const fmt::Bytes image(g.sim.data.data(), g.sim.data.size());
  const std::size_t n = fmt::sim_guide_points(image).size();
  const follow::StrandFollow& f = g.follow;
  VH_ASSERT(!mask || mask->size() >= f.strand_count(), "the strand mask covers every follow strand");
  // Values that are all zero (of either sign) leave every sum at +0: every row is zero.
  if (kept_values_zero(f, values, mask)) {
    Buf<P3> rows;
    rows.assign_zero(n);
    return rows;
  }
  // Double-precision sums and total weights, one per guide point.
  vec<P3> sum(n, P3{0.0, 0.0, 0.0});
  vec<double> weight(n, 0.0);
  auto add = [&](std::uint32_t at, const P3& v, double w) {
    VH_ASSERT(at < n, "a follow point names a guide point of the simulation");
    for (int a = 0; a < 3; ++a) sum[at][a] += w * v[a];
    weight[at] += w;
  };
  std::size_t j = 0;
  // j advances past every strand, including ones the mask skips, so it stays aligned with the
  // follow points.
  for (std::size_t k = 0; k < f.strand_count(); j += f.counts[k], ++k) {
    if (mask && (*mask)[k] == 0) continue;
    const std::size_t c = f.counts[k];
    VH_ASSERT(j + c <= values.size() && j + c <= f.point_count(), "the values cover the kept strands");
    // Stored weights are bytes scaled by 1/255; the third weight is the remainder. For example,
    // bytes 128 and 64 give wa ≈ 0.502, wb ≈ 0.251, wc ≈ 0.247.
    const double wa = f.weights[k][0] / 255.0, wb = f.weights[k][1] / 255.0, wc = (1.0 - wa) - wb;
    for (std::size_t q = j; q < j + c; ++q) {
      const follow::GuideTriple& gi = f.guide_indices[q];
      const P3& v = values[q];
      // Mode 1 adds the full value to one guide point with weight 1; modes other than 0 and 1 add
      // nothing.
      if (f.modes[q] == 1) {
        VH_ASSERT(gi[0] < n, "a follow point names a guide point of the simulation");
        for (int a = 0; a < 3; ++a) sum[gi[0]][a] += v[a];
        weight[gi[0]] += 1.0;
      } else if (f.modes[q] == 0) {
        add(gi[0], v, wa);
        add(gi[1], v, wb);
        add(gi[2], v, wc);
      }
    }
  }

  Buf<P3> rows(n);
  for (std::size_t p = 0; p < n; ++p) {
    // A point with no positive total weight gets a zero row; the 1e-12 floor bounds the division.
    if (weight[p] > 0.0) {
      const double d = std::max(weight[p], 1e-12);
      rows[p] = {sum[p][0] / d, sum[p][1] / d, sum[p][2] / d};
    } else {
      rows[p] = {0.0, 0.0, 0.0};
    }
  }

  const fmt::SimGuides runs = fmt::sim_guides(g.sim);
  const vec<std::uint32_t> masks = fmt::stream_words(g.sim, kLockMaskStream);
  for (std::size_t i = 0; i < runs.starts.size(); ++i) {
    const std::size_t s = runs.starts[i], w = runs.widths[i];
    VH_ASSERT(s + w <= n, "a guide lies inside the guide points");
    // The root is cleared before the lock pass below, so locked points copy the cleared root when
    // roots_kept is set.
    if (roots_kept) rows[s] = {0.0, 0.0, 0.0};
    if (w < 2) continue;
    VH_ASSERT(runs.tags[i] < masks.size(), "a guide's group has a root-lock mask");
    const std::uint32_t m = masks[runs.tags[i]];
    for (std::size_t p = 1; p < w; ++p)
      if ((m >> (p % 32)) & 1u) rows[s + p] = rows[s];
  }
  return rows;
}

MovedGuides encode_moving_strands(const GuidedGroom& g, Buf<F3>&& new_points) {
  const fmt::Resource& sim = g.sim;
  const fmt::Bytes image(sim.data.data(), sim.data.size());
  Buf<F3> stored = fmt::sim_guide_points(image);
  Buf<F4> stored_frames = fmt::sim_guide_frames(image);
  const std::size_t n = stored.size(), m = stored_frames.size();
  VH_ASSERT(new_points.size() == n, "one new position per guide point");

  MovedGuides out;
  bool unchanged = true;
  // Stops at the first differing point.
  for (std::size_t p = 0; p < n && unchanged; ++p) unchanged = same_point(new_points[p], stored[p]);
  // Nothing moved, so the stored points, frames and bytes are returned as loaded.
  if (unchanged) {
    out.points = std::move(stored);
    out.frames = std::move(stored_frames);
    out.sim.data = sim.data;
    out.sim.meta = sim.meta;
    return out;
  }

  // Segment lengths of every guide and the frames of the framed ones, re-aimed along the moved
  // segments (a segment that did not change keeps its frame bit for bit).
  const fmt::SimGuides runs = fmt::sim_guides(sim);
  const std::size_t guides = runs.starts.size();
  // Frames are re-aimed in double and rounded to float32 once, after all guides.
  vec<Q64> turned(m);
  for (std::size_t p = 0; p < m; ++p)
    for (int a = 0; a < 4; ++a) turned[p][a] = static_cast<double>(stored_frames[p][a]);
  Buf<float> lengths;
  lengths.assign_zero(n);
  for (std::size_t i = 0; i < guides; ++i) {
    const std::size_t s = runs.starts[i], w = runs.widths[i];
    VH_ASSERT(s + w <= n, "a guide lies inside the guide points");
    // A guide counts as framed only if all its points lie below the frame count m.
    const bool framed = s + w <= m;
    for (std::size_t p = s + 1; p < s + w; ++p) {
      const P3 d = segment(new_points[p], new_points[p - 1]);
      const double l2 = squared_length(d);
      const double L = std::sqrt(l2);
      // Checked for every guide before any byte is written. A segment whose length rounds to float
      // zero is refused along with NaN.
      if (std::isnan(l2) || static_cast<float>(L) == 0.0f) value_error(kFoldBackText);
      lengths[p] = static_cast<float>(L);
      if (!framed) continue;
      const P3 was = segment(stored[p], stored[p - 1]);
      if (d[0] == was[0] && d[1] == was[1] && d[2] == was[2]) continue;
      const P3 dir{d[0] / L, d[1] / L, d[2] / L};
      // The frame's current z axis, rotated by the shortest arc onto the new direction and
      // renormalized. A guide root's frame is never re-aimed.
      const P3 z = rotate(turned[p], P3{0.0, 0.0, 1.0});
      const double zl = std::sqrt(squared_length(z));
      const P4 r = shortest_arc_rotation(P3{z[0] / zl, z[1] / zl, z[2] / zl}, dir);
      const Q64 q = follow::quat_mul(Q64{r[0], r[1], r[2], r[3]}, turned[p]);
      const double ql = std::sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3]);
      turned[p] = {q[0] / ql, q[1] / ql, q[2] / ql, q[3] / ql};
    }
  }
  Buf<F4> frames(m);
  for (std::size_t p = 0; p < m; ++p)
    for (int a = 0; a < 4; ++a) frames[p][a] = static_cast<float>(turned[p][a]);

  // Frame-to-frame turns of the framed guides, scaled by the segment length.
  Buf<F4> rel;
  rel.assign_zero(m);
  for (std::size_t i = 0; i < guides; ++i) {
    const std::size_t s = runs.starts[i], w = runs.widths[i];
    if (s + w > m) continue;
    for (std::size_t p = s + 1; p < s + w; ++p) {
      const double L = std::sqrt(squared_length(segment(new_points[p], new_points[p - 1])));
      const F4 &a = frames[p - 1], &b = frames[p];
      // conj(a) * b, scaled by the new segment length. A root's turn stays zero.
      const Q64 q = follow::quat_mul(Q64{-static_cast<double>(a[0]), -static_cast<double>(a[1]),
                                         -static_cast<double>(a[2]), static_cast<double>(a[3])},
                                     Q64{b[0], b[1], b[2], b[3]});
      for (int c = 0; c < 4; ++c) rel[p][c] = static_cast<float>(L * q[c]);
    }
  }

  // Every target must hold what is written before anything is.
  const std::size_t points_at = target(sim, fmt::load_u64(sim.data.data() + kGuidePointsSlot), 12 * std::uint64_t{n});
  const std::size_t frames_at =
      m == 0 ? 0 : target(sim, fmt::load_u64(sim.data.data() + kGuideFramesSlot), 16 * std::uint64_t{m});
  fmt::check_cpu_array(sim, points_at, 12 * std::uint64_t{n});
  if (m != 0) fmt::check_cpu_array(sim, frames_at, 16 * std::uint64_t{m});
  const std::size_t lengths_at = stream_target(sim, kSegmentLengthStream, 4 * std::uint64_t{n});
  const std::size_t rel_at = stream_target(sim, kFrameTurnStream, 16 * std::uint64_t{m});
  // Entries for frameless guides start at this slice; each guide's entry is checked by the
  // assertion below.
  const fmt::Bytes local = fmt::stream_slice(sim, kFramelessStream);
  const std::size_t local_at = static_cast<std::size_t>(local.data() - sim.data.data());

  out.sim.data = sim.data;
  out.sim.meta = sim.meta;
  std::uint8_t* data = out.sim.data.data();
  std::memcpy(data + points_at, new_points.data(), 12 * n);
  if (m != 0) std::memcpy(data + frames_at, frames.data(), 16 * m);
  std::memcpy(data + lengths_at, lengths.data(), 4 * n);
  if (m != 0) std::memcpy(data + rel_at, rel.data(), 16 * m);

  // Guides without frames: a changed guide gets its local encoding again, the others keep theirs.
  vec<F3> encoded;
  for (std::size_t i = 0; i < guides; ++i) {
    const std::size_t s = runs.starts[i], w = runs.widths[i];
    // Guides starting at or past m keep their local encoding at entry s - m (12 bytes each).
    if (s < m) continue;
    bool changed = false;
    for (std::size_t p = s; p < s + w && !changed; ++p) changed = !same_point(new_points[p], stored[p]);
    if (!changed) continue;
    VH_ASSERT(12 * (s + w - m) <= local.size(), "a guide without frames has its local encoding");
    encoded.resize(w);
    encode_frameless(std::span<const F3>(new_points.data() + s, w), encoded);
    // Overwrites only this guide's entries, w of them, in the copied image.
    std::memcpy(data + local_at + 12 * (s - m), encoded.data(), 12 * w);
  }

  out.points = std::move(new_points);
  out.frames = std::move(frames);
  return out;
}

}  // namespace vh::guided
