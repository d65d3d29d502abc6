// Mask transforms: nearest sites, Euclidean and city-block distances, component labels.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "grids/grids.hpp"

namespace vh::grids {
namespace {

// Returns rows times columns after asserting that the product does not overflow and that the mask
// is long enough, so later code can index mask[0..n) without further checks.
std::size_t cell_count(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns) {
  std::size_t n = 0;
  VH_ASSERT(!mul_overflows(rows, columns, &n), "the grid's cell count fits in memory");
  VH_ASSERT(mask.size() >= n, "the mask holds every cell of its grid");
  return n;
}

// Linear scan that stops at the first nonzero byte; with n of 0 it returns false, so an empty grid
// counts as having no set cell.
bool any_set(std::span<const std::uint8_t> mask, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (mask[i] != 0) return true;
  return false;
}

// --- float64 road: one three-word record per cell --------------------------------------

struct Record {
  // Nonzero only for a record that names a real set cell; records with 0 are skipped when a later
  // pass builds its envelope.
  std::uint64_t presence;
  std::uint64_t coord[2];  // the site's row and column
};

struct LineScratch {
  // line holds one line's input records, envelope the indices of the surviving parabolas, and
  // assigned the result for each position; one LineScratch is built per parallel range and reused
  // for every line in it.
  vec<Record> line;
  vec<std::size_t> envelope;
  vec<Record> assigned;
  explicit LineScratch(std::size_t n) : line(n), envelope(), assigned(n) { envelope.reserve(n); }
};

inline double sq(double x) { return x * x; }

// Envelope of the parabolas of the present records of a line running along axis `a` (the
// other axis `p`) at the fixed position `fixed`.
void nearest_site_envelope(const Record* line, std::size_t n, int a, const std::uint64_t fixed[2],
                           const double s[2], vec<std::size_t>& env) {
  const int p = 1 - a;
  env.clear();
  const double fp = static_cast<double>(fixed[p]);
  for (std::size_t k = 0; k < n; ++k) {
    const Record& N = line[k];
    if (N.presence == 0) continue;
    // dN is the height of the site's parabola: the squared, spacing-scaled distance from the site
    // to the line across the other axis. In the column pass every site lies on its own line, so dN
    // is 0 there.
    const double dN = sq((static_cast<double>(N.coord[p]) - fp) * s[p]);
    while (env.size() >= 2) {
      const Record& B = line[env[env.size() - 1]];
      const Record& A = line[env[env.size() - 2]];
      const double l = (static_cast<double>(B.coord[a]) - static_cast<double>(A.coord[a])) * s[a];
      const double h = (static_cast<double>(N.coord[a]) - static_cast<double>(B.coord[a])) * s[a];
      const double dA = sq((static_cast<double>(A.coord[p]) - fp) * s[p]);
      const double dB = sq((static_cast<double>(B.coord[p]) - fp) * s[p]);
      // v is at least 0 exactly when the crossing of A's and B's parabolas lies at or past the
      // crossing of B's and N's, so B is never lowest on its own; v > 0 pops B, v = 0 keeps it.
      // Example, unit spacing: A at 0 with dA 0, B at 1 with dB 4, N at 2 with dN 0 gives l = h =
      // 1 and v = 8 - 2 = 6, so B is popped.
      const double v = dB * (l + h) - dA * h - dN * l - (h * l) * (l + h);
      if (v <= 0) break;
      env.pop_back();
    }
    env.push_back(k);
  }
}

// Gives every line position the record of its nearest envelope entry.
void nearest_site_assign(const Record* line, std::size_t n, int a, const std::uint64_t fixed[2], const double s[2],
                         const vec<std::size_t>& env, Record* out) {
  // An empty envelope means the line has no present record; its records are copied unchanged,
  // presence 0 included, so the row pass skips them.
  if (env.empty()) {
    std::copy(line, line + n, out);
    return;
  }
  auto dist = [&](const Record& e, double qrow, double qcol) {
    return sq((static_cast<double>(e.coord[1]) - qcol) * s[1]) + sq((static_cast<double>(e.coord[0]) - qrow) * s[0]);
  };
  // i only moves forward because envelope entries are ordered along the axis and each owns one run
  // of positions, so the walk is linear; on a tie the earlier entry is kept.
  std::size_t i = 0;
  double q[2] = {static_cast<double>(fixed[0]), static_cast<double>(fixed[1])};
  for (std::size_t j = 0; j < n; ++j) {
    // The query is the cell itself, at position j on axis a with the other coordinate fixed, so
    // dist compares full 2-D spacing-scaled distances.
    q[a] = static_cast<double>(j);
    while (i + 1 < env.size() && dist(line[env[i + 1]], q[0], q[1]) < dist(line[env[i]], q[0], q[1])) ++i;
    const Record& e = line[env[i]];
    VH_ASSERT(e.presence != 0, "a site");
    out[j] = e;
  }
}

vec<Site> nearest_sites_float_road(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns,
                                   Spacing spacing) {
  const std::size_t n = rows * columns;
  check_allocation(n, sizeof(Record), "The grid is too large for its nearest-site records");
  vec<Record> rec(n);
  const double s[2] = {spacing.row, spacing.column};
  // Column pass: lines along coordinate 0 at fixed position (0, c).
  par::for_ranges(
      columns,
      [&](std::size_t c0, std::size_t c1) {
        // After this pass each cell holds the nearest set cell in its own column, or a presence-0
        // record when its column has none.
        LineScratch w(rows);
        for (std::size_t c = c0; c < c1; ++c) {
          for (std::size_t k = 0; k < rows; ++k) w.line[k] = {mask[k * columns + c] != 0 ? 1u : 0u, {k, c}};
          const std::uint64_t fixed[2] = {0, c};
          nearest_site_envelope(w.line.data(), rows, 0, fixed, s, w.envelope);
          nearest_site_assign(w.line.data(), rows, 0, fixed, s, w.envelope, w.assigned.data());
          for (std::size_t k = 0; k < rows; ++k) rec[k * columns + c] = w.assigned[k];
        }
      },
      8);
  // Row pass: lines along coordinate 1 at fixed position (r, 0).
  par::for_ranges(
      rows,
      [&](std::size_t r0, std::size_t r1) {
        // The row pass reads the column-pass records instead of the mask, so it needs that pass's
        // results; each row's answer is written back over its own records only.
        LineScratch w(columns);
        for (std::size_t r = r0; r < r1; ++r) {
          Record* row = rec.data() + r * columns;
          std::copy(row, row + columns, w.line.data());
          const std::uint64_t fixed[2] = {r, 0};
          nearest_site_envelope(w.line.data(), columns, 1, fixed, s, w.envelope);
          nearest_site_assign(w.line.data(), columns, 1, fixed, s, w.envelope, row);
        }
      },
      4);
  vec<Site> out;
  out.reserve(n);
  for (const Record& e : rec) {
    // Holds because a set cell makes its column's records present in every row, so no row's
    // envelope is empty.
    VH_ASSERT(e.presence != 0, "every cell finds one when the set has one");
    out.push_back({e.coord[0], e.coord[1]});
  }
  return out;
}

// --- exact integer road (unit spacing) --------------------------------------------------
// With unit spacing every quantity of the float64 road is an integer; while they stay below
// 2^53 the float arithmetic is exact and the same steps in int64 take the same decisions.

bool integer_road(std::size_t rows, std::size_t columns, Spacing spacing) {
  if (spacing.row != 1.0 || spacing.column != 1.0) return false;
  // The side limit keeps row indices within int32 next to kNoSite. Example for the sum: a 1024 x
  // 1024 grid gives 4 (2^30 + 2^30) = 2^33, far below 2^53, so it takes the integer road.
  constexpr std::size_t kMaxSide = (std::size_t{1} << 31) - 2;
  if (rows > kMaxSide || columns > kMaxSide) return false;
  const unsigned __int128 R = rows, C = columns;
  return 4 * (R * R * C + C * C * C) < (static_cast<unsigned __int128>(1) << 53);
}

constexpr std::int32_t kNoSite = -1;

// Column pass: the nearest set row of every cell within its column (ties to the upper row),
// kNoSite in a column without set cells.
Buf<std::int32_t> nearest_rows_in_columns(std::span<const std::uint8_t> mask, std::size_t rows,
                                          std::size_t columns) {
  Buf<std::int32_t> g(rows * columns);
  constexpr std::size_t kBlock = 128;
  // Columns go in blocks of 128 per task, swept row by row so each step reads one contiguous run
  // of the mask; the last block may be narrower, so only w entries of seen are used.
  const std::size_t blocks = (columns + kBlock - 1) / kBlock;
  par::for_each(blocks, [&](std::size_t b) {
    const std::size_t c0 = b * kBlock, c1 = std::min(columns, c0 + kBlock), w = c1 - c0;
    std::int32_t seen[kBlock];
    std::fill(seen, seen + w, kNoSite);
    // Downward sweep: out gets the last set row at or above each cell, or kNoSite.
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint8_t* m = mask.data() + r * columns + c0;
      std::int32_t* out = g.data() + r * columns + c0;
      const auto ri = static_cast<std::int32_t>(r);
      for (std::size_t k = 0; k < w; ++k) {
        if (m[k] != 0) seen[k] = ri;
        out[k] = seen[k];
      }
    }
    std::fill(seen, seen + w, kNoSite);
    // Upward sweep: seen is the first set row at or below; it replaces the upper row only when
    // strictly closer. Example: set rows 2 and 6, cell in row 4: 6 - 4 is not less than 4 - 2, so
    // row 2 stays.
    for (std::size_t r = rows; r-- > 0;) {
      const std::uint8_t* m = mask.data() + r * columns + c0;
      std::int32_t* out = g.data() + r * columns + c0;
      const auto ri = static_cast<std::int32_t>(r);
      for (std::size_t k = 0; k < w; ++k) {
        if (m[k] != 0) seen[k] = ri;
        const std::int32_t up = out[k], down = seen[k];
        if (up == kNoSite || (down != kNoSite && down - ri < ri - up)) out[k] = down;
      }
    }
  });
  return g;
}

// Row pass over the column-pass rows: calls emit(r, j, site_row, site_column) for every cell.
template <class Emit>
void nearest_in_rows(const Buf<std::int32_t>& g, std::size_t rows, std::size_t columns, Emit&& emit) {
  par::for_ranges(
      rows,
      [&](std::size_t r0, std::size_t r1) {
        // env_col and env_d form a stack of envelope columns and their squared row distances, with
        // n as its height; both are allocated once per range and reused for each row.
        vec<std::int64_t> env_col(columns), env_d(columns);
        for (std::size_t r = r0; r < r1; ++r) {
          const std::int32_t* line = g.data() + r * columns;
          const auto ri = static_cast<std::int64_t>(r);
          std::size_t n = 0;
          for (std::size_t c = 0; c < columns; ++c) {
            if (line[c] == kNoSite) continue;
            const std::int64_t dr = line[c] - ri, dN = dr * dr, ci = static_cast<std::int64_t>(c);
            while (n >= 2) {
              const std::int64_t l = env_col[n - 1] - env_col[n - 2], h = ci - env_col[n - 1];
              // The float road's envelope test in int64: v > 0 pops the top and v = 0 keeps it, so
              // both roads keep the same entries.
              const std::int64_t v = env_d[n - 1] * (l + h) - env_d[n - 2] * h - dN * l - (h * l) * (l + h);
              if (v <= 0) break;
              --n;
            }
            env_col[n] = ci;
            env_d[n] = dN;
            ++n;
          }
          // Holds because the mask has a set cell, so its column has a row other than kNoSite in
          // every row of g.
          VH_ASSERT(n > 0, "every cell finds one when the set has one");
          std::size_t i = 0;
          for (std::size_t j = 0; j < columns; ++j) {
            const auto ji = static_cast<std::int64_t>(j);
            while (i + 1 < n) {
              const std::int64_t a = env_col[i] - ji, b = env_col[i + 1] - ji;
              // Strict less-than: on a tie the walk stays at the lower column, as the float road's
              // assignment does.
              if (b * b + env_d[i + 1] < a * a + env_d[i]) ++i;
              else break;
            }
            const auto col = static_cast<std::size_t>(env_col[i]);
            // The site's row is read from the column-pass grid at the chosen column.
            emit(r, j, static_cast<std::size_t>(line[col]), col);
          }
        }
      },
      4);
}

}  // namespace

