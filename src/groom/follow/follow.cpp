/*
 * Turns a follow's groom and simulation streams into per-point modes, guide indices, anchor
 * offsets and residuals, then resolves those into per-point weights, local offsets and absolute
 * anchors that placement reads. `strand_starts` supplies each strand's first point, and every
 * function that walks strands uses it. `strand_follow_from_parts` is where a follow is assembled:
 * reading, filtering and direct construction all end there, and it resolves the follow only when
 * its residuals cover every point. Placement needs that resolution, since without it
 * `place_strand_follow` refuses the follow. Placement runs two passes per strand: guide-based
 * points first, then mode-2 points built on segments between points already placed.
 */
#include "groom/follow/follow.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "groom/follow/turn.hpp"
#include "format/packed.hpp"

namespace vh::follow {

namespace {

namespace fmt = vh::format;

// Stream identifiers read by `read_strand_follow`; the three code streams go into `codes[0..2]` in
// this order and reach `unpack_strands` in the same order.
inline constexpr std::uint64_t kGuidesStream = 4;
inline constexpr std::uint64_t kFollowCodeStreams[3] = {52, 100, 148};
inline constexpr std::uint64_t kKindStream = 264;
inline constexpr std::uint64_t kFirstGuideStream = 144;
inline constexpr std::uint64_t kStrideStream = 156;
// A strand's point entries start at `quads[block * 256]`: block 3, point 5 reads entry 773.
inline constexpr std::uint32_t kEntriesPerBlock = 256;
// A group whose kind word is at least this value makes every one of its points mode 1.
inline constexpr std::uint32_t kModeOneKind = 65536;
// Resolved per-point record (12 + 12 + 8) plus the per-point vectors (1 + 12 + 8 + 24).
inline constexpr std::size_t kBytesPerPoint = 77;
inline constexpr std::size_t kStrandGrain = 64;

template <class T>
Buf<T> copy_buf(const Buf<T>& b) {
  Buf<T> out(b.size());
  if (!b.empty()) std::memcpy(static_cast<void*>(out.data()), b.data(), b.size() * sizeof(T));
  return out;
}

// Little-endian 16-bit read: bytes {0x34, 0x12} at `at` give 0x1234.
std::uint16_t u16_at(const std::array<std::uint8_t, 8>& e, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(e[at] | (e[at + 1] << 8));
}

}  // namespace

// Running sums of the counts: counts {3, 0, 2} give starts {0, 3, 3}. A total equal to `points`
// passes; a total below it leaves trailing points outside every strand; a total above it faults.
vec<std::size_t> strand_starts(std::span<const std::uint32_t> counts, std::size_t points) {
  vec<std::size_t> starts(counts.size());
  std::size_t at = 0;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    starts[k] = at;
    at += counts[k];
    if (at > points) fault("a follow's counts run past its points");
  }
  return starts;
}

// Two byte weights scaled by 1/255, the third taking the remainder: (255, 0) gives (1, 0, 0), and
// (0, 0) gives (0, 0, 1). The subtraction order is fixed so the float result is reproducible.
F3 strand_weights(WeightPair w) noexcept {
  const float q = static_cast<float>(1.0 / 255.0);
  const float a = static_cast<float>(w[0]) * q;
  const float b = static_cast<float>(w[1]) * q;
  return {a, b, (1.0f - a) - b};
}

// The exponent is lo minus ((lo - hi) mod 32). For 0x3C: lo 12, hi 3, (12 - 3) mod 32 = 9,
// exponent 3, multiplier 8. For 0x21 the mod wraps -1 to 31, giving exponent -30.
float scale_multiplier(std::uint8_t scale) noexcept {
  const int lo = scale & 0xF, hi = scale >> 4;
  const int e = lo - (((lo - hi) % 32) + 32) % 32;
  return static_cast<float>(std::ldexp(1.0, e));
}

