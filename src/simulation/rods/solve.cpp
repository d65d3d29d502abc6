// The constraint passes of one rod.
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "simulation/rods/rods.hpp"

namespace vh::rods {
namespace {

namespace F = RodPointFlags;
namespace V = RodValue;

double squared_length(const P3& v) { return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]; }

// The rows of one rod: its own positions and frames, the shared rows from its first point on.
struct Rod {
  P3* pos;
  Quat* frame;
  const P3* before;
  const std::uint8_t* flags;
  const RodPointValues* values;
  const Quat* turns;
  std::size_t count;

  // Stretch-shear of segment e: the segment's offset held at rest length along the end frame's z.
  void stretch_shear(std::size_t e) const {
    const std::uint8_t f = flags[e];
    if (!(f & F::kConstrained)) return;
    const bool start_moves = !(f & F::kStartFixed);
    const bool end_moves = !(f & F::kEndFixed);
    const double w1 = start_moves ? 1.0 : 0.0;
    const double w2 = end_moves ? 1.0 : 0.0;
    const double l = values[e][V::kRestLength];
    const double wq = values[e][V::kFrameWeight];
    P3& pa = pos[e - 1];
    P3& pb = pos[e];
    const Quat q = frame[e];
    const P3 axis = quat_d3(q);
    const double den = ((4.0 * l) * l * wq + w1) + w2;
    P3 c;
    for (int a = 0; a < 3; ++a) c[a] = ((pb[a] - pa[a]) - l * axis[a]) / den;
    // A point of weight 0 stays exactly where it is (also when den is 0 and c not finite).
    if (start_moves)
      for (int a = 0; a < 3; ++a) pa[a] = pa[a] + c[a];
    if (end_moves)
      for (int a = 0; a < 3; ++a) pb[a] = pb[a] - c[a];
    const double gw = (2.0 * l) * wq;
    const Quat g{gw * c[0], gw * c[1], gw * c[2], 0.0};
    const Quat r = quat_mul(quat_mul(g, q), Quat{0.0, 0.0, -1.0, 0.0});
    frame[e] = quat_normalize(Quat{q[0] + r[0], q[1] + r[1], q[2] + r[2], q[3] + r[3]});
  }

  // Bend-twist of segment e: the frames' relative turn pulled toward the rest Darboux quaternion.
  void bend_twist(std::size_t e) const {
    const std::uint8_t f = flags[e];
    if (!(f & F::kConstrained)) return;
    const Quat qa = frame[e - 1];
    const Quat qb = frame[e];
    const Quat w = quat_mul(quat_conj(qa), qb);
    const Quat& w0 = turns[e];
    double plus = 0.0, minus = 0.0;
    for (int i = 0; i < 4; ++i) {
      const double p = w[i] + w0[i];
      const double m = w[i] - w0[i];
      plus = i == 0 ? p * p : plus + p * p;
      minus = i == 0 ? m * m : minus + m * m;
    }
    const double s = plus > minus ? 1.0 : -1.0;  // a tie or a NaN gives -1
    const double b = values[e][V::kBend];
    const double t = values[e][V::kTwist];
    const Quat d{(w[0] - s * w0[0]) * b, (w[1] - s * w0[1]) * b, (w[2] - s * w0[2]) * t, 0.0};
    double scale = 2.0;
    if (!(f & F::kStartFixed)) {
      const Quat r = quat_mul(qb, d);
      frame[e - 1] = quat_normalize(Quat{qa[0] + r[0], qa[1] + r[1], qa[2] + r[2], qa[3] + r[3]});
      scale = 1.0;
    }
    const Quat r = quat_mul(qa, d);
    frame[e] = quat_normalize(Quat{qb[0] - scale * r[0], qb[1] - scale * r[1], qb[2] - scale * r[2],
                                   qb[3] - scale * r[3]});
  }

  // Length limit of point u: the stretch beyond the rest length shrunk by the stiffness; a
  // segment beyond its maximum collapses to 1e-6 (the next stretch-shear lays it out again).
  void length_limit(std::size_t u) const {
    const std::uint8_t f = flags[u];
    if (!(f & F::kFree)) return;
    const double rest = values[u][V::kRestLength];
    const double most = (f & F::kDoubleMax) ? 2.0 * rest : values[u][V::kMaxLength];
    const P3& pa = pos[u - 1];
    P3& pb = pos[u];
    const P3 d{pa[0] - pb[0], pa[1] - pb[1], pa[2] - pb[2]};
    const double t = std::sqrt(squared_length(d));
    double m;
    if (t > most) {
      m = t - 1e-6;
    } else {
      const double stretch = t - rest;
      m = (stretch > 0.0 ? stretch : 0.0) * values[u][V::kLimitStiffness];  // NaN gives 0
    }
    if (t > 1e-6)
      for (int a = 0; a < 3; ++a) pb[a] = pb[a] + (m * d[a]) / t;
  }

