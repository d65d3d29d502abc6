// One solver step: frame shift, prediction, aero force and the pass program with the anchor,
// long-range, distance and surface passes (contacts in contacts.cpp, aero in aero.cpp).
#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "simulation/solver/lanes.hpp"
#include "simulation/solver/solver.hpp"

namespace vh::solver {
namespace {

// Constraints and tethers are handled in groups of this size: every row of a group is read before
// any is written, so the entries of one group see the positions from before that group, while
// later groups see earlier groups' results.
constexpr std::size_t kGroup = 4;

// Rounds the fixed count down to a multiple of eight, e.g. 13 gives 8: only rows below this bound
// are snapped to their anchors and skipped by prediction and the surface pass; the rest go through
// the general per-point paths.
std::size_t pinned_block(std::uint64_t fixed) { return static_cast<std::size_t>(fixed & ~std::uint64_t{7}); }

// Subtracts s from x, y and z and keeps w; `out` is resized to the input, so it always holds one
// row per input row.
void shifted_rows(std::span<const P4> in, const P3& s, Buf<P4>& out) {
  out.resize(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = {in[i][0] - s[0], in[i][1] - s[1], in[i][2] - s[2], in[i][3]};
}

// Position-based prediction from `start` and `prev`: start + (start - prev) velocity_keep +
// gravity dt². For example, start x 1.0, prev x 0.9, keep 0.98 and no gravity give 1.098.
void predict(const SolverSettings& st, std::size_t f8, StepWork& w) {
  const std::size_t n = w.rows.size();
  for (std::size_t i = f8; i < n; ++i) {
    const P4& start = w.start_rows[i];
    // A w that is zero, negative or NaN fails this test, so such rows keep their start position.
    if (!(start[3] > 0.0)) continue;
    const P4& prev = w.prev_rows[i];
    for (int c = 0; c < 3; ++c)
      w.rows[i][c] = (start[c] - prev[c]) * st.velocity_keep + start[c] + st.gravity[c] * st.dt * st.dt;
  }
}

// Moves one point toward its anchor, taken in the new-origin frame. Friction removes part of the
// point's motion relative to the anchor's own motion. A travel limit then pulls the point back
// within distance g. A spring finally moves it a fraction s of the way to the anchor.
void anchor_point(std::span<P4> rows, const StepInputs& in, const SolverSettings& st, std::span<const P4> start_rows,
                  std::size_t i) {
  const P3 a = sub(xyz(in.anchors[i]), in.new_origin);
  const double g = in.travel[i] * st.travel_scale;
  // No travel allowance: the point sits exactly on its anchor.
  if (g <= 0.0) {
    set_xyz(rows[i], a);
    return;
  }
  P3 p = xyz(rows[i]);
  if (st.anchor_friction_horizontal != 0.0 || st.anchor_friction_vertical != 0.0) {
    const P3 u = sub(sub(p, xyz(start_rows[i])), sub(xyz(in.anchors[i]), xyz(in.anchors_prev[i])));
    const double h = std::sqrt(u[0] * u[0] + u[2] * u[2]);
    double f;
    // The horizontal (x, z) relative speed fades friction out. With speed_fade 1 and dt 0.01, f =
    // 1 - h, so h 0.5 halves it. Without a positive dt, friction acts only on a point that has not
    // moved.
    if (st.dt > 0.0) {
      f = max_num(0.0, 1.0 - h * st.anchor_friction_speed_fade / (100.0 * st.dt));
    } else {
      f = h * h > 0.0 ? 0.0 : 1.0;
    }
    f = f * max_num(0.0, 1.0 - 0.1 * in.distances[i] * st.anchor_friction_distance_fade);
    p[0] -= f * st.anchor_friction_horizontal * u[0];
    p[1] -= f * st.anchor_friction_vertical * u[1];
    p[2] -= f * st.anchor_friction_horizontal * u[2];
  }
  const double s = st.springs_from_distances
                       ? max_num(0.0, 1.0 - in.distances[i] * st.spring_falloff) * st.spring_strength
                       : in.springs[i];
  const P3 ap = sub(a, p);
  const double d = std::sqrt(dot(ap, ap));
  // With d zero the test fails and t is 0, so there is no division by zero. Example: g 1, d 4,
  // stiffness 1 give t 0.75, which brings the point to distance 1.
  const double t = g < d ? (1.0 - g / d) * st.travel_stiffness : 0.0;
  const P3 q = add(p, scale(t, ap));
  set_xyz(rows[i], add(q, scale(s, sub(a, q))));
}

// Pinned rows get the anchor position and keep their w. Because f8 is a multiple of eight, the
// four-wide lanes start aligned. The scalar loop finishes the rows left over, or all of them when
// lanes are off.
void anchor_pass(std::span<P4> rows, const StepInputs& in, const SolverSettings& st, std::span<const P4> start_rows,
                 std::size_t f8) {
  const std::size_t n = rows.size();
  std::size_t i = 0;
  for (; i < std::min(f8, n); ++i) set_xyz(rows[i], sub(xyz(in.anchors[i]), in.new_origin));
  if (lanes::enabled()) {
    const lanes::AnchorConstants k{in.new_origin,
                                   st.travel_scale,
                                   st.travel_stiffness,
                                   st.anchor_friction_horizontal,
                                   st.anchor_friction_vertical,
                                   st.anchor_friction_speed_fade,
                                   st.anchor_friction_distance_fade,
                                   st.dt,
                                   st.spring_strength,
                                   st.spring_falloff,
                                   st.anchor_friction_horizontal != 0.0 || st.anchor_friction_vertical != 0.0,
                                   st.dt > 0.0,
                                   st.springs_from_distances};
    for (; i + 4 <= n; i += 4)
      lanes::anchor_four(&rows[i], &start_rows[i], &in.anchors[i], &in.anchors_prev[i], &in.travel[i],
                         &in.distances[i], &in.springs[i], k);
  }
  for (; i < n; ++i) anchor_point(rows, in, st, start_rows, i);
}

// Sets whose stiffness is not positive (including NaN) are skipped. A root is either an anchor or
// a current cloth row.
void long_range_pass(std::span<P4> rows, const Solver& solver, const StepInputs& in) {
  for (const LraSet& set : solver.lra) {
    if (!(set.stiffness > 0.0)) continue;
    const std::size_t m = set.tethered.size();
    for (std::size_t g0 = 0; g0 < m; g0 += kGroup) {
      const std::size_t g = std::min(kGroup, m - g0);
      P3 root[kGroup];
      P3 pos[kGroup];
      for (std::size_t k = 0; k < g; ++k) {
        const std::size_t j = g0 + k;
        const std::size_t ai = set.anchor_indices[j];
        root[k] = set.from_anchors ? sub(xyz(in.anchors[ai]), in.new_origin) : xyz(rows[ai]);
        pos[k] = xyz(rows[set.tethered[j]]);
      }
      for (std::size_t k = 0; k < g; ++k) {
        const std::size_t j = g0 + k;
        // Slack widens the tether. A tether is only pulled when stretched past `allowed`: with
        // allowed 2, d 5 and stiffness 1, share is 0.6 and the point moves 3 toward its root.
        // Shorter distances are left alone.
        const double allowed = (set.slack + 1.0) * set.lengths[j];
        P4& row = rows[set.tethered[j]];
        if (allowed <= 0.0) {
          set_xyz(row, root[k]);
          continue;
        }
        const P3 pr = sub(pos[k], root[k]);
        const double d = std::sqrt(dot(pr, pr));
        if (allowed < d) {
          const double share = 1.0 - allowed / d;
          const P3 rp = sub(root[k], pos[k]);
          set_xyz(row, {pos[k][0] + rp[0] * share * set.stiffness, pos[k][1] + rp[1] * share * set.stiffness,
                        pos[k][2] + rp[2] * share * set.stiffness});
        }
      }
    }
  }
}

void surface_point(std::span<P4> rows, const StepInputs& in, const SolverSettings& st, std::span<const P4> start_rows,
                   std::size_t i) {
  // Only an exact zero w skips the point here, whereas prediction also skips negative w.
  if (rows[i][3] == 0.0) return;
  const P3 a = sub(xyz(in.anchors[i]), in.new_origin);
  const P3 nrm = xyz(in.normals[i]);
  P3 p = xyz(rows[i]);
  // Depth is how far the point lies behind its anchor's plane along the normal, less the allowed
  // penetration. With depth 0.1, push 1, r 0.5 and radius_weight 0.5, the push is 0.1 + (0.6 -
  // 0.1) 0.5 = 0.35.
  const double depth = dot(sub(a, p), nrm) - in.penetration[i] * st.penetration_scale;
  const double r = st.radius_weight > 0.0 && st.surface_radii ? in.radii[i] : 0.0;
  const double under = max_num(depth, 0.0);
  const double push = under * st.surface_push + (max_num(depth + r, 0.0) - under) * st.radius_weight;
  if (push == 0.0) return;
  p = add(p, scale(push, nrm));
  if (st.surface_friction > 0.0) {
    const P3 u = sub(sub(p, xyz(start_rows[i])), sub(xyz(in.anchors[i]), xyz(in.anchors_prev[i])));
    // Only the tangential part of the relative motion is damped, by at most `limit`. When uu is
    // zero, len is NaN, the comparison fails and the else branch subtracts a zero vector.
    const P3 ut = sub(u, scale(dot(u, nrm), nrm));
    const double limit = push * st.surface_push * st.surface_friction;
    const double uu = dot(ut, ut);
    const double len = uu * std::sqrt(1.0 / uu);
    if (len > limit) {
      p = {p[0] - ut[0] * limit / len, p[1] - ut[1] * limit / len, p[2] - ut[2] * limit / len};
    } else {
      p = sub(p, ut);
    }
  }
  set_xyz(rows[i], p);
}

void surface_pass(std::span<P4> rows, const StepInputs& in, const SolverSettings& st, std::span<const P4> start_rows,
                  std::size_t f8) {
  const std::size_t n = rows.size();
  // With surface_push at or below zero the pass does nothing, even when radius_weight is set.
  if (f8 >= n || st.surface_push <= 0.0) return;
  std::size_t i = f8;
  if (lanes::enabled()) {
    const lanes::SurfaceConstants k{in.new_origin,
                                    st.penetration_scale,
                                    st.surface_push,
                                    st.radius_weight,
                                    st.surface_friction,
                                    st.radius_weight > 0.0 && st.surface_radii,
                                    st.surface_friction > 0.0};
    for (; i + 4 <= n; i += 4)
      lanes::surface_four(&rows[i], &start_rows[i], &in.anchors[i], &in.anchors_prev[i], &in.normals[i],
                          &in.radii[i], &in.penetration[i], k);
  }
  for (; i < n; ++i) surface_point(rows, in, st, start_rows, i);
}

// Row lists must match the point count exactly; per-point lists only need at least that many
// values.
void check_sizes(const Solver& solver, const StepInputs& in) {
  const std::size_t n = static_cast<std::size_t>(solver.points);
  VH_ASSERT(in.prev.size() == n && in.cur.size() == n && in.anchors.size() == n && in.anchors_prev.size() == n &&
                in.normals.size() == n,
            "solver step: a row list does not hold one row per point");
  VH_ASSERT(in.travel.size() >= n && in.distances.size() >= n && in.springs.size() >= n && in.radii.size() >= n &&
                in.penetration.size() >= n,
            "solver step: a per-point list is shorter than the cloth");
}

}  // namespace

void project_distance_constraints(std::span<P4> rows, const ConstraintSet& set, double tension, double compression) {
  if (tension == 0.0 && compression == 0.0) return;
  const std::size_t m = set.first.size();
  const bool four = lanes::enabled();
  for (std::size_t g0 = 0; g0 < m; g0 += kGroup) {
    const std::size_t g = std::min(kGroup, m - g0);
    // Held-ness is decided per group by its first index, so `held` acts on a prefix of whole
    // groups.
    const bool held = g0 < set.held;
    if (g == kGroup && four) {
      lanes::distance_group(rows.data(), set, g0, held, tension, compression);
      continue;
    }
    P3 new_first[kGroup];
    P3 new_second[kGroup];
    for (std::size_t k = 0; k < g; ++k) {
      const std::size_t i = g0 + k;
      const P4& ra = rows[set.first[i]];
      const P4& rb = rows[set.second[i]];
      const P3 d = sub(xyz(rb), xyz(ra));
      const double e = dot(d, d);
      double f = 0.0;
      // Near-coincident pairs and pairs whose first point has no positive w are left unchanged.
      if (e >= 1e-10 && ra[3] > 0.0) {
        const double inv = std::sqrt(1.0 / max_num(e, 1e-30));
        const double c = (set.rest[i] - e * inv) * inv;
        const double stiff = c > 0.0 ? compression : tension;
        f = stiff * c;
      }
      if (!held) {
        f = f * 0.5;
        new_second[k] = add(xyz(rb), scale(f, d));
      }
      new_first[k] = sub(xyz(ra), scale(f, d));
    }
    if (!held)
      for (std::size_t k = 0; k < g; ++k) set_xyz(rows[set.second[g0 + k]], new_second[k]);
    for (std::size_t k = 0; k < g; ++k) set_xyz(rows[set.first[g0 + k]], new_first[k]);
  }
}

// Interleaves each kind's count evenly over `most` rounds: a kind is emitted whenever its running
// total crosses a multiple of `most`, so it appears exactly passes[k] times. Example: kind A with
// count 1 before kind B with count 2 gives B, then A, B. With every count zero the program is
// empty apart from a valid final pass.
void build_program(const SolverSettings& st, Buf<PassKind>& program) {
  program.clear();
  std::uint64_t most = 0;
  for (std::uint64_t c : st.passes) most = std::max(most, c);
  std::array<std::uint64_t, kPassKinds> run{};
  for (std::uint64_t r = 0; r < most; ++r) {
    for (std::size_t k = 0; k < kPassKinds; ++k) {
      const std::uint64_t q = run[k] / most;
      run[k] += st.passes[k];
      if (run[k] / most != q) program.push_back(static_cast<PassKind>(k));
    }
  }
  if (st.final_pass && *st.final_pass < kPassKinds) program.push_back(static_cast<PassKind>(*st.final_pass));
}

void solver_step(const Solver& solver, const StepInputs& in, const SolverSettings& st, StepWork& w) {
  check_sizes(solver, in);
  const std::size_t n = static_cast<std::size_t>(solver.points);
  const std::size_t f8 = pinned_block(solver.fixed);

  // Into the frame of the new origin.
  const P3 s = sub(in.new_origin, st.origin);
  shifted_rows(in.prev, s, w.prev_rows);
  shifted_rows(in.cur, s, w.start_rows);
  w.rows.resize(n);
  std::copy(w.start_rows.begin(), w.start_rows.end(), w.rows.begin());

  // Prediction and aero force.
  if (st.predict) predict(st, f8, w);
  apply_aero_force(solver, st, w);

  // The pass program.
  build_program(st, w.program);
  // The contact lists are cleared every step, so a program without a contact pass never keeps
  // contacts from an earlier step.
  const bool contacts = std::find(w.program.begin(), w.program.end(), PassKind::contact) != w.program.end();
  w.contacts.clear();
  w.contact_ranges.clear();
  if (contacts) build_contacts(solver, st, in.colliders, in.radii, in.new_origin, w);

  std::span<P4> rows(w.rows.data(), n);
  std::span<const P4> start(w.start_rows.data(), n);
  for (PassKind kind : w.program) {
    switch (kind) {
      case PassKind::anchor: anchor_pass(rows, in, st, start, f8); break;
      case PassKind::long_range: long_range_pass(rows, solver, in); break;
      case PassKind::stretch:
        project_distance_constraints(rows, solver.stretch, st.stretch_tension, st.stretch_compression);
        break;
      case PassKind::shear:
        project_distance_constraints(rows, solver.shear, st.shear_tension, st.shear_compression);
        break;
      case PassKind::fold:
        project_distance_constraints(rows, solver.fold, st.fold_tension, st.fold_compression);
        break;
      case PassKind::surface: surface_pass(rows, in, st, start, f8); break;
      case PassKind::contact:
        contact_pass(rows, start, {w.contacts.data(), w.contacts.size()},
                     {w.contact_ranges.data(), w.contact_ranges.size()}, st, in.radii);
        break;
    }
  }
}

// A fresh StepWork for a single step; its rows are moved out as the result.
Buf<P4> solver_step_buffers(const Solver& solver, const StepInputs& in, const SolverSettings& st) {
  StepWork w;
  solver_step(solver, in, st, w);
  return std::move(w.rows);
}

}  // namespace vh::solver
