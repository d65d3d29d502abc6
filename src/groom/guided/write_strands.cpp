#include "groom/guided/write_strands.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "groom/follow/fit.hpp"
#include "format/encodings.hpp"
#include "format/packed.hpp"
#include "format/sim_resource.hpp"
#include "format/strand_set.hpp"
#include "groom/guided/guide_encoding.hpp"
#include "strands/strands.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::guided {

namespace fmt = vh::format;

namespace {

inline constexpr double kUnchanged = 0.000001;     // a point moved by less is unchanged
inline constexpr double kRootMoved = 0.00005;      // roots moved by more are moved
inline constexpr double kShapeTolerance = 0.0015;  // packed skin-bound points vs their edit
inline constexpr double kFitTolerance = 0.0015;    // refitted follow strands vs their edit
inline constexpr std::size_t kStrandGrain = 64;
inline constexpr std::size_t kSamplesPerStrand = 16;

double distance(const P3& a, const P3& b) noexcept {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return std::sqrt((x * x + y * y) + z * z);
}

P3 widened(const F3& p) noexcept {
  return {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
}

// Running maximum from 0 that skips NaN (a NaN never compares greater).
void keep_largest(double& largest, double d) noexcept {
  if (d > largest) largest = d;
}

// The byte offset of a strand's codes as a record's word 2 holds it.
std::uint32_t record_offset_word(std::uint64_t offset) {
  if (offset > std::numeric_limits<std::uint32_t>::max()) value_error(fmt::kPackTooFarText);
  return static_cast<std::uint32_t>(offset);
}

Buf<std::uint8_t> record_bytes(std::span<const fmt::StrandRecord> records) {
  Buf<std::uint8_t> out(records.size() * 12);
  if (!records.empty()) std::memcpy(out.data(), records.data(), out.size());
  return out;
}

// Owned stream bytes in the order they are added; rebuild_strand_set takes views of them.
struct Replacements {
  vec<std::uint64_t> descriptors;
  vec<Buf<std::uint8_t>> bytes;

  void add(std::uint64_t descriptor, Buf<std::uint8_t>&& b) {
    descriptors.push_back(descriptor);
    bytes.push_back(std::move(b));
  }
  vec<fmt::StreamReplacement> views() const {
    vec<fmt::StreamReplacement> out(descriptors.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = {descriptors[i], fmt::Bytes(bytes[i].data(), bytes[i].size())};
    return out;
  }
};

// The skin-bound part of a write: each point's offset from its root, the stored offset where
// it is unchanged. Without any change the stored offsets themselves serve (no copy).
struct SkinWrite {
  Buf<P3> edited;               // P, only when some point changed
  std::span<const P3> relative; // the stored offsets, or `edited`
  bool changed = false;
};

// The offset of point i of a strand (first point at b) from root r, or the stored one when it
// moved by less than kUnchanged (a NaN distance is a change).
bool offset_of(const GuidedGroom& g, std::span<const P3> points, const P3& r, std::size_t b, std::size_t i, P3& out) {
  const P3 o = i == b ? P3{0.0, 0.0, 0.0} : P3{points[i][0] - r[0], points[i][1] - r[1], points[i][2] - r[2]};
  const bool same = distance(o, g.offsets[i]) < kUnchanged;
  out = same ? g.offsets[i] : o;
  return !same;
}

SkinWrite skin_relative_points(const GuidedGroom& g, std::span<const P3> points, std::span<const P3> roots,
                               std::span<const std::size_t> starts) {
  const std::size_t strands = g.counts.size();
  vec<std::uint8_t> changed(strands, 0);
  par::for_ranges(strands, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t b = starts[k], e = b + g.counts[k];
      bool moved = false;
      P3 o;
      for (std::size_t i = b; i < e && !moved; ++i) moved = offset_of(g, points, roots[k], b, i, o);
      changed[k] = moved;
    }
  }, kStrandGrain);
  SkinWrite out;
  out.changed = std::find(changed.begin(), changed.end(), 1) != changed.end();
  if (!out.changed) {
    out.relative = std::span<const P3>(g.offsets.data(), g.offsets.size());
    return out;
  }
  out.edited.resize(g.offsets.size());
  par::for_ranges(strands, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t b = starts[k], e = b + g.counts[k];
      if (!changed[k]) {
        std::memcpy(static_cast<void*>(out.edited.data() + b), g.offsets.data() + b, (e - b) * sizeof(P3));
        continue;
      }
      for (std::size_t i = b; i < e; ++i) offset_of(g, points, roots[k], b, i, out.edited[i]);
    }
  }, kStrandGrain);
  out.relative = std::span<const P3>(out.edited.data(), out.edited.size());
  return out;
}

