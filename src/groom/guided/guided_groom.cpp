#include "groom/guided/guided_groom.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "format/bind_resource.hpp"
#include "format/sim_resource.hpp"
#include "groom/guided/place_guides.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::guided {

namespace fmt = vh::format;

namespace {

inline constexpr std::size_t kStrandGrain = 64;

// Runs f and hands back its error instead of throwing it (an unwind that ends the thread passes).
template <class F>
std::exception_ptr captured(F&& f) {
  try {
    f();
    return nullptr;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::current_exception();
  }
}

// Runs the steps concurrently; when several fail, the error of the first in argument order is
// raised, whatever the scheduling.
template <class... F>
void invoke_in_order(F&&... f) {
  std::array<std::exception_ptr, sizeof...(F)> errors;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    par::invoke([&] { errors[I] = captured(f); }...);
  }(std::index_sequence_for<F...>{});
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

// The guide runs against the guide points, the root-lock masks and the local encoding of the
// guides without frames (sim_guides itself refuses runs of width 0 or out of order).
void check_guide_runs(const fmt::Resource& sim, std::size_t points, std::size_t frames) {
  const fmt::SimGuides runs = fmt::sim_guides(sim);
  const std::uint64_t masks = fmt::stream_slice(sim, kLockMaskStream).size() / 4;
  const std::uint64_t encoded = fmt::stream_slice(sim, kFramelessStream).size() / 12;
  for (std::size_t i = 0; i < runs.starts.size(); ++i) {
    const std::uint64_t s = runs.starts[i], w = runs.widths[i];
    if (s + w > points) value_error(kRunPastPointsText);
    if (w >= 2 && runs.tags[i] >= masks) value_error(kNoLockMaskText);
    if (s >= frames && s + w - frames > encoded) value_error(kNoFramelessEntryText);
  }
}

// The roots the views need: the stored roots of every skin-bound strand, or for a mesh-driven
// groom a level-0 binding of the bind set for every one.
void check_roots(const GuidedGroom& g) {
  const std::size_t strands = g.counts.size();
  if (g.mesh_driven) {
    const std::size_t weights = fmt::required_stream(g.bind, 4).size() / 4;
    const std::size_t triangles = fmt::required_stream(g.bind, 100).size() / 6;
    if (std::min(weights, triangles) < strands) value_error(kBindSetShortText);
  } else if (fmt::required_stream(g.groom, fmt::kRootsStream).size() / 6 < strands) {
    value_error("The resource is damaged: its root stream is shorter than its strand records");
  }
}

// Skin-bound points: offsets plus their strand's root, into `out` (P rows).
void fill_skin(const GuidedGroom& g, std::span<const P3> roots, std::span<P3> out) {
  const std::size_t strands = g.counts.size();
  VH_ASSERT(roots.size() >= strands, "every skin-bound strand has a root");
  VH_ASSERT(out.size() == g.offsets.size(), "the skin-bound points fit their rows");
  const vec<std::size_t> starts = prefix_offsets(g.counts);
  par::for_ranges(strands, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const P3 r = roots[k];
      const std::size_t b = starts[k], e = b + g.counts[k];
      for (std::size_t i = b; i < e; ++i) {
        const P3& o = g.offsets[i];
        out[i] = {o[0] + r[0], o[1] + r[1], o[2] + r[2]};
      }
    }
  }, kStrandGrain);
}

// Follow points widened, plus their strand's translation, into `out` (Q rows).
void fill_follow(const GuidedGroom& g, std::span<const P3> translations, std::span<P3> out) {
  const follow::StrandFollow& f = g.follow;
  VH_ASSERT(translations.size() == f.strand_count(), "every follow strand has a translation");
  VH_ASSERT(out.size() == g.follow_points.size(), "the follow points fit their rows");
  const vec<std::size_t> starts = prefix_offsets(f.counts);
  par::for_ranges(f.strand_count(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const P3 t = translations[k];
      const std::size_t b = starts[k], e = b + f.counts[k];
      for (std::size_t q = b; q < e; ++q) {
        const F3& p = g.follow_points[q];
        out[q] = {static_cast<double>(p[0]) + t[0], static_cast<double>(p[1]) + t[1], static_cast<double>(p[2]) + t[2]};
      }
    }
  }, kStrandGrain);
}

bool names_vertex_past(std::span<const Tri> triangles, std::size_t vertices) noexcept {
  for (const Tri& t : triangles)
    if (t[0] >= vertices || t[1] >= vertices || t[2] >= vertices) return true;
  return false;
}

}  // namespace

// The follow's guide indices against the stored guides: whatever placement, guide placement on
// a head and the guide tables read (modes 0 and 1, the first point of every strand) must name
// a guide point, and a mode-1 point a frame. A follow read with another groom's simulation
// names guide points past them.
void check_follow_guides(const follow::StrandFollow& f, std::size_t points, std::size_t frames) {
  if (f.point_count() == 0) return;
  VH_ASSERT(f.resolved.has_value(), "a follow read from a groom has its residuals");
  check_follow_guides(f, f.resolved->highest_guide_point, points, frames);
}

