// The tuning of a generated cloth: guide lengths evened out to their median, the three tuning
// values, the simulation bytes and the clearance of the moving points from the head.
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "cloth/generate/generate.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::generate {

Buf<double> guide_lengths(const guides::CompiledDraft& draft) {
  Buf<double> out(draft.ribbon_rows.size());
  for (std::size_t g = 0; g < out.size(); ++g) {
    double m = 0.0;
    for (const auto& row : draft.ribbon_rows[g])
      for (std::uint64_t p : row) {
        const double d = at(draft.distances, p);
        if (d > m) m = d;
      }
    out[g] = m;
  }
  return out;
}

TuneResult tune_guides(guides::CompiledDraft& draft, double target, double tip_travel,
                       const guides::RefSlices& ref_slices, std::span<const HeadShape> head_shapes,
                       std::span<const Capsule> head_capsules) {
  VH_ASSERT(!draft.ribbon_rows.empty(), "guide tuning: a cloth without guides");
  // 1, 2. The guides' median length and the spring attenuation.
  const Buf<double> lengths = guide_lengths(draft);
  const double g = median_of(std::span<const double>(lengths.data(), lengths.size()));
  const double inverse = 1.0 / (kAttenuationScale * g);
  double attenuation = inverse > kAttenuationMin ? inverse : kAttenuationMin;
  attenuation = attenuation < kAttenuationMax ? attenuation : kAttenuationMax;

  // 3. Balancing. A guide of length 0 would take an infinite factor (NaN distances): it keeps
  // its distances.
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    if (lengths[k] == 0.0) continue;
    const double factor = g / lengths[k];
    for (const auto& row : draft.ribbon_rows[k])
      for (std::uint64_t p : row) {
        float& d = at(draft.distances, p);
        d = static_cast<float>(static_cast<double>(d) * factor);
      }
  }

  // 4, 5. The balanced median and the spring limit.
  const Buf<double> balanced = guide_lengths(draft);
  const double g2 = median_of(std::span<const double>(balanced.data(), balanced.size()));
  const double v = 1.0 - g2 * attenuation;
  const double spring_limit = v > kSpringLimitFloor ? kSpringLimitFloor / v : 1.0;

  // 6. The simulation bytes, the head shapes over the template's head colliders. A template
  // the writer refuses ends the generation; its message travels as the failure's cause.
  vec<guides::NewHeadCollider> colliders;
  colliders.reserve(head_shapes.size());
  for (const HeadShape& s : head_shapes) colliders.push_back({s.kind, s.centre, s.axis, s.r0, s.r1, s.half_length});
  GuideTuning out;
  try {
    out.simulation = guides::write_simulation_core(draft, ref_slices, std::span<const guides::NewHeadCollider>(colliders));
  } catch (const UserError& e) {
    if (e.kind != ErrorKind::Value) throw;
    return TuneFailure{e.message};
  }

  // 7. The anchor distance scale.
  const double reach = target > 2.0 * g ? target : 2.0 * g;
  const double capped = reach < kGuideLengthMax ? reach : kGuideLengthMax;
  const double by_length = capped / target;
  const double by_travel = tip_travel / target;
  out.anchor_distance_scale = std::isnan(by_travel) ? by_length : (by_travel < by_length ? by_travel : by_length);

  // 8. The moving points' clearance from the head capsules.
  double m = std::numeric_limits<double>::infinity();
  for (std::size_t p = draft.fixed; p < draft.points.size(); ++p) {
    const F3& f = draft.points[p];
    const double c = colliders::capsule_clearance(P3{f[0], f[1], f[2]}, head_capsules);
    if (c < m) m = c;
  }
  out.guide_clearance_mm = draft.points.size() > draft.fixed ? std::round((1000.0 * m) * 10.0) / 10.0
                                                             : std::numeric_limits<double>::infinity();
  out.spring_attenuation = attenuation;
  out.spring_limit = spring_limit;
  return out;
}

}  // namespace vh::generate
