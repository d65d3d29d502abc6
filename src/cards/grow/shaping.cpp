// Shaping grown strands in 3-D: each card path is placed on the card surface, moved off it along
// the card's outward normal and sideways (sinking towards the head, following the painted wave
// or winding a helical wave of its own), given two noise curves, and coloured.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/errors.hpp"
#include "cards/grow/grow.hpp"
#include "geometry/random/random.hpp"

namespace vh::grow {
namespace {

using cards::CardAnalysis;
using cards::detail::clamp_low_nan;

constexpr double kTwoPi = 6.283185307179586;

// Maps a path point in cell coordinates to its 3-D position on the card surface.
P3 sample_positions(const CardAnalysis& card, P2 p) noexcept {
  return cards::sample_vector_grid<3>(card.positions, card.rows, card.cols, p[0], p[1]);
}

double norm3(const P3& v) noexcept { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The larger of x and a floor; NaN gives the floor.
double at_least(double x, double floor) noexcept { return x > floor ? x : floor; }

// Per-path working lists, reused from one path to the next.
struct Work {
  // P, N and S are each point's surface position, outward normal and unit side direction, and W is
  // its offset weight. Shrinking a vector keeps its capacity, so reuse allocates only for a path
  // longer than any before it.
  vec<P3> P, N, S;
  vec<double> s, W, normal_off, side_off, noise1, noise2;
  void resize(std::size_t n) {
    P.resize(n);
    N.resize(n);
    S.resize(n);
    s.resize(n);
    W.resize(n);
    normal_off.resize(n);
    side_off.resize(n);
    noise1.resize(n);
    noise2.resize(n);
  }
};

}  // namespace

// Adds three sines with wavelengths period, period/2 and period/3, amplitudes amp, amp/2 and
// amp/3, and random phases, drawing six numbers per call. out needs s.size() entries.
void strand_noise(std::span<const double> s, double period, std::uint64_t& stream, std::span<double> out) {
  double amp[3], phase[3];
  for (int k = 0; k < 3; ++k) {
    amp[k] = rnd::draw_normal(stream);
    phase[k] = kTwoPi * rnd::draw_uniform(stream);
  }
  const double p2 = period / 2.0, p3 = period / 3.0;
  const double a2 = amp[1] / 2.0, a3 = amp[2] / 3.0;
  for (std::size_t j = 0; j < s.size(); ++j) {
    double v = 0.0;
    v += amp[0] * std::sin(kTwoPi * s[j] / period + phase[0]);
    v += a2 * std::sin(kTwoPi * s[j] / p2 + phase[1]);
    v += a3 * std::sin(kTwoPi * s[j] / p3 + phase[2]);
    out[j] = v;
  }
}

std::pair<P3, P3> strand_colours(const CardAnalysis& card, std::span<const P2> path,
                                 const cards::TextureView& colour_map) {
  const std::size_t n = path.size();
  VH_ASSERT(n >= 2, "a coloured path has points");
  double sums[2][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  double weights[2] = {0.0, 0.0};
  const double last = static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    // E.g. n 21: indices 0..6 feed the root average and 14..20 the tip average, since t 0.35 and
    // 0.65 are excluded.
    const double t = static_cast<double>(i) / last;
    int which;
    if (t < 0.35) which = 0;
    else if (t > 0.65) which = 1;
    else continue;
    const P2 uv = cards::sample_vector_grid<2>(card.colour_uvs, card.rows, card.cols, path[i][0], path[i][1]);
    // Each sample is weighted by its coverage, floored at 0.02 so that thin cells still count a
    // little.
    const double w = at_least(cards::sample_grid(card.coverage, card.rows, card.cols, path[i][0], path[i][1]), 0.02);
    for (std::size_t k = 0; k < 3; ++k)
      sums[which][k] += w * cards::sample_texture(colour_map, uv[0], uv[1], k, cards::TexelConversion::srgb);
    weights[which] += w;
  }
  // The 1e-9 floor keeps an empty side from dividing by zero; that side then comes out as black.
  const double dr = at_least(weights[0], 1e-9), dt = at_least(weights[1], 1e-9);
  return {P3{sums[0][0] / dr, sums[0][1] / dr, sums[0][2] / dr}, P3{sums[1][0] / dt, sums[1][1] / dt, sums[1][2] / dt}};
}

vec<GrownStrand> grow_on_card(const CardAnalysis& card, const HeadGap& gap, std::size_t n, P3 crown_centre,
                              double curl, double curl_amount, bool curly, bool beard,
                              const cards::TextureView* colour_map, std::uint64_t& stream) {
  // The paths are drawn first, so their draws come before this card's wave draws in the stream.
  vec<CardPath> records = card_paths(card, gap, n, beard, stream);
  const std::size_t rows = card.rows, cols = card.cols, cells = rows * cols;
  VH_ASSERT(card.normals.size() >= cells && card.colour_uvs.size() >= cells, "a card's grids cover its cells");
  if (card.widths) VH_ASSERT(card.widths->size() >= cells, "a card's widths cover its cells");

  // Card constants.
  double facing = 0.0;
  const std::size_t m = std::min(card.positions.size(), card.normals.size());
  for (std::size_t i = 0; i < m; ++i) {
    const P3& p = card.positions[i];
    const P3& q = card.normals[i];
    facing += (p[0] - crown_centre[0]) * q[0] + (p[1] - crown_centre[1]) * q[1] + (p[2] - crown_centre[2]) * q[2];
  }
  // The summed dot product of (position - crown) with the normal tells whether the card's normals
  // point away from the crown overall; if not, every normal is flipped.
  const double sign = facing < 0.0 ? -1.0 : 1.0;

  // E.g. coherence 0.25 and curl 1 give w 0.5 and k 1, so the noise amplitude is 1.5 mm and its
  // period 1.5 cm. Coherence 0.75 or more gives k 0.
  const double w = clamp_low_nan(0.75 - card.coherence, 0.0, 0.5);
  const double k = 2.0 * w * curl;
  const double noise_amp = 0.0012 * k + 0.0003;
  const double noise_period = 0.05 - 0.035 * k;

  const double L = card.correlation_length;
  const double lim = curly ? 0.03 : 0.009;
  // fade is 1 up to two thirds of lim and 0 from lim up; e.g. lim 0.009 and L 0.0075 give 0.5.
  const double fade = clamp_low_nan((lim - L) / (lim / 3.0), 0.0, 1.0);
  const double reach = 1.2 * L;
  const double A = (reach < 0.006 ? reach : 0.006) * curl_amount * curl * fade;
  double wavelength;
  if (beard) {
    wavelength = 4.0 * A;
  } else {
    wavelength = 2.6 * A;
    if (curly && 2.5 * L > wavelength) wavelength = 2.5 * L;
  }
  // The sign and phase draws happen only when waves are on, which shifts every later draw.
  const bool waves_on = A > 0.0005 && !card.wave;
  double wave_sign = 1.0, card_phase = 0.0;
  if (waves_on) {
    wave_sign = rnd::draw_uniform(stream) < 0.5 ? -1.0 : 1.0;
    card_phase = kTwoPi * rnd::draw_uniform(stream);
  }

  vec<GrownStrand> out;
  out.reserve(records.size());
  Work work;
  const double last_col = static_cast<double>(cols - 1);
  for (CardPath& rec : records) {
    vec<P2>& path = rec.path;
    const std::size_t len = path.size();
    VH_ASSERT(len >= 3, "a grown path has at least 3 points");
    work.resize(len);
    auto& [P, N, S, s, W, normal_off, side_off, noise1, noise2] = work;
    for (std::size_t i = 0; i < len; ++i) {
      P[i] = sample_positions(card, path[i]);
      const P3 nv = cards::sample_vector_grid<3>(card.normals, rows, cols, path[i][0], path[i][1]);
      N[i] = {sign * nv[0], sign * nv[1], sign * nv[2]};
    }
    s[0] = 0.0;
    for (std::size_t i = 1; i < len; ++i)
      s[i] = s[i - 1] + norm3({P[i][0] - P[i - 1][0], P[i][1] - P[i - 1][1], P[i][2] - P[i - 1][2]});
    // Tangents use central differences inside the path and one-sided ones at the ends. S = N x T,
    // and the 1e-12 floor keeps degenerate tangents from dividing by zero.
    for (std::size_t i = 0; i < len; ++i) {
      P3 T;
      if (i == 0) {
        T = {P[1][0] - P[0][0], P[1][1] - P[0][1], P[1][2] - P[0][2]};
      } else if (i + 1 == len) {
        T = {P[i][0] - P[i - 1][0], P[i][1] - P[i - 1][1], P[i][2] - P[i - 1][2]};
      } else {
        T = {(P[i + 1][0] - P[i - 1][0]) / 2.0, (P[i + 1][1] - P[i - 1][1]) / 2.0, (P[i + 1][2] - P[i - 1][2]) / 2.0};
      }
      const P3& q = N[i];
      const P3 c{q[1] * T[2] - q[2] * T[1], q[2] * T[0] - q[0] * T[2], q[0] * T[1] - q[1] * T[0]};
      const double d = at_least(norm3(c), 1e-12);
      S[i] = {c[0] / d, c[1] / d, c[2] / d};
      // Non-beard offsets ramp up over the first centimetre of arc; e.g. s 0.004 gives 0.4, so
      // roots stay on the card.
      W[i] = beard ? 1.0 : clamp_low_nan(s[i] / 0.01, 0.0, 1.0);
    }

    if (rec.depth) {
      const vec<double>& depth = *rec.depth;
      VH_ASSERT(depth.size() >= len, "a wave path's depth covers every point");
      for (std::size_t i = 0; i < len; ++i) {
        normal_off[i] = curl * depth[i] * card.column_spacing * W[i];
        side_off[i] = 0.0;
      }
      const vec<double>& shift = card.wave->shift;
      const std::size_t moved = std::min(len, shift.size());
      // curl 1 leaves x unchanged. Only P is resampled afterwards; N, S and s keep the values from
      // before the shift.
      for (std::size_t i = 0; i < moved; ++i) path[i][0] = clamp_low_nan(path[i][0] - (1.0 - curl) * shift[i], 0.0, last_col);
      for (std::size_t i = 0; i < len; ++i) P[i] = sample_positions(card, path[i]);
    } else {
      // a lies in [-1, 0.25). Negative a sinks the strand by up to g times |a| and spreads it
      // sideways by z. Positive a lifts it by at most 0.5 mm. E.g. a -0.5 and g 0.004 give -2 mm.
      const double a = 1.25 * rnd::draw_uniform(stream) - 1.0;
      const double z = 0.5 * rnd::draw_normal(stream);
      double strand_phase = 0.0;
      if (waves_on) {
        const double q = rnd::draw_uniform(stream);
        strand_phase = q < 0.15 ? kTwoPi * rnd::draw_uniform(stream) : 0.5 * rnd::draw_normal(stream);
      }
      const double sink = a < 0.0 ? -a : 0.0;
      for (std::size_t i = 0; i < len; ++i) {
        const double x = path[i][0], y = path[i][1];
        // g is 60% of the head gap, capped at 6 mm and at half the card width.
        const double g6 = 0.6 * head_gap_at(gap, x, y);
        double g = g6 < 0.006 ? g6 : 0.006;
        if (card.widths) {
          const double half = 0.5 * cards::sample_grid(*card.widths, rows, cols, x, y);
          if (half < g) g = half;
        }
        normal_off[i] = (a < 0.0 ? g : 0.002) * a * W[i];
        side_off[i] = g * sink * z * W[i];
        if (waves_on) {
          // Sine on the normal and cosine on the side make a helix of radius A * W. The card's
          // wave_sign sets its handedness for all of its strands.
          const double theta = wave_sign * 2.0 * 3.141592653589793 * s[i] / wavelength + card_phase + strand_phase;
          normal_off[i] += std::sin(theta) * A * W[i];
          side_off[i] += std::cos(theta) * A * W[i];
        }
      }
    }

    strand_noise(s, noise_period, stream, noise1);
    strand_noise(s, noise_period, stream, noise2);

    GrownStrand g;
    g.points.resize(len);
    for (std::size_t i = 0; i < len; ++i) {
      // Noise is also scaled by W, so roots stay free of it.
      const double nn = normal_off[i] + noise_amp * W[i] * noise1[i];
      const double ss = side_off[i] + noise_amp * W[i] * noise2[i];
      for (std::size_t c = 0; c < 3; ++c) g.points[i][c] = P[i][c] + N[i][c] * nn + S[i][c] * ss;
    }
    if (colour_map) {
      std::tie(g.root_colour, g.tip_colour) = strand_colours(card, path, *colour_map);
      g.coloured = true;
    }
    // The root direction uses the surface positions P, not the offset points, from point 0 to
    // point 2.
    const P3 d{P[2][0] - P[0][0], P[2][1] - P[0][1], P[2][2] - P[0][2]};
    const double dn = at_least(norm3(d), 1e-12);
    g.root_direction = {d[0] / dn, d[1] / dn, d[2] / dn};
    g.side_direction = S[0];
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace vh::grow