std::optional<vec<Site>> grid_nearest_sites_float(std::span<const std::uint8_t> mask, std::size_t rows,
                                                  std::size_t columns, Spacing spacing) {
  const std::size_t n = cell_count(mask, rows, columns);
  // A mask with no set cell, or an empty grid, yields nullopt rather than an empty vector.
  if (!any_set(mask, n)) return std::nullopt;
  return nearest_sites_float_road(mask, rows, columns, spacing);
}

std::optional<vec<Site>> grid_nearest_sites(std::span<const std::uint8_t> mask, std::size_t rows,
                                            std::size_t columns, Spacing spacing) {
  const std::size_t n = cell_count(mask, rows, columns);
  if (!any_set(mask, n)) return std::nullopt;
  if (!integer_road(rows, columns, spacing)) return nearest_sites_float_road(mask, rows, columns, spacing);
  // One check covers the int32 column grid and the output sites together.
  check_allocation(n, sizeof(Site) + sizeof(std::int32_t), "The grid is too large for its nearest sites");
  Buf<std::int32_t> g = nearest_rows_in_columns(mask, rows, columns);
  vec<Site> out(n);
  nearest_in_rows(g, rows, columns, [&](std::size_t r, std::size_t j, std::size_t sr, std::size_t sc) {
    out[r * columns + j] = {sr, sc};
  });
  return out;
}

