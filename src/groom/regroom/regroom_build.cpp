#include "groom/regroom/regroom_build.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "format/bind_resource.hpp"
#include "format/build.hpp"
#include "format/encodings.hpp"
#include "format/packed.hpp"
#include "format/strand_set.hpp"
#include "strands/strands.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::regroom {

namespace fmt = vh::format;

namespace {

constexpr std::uint64_t kFollowGuidesStream = 4;
constexpr std::uint64_t kFollowCodeStreams[3] = {52, 100, 148};
constexpr std::uint64_t kArcLengthStream = 532;
constexpr std::uint64_t kArcParamStream = 500;
constexpr std::uint64_t kArcStartStream = 564;
constexpr std::uint64_t kResourceTriangles = 72;   // + 12 L: the bind resource's triangles
constexpr std::uint64_t kResourceVertices = 216;   // + 12 L: its vertex lists
constexpr std::size_t kArcSamples = 16;
constexpr std::size_t kStrandGrain = 64;

// Replacement streams in the order they are added: borrowed views, or bytes owned here (a
// moved Buf keeps its storage, so the views stay valid).
struct Replacements {
  vec<fmt::StreamReplacement> list;
  vec<Buf<std::uint8_t>> owned;
  void add(std::uint64_t descriptor, fmt::Bytes view) { list.push_back({descriptor, view}); }
  void add(std::uint64_t descriptor, const Buf<std::uint8_t>& b) { add(descriptor, fmt::Bytes(b.data(), b.size())); }
  void add(std::uint64_t descriptor, Buf<std::uint8_t>&& b) {
    owned.push_back(std::move(b));
    add(descriptor, fmt::Bytes(owned.back().data(), owned.back().size()));
  }
};

Buf<std::uint8_t> zero_bytes(std::size_t n) {
  Buf<std::uint8_t> b;
  b.assign_zero(n);
  return b;
}

void put_record(Buf<std::uint8_t>& out, std::size_t k, std::uint32_t w0, std::uint32_t w1, std::uint32_t w2) {
  fmt::store_u32(out.data() + 12 * k, w0);
  fmt::store_u32(out.data() + 12 * k + 4, w1);
  fmt::store_u32(out.data() + 12 * k + 8, w2);
}

// The byte offset of a strand's codes as a record's word 2 holds it.
std::uint32_t record_offset_word(std::uint64_t offset) {
  if (offset > std::numeric_limits<std::uint32_t>::max()) value_error(fmt::kPackTooFarText);
  return static_cast<std::uint32_t>(offset);
}

// Word 1 of a written record: scale byte, bits per code, point count, the low byte of the
// points of the list's strands before it.
std::uint32_t header_word(std::uint32_t scale, std::uint32_t bits, std::size_t count, std::uint64_t before) {
  return (scale & 0xFFu) | ((bits & 0xFFu) << 8) | ((static_cast<std::uint32_t>(count) & 0xFFu) << 16) |
         (static_cast<std::uint32_t>(before & 0xFFu) << 24);
}

}  // namespace

std::string bind_levels_text(std::uint64_t lod_count) {
  return "The bind set doesn't bind its strands at " + std::to_string(lod_count) + " levels of detail";
}

Buf<P2> flip_uv_v(std::span<const P2> uvs) {
  Buf<P2> out(uvs.size());
  for (std::size_t i = 0; i < uvs.size(); ++i) out[i] = P2{uvs[i][0], 1.0 - uvs[i][1]};
  return out;
}

Buf<P3> added_roots(const RegroomPlan& plan) {
  const std::size_t a = plan.added.size();
  Buf<P3> out(a);
  for (std::size_t l = 0; l < a; ++l) {
    VH_ASSERT(plan.added_offsets[l] < plan.added_points.size(), "an added strand without points");
    out[l] = plan.added_points[plan.added_offsets[l]];
  }
  return out;
}

void offset_strand_points(Buf<P3>& out, std::size_t at, std::span<const P3> points, const P3& shift) {
  VH_ASSERT(at <= out.size() && points.size() <= out.size() - at, "render points past their list");
  for (std::size_t i = 0; i < points.size(); ++i)
    out[at + i] = P3{points[i][0] + shift[0], points[i][1] + shift[1], points[i][2] + shift[2]};
}

