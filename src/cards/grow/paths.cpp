// Strand paths in a card's cell grid: roots drawn over the covered cells and traced along the
// flow field, or one path per strand along the painted wave; the fade cut and the beard stubs.
#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "grids/grids.hpp"
#include "cards/grow/grow.hpp"
#include "geometry/random/random.hpp"

namespace vh::grow {
namespace {

using cards::CardAnalysis;
using cards::detail::clamp_low_nan;

// Coverage below which a cell counts as thin (roots skip it, forward walks stop on it).
constexpr double kThinCoverage = 0.12;
// A beard path's skin contact: the first point back from the root this close to the head.
constexpr double kContactGap = 0.006;

// The index of a coordinate rounded half to even and clamped to [0, count - 1]; NaN gives 0.
std::size_t cell_coordinate(double v, std::size_t count) noexcept {
  // With the default rounding mode 2.5 goes to 2 and 3.5 to 4. The negated test sends both
  // negatives and NaN to 0, while -0.4 rounds to -0, which compares equal to 0 and also gives
  // index 0.
  const double r = std::nearbyint(v);
  if (!(r >= 0.0)) return 0;
  // The comparison happens in double before any cast, so huge or infinite inputs never reach the
  // size_t conversion; e.g. count 10 and v 1e30 give 9.
  const double last = static_cast<double>(count - 1);
  return r >= last ? count - 1 : static_cast<std::size_t>(r);
}

// Row-major flat index: y picks the row and x the column; e.g. cols 8 and (2.6, 1.2) give 1 * 8 +
// 3 = 11.
std::size_t cell_at(const CardAnalysis& card, double x, double y) noexcept {
  return cell_coordinate(y, card.rows) * card.cols + cell_coordinate(x, card.cols);
}

// Cuts `path` (and nothing else) after the first point past `start` whose blurred coverage falls
// below 0.7 u times the strongest met so far from point 0.
void fade_cut(vec<P2>& path, std::size_t start, double u, std::span<const double> fade, const CardAnalysis& card) {
  // The maximum runs from point 0, so points at or before `start` raise the reference level even
  // though they are never cut.
  double m = 0.0;
  for (std::size_t k = 0; k < path.size(); ++k) {
    const double v = cards::sample_grid(fade, card.rows, card.cols, path[k][0], path[k][1]);
    if (v > m) m = v;  // a NaN leaves the maximum as it is
    // A NaN v fails this test, so it never causes a cut. E.g. u 0.5 with m 0.8 cuts at the first
    // later point below 0.28, and the resize keeps that point as the new end.
    if (k > start && v < 0.7 * u * m) {
      path.resize(k + 1);
      return;
    }
  }
}

// Shortens a beard path to a stub from its skin contact to 0.75 .. 2.25 mm past its root (one
// draw). False when the stub is too short to keep.
bool beard_stub(CardPath& rec, std::size_t r, const CardAnalysis& card, const HeadGap& gap, std::uint64_t& stream,
                vec<double>& s) {
  const vec<P2>& path = rec.path;
  const std::size_t len = path.size(), last = len - 1;
  // s[i] is the 3-D arc length along the sampled surface positions, with s[0] = 0. The caller only
  // passes paths of at least two points.
  s.assign(len, 0.0);
  P3 prev = cards::sample_vector_grid<3>(card.positions, card.rows, card.cols, path[0][0], path[0][1]);
  for (std::size_t i = 1; i < len; ++i) {
    const P3 p = cards::sample_vector_grid<3>(card.positions, card.rows, card.cols, path[i][0], path[i][1]);
    const double dx = p[0] - prev[0], dy = p[1] - prev[1], dz = p[2] - prev[2];
    s[i] = s[i - 1] + std::sqrt(dx * dx + dy * dy + dz * dz);
    prev = p;
  }
  std::size_t k = 0;
  // Walks back from the root towards point 1, stopping at the first point whose gap is at most
  // kContactGap or NaN. Point 0 is never tested, and if nothing qualifies, k stays 0.
  for (std::size_t j = r; j >= 1; --j) {
    const double g = head_gap_at(gap, path[j][0], path[j][1]);
    if (!(g > kContactGap)) {
      k = j;
      break;
    }
  }
  const double u = rnd::draw_uniform(stream);
  // E.g. u 0.5 places the end 1.5 mm of arc past the root; the next line clamps it to the path's
  // total length. Since k <= r and end >= s[r], span is never negative.
  double end = s[r] + 0.0015 * (u + 0.5);
  if (s[last] < end) end = s[last];
  const double span = end - s[k];
  if (span < 1e-6) return false;
  // The stub gets one point per started millimetre plus one, with at least 4. E.g. span 0.0023
  // gives m 3 and N 4, and span 0.0052 gives N 7. The SIZE_MAX test keeps m + 1 from wrapping.
  const std::size_t m = saturating_cast<std::size_t>(std::ceil(span / 0.001));
  const std::size_t N = std::max<std::size_t>(m == SIZE_MAX ? m : m + 1, 4);
  check_allocation(N, sizeof(P2) + sizeof(double), "beard stub");
  const bool has_depth = rec.depth.has_value();
  if (has_depth) VH_ASSERT(rec.depth->size() >= len, "a wave path's depth covers every point");
  vec<P2> stub(N);
  vec<double> stub_depth(has_depth ? N : 0);
  // t only grows with j, so i carries over between samples and the search over the path is linear
  // overall. Starting at 1 keeps a = i - 1 valid.
  std::size_t i = 1;
  for (std::size_t j = 0; j < N; ++j) {
    const double t = s[k] + static_cast<double>(j) * span / static_cast<double>(N - 1);
    while (i < last && !(s[i] >= t)) ++i;
    const std::size_t a = i - 1, b = i;
    const double d = s[b] - s[a];
    // Zero-length segments give f 0. The clamp keeps rounding on the final sample from
    // extrapolating past point b.
    const double f = d > 0.0 ? clamp_low_nan((t - s[a]) / d, 0.0, 1.0) : 0.0;
    stub[j] = {path[a][0] + f * (path[b][0] - path[a][0]), path[a][1] + f * (path[b][1] - path[a][1])};
    // Depth is interpolated with the same f, so it stays aligned point for point with the stub.
    if (has_depth) stub_depth[j] = (*rec.depth)[a] + f * ((*rec.depth)[b] - (*rec.depth)[a]);
  }
  rec.path = std::move(stub);
  if (has_depth) rec.depth = std::move(stub_depth);
  return true;
}

}  // namespace

double head_gap_at(const HeadGap& gap, double x, double y) noexcept {
  return cards::sample_grid(gap.distances, gap.rows, gap.cols, x / static_cast<double>(gap.col_step),
                            y / static_cast<double>(gap.row_step));
}

void trace_card_flow(const CardAnalysis& card, P2 start, double step, vec<P2>& path) {
  const std::size_t cells = card.rows * card.cols;
  VH_ASSERT(card.rows >= 1 && card.cols >= 1 && card.flow.size() >= cells && card.coverage.size() >= cells,
            "a card's flow and coverage cover its grid");
  path.clear();
  path.push_back(start);
  // At most rows / 2 steps are taken, so the returned path has at most rows / 2 + 1 points.
  const std::size_t n = card.rows / 2;
  // This is a midpoint step: the flow is read here, then again 2 * step along it, and the move is
  // 4 * step along the second reading. A negative step traces against the flow.
  const double h = 4.0 * step;
  const double last_col = static_cast<double>(card.cols - 1), last_row = static_cast<double>(card.rows - 1);
  double x = start[0], y = start[1];
  unsigned low = 0;
  for (std::size_t it = 0; it < n; ++it) {
    const P2 f1 = card.flow[cell_at(card, x, y)];
    const P2 f2 = card.flow[cell_at(card, x + f1[0] * 2.0 * step, y + f1[1] * 2.0 * step)];
    // Only x is clamped. y may leave the grid, and the checks below end the trace when it does;
    // cell_at clamps the lookup meanwhile.
    x = clamp_low_nan(x + f2[0] * h, 0.0, last_col);
    y = y + f2[1] * h;
    if (step > 0.0) {
      // Only forward traces count consecutive thin cells. A third one in a row ends the trace
      // without adding that point.
      low = card.coverage[cell_at(card, x, y)] < kThinCoverage ? low + 1 : 0;
      if (!(y <= last_row) || low > 2) break;
    } else if (!(y >= 0.0)) {
      break;
    }
    path.push_back({x, y});
  }
}

vec<P2> trace_card_flow(const CardAnalysis& card, P2 start, double step) {
  vec<P2> path;
  trace_card_flow(card, start, step, path);
  return path;
}

vec<CardPath> card_paths(const CardAnalysis& card, const HeadGap& gap, std::size_t n, bool beard,
                         std::uint64_t& stream) {
  const std::size_t rows = card.rows, cols = card.cols, cells = rows * cols;
  VH_ASSERT(rows >= 2 && cols >= 2 && card.coverage.size() >= cells && card.positions.size() >= cells,
            "a card's grids cover its cells");
  VH_ASSERT(gap.rows >= 2 && gap.cols >= 2 && gap.row_step >= 1 && gap.col_step >= 1 &&
                gap.distances.size() >= gap.rows * gap.cols,
            "a card's head gap covers its coarse grid");
  vec<CardPath> out;
  // The reservation is capped at 65536 so that a huge n does not reserve its whole size up front.
  out.reserve(std::min<std::size_t>(n, 1u << 16));

  // Cumulative root weights of a traced card (computed even for n = 0).
  vec<double> cumulative;
  double total = 0.0;
  if (!card.wave) {
    const std::size_t m = std::min(card.coverage.size(), card.areas.size());
    cumulative.resize(m);
    for (std::size_t l = 0; l < m; ++l) {
      // Thin cells repeat the previous total and so carry zero weight.
      if (card.coverage[l] > kThinCoverage) total += card.coverage[l] * card.areas[l];
      cumulative[l] = total;
    }
    // If no cell has any weight, no root can be drawn and the result is empty.
    if (!(total > 0.0) || m == 0) return out;
  }
  if (n == 0) return out;

  Buf<double> fade;
  if (!beard) fade = grids::gaussian_blur_grid(std::span<const double>(card.coverage.data(), cells), rows, cols, 3.0);
  // Beard cards never fade-cut, so they skip the blur and get an empty span.
  const std::span<const double> fade_grid(fade.data(), beard ? 0 : cells);

  if (!card.wave) {
    vec<P2> back, fwd;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t l = rnd::weighted_pick(cumulative, stream);
      const std::size_t c = l % cols, r = l / cols;
      const double ux = rnd::draw_uniform(stream);
      const double uy = rnd::draw_uniform(stream);
      // The root is jittered up to half a cell around the picked cell's centre, then clamped to
      // the grid.
      const P2 root{clamp_low_nan(static_cast<double>(c) + ux - 0.5, 0.0, static_cast<double>(cols - 1)),
                    clamp_low_nan(static_cast<double>(r) + uy - 0.5, 0.0, static_cast<double>(rows - 1))};
      trace_card_flow(card, root, -1.0, back);
      trace_card_flow(card, root, 1.0, fwd);
      CardPath rec;
      rec.path.reserve(back.size() + fwd.size() - 1);
      // The reversed backward trace runs from its far end to the root. Skipping fwd's first point
      // avoids repeating the root, so root_index is the root's position in the joined path.
      rec.path.assign(back.rbegin(), back.rend());
      rec.path.insert(rec.path.end(), fwd.begin() + 1, fwd.end());
      rec.root_index = back.size() - 1;
      // fade_cut only cuts after the root, so the backward part is always kept.
      if (!beard) fade_cut(rec.path, rec.root_index, rnd::draw_uniform(stream), fade_grid, card);
      out.push_back(std::move(rec));
    }
  } else {
    const cards::CardWave& w = *card.wave;
    const std::size_t plen = std::min(w.centre.size(), w.spread.size());
    const std::size_t dlen = std::min(w.spread.size(), w.quadrature.size());
    const double last_col = static_cast<double>(cols - 1);
    for (std::size_t j = 0; j < n; ++j) {
      const double z1 = rnd::draw_normal(stream);
      const double z2 = rnd::draw_normal(stream);
      CardPath rec;
      rec.path.resize(plen);
      for (std::size_t i = 0; i < plen; ++i)
        rec.path[i] = {clamp_low_nan(w.centre[i] + 0.45 * z1 * w.spread[i], 0.0, last_col), static_cast<double>(i)};
      vec<double> depth(dlen);
      for (std::size_t i = 0; i < dlen; ++i) depth[i] = w.quadrature[i] + 0.45 * z2 * w.spread[i];
      if (!beard) {
        fade_cut(rec.path, 0, rnd::draw_uniform(stream), fade_grid, card);
        // Depth is trimmed to the cut length so that depth[i] keeps matching path[i].
        if (depth.size() > rec.path.size()) depth.resize(rec.path.size());
      }
      rec.depth = std::move(depth);
      out.push_back(std::move(rec));
    }
  }

  if (beard) {
    vec<double> s;
    std::size_t kept = 0;
    for (std::size_t j = 0; j < out.size(); ++j) {
      CardPath& rec = out[j];
      const std::size_t len = rec.path.size();
      // Paths under two points are dropped, because kept does not advance for them.
      if (len < 2) continue;
      std::size_t r = rec.root_index;
      if (card.wave) {
        const double u = rnd::draw_uniform(stream);
        // Wave paths get a random root: floor(len * u) clamped to len - 1; e.g. len 40 and u 0.99
        // give 39.
        r = std::min(saturating_cast<std::size_t>(std::floor(static_cast<double>(len) * u)), len - 1);
      }
      if (!beard_stub(rec, r, card, gap, stream, s)) continue;
      // Compacts the kept stubs to the front in their original order.
      if (kept != j) out[kept] = std::move(rec);
      ++kept;
    }
    out.resize(kept);
  }

  // Beard stubs already have at least 4 points, so in practice this drops short traced or faded
  // paths.
  std::erase_if(out, [](const CardPath& rec) { return rec.path.size() < 4; });
  return out;
}

}  // namespace vh::grow
