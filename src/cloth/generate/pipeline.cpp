// The generation driver: the input checks, the region loop with its retries and raised pass,
// and the stages from the regions of every level to the bindings, in order.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "cloth/generate/generate.hpp"
#include "cloth/regions/regions.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::generate {

void check_generate_inputs(const GenerateInputs& in) {
  if (in.levels.empty()) value_error(kNoLevelsText);
  if (in.head.empty()) value_error(kNoHeadText);
  if (in.free0.size() != in.levels[0].points.size()) value_error(kFreeLengthText);
  if (in.blend_in.size() < in.levels.size()) value_error(kBlendLengthText);
  for (std::size_t k = 0; k < in.levels.size(); ++k)
    if (in.blend_in[k].size() != in.levels[k].points.size()) value_error(kBlendLengthText);

  check_guide_profile(in.profile);
  if (in.profile.strips == 0) value_error(kNoStripsText);
  const std::span<const double> rows = in.profile.items[0];
  for (double r : rows)
    if (!std::isfinite(r)) value_error(kRowPositionsText);
  if (!(rows.back() > 0.0)) value_error(kRowPositionsText);
  // Every strip becomes a guide of two points per row: a count past what one cloth holds can
  // never compile, and it bounds the region loop and the strips it sizes.
  if (in.profile.strips > guides::kMaxClothPoints / (2 * rows.size())) value_error("A cloth holds at most 65526 points");
}

double strip_centre_length(std::span<const StripRow> strip) {
  double length = 0.0;
  for (std::size_t r = 1; r < strip.size(); ++r) {
    const StripRow& a = strip[r - 1];
    const StripRow& b = strip[r];
    P3 ma, mb;
    for (int k = 0; k < 3; ++k) {
      ma[k] = (a[0][k] + a[1][k]) * 0.5;
      mb[k] = (b[0][k] + b[1][k]) * 0.5;
    }
    length = length + regions::point_distance(ma, mb);
  }
  return length;
}

namespace {

// The median centre-line length of the strips (NaN without strips).
double median_strip_length(std::span<const vec<StripRow>> strips) {
  if (strips.empty()) return std::nan("");
  Buf<double> lengths(strips.size());
  for (std::size_t s = 0; s < strips.size(); ++s) lengths[s] = strip_centre_length(strips[s]);
  return median_of(std::span<const double>(lengths.data(), lengths.size()));
}

// Fails with "Hanging hair vertex {i} has a coordinate that is not finite" for the first vertex
// (lowest number) with an infinite or NaN coordinate that is free hanging or shares a triangle
// with a free hanging vertex.
void check_hanging_finite(const LevelMesh& level, std::span<const std::uint8_t> not_free,
                          std::span<const std::uint8_t> hanging) {
  const std::span<const P3> points = level.points;
  const std::size_t m = std::min({points.size(), not_free.size(), hanging.size()});
  Buf<std::uint8_t> used;
  used.assign_zero(points.size());
  for (std::size_t i = 0; i < m; ++i) used[i] = hanging[i] && !not_free[i] ? 1 : 0;
  auto finite = [&](std::size_t i) {
    return std::isfinite(points[i][0]) && std::isfinite(points[i][1]) && std::isfinite(points[i][2]);
  };
  bool all = true;
  for (std::size_t i = 0; i < points.size() && all; ++i) all = finite(i);
  if (all) return;
  Buf<std::uint8_t> hangs(used.size());
  std::copy(used.begin(), used.end(), hangs.begin());
  for (const Tri& t : level.triangles)
    if (hangs[t[0]] || hangs[t[1]] || hangs[t[2]]) used[t[0]] = used[t[1]] = used[t[2]] = 1;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (used[i] && !finite(i))
      error_from_string("Hanging hair vertex " + std::to_string(i) + " has a coordinate that is not finite");
}

struct RegionPass {
  regions::StripRegions regions;
  std::uint64_t count = 0;
  bool second_pass = false;
};

// The region loop over one setup. A failure of kind 1 is retried with one strip fewer while the
// count is above 2; with the length check on, a pass whose median strip length reaches
// `long_strips` is discarded for a raised pass at the same count.
std::variant<RegionPass, GenerateFailure> region_loop(const regions::RegionSetup& setup, const GenerateInputs& in) {
  const GenerateOptions& opt = in.options;
  std::uint64_t n = in.profile.strips;
  // Every count above free / 3 fails with an empty strip before anything is built: start at
  // the largest count that can succeed, as the retries would reach it.
  const std::uint64_t largest = setup.order.size() / regions::kMinRegionSamples;
  if (n > largest && n > kSmallestRetry) n = std::max(largest, kSmallestRetry);
  double offset = kFirstPassOffset;
  bool length_check = opt.raise_long;
  bool second_pass = false;
  for (;;) {
    regions::RegionsResult r =
        regions::assign_regions(setup, in.profile.items[0], static_cast<std::size_t>(n), in.skin, offset, in.ears,
                                opt.near_ears);
    if (auto* f = std::get_if<regions::RegionFailure>(&r)) {
      if (f->kind == regions::kEmptyStrip && n > kSmallestRetry) {
        --n;
        continue;
      }
      return GenerateFailure{f->kind, f->count, {}};
    }
    regions::StripRegions& sr = std::get<regions::StripRegions>(r);
    if (length_check) {
      const double median = median_strip_length(sr.strips);
      if (opt.long_strips <= median) {
        offset = kRaisedPassOffset;
        length_check = false;
        second_pass = true;
        continue;
      }
    }
    return RegionPass{std::move(sr), n, second_pass};
  }
}

}  // namespace

