// One step of a rod set: rigid placement, the velocity grid, prediction, then the rods.
#include <algorithm>
#include <array>
#include <cmath>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "simulation/rods/rods.hpp"

namespace vh::rods {
namespace {

namespace F = RodPointFlags;
namespace V = RodValue;

// The grid's corners as seen from a cell: corner q (bit 0 x, bit 1 y, bit 2 z) lies `offset[q]`
// cells after the lower corner, since (iz + cz) + c ((iy + cy) + c (ix + cx)) is
// iz + c (iy + c ix) + (cz + c cy + c² cx) in exact integer arithmetic (c is at most 256).
struct Corners {
  std::uint64_t c;
  std::array<std::size_t, 8> offset;
  explicit Corners(std::uint64_t count) : c(count) {
    for (unsigned q = 0; q < 8; ++q)
      offset[q] = static_cast<std::size_t>((q >> 2 & 1u) + count * ((q >> 1 & 1u) + count * (q & 1u)));
  }
  std::size_t base(const RodGridCell& at) const {
    return static_cast<std::size_t>(at.index[2] + c * (at.index[1] + c * at.index[0]));
  }
  // The eight weights ax ay az, corner by corner.
  static std::array<double, 8> weights(const RodGridCell& at) {
    const double x[2] = {1.0 - at.fraction[0], at.fraction[0]};
    const double y[2] = {1.0 - at.fraction[1], at.fraction[1]};
    const double z[2] = {1.0 - at.fraction[2], at.fraction[2]};
    std::array<double, 8> w;
    for (unsigned q = 0; q < 8; ++q) w[q] = (x[q & 1u] * y[q >> 1 & 1u]) * z[q >> 2 & 1u];
    return w;
  }
};

constexpr std::size_t kPointGrain = 2048;

// Held points and placed frames carried rigidly with the head; every point on its own.
void place_rigidly(const RodState& s, const RodStepInputs& in) {
  const colliders::Placing placing(in.head_pose.rotation, in.head_pose.translation);
  par::for_ranges(
      s.n,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
          const std::uint8_t f = in.flags[k];
          if (!(f & F::kFree)) {
            s.before[k] = s.points[k];
            s.points[k] = placing.place(in.rest_points[k]);
          }
          if (f & F::kFramePlaced) {
            s.frames_before[k] = s.frames[k];
            s.frames[k] = quat_normalize(quat_mul(in.head, in.rest_frames[k]));
          }
        }
      },
      kPointGrain);
}

// Free points moved by their carried-over displacement (damped, scaled by ratio, blended toward
// the grid velocity) and acceleration; spun frames turned on by their last turn (damped).
void predict_point(const RodState& s, const RodStepInputs& in, const P3* grid_velocity, double dt2, std::size_t k) {
  const std::uint8_t f = in.flags[k];
  const RodPointValues& v = in.values[k];
  const double keep = 1.0 - v[V::kDamping];
  if (f & F::kFree) {
    for (int a = 0; a < 3; ++a) {
      const double o = s.before[k][a];
      const double x = s.points[k][a];
      s.before[k][a] = x;
      const double carried = ((x - o) * in.ratio) * keep;
      const double push = v[V::kAcceleration + a] * dt2 + carried;
      s.points[k][a] = grid_velocity ? x + (push + (grid_velocity[k][a] - carried) * v[V::kGridBlend]) : x + push;
    }
  }
  if (f & F::kFrameSpun) {
    const Quat p = s.frames_before[k];
    const Quat q = s.frames[k];
    s.frames_before[k] = q;
    const Quat turn = quat_mul(q, quat_conj(p));
    const Quat r = quat_mul(Quat{turn[0], turn[1], turn[2], 0.0}, q);
    s.frames[k] = quat_normalize(Quat{q[0] + keep * r[0], q[1] + keep * r[1], q[2] + keep * r[2], q[3] + keep * r[3]});
  }
}

void predict(const RodState& s, const RodStepInputs& in, const P3* grid_velocity) {
  const double dt2 = in.dt * in.dt;
  par::for_ranges(
      s.n,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) predict_point(s, in, grid_velocity, dt2, k);
      },
      kPointGrain);
}

}  // namespace