// Each parallel chunk of 1024 strands writes only its own points and its own `highest` slot, so no
// two workers share a write. A mode-2 anchor outside its strand raises a value error.
ResolvedFollow decode_follow_points(const StrandFollow& f) {
  const std::size_t n = f.modes.size();
  VH_ASSERT(f.residuals.size() == n && f.guide_indices.size() == n && f.anchor_offsets.size() == n,
            "a follow's per-point vectors have one length");
  VH_ASSERT(f.scales.size() >= f.counts.size() && f.weights.size() >= f.counts.size(),
            "a follow has a scale and weights for every strand");
  // Refused before any per-point allocation.
  if (n > kMaxAnchoredPoints) value_error(kAnchorNumbersText);
  const vec<std::size_t> starts = strand_starts(f.counts, n);
  ResolvedFollow r;
  r.point_weights.resize(n);
  r.local_offsets.resize(n);
  r.anchors.resize(n);
  // Points outside every strand (none when the counts add up) stay zero.
  const std::size_t covered = f.counts.empty() ? 0 : starts.back() + f.counts[f.counts.size() - 1];
  for (std::size_t K = covered; K < n; ++K) {
    r.point_weights[K] = F3{};
    r.local_offsets[K] = F3{};
    r.anchors[K] = Anchors{};
  }
  const std::size_t strands = f.counts.size();
  const std::size_t chunk = 1024;
  vec<std::uint64_t> highest((strands + chunk - 1) / chunk, 0);
  par::for_chunks(strands, chunk, [&](std::size_t piece, std::size_t lo, std::size_t hi) {
    std::uint64_t top = 0;
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t start = starts[k], c = f.counts[k];
      const F3 w = strand_weights(f.weights[k]);
      const float m = scale_multiplier(f.scales[k]);
      for (std::size_t K = start; K < start + c; ++K) {
        const P3& res = f.residuals[K];
        const F3 s{static_cast<float>(res[0]), static_cast<float>(res[1]), static_cast<float>(res[2])};
        const GuideTriple& g = f.guide_indices[K];
        F3 pw{}, lo_off{};
        Anchors an{};
        // Mode 0 takes the strand weights and the raw residual as its offset, while mode 1 takes
        // only the raw offset. Mode 2 turns the residual into a cylinder offset at the strand's
        // multiplier and makes its relative anchors absolute. Any other mode keeps all zeros.
        switch (f.modes[K]) {
          case 0:
            pw = w;
            lo_off = s;
            top = std::max<std::uint64_t>(top, std::max({g[0], g[1], g[2]}));
            break;
          case 1:
            lo_off = s;
            top = std::max<std::uint64_t>(top, g[0]);
            break;
          case 2: {
            lo_off = cylinder_offset(s[0], s[1], s[2], m);
            const std::int64_t first = static_cast<std::int64_t>(K) + f.anchor_offsets[K][0];
            const std::int64_t second = static_cast<std::int64_t>(K) + f.anchor_offsets[K][1];
            const std::int64_t b = static_cast<std::int64_t>(start), e = static_cast<std::int64_t>(start + c);
            // For K = 10 in a strand covering [8, 14), offsets (-2, -1) give anchors 8 and 9; an
            // offset of -3 would reach 7 and be refused.
            if (first < b || first >= e || second < b || second >= e) value_error(kBetweenStrandsText);
            an = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(second)};
            break;
          }
          default:
            break;
        }
        r.point_weights[K] = pw;
        r.local_offsets[K] = lo_off;
        r.anchors[K] = an;
      }
    }
    highest[piece] = top;
  });
  // The largest guide row any point reads, 0 when there are no strands. `place_strand_follow`
  // checks it against the guide rows it is given.
  for (std::uint64_t h : highest) r.highest_guide_point = std::max(r.highest_guide_point, h);
  return r;
}

// Takes ownership of every buffer. Without residuals, or with residuals whose length differs from
// the modes, `resolved` stays empty and placement refuses the follow. Errors from resolving
// propagate to the caller.
StrandFollow strand_follow_from_parts(Buf<std::uint32_t>&& counts, Buf<std::uint8_t>&& scales,
                                      Buf<WeightPair>&& weights, Buf<std::uint8_t>&& modes,
                                      Buf<GuideTriple>&& guide_indices, Buf<AnchorOffsets>&& anchor_offsets,
                                      Buf<P3>&& residuals) {
  StrandFollow f;
  f.counts = std::move(counts);
  f.scales = std::move(scales);
  f.weights = std::move(weights);
  f.modes = std::move(modes);
  f.guide_indices = std::move(guide_indices);
  f.anchor_offsets = std::move(anchor_offsets);
  f.residuals = std::move(residuals);
  if (!f.residuals.empty() && f.residuals.size() == f.modes.size()) f.resolved = decode_follow_points(f);
  return f;
}

