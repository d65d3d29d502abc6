// Strand baking: hair length density on a grid, the head's inside cells, and 40 rays per
// strand sample projected on spherical harmonics.
#include <array>
#include <atomic>
#include <algorithm>
#include <cmath>
#include <limits>

#include <tsl/robin_map.h>

#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "strands/strands.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::strands {

namespace {

constexpr double kBorder = 0.03;
constexpr double kCell = 0.002;
constexpr std::int64_t kMargin = 42;
constexpr double kExtraCells = 85.0;  // 2 x margin + 1
constexpr float kCellVolume = 8e-9f;
constexpr double kNormalFloor = 1e-12;
constexpr std::size_t kDirections = 40;
constexpr std::size_t kSteps = 40;
constexpr double kFirstDistance = 0.0015;
constexpr double kAbsorption = -1.5e-6;
constexpr double kSolidAngle = 0.3141592653589793;  // 4 pi / 40
constexpr double kY0 = 0.2820949852466583;          // 0.282095 as float32
constexpr double kY1 = 0.48860299587249756;         // 0.488603 as float32
constexpr double kTransmittanceScale = 0.75;
constexpr double kDepthScale = 3e-4;
constexpr double kSmallDirection = 0.003937007874015748;  // 1/254
constexpr double kSmallReplacement = 0.007874015748031496;  // 1/127

// Every axis of the grid holds at most 2^21 cells (about 4.2 km), so three cell numbers pack
// into one 64-bit key; a larger box is refused.
constexpr std::int64_t kAxisCells = std::int64_t{1} << 21;
// The grid's own memory (density bricks, their tiles and the head's cells) stays within 1 GiB.
constexpr std::size_t kGridBudget = std::size_t{1} << 30;
constexpr const char* kBoxText = "The strands and the head span too large a box to bake";
constexpr const char* kBudgetText = "The strands are spread over too many cells to bake within 1 GiB of grid memory";

// Density is stored sparsely: bricks of 4 x 4 x 4 cells (x slowest, z fastest) exist only where a
// segment's midpoint falls, grouped in tiles of 8 x 8 x 8 bricks found through a hash of the tile
// key; every brick of a tile that no segment reaches (and every tile no segment reaches) reads as
// one shared brick of zeros. Memory follows the strands, not their bounding box.
constexpr int kTileShift = 5;                       // 32 cells per tile side
constexpr std::size_t kBricksPerTile = 512;
constexpr std::size_t kBricksPerChunk = 4096;       // bricks are handed out from 1 MiB chunks
constexpr std::size_t kTileBytes = kBricksPerTile * sizeof(float*);
constexpr std::size_t kBrickBytes = 64 * sizeof(float);

using Tile = std::array<const float*, kBricksPerTile>;

struct Grid {
  P3 lo{};
  std::int64_t size[3] = {0, 0, 0};  // cells per axis, margins included (at most kAxisCells)

  Grid() { empty_tile_.fill(zero_brick_); }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  // The cell number of coordinate p on an axis (NaN gives 0).
  std::int64_t number(double p, int axis) const {
    return saturating_cast<std::int64_t>(std::floor((p - lo[axis]) / kCell));
  }
  // The cell numbers of a point; a cell outside the grid is an internal fault.
  std::array<std::int64_t, 3> numbers(const P3& p) const {
    std::array<std::int64_t, 3> n;
    for (int a = 0; a < 3; ++a) {
      n[a] = number(p[a], a);
      VH_ASSERT(n[a] >= -kMargin && n[a] < size[a] - kMargin, "a bake cell lies outside the grid");
    }
    return n;
  }
  // Cell numbers shifted by the margin: 0 .. size - 1, below 2^21.
  static std::array<std::uint64_t, 3> shifted(const std::array<std::int64_t, 3>& n) {
    return {static_cast<std::uint64_t>(n[0] + kMargin), static_cast<std::uint64_t>(n[1] + kMargin),
            static_cast<std::uint64_t>(n[2] + kMargin)};
  }
  static std::uint64_t tile_key(const std::array<std::uint64_t, 3>& x) {
    return (x[0] >> kTileShift) | ((x[1] >> kTileShift) << 21) | ((x[2] >> kTileShift) << 42);
  }
  static std::size_t brick_in_tile(const std::array<std::uint64_t, 3>& x) {
    return (((x[0] >> 2) & 7) << 6) | (((x[1] >> 2) & 7) << 3) | ((x[2] >> 2) & 7);
  }
  static std::size_t cell_in_brick(const std::array<std::uint64_t, 3>& x) {
    return ((x[0] & 3) << 4) | ((x[1] & 3) << 2) | (x[2] & 3);
  }
  const Tile& tile(std::uint64_t key) const {
    const auto it = tiles_.find(key);
    return it == tiles_.end() ? empty_tile_ : tile_list_[it->second];
  }