Buf<double> grid_distance_transform_core(std::span<const std::uint8_t> mask, std::size_t rows,
                                         std::size_t columns) {
  const std::size_t n = cell_count(mask, rows, columns);
  check_allocation(n, sizeof(double), "The grid is too large for its distances");
  Buf<double> out(n);
  // With no set cell every distance is infinity; an empty grid returns an empty buffer.
  if (!any_set(mask, n)) {
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::infinity());
    return out;
  }
  auto value = [](std::size_t r, std::size_t c, std::size_t sr, std::size_t sc) {
    // r - sr wraps in size_t when the site lies below or to the right; the cast to int64 recovers
    // the signed difference, e.g. r = 2 and sr = 5 give -3.
    return std::hypot(static_cast<double>(static_cast<std::int64_t>(r - sr)),
                      static_cast<double>(static_cast<std::int64_t>(c - sc)));
  };
  // Both paths measure in cells: value uses index differences only, and a set cell gets 0 since it
  // is its own site.
  if (integer_road(rows, columns, Spacing{})) {
    check_allocation(n, sizeof(std::int32_t), "The grid is too large for its distances");
    Buf<std::int32_t> g = nearest_rows_in_columns(mask, rows, columns);
    nearest_in_rows(g, rows, columns, [&](std::size_t r, std::size_t j, std::size_t sr, std::size_t sc) {
      out[r * columns + j] = value(r, j, sr, sc);
    });
    return out;
  }
  vec<Site> sites = nearest_sites_float_road(mask, rows, columns, Spacing{});
  // Each distance depends only on its own index and site, so ranges can run in parallel.
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = value(i / columns, i % columns, sites[i].row, sites[i].column);
  }, 4096);
  return out;
}