// A deep copy of every buffer; the resolution is copied as it stands rather than recomputed.
StrandFollow strand_follow_clone(const StrandFollow& f) {
  StrandFollow c;
  c.counts = copy_buf(f.counts);
  c.scales = copy_buf(f.scales);
  c.weights = copy_buf(f.weights);
  c.modes = copy_buf(f.modes);
  c.guide_indices = copy_buf(f.guide_indices);
  c.anchor_offsets = copy_buf(f.anchor_offsets);
  c.residuals = copy_buf(f.residuals);
  if (f.resolved) {
    c.resolved.emplace();
    c.resolved->point_weights = copy_buf(f.resolved->point_weights);
    c.resolved->local_offsets = copy_buf(f.resolved->local_offsets);
    c.resolved->anchors = copy_buf(f.resolved->anchors);
    c.resolved->highest_guide_point = f.resolved->highest_guide_point;
  }
  return c;
}

// One mask byte per strand. The first pass sizes the buffers from the kept strands and their
// points, and the second copies each kept strand's slices contiguously. Anchor offsets are
// relative to their own point and whole strands move together, so they stay valid after
// compaction. Guide indices are copied unchanged.
StrandFollow strand_follow_only(const StrandFollow& f, std::span<const std::uint8_t> keep) {
  if (keep.size() != f.counts.size()) value_error(kMaskLengthText);
  VH_ASSERT(f.scales.size() >= f.counts.size() && f.weights.size() >= f.counts.size(),
            "a follow has a scale and weights for every strand");
  const std::size_t n = f.modes.size();
  VH_ASSERT(f.guide_indices.size() == n && f.anchor_offsets.size() == n, "a follow's per-point vectors have one length");
  const bool with_residuals = !f.residuals.empty();
  VH_ASSERT(!with_residuals || f.residuals.size() == n, "a follow's residuals cover its points");
  const vec<std::size_t> starts = strand_starts(f.counts, n);
  std::size_t strands = 0, points = 0;
  for (std::size_t k = 0; k < keep.size(); ++k) {
    if (keep[k] == 0) continue;
    ++strands;
    points += f.counts[k];
  }
  Buf<std::uint32_t> counts(strands);
  Buf<std::uint8_t> scales(strands);
  Buf<WeightPair> weights(strands);
  Buf<std::uint8_t> modes(points);
  Buf<GuideTriple> guides(points);
  Buf<AnchorOffsets> anchors(points);
  Buf<P3> residuals(with_residuals ? points : 0);
  std::size_t s = 0, p = 0;
  for (std::size_t k = 0; k < keep.size(); ++k) {
    if (keep[k] == 0) continue;
    const std::size_t c = f.counts[k], from = starts[k];
    counts[s] = f.counts[k];
    scales[s] = f.scales[k];
    weights[s] = f.weights[k];
    ++s;
    // A kept empty strand still keeps its count, scale and weights entries.
    if (c == 0) continue;
    std::memcpy(modes.data() + p, f.modes.data() + from, c);
    std::memcpy(static_cast<void*>(guides.data() + p), f.guide_indices.data() + from, c * sizeof(GuideTriple));
    std::memcpy(static_cast<void*>(anchors.data() + p), f.anchor_offsets.data() + from, c * sizeof(AnchorOffsets));
    if (with_residuals) std::memcpy(static_cast<void*>(residuals.data() + p), f.residuals.data() + from, c * sizeof(P3));
    p += c;
  }
  return strand_follow_from_parts(std::move(counts), std::move(scales), std::move(weights), std::move(modes),
                                  std::move(guides), std::move(anchors), std::move(residuals));
}

