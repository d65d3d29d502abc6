// Held limits of a bound hair mesh. Maxima and minima follow the rule "a NaN operand yields to
// the other one" (std::fmax / std::fmin) unless stated otherwise; sums run in vertex order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <tsl/robin_map.h>

#include "bind/rebind.hpp"
#include "cloth/limits/limits.hpp"
#include "cloth/hair_mesh/measures.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::fitted {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double dot3(const P3& a, const P3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
double zero_nan(double v) { return std::isnan(v) ? 0.0 : v; }

// t² (3 - 2t) with t clamped to [0, 1]; a NaN stays NaN.
double smooth(double t) {
  t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  return t * t * (3.0 - 2.0 * t);
}

// Horizontal travel of one move; with `hang_in` its component towards the vertical axis
// through the centre (unit direction h pointing outward) is dropped.
double travel_of(const P3& m, bool hang_in, double hx, double hz) {
  if (!hang_in) return std::hypot(m[0], m[2]);
  const double a = std::fmin(hx * m[0] + hz * m[2], 0.0);
  return std::hypot(m[0] - hx * a, m[2] - hz * a);
}

double rise_of(const P3& m) { return hair_mesh::vector_length({m[0], std::fmax(m[1], 0.0), m[2]}); }

struct RegionHeld {
  double held = 0.0;
  double below = 0.0;
};

}  // namespace

HeldLimits limit_held(const HeldInput& in) {
  const std::size_t n = in.hair.size();
  HeldLimits out;
  out.limits = Buf<double>(n);

  // Reference height: the lowest ear point, else the lowest upper head point.
  double F = kInf;
  if (!in.ears.empty()) {
    for (const P3& e : in.ears) F = std::fmin(F, e[1]);
  } else {
    for (std::size_t u : in.upper) F = std::fmin(F, in.head[u][1]);
  }

  const Buf<double> area = hair_mesh::vertex_areas(in.hair, in.triangles);

  // Held areas, mesh-wide and per region. Only the first 65536 entries of `regions` can be
  // named by a 16-bit slot; their region numbers (any 32-bit value) get compact table numbers.
  constexpr std::uint32_t kNoRegion = ~std::uint32_t{0};
  const std::size_t named = std::min<std::size_t>(in.regions.size(), std::size_t{1} << 16);
  Buf<std::uint32_t> slot_region(named);
  std::uint32_t distinct = 0;
  {
    tsl::robin_map<std::uint32_t, std::uint32_t> number;
    for (std::size_t s = 0; s < named; ++s) {
      auto [it, fresh] = number.try_emplace(in.regions[s], distinct);
      if (fresh) ++distinct;
      slot_region[s] = it->second;
    }
  }
  Buf<std::uint32_t> region(n);
  vec<RegionHeld> table(distinct);
  double total = 0.0, below = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const bind::SlotWeights w = bind::SlotWeights::from_bytes(in.weights[i]);
    const std::uint16_t s = in.slots[i][w.dominant_slot()];
    region[i] = s < named ? slot_region[s] : kNoRegion;
    const double held = w.is_held() ? area[i] : 0.0;
    const bool above = in.hair[i][1] >= F;
    total += held;
    if (!above) below += held;
    if (region[i] != kNoRegion) {
      RegionHeld& r = table[region[i]];
      r.held += held;
      if (!above) r.below += held;
    }
  }
  total = std::fmax(total, 1e-12);

  // Head centre.
  P3 c{0.0, 0.0, 0.0};
  for (std::size_t u : in.upper)
    for (int k = 0; k < 3; ++k) c[k] += in.head[u][k];
  const double inv = 1.0 / static_cast<double>(in.upper.empty() ? 1 : in.upper.size());
  for (int k = 0; k < 3; ++k) c[k] *= inv;

  for (std::size_t i = 0; i < n; ++i) {
    double share = below / total;
    if (region[i] != kNoRegion) {
      const RegionHeld& r = table[region[i]];
      if (r.held > 0.0) share = r.below / r.held;
    }
    const double f = std::isnan(share) ? 0.0 : 1.0 - std::fmin(1.0, share / 0.3);

    const P3& p = in.hair[i];
    const P3& P = in.settled_play[i];
    const P3& Q = in.settled_edit_player[i];
    const P3 dP{P[0] - p[0], P[1] - p[1], P[2] - p[2]};
    const P3 dQ{Q[0] - p[0], Q[1] - p[1], Q[2] - p[2]};
    const P3 d{p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    const double rho = std::fmax(hair_mesh::vector_length(d), 1e-9);
    const P3 rh{d[0] / rho, d[1] / rho, d[2] / rho};

    double outward = 0.0;
    if (p[1] >= F) outward = std::fmax(std::fmax(dot3(rh, dP), 0.0), dot3(rh, dQ));
    const double rise = std::fmax(zero_nan(rise_of(dP)), rise_of(dQ));
    const double hl = std::fmax(std::hypot(d[0], d[2]), 1e-9);
    const double hx = d[0] / hl, hz = d[2] / hl;
    const double travel =
        std::fmax(zero_nan(travel_of(dP, in.hang_in, hx, hz)), travel_of(dQ, in.hang_in, hx, hz));

    const double A = 0.01 / std::fmax(f * rise, 1e-9);
    const double B = 0.003 / std::fmax(f * outward, 1e-9);
    const double C = 0.02 / std::fmax(travel, 1e-9);
    out.limits[i] = std::fmin(C, std::fmin(B, std::fmin(A, 1.0)));
  }
  if (in.ears.empty()) return out;

  // Nape weights below and behind the ears.
  double ytop = -kInf, zback = kInf;
  for (const P3& e : in.ears) {
    ytop = std::fmax(ytop, e[1]);
    zback = std::fmin(zback, e[2]);
  }
  Buf<double> nape(n);
  for (std::size_t i = 0; i < n; ++i) {
    const P3& p = in.hair[i];
    nape[i] = smooth(((ytop - p[1]) + 0.01) / 0.02) * smooth(((zback - p[2]) + 0.01) / 0.02);
  }

  // Short-hair factor from how far the held nape hair reaches below the ears.
  vec<double> heights;
  for (std::size_t i = 0; i < n; ++i) {
    const double held = static_cast<double>(in.weights[i][5]) / 255.0;
    if (std::fmin(held, out.limits[i]) > 0.5 && nape[i] > 0.5) heights.push_back(in.hair[i][1]);
  }
  if (heights.size() <= 10) return out;
  const double lowest = percentile(heights, 2.0);
  const double reach = F - lowest;
  const double t = (reach - 0.03) / (0.05 - 0.03);
  const double short_factor = 1.0 - smooth(t);
  if (short_factor > 0.0) {
    out.short_factor = short_factor;
    out.nape = std::move(nape);
  }
  return out;
}

}  // namespace vh::fitted
