// The aero force: drag against and lift across every aero triangle's motion relative to the air,
// summed per point in groups of four triangles, each point moved at most half of what its motion
// falls short of the air's. Every quantity is a displacement over the step.
#include <algorithm>
#include <cmath>

#include "simulation/solver/lanes.hpp"
#include "simulation/solver/solver.hpp"

namespace vh::solver {
namespace {

constexpr std::size_t kGroup = 4;

P3 unit_or_zero(const P3& v) {
  const double vv = dot(v, v);
  if (!(vv > 0.0)) return {0.0, 0.0, 0.0};
  const double l = std::sqrt(vv);
  return {v[0] / l, v[1] / l, v[2] / l};
}

}  // namespace

void apply_aero_force(const Solver& solver, const SolverSettings& st, StepWork& w) {
  if (solver.aero.empty() || st.dt == 0.0 || !(st.aero_strength > 0.0)) return;
  const std::size_t n = static_cast<std::size_t>(solver.points);
  const double k = st.aero_strength / st.aero_divisor_a / st.aero_divisor_b * 0.5;
  const P3 w_air = {st.wind[0] * st.dt, st.wind[1] * st.dt, st.wind[2] * st.dt};

  // Force per triangle.
  const std::size_t t = solver.aero.size();
  w.aero_forces.resize(t);
  std::size_t j = 0;
  if (lanes::enabled()) {
    const lanes::AeroConstants c{w_air, k, st.aero_lift, st.aero_two_sided};
    for (; j + 4 <= t; j += 4)
      lanes::aero_forces_four(w.rows.data(), w.start_rows.data(), &solver.aero[j], c, &w.aero_forces[j]);
  }
  for (; j < t; ++j) {
    const AeroTriangle& tri = solver.aero[j];
    const P3 pa = xyz(w.rows[tri[0]]), pb = xyz(w.rows[tri[1]]), pc = xyz(w.rows[tri[2]]);
    const P3 sa = xyz(w.start_rows[tri[0]]), sb = xyz(w.start_rows[tri[1]]), sc = xyz(w.start_rows[tri[2]]);
    const P3 nh = unit_or_zero(cross(sub(pb, pa), sub(pc, pa)));
    P3 wv;
    for (int c = 0; c < 3; ++c) wv[c] = (pa[c] + pb[c] + pc[c] - sa[c] - sb[c] - sc[c]) / 3.0 - w_air[c];
    const double ww = dot(wv, wv);
    const P3 wh = unit_or_zero(wv);
    const double cosine = dot(nh, wh);
    P3 drag = {0.0, 0.0, 0.0};
    if (cosine <= 0.0 || st.aero_two_sided) drag = scale(-k * std::fabs(cosine) * ww, wh);
    const double phi = cosine * (cosine * cosine / 6.0 + 1.0);
    const double lift = phi > 1.0 ? 0.0 : ww * st.aero_lift * phi * k;
    const P3 lh = unit_or_zero(sub(scale(cosine, wh), nh));
    w.aero_forces[j] = add(scale(lift, lh), drag);
  }

  // Sums per point, four triangles at a time: every entry of a group reads the sums from
  // before the group; the later write of a shared corner stands.
  w.aero_sums.assign_zero(n);
  for (std::size_t g0 = 0; g0 < t; g0 += kGroup) {
    const std::size_t g = std::min(kGroup, t - g0);
    std::size_t point[3 * kGroup];
    P3 value[3 * kGroup];
    std::size_t e = 0;
    for (int slot = 0; slot < 3; ++slot) {
      for (std::size_t j = g0; j < g0 + g; ++j) {
        point[e] = solver.aero[j][slot];
        value[e] = add(w.aero_sums[point[e]], w.aero_forces[j]);
        ++e;
      }
    }
    for (std::size_t q = 0; q < e; ++q) w.aero_sums[point[q]] = value[q];
  }

  // Displacement of the points from `fixed` on.
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(solver.fixed, n)); i < n; ++i) {
    const P3& f = w.aero_sums[i];
    const double ff = dot(f, f);
    if (!(ff > 0.0)) continue;
    const P3 moved = sub(xyz(w.rows[i]), xyz(w.start_rows[i]));
    const P3 short_of = sub(w_air, moved);
    const double limit = 0.5 * std::sqrt(dot(short_of, short_of));
    const double fl = std::sqrt(ff);
    const double s = min_num(fl, limit);
    for (int c = 0; c < 3; ++c) w.rows[i][c] += s * f[c] / fl;
  }
}

}  // namespace vh::solver