RodGridCell rod_grid_cell(const P3& p, const RodGrid& grid) {
  const double c = static_cast<double>(grid.count);
  const double top = (c - 1.0) - 1e-9;
  RodGridCell out;
  for (int a = 0; a < 3; ++a) {
    double d = ((p[a] - grid.origin[a]) / grid.size) * c - 0.5;
    d = d > 0.0 ? d : 0.0;  // NaN gives 0
    d = d < top ? d : top;
    // d is in [0, c - 1): truncation is the floor.
    std::uint64_t i = saturating_cast<std::uint64_t>(d);
    i = i < grid.count - 2 ? i : grid.count - 2;
    out.index[a] = i;
    out.fraction[a] = d - static_cast<double>(i);
  }
  return out;
}

void splat_rod_grid(std::span<const P3> positions, std::span<const P3> before, std::span<const GridParticle> still,
                    const RodGrid& grid, double* weights, P3* velocities) {
  VH_ASSERT(before.size() == positions.size() && grid.count >= 2, "grid particles without their rows");
  const Corners corners(grid.count);
  const std::size_t n = positions.size();
  const std::size_t total = n + still.size();
  // The grid is cut into pieces of whole slabs of one x index (count² cells each, contiguous);
  // a particle's corners lie in the slabs of x index ix and ix + 1. Every piece lists the
  // particles with a corner in it, in particle order, and sums them into its own cells, so
  // every cell sums its particles in the same order as a single pass over the particles would.
  static_assert(kMostGridCount <= 256, "an x index fits in a byte");
  Buf<std::uint8_t> slab_of(total);
  const auto particle = [&](std::size_t k, P3& at, P3& velocity, double& weight) {
    if (k < n) {
      const P3& p = positions[k];
      const P3& b = before[k];
      at = p;
      velocity = P3{p[0] - b[0], p[1] - b[1], p[2] - b[2]};
      weight = 1.0;
    } else {
      const GridParticle& r = still[k - n];
      at = P3{r[0], r[1], r[2]};
      velocity = P3{r[3], r[4], r[5]};
      weight = r[6];
    }
  };
  const std::size_t slabs = static_cast<std::size_t>(grid.count);
  constexpr std::size_t kMostPieces = 64;
  const std::size_t per_piece = (slabs + kMostPieces - 1) / kMostPieces;
  const std::size_t pieces = (slabs + per_piece - 1) / per_piece;
  const std::size_t blocks = (total + kPointGrain - 1) / kPointGrain;
  // held[b * pieces + p]: how many particles of block b have a corner in piece p, then where
  // they start in the lists.
  Buf<std::size_t> held;
  held.assign_zero(blocks * pieces);
  par::for_chunks(total, kPointGrain, [&](std::size_t b, std::size_t k0, std::size_t k1) {
    std::size_t* count = held.data() + b * pieces;
    for (std::size_t k = k0; k < k1; ++k) {
      P3 at, velocity;
      double weight;
      particle(k, at, velocity, weight);
      const std::size_t ix = static_cast<std::size_t>(rod_grid_cell(at, grid).index[0]);
      slab_of[k] = static_cast<std::uint8_t>(ix);
      const std::size_t lo = ix / per_piece, hi = (ix + 1) / per_piece;
      ++count[lo];
      if (hi != lo) ++count[hi];
    }
  });
  Buf<std::size_t> piece_start(pieces + 1);
  std::size_t run = 0;
  for (std::size_t p = 0; p < pieces; ++p) {
    piece_start[p] = run;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t c = held[b * pieces + p];
      held[b * pieces + p] = run;
      run += c;
    }
  }
  piece_start[pieces] = run;
  Buf<std::size_t> lists(run);
  par::for_chunks(total, kPointGrain, [&](std::size_t b, std::size_t k0, std::size_t k1) {
    std::size_t* at = held.data() + b * pieces;
    for (std::size_t k = k0; k < k1; ++k) {
      const std::size_t ix = slab_of[k];
      const std::size_t lo = ix / per_piece, hi = (ix + 1) / per_piece;
      lists[at[lo]++] = k;
      if (hi != lo) lists[at[hi]++] = k;
    }
  });
  par::for_each(pieces, [&](std::size_t p) {
    const std::size_t s0 = p * per_piece, s1 = std::min(s0 + per_piece, slabs);
    for (std::size_t j = piece_start[p]; j < piece_start[p + 1]; ++j) {
      const std::size_t k = lists[j];
      P3 at, velocity;
      double weight;
      particle(k, at, velocity, weight);
      const RodGridCell cell = rod_grid_cell(at, grid);
      const std::array<double, 8> w = Corners::weights(cell);
      const std::size_t base = corners.base(cell);
      const std::size_t ix = static_cast<std::size_t>(cell.index[0]);
      // Corner q lies in slab ix + (q & 1).
      for (unsigned x = 0; x < 2; ++x) {
        if (ix + x < s0 || ix + x >= s1) continue;
        for (unsigned q = x; q < 8; q += 2) {
          const std::size_t c = base + corners.offset[q];
          const double wq = w[q] * weight;
          weights[c] = weights[c] + wq;
          for (int a = 0; a < 3; ++a) velocities[c][a] = velocities[c][a] + wq * velocity[a];
        }
      }
    }
  });
}