  // Contact of point u with one capsule: pushed out to the surface along the normal, then the
  // tangential motion relative to the capsule's surface motion reduced by friction.
  // Returns whether the point was moved.
  bool capsule_contact(std::size_t u, const RodCapsule& cap) const {
    if (!(flags[u] & F::kFree)) return false;
    P3& p = pos[u];
    const double length = cap.length > 0.0 ? cap.length : 0.0;  // negative or NaN: a sphere around A
    const P3 e{p[0] - cap.start[0], p[1] - cap.start[1], p[2] - cap.start[2]};
    double s = (e[0] * cap.axis[0] + e[1] * cap.axis[1]) + e[2] * cap.axis[2];
    s = s > 0.0 ? s : 0.0;  // NaN gives 0
    s = s < length ? s : length;
    const P3 c{cap.start[0] + s * cap.axis[0], cap.start[1] + s * cap.axis[1], cap.start[2] + s * cap.axis[2]};
    const P3 d{p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    const double dd = squared_length(d);
    const double r = values[u][V::kRadius] + cap.radius;
    // Most points are far outside: dd above r² with a margin far beyond the rounding of dd, r²
    // and the root means dist >= r, so the root is not taken. (Only for r > 1e-6: a smaller r
    // never pushes a finite point, and r² cannot underflow there.)
    if (r > 1e-6 && dd > (r * r) * (1.0 + 1e-12)) return false;
    const double dist = std::sqrt(dd);
    if (dist <= 1e-6 || dist >= r) return false;
    const P3 n{d[0] / dist, d[1] / dist, d[2] / dist};
    P3 h{c[0] + r * n[0], c[1] + r * n[1], c[2] + r * n[2]};
    const double mu = values[u][V::kFriction];
    if (mu > 0.0) {
      const P3& b = before[u];
      const P3 arm{h[0] - cap.start[0], h[1] - cap.start[1], h[2] - cap.start[2]};
      const P3& w = cap.spin;
      const P3 swept{w[1] * arm[2] - w[2] * arm[1], w[2] * arm[0] - w[0] * arm[2], w[0] * arm[1] - w[1] * arm[0]};
      P3 sl;
      for (int a = 0; a < 3; ++a) sl[a] = ((h[a] - b[a]) - cap.motion[a]) - swept[a];
      const double along = (sl[0] * n[0] + sl[1] * n[1]) + sl[2] * n[2];
      P3 tangent;
      for (int a = 0; a < 3; ++a) tangent[a] = sl[a] - along * n[a];
      const double m = std::sqrt(squared_length(tangent));
      if (m > 1e-6) {
        double k = (mu * ((r + values[u][V::kFrictionDepth]) - dist)) / m;
        k = k < 1.0 ? k : 1.0;  // NaN gives 1
        for (int a = 0; a < 3; ++a) h[a] = h[a] - k * tangent[a];
      }
    }
    p = h;
    return true;
  }
};

// A box around a rod's free points, to pass over the capsules that no free point can reach
// without testing them point by point. Usable only while every coordinate in it is finite.
struct Box {
  P3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::infinity()};
  P3 hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()};
  bool usable = true;

  void add(const P3& p) {
    for (int a = 0; a < 3; ++a) {
      if (!std::isfinite(p[a])) usable = false;
      lo[a] = p[a] < lo[a] ? p[a] : lo[a];
      hi[a] = p[a] > hi[a] ? p[a] : hi[a];
    }
  }

  // True when every point in the box is surely at least `reach` from the capsule's segment, as
  // the contact computes it (so the contact would leave each free point alone): the distance
  // between the box and the segment's box exceeds reach with margins far beyond the rounding of
  // the contact's closest point, difference and root. Non-finite capsule values give false.
  bool out_of_reach(const RodCapsule& cap, double reach) const {
    if (!usable || !(reach == reach)) return false;
    const double length = cap.length > 0.0 ? cap.length : 0.0;
    if (!std::isfinite(length) || !std::isfinite(cap.radius)) return false;
    double gap2 = 0.0;
    for (int a = 0; a < 3; ++a) {
      const double start = cap.start[a], axis = cap.axis[a];
      if (!std::isfinite(start) || !std::isfinite(axis)) return false;
      const double end = start + length * axis;
      const double slack = 1e-12 * ((std::fabs(start) + std::fabs(end)) + 1.0);
      const double clo = (start < end ? start : end) - slack;
      const double chi = (start < end ? end : start) + slack;
      const double gap = lo[a] > chi ? lo[a] - chi : (clo > hi[a] ? clo - hi[a] : 0.0);
      gap2 = gap2 + gap * gap;
    }
    const double r = reach > 0.0 ? reach : 0.0;
    return gap2 > (r * r) * (1.0 + 1e-9);
  }
};

// One rod of a group with what its solve keeps: its rows, iterations, the largest collision
// radius of a free point (NaN when one is NaN: then no box test) and whether it collides at all.
struct RodRun {
  Rod rod;
  std::uint64_t iterations;
  double most_radius;
  bool collide;
};