  // A cell's shifted numbers packed 21 bits each, and back.
  static std::uint64_t cell_key(const std::array<std::uint64_t, 3>& x) { return x[0] | (x[1] << 21) | (x[2] << 42); }
  static std::array<std::uint64_t, 3> cell_of(std::uint64_t key) {
    constexpr std::uint64_t m = (std::uint64_t{1} << 21) - 1;
    return {key & m, (key >> 21) & m, key >> 42};
  }

  // Numbers the tile of a cell (in first-touch order) and returns its number.
  std::uint32_t add_tile(std::uint64_t key) {
    return tiles_.try_emplace(key, static_cast<std::uint32_t>(tiles_.size())).first->second;
  }
  // The tables of the numbered tiles, each with at least one brick to come: refused at once
  // when that alone passes `budget` bytes. Bricks are then made by `pieces` independent pools.
  void make_tiles(std::size_t budget, std::size_t pieces) {
    const std::size_t tiles = tiles_.size();
    if (tiles > budget / (kTileBytes + kBrickBytes)) memory_error(kBudgetText);
    used_.store(tiles * kTileBytes, std::memory_order_relaxed);
    tile_list_.assign(tiles, empty_tile_);
    pools_.resize(pieces);
  }
  // The density of a cell of numbered tile `tile`, writable: its brick is made on first touch
  // from pool `piece` (one piece per thread at a time; a tile's bricks always come from the
  // same piece), within `budget` bytes of tiles and bricks.
  float& cell(std::uint32_t tile, const std::array<std::uint64_t, 3>& x, std::size_t piece, std::size_t budget) {
    const float*& brick = tile_list_[tile][brick_in_tile(x)];
    if (brick == zero_brick_) {
      if (used_.fetch_add(kBrickBytes, std::memory_order_relaxed) + kBrickBytes > budget) memory_error(kBudgetText);
      Pool& pool = pools_[piece];
      if (pool.free == 0) {
        pool.chunks.emplace_back(kBricksPerChunk * 64);
        pool.free = kBricksPerChunk;
      }
      float* b = pool.chunks.back().data() + (kBricksPerChunk - pool.free) * 64;
      --pool.free;
      std::fill(b, b + 64, 0.0f);
      brick = b;
    }
    return const_cast<float&>(brick[cell_in_brick(x)]);
  }

  // Every stored cell that is not exactly 0 divided by v.
  void divide(float v) {
    par::for_each(tile_list_.size(), [&](std::size_t t) {
      for (const float* b : tile_list_[t])
        if (b != zero_brick_)
          for (std::size_t i = 0; i < 64; ++i) {
            float& c = const_cast<float&>(b[i]);
            if (c != 0.0f) c = c / v;
          }
    }, 16);
  }

 private:
  alignas(64) float zero_brick_[64] = {};
  Tile empty_tile_;
  tsl::robin_map<std::uint64_t, std::uint32_t, IntHash> tiles_;
  vec<Tile> tile_list_;
  struct Pool {
    vec<Buf<float>> chunks;
    std::size_t free = 0;  // bricks left in the last chunk
  };
  vec<Pool> pools_;
  std::atomic<std::size_t> used_{0};  // bytes of tiles and bricks handed out
};

// Reads densities for one worker, keeping the tile of its last cell (the steps of a ray mostly
// stay in one tile).
class DensityReader {
 public:
  explicit DensityReader(const Grid& g) : g_(g) {}
  // Where the cell's density is stored (the shared zero brick for a cell no segment reaches).
  const float* operator()(const std::array<std::int64_t, 3>& n) {
    const auto x = Grid::shifted(n);
    const std::uint64_t key = Grid::tile_key(x);
    if (key != key_ || tile_ == nullptr) {
      key_ = key;
      tile_ = &g_.tile(key);
    }
    return (*tile_)[Grid::brick_in_tile(x)] + Grid::cell_in_brick(x);
  }

