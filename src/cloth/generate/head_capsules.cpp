// The head capsules of a generation and the lifting of its strips.
#include "cloth/generate/generate.hpp"

namespace vh::generate {

using colliders::capsule_from_shape;

// One capsule is made per shape, in input order, so head[i] in fit_head_capsules belongs to
// shapes[i].
vec<Capsule> head_shape_capsule(std::span<const HeadShape> shapes) {
  vec<Capsule> out;
  out.reserve(shapes.size());
  for (const HeadShape& s : shapes)
    out.push_back(capsule_from_shape(
        {s.centre[0], s.centre[1], s.centre[2], s.axis[0], s.axis[1], s.axis[2], s.r0, s.r1, s.half_length}));
  return out;
}

// Row 0 is never moved. Rows 1 onward are flattened to two points per row, lifted, and written
// back: lifted[i] goes to row i / 2 + 1, side i % 2. Example: 3 rows give 4 points, and lifted[3]
// lands in row 2, side 1.
vec<StripRow> lift_strip_rows(std::span<const StripRow> strip, std::span<const Capsule> capsules, double gap) {
  vec<StripRow> out(strip.begin(), strip.end());
  if (out.size() < 2) return out;
  const std::size_t n = 2 * (out.size() - 1);
  Buf<P3> points(n);
  for (std::size_t r = 1; r < out.size(); ++r) {
    points[2 * (r - 1)] = out[r][0];
    points[2 * (r - 1) + 1] = out[r][1];
  }
  const Buf<P3> lifted = colliders::lift_out_of_capsules(std::span<const P3>(points.data(), n), capsules, gap);
  // The bound on out.size() keeps a longer lifted result from writing past the last row.
  for (std::size_t i = 0; i < lifted.size() && i / 2 + 1 < out.size(); ++i)
    out[i / 2 + 1][i % 2] = lifted[i];
  return out;
}

HeadCapsules fit_head_capsules(std::span<const P3> covers, std::span<const P3> points0,
                               std::span<const double> hold0, std::span<const Capsule> body) {
  const std::size_t n = points0.size() < hold0.size() ? points0.size() : hold0.size();
  vec<P3> extra;
  for (std::size_t i = 0; i < n; ++i)
    if (hold0[i] > kHeadFitHoldThreshold) extra.push_back(points0[i]);
  HeadCapsules out;
  out.shapes = headfit::fit_head_model(covers, extra);
  out.head = head_shape_capsule(out.shapes);
  // all lists the head capsules first and then the body, so its first head.size() entries are the
  // head.
  out.all.reserve(out.head.size() + body.size());
  out.all.insert(out.all.end(), out.head.begin(), out.head.end());
  out.all.insert(out.all.end(), body.begin(), body.end());
  return out;
}

vec<vec<StripRow>> lift_strips(std::span<const vec<StripRow>> strips, std::span<const std::uint8_t> raised,
                               bool second_pass, std::span<const Capsule> head, std::span<const Capsule> all) {
  vec<vec<StripRow>> out(strips.begin(), strips.end());
  const std::size_t n = strips.size() < raised.size() ? strips.size() : raised.size();
  // Strips past raised.size() are copied unlifted. In the second pass a raised strip is lifted
  // twice: off the head with kRaisedLiftGap, then off all capsules with kCommonLiftGap, starting
  // from the first result.
  for (std::size_t s = 0; s < n; ++s) {
    if (raised[s] && second_pass) out[s] = lift_strip_rows(out[s], head, kRaisedLiftGap);
    out[s] = lift_strip_rows(out[s], all, kCommonLiftGap);
  }
  return out;
}

}  // namespace vh::generate