RodRun rod_run(const RodSpan& span, const RodShared& shared) {
  const std::size_t total = shared.flags.size();
  VH_ASSERT(span.first <= total && span.count <= total - span.first && shared.before.size() == total &&
                shared.values.size() == total && shared.turns.size() == total,
            "a rod's span reaches past the shared rows");
  RodRun r{Rod{span.positions, span.frames, shared.before.data() + span.first, shared.flags.data() + span.first,
               shared.values.data() + span.first, shared.turns.data() + span.first, span.count},
           span.iterations, -std::numeric_limits<double>::infinity(), false};
  bool any_free = false;
  for (std::size_t u = 0; u < span.count; ++u) {
    if (!(r.rod.flags[u] & F::kFree)) continue;
    any_free = true;
    const double v = r.rod.values[u][V::kRadius];
    r.most_radius = (v != v || r.most_radius != r.most_radius) ? std::numeric_limits<double>::quiet_NaN()
                                                                : (v > r.most_radius ? v : r.most_radius);
  }
  r.collide = any_free && !shared.capsules.empty();
  return r;
}

// The capsule sweep of one rod: capsule by capsule, point by point, passing over the capsules
// out of the reach of the box around its free points.
void capsule_sweep(const RodRun& run, std::span<const RodCapsule> capsules) {
  const Rod& rod = run.rod;
  Box box;
  for (std::size_t u = 0; u < rod.count; ++u)
    if (rod.flags[u] & F::kFree) box.add(rod.pos[u]);
  for (const RodCapsule& row : capsules) {
    const RodCapsule cap = row;  // a local copy: the position writes cannot alias it
    if (box.out_of_reach(cap, run.most_radius + cap.radius)) continue;
    for (std::size_t u = 0; u < rod.count; ++u)
      if (rod.capsule_contact(u, cap)) box.add(rod.pos[u]);  // the box keeps holding every free point
  }
}

// Up to kGroup rods relaxed in lockstep: each step of a sweep is taken for every rod of the group
// before the next, so that the independent chains of different rods stand side by side for the
// processor. Every rod still runs exactly its own sequence of passes (the rods share nothing
// they write), so the results are those of one rod at a time.
constexpr std::size_t kGroup = 4;

void solve_group(RodRun* runs, std::size_t k, const RodShared& shared) {
  std::uint64_t most_iterations = 0;
  std::size_t most_count = 0;
  for (std::size_t l = 0; l < k; ++l) {
    most_iterations = runs[l].iterations > most_iterations ? runs[l].iterations : most_iterations;
    most_count = runs[l].rod.count > most_count ? runs[l].rod.count : most_count;
  }
  for (std::uint64_t it = 0; it < most_iterations; ++it) {
    // The rods still iterating, in group order.
    RodRun* live[kGroup];
    std::size_t m = 0;
    for (std::size_t l = 0; l < k; ++l)
      if (it < runs[l].iterations) live[m++] = &runs[l];
    for (std::size_t e = 1; e < most_count; e += 2)
      for (std::size_t l = 0; l < m; ++l)
        if (e < live[l]->rod.count) live[l]->rod.stretch_shear(e);
    for (std::size_t e = 2; e < most_count; e += 2)
      for (std::size_t l = 0; l < m; ++l)
        if (e < live[l]->rod.count) live[l]->rod.stretch_shear(e);
    for (std::size_t e = 2; e < most_count; e += 2)
      for (std::size_t l = 0; l < m; ++l)
        if (e < live[l]->rod.count) live[l]->rod.bend_twist(e);
    for (std::size_t e = 1; e < most_count; e += 2)
      for (std::size_t l = 0; l < m; ++l)
        if (e < live[l]->rod.count) live[l]->rod.bend_twist(e);
    for (std::size_t u = 1; u < most_count; ++u)
      for (std::size_t l = 0; l < m; ++l)
        if (u < live[l]->rod.count) live[l]->rod.length_limit(u);
    for (std::size_t l = 0; l < m; ++l)
      if (live[l]->collide) capsule_sweep(*live[l], shared.capsules);
  }
}

}  // namespace

void solve_rod(const RodSpan& span, const RodShared& shared) {
  if (span.iterations == 0) return;
  RodRun run = rod_run(span, shared);
  solve_group(&run, 1, shared);
}

void solve_rods(std::span<const RodSpan> spans, const RodShared& shared) {
  for (std::size_t g = 0; g < spans.size(); g += kGroup) {
    RodRun runs[kGroup];
    std::size_t k = 0;
    for (std::size_t i = g; i < spans.size() && i < g + kGroup; ++i)
      if (spans[i].iterations != 0 && spans[i].count != 0) runs[k++] = rod_run(spans[i], shared);
    solve_group(runs, k, shared);
  }
}

}  // namespace vh::rods