// Packs the relative points at the stored exponents and checks their shape; adds 452, 212, 228
// and 244 to the list.
void repack_skin(const GuidedGroom& g, const SkinWrite& skin, std::span<const std::size_t> starts,
                 Replacements& list) {
  const std::size_t strands = g.counts.size();
  vec<fmt::StrandRecord> records = fmt::stream_records(g.groom.resource, fmt::kRecordStream);
  VH_ASSERT(records.size() == strands, "the loaded groom has one record per skin-bound strand");
  vec<std::uint32_t> exponents(strands);
  vec<std::size_t> counts(strands);
  for (std::size_t k = 0; k < strands; ++k) {
    exponents[k] = fmt::record_exponent(records[k]);
    counts[k] = g.counts[k];
  }
  const vec<P3> zero(strands, P3{0.0, 0.0, 0.0});
  std::optional<fmt::PackedStrands> packed = fmt::strand_pack_bits(skin.relative, counts, zero, exponents, 1);
  if (!packed) value_error(fmt::kPackTooFarText);

  // Shape check: per strand the largest miss between the decoded and the edited points.
  vec<double> miss(strands, 0.0);
  par::for_ranges(strands, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      double e = 0.0;
      for (std::size_t i = starts[k]; i < starts[k] + counts[k]; ++i)
        keep_largest(e, distance(packed->points[i], skin.relative[i]));
      miss[k] = e;
    }
  }, kStrandGrain);
  std::uint64_t over = 0;
  double worst = 0.0;
  for (double e : miss) {
    over += e > kShapeTolerance;
    keep_largest(worst, e);
  }
  if (worst > kShapeTolerance) error_from_string(shape_missed_text(over, worst));

  for (std::size_t k = 0; k < strands; ++k) {
    fmt::StrandRecord& r = records[k];
    r[1] = (r[1] & ~0xFF00u) | ((packed->widths[k] & 0xFF) << 8);
    r[2] = record_offset_word(packed->offsets[k]);
  }
  list.add(fmt::kRecordStream, record_bytes(records));
  list.add(fmt::kCodeStreams[0], std::move(packed->x));
  list.add(fmt::kCodeStreams[1], std::move(packed->y));
  list.add(fmt::kCodeStreams[2], std::move(packed->z));
}

// The follow part of a write.
struct FollowWrite {
  Buf<P3> targets;  // Q: the edit on the stored head, rounded through float32
  double fit_distance = 0.0;
  fmt::ResourceBytes sim;
};

bool same_point(const F3& a, const F3& b) noexcept { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// The stored guide points moved by the guide tables of the edit (the stored points themselves
// when no follow point moved: the tables of zero values are zero).
Buf<F3> moved_guide_points(const GuidedGroom& g, std::span<const P3> targets, bool any_moved, bool roots_kept) {
  const fmt::Bytes image(g.sim.data.data(), g.sim.data.size());
  Buf<F3> points = fmt::sim_guide_points(image);
  if (!any_moved) return points;
  const std::size_t q = targets.size();
  Buf<P3> values(q);
  par::for_ranges(q, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const P3 stored = widened(g.follow_points[i]);
      values[i] = {targets[i][0] - stored[0], targets[i][1] - stored[1], targets[i][2] - stored[2]};
    }
  }, 4096);
  const Buf<P3> rows = guide_tables(g, values, roots_kept, std::nullopt);
  const std::size_t moving = std::min(points.size(), rows.size());
  for (std::size_t i = 0; i < moving; ++i)
    for (int a = 0; a < 3; ++a) points[i][a] = static_cast<float>(static_cast<double>(points[i][a]) + rows[i][a]);
  return points;
}

