/*
 * Builds the groom, simulation and bind images from the caller's arrays over the templates.
 * build_groom_resources first runs check_relations, quantises the roots and packs the strands
 * against them. It then writes the strand records and, in parallel, the strand grid and the
 * rebuilt groom set. The decoded points feed both the grid figures and the simulation streams. The
 * bind set and the optional bind resource come last, and check_binding runs only for mesh-driven
 * builds. Held keeps every replacement buffer alive until the rebuild that borrows its Bytes view
 * has run.
 */
#include "format/build.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "format/bind_resource.hpp"
#include "format/encodings.hpp"
#include "format/packed.hpp"
#include "format/sim_resource.hpp"

namespace vh::format {

namespace {

constexpr std::uint32_t kExponent = 13;  // 1/8192 m, the unit of the root codes
constexpr std::uint64_t kBlockEntries = 256;  // entries of four u32 in a group block
// The bind-set descriptor that receives the packed first and second record rows.
constexpr std::uint64_t kBindSetValues = 292;
// The CPU array descriptors run from 504 to 624 in steps of 12, which makes eleven arrays, each
// replaced by the build.
constexpr std::uint64_t kFirstCpuWritten = 504, kLastCpuWritten = 624;
constexpr const char* kStreamsTooLargeText = "The rebuilt streams don't fit the resource's 32-bit offsets";

bool is_fixup(const Resource& r, std::uint64_t at) noexcept {
  // A linear search over the template's fixup offsets.
  return std::find(r.fixups.begin(), r.fixups.end(), at) != r.fixups.end();
}

// The caller's relations, checked before any work.
void check_relations(const GroomBuildInput& in) {
  const std::size_t s = in.roots.size();
  if (s == 0) value_error("A groom needs at least one strand");
  if (in.counts.size() != s || in.groups.size() != s) value_error("Counts and groups need one entry per strand");
  bool empty = false, long_strand = false;
  std::uint64_t total = 0;
  // The flags are only gathered in this loop and reported after it, so an empty strand is named
  // before a long one.
  for (std::uint64_t c : in.counts) {
    empty |= c == 0;
    long_strand |= c > kMaxStrandPoints;
    total += c < kMaxStrandPoints ? c : kMaxStrandPoints;  // no wrap: at most 255 a strand
  }
  if (empty) value_error("Every strand needs a point");
  if (long_strand) value_error("A strand has more than 255 points");
  // The first strand must have at least two points.
  if (in.counts[0] < 2) value_error("The first strand needs at least two points");
  if (total != in.points.size()) value_error("The strands' point counts don't add up to their points");
  // The total minus the last count is the last strand's first point: counts {3,4,5} give 12 - 5 =
  // 7.
  check_first_points(total - in.counts[s - 1]);
  // The simulation streams this build writes, without padding; the blocks of 2^20 groups alone
  // pass 4 GiB.
  const std::uint64_t words = total / 32 + (total % 32 != 0);
  // The fixed simulation streams take 4 + 16384 + 49152 bytes, and each point word takes 8 bytes
  // (two u32, as the build writes them).
  std::uint64_t sim_bytes = 4 + 16384 + 49152 + 8 * words;
  // The group test is evaluated first, so the product below stays small: under 2^20 groups of 4120
  // bytes each cannot overflow 64 bits before the 4 GiB test.
  if (in.group_count >= (std::uint64_t(1) << 20) ||
      (sim_bytes += in.group_count * (4096 + 6 * 4)) > 0xFFFFFFFFull)
    value_error(kStreamsTooLargeText);
  if (in.groom->layout() != 0) value_error(kGroomTemplateLayoutText);
  strand_set_trailer(*in.groom);
  strand_set_trailer(*in.bind);
  // Every CPU array replaced later needs its pointer slot at offset + 4 listed as a fixup, and the
  // error names the first offset that lacks one.
  for (std::uint64_t c = kFirstCpuWritten; c <= kLastCpuWritten; c += 12)
    if (!is_fixup(*in.sim, c + 4)) error_from_string(std::string(kSimCpuNotRelocatedText) + " " + std::to_string(c));
}

// The mesh-driven relations, checked when the bindings are written.
void check_binding(const GroomBuildInput& in) {
  if (in.binding == nullptr) value_error(kNeedsBindingText);
  if (in.bind_res == nullptr) value_error("Mesh-driven groom needs a bind resource");
  if (in.lod_count > kMaxBindLevels) value_error("LOD count must be at most 6");
  const strands::BoundRoots& b = *in.binding;
  // The binding must hold at least lod_count levels overall, and at least that many levels of
  // triples and used vertices.
  if (in.lod_count > b.levels() || b.vertex_triples.size() < in.lod_count || b.used_vertices.size() < in.lod_count)
    value_error("The root binding has fewer levels than the LOD count");
  const std::size_t s = in.roots.size();
  // Every written level must have exactly S half pairs and S vertex triples, and the loop stops at
  // the first mismatch.
  bool same = b.roots() == s;
  for (std::size_t l = 0; same && l < in.lod_count; ++l)
    same = b.half_pairs[l].size() == s && b.vertex_triples[l].size() == s;
  if (!same) value_error("The root binding doesn't match the roots");
}

Buf<std::uint8_t> filled_u32s(std::uint64_t n, std::uint32_t value) {
  // The buffer holds n u32 copies of value: n = 3 gives 12 bytes.
  Buf<std::uint8_t> out(n * 4);
  for (std::uint64_t k = 0; k < n; ++k) store_u32(out.data() + 4 * k, value);
  return out;
}

Buf<std::uint8_t> first_word_block(std::uint32_t value) {
  Buf<std::uint8_t> out;
  // A 16-byte block with value in its first u32 and zeros in the remaining 12 bytes.
  out.assign_zero(16);
  store_u32(out.data(), value);
  return out;
}

// Keeps replacement bytes alive while the lists borrow them.
struct Held {
  vec<Buf<std::uint8_t>> storage;
  Bytes add(Buf<std::uint8_t>&& b) {
    storage.push_back(std::move(b));
    // The view is taken from the stored element, not from b, which has been moved from.
    return Bytes(storage.back().data(), storage.back().size());
  }
};

}  // namespace

GroomBuild build_groom_resources(const GroomBuildInput& in) {
  VH_ASSERT(in.groom != nullptr && in.sim != nullptr && in.bind != nullptr, "a groom build needs its templates");
  check_relations(in);
  const std::size_t s = in.roots.size();
  const std::span<const std::size_t> counts(in.counts.data(), in.counts.size());
  GroomBuild out;

  // Roots, then the strands packed against the roots as they decode.
  QuantisedVectors roots = quantise_vectors(in.roots);
  // Every strand gets the same exponent, 13.
  const vec<std::uint32_t> exponents(s, kExponent);
  std::optional<PackedStrands> packed = strand_pack_bits(in.points, counts, roots.rows, exponents, 1);
  // No packing result means a strand lies too far from its root for the codes.
  if (!packed) value_error(kPackTooFarText);

  // First point indices (below 2^24 after the checks) and the strand records.
  vec<std::uint32_t> first(s);
  // This is a running prefix sum of the counts: counts {3,4,5} give first = {0,3,7}. The value
  // fits 32 bits because check_first_points kept the last start below 2^24.
  for (std::size_t i = 0, at = 0; i < s; at += counts[i], ++i) first[i] = static_cast<std::uint32_t>(at);
  // Each strand record takes 12 bytes.
  Buf<std::uint8_t> records(12 * s);
  for (std::size_t i = 0; i < s; ++i) {
    const StrandRecord r = make_strand_record(in.groups[i], first[i], kExponent, packed->widths[i],
                                              static_cast<std::uint32_t>(counts[i]),
                                              static_cast<std::uint32_t>(packed->offsets[i]));
    std::memcpy(records.data() + 12 * i, r.data(), 12);
  }

  // The groom set, and meanwhile the strand grid of the decoded points.
  StrandGrid grid;
  // The first task writes only grid and the second writes only out.groom, and both results are
  // read only after invoke returns.
  par::invoke([&] { grid = strand_grid(packed->points, counts); },
              [&] {
                vec<RenderStream> render = render_streams(packed->points, counts, first, in.uvs);
                vec<StreamReplacement> reps;
                // The list holds five fixed streams plus one stream per render stream.
                reps.reserve(5 + render.size());
                reps.push_back({kRootsStream, Bytes(roots.bytes.data(), roots.bytes.size())});
                reps.push_back({kCodeStreams[0], Bytes(packed->x.data(), packed->x.size())});
                reps.push_back({kCodeStreams[1], Bytes(packed->y.data(), packed->y.size())});
                reps.push_back({kCodeStreams[2], Bytes(packed->z.data(), packed->z.size())});
                reps.push_back({kRecordStream, Bytes(records.data(), records.size())});
                for (const RenderStream& r : render)
                  reps.push_back({r.descriptor_offset, Bytes(r.bytes.data(), r.bytes.size())});
                out.groom = rebuild_strand_set(*in.groom, reps);
              });
  for (int a = 0; a < 3; ++a) {
    // Per axis, low -1 and high 3 give a size of 4 and a centre of 1.
    out.grid_size[a] = grid.high[a] - grid.low[a];
    out.grid_centre[a] = (grid.high[a] + grid.low[a]) * 0.5;
  }
  // fmax returns the other argument when one is NaN, so a NaN size is passed over unless all three
  // are NaN.
  out.grid_length = 1.2 * std::fmax(std::fmax(out.grid_size[0], out.grid_size[1]), out.grid_size[2]);

  // Totals: P, G, the width sum, cumulative points and segments.
  std::uint64_t p = 0, g = 0;
  vec<std::uint64_t> cumulative(s);
  Buf<std::uint32_t> segment_runs(s);
  for (std::size_t i = 0; i < s; ++i) {
    p += counts[i];
    // Every count is at least 1, so count - 1 never wraps.
    g += counts[i] - 1;
    cumulative[i] = p;
    // Each entry is the running segment total: counts {3,4} give 2 and then 5.
    segment_runs[i] = static_cast<std::uint32_t>(g);
    // A 3-point strand of width 10 adds 3 * 10 * 2 = 60.
    out.width_sum += 3 * std::uint64_t{packed->widths[i]} * (counts[i] - 1);
  }
  out.points = p;
  out.strands = s;
  out.segments = g;

  // Simulation resource.
  {
    Held held;
    const std::uint64_t gc = in.group_count;
    // Point words: per 32 points the strand of the first one, then the strands' last-point bits.
    BitOffsets marks = bit_offsets(in.counts);
    // Each point word takes 8 bytes: the strand of its first point, then the end-mark bits.
    Buf<std::uint8_t> point_words(marks.word_items.size() * 8);
    for (std::size_t w = 0; w < marks.word_items.size(); ++w) {
      store_u32(point_words.data() + 8 * w, marks.word_items[w]);
      store_u32(point_words.data() + 8 * w + 4, marks.end_marks[w]);
    }
    // Group blocks: the lowest-numbered strand of each group fills its block.
    check_allocation(gc, kBlockEntries * 16, "The group blocks do not fit in memory");
    Buf<std::uint8_t> blocks;
    blocks.assign_zero(gc * kBlockEntries * 16);
    {
      vec<bool> filled(gc, false);
      for (std::size_t i = 0; i < s; ++i) {
        const std::uint32_t grp = in.groups[i];
        // A group number outside the group count is skipped. Only the first strand of a group, in
        // strand order, fills its block, and later strands of that group leave it as it is.
        if (grp >= gc || filled[grp]) continue;
        filled[grp] = true;
        std::uint8_t* b = blocks.data() + std::uint64_t{grp} * kBlockEntries * 16;
        // Because counts are at most 255 and a block has 256 entries, the writes stay inside the
        // block. Each entry is (k, 0, 1, grp), with bytes 4 to 7 left zero.
        for (std::uint32_t k = 0; k < counts[i]; ++k) {
          store_u32(b + 16 * k, k);
          store_u32(b + 16 * k + 8, 1);
          store_u32(b + 16 * k + 12, grp);
        }
      }
    }

    // Decimation blocks.
    const std::uint64_t block = (s + 199) / 200;
    const std::uint64_t kblocks = (s + block - 1) / block;
    out.block_size = block;
    Buf<std::uint32_t> ends(kblocks);
    for (std::uint64_t b = 0; b < kblocks; ++b) {
      // This is the last strand of block b, clamped to S - 1 for a short final block.
      const std::uint64_t last = std::min<std::uint64_t>((b + 1) * block, s) - 1;
      // The value is the cumulative point count after that strand plus 126, capped at P: a
      // cumulative count of 300 with P = 310 gives 310.
      ends[b] = static_cast<std::uint32_t>(std::min(cumulative[last] + 126, p));
    }

    // Six per-group streams hold gc words each of 0, 3 or all ones, and descriptor 36 gets a
    // single zero word.
    const vec<StreamReplacement> gpu = {
        {36, held.add(filled_u32s(1, 0))},
        {144, held.add(filled_u32s(gc, 0))},
        {156, held.add(filled_u32s(gc, 0))},
        {192, held.add(filled_u32s(gc, 0))},
        {204, held.add(filled_u32s(gc, 3))},
        {264, held.add(filled_u32s(gc, 0))},
        {360, held.add(filled_u32s(gc, 0xFFFFFFFFu))},
        {168, held.add(u32s_to_bytes(grid.point_counts))},
        {180, held.add([&] {
           Buf<std::uint8_t> b(grid.directions.size() * 12);
           // Each direction takes 12 bytes, copied as it lies in memory. The copy is skipped for
           // an empty grid.
           if (!grid.directions.empty()) std::memcpy(b.data(), grid.directions.data(), b.size());
           return b;
         }())},
        {276, held.add(std::move(point_words))},
        {312, held.add(std::move(blocks))},
    };
    // The block count is at most 200, so it fits the u32 element count.
    const auto k32 = static_cast<std::uint32_t>(kblocks);
    // Each CPU entry carries its element count together with its bytes.
    const vec<CpuReplacement> cpu = {
        {504, static_cast<std::uint32_t>(kGridCells), held.add(u32s_to_bytes(grid.segment_counts))},
        {516, k32, held.add(u32s_to_bytes(ends))},
        {528, k32, held.add(filled_u32s(kblocks, 0))},
        {540, k32, held.add(filled_u32s(kblocks, 0))},
        {552, static_cast<std::uint32_t>(s), held.add(u32s_to_bytes(segment_runs))},
        {564, 1, held.add(first_word_block(static_cast<std::uint32_t>(p)))},
        {576, 1, held.add(first_word_block(static_cast<std::uint32_t>(p)))},
        {588, 1, held.add(first_word_block(0))},
        {600, 1, held.add(first_word_block(0))},
        {612, 1, held.add(first_word_block(static_cast<std::uint32_t>(s)))},
        {624, 1, held.add(first_word_block(static_cast<std::uint32_t>(g)))},
    };
    out.sim = rebuild_sim_resource(*in.sim, gpu, cpu);
  }

  // Bind set and bind resource.
  {
    Held held;
    // The u32 at 324 of the bind set header decides whether the second rows are packed as half
    // floats.
    const bool halves = header_u32(in.bind->resource, 324) == 1;
    vec<StreamReplacement> bind_reps;
    bind_reps.push_back({kBindSetValues, held.add(pack_snorm8_rows(halves, in.first_rec, in.second_rec))});
    if (in.mesh_driven) {
      // The binding is checked only here, so a build that is not mesh-driven needs no binding or
      // bind resource.
      check_binding(in);
      const strands::BoundRoots& b = *in.binding;
      vec<StreamReplacement> res_reps;
      for (std::uint64_t l = 0; l < in.lod_count; ++l) {
        // Level l goes to bind-set descriptors 4 + 16l and 100 + 16l, and to bind-resource
        // descriptor 216 + 12l.
        bind_reps.push_back({4 + 16 * l, held.add(u32s_to_bytes(b.half_pairs[l]))});
        // Each root takes six bytes: its three u16 vertex numbers, copied as they lie in memory.
        Buf<std::uint8_t> tris(b.vertex_triples[l].size() * 6);
        if (!tris.empty()) std::memcpy(tris.data(), b.vertex_triples[l].data(), tris.size());
        bind_reps.push_back({100 + 16 * l, held.add(std::move(tris))});
        res_reps.push_back({216 + 12 * l, held.add(u16s_to_bytes(b.used_vertices[l]))});
      }
      out.bind_res = finish_bind_resource(*in.bind_res, res_reps);
      // max_vertex is set only when level 0 has used vertices, and the Python entry writes the
      // bind metadata keys only in that case.
      if (b.levels() > 0 && !b.used_vertices.empty() && !b.used_vertices[0].empty())
        out.max_vertex = *std::max_element(b.used_vertices[0].begin(), b.used_vertices[0].end());
      // After check_binding this equals lod_count.
      const std::size_t levels = std::min<std::uint64_t>(b.levels(), in.lod_count);
      for (std::size_t l = 0; l < levels; ++l) out.unique_vertex_counts.push_back(b.used_vertices[l].size());
    } else if (in.bind_res != nullptr) {
      // Without mesh driving, a given bind resource is still finished with no replacements, so its
      // stream-area size and padding are written again.
      out.bind_res = finish_bind_resource(*in.bind_res, {});
    }
    out.bind = rebuild_strand_set(*in.bind, bind_reps);
  }
  return out;
}

}  // namespace vh::format
