// Cloth generation: the hanging hair, the regions and hold values of every level of detail, the
// head capsules of the fitted head model, the lifting of the strips out of the colliders, the
// guide ribbons and their compiled cloth, its tuning and simulation bytes, and the binding of
// every level to it. Plain C++, no Python.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "bind/pieces.hpp"
#include "bind/rebind.hpp"
#include "simulation/colliders/colliders.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "cloth/guides/guides.hpp"
#include "cloth/guides/simulation.hpp"
#include "cloth/headfit/headfit.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "cloth/regions/regions.hpp"

namespace vh::generate {

using colliders::Capsule;
using headfit::HeadShape;
using regions::StripRow;

// One level of detail of the hair mesh as the generation reads it: points and triangles whose
// corners all lie below the point count.
struct LevelMesh {
  std::span<const P3> points;
  std::span<const Tri> triangles;
};

// --- hanging hair -------------------------------------------------------------------------

inline constexpr double kTallPiece = 0.05;          // a piece taller than this (strictly) is tall
inline constexpr double kTallShare = 0.2;           // share of free hair in tall pieces (strictly above)
inline constexpr double kHeadGap2 = 0.000144;       // squared distance off the head (strictly above)
inline constexpr std::size_t kMinCandidates = 50;
inline constexpr std::int64_t kSectors = 36;

// The level-0 vertices that hang off the head: the blend mask, plus (unless `moving_only`) the
// free vertices of tall pieces or away from the head that lie above the median height of the
// blend-in hair in their sector around the head. Masks hold one byte per entry (non-zero =
// set). Without `moving_only` the pieces and both masks must cover every point and the head
// must have a point when the head-distance test runs. With `moving_only`, or with fewer than
// 50 candidates, the result is a copy of the blend mask (its own length).
Buf<std::uint8_t> select_hanging_hair(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                                      std::span<const P3> head, std::span<const std::uint8_t> not_free,
                                      std::span<const std::uint8_t> blend, bool moving_only);

// --- level regions ------------------------------------------------------------------------

struct LevelRegions {
  vec<bind::MeshPieces> pieces;          // per level: its pieces (all 0 when the search failed)
  vec<Buf<std::uint32_t>> regions;       // per level: the strip of every vertex
};

// Carries the level-0 strip numbers over to every further level: each vertex takes the strip
// of its nearest level-0 vertex (ties to the lower number), then the level's small pieces move
// wholly into the strip holding most of their area. Level 0 keeps `pieces0` and
// `vertex_regions` (which must cover the level-0 points when another level has a vertex).
LevelRegions level_regions(std::span<const LevelMesh> levels, std::span<const std::uint16_t> pieces0,
                           std::span<const std::uint32_t> vertex_regions, std::size_t n);

// --- hold values --------------------------------------------------------------------------

inline constexpr double kFadeNear = 0.07;       // full weight up to here
inline constexpr double kFadeFar = 0.11;        // none from here
inline constexpr double kCellSize = 0.005;
inline constexpr double kNearRadius = 0.025;
inline constexpr double kFullNearArea = 0.0005;
inline constexpr double kCapFactor = 3.0;
inline constexpr double kAreaFloor = 1e-15;

// The points of one strip, two per row in row order (side 0 then side 1), with their tree.
struct StripPoints {
  Buf<P3> points;
  kd::KdTree tree;
};

struct HoldValues {
  vec<StripPoints> strips;
  vec<Buf<double>> values;   // per level, one per vertex
};

// The strip point set of every strip.
vec<StripPoints> strip_point_sets(std::span<const vec<StripRow>> strips);

// The blend weight of every vertex faded out between 0.07 and 0.11 m from its own strip's
// points. A strip without points counts as infinitely far (faded value 0).
Buf<double> faded_values(std::span<const P3> points, std::span<const std::uint32_t> regions,
                         std::span<const StripPoints> strips, std::span<const double> blend);

// Per level the faded values, capped near other mesh pieces on levels of several pieces.
// `regions`, `pieces` and `blend_in` hold one list per level, each covering its level.
HoldValues hold_values(std::span<const LevelMesh> levels, std::span<const vec<StripRow>> strips,
                       std::span<const Buf<std::uint32_t>> regions, std::span<const bind::MeshPieces> pieces,
                       std::span<const std::span<const double>> blend_in);

// The faded values of one level capped where other pieces lie near, cell by 5 mm cell. Cells
// are numbered by (piece, cx, cy, cz) ascending. `faded` holds one value per point; vertices
// past the pieces keep their faded value.
Buf<double> piece_overlap_cap(std::span<const P3> points, std::span<const Tri> triangles,
                              std::span<const std::uint16_t> pieces, std::span<const double> faded);

// (sum of areas, sum of area x value) over the cells within squared distance `radius2` of
// `query` (inclusive) whose piece differs from `piece`, summed in the tree's visiting order.
std::array<double, 2> near_other_group_means(const kd::KdTree& tree, std::span<const P3> centres, const P3& query,
                                             std::uint16_t piece, double radius2,
                                             std::span<const std::uint16_t> cell_pieces,
                                             std::span<const double> cell_areas,
                                             std::span<const double> cell_values);

// The capsule of each shape, in order, by the collider-row rule: unit axis = axis /
// axis_length (a zero or NaN length counts as 1e-12), start = centre - half length x unit axis,
// radii copied, length = max(2 x half length, 1e-6).
vec<Capsule> head_shape_capsule(std::span<const HeadShape> shapes);

// A new strip: rows 1 onward lifted out of the capsules by `gap` in one lift (side 0 before
// side 1 within a row); row 0 kept as it is. Strips of 0 or 1 rows come back as they are.
vec<StripRow> lift_strip_rows(std::span<const StripRow> strip, std::span<const Capsule> capsules, double gap);

inline constexpr double kHeadFitHoldThreshold = 0.05;  // hold strictly above makes a fit point
inline constexpr double kRaisedLiftGap = 0.005;
inline constexpr double kCommonLiftGap = 0.0015;

struct HeadCapsules {
  std::array<HeadShape, headfit::kHeadShapes> shapes;
  vec<Capsule> head;  // one per shape, in order
  vec<Capsule> all;   // the head capsules, then the body capsules
};

// Fits the head model to `covers` with the level-0 vertices whose hold value is above 0.05 as
// extra points (vertices below the smaller of the two counts, in order).
HeadCapsules fit_head_capsules(std::span<const P3> covers, std::span<const P3> points0,
                               std::span<const double> hold0, std::span<const Capsule> body);

// Every strip below the smaller of the strip count and raised's length: lifted out of the head
// capsules by 0.005 when it is raised and the second pass ran, then out of all capsules by
// 0.0015. Strips past raised's length are kept as they are.
vec<vec<StripRow>> lift_strips(std::span<const vec<StripRow>> strips, std::span<const std::uint8_t> raised,
                               bool second_pass, std::span<const Capsule> head, std::span<const Capsule> all);


// --- guide ribbons ------------------------------------------------------------------------

// The cloth's profile: items 0 to 5 (row positions, guide lengths, and the per-row values of
// ribbon fields 2 to 5; item 3's first value is row 0's clearance), the strip count and the
// tether flag. The items view the caller's arrays.
struct ClothProfile {
  std::array<std::span<const double>, 6> items;
  std::uint64_t strips = 0;
  bool tether = false;
};

inline constexpr double kClearanceMargin = 0.0005;   // subtracted from a point's capsule distance
inline constexpr double kClearanceFloor = 0.001;
inline constexpr std::uint64_t kHangInSamples = 40000;
inline constexpr std::size_t kHangInMinHair = 4;      // hair vertices a row needs for its percentile
inline constexpr double kHangInPercentile = 5.0;
inline constexpr double kGuideLengthMax = 0.8;        // the largest guide length target

// The texts of the profile checks.
inline constexpr const char* kProfileRowsText = "The profile needs at least two row positions";
inline constexpr const char* kProfileLastRowText = "The profile's last row position must be finite and other than 0";
inline constexpr const char* kProfileFieldsText = "Profile items 2, 4 and 5 need one value per row position";
inline constexpr const char* kProfileClearanceText = "Profile item 3 needs a value";
inline constexpr const char* kProfileLengthText = "The profile's guide length must be a number no larger than 0.8";

// What the guides and their tuning need of a profile, checked before generation starts (in this
// order): item 0 with at least two entries and a last value other than 0
// (finite, field 1 divides by it), items 2, 4 and 5 as long as item 0, item 3 not empty, the guide
// length target (last value of item 1, 0 when empty) a number at most 0.8. ValueError with the
// texts above.
void check_guide_profile(const ClothProfile& profile);

// The guide length target T: the last value of profile item 1, 0 when it is empty.
inline double guide_length_target(const ClothProfile& profile) {
  return profile.items[1].empty() ? 0.0 : profile.items[1].back();
}

inline constexpr const char* kStripRowsText = "Every strip needs one row per row position";

// A point's clearance from the capsules: raw = the smallest signed distance (NaN skipped, +inf
// without capsules) less 0.0005, and the clearance max(raw, 0.001) (0.001 for a NaN raw).
struct PointClearance {
  double raw;
  double clearance;
};
// Per row of the strip, the clearances of side 0 and side 1.
Buf<std::array<PointClearance, 2>> row_clearances(std::span<const StripRow> strip, std::span<const Capsule> capsules);

// The lowest ear height: the smallest y of the ears, NaN skipped (+inf when every y is NaN);
// -inf without ears.
double lowest_ear_height(std::span<const P3> ears);

struct GuideBuild {
  vec<guides::Ribbon> ribbons;  // one per strip, in strip order
  guides::Tether tether;        // every later row tied to row 0 on its side
  guides::CompiledDraft draft;  // guide g is strip g
};

// One guide ribbon per lifted strip (fields 1, 2, 4 and 5 from the profile, field 3 the
// clearances, row 0 of it profile item 3's first value), with `hang_in` the clearances below
// the lowest ear reduced by how close the strip's own level-0 hair comes to the head (5th
// percentile per row over 40000 head surface samples and the capsules), the one tether, and
// their compiled cloth. `capsules` are all capsules, head first. A profile that fails
// check_guide_profile, or a strip whose row count is not the length of item 0 (kStripRowsText),
// fails with its ValueError; the compiler's limits fail as it does.
GuideBuild build_guides(std::span<const vec<StripRow>> strips, std::span<const Capsule> capsules, LevelMesh head,
                        std::span<const P3> ears, std::span<const P3> points0, std::span<const std::uint32_t> regions0,
                        const ClothProfile& profile, bool hang_in);

// --- tuning and simulation data -------------------------------------------------------------

inline constexpr double kAttenuationScale = 0.85;
inline constexpr double kAttenuationMin = 5.0;
inline constexpr double kAttenuationMax = 7.0;
inline constexpr double kSpringLimitFloor = 0.1;

struct GuideTuning {
  double spring_attenuation = 0.0;
  double anchor_distance_scale = 0.0;
  double spring_limit = 0.0;
  double guide_clearance_mm = 0.0;
  Buf<std::uint8_t> simulation;
};
// The writer refused the template: generation ends with the too-little-hair failure, which
// carries the writer's message as its cause.
struct TuneFailure {
  std::string message;
};
using TuneResult = std::variant<GuideTuning, TuneFailure>;

// The length of every guide: the largest distance of its row points (NaN skipped, 0 for none).
Buf<double> guide_lengths(const guides::CompiledDraft& draft);

// Evens out the guides' lengths to their median G (every distance of guide g times G / M_g in
// float64, stored as float32; a guide of length 0 keeps its distances), derives the tuning
// values from G, the balanced median, the guide length target `target` and `tip_travel`, writes
// the balanced cloth into the template with the head shapes as its new head colliders, and
// measures the moving points' clearance from the head capsules (millimetres, one decimal, half
// away from zero; +inf when every point is fixed). The draft's distances change in place. A
// draft without guides is an internal fault.
TuneResult tune_guides(guides::CompiledDraft& draft, double target, double tip_travel,
                       const guides::RefSlices& ref_slices, std::span<const HeadShape> head_shapes,
                       std::span<const Capsule> head_capsules);

// --- level binding --------------------------------------------------------------------------

inline constexpr double kHeldFull = 0.01;  // full held weight up to this height above the root
inline constexpr double kHeldFade = 0.03;  // none from kHeldFull + kHeldFade

// One level's binding: per bound vertex its 8-byte row and four triangle slots.
struct LevelBinding {
  Buf<bind::WeightRow> rows;
  Buf<bind::SlotRow> slots;
};

// Binds every vertex of every level (below the shorter of its points and its regions) to four
// triangles of its own strip's guide, with a held weight from its hold value faded out between
// 0.01 and 0.04 m above its strip's root, and the region tag of its slot-0 triangle's guide.
// `holds` needs one value per bound vertex of every level. A vertex whose strip has no root (a
// strip number past the strips, a strip without rows) counts as at its root; a strip of one row
// has no direction and does the same.
vec<LevelBinding> bind_levels(const guides::CompiledDraft& draft, std::span<const LevelMesh> levels,
                              std::span<const Buf<std::uint32_t>> regions, std::span<const Buf<double>> holds,
                              std::span<const vec<StripRow>> strips);

// --- the pipeline ---------------------------------------------------------------------------

// The six scalar options, in the order of the Python arguments.
struct GenerateOptions {
  double tip_travel = 0.0;
  bool raise_long = false;
  double long_strips = 0.0;
  double near_ears = 0.0;
  bool hang_in = false;
  bool moving_only = false;
};

// Everything a generation reads, viewed in place (the caller keeps the memory alive and
// unchanged for the call). The input stage has checked what check_generate_inputs lists.
struct GenerateInputs {
  vec<LevelMesh> levels;                         // level 0 first
  std::span<const P3> head;
  std::span<const Tri> head_triangles;
  std::span<const P3> ears;                      // empty when absent
  std::span<const P3> covers;
  std::span<const std::uint8_t> hidden0;         // bool bytes, only counted
  std::span<const double> free0;
  vec<std::span<const double>> blend_in;         // one per level (extra arrays unused)
  vec<Capsule> skin;
  vec<Capsule> body;
  ClothProfile profile;
  guides::RefSlices ref_slices{};
  GenerateOptions options;
};

struct GenerateOutput {
  Buf<std::uint8_t> simulation;
  vec<LevelBinding> bindings;                    // one per level, in level order
  std::array<HeadShape, headfit::kHeadShapes> head_shapes{};
  std::uint64_t locks = 0;
  std::uint64_t points = 0;
  std::uint64_t fixed = 0;
  double spring_attenuation = 0.0;
  double anchor_distance_scale = 0.0;
  double spring_limit = 0.0;
  std::uint64_t facial_hair = 0;
  std::uint64_t hidden = 0;
  double guide_clearance_mm = 0.0;
};

// Kind 1 (regions::kEmptyStrip): a strip came out empty at `count` strips; any other kind:
// too little hanging hair. `cause` holds the simulation writer's message when the template
// was refused (empty otherwise).
struct GenerateFailure {
  std::uint8_t kind = regions::kTooLittleHair;
  std::uint64_t count = 0;
  std::string cause;
};
using GenerateResult = std::variant<GenerateOutput, GenerateFailure>;

inline constexpr double kFirstPassOffset = 0.005;
inline constexpr double kRaisedPassOffset = -0.005;
inline constexpr std::uint64_t kSmallestRetry = 2;   // an empty strip is retried while the count is above

inline constexpr const char* kNoLevelsText = "Cloth generation needs at least one level of detail";
inline constexpr const char* kNoHeadText = "Cloth generation needs head points";
inline constexpr const char* kFreeLengthText = "free0 needs one value per level-0 vertex";
inline constexpr const char* kBlendLengthText = "blend_in needs one array per level of detail, one value per vertex";
inline constexpr const char* kNoStripsText = "The profile's strip count must be at least 1";
inline constexpr const char* kRowPositionsText = "The profile's row positions must be finite, the last one above 0";

// The checks generation needs before it starts, in this order (ValueError): at least one level,
// head points, free0 as long as level 0, at least one blend_in array per level each as long as
// its level, then the profile (check_guide_profile, a strip count of at least 1, finite row
// positions whose last one is above 0) and the cloth's size: 2 x strips x row positions above
// 65526 points fails with the compiler's "A cloth holds at most 65526 points".
void check_generate_inputs(const GenerateInputs& in);

// The length of a strip's centre line (the polyline through its row midpoints; 0 below two rows).
double strip_centre_length(std::span<const StripRow> strip);

// The whole generation: hanging hair, the region loop (empty strips retried with one strip
// fewer down to 2, the raised pass when the median strip length reaches `long_strips`), regions
// and hold values of every level, head fit and strip lifts, guides, tuning with the simulation
// bytes, and the binding of every level. The inputs must pass check_generate_inputs.
GenerateResult generate_cloth(const GenerateInputs& in);

}  // namespace vh::generate