// Targets, roots and snapping of the follow points; the guides moved by the edit; the refit
// when the moved guides no longer place every point on its target.
FollowWrite write_follow(const GuidedGroom& g, std::span<const P3> edited, std::span<const P3> translations,
                         Replacements& list) {
  const follow::StrandFollow& f = g.follow;
  const std::size_t strands = f.strand_count(), q = g.follow_points.size();
  const vec<std::size_t> starts = prefix_offsets(f.counts);
  VH_ASSERT(edited.size() == q && translations.size() == strands, "one edited point per follow point");

  // Targets on the stored guides, and how far the strands' first points moved.
  Buf<P3> targets(q);
  mem::advise_huge_pages(targets.data(), targets.size() * sizeof(P3));
  vec<double> root_moves(strands, 0.0);
  par::for_ranges(strands, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const P3 t = translations[k];
      for (std::size_t i = starts[k]; i < starts[k] + f.counts[k]; ++i)
        targets[i] = {edited[i][0] - t[0], edited[i][1] - t[1], edited[i][2] - t[2]};
      if (f.counts[k] != 0) root_moves[k] = distance(targets[starts[k]], widened(g.follow_points[starts[k]]));
    }
  }, kStrandGrain);
  double moved = 0.0;
  for (double d : root_moves) keep_largest(moved, d);
  if (g.mesh_driven && moved > kRootMoved) value_error(kKeepRootsText);
  const bool roots_kept = moved <= kRootMoved;

  // Snapping: kept roots and points within kUnchanged take their stored positions exactly.
  vec<std::uint8_t> strand_moved(strands, 0);
  par::for_ranges(strands, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      bool any = false;
      for (std::size_t i = starts[k]; i < starts[k] + f.counts[k]; ++i) {
        const P3 stored = widened(g.follow_points[i]);
        if ((roots_kept && i == starts[k]) || distance(targets[i], stored) < kUnchanged) targets[i] = stored;
        else any = true;
      }
      strand_moved[k] = any;
    }
  }, kStrandGrain);
  const bool any_moved = std::find(strand_moved.begin(), strand_moved.end(), 1) != strand_moved.end();

  Buf<F3> new_points = moved_guide_points(g, targets, any_moved, roots_kept);
  const fmt::Bytes image(g.sim.data.data(), g.sim.data.size());
  const Buf<F3> stored_points = fmt::sim_guide_points(image);
  bool guides_kept = new_points.size() == stored_points.size();
  for (std::size_t i = 0; i < new_points.size() && guides_kept; ++i)
    guides_kept = same_point(new_points[i], stored_points[i]);
  MovedGuides guides = encode_moving_strands(g, std::move(new_points));

  // Placed on unchanged guides the follow lands where the load placed it (same points, same
  // frames, same placement).
  Buf<F3> placed_here;
  if (!guides_kept) placed_here = follow::place_strand_follow(f, guides.points, guides.frames);
  const std::span<const F3> placed = guides_kept ? std::span<const F3>(g.follow_points.data(), q)
                                                 : std::span<const F3>(placed_here.data(), placed_here.size());

  // The targets rounded to float32 (and widened back); where the placement lands on a target
  // exactly, the stored value of that point still holds.
  const std::size_t common = std::min(placed.size(), q);
  Buf<std::uint8_t> keep;
  keep.assign_zero(q);
  vec<std::uint8_t> all_kept((q + 4095) / 4096, 1);
  par::for_chunks(q, 4096, [&](std::size_t chunk, std::size_t lo, std::size_t hi) {
    bool all = true;
    for (std::size_t i = lo; i < hi; ++i) {
      const F3 t{round_to_f32(targets[i][0]), round_to_f32(targets[i][1]), round_to_f32(targets[i][2])};
      targets[i] = widened(t);
      keep[i] = i < common && same_point(placed[i], t);
      all &= keep[i] != 0;
    }
    all_kept[chunk] = all;
  });

  FollowWrite out;
  out.sim = std::move(guides.sim);
  if (placed.size() == q && std::find(all_kept.begin(), all_kept.end(), 0) == all_kept.end()) {
    out.targets = std::move(targets);
    return out;
  }

  // Refit on the moved guides, keeping the stored values of the points they still place.
  auto copy = [](const auto& v) {
    std::remove_cvref_t<decltype(v)> c(v.size());
    if (!v.empty()) std::memcpy(static_cast<void*>(c.data()), v.data(), v.size() * sizeof(v[0]));
    return c;
  };
  follow::StrandFollow refit = follow::strand_follow_from_parts(
      copy(f.counts), copy(f.scales), copy(f.weights), copy(f.modes), copy(f.guide_indices), copy(f.anchor_offsets),
      Buf<P3>());
  follow::KeptFollow kept{copy(f.residuals), copy(f.scales), std::move(keep)};
  follow::FitOutcome fit =
      follow::fit_strand_follow(refit, targets, guides.points, guides.frames, &kept, kFitTolerance);
  if (const auto* e = std::get_if<follow::MovingStrandsError>(&fit)) error_from_string(follow::moving_error_text(*e));
  for (double d : std::get<follow::FollowFitResult>(fit).errors) keep_largest(out.fit_distance, d);

  fmt::PackedStrands packed = fmt::pack_strands(refit.residuals, refit.counts, refit.scales);
  vec<fmt::StrandRecord> records = fmt::stream_records(g.groom.resource, fmt::kSecondRecordStream);
  VH_ASSERT(records.size() == strands, "the loaded groom has one record per follow strand");
  for (std::size_t k = 0; k < strands; ++k) {
    fmt::StrandRecord& r = records[k];
    r[1] = std::uint32_t{refit.scales[k]} | ((packed.widths[k] & 0xFF) << 8) | (r[1] & 0xFFFF0000u);
    r[2] = record_offset_word(packed.offsets[k]);
  }
  list.add(fmt::kSecondRecordStream, record_bytes(records));
  list.add(52, std::move(packed.x));
  list.add(100, std::move(packed.y));
  list.add(148, std::move(packed.z));
  out.targets = std::move(targets);
  return out;
}