void check_follow_guides(const follow::StrandFollow& f, std::uint64_t highest_guide_point, std::size_t points,
                         std::size_t frames) {
  const std::size_t q = f.point_count();
  if (q == 0) return;
  if (highest_guide_point >= points) value_error(kFollowGuidesText);
  // Mode-1 points against the frames, in pieces on the pool.
  constexpr std::size_t kPiece = std::size_t{1} << 14;
  vec<std::uint8_t> past((q + kPiece - 1) / kPiece, 0);
  par::for_chunks(q, kPiece, [&](std::size_t piece, std::size_t b, std::size_t e) {
    for (std::size_t K = b; K < e; ++K)
      if (f.modes[K] == 1 && f.guide_indices[K][0] >= frames) past[piece] = 1;
  });
  if (std::find(past.begin(), past.end(), 1) != past.end()) value_error(kFollowGuidesText);
  std::size_t p = 0;
  for (std::size_t k = 0; k < f.counts.size() && p < q; p += f.counts[k], ++k)
    if (f.guide_indices[p][0] >= points) value_error(kFollowGuidesText);
}

GuidedGroom load_guided_groom(const fmt::StrandSet& groom, const fmt::Resource& sim, const fmt::StrandSet& bind,
                              const fmt::Resource* bind_res, bool mesh_driven, bool complex_structure) {
  GuidedGroom g;
  g.mesh_driven = mesh_driven;
  g.complex_structure = complex_structure;
  // The decoding reads the caller's resources while their copies are made: same bytes.
  fmt::UnpackedStrands skin;
  invoke_in_order(
      [&] {
        g.groom = fmt::groom_part_clone(groom);
        g.sim = fmt::groom_part_clone(sim);
        g.bind = fmt::groom_part_clone(bind);
        if (bind_res != nullptr) g.bind_res = fmt::groom_part_clone(*bind_res);
      },
      [&] { skin = fmt::strand_offsets(groom); },
      [&] { g.follow = follow::read_strand_follow(groom, sim, complex_structure); });
  g.offsets = std::move(skin.offsets);
  g.counts = std::move(skin.counts);

  const fmt::Bytes image(g.sim.data.data(), g.sim.data.size());
  const Buf<F3> points = fmt::sim_guide_points(image);
  const Buf<follow::F4> frames = fmt::sim_guide_frames(image);
  check_follow_guides(g.follow, points.size(), frames.size());
  check_guide_runs(g.sim, points.size(), frames.size());
  check_roots(g);
  g.follow_points = follow::place_strand_follow(g.follow, points, frames);
  return g;
}

Buf<P3> head_vertices_for_groom(const GuidedGroom& g, std::span<const P3> head_points) {
  if (!g.mesh_driven) return fmt::stored_roots(g.groom);
  const fmt::DecodedBindings b = fmt::strand_bind_roots(g.bind, 0);
  if (names_vertex_past(b.vertices, head_points.size())) value_error(kOtherHeadText);
  const std::size_t n = std::min(b.weights.size(), b.vertices.size());
  Buf<P3> roots(n);
  par::for_ranges(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const P3& w = b.weights[k];
      const Tri& t = b.vertices[k];
      const P3 &h0 = head_points[t[0]], &h1 = head_points[t[1]], &h2 = head_points[t[2]];
      for (int a = 0; a < 3; ++a) roots[k][a] = (w[0] * h0[a] + w[1] * h1[a]) + w[2] * h2[a];
    }
  }, 1024);
  return roots;
}

Buf<P3> strands_on_head(const GuidedGroom& g, std::span<const P3> head_points) {
  const Buf<P3> roots = head_vertices_for_groom(g, head_points);
  Buf<P3> out(g.offsets.size());
  fill_skin(g, roots, out);
  return out;
}

Buf<P3> guides_on_head(const GuidedGroom& g, std::span<const P3> head_points) {
  return follow_on_head(g, g.follow, head_points);
}

Buf<P3> follow_on_head(const GuidedGroom& g, const follow::StrandFollow& f, std::span<const P3> head_points) {
  const std::size_t strands = f.strand_count();
  Buf<P3> zero;
  zero.assign_zero(strands);
  if (strands == 0 || !g.mesh_driven || !g.bind_res) return zero;
  const fmt::DecodedBindings b = fmt::bind_resource_bindings(*g.bind_res);
  const std::size_t n = std::min(b.weights.size(), b.vertices.size());
  if (n == 0 || names_vertex_past(b.vertices, head_points.size())) return zero;
  return place_guides(f, g.sim, std::span<const P3>(b.weights.data(), n), b.vertices, head_points);
}

HeadStrands head_strands(const GuidedGroom& g, std::span<const P3> head_points) {
  Buf<P3> roots, translations;
  invoke_in_order([&] { roots = head_vertices_for_groom(g, head_points); },
                  [&] { translations = guides_on_head(g, head_points); });
  const std::size_t skin = g.offsets.size(), moving = g.follow_points.size();
  HeadStrands out;
  out.points.resize(skin + moving);
  mem::advise_huge_pages(out.points.data(), out.points.size() * sizeof(P3));
  const std::span<P3> all(out.points.data(), out.points.size());
  par::invoke([&] { fill_skin(g, roots, all.first(skin)); }, [&] { fill_follow(g, translations, all.subspan(skin)); });
  out.counts.resize(g.counts.size() + g.follow.counts.size());
  std::copy(g.counts.begin(), g.counts.end(), out.counts.begin());
  std::copy(g.follow.counts.begin(), g.follow.counts.end(), out.counts.begin() + g.counts.size());
  out.uvs = fmt::strand_uvs(g.groom);
  out.guide_translations = std::move(translations);
  return out;
}

}  // namespace vh::guided