StrandFollow read_strand_follow(const fmt::StrandSet& groom, const fmt::Resource& sim, bool complex_structure) {
  // Groom: records, residual codes and guide pairs (a layout-1 set lacks 468 and is refused).
  fmt::required_stream(groom, fmt::kSecondRecordStream);
  const vec<fmt::StrandRecord> records = fmt::stream_records(groom.resource, fmt::kSecondRecordStream);
  fmt::Bytes codes[3];
  for (int a = 0; a < 3; ++a) codes[a] = fmt::required_stream(groom, kFollowCodeStreams[a]);
  fmt::required_stream(groom, kGuidesStream);
  const vec<std::array<std::uint8_t, 8>> pairs = fmt::first_stream_pairs(groom.resource);
  const std::size_t strands = records.size();
  std::size_t total = 0;
  // The point total is checked by `check_allocation` before any per-point buffer is made.
  for (const fmt::StrandRecord& r : records) total += fmt::record_count(r);  // at most 255 each
  check_allocation(total, kBytesPerPoint, "The follow strands are too large to read");
  // One weight pair is kept per guide pair, so there can be more weights than strands.
  if (pairs.size() < strands) value_error("The resource is damaged: its follow guide stream is shorter than its follow strands");

  // Simulation: point entries and the per-group words.
  const vec<fmt::SimQuad> quads = fmt::sim_quads(sim);
  const vec<std::uint32_t> kinds = fmt::stream_words(sim, kKindStream);
  const vec<std::uint32_t> firsts = fmt::stream_words(sim, kFirstGuideStream);
  const vec<std::uint32_t> strides = fmt::stream_words(sim, kStrideStream);
  for (const fmt::StrandRecord& r : records) {
    const std::uint32_t c = fmt::record_count(r);
    // Computed in 64 bits so block * 256 + c cannot wrap: block 2 with 10 points needs at least
    // 522 entries.
    if (c != 0 && std::uint64_t{r[0] & 0xFF} * kEntriesPerBlock + c > quads.size())
      value_error("The resource is damaged: a follow strand's point entries reach past its simulation's point stream");
  }

  fmt::UnpackedStrands unpacked = fmt::unpack_strands(records, codes[0], codes[1], codes[2], 0);
  VH_ASSERT(unpacked.offsets.size() == total, "the decoded residuals cover the follow points");

  Buf<std::uint8_t> scales(strands);
  Buf<WeightPair> weights(pairs.size());
  for (std::size_t k = 0; k < strands; ++k) scales[k] = static_cast<std::uint8_t>(records[k][1] & 0xFF);
  // Bytes 6 and 7 are the weights; bytes 0 to 5 hold the three 16-bit guide selectors read below.
  for (std::size_t k = 0; k < pairs.size(); ++k) weights[k] = {pairs[k][6], pairs[k][7]};
  const vec<std::size_t> starts = strand_starts(unpacked.counts, total);

  Buf<std::uint8_t> modes(total);
  Buf<GuideTriple> guides(total);
  Buf<AnchorOffsets> anchors(total);
  par::for_ranges(strands, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::uint32_t block = records[k][0] & 0xFF;
      const std::uint32_t ga = u16_at(pairs[k], 0), gb = u16_at(pairs[k], 2), gc = u16_at(pairs[k], 4);
      const std::size_t start = starts[k], c = unpacked.counts[k];
      for (std::size_t i = 0; i < c; ++i) {
        const fmt::SimQuad& e = quads[block * kEntriesPerBlock + i];
        // With the complex structure each entry names its own group; otherwise the strand's block
        // is the group.
        const std::uint32_t g = complex_structure ? e.group : block;
        if (g >= kinds.size() || g >= firsts.size())
          value_error("The resource is damaged: a follow point names a group past its simulation's group streams");
        const std::uint32_t base = e.row + firsts[g];
        // The group kind decides mode 1 first; otherwise a non-zero first anchor makes mode 2 and
        // a zero one makes mode 0.
        std::uint8_t mode = kinds[g] >= kModeOneKind ? 1 : (e.first_anchor != 0 ? 2 : 0);
        GuideTriple gi{base, base, base};
        if (mode == 0) {
          if (g >= strides.size())
            value_error("The resource is damaged: a follow point names a group past its simulation's group streams");
          const std::uint32_t stride = strides[g];
          // Base 100, stride 4 and selectors (0, 1, 2) give guides (100, 104, 108). Modes 1 and 2
          // keep the base in all three slots.
          gi = {base + stride * ga, base + stride * gb, base + stride * gc};
        }
        modes[start + i] = mode;
        guides[start + i] = gi;
        anchors[start + i] = {e.first_anchor, e.second_anchor};
      }
    }
  }, kStrandGrain);

  return strand_follow_from_parts(std::move(unpacked.counts), std::move(scales), std::move(weights), std::move(modes),
                                  std::move(guides), std::move(anchors), std::move(unpacked.offsets));
}