void sample_rod_grid(std::span<const P3> positions, const double* weights, const P3* velocities, const RodGrid& grid,
                     P3* out) {
  const Corners corners(grid.count);
  par::for_each(
      positions.size(),
      [&](std::size_t k) {
        const RodGridCell cell = rod_grid_cell(positions[k], grid);
        const std::array<double, 8> w = Corners::weights(cell);
        const std::size_t base = corners.base(cell);
        P3 g{0.0, 0.0, 0.0};
        for (unsigned q = 0; q < 8; ++q) {
          const std::size_t c = base + corners.offset[q];
          const double total = weights[c];
          const double share = w[q] / (total > 1e-12 ? total : 1e-12);  // NaN gives 1e-12
          for (int a = 0; a < 3; ++a) g[a] = g[a] + share * velocities[c][a];
        }
        out[k] = g;
      },
      256);
}

void step_rods(const RodState& s, const RodStepInputs& in) {
  const std::size_t n = s.n;
  VH_ASSERT(in.rest_points.size() == n && in.rest_frames.size() == n && in.flags.size() == n &&
                in.values.size() == n && in.turns.size() == n && in.iterations.size() == in.counts.size(),
            "rod rows do not match their points");
  place_rigidly(s, in);

  Buf<P3> grid_velocity;
  if (in.grid) {
    const RodGrid& grid = *in.grid;
    VH_ASSERT(grid.count >= 2 && grid.count <= kMostGridCount, "grid count out of range");
    const std::size_t cells = static_cast<std::size_t>(grid.count * grid.count * grid.count);
    Buf<double> weights;
    Buf<P3> velocities;
    weights.assign_zero(cells);
    velocities.assign_zero(cells);
    const std::span<const P3> points(s.points, n);
    splat_rod_grid(points, std::span<const P3>(s.before, n), in.still, grid, weights.data(), velocities.data());
    grid_velocity = Buf<P3>(n);
    sample_rod_grid(points, weights.data(), velocities.data(), grid, grid_velocity.data());
  }
  predict(s, in, in.grid ? grid_velocity.data() : nullptr);

  // One span per guide, from the prefix sums of the counts; guides solved in blocks of 16 on
  // the pool (each block in lockstep groups).
  vec<RodSpan> spans(in.counts.size());
  std::size_t first = 0;
  for (std::size_t i = 0; i < in.counts.size(); ++i) {
    spans[i] = RodSpan{s.points + first, s.frames + first, first, in.counts[i], in.iterations[i]};
    first += in.counts[i];
  }
  VH_ASSERT(first == n, "the guides' counts do not add up to their points");
  const RodShared shared{std::span<const P3>(s.before, n), in.flags, in.values, in.turns, in.capsules};
  constexpr std::size_t kBlock = 16;
  par::for_chunks(spans.size(), kBlock, [&](std::size_t, std::size_t b, std::size_t e) {
    solve_rods(std::span<const RodSpan>(spans.data() + b, e - b), shared);
  });
}

}  // namespace vh::rods
