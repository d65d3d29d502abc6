// Collider contacts: built once per step from where each collider and each free point stood at
// the start of the step (the margin grows with how fast the two approach), stored where the
// surface is at the end of the step; the contact pass pushes points out of the contact planes
// and applies friction against the surface's motion.
#include <cmath>

#include "core/memory.hpp"

#include "simulation/solver/lanes.hpp"
#include "simulation/solver/solver.hpp"

namespace vh::solver {
namespace {

using colliders::PlacedCollider;

struct Reach {
  double margin;
  double cap;
  // min(approach + margin, cap); a NaN cap gives approach + margin.
  double operator()(double approach) const { return min_num(approach + margin, cap); }
};

// One free point as the builders see it. `m` is its predicted row minus its start row. `rho` stays
// 0 unless the caller widens the test, except for capsules, which always use the radius.
struct PointAt {
  std::size_t i;
  P3 x;       // at the start of the step
  P3 m;       // predicted motion
  double rho; // the point's radius
};

// The normal runs from the collider's start centre `cb` to the point's start position. Approach
// counts only motion that closes the gap: the point moving against n and the sphere moving along
// it. The test compares squares, so `hit` is never divided. A point exactly at the centre, or a
// NaN distance, gives no contact.
void sphere(const PlacedCollider& col, const P3& cb, const PointAt& pt, const Reach& reach, Buf<Contact>& out) {
  const P3 d = sub(pt.x, cb);
  const double dd = dot(d, d);
  if (!(dd > 0.0)) return;
  const double dl = std::sqrt(dd);
  P3 n = {d[0] / dl, d[1] / dl, d[2] / dl};
  const double approach = max_num(0.0, -dot(n, pt.m)) + max_num(0.0, dot(n, col.displacement));
  const double hit = reach(approach) + col.r0 + pt.rho;
  if (!(hit * hit > dd)) return;
  // When the relative motion is longer than `sweep`, the normal is taken at the closest approach
  // along that motion: t minimises |d - t rel| and is clamped to the step. The normal is replaced
  // only while that closest distance stays above 0.95 of the two radii.
  const P3 rel = sub(col.displacement, pt.m);
  const double rr = dot(rel, rel);
  if (rr > col.sweep * col.sweep) {
    const double t = clamp_num(dot(d, rel) / (rr + 1e-5), 0.0, 1.0);
    const P3 d2 = sub(d, scale(t, rel));
    const double l2 = std::sqrt(dot(d2, d2));
    if (l2 > 0.95 * (pt.rho + col.r0)) n = {d2[0] / l2, d2[1] / l2, d2[2] / l2};
  }
  // The surface point is stored where the sphere ends the step (cb + displacement = centre). Its
  // motion adds the spin of that point to the translation.
  const P3 rn = scale(col.r0, n);
  out.push_back({pt.i, add(add(cb, rn), col.displacement), n, add(col.displacement, cross(col.rotation_vector, rn))});
}

// Per-collider values shared by every point tested against one capsule, computed once in
// build_contacts.
struct CapsuleFrame {
  P3 a_now;
  P3 b_before;
  double length;
  P3 start_before;
  P3 start_now;
  double bound;
  double sin_t;
  double cos_t;
  P3 w_hat;
};

// The length is floored at 1e-12, so a zero vector stays zero instead of becoming NaN.
P3 unit_floored(const P3& v) {
  const double l = max_num(std::sqrt(dot(v, v)), 1e-12);
  return {v[0] / l, v[1] / l, v[2] / l};
}

CapsuleFrame capsule_frame(const PlacedCollider& col, const P3& centre, const P3& cb, const SolverSettings& st) {
  CapsuleFrame f;
  f.a_now = unit_floored(col.axis_now);
  f.b_before = unit_floored(col.axis_before);
  f.length = max_num(2.0 * col.half_length, 1e-6);
  f.start_before = sub(cb, scale(col.half_length, f.b_before));
  f.start_now = sub(centre, scale(col.half_length, f.a_now));
  // A bounding radius around the start centre for a quick reject; max_num turns a negative or NaN
  // cap into 0.
  f.bound = max_num(col.r0, col.r1) + col.half_length + max_num(st.contact_margin_cap, 0.0) + 1e-6;
  // The rotation that takes the start axis to the end axis. `w_hat` is read only when `sin_t`
  // exceeds 1e-12, so a capsule that did not turn never uses the division by a zero `sin_t`.
  const P3 w = cross(f.b_before, f.a_now);
  f.sin_t = std::sqrt(dot(w, w));
  f.cos_t = dot(f.a_now, f.b_before);
  f.w_hat = {w[0] / f.sin_t, w[1] / f.sin_t, w[2] / f.sin_t};
  return f;
}

// Tests against the capsule as it stood at the start of the step. The point's axial coordinate is
// shifted by its distance from the axis times the radius slope, to reach the nearest point on a
// tapered side. For example, s 0.5, distance 0.2, r0 0.1, r1 0.05 and length 1 give t = 0.49. The
// normal is then turned by the axis rotation (Rodrigues form) and placed on the end-of-step axis.
void capsule(const PlacedCollider& col, const CapsuleFrame& f, const P3& centre, const P3& cb, const PointAt& pt,
             const Reach& reach, Buf<Contact>& out) {
  const P3 xc = sub(pt.x, cb);
  const double around = f.bound + pt.rho;
  if (dot(xc, xc) >= around * around) return;
  const P3 xs = sub(pt.x, f.start_before);
  const double s = dot(xs, f.b_before);
  const P3 e = sub(xs, scale(s, f.b_before));
  double t = s - std::sqrt(dot(e, e)) * (col.r0 - col.r1) / f.length;
  t = max_num(t, 0.0);
  t = min_num(t, f.length);
  const P3 qb = add(f.start_before, scale(t, f.b_before));
  const P3 d = sub(pt.x, qb);
  const double dl = std::sqrt(dot(d, d));
  if (!(dl > 1e-12)) return;
  const P3 n = {d[0] / dl, d[1] / dl, d[2] / dl};
  const double rt = (1.0 - t / f.length) * col.r0 + (t / f.length) * col.r1;
  const double approach = max_num(0.0, dot(n, col.displacement)) + max_num(0.0, -dot(n, pt.m));
  if (!(reach(approach) + pt.rho + rt > dl)) return;
  P3 nt = n;
  if (f.sin_t > 1e-12) {
    const P3 wn = cross(f.w_hat, n);
    const double along = dot(f.w_hat, n);
    const double back = 1.0 - f.cos_t;
    for (int c = 0; c < 3; ++c) nt[c] = n[c] * f.cos_t + wn[c] * f.sin_t + f.w_hat[c] * along * back;
  }
  const P3 q = add(add(f.start_now, scale(t, f.a_now)), scale(rt, nt));
  out.push_back({pt.i, q, nt, add(col.displacement, cross(col.rotation_vector, sub(q, centre)))});
}

// Local axes are `axis_now`, `frame_a` and `frame_b`, with half extents r0, r1 and half_length. A
// point whose clamped offset is under 1e-7 counts as inside. It is pushed out through the face of
// least depth, with ties going to the lower axis and l = 0 taking the negative side. Outside, the
// box's closest point and the direction to the point are used.
void box(const PlacedCollider& col, const P3& cb, const PointAt& pt, const Reach& reach, Buf<Contact>& out) {
  const P3 d = sub(pt.x, cb);
  const P3* axes[3] = {&col.axis_now, &col.frame_a, &col.frame_b};
  const double half[3] = {col.r0, col.r1, col.half_length};
  const P3 l = {dot(d, col.axis_now), dot(d, col.frame_a), dot(d, col.frame_b)};
  P3 lc;
  for (int k = 0; k < 3; ++k) lc[k] = clamp_num(l[k], -half[k], half[k]);
  const P3 off = sub(lc, l);
  P3 q;
  P3 n;
  if (dot(off, off) < 1e-7) {
    P3 depth;
    for (int k = 0; k < 3; ++k) depth[k] = std::fabs(half[k] - std::fabs(l[k]));
    int k = 0;
    if (depth[1] < depth[k]) k = 1;
    if (depth[2] < depth[k]) k = 2;
    const double sign = l[k] > 0.0 ? 1.0 : -1.0;
    n = scale(sign, *axes[k]);
    q = add(pt.x, scale(depth[k], n));
  } else {
    q = add(add(add(cb, scale(lc[0], col.axis_now)), scale(lc[1], col.frame_a)), scale(lc[2], col.frame_b));
    const P3 g = sub(pt.x, q);
    const double gg = dot(g, g);
    if (gg > 0.0) {
      const double gl = std::sqrt(gg);
      n = {g[0] / gl, g[1] / gl, g[2] / gl};
    } else {
      n = g;
    }
  }
  const double approach = max_num(0.0, -dot(n, pt.m)) + max_num(0.0, dot(n, col.displacement));
  // The signed gap along n: outside it is -|g|, so the point is hit within reach + rho; inside it
  // is the positive depth.
  if (!(dot(sub(q, pt.x), n) + reach(approach) + pt.rho > 0.0)) return;
  out.push_back({pt.i, add(q, col.displacement), n, add(col.displacement, cross(col.rotation_vector, sub(q, cb)))});
}

// The plane passes through the start centre (offset = cb · normal). Only the point's motion
// against the normal counts as approach, and the contact's motion has no spin term.
void plane(const PlacedCollider& col, double offset, const PointAt& pt, const Reach& reach, Buf<Contact>& out) {
  const P3& nrm = col.axis_now;
  const double distance = dot(pt.x, nrm) - offset;
  const double approach = max_num(0.0, -dot(pt.m, nrm));
  if (!(reach(approach) + pt.rho >= distance)) return;
  out.push_back({pt.i, add(sub(pt.x, scale(distance, nrm)), col.displacement), nrm, col.displacement});
}

}  // namespace

void build_contacts(const Solver& solver, const SolverSettings& st, std::span<const PlacedCollider> cols,
                    std::span<const double> radii, const P3& new_origin, StepWork& w) {
  w.contacts.clear();
  w.contact_ranges.clear();
  const std::size_t n = static_cast<std::size_t>(solver.points);
  // Points below `fixed` rounded down to a multiple of 8 are skipped. The four-wide groups
  // therefore start at a multiple of 8, and points between that bound and `fixed` are still
  // visited.
  const std::size_t f8 = static_cast<std::size_t>(solver.fixed & ~std::uint64_t{7});
  const Reach reach{st.contact_margin, st.contact_margin_cap};
  const bool widen = st.radius_weight != 0.0;  // NaN widens too
  const bool four = lanes::enabled();
  for (const PlacedCollider& col : cols) {
    const std::size_t k0 = w.contacts.size();
    if (f8 < n) {
      // Each collider adds at most one contact per free point: refuse a list that could not fit
      // in memory before growing it (many colliders on a large cloth).
      check_allocation(k0 + (n - f8), sizeof(Contact), "The collider contacts do not fit in memory");
      // `centre` is the collider's end-of-step centre relative to `new_origin`; `cb` is where it
      // stood at the start.
      const P3 centre = sub(col.centre, new_origin);
      const P3 cb = sub(centre, col.displacement);
      CapsuleFrame frame{};
      double offset = 0.0;
      if (col.kind == colliders::kCapsule) frame = capsule_frame(col, centre, cb, st);
      if (col.kind == colliders::kPlane) offset = dot(cb, col.axis_now);
      auto visit = [&](std::size_t i) {
        const P4& r = w.rows[i];
        // Rows whose fourth value is 0 get no contacts; the four-wide masks use the same test.
        if (r[3] == 0.0) return;
        const P3 x = xyz(w.start_rows[i]);
        PointAt pt{i, x, sub(xyz(r), x), 0.0};
        switch (col.kind) {
          case colliders::kSphere:
            pt.rho = widen ? radii[i] : 0.0;
            sphere(col, cb, pt, reach, w.contacts);
            break;
          case colliders::kBox:
            pt.rho = widen ? radii[i] : 0.0;
            box(col, cb, pt, reach, w.contacts);
            break;
          case colliders::kPlane:
            pt.rho = widen ? radii[i] : 0.0;
            plane(col, offset, pt, reach, w.contacts);
            break;
          default:
            pt.rho = radii[i];
            capsule(col, frame, centre, cb, pt, reach, w.contacts);
            break;
        }
      };
      std::size_t i = f8;
      // The lane masks only pre-select points. `visit` runs the full scalar test again and builds
      // the contact, and the leftover points run through the scalar loop.
      if (four && (col.kind == colliders::kSphere || col.kind == colliders::kBox)) {
        // Four points are tested side by side; the hits are then built one by one.
        const lanes::ContactConstants k{cb,
                                        col.displacement,
                                        {col.axis_now, col.frame_a, col.frame_b},
                                        {col.r0, col.r1, col.half_length},
                                        st.contact_margin,
                                        st.contact_margin_cap,
                                        widen};
        const bool is_sphere = col.kind == colliders::kSphere;
        for (; i + 4 <= n; i += 4) {
          const unsigned hits = is_sphere ? lanes::sphere_hits(&w.start_rows[i], &w.rows[i], &radii[i], k)
                                          : lanes::box_hits(&w.start_rows[i], &w.rows[i], &radii[i], k);
          for (unsigned l = 0; l < 4; ++l)
            if ((hits >> l) & 1u) visit(i + l);
        }
      }
      for (; i < n; ++i) visit(i);
    }
    // A range is recorded only when the collider added contacts; it carries the collider's
    // friction to the contact pass.
    if (w.contacts.size() > k0) w.contact_ranges.push_back({k0, w.contacts.size(), col.friction});
  }
}

void contact_pass(std::span<P4> rows, std::span<const P4> start_rows, std::span<const Contact> contacts,
                  std::span<const ContactRange> ranges, const SolverSettings& st, std::span<const double> radii) {
  for (const ContactRange& range : ranges) {
    const double mu = range.friction;
    for (std::size_t k = range.start; k < range.end; ++k) {
      const Contact& c = contacts[k];
      const std::size_t i = c.point;
      P3 p = xyz(rows[i]);
      const double d = dot(sub(p, c.surface_point), c.normal);
      double push = max_num(-d, 0.0);
      if (st.radius_weight > 0.0) push = push + max_num(0.0, radii[i] - (d + push)) * st.radius_weight;
      if (push == 0.0) continue;
      p = add(p, scale(push, c.normal));
      if (mu > 0.0) {
        const P3 u = sub(sub(p, xyz(start_rows[i])), c.motion);
        const P3 ut = sub(u, scale(dot(u, c.normal), c.normal));
        const double uu = dot(ut, ut);
        if (uu > 0.0) {
          const double limit = min_num(push * mu, st.friction_cap);
          const double ul = std::sqrt(uu);
          const double s = min_num(limit, ul);
          p = {p[0] - s * ut[0] / ul, p[1] - s * ut[1] / ul, p[2] - s * ut[2] / ul};
        }
      }
      set_xyz(rows[i], p);
    }
  }
}

}  // namespace vh::solver