// Requires a resolved follow; `result` is the strand's slice starting at point `first`. Points of
// mode 3 or higher are left as the caller set them.
void place_follow_strand(const StrandFollow& f, std::span<const F3> guide_points, std::span<const F4> frames,
                         std::size_t first, std::span<F3> result) {
  const ResolvedFollow& r = *f.resolved;
  const std::size_t c = result.size();
  // Pass 1: blends and framed offsets.
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t K = first + j;
    const std::uint8_t mode = f.modes[K];
    if (mode == 0) {
      const GuideTriple& g = f.guide_indices[K];
      const F3& w = r.point_weights[K];
      const F3& s = r.local_offsets[K];
      const F3& p0 = guide_points[g[0]];
      const F3& p1 = guide_points[g[1]];
      const F3& p2 = guide_points[g[2]];
      // The grouping is fixed because the fit reproduces this exact float order when it chooses
      // residuals; regrouping changes the rounding of placed points.
      for (int a = 0; a < 3; ++a) result[j][a] = ((p0[a] * w[0] + s[a]) + p1[a] * w[1]) + p2[a] * w[2];
    } else if (mode == 1) {
      const std::uint32_t g = f.guide_indices[K][0];
      // Only the frame row is checked here; the guide row is covered by `highest_guide_point`.
      if (g >= frames.size()) value_error(kRowsMismatchText);
      const F3 t = quat_turn<float>(frames[g], r.local_offsets[K]);
      const F3& p = guide_points[g];
      result[j] = {p[0] + t[0], p[1] + t[1], p[2] + t[2]};
    }
  }
  // Pass 2: cylinder offsets around segments of already placed points, in point order.
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t K = first + j;
    if (f.modes[K] != 2) continue;
    const Anchors& an = r.anchors[K];
    VH_ASSERT(an[0] >= first && an[0] < first + c && an[1] >= first && an[1] < first + c,
              "a mode-2 anchor lies inside its strand");
    const F3 b = result[an[0] - first];
    const F3 a = result[an[1] - first];
    const F3 d{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    // The height component is scaled by the segment length, so the same stored offset stretches
    // with the segment.
    const float L = segment_length(d);
    const F4 q = turn_from_z(d, L);
    const F3& o = r.local_offsets[K];
    const F3 t = quat_turn<float>(q, F3{o[0], o[1], o[2] * L});
    result[j] = {b[0] + t[0], b[1] + t[1], b[2] + t[2]};
  }
}

// Returns an empty buffer for a follow without points. It refuses an unresolved follow and guide
// points that are too few, and it requires the counts to add up exactly to the points.
Buf<F3> place_strand_follow(const StrandFollow& f, std::span<const F3> guide_points, std::span<const F4> frames) {
  const std::size_t n = f.point_count();
  Buf<F3> out;
  if (n == 0) return out;
  if (!f.resolved) value_error(kNoResidualsText);
  if (f.resolved->highest_guide_point >= guide_points.size()) value_error(kRowsMismatchText);
  const vec<std::size_t> starts = strand_starts(f.counts, n);
  VH_ASSERT(!starts.empty() && starts.back() + f.counts[f.counts.size() - 1] == n, "a follow's counts add up to its points");
  // Each strand zeroes and fills its own slice (so the pages are first touched by the workers).
  out.resize(n);
  par::for_ranges(f.counts.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::span<F3> slice(out.data() + starts[k], f.counts[k]);
      // The zero fill matters: points of mode 3 or higher and anchors that read not-yet-placed
      // points see these zeros.
      std::fill(slice.begin(), slice.end(), F3{0.0f, 0.0f, 0.0f});
      place_follow_strand(f, guide_points, frames, starts[k], slice);
    }
  }, 16);
  return out;
}

}  // namespace vh::follow