 private:
  const Grid& g_;
  std::uint64_t key_ = 0;
  const Tile* tile_ = nullptr;
};

struct Box {
  P3 lo, hi;
};

// Smallest and largest coordinate per axis over the rows (NaN skipped): lo > hi when an axis
// holds no number.
void extend_box(std::span<const P3> rows, P3& lo, P3& hi) {
  for (const P3& p : rows)
    for (int a = 0; a < 3; ++a) {
      if (p[a] < lo[a]) lo[a] = p[a];
      if (p[a] > hi[a]) hi[a] = p[a];
    }
}

Box box_of(std::span<const P3> rows) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  Box b{{inf, inf, inf}, {-inf, -inf, -inf}};
  extend_box(rows, b.lo, b.hi);
  return b;
}

void refuse_infinite(std::span<const P3> rows) {
  for (const P3& p : rows)
    for (double v : p)
      if (std::isinf(v)) value_error("Strand points and head vertices must not be infinite");
}

// Origin and sizes of the padded box of strands and head; an axis longer than kAxisCells cells
// is refused before anything is allocated.
void grid_box(Grid& g, const Box& strands, const Box& head) {
  for (int a = 0; a < 3; ++a) {
    double lo = std::min(strands.lo[a], head.lo[a]), hi = std::max(strands.hi[a], head.hi[a]);
    // An axis on which every coordinate is NaN is placed as if its coordinates were 0: all of
    // its cells then fall into cell 0, inside the grid.
    if (lo > hi) lo = hi = 0.0;
    g.lo[a] = lo - kBorder;
    const double extent = (hi + kBorder) - g.lo[a];
    const std::size_t size = saturating_cast<std::size_t>(std::ceil(extent / kCell) + kExtraCells);
    if (size > static_cast<std::size_t>(kAxisCells)) memory_error(kBoxText);
    g.size[a] = static_cast<std::int64_t>(size);
  }
}

// Summed segment lengths per cell (strands and segments in input order, float32 sums), then
// per cubic metre. A first pass finds the midpoints' cells (in parallel) and numbers their tiles,
// so a set of strands spread too thinly is refused before any brick is made. The sums then run
// in a fixed number of pieces, each taking the tiles whose number it owns and walking the
// segments in input order: every cell still adds its lengths in that order, whatever the
// thread count.
void fill_density(Grid& g, std::span<const P3> points, Counts counts, std::size_t budget) {
  constexpr std::size_t kPieces = 16;
  vec<std::size_t> first(counts.size() + 1, 0);  // segments before each strand
  for (std::size_t i = 0; i < counts.size(); ++i) first[i + 1] = first[i] + (counts[i] > 0 ? counts[i] - 1 : 0);
  const std::size_t segments = first.back();  // below the point count
  const vec<std::size_t> starts = prefix_offsets(counts);
  struct Segment {
    std::uint64_t cell;
    std::uint32_t tile;
  };
  Buf<Segment> cells(segments);  // every record is written below
  par::for_each(counts.size(), [&](std::size_t i) {
    const std::size_t at = starts[i];
    for (std::size_t k = 1; k < counts[i]; ++k) {
      const P3& p = points[at + k - 1];
      const P3& q = points[at + k];
      const P3 mid{(p[0] + q[0]) * 0.5, (p[1] + q[1]) * 0.5, (p[2] + q[2]) * 0.5};
      cells[first[i] + k - 1].cell = Grid::cell_key(Grid::shifted(g.numbers(mid)));
    }
  }, 256);
  {
    std::uint64_t last_key = ~std::uint64_t{0};
    std::uint32_t last_tile = 0;
    for (Segment& s : cells) {
      const std::uint64_t key = Grid::tile_key(Grid::cell_of(s.cell));
      if (key != last_key) {
        last_key = key;
        last_tile = g.add_tile(key);
      }
      s.tile = last_tile;
    }
  }
  g.make_tiles(budget, kPieces);
  par::for_each(kPieces, [&](std::size_t piece) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const std::size_t at = starts[i];
      for (std::size_t k = 1; k < counts[i]; ++k) {
        const Segment& s = cells[first[i] + k - 1];
        if (s.tile % kPieces != piece) continue;
        float& cell = g.cell(s.tile, Grid::cell_of(s.cell), piece, budget);
        cell = static_cast<float>(static_cast<double>(cell) + segment_length(points[at + k - 1], points[at + k]));
      }
    }
  });
  g.divide(kCellVolume);
}

struct HeadTriangle {
  P3 centroid;
  P3 normal;
};