Buf<std::uint32_t> grid_city_block_distance(std::span<const std::uint8_t> mask, std::size_t rows,
                                            std::size_t columns, bool outside_is_set) {
  const std::size_t n = cell_count(mask, rows, columns);
  if (n == 0) return {};  // an empty grid has no distances, whatever its other side
  std::size_t cap_wide = 0;
  VH_ASSERT(!add_overflows(rows, columns, &cap_wide) && cap_wide <= 0xfffffff0u,
            "the city-block cap fits in 32 bits");
  // cap exceeds the largest in-grid city-block distance, rows + columns - 2, so it stands for
  // unreached; the assert keeps cap + 1 within 32 bits for the d + 1 steps.
  const auto cap = static_cast<std::uint32_t>(cap_wide + 2);
  check_allocation(n, sizeof(std::uint32_t), "The grid is too large for its distances");
  Buf<std::uint32_t> d(n, cap);
  // With outside_is_set every edge cell is 1 from the outside; otherwise the edge contributes cap,
  // which never wins.
  const std::uint32_t border = outside_is_set ? 1u : cap;
  // Forward pass.
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      const std::size_t i = r * columns + c;
      if (mask[i] != 0) {
        d[i] = 0;
        continue;
      }
      std::uint32_t v;
      if (r == 0 && c == 0) {
        v = border;
      } else if (r == 0) {
        v = std::min(border, d[i - 1] + 1);
      } else if (c == 0) {
        v = std::min(border, d[i - columns] + 1);
      } else {
        // Only cells with r and c both nonzero reach here, so the last row and column get their
        // edge value of 1 here and the first row and column get border above.
        const std::uint32_t u = (outside_is_set && (r == rows - 1 || c == columns - 1)) ? 1u : cap;
        v = std::min({u, d[i - columns] + 1, d[i - 1] + 1});
      }
      d[i] = v;
    }
  }
  // Backward pass.
  for (std::size_t r = rows; r-- > 0;) {
    for (std::size_t c = columns; c-- > 0;) {
      const std::size_t i = r * columns + c;
      std::uint32_t v = d[i];
      if (r + 1 < rows) v = std::min(v, d[i + columns] + 1);
      if (c + 1 < columns) v = std::min(v, d[i + 1] + 1);
      d[i] = v;
    }
  }
  return d;
}