void put_half(std::uint8_t* at, double v) noexcept {
  const std::uint16_t h = fmt::half_from_double(v);
  at[0] = static_cast<std::uint8_t>(h & 0xFF);
  at[1] = static_cast<std::uint8_t>(h >> 8);
}

// Streams 532, 500 and 564 of the strands in render-key order. A strand's arc parameters
// depend on its own points only, so they are computed in stored order and placed in render
// order.
void render_arc_streams(const GuidedGroom& g, std::span<const P3> skin, std::span<const P3> moving,
                        Replacements& list) {
  const vec<fmt::StrandRecord> first = fmt::stream_records(g.groom.resource, fmt::kRecordStream);
  const vec<fmt::StrandRecord> second = fmt::stream_records(g.groom.resource, fmt::kSecondRecordStream);
  const std::size_t s = g.counts.size(), n = s + g.follow.strand_count();
  VH_ASSERT(first.size() == s && second.size() == n - s, "the loaded groom has one record per strand");
  vec<std::uint32_t> keys(n);
  for (std::size_t k = 0; k < s; ++k) keys[k] = first[k][0] >> 8;
  for (std::size_t k = s; k < n; ++k) keys[k] = second[k - s][0] >> 8;
  const vec<std::uint32_t> order = render_order(keys);

  vec<std::size_t> counts(n);
  for (std::size_t k = 0; k < s; ++k) counts[k] = g.counts[k];
  for (std::size_t k = s; k < n; ++k) counts[k] = g.follow.counts[k - s];
  strands::ArcParams arc[2];
  par::invoke([&] { arc[0] = strands::strand_arc_params(skin, std::span<const std::size_t>(counts.data(), s)); },
              [&] { arc[1] = strands::strand_arc_params(moving, std::span<const std::size_t>(counts.data() + s, n - s)); });

  // Where each strand's samples are (stored order) and go (render order).
  vec<std::size_t> from(n), to(n);
  vec<std::uint32_t> sample_starts(n);
  std::size_t at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == s) at = 0;
    from[k] = at;
    at += std::min(counts[k], kSamplesPerStrand);
  }
  std::size_t total = 0;
  std::uint32_t words = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t m = std::min(counts[order[r]], kSamplesPerStrand);
    to[r] = total;
    total += m;
    sample_starts[r] = words;
    words += static_cast<std::uint32_t>(m);  // wraps like the stored words
  }

  // Read in stored order (the parameters lie in that order), written to render positions.
  vec<std::uint32_t> rank(n);
  for (std::size_t r = 0; r < n; ++r) rank[order[r]] = static_cast<std::uint32_t>(r);
  Buf<std::uint8_t> lengths(2 * n), samples(2 * total);
  par::for_ranges(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t r = rank[k], part = k < s ? 0 : 1, index = k < s ? k : k - s;
      put_half(lengths.data() + 2 * r, arc[part].lengths[index]);
      const std::size_t m = std::min(counts[k], kSamplesPerStrand);
      const double* src = arc[part].params.data() + from[k];
      std::uint8_t* dst = samples.data() + 2 * to[r];
      for (std::size_t j = 0; j < m; ++j) put_half(dst + 2 * j, src[j]);
    }
  }, 256);
  list.add(532, std::move(lengths));
  list.add(500, std::move(samples));
  list.add(564, fmt::u32s_to_bytes(sample_starts));
}

// One read of `from` into module memory, each chunk checked on the copy (so what is checked is
// what every later stage reads): false when a coordinate isn't finite.
bool copy_finite(std::span<const P3> from, Buf<P3>& to) {
  constexpr std::size_t kChunk = 16384;
  to.resize(from.size());
  vec<std::uint8_t> finite((from.size() + kChunk - 1) / kChunk, 1);
  par::for_chunks(from.size(), kChunk, [&](std::size_t chunk, std::size_t lo, std::size_t hi) {
    std::memcpy(static_cast<void*>(to.data() + lo), from.data() + lo, (hi - lo) * sizeof(P3));
    finite[chunk] = all_finite(std::span<const P3>(to.data() + lo, hi - lo));
  });
  return std::find(finite.begin(), finite.end(), 0) == finite.end();
}

}  // namespace

