// The four-wide routines of the solver passes (see lanes.hpp). Built for AVX2 by function
// attribute and chosen at run time; without AVX2 the one-item code runs.
#include "simulation/solver/lanes.hpp"

#include <atomic>

#include "core/errors.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
// On x86-64 the AVX2 bodies are built. On other targets every lane routine faults and `enabled()`
// is false, so callers that check it never reach them.
#define VH_SOLVER_LANES 1
#else
#define VH_SOLVER_LANES 0
#endif

namespace vh::solver::lanes {
namespace {

// A run-time switch that starts on. Relaxed order is enough because no other data is published
// through it.
std::atomic<bool> g_switched_on{true};

bool cpu_has_avx2() {
#if VH_SOLVER_LANES
  // A function-local static, so the CPU query runs once and its initialisation is thread-safe.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace

// Both conditions must hold, so `set_enabled(true)` cannot turn the lanes on for a CPU without
// AVX2.
bool enabled() { return cpu_has_avx2() && g_switched_on.load(std::memory_order_relaxed); }
void set_enabled(bool on) { g_switched_on.store(on, std::memory_order_relaxed); }

#if VH_SOLVER_LANES
namespace {

// The target attribute lets these functions use AVX2 without building the whole file for it.
// Calling them on a CPU without AVX2 would execute unsupported instructions, hence the `enabled()`
// gate.
#define VH_AVX2 __attribute__((target("avx2")))

using V = __m256d;

// Four rows in column form: each member holds one component of rows 0 to 3 in lanes 0 to 3.
struct Rows4 {
  V x, y, z, w;
};

// Four rows of four values as their four columns (and back: the transpose is its own inverse).
VH_AVX2 inline Rows4 transpose(V r0, V r1, V r2, V r3) {
  // The unpacks interleave row pairs within each 128-bit half; permute 0x20 joins the low halves
  // and 0x31 the high halves. For example, rows (a0 a1 a2 a3) to (d0 d1 d2 d3) give x = (a0 b0 c0
  // d0).
  const V t0 = _mm256_unpacklo_pd(r0, r1);
  const V t1 = _mm256_unpackhi_pd(r0, r1);
  const V t2 = _mm256_unpacklo_pd(r2, r3);
  const V t3 = _mm256_unpackhi_pd(r2, r3);
  return {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
          _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
}
VH_AVX2 inline Rows4 load_rows(const P4* r) {
  return transpose(_mm256_loadu_pd(r[0].data()), _mm256_loadu_pd(r[1].data()), _mm256_loadu_pd(r[2].data()),
                   _mm256_loadu_pd(r[3].data()));
}
// Reads the four rows at `idx[0..3]`, which may be scattered and may repeat.
VH_AVX2 inline Rows4 gather_rows(const P4* rows, const std::size_t* idx) {
  return transpose(_mm256_loadu_pd(rows[idx[0]].data()), _mm256_loadu_pd(rows[idx[1]].data()),
                   _mm256_loadu_pd(rows[idx[2]].data()), _mm256_loadu_pd(rows[idx[3]].data()));
}
// Writes in lane order, so when two indices repeat, the higher lane's row stands.
VH_AVX2 inline void scatter_rows(P4* rows, const std::size_t* idx, const Rows4& v) {
  const Rows4 t = transpose(v.x, v.y, v.z, v.w);
  _mm256_storeu_pd(rows[idx[0]].data(), t.x);
  _mm256_storeu_pd(rows[idx[1]].data(), t.y);
  _mm256_storeu_pd(rows[idx[2]].data(), t.z);
  _mm256_storeu_pd(rows[idx[3]].data(), t.w);
}
VH_AVX2 inline void store_rows(P4* r, const Rows4& v) {
  const Rows4 t = transpose(v.x, v.y, v.z, v.w);
  _mm256_storeu_pd(r[0].data(), t.x);
  _mm256_storeu_pd(r[1].data(), t.y);
  _mm256_storeu_pd(r[2].data(), t.z);
  _mm256_storeu_pd(r[3].data(), t.w);
}

VH_AVX2 inline V splat(double v) { return _mm256_set1_pd(v); }
VH_AVX2 inline V add(V a, V b) { return _mm256_add_pd(a, b); }
VH_AVX2 inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
VH_AVX2 inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
VH_AVX2 inline V div(V a, V b) { return _mm256_div_pd(a, b); }
VH_AVX2 inline V sqrt(V a) { return _mm256_sqrt_pd(a); }
// The ordered compares are false when either side is NaN, so masks built from gt, ge, lt and le
// leave NaN lanes out.
VH_AVX2 inline V gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
VH_AVX2 inline V ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
VH_AVX2 inline V lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
VH_AVX2 inline V le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
VH_AVX2 inline V ne(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NEQ_UQ); }  // NaN is unequal
// All ones exactly in lanes where `a` is NaN.
VH_AVX2 inline V nan_lanes(V a) { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
VH_AVX2 inline V both(V a, V b) { return _mm256_and_pd(a, b); }
// mask ? a : b
VH_AVX2 inline V pick(V mask, V a, V b) { return _mm256_blendv_pd(b, a, mask); }
// max_num / min_num of solver.hpp lane by lane.
VH_AVX2 inline V max_num(V a, V b) { return pick(_mm256_or_pd(gt(b, a), nan_lanes(a)), b, a); }
// Takes b when b < a or a is NaN. So min_num(NaN, 2) is 2 and min_num(1, NaN) is 1, matching the
// scalar rule that a NaN bound is ignored.
VH_AVX2 inline V min_num(V a, V b) { return pick(_mm256_or_pd(lt(b, a), nan_lanes(a)), b, a); }
// Flips only the sign bit, so neg(0) is -0; abs clears that bit.
VH_AVX2 inline V neg(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
VH_AVX2 inline V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }

struct Vec3 {
  V x, y, z;
};
VH_AVX2 inline V dot(const Vec3& a, const Vec3& b) { return add(add(mul(a.x, b.x), mul(a.y, b.y)), mul(a.z, b.z)); }
VH_AVX2 inline Vec3 splat3(const P3& p) { return {splat(p[0]), splat(p[1]), splat(p[2])}; }
VH_AVX2 inline Vec3 sub3(const Vec3& a, const Vec3& b) { return {sub(a.x, b.x), sub(a.y, b.y), sub(a.z, b.z)}; }
VH_AVX2 inline Vec3 add3(const Vec3& a, const Vec3& b) { return {add(a.x, b.x), add(a.y, b.y), add(a.z, b.z)}; }
VH_AVX2 inline Vec3 scale3(V s, const Vec3& a) { return {mul(s, a.x), mul(s, a.y), mul(s, a.z)}; }
VH_AVX2 inline Vec3 pick3(V m, const Vec3& a, const Vec3& b) { return {pick(m, a.x, b.x), pick(m, a.y, b.y), pick(m, a.z, b.z)}; }

// The start points, their predicted motion, radii and the mask of points with w not 0.
struct Points4 {
  // x: start positions; m: predicted minus start.
  Vec3 x, m;
  // rho: radii or 0; live: all ones where the predicted row's fourth value is not 0.
  V rho, live;
};
VH_AVX2 inline Points4 contact_points(const P4* start, const P4* predicted, const double* radii, bool widen) {
  const Rows4 s = load_rows(start);
  const Rows4 p = load_rows(predicted);
  return {{s.x, s.y, s.z},
          {sub(p.x, s.x), sub(p.y, s.y), sub(p.z, s.z)},
          widen ? _mm256_loadu_pd(radii) : splat(0.0),
          ne(p.w, splat(0.0))};
}
// The lane form of the scalar Reach. A NaN cap leaves approach + margin, and a NaN sum gives the
// cap.
VH_AVX2 inline V reach(V approach, const ContactConstants& k) {
  return min_num(add(approach, splat(k.margin)), splat(k.margin_cap));
}

}  // namespace

// Solves constraints g0 to g0+3 of `set`. The correction factor is c = (rest - length) / length,
// using 1/length from the square root of a reciprocal floored at 1e-30. Positive c (too short)
// takes `compression`, otherwise `tension`. Lanes with a squared length under 1e-10, or a first
// point whose fourth value is not above 0, do nothing. Example: rest 1, length 0.8, stiffness 1
// gives c = 0.25. Each end moves by 0.125 of the difference vector, 0.1 apart, back to length 1.
VH_AVX2 void distance_group(P4* rows, const ConstraintSet& set, std::size_t g0, bool held, double tension,
                            double compression) {
  const std::size_t* fi = set.first.data() + g0;
  const std::size_t* si = set.second.data() + g0;
  const Rows4 a = gather_rows(rows, fi);
  const Rows4 b = gather_rows(rows, si);
  const V dx = sub(b.x, a.x), dy = sub(b.y, a.y), dz = sub(b.z, a.z);
  const V e = add(add(mul(dx, dx), mul(dy, dy)), mul(dz, dz));
  const V valid = both(ge(e, splat(1e-10)), gt(a.w, splat(0.0)));
  const V inv = sqrt(div(splat(1.0), max_num(e, splat(1e-30))));
  const V c = mul(sub(_mm256_loadu_pd(set.rest.data() + g0), mul(e, inv)), inv);
  const V k = pick(gt(c, splat(0.0)), splat(compression), splat(tension));
  V f = pick(valid, mul(k, c), splat(0.0));
  // A held constraint moves only the first point, by the full correction.
  if (held) {
    scatter_rows(rows, fi, {sub(a.x, mul(f, dx)), sub(a.y, mul(f, dy)), sub(a.z, mul(f, dz)), a.w});
    return;
  }
  f = mul(f, splat(0.5));
  const Rows4 nb{add(b.x, mul(f, dx)), add(b.y, mul(f, dy)), add(b.z, mul(f, dz)), b.w};
  const Rows4 na{sub(a.x, mul(f, dx)), sub(a.y, mul(f, dy)), sub(a.z, mul(f, dz)), a.w};
  // `b` is written before `a`: if one lane's first point is another lane's second, the `a` write
  // stands.
  scatter_rows(rows, si, nb);
  scatter_rows(rows, fi, na);
}

// Anchors are taken relative to `origin`, and `g` is the distance each point may stray. Friction
// fades with horizontal speed (x and z only): 1 - h * speed_fade / (100 dt), floored at 0. With a
// non-positive dt it is 1 only when h is 0. It also fades with distance. Example for the travel
// pull: d 2, g 1 and stiffness 1 give t 0.5, leaving the point 1 from the anchor. The spring then
// closes a fraction s of what is left.
VH_AVX2 void anchor_four(P4* rows, const P4* start, const P4* anchors, const P4* anchors_prev, const double* travel,
                         const double* distances, const double* springs, const AnchorConstants& k) {
  const Rows4 p0 = load_rows(rows);
  const Rows4 an = load_rows(anchors);
  const V ax = sub(an.x, splat(k.origin[0])), ay = sub(an.y, splat(k.origin[1])), az = sub(an.z, splat(k.origin[2]));
  const V g = mul(_mm256_loadu_pd(travel), splat(k.travel_scale));
  const V zero = splat(0.0), one = splat(1.0);
  V px = p0.x, py = p0.y, pz = p0.z;
  if (k.friction) {
    const Rows4 st = load_rows(start);
    const Rows4 ap = load_rows(anchors_prev);
    const V ux = sub(sub(px, st.x), sub(an.x, ap.x));
    const V uy = sub(sub(py, st.y), sub(an.y, ap.y));
    const V uz = sub(sub(pz, st.z), sub(an.z, ap.z));
    const V h = sqrt(add(mul(ux, ux), mul(uz, uz)));
    V f;
    if (k.positive_dt) {
      f = max_num(zero, sub(one, div(mul(h, splat(k.speed_fade)), splat(100.0 * k.dt))));
    } else {
      f = pick(gt(mul(h, h), zero), zero, one);
    }
    const V dist = _mm256_loadu_pd(distances);
    f = mul(f, max_num(zero, sub(one, mul(mul(splat(0.1), dist), splat(k.distance_fade)))));
    px = sub(px, mul(mul(f, splat(k.friction_h)), ux));
    py = sub(py, mul(mul(f, splat(k.friction_v)), uy));
    pz = sub(pz, mul(mul(f, splat(k.friction_h)), uz));
  }
  V s;
  if (k.from_distances) {
    s = mul(max_num(zero, sub(one, mul(_mm256_loadu_pd(distances), splat(k.spring_falloff)))), splat(k.spring_strength));
  } else {
    s = _mm256_loadu_pd(springs);
  }
  const V dx = sub(ax, px), dy = sub(ay, py), dz = sub(az, pz);
  const V d = sqrt(add(add(mul(dx, dx), mul(dy, dy)), mul(dz, dz)));
  const V t = pick(lt(g, d), mul(sub(one, div(g, d)), splat(k.travel_stiffness)), zero);
  const V qx = add(px, mul(t, dx)), qy = add(py, mul(t, dy)), qz = add(pz, mul(t, dz));
  // A point whose allowed travel is 0 or less is set exactly on its anchor. The fourth column is
  // always written back unchanged.
  const V pin = le(g, zero);
  store_rows(rows, {pick(pin, ax, add(qx, mul(s, sub(ax, qx)))), pick(pin, ay, add(qy, mul(s, sub(ay, qy)))),
                    pick(pin, az, add(qz, mul(s, sub(az, qz)))), p0.w});
}

// `depth` is how far the point lies behind the anchor's surface along the normal, less a scaled
// penetration allowance. Push is the depth times `surface_push`, plus `radius_weight` times how
// much of the radius is still inside. For example, depth -0.01 and radius 0.03 give 0.02 times
// `radius_weight`.
VH_AVX2 void surface_four(P4* rows, const P4* start, const P4* anchors, const P4* anchors_prev, const P4* normals,
                          const double* radii, const double* penetration, const SurfaceConstants& k) {
  const Rows4 p0 = load_rows(rows);
  const Rows4 an = load_rows(anchors);
  const Rows4 nr = load_rows(normals);
  const V zero = splat(0.0);
  const V ax = sub(an.x, splat(k.origin[0])), ay = sub(an.y, splat(k.origin[1])), az = sub(an.z, splat(k.origin[2]));
  const V depth = sub(add(add(mul(sub(ax, p0.x), nr.x), mul(sub(ay, p0.y), nr.y)), mul(sub(az, p0.z), nr.z)),
                      mul(_mm256_loadu_pd(penetration), splat(k.penetration_scale)));
  const V r = k.radii ? _mm256_loadu_pd(radii) : zero;
  const V under = max_num(depth, zero);
  const V push = add(mul(under, splat(k.surface_push)),
                     mul(sub(max_num(add(depth, r), zero), under), splat(k.radius_weight)));
  const V moved = both(ne(p0.w, zero), ne(push, zero));
  // If no lane moves, the rows are left untouched and friction is skipped.
  if (_mm256_movemask_pd(moved) == 0) return;
  V px = add(p0.x, mul(push, nr.x)), py = add(p0.y, mul(push, nr.y)), pz = add(p0.z, mul(push, nr.z));
  if (k.friction) {
    const Rows4 st = load_rows(start);
    const Rows4 ap = load_rows(anchors_prev);
    const V ux = sub(sub(px, st.x), sub(an.x, ap.x));
    const V uy = sub(sub(py, st.y), sub(an.y, ap.y));
    const V uz = sub(sub(pz, st.z), sub(an.z, ap.z));
    const V un = add(add(mul(ux, nr.x), mul(uy, nr.y)), mul(uz, nr.z));
    const V tx = sub(ux, mul(un, nr.x)), ty = sub(uy, mul(un, nr.y)), tz = sub(uz, mul(un, nr.z));
    const V limit = mul(mul(push, splat(k.surface_push)), splat(k.surface_friction));
    const V uu = add(add(mul(tx, tx), mul(ty, ty)), mul(tz, tz));
    // `len` equals sqrt(uu). A zero tangent gives NaN here, so `over` is false and the zero
    // tangent is subtracted. Otherwise the tangent is removed whole, or by `limit` along it when
    // longer.
    const V len = mul(uu, sqrt(div(splat(1.0), uu)));
    const V over = gt(len, limit);
    px = pick(over, sub(px, div(mul(tx, limit), len)), sub(px, tx));
    py = pick(over, sub(py, div(mul(ty, limit), len)), sub(py, ty));
    pz = pick(over, sub(pz, div(mul(tz, limit), len)), sub(pz, tz));
  }
  // Lanes with no push, or with a fourth value of 0, keep their old position.
  store_rows(rows, {pick(moved, px, p0.x), pick(moved, py, p0.y), pick(moved, pz, p0.z), p0.w});
}

// The sphere's first test, four points at once; bit l of the result is set when point l may be
// hit. A zero distance makes n NaN, but `gt(dd, 0)` clears that lane. The sweep refinement is left
// to the scalar builder.
VH_AVX2 unsigned sphere_hits(const P4* start, const P4* predicted, const double* radii, const ContactConstants& k) {
  const Points4 pt = contact_points(start, predicted, radii, k.widen);
  const V zero = splat(0.0);
  const Vec3 d = sub3(pt.x, splat3(k.centre_before));
  const V dd = dot(d, d);
  const V dl = sqrt(dd);
  const Vec3 n{div(d.x, dl), div(d.y, dl), div(d.z, dl)};
  const V approach = add(max_num(zero, neg(dot(n, pt.m))), max_num(zero, dot(n, splat3(k.displacement))));
  const V hit = add(add(reach(approach, k), splat(k.half[0])), pt.rho);
  const V mask = both(both(pt.live, gt(dd, zero)), gt(mul(hit, hit), dd));
  return static_cast<unsigned>(_mm256_movemask_pd(mask));
}

// Both the inside and outside answers are computed in every lane and picked per lane. Ties, the
// sign at l = 0 and the zero normal all follow the scalar box.
VH_AVX2 unsigned box_hits(const P4* start, const P4* predicted, const double* radii, const ContactConstants& k) {
  const Points4 pt = contact_points(start, predicted, radii, k.widen);
  const V zero = splat(0.0), one = splat(1.0);
  const Vec3 cb = splat3(k.centre_before);
  const Vec3 ax[3] = {splat3(k.axes[0]), splat3(k.axes[1]), splat3(k.axes[2])};
  const V half[3] = {splat(k.half[0]), splat(k.half[1]), splat(k.half[2])};
  const Vec3 d = sub3(pt.x, cb);
  const V l[3] = {dot(d, ax[0]), dot(d, ax[1]), dot(d, ax[2])};
  V lc[3];
  for (int j = 0; j < 3; ++j) lc[j] = min_num(max_num(l[j], neg(half[j])), half[j]);
  const Vec3 off{sub(lc[0], l[0]), sub(lc[1], l[1]), sub(lc[2], l[2])};
  const V inside = lt(dot(off, off), splat(1e-7));
  // inside: the face of the smallest depth, ties to the lower axis
  V depth[3];
  for (int j = 0; j < 3; ++j) depth[j] = abs(sub(half[j], abs(l[j])));
  const V to1 = lt(depth[1], depth[0]);
  V dk = pick(to1, depth[1], depth[0]);
  V lk = pick(to1, l[1], l[0]);
  Vec3 axk = pick3(to1, ax[1], ax[0]);
  const V to2 = lt(depth[2], dk);
  dk = pick(to2, depth[2], dk);
  lk = pick(to2, l[2], lk);
  axk = pick3(to2, ax[2], axk);
  const Vec3 n_in = scale3(pick(gt(lk, zero), one, neg(one)), axk);
  const Vec3 q_in = add3(pt.x, scale3(dk, n_in));
  // outside: the box's closest point
  const Vec3 q_out = add3(add3(add3(cb, scale3(lc[0], ax[0])), scale3(lc[1], ax[1])), scale3(lc[2], ax[2]));
  const Vec3 g = sub3(pt.x, q_out);
  const V gg = dot(g, g);
  const V gl = sqrt(gg);
  const Vec3 n_out = pick3(gt(gg, zero), Vec3{div(g.x, gl), div(g.y, gl), div(g.z, gl)}, g);
  const Vec3 n = pick3(inside, n_in, n_out);
  const Vec3 q = pick3(inside, q_in, q_out);
  const V approach = add(max_num(zero, neg(dot(n, pt.m))), max_num(zero, dot(n, splat3(k.displacement))));
  const V hit = add(add(dot(sub3(q, pt.x), n), reach(approach, k)), pt.rho);
  return static_cast<unsigned>(_mm256_movemask_pd(both(pt.live, gt(hit, zero))));
}

// Lanes with a zero or NaN length give the zero vector, as the scalar `unit_or_zero` does.
VH_AVX2 inline Vec3 unit_or_zero(const Vec3& v) {
  const V vv = dot(v, v);
  const V l = sqrt(vv);
  const V some = gt(vv, splat(0.0));
  const V zero = splat(0.0);
  return {pick(some, div(v.x, l), zero), pick(some, div(v.y, l), zero), pick(some, div(v.z, l), zero)};
}
VH_AVX2 inline Vec3 cross3(const Vec3& a, const Vec3& b) {
  return {sub(mul(a.y, b.z), mul(a.z, b.y)), sub(mul(a.z, b.x), mul(a.x, b.z)), sub(mul(a.x, b.y), mul(a.y, b.x))};
}
// Corner `c` of four consecutive triangles, gathered from the rows they index.
VH_AVX2 inline Vec3 corner(const P4* rows, const AeroTriangle* tris, int c) {
  const std::size_t idx[4] = {tris[0][c], tris[1][c], tris[2][c], tris[3][c]};
  const Rows4 r = gather_rows(rows, idx);
  return {r.x, r.y, r.z};
}

// The per-triangle drag and lift of the scalar aero loop for triangles tris[0..3], written to
// out[0..3]. When two-sided, `drag_on` is all ones. Otherwise drag applies only where the cosine
// is at most 0.
VH_AVX2 void aero_forces_four(const P4* rows, const P4* start, const AeroTriangle* tris, const AeroConstants& k,
                              P3* out) {
  const V zero = splat(0.0);
  const Vec3 pa = corner(rows, tris, 0), pb = corner(rows, tris, 1), pc = corner(rows, tris, 2);
  const Vec3 sa = corner(start, tris, 0), sb = corner(start, tris, 1), sc = corner(start, tris, 2);
  const Vec3 nh = unit_or_zero(cross3(sub3(pb, pa), sub3(pc, pa)));
  const Vec3 air = splat3(k.air);
  const V three = splat(3.0);
  const Vec3 w{sub(div(sub(sub(sub(add(add(pa.x, pb.x), pc.x), sa.x), sb.x), sc.x), three), air.x),
               sub(div(sub(sub(sub(add(add(pa.y, pb.y), pc.y), sa.y), sb.y), sc.y), three), air.y),
               sub(div(sub(sub(sub(add(add(pa.z, pb.z), pc.z), sa.z), sb.z), sc.z), three), air.z)};
  const V ww = dot(w, w);
  const Vec3 wh = unit_or_zero(w);
  const V c = dot(nh, wh);
  const V kk = splat(k.k);
  const V drag_on = k.two_sided ? _mm256_castsi256_pd(_mm256_set1_epi64x(-1)) : le(c, zero);
  const V drag_size = mul(mul(neg(kk), abs(c)), ww);
  const Vec3 drag{pick(drag_on, mul(drag_size, wh.x), zero), pick(drag_on, mul(drag_size, wh.y), zero),
                  pick(drag_on, mul(drag_size, wh.z), zero)};
  const V phi = mul(c, add(div(mul(c, c), splat(6.0)), splat(1.0)));
  const V lift = pick(gt(phi, splat(1.0)), zero, mul(mul(mul(ww, splat(k.lift)), phi), kk));
  const Vec3 lh = unit_or_zero(sub3(scale3(c, wh), nh));
  const Vec3 f = add3(scale3(lift, lh), drag);
  // An aligned scratch space for `_mm256_store_pd` before the columns are split into points.
  alignas(32) double fx[4], fy[4], fz[4];
  _mm256_store_pd(fx, f.x);
  _mm256_store_pd(fy, f.y);
  _mm256_store_pd(fz, f.z);
  for (int l = 0; l < 4; ++l) out[l] = {fx[l], fy[l], fz[l]};
}

#else

// These bodies exist only so the calls link; `enabled()` is false here, so gated callers never run
// them.
void aero_forces_four(const P4*, const P4*, const AeroTriangle*, const AeroConstants&, P3*) {
  fault("no four-wide routines");
}
unsigned sphere_hits(const P4*, const P4*, const double*, const ContactConstants&) { fault("no four-wide routines"); }
unsigned box_hits(const P4*, const P4*, const double*, const ContactConstants&) { fault("no four-wide routines"); }

void distance_group(P4*, const ConstraintSet&, std::size_t, bool, double, double) { fault("no four-wide routines"); }
void anchor_four(P4*, const P4*, const P4*, const P4*, const double*, const double*, const double*,
                 const AnchorConstants&) {
  fault("no four-wide routines");
}
void surface_four(P4*, const P4*, const P4*, const P4*, const P4*, const double*, const double*,
                  const SurfaceConstants&) {
  fault("no four-wide routines");
}

#endif

}  // namespace vh::solver::lanes
