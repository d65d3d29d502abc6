// The guide compiler: ribbons and tethers into the compiled cloth (numbered points with their
// data, triangles in batches with owner masks, constraint sets, tethers and movable-point blocks).
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "cloth/guides/grouping.hpp"
#include "cloth/guides/guides.hpp"

namespace vh::guides {

namespace {

// Field k (1 to 5) of a ribbon or a compiled record, const or not.
template <class Record>
auto& field_of(Record& r, int k) {
  switch (k) {
    case 1: return r.ribbon_field_1;
    case 2: return r.ribbon_field_2;
    case 3: return r.ribbon_field_3;
    case 4: return r.ribbon_field_4;
    case 5: return r.ribbon_field_5;
    default: fault("ribbon field number out of range");
  }
}

}  // namespace

const vec<RibbonPair>& Ribbon::field(int k) const { return field_of(*this, k); }
vec<RibbonPair>& Ribbon::field(int k) { return field_of(*this, k); }
const vec<float>& CompiledDraft::field(int k) const { return field_of(*this, k); }
vec<float>& CompiledDraft::field(int k) { return field_of(*this, k); }

namespace {

constexpr double kTwoSqrt3 = 3.4641016151377544;

P3 widen(const F3& p) { return {p[0], p[1], p[2]}; }

double squared(const P3& a, const P3& b) {
  const double x = b[0] - a[0], y = b[1] - a[1], z = b[2] - a[2];
  return x * x + y * y + z * z;
}

// Quality of the triangle P, Q, R: 2√3 |(Q - P) × (R - P)| / (|Q - P|² + |R - Q|² + |P - R|²),
// 0 when that sum is not positive (or NaN). This is the compiler's own measure; the guide checks
// have theirs.
double split_quality(const P3& p, const P3& q, const P3& r) {
  const P3 e1{q[0] - p[0], q[1] - p[1], q[2] - p[2]};
  const P3 e2{r[0] - p[0], r[1] - p[1], r[2] - p[2]};
  const P3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  const double sum = squared(p, q) + squared(q, r) + squared(r, p);
  if (!(sum > 0.0)) return 0.0;
  return kTwoSqrt3 * normal_length(n) / sum;
}

// The smaller of two qualities; NaN when either is NaN (a NaN quality keeps the default split).
double smaller(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b < a ? b : a;
}

}  // namespace

CompiledDraft compile_guides(std::span<const Ribbon> guides, std::span<const Tether> tethers) {
  // The point count, refused past the 16-bit limit before anything is built.
  std::size_t n = 0, fixed = 0;
  for (const Ribbon& g : guides) {
    if (g.row_count() > kMaxClothPoints / 2 || (n += 2 * g.row_count()) > kMaxClothPoints)
      value_error("A cloth holds at most 65526 points");
    if (g.row_count() > 0) fixed += 2;
  }

  CompiledDraft d;
  d.fixed = fixed;

  // 1. Numbering: the row-0 points of every guide, then the other rows guide by guide.
  d.ribbon_rows.resize(guides.size());
  {
    std::uint64_t root = 0, next = fixed;
    for (std::size_t g = 0; g < guides.size(); ++g) {
      auto& rows = d.ribbon_rows[g];
      rows.resize(guides[g].row_count());
      for (std::size_t r = 0; r < rows.size(); ++r) {
        std::uint64_t& at_row = r == 0 ? root : next;
        rows[r] = {at_row, at_row + 1};
        at_row += 2;
      }
    }
  }

  // 2. Positions and fields in point order; the geometry below uses the widened positions.
  d.points.resize(n);
  for (int k = 1; k <= 5; ++k) d.field(k).resize(n);
  vec<P3> pos(n);
  for (std::size_t g = 0; g < guides.size(); ++g) {
    const Ribbon& rb = guides[g];
    for (int k = 1; k <= 5; ++k) VH_ASSERT(rb.field(k).size() == rb.row_count(), "ribbon field rows differ from its rows");
    for (std::size_t r = 0; r < rb.row_count(); ++r)
      for (std::size_t s = 0; s < 2; ++s) {
        const std::uint64_t p = d.ribbon_rows[g][r][s];
        d.points[p] = rb.rows[r][s];
        pos[p] = widen(rb.rows[r][s]);
        for (int k = 1; k <= 5; ++k) d.field(k)[p] = rb.field(k)[r][s];
      }
  }

  // 3. Triangles and the three edge kinds, guide by guide, row by row.
  std::size_t quads = 0;
  for (const Ribbon& g : guides) quads += g.row_count() > 0 ? g.row_count() - 1 : 0;
  vec<PointPair> stretch, shear, fold;
  stretch.reserve(n / 2 + 2 * quads);
  shear.reserve(2 * quads);
  fold.reserve(2 * quads);
  d.triangles.reserve(2 * quads);
  d.triangle_guides.reserve(2 * quads);
  const auto edge = [&](vec<PointPair>& list, std::uint64_t a, std::uint64_t b) {
    if (a < fixed && b < fixed) return;
    list.push_back({std::min(a, b), std::max(a, b)});
  };
  const auto triangle = [&](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::size_t g) {
    d.triangles.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)});
    d.triangle_guides.push_back(static_cast<std::uint32_t>(g));
  };
  for (std::size_t g = 0; g < guides.size(); ++g) {
    const auto& rows = d.ribbon_rows[g];
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint64_t C = rows[i][0], D = rows[i][1];
      edge(stretch, C, D);
      if (i == 0) continue;
      const std::uint64_t A = rows[i - 1][0], B = rows[i - 1][1];
      const double m0 = smaller(split_quality(pos[A], pos[B], pos[C]), split_quality(pos[B], pos[D], pos[C]));
      bool other = false;
      if (m0 < 0.4) {
        const double m1 = smaller(split_quality(pos[A], pos[B], pos[D]), split_quality(pos[A], pos[D], pos[C]));
        other = m1 > m0;
      }
      if (other) {
        triangle(A, B, D, g);
        triangle(A, D, C, g);
      } else {
        triangle(A, B, C, g);
        triangle(B, D, C, g);
      }
      edge(stretch, A, C);
      edge(shear, B, C);
      edge(stretch, B, D);
      edge(shear, A, D);
      if (i >= 2) {
        edge(fold, rows[i - 2][0], C);
        edge(fold, rows[i - 2][1], D);
      }
    }
  }
  const std::size_t t_count = d.triangles.size();

  // Steps 4 to 8 and 10 read the positions, the triangles and the edge lists and each writes
  // fields of its own: they run in four tasks side by side on the pool (results do not depend on
  // the thread count). The stretch edges are sorted once, in the order both the path search and
  // the packing take them.
  sort_unique_pairs(stretch);

  // 4. Unit normals from the angle sums (NaN for a point in no counted triangle).
  const auto normals = [&] {
    const Buf<P3> sums = angle_sums(pos, d.triangles);
    d.normals.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
      const double len = normal_length(sums[p]);
      d.normals[p] = {static_cast<float>(sums[p][0] / len), static_cast<float>(sums[p][1] / len),
                      static_cast<float>(sums[p][2] / len)};
    }
  };

  // 5. Triangle frames.
  const auto frames = [&] {
    d.triangle_frames.resize(t_count);
    for (std::size_t t = 0; t < t_count; ++t) {
      const Tri& tr = d.triangles[t];
      const InverseFrame f = triangle_inverse_frame(pos[tr[0]], pos[tr[1]], pos[tr[2]]);
      for (std::size_t k = 0; k < 12; ++k) d.triangle_frames[t][k] = static_cast<float>(f[k]);
    }
  };

  // 6. Distances from the fixed points along the stretch edges.
  const auto distances = [&] {
    const Buf<double> dist = path_lengths(pos, stretch, fixed);
    d.distances.resize(n);
    for (std::size_t p = 0; p < n; ++p) d.distances[p] = static_cast<float>(dist[p]);
  };

  // 7. Owner masks: the first triangle to use a point or an edge owns it. Points seen are flags;
  // edges seen are listed under their lower point (a ribbon point has a handful of neighbours).
  vec<std::uint16_t> masks(t_count, 0);
  const auto owner_masks = [&] {
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    vec<std::uint8_t> seen_point(n, 0);
    vec<std::uint32_t> first_edge(n, kNone);
    struct SeenEdge {
      std::uint32_t upper, next;
    };
    vec<SeenEdge> seen_edges;
    seen_edges.reserve(2 * t_count + n);
    const auto first_use_of_edge = [&](std::uint32_t a, std::uint32_t b) {
      const std::uint32_t lo = std::min(a, b), hi = std::max(a, b);
      for (std::uint32_t e = first_edge[lo]; e != kNone; e = seen_edges[e].next)
        if (seen_edges[e].upper == hi) return false;
      seen_edges.push_back({hi, first_edge[lo]});
      first_edge[lo] = static_cast<std::uint32_t>(seen_edges.size() - 1);
      return true;
    };
    for (std::size_t t = 0; t < t_count; ++t) {
      const Tri& tr = d.triangles[t];
      for (int i = 0; i < 3; ++i) {
        if (!std::exchange(seen_point[tr[i]], 1)) masks[t] |= static_cast<std::uint16_t>(1u << i);
        if (first_use_of_edge(tr[i], tr[(i + 1) % 3])) masks[t] |= static_cast<std::uint16_t>(1u << (3 + i));
      }
    }
  };

  // 8. Triangle batches: groups of 8 triangles without a shared corner.
  Groups groups;
  const auto batches = [&] {
    groups = greedy_groups<3>(t_count, 8, [&](std::size_t t) {
      const Tri& tr = d.triangles[t];
      return std::array<std::uint64_t, 3>{tr[0], tr[1], tr[2]};
    });
  };

  // 10. Constraint sets of the ribbon edges, one after the other (their scratch lists are the
  // largest). Step 9 needs the masks and the batches.
  const auto constraint_sets = [&] {
    d.stretch_set = pack_constraint_set(stretch, fixed, pos, false);
    d.shear_set = pack_constraint_set(shear, fixed, pos, false);
    d.fold_set = pack_constraint_set(fold, fixed, pos, false);
  };
  par::invoke(
      [&] {
        normals();
        frames();
      },
      distances,
      [&] {
        owner_masks();
        batches();
      },
      constraint_sets);
  if (groups.ends.size() > kMaxTriangleSlots / 8) value_error("A cloth holds at most 65528 triangle slots");

  // 9. Slots: each group's triangles in joining order, then padding words naming point n.
  {
    const std::size_t slots = 8 * groups.ends.size();
    const std::uint64_t pad_vertex = n & 0xFFFFu;
    const std::uint64_t pad = pad_vertex | pad_vertex << 16 | pad_vertex << 32;
    d.packed_triangles.assign(slots, pad);
    d.packed_triangle_guides.assign(slots, 0);
    d.triangle_slots.resize(t_count);
    std::size_t begin = 0;
    for (std::size_t gi = 0; gi < groups.ends.size(); ++gi) {
      const std::size_t end = groups.ends[gi];
      for (std::size_t k = begin; k < end; ++k) {
        const std::size_t t = groups.items[k];
        const std::size_t slot = 8 * gi + (k - begin);
        const Tri& tr = d.triangles[t];
        d.triangle_slots[t] = slot;
        d.packed_triangles[slot] = std::uint64_t(tr[0] & 0xFFFFu) | std::uint64_t(tr[1] & 0xFFFFu) << 16 |
                                   std::uint64_t(tr[2] & 0xFFFFu) << 32 | std::uint64_t(masks[t]) << 48;
        d.packed_triangle_guides[slot] = d.triangle_guides[t];
      }
      begin = end;
    }
  }

  // 11. Tethers, their references turned into point numbers.
  d.tethers.reserve(tethers.size());
  for (const Tether& te : tethers) {
    vec<PointPair> pairs;
    pairs.reserve(te.pairs.size());
    const auto number = [&](const GuidePointRef& r) {
      VH_ASSERT(r.side <= 1, "tether: a reference with a side past 1");
      return at(at(d.ribbon_rows, r.guide), r.row)[r.side];
    };
    for (const auto& [a, b] : te.pairs) pairs.push_back({number(a), number(b)});
    d.tethers.push_back({pack_constraint_set(pairs, fixed, pos, true), te.tether_values, te.flag});
  }

  // 12. Blocks of 8 points that hold movable points.
  for (std::uint64_t b = fixed / 8; 8 * b < n; ++b) {
    std::uint8_t mask = 0;
    for (std::uint64_t j = 0; j < 8; ++j)
      if (8 * b + j < n && 8 * b + j >= fixed) mask |= static_cast<std::uint8_t>(1u << j);
    if (mask == 0) continue;
    d.block_numbers.push_back(static_cast<std::uint16_t>(b & 0xFFFFu));
    d.block_masks.push_back(mask);
  }
  return d;
}

}  // namespace vh::guides
