/*
 * For each view direction in turn, every face with a non-negative part is probed on the worker
 * pool. A probe drops faces turned away from the eye and faces with no quick spot that is
 * uncovered and has skin more than `least` behind it. It then takes depth samples and, for parts
 * with a positive width, requires four width probes around some positive sample to hit a flagged
 * face with skin behind it. Per-face records go into a shared vector, one slot per face, and are
 * merged serially in face order, so the maxima and sums do not depend on the thread count.
 */
#include "fit/skin/search.hpp"

#include <cmath>

#include "core/parallel.hpp"

namespace vh::through_skin {
namespace {

inline double dot3(const P3& a, const P3& b) noexcept { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline P3 cross3(const P3& a, const P3& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline P3 sub3(const P3& a, const P3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
// p + s * d, per coordinate.
inline P3 along(const P3& p, double s, const P3& d) noexcept {
  return {p[0] + s * d[0], p[1] + s * d[1], p[2] + s * d[2]};
}
inline P3 blend(const Corners& c, const P3& w) noexcept {
  P3 out;
  for (int i = 0; i < 3; ++i) out[i] = (c[0][i] * w[0] + c[1][i] * w[1]) + c[2][i] * w[2];
  return out;
}
inline P3 scaled(const P3& a, double s) noexcept { return {a[0] * s, a[1] * s, a[2] * s}; }

// The two searchable triangle sets (every face and only the skin faces), the per-face `wrong`
// flags and the start distance of the width probes, shared read-only by all workers.
struct Scene {
  ProbeScene probe;
  // Indexed by triangle numbers of the all-faces hierarchy, which follow mesh order.
  std::span<const bool> wrong;
  double far;
};

// One face in one view; when `found` is false the face adds nothing to either output.
struct Record {
  bool found = false;
  double value = 0.0;
  // Projected area times the fraction of depth samples that came out positive.
  double share = 0.0;
};

// A point is covered when the ray toward the eye meets a face turned toward the eye.
bool covered(const Scene& s, const P3& p, const P3& d) {
  // The origin is moved `off` toward the eye, so the ray does not hit the face the point lies on.
  P3 o = along(p, s.probe.off, d);
  return bvh_nearest_hit(*s.probe.all, o, d, d, s.probe.off).has_value();
}

bool spot_passes(const Scene& s, const P3& p, const P3& d, const P3& back) {
  if (covered(s, p, d)) return false;
  // The point passes when nothing covers it and the first skin face behind it lies farther than
  // `least` and at a positive distance.
  P3 o = along(p, -s.probe.off, d);
  const auto h = bvh_nearest_hit(*s.probe.skin, o, back, d, s.probe.off);
  return h && h->distance > s.probe.least && h->distance > 0.0;
}

// Looked at from `far` in front, B shows a flagged face first, with skin more than `least` behind it.
bool width_probe_passes(const Scene& s, const P3& b, const P3& d, const P3& back) {
  const P3 start = along(b, s.far, d);
  P3 o = start;
  const auto h1 = bvh_nearest_hit(*s.probe.all, o, back, d, s.probe.off);
  if (!h1 || !s.wrong[h1->triangle]) return false;
  // Adding `off` puts the second origin just past the flagged face, so the skin search does not
  // stop on that face again.
  const double t1 = h1->distance + s.probe.off;
  P3 o2{start[0] - d[0] * t1, start[1] - d[1] * t1, start[2] - d[2] * t1};
  const auto h2 = bvh_nearest_hit(*s.probe.skin, o2, back, d, s.probe.off);
  return h2 && h2->distance > s.probe.least;
}

Record probe_face(const ThroughSkinInput& in, const Scene& s, const Corners& c, std::int64_t part,
                  const ViewFrame& f, vec<double>& g) {
  Record r;
  const P3& d = f.d;
  const P3 back{-d[0], -d[1], -d[2]};
  // Signed projected area, positive when the corner order faces along d; e.g. corners (0,0,0),
  // (1,0,0), (0,1,0) with d = (0,0,1) give 0.5.
  const double area = 0.5 * dot3(cross3(sub3(c[1], c[0]), sub3(c[2], c[0])), d);
  if (area <= 0.0) return r;
  bool seen = false;
  // One passing spot is enough, so the loop stops at the first one.
  for (const P3& w : in.spots)
    if (spot_passes(s, blend(c, w), d, back)) {
      seen = true;
      break;
    }
  if (!seen) return r;
  const std::size_t nf = in.fine.size();
  // `g` is the worker's scratch, reused from face to face.
  g.resize(nf);
  for (std::size_t m = 0; m < nf; ++m) g[m] = skin_depth_probe(s.probe, blend(c, in.fine[m]), d);
  const double h = in.wide[static_cast<std::size_t>(part)] * 0.5;
  if (h > 0.0) {
    bool ok = false;
    // Width holds when, for some positive depth sample, all four points h away along +u, -u, +v
    // and -v pass; NaN or non-positive samples are never tried.
    for (std::size_t m = 0; m < nf && !ok; ++m) {
      if (!(g[m] > 0.0)) continue;
      const P3 q = blend(c, in.fine[m]);
      ok = width_probe_passes(s, along(q, h, f.u), d, back) && width_probe_passes(s, along(q, -h, f.u), d, back) &&
           width_probe_passes(s, along(q, h, f.v), d, back) && width_probe_passes(s, along(q, -h, f.v), d, back);
    }
    if (!ok) return r;
  }
  // Starting at 0 keeps negative and NaN depths from raising the value; e.g. area 0.5 with 2 of 4
  // samples positive gives share 0.25.
  double value = 0.0;
  std::size_t count = 0;
  for (double x : g) {
    if (x > value) value = x;
    if (x > 0.0) ++count;
  }
  r.found = true;
  r.value = value;
  // No depth samples: nothing is counted (rather than 0 / 0).
  r.share = nf == 0 ? 0.0 : (area * static_cast<double>(count)) / static_cast<double>(nf);
  return r;
}

}  // namespace

ViewFrame view_frame(const P3& row) noexcept {
  ViewFrame f;
  const double s = 1.0 / std::sqrt((row[0] * row[0] + row[1] * row[1]) + row[2] * row[2]);
  f.d = scaled(row, s);
  const P3& d = f.d;
  // y x d written out, which is (d2, 0, -d0); for d = (0,0,1) it gives u = (1,0,0).
  P3 u{d[2] * 1.0 - d[1] * 0.0, d[0] * 0.0 - d[2] * 0.0, d[1] * 0.0 - d[0] * 1.0};
  double len = std::sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]);
  if (len == 0.0) {  // along the y axis: z x d instead
    // z x d is (-d1, d0, 0); for d = (0,1,0) it gives u = (-1,0,0).
    u = {0.0 * d[2] - 1.0 * d[1], 1.0 * d[0] - 0.0 * d[2], 0.0 * d[1] - 0.0 * d[0]};
    len = std::sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]);
  }
  f.u = scaled(u, 1.0 / len);
  const P3& n = f.u;
  // v = d x u, a unit vector because d and u are orthonormal; d = (0,0,1), u = (1,0,0) give v =
  // (0,1,0).
  f.v = {d[1] * n[2] - d[2] * n[1], d[2] * n[0] - n[2] * d[0], n[1] * d[0] - n[0] * d[1]};
  return f;
}

