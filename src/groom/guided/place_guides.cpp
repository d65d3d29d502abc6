/*
 * Computes, for each follow strand, the float64 translation that moves its rest placement onto a
 * head. Each bound guide's run of rest points gets one offset: the barycentric point on its head
 * triangle minus the run's first rest point. Guides past the handled count keep zero. Each strand
 * then reads the offsets at the guide indices stored for its first point, either copying one or
 * blending three.
 */
#include "groom/guided/place_guides.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "format/sim_resource.hpp"

namespace vh::guided {

Buf<P3> place_guides(const follow::StrandFollow& f, const format::Resource& sim, std::span<const P3> barycentrics,
                     std::span<const Tri> triangles, std::span<const P3> head_points) {
  const format::SimGuides guides = format::sim_guides(sim);
  const Buf<F3> rest = format::sim_guide_points(std::span<const std::uint8_t>(sim.data.data(), sim.data.size()));
  Buf<P3> moved;
  moved.assign_zero(rest.size());

  // Example: 40 guide runs with 35 bindings handles 35 guides, so the last 5 runs keep a zero
  // offset.
  const std::size_t handled = std::min(guides.starts.size(), barycentrics.size());
  VH_ASSERT(triangles.size() >= handled, "every placed guide has a head triangle");
  for (std::size_t i = 0; i < handled; ++i) {
    const Tri& t = triangles[i];
    VH_ASSERT(t[0] < head_points.size() && t[1] < head_points.size() && t[2] < head_points.size(),
              "a guide binding names head points inside the head");
    const std::uint64_t first = guides.starts[i], count = guides.widths[i];
    VH_ASSERT(first < rest.size() && count <= rest.size() - first, "a guide's run lies inside its guide points");
    const P3& w = barycentrics[i];
    const P3 &h0 = head_points[t[0]], &h1 = head_points[t[1]], &h2 = head_points[t[2]];
    const F3& r = rest[first];
    P3 d;
    // Example: weights (0.5, 0.25, 0.25) over head x values 2, 4, 8 give 4; with a rest root x of
    // 3.5 the whole run moves by 0.5.
    for (int a = 0; a < 3; ++a) d[a] = ((w[0] * h0[a] + w[1] * h1[a]) + w[2] * h2[a]) - static_cast<double>(r[a]);
    for (std::uint64_t j = first; j < first + count; ++j) moved[j] = d;
  }

  const std::size_t strands = f.counts.size(), points = f.point_count();
  Buf<P3> out;
  out.assign_zero(strands);
  std::size_t p = 0;
  // p is the index of strand k's first point, because the step adds strand k's count after its
  // body runs.
  for (std::size_t k = 0; k < strands; p += f.counts[k], ++k) {
    if (p >= points) continue;  // a trailing strand without points has no first point
    const follow::GuideTriple& g = f.guide_indices[p];
    if (f.modes[p] != 0) {
      VH_ASSERT(g[0] < moved.size(), "a follow strand's guide point exists");
      out[k] = moved[g[0]];
      continue;
    }
    VH_ASSERT(k < f.weights.size(), "a mode-0 follow strand has weights");
    VH_ASSERT(g[0] < moved.size() && g[1] < moved.size() && g[2] < moved.size(), "a follow strand's guide points exist");
    // The weights are stored in 255ths and the third is what remains. Example: 51 and 102 give u =
    // 0.2, v = 0.4 and w = 0.4.
    const double u = f.weights[k][0] / 255.0, v = f.weights[k][1] / 255.0, w = (1.0 - u) - v;
    const P3 &t0 = moved[g[0]], &t1 = moved[g[1]], &t2 = moved[g[2]];
    for (int a = 0; a < 3; ++a) out[k][a] = (u * t0[a] + v * t1[a]) + w * t2[a];
  }
  return out;
}

}  // namespace vh::guided
