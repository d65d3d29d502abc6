// The binding of every level of detail to the generated cloth: each vertex to four triangles of
// its own strip's guide, with a held weight that fades out above the strip's root.
#include <cmath>

#include "bind/bind.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "cloth/generate/generate.hpp"

namespace vh::generate {

namespace {

// Where a strip starts and which way it runs: the midpoint of row 0 and the unit vector to the
// midpoint of row 1. A strip without rows has no root; one of a single row no direction (the
// zero vector, so every vertex counts as at its root).
struct StripRoot {
  P3 position{};
  P3 direction{};
};

StripRoot strip_root(std::span<const StripRow> rows) {
  StripRoot root;
  if (rows.empty()) return root;
  auto mid = [](const StripRow& r) {
    return P3{(r[0][0] + r[1][0]) * 0.5, (r[0][1] + r[1][1]) * 0.5, (r[0][2] + r[1][2]) * 0.5};
  };
  root.position = mid(rows[0]);
  if (rows.size() < 2) return root;
  const P3 next = mid(rows[1]);
  const double len = regions::point_distance(root.position, next);
  for (int k = 0; k < 3; ++k) root.direction[k] = (next[k] - root.position[k]) / len;
  return root;
}

double clamp01(double t) { return t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t); }

}  // namespace

vec<LevelBinding> bind_levels(const guides::CompiledDraft& draft, std::span<const LevelMesh> levels,
                              std::span<const Buf<std::uint32_t>> regions, std::span<const Buf<double>> holds,
                              std::span<const vec<StripRow>> strips) {
  // 1. The bind mesh: the cloth's triangles, each in its guide's region.
  vec<F3> rest(draft.points.begin(), draft.points.end());
  vec<bind::Tri64> triangles(draft.triangles.size());
  for (std::size_t t = 0; t < triangles.size(); ++t)
    triangles[t] = {draft.triangles[t][0], draft.triangles[t][1], draft.triangles[t][2]};
  vec<std::uint32_t> guide_of(draft.triangle_guides.begin(), draft.triangle_guides.end());
  VH_ASSERT(guide_of.size() == triangles.size(), "level binding: one guide number per triangle");
  const bind::BindMesh mesh = bind::build_bind_mesh(std::move(rest), std::move(triangles), vec<std::uint32_t>(guide_of));

  // 2. The strip roots.
  vec<StripRoot> roots(strips.size());
  for (std::size_t s = 0; s < strips.size(); ++s) roots[s] = strip_root(strips[s]);

  // 3. Every level.
  vec<LevelBinding> out(levels.size());
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const std::span<const P3> points = levels[k].points;
    const std::span<const std::uint32_t> level_regions =
        k < regions.size() ? std::span<const std::uint32_t>(regions[k].data(), regions[k].size())
                           : std::span<const std::uint32_t>();
    const std::span<const double> level_holds =
        k < holds.size() ? std::span<const double>(holds[k].data(), holds[k].size()) : std::span<const double>();
    const std::size_t n = points.size() < level_regions.size() ? points.size() : level_regions.size();
    Buf<F3> pts(n);
    Buf<std::int64_t> regs(n);
    par::for_ranges(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) {
        pts[j] = {static_cast<float>(points[j][0]), static_cast<float>(points[j][1]), static_cast<float>(points[j][2])};
        regs[j] = level_regions[j];
      }
    }, 1024);
    const Buf<bind::PointBinding> bound =
        bind::bind_points(mesh, std::span<const F3>(pts.data(), n), std::span<const std::int64_t>(regs.data(), n));

    LevelBinding& lb = out[k];
    lb.rows = Buf<bind::WeightRow>(n);
    lb.slots = Buf<bind::SlotRow>(n);
    const std::size_t last_triangle = guide_of.empty() ? 0 : guide_of.size() - 1;
    par::for_ranges(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) {
        const std::uint32_t s = level_regions[j];
        double d = 0.0;  // no root: at the root
        if (s < roots.size()) {
          const StripRoot& root = roots[s];
          const P3& p = points[j];
          d = -(((p[0] - root.position[0]) * root.direction[0] + (p[1] - root.position[1]) * root.direction[1]) +
                (p[2] - root.position[2]) * root.direction[2]);
        }
        const double t = clamp01(((d > 0.0 ? d : 0.0) - kHeldFull) / kHeldFade);
        // A vertex past the hold values holds nothing.
        const double hold = j < level_holds.size() ? level_holds[j] : 0.0;
        const std::uint8_t held = bind::held_byte((1.0 - (3.0 - 2.0 * t) * (t * t)) * hold);
        const bind::PointBinding& pb = bound[j];
        std::size_t tri = pb.slots[0];
        tri = tri < last_triangle ? tri : last_triangle;
        const std::uint32_t guide = guide_of.empty() ? 0 : guide_of[tri];
        lb.rows[j] = bind::SlotWeights::compose(pb.weights, 0, held, bind::tag_word_of(guide)).bytes();
        lb.slots[j] = pb.slots;
      }
    }, 256);
  }
  return out;
}

}  // namespace vh::generate
