/*
 * Builds the skin-bound strands of the new order: per skin-list entry it settles a root, quantises
 * the roots, turns points into root-relative offsets, packs them and checks the packing. Kept
 * strands (kind 0) take their head root and stored root; added strands (kind 1) take their first
 * point or, on a mesh-driven groom, a weighted point on the head. Bindings from strand_head_bind
 * are consumed by a counter in skin-list order, so the collecting loop and the root loop must
 * visit entries in the same order. It writes back into plan, clearing the unchanged flag of kept
 * strands whose offsets moved.
 */
#include "groom/regroom/regroom_skin.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "format/encodings.hpp"
#include "format/strand_set.hpp"
#include "groom/guided/write_strands.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::regroom {

namespace {

double distance(const P3& a, const P3& b) noexcept {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return std::sqrt((x * x + y * y) + z * z);
}

// Start offsets of strands with the total appended.
template <class C>
vec<std::size_t> starts_and_total(std::span<const C> counts) {
  // Counts 3, 5 give 0, 3, 8; empty counts give just 0, so back() is always the total.
  vec<std::size_t> out = prefix_offsets_of(counts);
  out.push_back(out.empty() ? 0 : out.back() + counts.back());
  return out;
}

}  // namespace

RegroomSkin regroom_skin(const guided::GuidedGroom& groom, RegroomPlan& plan, const strands::StrandHead& head,
                         std::uint64_t lod_count) {
  RegroomSkin out;
  const std::size_t ns = plan.skin_list.size();
  const std::span<const P3> h(head.levels[0].points);

  // Roots on this head and stored roots of the current skin-bound strands.
  const Buf<P3> on_head = guided::head_vertices_for_groom(groom, h);
  const Buf<P3> stored = format::stored_roots(groom.groom);
  VH_ASSERT(on_head.size() >= plan.skin && stored.size() >= plan.skin, "a skin-bound strand without its root");
  const vec<std::size_t> stored_at = starts_and_total(std::span<const std::uint32_t>(groom.counts));
  VH_ASSERT(stored_at.back() <= groom.offsets.size(), "stored offsets past their points");

  // Added roots, bound to the head for a mesh-driven groom.
  vec<P3> added_roots;
  // Added roots are gathered in skin-list order, the same order in which next_added later indexes
  // the bindings.
  for (std::size_t p : plan.skin_list)
    if (plan.order[p].kind == 1) added_roots.push_back(regroom_strand_points(plan, plan.order[p])[0]);
  if (groom.mesh_driven && !added_roots.empty())
    out.bound = strands::strand_head_bind(head, added_roots, static_cast<std::size_t>(lod_count));

  // Roots and the values that go through the quantisation.
  out.roots = Buf<P3>(ns);
  // These are the values that get quantised: stored roots for kept strands, so their codes can
  // match, and new roots for added ones.
  Buf<P3> stored_values(ns);
  out.counts.resize(ns);
  out.exponents.resize(ns);
  std::size_t next_added = 0;
  for (std::size_t k = 0; k < ns; ++k) {
    const OrderPair& pair = plan.order[plan.skin_list[k]];
    const std::span<const P3> pts = regroom_strand_points(plan, pair);
    out.counts[k] = pts.size();
    const std::uint32_t src = plan.source[plan.skin_list[k]];
    VH_ASSERT(src < plan.skin, "a skin-bound strand's source is a follow strand");
    out.exponents[k] = format::record_exponent(plan.skin_records[src]);
    if (pair.kind == 0) {
      out.roots[k] = on_head[pair.index];
      stored_values[k] = stored[pair.index];
      continue;
    }
    P3 root = pts[0];
    // Barycentric root w0*h[t0] + w1*h[t1] + w2*h[t2]. Example: weights 0.5, 0.5, 0 give the
    // midpoint of the first two vertices.
    if (out.bound) {
      const std::size_t a = next_added;
      const strands::Tri16& t = out.bound->vertex_triples[0][a];
      const P3& w = out.bound->lod0_weights[a];
      VH_ASSERT(t[0] < h.size() && t[1] < h.size() && t[2] < h.size(), "a binding past the head");
      for (int c = 0; c < 3; ++c) root[c] = (w[0] * h[t[0]][c] + w[1] * h[t[1]][c]) + w[2] * h[t[2]][c];
    }
    ++next_added;
    out.roots[k] = root;
    stored_values[k] = root;
  }

  // Root codes; without a mesh the decoded values are the roots.
  format::QuantisedVectors q = format::quantise_vectors(stored_values);
  out.root_codes = std::move(q.bytes);
  // Mesh-driven roots stay exact. Otherwise the roots become the quantised rows, so the offsets
  // below are measured from the decoded values.
  if (!groom.mesh_driven)
    for (std::size_t k = 0; k < ns; ++k) out.roots[k] = q.rows[k];

  // Offsets from the roots, stored ones kept where the point did not move.
  const vec<std::size_t> at = starts_and_total(std::span<const std::size_t>(out.counts));
  out.offsets = Buf<P3>(at.back());
  vec<std::uint8_t> moved(ns, 0);
  par::for_each(
      ns,
      [&](std::size_t k) {
        const OrderPair& pair = plan.order[plan.skin_list[k]];
        const std::span<const P3> pts = regroom_strand_points(plan, pair);
        P3* o = out.offsets.data() + at[k];
        const P3& r = out.roots[k];
        for (std::size_t i = 0; i < pts.size(); ++i)
          o[i] = i == 0 ? P3{0.0, 0.0, 0.0} : P3{pts[i][0] - r[0], pts[i][1] - r[1], pts[i][2] - r[2]};
        // Added strands have no stored offsets to reuse.
        if (pair.kind != 0) return;
        const std::size_t s = pair.index;
        VH_ASSERT(groom.counts[s] == pts.size(), "a kept strand with another point count");
        const P3* was = groom.offsets.data() + stored_at[s];
        for (std::size_t i = 0; i < pts.size(); ++i) {
          // Snapping offsets within 1e-6 m to their stored values lets an unmoved strand reproduce
          // its stored offsets exactly. A larger difference marks the strand moved; moved[k] is
          // written only by strand k's worker.
          if (distance(o[i], was[i]) < kOffsetUnchanged)
            o[i] = was[i];
          else
            moved[k] = 1;
        }
      },
      64);
  // Flags are cleared serially after the pool finishes, by the kept strand's index.
  for (std::size_t k = 0; k < ns; ++k)
    if (moved[k]) plan.unchanged[plan.order[plan.skin_list[k]].index] = 0;

  // Packing at the sources' exponents, the first point of each strand left out.
  const Buf<P3> zero_roots(ns, P3{0.0, 0.0, 0.0});
  // Roots are passed as zero because the offsets are already root-relative. The final 1 leaves out
  // each strand's first point, whose offset is always zero.
  std::optional<format::PackedStrands> packed =
      format::strand_pack_bits(out.offsets, out.counts, zero_roots, out.exponents, 1);
  // An empty result means some offset cannot be held at its strand's exponent.
  if (!packed) value_error(format::kPackTooFarText);
  out.packed = std::move(*packed);

  // Shape check.
  // Per strand its largest miss on the pool, then the count and the worst in strand order.
  vec<double> misses(ns);
  par::for_each(
      ns,
      [&](std::size_t k) {
        double e = 0.0;
        for (std::size_t i = at[k]; i < at[k + 1]; ++i) {
          const double d = distance(out.packed.points[i], out.offsets[i]);
          if (d > e) e = d;
        }
        misses[k] = e;
      },
      64);
  std::uint64_t over = 0;
  // NaN misses fail both comparisons, so they are neither counted nor taken as worst.
  for (const double e : misses) {
    if (e > kSkinShapeTolerance) ++over;
    if (e > out.worst) out.worst = e;
  }
  if (out.worst > kSkinShapeTolerance) error_from_string(guided::shape_missed_text(over, out.worst));
  return out;
}

}  // namespace vh::regroom