RegroomBuild regroom_build(const guided::GuidedGroom& groom, const RegroomPlan& plan, const RegroomSkin& skin,
                           const RegroomMoving& moving, const strands::StrandHead& head, std::uint64_t lod_count,
                           double density) {
  RegroomBuild out;
  const std::size_t n = plan.order.size();
  const std::size_t s_count = plan.skin;
  const std::size_t ns = plan.skin_list.size();
  const follow::StrandFollow& nf = moving.follow;
  const std::size_t m = plan.moving_list.size();
  VH_ASSERT(skin.counts.size() == ns && nf.strand_count() == m && moving.translations.size() == m &&
                moving.blocks.size() == m && moving.follow_guides.size() == m && skin.packed.widths.size() == ns &&
                moving.packed.widths.size() == m,
            "the stages agree on their strands");

  // 1. UVs of the added strands: their roots bound to level 0, v flipped.
  Buf<P2> added_uvs;
  if (!plan.added.empty()) {
    const Buf<P3> roots = added_roots(plan);
    const strands::BoundRoots b = strands::strand_head_bind(head, roots, 1);
    added_uvs = flip_uv_v(b.uvs);
  }

  // 2. Render lists over the new order.
  const vec<std::size_t> skin_at = prefix_offsets(std::span<const std::size_t>(skin.counts));
  const vec<std::size_t> moving_at = prefix_offsets(std::span<const std::uint32_t>(nf.counts));
  out.render_counts.resize(n);
  out.render_starts.resize(n);
  out.render_uvs = Buf<P2>(n);
  vec<std::size_t> list_index(n);  // per output strand: its place in the skin or moving list
  std::uint64_t total = 0;
  {
    std::size_t ks = 0, km = 0;
    for (std::size_t p = 0; p < n; ++p) {
      // Render keys hold 24 bits: every first point, the last strand's included, must fit.
      if (total >= fmt::kMaxFirstPoint) value_error(fmt::kTooManyPointsText);
      out.render_starts[p] = static_cast<std::uint32_t>(total);
      std::size_t c;
      if (plan.source[p] < s_count) {
        c = skin.counts[ks];
        out.skin_starts.push_back(out.render_starts[p]);
        list_index[p] = ks++;
      } else {
        c = nf.counts[km];
        out.moving_starts.push_back(out.render_starts[p]);
        list_index[p] = km++;
      }
      out.render_counts[p] = c;
      total += c;
      const OrderPair& q = plan.order[p];
      if (q.kind == 1) {
        out.render_uvs[p] = added_uvs[q.index];
      } else {
        const std::uint32_t r = plan.render_position[q.index];
        if (r >= plan.current_uvs.size()) value_error(fmt::kDamagedText);
        out.render_uvs[p] = plan.current_uvs[r];
      }
    }
    VH_ASSERT(ks == ns && km == m, "the skin and moving lists cover the new order");
  }
  check_allocation(total, sizeof(P3), "The regroomed strands do not fit in memory");
  out.render_points = Buf<P3>(total);
  par::for_each(
      n,
      [&](std::size_t p) {
        const std::size_t k = list_index[p];
        if (plan.source[p] < s_count) {
          const std::span<const P3> offs(skin.packed.points.data() + skin_at[k], skin.counts[k]);
          offset_strand_points(out.render_points, out.render_starts[p], offs, skin.roots[k]);
        } else {
          const std::span<const P3> targets(moving.targets.data() + moving_at[k], nf.counts[k]);
          offset_strand_points(out.render_points, out.render_starts[p], targets, moving.translations[k]);
        }
      },
      kStrandGrain);

  // 3. Skin records (452).
  Buf<std::uint8_t> skin_records(12 * ns);
  {
    std::uint64_t before = 0;
    for (std::size_t k = 0; k < ns; ++k) {
      const std::uint32_t src = plan.source[plan.skin_list[k]];
      const fmt::StrandRecord& r = plan.skin_records[src];
      put_record(skin_records, k, (r[0] & 0xFFu) | (out.skin_starts[k] << 8),
                 header_word(r[1] & 0xFFu, skin.packed.widths[k], skin.counts[k], before),
                 record_offset_word(skin.packed.offsets[k]));
      before += skin.counts[k];
    }
  }

  // 4. Follow records (468) and the follow guides (4).
  Buf<std::uint8_t> follow_records(12 * m), follow_guides(8 * m);
  {
    std::uint64_t before = 0;
    for (std::size_t k = 0; k < m; ++k) {
      put_record(follow_records, k, std::uint32_t{moving.blocks[k]} | (out.moving_starts[k] << 8),
                 header_word(nf.scales[k], moving.packed.widths[k], nf.counts[k], before),
                 record_offset_word(moving.packed.offsets[k]));
      before += nf.counts[k];
      const std::uint64_t g = moving.follow_guides[k];
      std::memcpy(follow_guides.data() + 8 * k, &g, 8);
    }
  }

  // 5. The groom's streams (its image is rebuilt alongside the bind set, below).
  Replacements list;
  {
    list.add(kFollowGuidesStream, std::move(follow_guides));
    list.add(fmt::kSecondRecordStream, std::move(follow_records));
    list.add(kFollowCodeStreams[0], (moving.packed.x));
    list.add(kFollowCodeStreams[1], (moving.packed.y));
    list.add(kFollowCodeStreams[2], (moving.packed.z));
    if (s_count > 0 || ns > 0) {
      if (ns > 0) {
        list.add(fmt::kRootsStream, (skin.root_codes));
        list.add(fmt::kRecordStream, std::move(skin_records));
        list.add(fmt::kCodeStreams[0], (skin.packed.x));
        list.add(fmt::kCodeStreams[1], (skin.packed.y));
        list.add(fmt::kCodeStreams[2], (skin.packed.z));
      } else {
        list.add(fmt::kRootsStream, Buf<std::uint8_t>());
        list.add(fmt::kRecordStream, Buf<std::uint8_t>());
        for (std::uint64_t d : fmt::kCodeStreams) list.add(d, zero_bytes(8));
      }
    }
    // Kept strands whose points did not move keep their arc-parameter halves (copied below):
    // they are not measured.
    vec<std::uint8_t> kept_arcs(n);
    for (std::size_t p = 0; p < n; ++p) kept_arcs[p] = plan.order[p].kind == 0 && plan.unchanged[plan.order[p].index];
    vec<fmt::RenderStream> render =
        fmt::render_streams(out.render_points, out.render_counts, out.render_starts, out.render_uvs, kept_arcs);
    // Kept strands whose points did not move keep their arc-parameter halves.
    Buf<std::uint8_t>* lengths = nullptr;
    Buf<std::uint8_t>* params = nullptr;
    for (fmt::RenderStream& r : render) {
      if (r.descriptor_offset == kArcLengthStream) lengths = &r.bytes;
      if (r.descriptor_offset == kArcParamStream) params = &r.bytes;
    }
    VH_ASSERT(lengths != nullptr && params != nullptr, "the render streams hold 532 and 500");
    const fmt::Bytes old_lengths = fmt::stream_slice(groom.groom.resource, kArcLengthStream);
    const fmt::Bytes old_params = fmt::stream_slice(groom.groom.resource, kArcParamStream);
    const vec<std::uint32_t> old_starts = fmt::stream_words(groom.groom.resource, kArcStartStream);
    std::uint64_t at = 0;  // halves of 500 before the strand
    for (std::size_t p = 0; p < n; ++p) {
      const std::size_t c = out.render_counts[p];
      const std::uint64_t h = std::min(c, kArcSamples);
      const OrderPair& q = plan.order[p];
      if (kept_arcs[p]) {
        const std::uint64_t r = plan.render_position[q.index];
        if (2 * r + 2 > old_lengths.size() || r >= old_starts.size()) value_error(fmt::kDamagedText);
        const std::uint64_t from = 2 * std::uint64_t{old_starts[r]};
        if (from + 2 * h > old_params.size()) value_error(fmt::kDamagedText);
        VH_ASSERT(2 * p + 2 <= lengths->size() && 2 * (at + h) <= params->size(), "render streams of the new order");
        std::memcpy(lengths->data() + 2 * p, old_lengths.data() + 2 * r, 2);
        std::memcpy(params->data() + 2 * at, old_params.data() + from, 2 * h);
      }
      at += h;
    }
    for (fmt::RenderStream& r : render) list.add(r.descriptor_offset, std::move(r.bytes));
  }

  // The new groom rebuilt, reopened and measured on the pool while the bind set is rebuilt. An
  // error of the rebuild is raised ahead of any of the bind set's, as if it had come first; an
  // error of the reopening is kept for the result stage, which raises it in its own order.
  std::exception_ptr rebuild_error;
  const auto rebuild_and_reopen = [&] {
    try {
      out.groom = fmt::rebuild_strand_set(groom.groom, list.list);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      rebuild_error = std::current_exception();
      return;
    }
    try {
      // The set takes the image over and gives it back (on an error the result stage raises
      // it, and the image is not needed).
      fmt::StrandSet reopened =
          fmt::open_strand_set(std::move(out.groom.data), fmt::Bytes(out.groom.meta.data(), out.groom.meta.size()));
      out.packed_bytes = fmt::packed_stream_size(reopened);
      out.groom.data = std::move(reopened.resource.data);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      out.reopen_error = std::current_exception();
    }
  };
  const auto bind_set = [&] {

    // 6. Lighting rows of the bind set (292).
    Replacements bind_list, res_list;
    {
      const fmt::Resource& b = groom.bind.resource;
      const bool with_halves = fmt::header_u32(b, kLightingLayoutWord) == 1;
      const std::uint64_t row = with_halves ? 12 : 4;
      const fmt::Bytes light = fmt::stream_slice(b, kLightingStream);
      if (light.size() / row < plan.current_points.size()) value_error(kLightingShortText);
      // Every render point shapes the bake's density, but only the added strands take its rows:
      // they are baked alone, one after another in the new order (`baked_at`: a strand's first
      // row there).
      Buf<std::uint8_t> baked;
      vec<std::uint64_t> baked_at;
      if (!plan.added.empty()) {
        const vec<strands::Tri16>& t16 = head.levels[0].triangles;
        Buf<Tri> tris(t16.size());
        for (std::size_t i = 0; i < t16.size(); ++i) tris[i] = Tri{t16[i][0], t16[i][1], t16[i][2]};
        VH_ASSERT(n <= UINT32_MAX, "strand numbers fit in 32 bits");
        vec<std::uint32_t> added_list;
        added_list.reserve(plan.added.size());
        baked_at.resize(n);
        std::uint64_t rows_before = 0;
        for (std::size_t p = 0; p < n; ++p)
          if (plan.order[p].kind == 1) {
            added_list.push_back(static_cast<std::uint32_t>(p));
            baked_at[p] = rows_before;
            rows_before += out.render_counts[p];
          }
        const strands::BakeRows rows = strands::strand_bake_core(out.render_points, out.render_counts,
                                                                 head.levels[0].points, tris, density, added_list);
        baked = fmt::pack_snorm8_rows(with_halves, rows.transmittance, rows.optical_depth);
        VH_ASSERT(baked.size() == row * rows_before, "one lighting row per added render point");
        out.baked = true;
      }
      check_allocation(total, row, "The regroomed lighting does not fit in memory");
      for (std::size_t p = 0; p < n; ++p) {
        const OrderPair& q = plan.order[p];
        if (q.kind == 0 && plan.render_keys[q.index] + std::uint64_t{out.render_counts[p]} > light.size() / row)
          value_error(kLightingShortText);
      }
      // When every strand is kept with its rows where they were (an identity regroom), the new
      // stream is the start of the current one, borrowed rather than copied.
      bool in_place = plan.added.empty();
      for (std::size_t p = 0; p < n && in_place; ++p) {
        const OrderPair& q = plan.order[p];
        in_place = q.kind == 0 && plan.render_keys[q.index] == out.render_starts[p];
      }
      if (in_place) {
        bind_list.add(kLightingStream, light.subspan(0, row * total));  // row * total fits: checked above
      } else {
        // Checked above: every strand copies its own rows.
        Buf<std::uint8_t> values(row * total);
        par::for_each(
            n,
            [&](std::size_t p) {
              const std::uint64_t c = out.render_counts[p];
              const std::uint64_t to = row * out.render_starts[p];
              const OrderPair& q = plan.order[p];
              if (q.kind == 1)
                std::memcpy(values.data() + to, baked.data() + row * baked_at[p], row * c);
              else
                std::memcpy(values.data() + to, light.data() + row * plan.render_keys[q.index], row * c);
            },
            kStrandGrain);
        bind_list.add(kLightingStream, std::move(values));
      }
    }

    // 7. Root bindings of every level, and the bind resource's vertex lists.
    if (groom.mesh_driven) {
      const fmt::Resource& b = groom.bind.resource;
      const fmt::Resource* res = groom.bind_res ? &*groom.bind_res : nullptr;
      VH_ASSERT(lod_count <= fmt::kMaxBindLevels, "the plan checked the level count");
      for (std::uint64_t l = 0; l < lod_count; ++l) {
        const fmt::Bytes bary = fmt::stream_slice(b, 4 + 16 * l);
        const fmt::Bytes tris = fmt::stream_slice(b, 100 + 16 * l);
        Buf<std::uint8_t> new_bary(4 * ns), new_tris(6 * ns);
        std::size_t a = 0;
        for (std::size_t k = 0; k < ns; ++k) {
          const OrderPair& q = plan.order[plan.skin_list[k]];
          if (q.kind == 0) {
            const std::uint64_t s = q.index;
            if (4 * s + 4 > bary.size() || 6 * s + 6 > tris.size()) error_from_string(bind_levels_text(lod_count));
            std::memcpy(new_bary.data() + 4 * k, bary.data() + 4 * s, 4);
            std::memcpy(new_tris.data() + 6 * k, tris.data() + 6 * s, 6);
          } else {
            VH_ASSERT(skin.bound && l < skin.bound->levels() && a < skin.bound->half_pairs[l].size() &&
                          a < skin.bound->vertex_triples[l].size(),
                      "an added skin-bound strand without its binding");
            fmt::store_u32(new_bary.data() + 4 * k, skin.bound->half_pairs[l][a]);
            std::memcpy(new_tris.data() + 6 * k, skin.bound->vertex_triples[l][a].data(), 6);
            ++a;
          }
        }
        if (res != nullptr) {
          const fmt::Bytes old = fmt::stream_slice(*res, kResourceTriangles + 12 * l);
          // The vertices named by the new triangles and the old list, ascending, each once.
          vec<std::uint8_t> named(std::size_t{1} << 16, 0);
          for (std::size_t i = 0; i < 3 * ns; ++i) named[fmt::load_u16(new_tris.data() + 2 * i)] = 1;
          for (std::size_t i = 0; i < old.size() / 2; ++i) named[fmt::load_u16(old.data() + 2 * i)] = 1;
          vec<std::uint16_t> used;
          for (std::size_t v = 0; v < named.size(); ++v)
            if (named[v]) used.push_back(static_cast<std::uint16_t>(v));
          res_list.add(kResourceVertices + 12 * l, fmt::u16s_to_bytes(used));
          out.vertex_lists.push_back(std::move(used));
        }
        bind_list.add(4 + 16 * l, std::move(new_bary));
        bind_list.add(100 + 16 * l, std::move(new_tris));
      }
      // 8. The bind resource.
      if (res != nullptr) out.bind_res = fmt::finish_bind_resource(*res, res_list.list);
    }

    // 9. The bind set.
    out.bind = fmt::rebuild_strand_set(groom.bind, bind_list.list);
  };
  try {
    par::alongside(rebuild_and_reopen, bind_set);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (rebuild_error) std::rethrow_exception(rebuild_error);
    throw;
  }
  if (rebuild_error) std::rethrow_exception(rebuild_error);
  return out;
}

}  // namespace vh::regroom