Labels grid_label_components(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns) {
  const std::size_t cells = rows * columns;
  VH_ASSERT(rows == 0 || cells / rows == columns, "a label grid fits in memory");
  VH_ASSERT(cells <= 0xffffffffu && mask.size() >= cells, "the label mask holds every cell, fewer than 2^32");
  Labels out;
  out.labels.assign_zero(cells);
  std::uint32_t* lab = out.labels.data();
  // The stack holds cell indices as uint32, which the assert above allows.
  vec<std::uint32_t> stack;
  std::uint32_t counter = 0;
  const std::uint32_t w = static_cast<std::uint32_t>(columns);
  const std::uint32_t below_last_row = static_cast<std::uint32_t>(cells) - w;  // cells with a row after theirs
  const bool power_of_two = (w & (w - 1)) == 0;  // the column by a mask, as for the 1024-wide rasters
  for (std::size_t start = 0; start < cells; ++start) {
    if (mask[start] == 0 || lab[start] != 0) continue;
    ++counter;
    // Labels count up from 1 in the row-major order of each component's first cell; 0 stays for
    // unset cells.
    lab[start] = counter;
    // Cells are labeled when pushed, so each is pushed at most once and the stack never exceeds
    // the cell count.
    stack.push_back(static_cast<std::uint32_t>(start));
    while (!stack.empty()) {
      const std::uint32_t e = stack.back();
      stack.pop_back();
      auto visit = [&](std::uint32_t q) {
        if (mask[q] != 0 && lab[q] == 0) {
          lab[q] = counter;
          stack.push_back(q);
        }
      };
      // Four-neighbour connectivity: x, the cell's column, stops the left and right steps from
      // wrapping into the neighbouring row.
      const std::uint32_t x = power_of_two ? (e & (w - 1)) : e % w;
      if (e >= w) visit(e - w);
      if (e < below_last_row) visit(e + w);
      if (x != 0) visit(e - 1);
      if (x + 1 != w) visit(e + 1);
    }
  }
  // count is the largest label given, which is the number of components.
  out.count = counter;
  return out;
}

Labels grid_label_components(std::span<const std::uint8_t> mask) {
  // Labels a square grid of kLabelSide rows and columns.
  VH_ASSERT(mask.size() >= kLabelSide * kLabelSide, "the label mask holds 1024 rows of 1024");
  return grid_label_components(mask, kLabelSide, kLabelSide);
}

}  // namespace vh::grids