// Which cells lie inside the head: a cell of the head's cell range is inside when its centre
// lies behind the triangle whose centroid is nearest (ties to the lower triangle); cells
// outside the range never are. A cell is decided the first time a ray reaches it and kept:
// the answer is a function of the cell alone, so it does not depend on which thread asks
// first, and cells no ray reaches (deep inside the head, where the nearest search is at its
// slowest) are never searched. Only the part of the range that rays can reach is stored: the
// strands' cells widened by the margin (rays end within it), plus cell 0 of every axis (where
// NaN coordinates fall).
class HeadMask {
 public:
  HeadMask(const Grid& g, const Box& strands, const Box& head, std::span<const P3> head_points,
           std::span<const Tri> triangles, std::size_t budget)
      : g_(g) {
    if (triangles.empty()) return;
    std::size_t cells = 1;
    for (int a = 0; a < 3; ++a) {
      const std::int64_t first = saturating_cast<std::int64_t>(std::floor((head.lo[a] - g.lo[a]) / kCell));
      const std::int64_t end = saturating_cast<std::int64_t>(std::ceil((head.hi[a] - g.lo[a]) / kCell));
      // An axis on which the head has no number gives first > end: no cell.
      if (!(end > first)) return;
      head_first_[a] = first;
      head_end_[a] = end;
      std::int64_t reach_first = 0, reach_end = 1;
      if (strands.lo[a] <= strands.hi[a]) {
        reach_first = std::min<std::int64_t>(0, g.number(strands.lo[a], a) - kMargin);
        reach_end = std::max<std::int64_t>(1, g.number(strands.hi[a], a) + kMargin + 1);
      }
      first_[a] = std::max(first, reach_first);
      const std::int64_t stop = std::min(end, reach_end);
      if (!(stop > first_[a])) return;
      count_[a] = stop - first_[a];  // within the grid, whose axes hold at most 2^21 cells
      cells *= static_cast<std::size_t>(count_[a]);
    }
    if (cells > budget) memory_error(kBudgetText);
    bytes_ = cells;
    const TriangleCorners tc = triangle_corners_from_mesh(head_points, triangles);
    records_.resize(triangles.size());
    for (std::size_t t = 0; t < triangles.size(); ++t) {
      const auto& [a, b, c] = tc.corners[t];
      const P3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
      const P3 e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
      const P3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
      const double len = std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
      const double l = len > kNormalFloor ? len : kNormalFloor;
      records_[t] = {tc.centroids[t], {n[0] / l, n[1] / l, n[2] / l}};
    }
    centroids_ = tc.centroids;
    tree_ = kd::kd_tree_new(std::span<const P3>(centroids_.data(), centroids_.size()));
    state_.assign(cells, kUnknown);
  }

  // Bytes of the stored cells.
  std::size_t bytes() const { return bytes_; }

  // Whether cell n is inside; `hint` carries the caller's last nearest triangle.
  bool inside(const std::array<std::int64_t, 3>& n, std::size_t& hint) const {
    if (state_.empty()) return false;
    std::size_t at = 0;
    for (int a = 0; a < 3; ++a) {
      const std::int64_t k = n[a] - first_[a];
      if (k < 0 || k >= count_[a]) [[unlikely]] {
        // Rays never leave the stored part of the head's range.
        VH_ASSERT(n[a] < head_first_[a] || n[a] >= head_end_[a], "a ray reaches past the stored head cells");
        return false;
      }
      at = at * static_cast<std::size_t>(count_[a]) + static_cast<std::size_t>(k);
    }
    std::atomic_ref<std::uint8_t> cell(state_[at]);
    std::uint8_t s = cell.load(std::memory_order_relaxed);
    if (s == kUnknown) {
      s = decide(n, hint);
      cell.store(s, std::memory_order_relaxed);
    }
    return s == kInside;
  }

 private:
  static constexpr std::uint8_t kUnknown = 0, kOutside = 1, kInside = 2;

  std::uint8_t decide(const std::array<std::int64_t, 3>& n, std::size_t& hint) const {
    P3 c;
    for (int a = 0; a < 3; ++a) c[a] = ((static_cast<double>(n[a]) + 0.5) * kCell) + g_.lo[a];
    const std::span<const P3> centroids(centroids_.data(), centroids_.size());
    const std::uint32_t t = kd::kd_nearest_hinted(centroids, tree_, c, hint);
    hint = t;
    const HeadTriangle& r = records_[t];
    const double side = ((c[0] - r.centroid[0]) * r.normal[0] + (c[1] - r.centroid[1]) * r.normal[1]) +
                        (c[2] - r.centroid[2]) * r.normal[2];
    return side < 0 ? kInside : kOutside;
  }

