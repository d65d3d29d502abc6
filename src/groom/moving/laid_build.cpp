/*
 * Turns a laid hair into the bytes of the groom strand set, the bind strand set and the bind
 * resource, and moves a laid hair onto a head's surface. build_laid_hair walks the laid strands in
 * laid order twice, once for the still class (class 0) and once for the moving ones, writing
 * 12-byte records with running point offsets. It then binds roots to the head and hands every byte
 * buffer to the format rebuilders as stream replacements keyed by descriptor offset.
 * laid_hair_on_head shifts each still strand rigidly onto its bound surface point and leaves
 * guides and followers to guided::place_guides. Both count still strands the same way, so the i-th
 * still strand everywhere is the i-th strand of class 0 in laid order.
 */
#include "groom/moving/laid_build.hpp"

#include <algorithm>
#include <iterator>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "format/bind_resource.hpp"
#include "format/build.hpp"
#include "format/encodings.hpp"
#include "format/packed.hpp"
#include "groom/guided/place_guides.hpp"

namespace vh::moving {
namespace {

using format::Bytes;
using format::StreamReplacement;

// Descriptor offsets in the groom template of the follow guide words and of the x, y and z follow
// codes, 48 apart.
constexpr std::uint64_t kFollowGuidesStream = 4;
constexpr std::uint64_t kFollowCodeStreams[3] = {52, 100, 148};
// Offset of the packed per-root value rows in the bind template.
constexpr std::uint64_t kBindValuesStream = 292;
// The exponent the lay-out packs the still strands with.
constexpr std::uint32_t kStillExponent = 13;

// Keeps replacement bytes alive while the lists borrow them.
struct Held {
  vec<Buf<std::uint8_t>> storage;
  // The bytes move into storage and the returned view points into the stored buffer, so a Held
  // must outlive every rebuild call that reads its views.
  Bytes add(Buf<std::uint8_t>&& b) {
    storage.push_back(std::move(b));
    return Bytes(storage.back().data(), storage.back().size());
  }
};

Bytes view(const Buf<std::uint8_t>& b) { return Bytes(b.data(), b.size()); }

// The caller sizes out so that at + 8 fits.
void put_words(Buf<std::uint8_t>& out, std::size_t at, std::uint32_t w0, std::uint32_t w1) {
  format::store_u32(out.data() + at, w0);
  format::store_u32(out.data() + at + 4, w1);
}

// Flattens each triangle to three 16-bit indices, in triangle order, before the byte conversion.
Buf<std::uint8_t> triangle_bytes(const vec<strands::Tri16>& tris) {
  Buf<std::uint16_t> flat(3 * tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i)
    for (std::size_t j = 0; j < 3; ++j) flat[3 * i + j] = tris[i][j];
  return format::u16s_to_bytes(flat);
}

// Root (sample 0) of every guide, class 1 guides first and then class 2; both bindings of guides
// in this file use this order.
Buf<P3> guide_roots(const LaidHair& h) {
  Buf<P3> roots(h.class1_guides.size() + h.class2_guides.size());
  std::size_t g = 0;
  for (const GuideShape& s : h.class1_guides) roots[g++] = s[0];
  for (const GuideShape& s : h.class2_guides) roots[g++] = s[0];
  return roots;
}

}  // namespace

LaidHairBuild build_laid_hair(const LaidHair& h, const format::StrandSet& groom_tpl, const format::StrandSet& bind_tpl,
                              const format::Resource& bind_res_tpl, const strands::StrandHead& head,
                              std::uint64_t lod_count, std::span<const P4> first_rec, std::span<const P4> second_rec) {
  if (groom_tpl.layout() != 0) value_error(format::kGroomTemplateLayoutText);
  // More levels than the head has is the binding's own refusal, below.
  if (lod_count <= head.levels.size() && (lod_count == 0 || lod_count > format::kMaxBindLevels))
    value_error(kLodRangeText);

  const std::size_t n = h.counts.size();
  // Render keys number the laid points in 24 bits; the trailers must move with the rebuilds.
  if (n > 0) format::check_first_points(h.points.size() - h.counts[n - 1]);
  format::strand_set_trailer(groom_tpl);
  format::strand_set_trailer(bind_tpl);
  const follow::StrandFollow& fol = *h.follow;
  LaidHairBuild out;

  // First point index of every laid strand (a wrapping 32-bit sum, as the records store it)
  // and where its points start in `points`.
  Buf<std::uint32_t> first(n);
  Buf<std::size_t> counts(n);
  Buf<std::size_t> starts(n);
  // run32 wraps at 2^32 as the records store it, while run does not; counts 5, 3, 4 give first =
  // 0, 5, 8.
  std::uint32_t run32 = 0;
  std::size_t run = 0;
  std::size_t stills = 0;
  for (std::size_t p = 0; p < n; ++p) {
    first[p] = run32;
    starts[p] = run;
    counts[p] = h.counts[p];
    run32 += h.counts[p];
    run += h.counts[p];
    out.points += h.counts[p];
    if (h.classes[p] == 0) ++stills;
  }
  // The totals must match the points and still roots, and no strand may be empty, since the still
  // tally below computes c - 1.
  VH_ASSERT(run == h.points.size() && stills == h.still_roots.size() &&
                std::find(h.counts.begin(), h.counts.end(), 0u) == h.counts.end(),
            "a laid hair keeps its invariants");

  // Still strand records.
  Buf<std::uint8_t> still_records;
  still_records.assign_zero(12 * stills);
  std::uint64_t bits = 0;
  {
    std::uint32_t before = 0;
    std::size_t i = 0;
    for (std::size_t p = 0; p < n; ++p) {
      if (h.classes[p] != 0) continue;
      const std::uint32_t c = h.counts[p];
      const std::uint32_t b = h.still_code_bits[i];
      // Word 1 packs exponent 13, code width b, point count and the points of earlier still
      // strands, one per byte; the shift by 24 keeps only the low 8 bits of before. A 10-point
      // strand with b = 6 after 4 earlier still points gives 13 | 6 << 8 | 10 << 16 | 4 << 24.
      put_words(still_records, 12 * i, first[p] << 8, kStillExponent | (b << 8) | (c << 16) | (before << 24));
      format::store_u32(still_records.data() + 12 * i + 8, static_cast<std::uint32_t>(h.still_code_offsets[i]));
      // Counts c - 1 points per still strand, b bits each on three axes: c = 10, b = 6 adds 162.
      bits += static_cast<std::uint64_t>(c - 1u) * b * 3;
      before += c;
      ++i;
    }
  }

  // The follow's residuals, every point stored.
  const format::PackedStrands packed = format::pack_strands(fol.residuals, fol.counts, fol.scales, false);

  // Moving strand records and their guides.
  const std::size_t m = fol.strand_count();
  // Every non-still strand is in the follow, with one guide triple and one packed width each, in
  // laid order.
  VH_ASSERT(m == n - stills && h.guide_triples.size() == m && packed.widths.size() == m,
            "a laid hair keeps its invariants");
  Buf<std::uint8_t> moving_records, follow_guides;
  moving_records.assign_zero(12 * m);
  follow_guides.assign_zero(8 * m);
  {
    std::uint32_t before = 0;
    std::size_t k = 0;
    for (std::size_t p = 0; p < n; ++p) {
      if (h.classes[p] == 0) continue;
      const std::uint32_t c = h.counts[p];
      const std::uint32_t b = packed.widths[k];
      // Unlike the still record, word 0 carries the class in its low byte, and word 1 has the
      // follow's scale where the still record has the fixed exponent.
      put_words(moving_records, 12 * k, (first[p] << 8) | h.classes[p],
                fol.scales[k] | (b << 8) | (c << 16) | (before << 24));
      format::store_u32(moving_records.data() + 12 * k + 8, static_cast<std::uint32_t>(packed.offsets[k]));
      const follow::GuideTriple& g = h.guide_triples[k];
      const follow::WeightPair& w = fol.weights[k];
      // Guides 0 and 1 fill the halves of the first word; guide 2 takes the low half of the second
      // word and the two weights its top two bytes.
      put_words(follow_guides, 8 * k, g[0] | (g[1] << 16),
                g[2] | (std::uint32_t(w[0]) << 16) | (std::uint32_t(w[1]) << 24));
      // Uses the follow's own point count, not c.
      bits += static_cast<std::uint64_t>(b) * fol.counts[k] * 3;
      before += c;
      ++k;
    }
  }

  // Bindings: still roots and guide roots at every level, every strand's root at one.
  const Buf<P3> guides = guide_roots(h);
  strands::BoundRoots still_bound;
  // still_bound stays default without still strands and is read below only when stills > 0.
  if (stills > 0) still_bound = strands::strand_head_bind(head, h.still_roots, lod_count);
  const strands::BoundRoots guide_bound = strands::strand_head_bind(head, guides, lod_count);
  Buf<P3> strand_roots(n);
  for (std::size_t p = 0; p < n; ++p) strand_roots[p] = h.points[starts[p]];
  // One level is enough here: only the UVs of these bindings are used, for the render streams.
  const strands::BoundRoots root_bound = strands::strand_head_bind(head, strand_roots, 1);

  Buf<P2> uvs(n);
  // v is flipped: a bound v of 0.25 is stored as 0.75.
  for (std::size_t p = 0; p < n; ++p) uvs[p] = P2{root_bound.uvs[p][0], 1.0 - root_bound.uvs[p][1]};
  vec<format::RenderStream> render = format::render_streams(h.points, counts, first, uvs);

  // Groom.
  {
    // Each entry names a descriptor offset in the groom template and the bytes that take its
    // place; the views borrow buffers that live to the end of this function.
    vec<StreamReplacement> reps = {
        {kFollowGuidesStream, view(follow_guides)},
        {format::kRootsStream, view(h.root_stream)},
        {format::kCodeStreams[0], view(h.code_stream_x)},
        {format::kCodeStreams[1], view(h.code_stream_y)},
        {format::kCodeStreams[2], view(h.code_stream_z)},
        {format::kRecordStream, view(still_records)},
        {format::kSecondRecordStream, view(moving_records)},
        {kFollowCodeStreams[0], view(packed.x)},
        {kFollowCodeStreams[1], view(packed.y)},
        {kFollowCodeStreams[2], view(packed.z)},
    };
    // Render streams follow the fixed ones, each at its own descriptor offset.
    for (const format::RenderStream& r : render) reps.push_back({r.descriptor_offset, view(r.bytes)});
    out.groom = format::rebuild_strand_set(groom_tpl, reps);
  }

  // Bind set, bind resource and the vertices used per level.
  {
    Held held;
    // The header word at byte 324 of the bind template's resource selects how pack_snorm8_rows
    // packs the value rows.
    const bool halves = format::header_u32(bind_tpl.resource, 324) == 1;
    vec<StreamReplacement> bind_reps, res_reps;
    bind_reps.push_back({kBindValuesStream, held.add(format::pack_snorm8_rows(halves, first_rec, second_rec))});
    // Per level, bind streams sit 16 apart from offsets 4 and 100, resource streams 12 apart from
    // 0, 72 and 216; level 2 writes bind offsets 36 and 132 and resource offsets 24, 96 and 240.
    for (std::uint64_t l = 0; l < lod_count; ++l) {
      Buf<std::uint8_t> still_halves, still_tris;
      vec<std::uint16_t> used;
      if (stills > 0) {
        still_halves = format::u32s_to_bytes(still_bound.half_pairs[l]);
        still_tris = triangle_bytes(still_bound.vertex_triples[l]);
        // std::set_union needs both lists sorted and keeps a single copy of a vertex found in
        // both.
        std::set_union(still_bound.used_vertices[l].begin(), still_bound.used_vertices[l].end(),
                       guide_bound.used_vertices[l].begin(), guide_bound.used_vertices[l].end(),
                       std::back_inserter(used));
      } else {
        used = guide_bound.used_vertices[l];
      }
      // Without still strands, empty buffers still replace the still streams of every level.
      bind_reps.push_back({4 + 16 * l, held.add(std::move(still_halves))});
      bind_reps.push_back({100 + 16 * l, held.add(std::move(still_tris))});
      res_reps.push_back({12 * l, held.add(format::u32s_to_bytes(guide_bound.half_pairs[l]))});
      res_reps.push_back({72 + 12 * l, held.add(triangle_bytes(guide_bound.vertex_triples[l]))});
      res_reps.push_back({216 + 12 * l, held.add(format::u16s_to_bytes(used))});
      // The maximum vertex comes from level 0 only, as the last entry of its used list.
      if (l == 0 && !used.empty()) out.max_vertex = used.back();
      out.unique_vertex_counts.push_back(used.size());
    }
    out.bind = format::rebuild_strand_set(bind_tpl, bind_reps);
    out.bind_res = format::finish_bind_resource(bind_res_tpl, res_reps);
  }

  const std::uint64_t segments = h.sim_meta.TotalRenderSegmentCount;
  // Bits per render segment; a segment count of 0 is divided as 1.
  out.average_bits = static_cast<double>(bits) / static_cast<double>(std::max<std::uint64_t>(segments, 1));
  return out;
}

// The result takes h.follow as it is; still strands are translated, guides placed through
// guided::place_guides.
LaidOnHead laid_hair_on_head(const LaidHair& h, const strands::StrandHead& head) {
  // Both bindings below use one level, so level 0 is the surface their triangles index.
  const vec<P3>& surface = head.levels[0].points;
  LaidOnHead out;
  const std::size_t n = h.counts.size();

  // Split: the still strands' counts, and where each one's points start in `points` and in the
  // result, in laid order.
  std::size_t still_points = 0, stills = 0;
  for (std::size_t p = 0; p < n; ++p)
    if (h.classes[p] == 0) {
      still_points += h.counts[p];
      ++stills;
    }
  VH_ASSERT(stills == h.still_roots.size(), "a laid hair keeps its invariants");
  out.still_counts = Buf<std::uint32_t>(stills);
  Buf<std::size_t> from(stills), to(stills);
  {
    // at walks every strand's points, put only the still ones: counts 4 (still), 6 (moving), 3
    // (still) give from = 0, 10 and to = 0, 4.
    std::size_t at = 0, put = 0, i = 0;
    for (std::size_t p = 0; p < n; ++p) {
      const std::size_t c = h.counts[p];
      if (h.classes[p] == 0) {
        VH_ASSERT(c > 0 && at + c <= h.points.size(), "a laid hair keeps its invariants");
        out.still_counts[i] = h.counts[p];
        from[i] = at;
        to[i] = put;
        put += c;
        ++i;
      }
      at += c;
    }
  }
  out.still_points = Buf<P3>(still_points);

  // The still roots bind on the pool while this thread copies the simulation resource.
  strands::BoundRoots still_bound;
  // The binding and the clone write separate results, so they can run at the same time.
  par::alongside([&] { if (stills > 0) still_bound = strands::strand_head_bind(head, h.still_roots, 1); },
                 [&] { out.sim = format::groom_part_clone(h.sim); });

  // Each still strand moves with the difference between its bound surface point and its first
  // point.
  constexpr std::size_t kStrandGrain = 256;
  // Ranges of 256 strands per task; each strand writes only its own span of still_points.
  par::for_ranges(
      stills,
      [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
          const strands::Tri16& t = still_bound.vertex_triples[0][i];
          const P3& w = still_bound.lod0_weights[i];
          const P3& a = surface[t[0]];
          const P3& b = surface[t[1]];
          const P3& c = surface[t[2]];
          const P3& old_root = h.points[from[i]];
          P3 d;
          // The bound surface point is w0 a + w1 b + w2 c and d its offset from the old root, so
          // the root lands on the surface and the strand keeps its shape.
          for (std::size_t j = 0; j < 3; ++j) d[j] = ((w[0] * a[j] + w[1] * b[j]) + w[2] * c[j]) - old_root[j];
          const P3* src = h.points.data() + from[i];
          P3* dst = out.still_points.data() + to[i];
          for (std::size_t q = 0; q < out.still_counts[i]; ++q)
            for (std::size_t j = 0; j < 3; ++j) dst[q][j] = src[q][j] + d[j];
        }
      },
      kStrandGrain);

  // Guides move with the surface points their roots bind to; the follow strands with them.
  const Buf<P3> guides = guide_roots(h);
  // Guide roots bind at one level; their 16-bit index triples are copied into Tri for
  // place_guides.
  const strands::BoundRoots gb = strands::strand_head_bind(head, guides, 1);
  Buf<Tri> tris(gb.vertex_triples[0].size());
  for (std::size_t g = 0; g < tris.size(); ++g)
    for (std::size_t j = 0; j < 3; ++j) tris[g][j] = gb.vertex_triples[0][g][j];
  // The weights and triangles are in guide_roots order, class 1 guides first.
  out.translations = guided::place_guides(*h.follow, h.sim, gb.lod0_weights, tris, surface);

  out.follow = h.follow;
  return out;
}

}  // namespace vh::moving