ThroughSkinResult find_faces_through_skin(const ThroughSkinInput& in) {
  const std::size_t t = in.triangles.size();
  vec<Corners> all(t);
  vec<Corners> skin;
  for (std::size_t i = 0; i < t; ++i) {
    const Tri& tr = in.triangles[i];
    all[i] = {in.points[tr[0]], in.points[tr[1]], in.points[tr[2]]};
    // Skin-hierarchy triangle numbers are positions in this list, not mesh face numbers.
    if (in.skin[i]) skin.push_back(all[i]);
  }
  const TriangleBvh all_bvh = triangle_bvh_new(all);
  const TriangleBvh skin_bvh = triangle_bvh_new(skin);
  const Scene scene{{&all_bvh, &skin_bvh, in.off, in.least}, in.wrong, in.far};
  const std::size_t k = in.views.size();
  ThroughSkinResult out{Buf<double>(t, 0.0), Buf<double>(in.wide.size() * k, 0.0)};
  // Each view overwrites every slot, so no reset is needed between views.
  vec<Record> records(t);
  for (std::size_t j = 0; j < k; ++j) {
    const ViewFrame f = view_frame(in.views[j]);
    par::for_ranges(t, [&](std::size_t begin, std::size_t end) {
      vec<double> g;
      for (std::size_t i = begin; i < end; ++i)
        records[i] = in.part[i] < 0 ? Record{} : probe_face(in, scene, all[i], in.part[i], f, g);
    });
    // The serial merge keeps the order of floating-point additions fixed.
    for (std::size_t i = 0; i < t; ++i) {
      const Record& r = records[i];
      if (!r.found) continue;
      if (r.value > out.values[i]) out.values[i] = r.value;
      // Row per part, column per view, matching the sums layout.
      out.sums[static_cast<std::size_t>(in.part[i]) * k + j] += r.share;
    }
  }
  return out;
}

}  // namespace vh::through_skin