  const Grid& g_;
  std::int64_t first_[3] = {0, 0, 0}, count_[3] = {0, 0, 0};
  std::int64_t head_first_[3] = {0, 0, 0}, head_end_[3] = {0, 0, 0};
  std::size_t bytes_ = 0;
  vec<HeadTriangle> records_;
  vec<P3> centroids_;
  kd::KdTree tree_;
  mutable vec<std::uint8_t> state_;
};

struct Directions {
  P3 d[kDirections];
};

Directions bake_directions() {
  Directions r;
  for (std::size_t i = 0; i < kDirections; ++i) {
    const double h = static_cast<double>(i) + 0.5;
    const double theta = std::acos((h + h) / -40.0 + 1.0);
    const double phi = h * 10.166407384630519;
    r.d[i] = {std::cos(phi) * std::sin(theta), std::cos(theta), std::sin(phi) * std::sin(theta)};
  }
  return r;
}

// The rows of one strand: rays from up to four samples, interpolated by point number.
void bake_strand_worker(const Grid& g, DensityReader& reader, const HeadMask& mask, const Directions& dirs,
                        double density, std::span<const P3> strand, std::span<P4> trans, std::span<P4> depth) {
  const std::size_t c = strand.size();
  if (c == 0) return;
  const std::size_t samples = c < 4 ? c : 4;
  const std::size_t last = samples - 1;
  const double step = c > 1 ? static_cast<double>(c - 1) / static_cast<double>(last) : 0.0;
  double keys[4];
  P4 a_rows[4], b_rows[4];
  const double kt = (kSolidAngle * kY1) * kTransmittanceScale;
  const double kd = (kSolidAngle * kY1) * kDepthScale;
  std::size_t hint = 0;
  for (std::size_t v = 0; v < samples; ++v) {
    keys[v] = (v == last && v > 0) ? static_cast<double>(c - 1) : static_cast<double>(v) * step;
    const P3& p = strand[static_cast<std::size_t>(std::nearbyint(keys[v]))];
    double st = 0, stx = 0, sty = 0, stz = 0, sd = 0, sdx = 0, sdy = 0, sdz = 0;
    for (const P3& d : dirs.d) {
      // The ray's cells first (stopping where it enters the head), then its densities summed in
      // step order: the loads no longer wait on the sum.
      const float* cells[kSteps];
      bool blocked = false;
      for (std::size_t k = 0; k < kSteps; ++k) {
        const double t = kFirstDistance + kCell * static_cast<double>(k);
        const P3 q{t * d[0] + p[0], t * d[1] + p[1], t * d[2] + p[2]};
        const auto n = g.numbers(q);
        if (mask.inside(n, hint)) {
          blocked = true;
          break;
        }
        cells[k] = reader(n);
      }
      if (blocked) continue;
      float acc = 0.0f;
      for (std::size_t k = 0; k < kSteps; ++k) acc = acc + *cells[k];
      const double tau = static_cast<double>(acc * static_cast<float>(kCell));
      const double tr = std::exp((density * kAbsorption) * tau);
      st = st + tr;
      stx = stx + tr * d[0];
      sty = sty + tr * d[1];
      stz = stz + tr * d[2];
      sd = sd + tau;
      sdx = sdx + tau * d[0];
      sdy = sdy + tau * d[1];
      sdz = sdz + tau * d[2];
    }
    a_rows[v] = {((st * kY0) * kSolidAngle) * kTransmittanceScale, sty * kt, stz * kt, stx * kt};
    b_rows[v] = {((sd * kY0) * kSolidAngle) * kDepthScale, sdy * kd, sdz * kd, sdx * kd};
  }
  const std::span<const double> ks(keys, samples);
  for (std::size_t j = 0; j < c; ++j) {
    P4 a = interpolate_sorted(ks, std::span<const P4>(a_rows, samples), static_cast<double>(j));
    // A row with next to no direction gets a small one along x, NaN parts skipped.
    double largest = std::numeric_limits<double>::quiet_NaN();
    for (int e = 1; e < 4; ++e) {
      const double m = std::fabs(a[e]);
      if (!std::isnan(m) && (std::isnan(largest) || m > largest)) largest = m;
    }
    if (largest < kSmallDirection) a[3] = kSmallReplacement;
    trans[j] = a;
    depth[j] = interpolate_sorted(ks, std::span<const P4>(b_rows, samples), static_cast<double>(j));
  }
}