std::string shape_missed_text(std::uint64_t strands, double worst) {
  char text[128];
  std::snprintf(text, sizeof text, "%llu strands miss their shape by up to %.1f mm",
                static_cast<unsigned long long>(strands), 1000.0 * worst);
  return text;
}

vec<std::uint32_t> render_order(std::span<const std::uint32_t> keys) {
  VH_ASSERT(keys.size() <= std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1,
            "strand numbers fit 32 bits");
  // (key, number) pairs are distinct, so their plain order is the stable order by key.
  vec<std::uint64_t> pairs(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) pairs[k] = (std::uint64_t{keys[k]} << 32) | k;
  std::sort(pairs.begin(), pairs.end());
  vec<std::uint32_t> out(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) out[k] = static_cast<std::uint32_t>(pairs[k]);
  return out;
}

WrittenStrands write_groom_strands(const GuidedGroom& g, std::span<const P3> given_points,
                                   std::span<const std::uint64_t> counts, std::span<const P3> given_head) {
  const std::size_t s = g.counts.size(), f = g.follow.strand_count();

  // Layout: the given counts are the stored ones, and the points cover them.
  if (counts.size() != s + f) value_error(kKeepLayoutText);
  for (std::size_t k = 0; k < s; ++k)
    if (counts[k] != g.counts[k]) value_error(kKeepLayoutText);
  for (std::size_t k = 0; k < f; ++k)
    if (counts[s + k] != g.follow.counts[k]) value_error(kKeepLayoutText);
  const std::size_t p = g.offsets.size(), q = g.follow_points.size();
  if (given_points.size() < p + q) value_error(kShortPointsText);
  for (std::uint64_t c : counts)
    if (c == 0) value_error(kEmptyStrandText);
  // The packer would code a non-finite offset as zero, and the head places every root bound
  // to a vertex. The points (and the head of a mesh-driven groom, the only one that reads it)
  // are the caller's: they are checked on the copies every stage below reads.
  Buf<P3> point_copy, head_copy;
  if (!copy_finite(given_points.first(p + q), point_copy)) value_error(kNonFinitePointText);
  if (g.mesh_driven && !copy_finite(given_head, head_copy)) value_error(kNonFiniteHeadText);
  const std::span<const P3> points(point_copy.data(), point_copy.size());
  const std::span<const P3> head_points =
      g.mesh_driven ? std::span<const P3>(head_copy.data(), head_copy.size()) : given_head;
  fmt::strand_set_trailer(g.groom);
  const vec<std::size_t> starts = prefix_offsets(g.counts);
  VH_ASSERT(s == 0 || starts.back() + g.counts[s - 1] == p, "the skin-bound counts cover the offsets");

  Replacements list;
  WrittenStrands out;

  // Roots: the head's, or the stored ones unless the edit moved the first points.
  Buf<P3> roots = head_vertices_for_groom(g, head_points);
  VH_ASSERT(roots.size() >= s, "every skin-bound strand has a root");
  if (!g.mesh_driven && s != 0) {
    double moved = 0.0;
    for (std::size_t k = 0; k < s; ++k) keep_largest(moved, distance(points[starts[k]], roots[k]));
    if (moved > kRootMoved) {
      Buf<P3> firsts(s);
      for (std::size_t k = 0; k < s; ++k) firsts[k] = points[starts[k]];
      fmt::QuantisedVectors quantised = fmt::quantise_vectors(firsts);
      list.add(fmt::kRootsStream, std::move(quantised.bytes));
      roots = std::move(quantised.rows);
    }
  }

  // Skin-bound points, repacked only when one of them changed.
  const SkinWrite skin = skin_relative_points(g, points.first(p), roots, starts);
  if (skin.changed) repack_skin(g, skin, starts, list);

  // Follow strands and guides.
  const Buf<P3> translations = guides_on_head(g, head_points);
  FollowWrite moving = write_follow(g, points.subspan(p, q), translations, list);
  out.sim = std::move(moving.sim);
  out.fit_distance = moving.fit_distance;

  render_arc_streams(g, skin.relative, moving.targets, list);
  out.groom = fmt::rebuild_strand_set(g.groom, list.views());
  return out;
}

}  // namespace vh::guided