GenerateResult generate_cloth(const GenerateInputs& in) {
  const LevelMesh& level0 = in.levels[0];
  const std::size_t v0 = level0.points.size();

  // 1. Level-0 pieces (all in piece 0 past the piece limit).
  auto found = bind::find_mesh_pieces(v0, level0.triangles);
  const bind::MeshPieces pieces0 = found ? std::move(*found) : bind::MeshPieces(v0, 0);
  const std::span<const std::uint16_t> pieces0_view(pieces0.data(), pieces0.size());

  // 2. The not-free and blend masks (NaN sets neither).
  Buf<std::uint8_t> not_free(in.free0.size());
  std::uint64_t facial_hair = 0;
  for (std::size_t i = 0; i < in.free0.size(); ++i) {
    not_free[i] = in.free0[i] < 0.5 ? 1 : 0;
    facial_hair += not_free[i];
  }
  const std::span<const double> blend0 = in.blend_in[0];
  Buf<std::uint8_t> blend(blend0.size());
  for (std::size_t i = 0; i < blend0.size(); ++i) blend[i] = blend0[i] > 0.5 ? 1 : 0;
  const std::span<const std::uint8_t> not_free_view(not_free.data(), not_free.size());

  // 3. The hanging hair.
  const Buf<std::uint8_t> hanging =
      select_hanging_hair(level0.points, pieces0_view, in.head, not_free_view,
                          std::span<const std::uint8_t>(blend.data(), blend.size()), in.options.moving_only);

  // A hanging vertex that is not finite (or one giving area to hanging hair) would spoil the
  // running area sums of every region pass: named, rather than reported as a strip count.
  check_hanging_finite(level0, not_free_view, std::span<const std::uint8_t>(hanging.data(), hanging.size()));

  // 4. The region loop over one setup of the level-0 hair.
  auto setup = regions::prepare_regions(level0.points, level0.triangles, pieces0_view, in.head, not_free_view,
                                        std::span<const std::uint8_t>(hanging.data(), hanging.size()));
  if (auto* f = std::get_if<regions::RegionFailure>(&setup)) return GenerateFailure{f->kind, f->count, {}};
  auto looped = region_loop(std::get<regions::RegionSetup>(setup), in);
  if (auto* f = std::get_if<GenerateFailure>(&looped)) return std::move(*f);
  RegionPass pass = std::move(std::get<RegionPass>(looped));
  const regions::StripRegions& sr = pass.regions;
  const std::span<const vec<StripRow>> strips(sr.strips.data(), sr.strips.size());

  // 5, 6. Regions and hold values of every level.
  const std::span<const LevelMesh> levels(in.levels.data(), in.levels.size());
  const LevelRegions lr =
      level_regions(levels, pieces0_view, std::span<const std::uint32_t>(sr.vertex_regions.data(), sr.vertex_regions.size()),
                    static_cast<std::size_t>(pass.count));
  const std::span<const std::span<const double>> blend_in(in.blend_in.data(), in.levels.size());
  const HoldValues hv = hold_values(levels, strips, std::span<const Buf<std::uint32_t>>(lr.regions.data(), lr.regions.size()),
                                    std::span<const bind::MeshPieces>(lr.pieces.data(), lr.pieces.size()), blend_in);

  // 7. Head fit, head capsules, lifted strips.
  const HeadCapsules hc = fit_head_capsules(in.covers, level0.points,
                                            std::span<const double>(hv.values[0].data(), hv.values[0].size()), in.body);
  const vec<vec<StripRow>> lifted =
      lift_strips(strips, std::span<const std::uint8_t>(sr.raised.data(), sr.raised.size()), pass.second_pass, hc.head,
                  hc.all);
  const std::span<const vec<StripRow>> lifted_view(lifted.data(), lifted.size());

  // 8. Guides and their compiled cloth.
  GuideBuild gb = build_guides(lifted_view, hc.all, LevelMesh{in.head, in.head_triangles}, in.ears, level0.points,
                               std::span<const std::uint32_t>(lr.regions[0].data(), lr.regions[0].size()), in.profile,
                               in.options.hang_in);

  // 9. Tuning and the simulation bytes; a refused template ends with the plain failure.
  TuneResult tuned = tune_guides(gb.draft, guide_length_target(in.profile), in.options.tip_travel, in.ref_slices,
                                 hc.shapes, hc.head);
  if (auto* f = std::get_if<TuneFailure>(&tuned)) return GenerateFailure{regions::kTooLittleHair, 0, std::move(f->message)};
  GuideTuning& t = std::get<GuideTuning>(tuned);

  // 10. The binding of every level.
  GenerateOutput out;
  out.bindings = bind_levels(gb.draft, levels, std::span<const Buf<std::uint32_t>>(lr.regions.data(), lr.regions.size()),
                             std::span<const Buf<double>>(hv.values.data(), hv.values.size()), lifted_view);

  // 11. The output.
  out.simulation = std::move(t.simulation);
  out.head_shapes = hc.shapes;
  out.locks = pass.count;
  out.points = gb.draft.points.size();
  out.fixed = gb.draft.fixed;
  out.spring_attenuation = t.spring_attenuation;
  out.anchor_distance_scale = t.anchor_distance_scale;
  out.spring_limit = t.spring_limit;
  out.facial_hair = facial_hair;
  for (std::uint8_t h : in.hidden0) out.hidden += h & 1u;
  out.guide_clearance_mm = t.guide_clearance_mm;
  return out;
}

}  // namespace vh::generate