// Spreads the low 21 bits of v three apart (for interleaving three coordinates).
std::uint64_t spread_bits(std::uint64_t v) {
  v &= 0x1fffff;
  v = (v | v << 32) & 0x1f00000000ffffull;
  v = (v | v << 16) & 0x1f0000ff0000ffull;
  v = (v | v << 8) & 0x100f00f00f00f00full;
  v = (v | v << 4) & 0x10c30c30c30c30c3ull;
  v = (v | v << 2) & 0x1249249249249249ull;
  return v;
}

// The chosen strands (all when `chosen` is empty) in the Z order of their roots' bricks.
vec<std::uint32_t> spatial_order(const Grid& g, std::span<const std::span<const P3>> views,
                                 std::span<const std::uint32_t> chosen) {
  VH_ASSERT(views.size() <= UINT32_MAX, "strand numbers fit in 32 bits");
  const std::size_t count = chosen.empty() ? views.size() : chosen.size();
  vec<std::pair<std::uint64_t, std::uint32_t>> keys(count);
  par::for_each(count, [&](std::size_t k) {
    const std::uint32_t i = chosen.empty() ? static_cast<std::uint32_t>(k) : chosen[k];
    VH_ASSERT(i < views.size(), "a chosen strand past the strands");
    std::uint64_t key = 0;
    if (!views[i].empty()) {
      const auto n = g.numbers(views[i][0]);
      for (int a = 0; a < 3; ++a) key |= spread_bits(static_cast<std::uint64_t>(n[a] + kMargin) >> 2) << a;
    }
    keys[k] = {key, static_cast<std::uint32_t>(k)};
  }, 4096);
  std::sort(keys.begin(), keys.end());
  vec<std::uint32_t> order(count);
  for (std::size_t k = 0; k < count; ++k) order[k] = keys[k].second;
  return order;
}

}  // namespace

BakeRows strand_bake_core(std::span<const P3> points, Counts counts, std::span<const P3> head_points,
                          std::span<const Tri> head_triangles, double density, std::span<const std::uint32_t> chosen) {
  BakeRows out;
  if (points.empty() || counts.empty()) return out;
  for (const Tri& t : head_triangles)
    for (std::uint32_t v : t) VH_ASSERT(v < head_points.size(), "a head triangle names a vertex past the count");
  const auto views = strand_slices(points, counts);
  refuse_infinite(points);
  refuse_infinite(head_points);
  const Box strand_box = box_of(points), head_box = box_of(head_points);
  Grid g;
  grid_box(g, strand_box, head_box);
  const HeadMask mask(g, strand_box, head_box, head_points, head_triangles, kGridBudget);
  fill_density(g, points, counts, kGridBudget - mask.bytes());
  const Directions dirs = bake_directions();
  // The rows of the chosen strands, one after another in their order.
  vec<std::size_t> chosen_counts;
  if (!chosen.empty()) {
    chosen_counts.resize(chosen.size());
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      VH_ASSERT(chosen[k] < counts.size(), "a chosen strand past the strands");
      chosen_counts[k] = counts[chosen[k]];
    }
  }
  const Counts row_counts = chosen.empty() ? counts : Counts(chosen_counts);
  std::size_t rows = 0;
  for (std::size_t c : row_counts) rows += c;  // at most the point count
  out.transmittance = Buf<P4>(rows);
  out.optical_depth = Buf<P4>(rows);
  const auto trans = split_by_counts_mut(row_counts, std::span<P4>(out.transmittance.data(), rows));
  const auto depth = split_by_counts_mut(row_counts, std::span<P4>(out.optical_depth.data(), rows));
  // Strands are visited in the Z order of their roots' bricks, so neighbouring strands (whose
  // rays cross the same cells) run one after another; each still writes only its own rows.
  const vec<std::uint32_t> order = spatial_order(g, views, chosen);
  par::for_ranges(order.size(), [&](std::size_t from, std::size_t to) {
    DensityReader reader(g);
    for (std::size_t k = from; k < to; ++k) {
      const std::size_t r = order[k];
      const std::size_t i = chosen.empty() ? r : chosen[r];
      bake_strand_worker(g, reader, mask, dirs, density, views[i], trans[r], depth[r]);
    }
  }, 16);
  return out;
}

}  // namespace vh::strands
