// Float64 grid filters: median and minimum over square windows with reflected edges, and the
// corner-aligned linear zoom.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "grids/grids.hpp"

namespace vh::grids {

std::size_t reflect_index(__int128 j, std::size_t m) noexcept {
  const __int128 period = static_cast<__int128>(m) * 2;
  __int128 g = j % period;
  if (g < 0) g += period;
  return static_cast<std::size_t>(g < static_cast<__int128>(m) ? g : period - 1 - g);
}

std::size_t mirror_index(__int128 j, std::size_t m) noexcept {
  if (m <= 1) return 0;
  const __int128 period = static_cast<__int128>(m) * 2 - 2;
  __int128 g = j % period;
  if (g < 0) g += period;
  return static_cast<std::size_t>(g < static_cast<__int128>(m) ? g : period - g);
}

std::size_t nearest_index(__int128 j, std::size_t m) noexcept {
  if (j <= 0) return 0;
  const __int128 last = static_cast<__int128>(m) - 1;
  return static_cast<std::size_t>(j < last ? j : last);
}

EdgeMode edge_mode_from_code(std::int64_t code) noexcept {
  return code == 0 ? EdgeMode::reflect : code == 1 ? EdgeMode::mirror : EdgeMode::nearest;
}

std::size_t edge_index(EdgeMode mode, __int128 j, std::size_t m) noexcept {
  switch (mode) {
    case EdgeMode::reflect: return reflect_index(j, m);
    case EdgeMode::mirror: return mirror_index(j, m);
    default: return nearest_index(j, m);
  }
}

std::size_t grid_cells(std::size_t rows, std::size_t columns) {
  std::size_t n = 0;
  VH_ASSERT(!mul_overflows(rows, columns, &n), "the grid's cell count fits in memory");
  return n;
}

Window filter_window(std::uint64_t size) noexcept {
  const std::uint64_t half = size / 2;
  return {-static_cast<std::int64_t>(half), static_cast<std::int64_t>(size - half - 1)};
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Inverse of total_order_key.
inline double from_total_order_key(std::uint64_t k) noexcept {
  constexpr std::uint64_t top = 0x8000000000000000ull;
  return std::bit_cast<double>((k & top) ? (k ^ top) : ~k);
}

// Two lanes of float64; the select below is the running-minimum step lane by lane.
typedef double V2 __attribute__((vector_size(16)));
inline V2 load2(const double* p) noexcept {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, V2 v) noexcept { std::memcpy(p, &v, sizeof v); }
// m becomes m when m < v, else v; NaN values are skipped.
inline V2 running_min(V2 m, V2 v) noexcept {
  const V2 inf = {kInf, kInf};
  v = v == v ? v : inf;
  return m < v ? m : v;
}
inline double running_min(double m, double v) noexcept {
  if (v != v) return m;
  return m < v ? m : v;
}

// The cells of a line of m cells that `count` consecutive window positions from `first` read,
// and how often each is read: every full period of 2m positions reads each cell twice, the rest
// once per position. `w` stays zero outside `used` between calls.
struct LineWeights {
  vec<std::uint64_t> w;
  vec<std::size_t> used;
};
void reflect_weights(__int128 first, std::uint64_t count, std::size_t m, LineWeights& lw) {
  if (lw.w.size() != m) lw.w.assign(m, 0);
  for (std::size_t q : lw.used) lw.w[q] = 0;
  lw.used.clear();
  const std::uint64_t period = 2 * static_cast<std::uint64_t>(m);
  const std::uint64_t full = count / period, rest = count % period;
  if (full > 0) {
    for (std::size_t q = 0; q < m; ++q) {
      lw.w[q] = 2 * full;
      lw.used.push_back(q);
    }
  }
  const __int128 start = first + static_cast<__int128>(full) * static_cast<__int128>(period);
  for (std::uint64_t t = 0; t < rest; ++t) {
    const std::size_t q = reflect_index(start + static_cast<__int128>(t), m);
    if (lw.w[q] == 0) lw.used.push_back(q);
    ++lw.w[q];
  }
}

// Windows up to this many cells are gathered value by value; larger ones (which cover the grid
// many times over) are counted as distinct cells with their multiplicities.
constexpr std::uint64_t kGatherSide = 1024;

// Sorts a short list of keys (the window's column strips).
void sort_keys(std::uint64_t* b, std::size_t n) {
  if (n > 24) {
    std::sort(b, b + n);
    return;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t v = b[i];
    std::size_t j = i;
    for (; j > 0 && b[j - 1] > v; --j) b[j] = b[j - 1];
    b[j] = v;
  }
}

// Every window of a row kept as one sorted list: stepping one column to the right merges out
// the sorted strip of the column that leaves and merges in the strip of the column that enters.
void median_rows_gathered(const Buf<std::uint64_t>& keys, std::size_t rows, std::size_t columns,
                          std::uint64_t size, std::span<double> out) {
  const Window w = filter_window(size);
  const std::size_t side = static_cast<std::size_t>(size), cells = side * side, k = cells / 2;
  const std::size_t ext = columns + side - 1;
  vec<std::size_t> cidx(ext);
  for (std::size_t t = 0; t < ext; ++t) cidx[t] = reflect_index(static_cast<__int128>(w.lo) + t, columns);
  par::for_ranges(rows, [&](std::size_t r0, std::size_t r1) {
    vec<const std::uint64_t*> src(side);
    vec<std::uint64_t> ring(cells), window(cells), next(cells), strip(side);
    auto fill_strip = [&](std::size_t t, std::uint64_t* dst) {
      const std::size_t col = cidx[t];
      for (std::size_t i = 0; i < side; ++i) dst[i] = src[i][col];
      sort_keys(dst, side);
    };
    for (std::size_t r = r0; r < r1; ++r) {
      for (std::size_t i = 0; i < side; ++i)
        src[i] = keys.data() + reflect_index(static_cast<__int128>(r) + w.lo + static_cast<__int128>(i), rows) * columns;
      for (std::size_t t = 0; t < side; ++t) fill_strip(t, ring.data() + t * side);
      std::copy(ring.begin(), ring.end(), window.begin());
      std::sort(window.begin(), window.end());
      double* o = out.data() + r * columns;
      o[0] = from_total_order_key(window[k]);
      for (std::size_t c = 1; c < columns; ++c) {
        std::uint64_t* leaving = ring.data() + ((c - 1) % side) * side;
        fill_strip(c + side - 1, strip.data());
        const std::uint64_t* add = strip.data();
        std::size_t ia = 0, ib = 0, n = 0;
        for (std::size_t q = 0; q < cells; ++q) {
          const std::uint64_t x = window[q];
          if (ia < side && x == leaving[ia]) {  // equal keys are equal values: drop any one of them
            ++ia;
            continue;
          }
          while (ib < side && add[ib] < x) next[n++] = add[ib++];
          next[n++] = x;
        }
        while (ib < side) next[n++] = add[ib++];
        VH_ASSERT(n == cells && ia == side, "a sliding window keeps its cell count");
        std::copy(add, add + side, leaving);
        window.swap(next);
        o[c] = from_total_order_key(window[k]);
      }
    }
  });
}

void median_rows_counted(const Buf<std::uint64_t>& keys, std::size_t rows, std::size_t columns,
                         std::uint64_t size, std::span<double> out) {
  const Window w = filter_window(size);
  const unsigned __int128 k = (static_cast<unsigned __int128>(size) * size) / 2;
  par::for_ranges(rows, [&](std::size_t r0, std::size_t r1) {
    LineWeights wr, wc;
    struct Counted {
      std::uint64_t key;
      unsigned __int128 weight;
    };
    vec<Counted> items;
    for (std::size_t r = r0; r < r1; ++r) {
      reflect_weights(static_cast<__int128>(r) + w.lo, size, rows, wr);
      for (std::size_t c = 0; c < columns; ++c) {
        reflect_weights(static_cast<__int128>(c) + w.lo, size, columns, wc);
        items.clear();
        for (std::size_t i : wr.used)
          for (std::size_t j : wc.used)
            items.push_back({keys[i * columns + j], static_cast<unsigned __int128>(wr.w[i]) * wc.w[j]});
        std::sort(items.begin(), items.end(), [](const Counted& a, const Counted& b) { return a.key < b.key; });
        unsigned __int128 seen = 0;
        std::uint64_t pick = items.back().key;
        for (const Counted& it : items) {
          seen += it.weight;
          if (seen > k) {
            pick = it.key;
            break;
          }
        }
        out[r * columns + c] = from_total_order_key(pick);
      }
    }
  });
}

}  // namespace

void grid_median_rows(std::span<const double> grid, std::size_t rows, std::size_t columns, std::uint64_t size,
                      std::span<double> out) {
  const std::size_t n = grid_cells(rows, columns);
  VH_ASSERT(size >= 1, "a filter window has at least one cell");
  VH_ASSERT(grid.size() >= n && out.size() >= n, "the grids hold every cell");
  if (n == 0) return;
  check_allocation(n, sizeof(std::uint64_t), "The grid is too large to filter");
  // Total-order keys: an unsigned comparison of keys is the IEEE total order of the values.
  Buf<std::uint64_t> keys(n);
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) keys[i] = total_order_key(grid[i]);
  }, 1 << 14);
  // Distinct cells a window can read; counting them pays off once the window reads them twice.
  const std::size_t threads = std::max<std::size_t>(1, par::thread_count());
  const std::uint64_t distinct =
      std::min<std::uint64_t>(size, rows) * std::min<std::uint64_t>(size, columns);
  if (size <= kGatherSide && size * size <= 2 * distinct) {
    check_allocation(static_cast<std::size_t>(size * size), 3 * sizeof(std::uint64_t) * threads,
                     "The filter window is too large for the grid");
    median_rows_gathered(keys, rows, columns, size, out);
  } else {
    // Every output cell weighs each distinct cell its window reads: refuse work that would run
    // for hours rather than hang (windows that read a 200 x 200 grid more than once pass; the
    // same windows over a 2048 x 2048 grid do not).
    constexpr unsigned __int128 kMaxCellVisits = static_cast<unsigned __int128>(1) << 34;
    if (static_cast<unsigned __int128>(n) * distinct > kMaxCellVisits)
      value_error("The filter window is too large for the grid");
    check_allocation(static_cast<std::size_t>(distinct), 32 * threads, "The filter window is too large for the grid");
    median_rows_counted(keys, rows, columns, size, out);
  }
}

namespace {

// Windows of more cells than this run the sliding-window minimum; narrower ones fold each
// window directly (two lanes at a time).
constexpr std::uint64_t kFoldSpan = 32;

// Sliding minimum over `line` (NaN already replaced by +inf): out[c * stride] = running minimum
// of line[c .. c + span - 1] for c < count. The queue keeps positions of increasing values; a new
// value drops every queued value that is not smaller, so among equal values the later one stays,
// as in the running minimum.
void sliding_minimum(const double* line, std::size_t count, std::size_t span, std::size_t* queue, double* out,
                     std::size_t stride) {
  std::size_t head = 0, tail = 0;  // queue[head .. tail)
  for (std::size_t t = 0; t < count + span - 1; ++t) {
    const double v = line[t];
    while (tail > head && !(line[queue[tail - 1]] < v)) --tail;
    queue[tail++] = t;
    if (t + 1 >= span) {
      const std::size_t c = t + 1 - span;
      if (queue[head] < c) ++head;
      out[c * stride] = line[queue[head]];
    }
  }
}

// The window positions that decide the result: the reflected line repeats with period 2m and
// the running minimum keeps the last of equal values, so the last min(size, 2m) positions of a
// window give the same result as all of them.
struct Tail {
  __int128 start;    // offset of the first deciding position from the output cell
  std::size_t span;  // number of deciding positions
};
Tail window_tail(std::uint64_t size, std::size_t m) {
  const Window w = filter_window(size);
  const std::uint64_t span = std::min<std::uint64_t>(size, 2 * static_cast<std::uint64_t>(m));
  return {static_cast<__int128>(w.hi) - static_cast<__int128>(span) + 1, static_cast<std::size_t>(span)};
}

// One row of the rows pass over a window of at most kFoldSpan positions: `line` holds the
// row's reflected cells (NaN already +inf), out[c] = running minimum of line[c .. c + span - 1].
void fold_row(const double* l, std::size_t columns, std::size_t span, double* o) {
  std::size_t c = 0;
  for (; c + 8 <= columns; c += 8) {
    V2 m0 = {kInf, kInf}, m1 = m0, m2 = m0, m3 = m0;
    for (std::size_t t = 0; t < span; ++t) {
      const double* p = l + c + t;
      m0 = running_min(m0, load2(p));
      m1 = running_min(m1, load2(p + 2));
      m2 = running_min(m2, load2(p + 4));
      m3 = running_min(m3, load2(p + 6));
    }
    store2(o + c, m0);
    store2(o + c + 2, m1);
    store2(o + c + 4, m2);
    store2(o + c + 6, m3);
  }
  for (; c < columns; ++c) {
    double m = kInf;
    for (std::size_t t = 0; t < span; ++t) m = running_min(m, l[c + t]);
    o[c] = m;
  }
}

// One output row of the columns pass: out[c] = running minimum of src[i][c], i < span.
void fold_column(const double* const* src, std::size_t columns, std::size_t span, double* o) {
  std::size_t c = 0;
  for (; c + 8 <= columns; c += 8) {
    V2 m0 = {kInf, kInf}, m1 = m0, m2 = m0, m3 = m0;
    for (std::size_t i = 0; i < span; ++i) {
      const double* p = src[i] + c;
      m0 = running_min(m0, load2(p));
      m1 = running_min(m1, load2(p + 2));
      m2 = running_min(m2, load2(p + 4));
      m3 = running_min(m3, load2(p + 6));
    }
    store2(o + c, m0);
    store2(o + c + 2, m1);
    store2(o + c + 4, m2);
    store2(o + c + 6, m3);
  }
  for (; c < columns; ++c) {
    double m = kInf;
    for (std::size_t i = 0; i < span; ++i) m = running_min(m, src[i][c]);
    o[c] = m;
  }
}

// The reflected cells of one row with NaN as +inf.
inline void reflected_row(const double* s, const std::size_t* cidx, std::size_t ext, double* line) {
  for (std::size_t t = 0; t < ext; ++t) {
    const double v = s[cidx[t]];
    line[t] = v == v ? v : kInf;
  }
}

}  // namespace

void grid_minimum_rows(std::span<const double> grid, std::size_t rows, std::size_t columns, std::uint64_t size,
                       std::span<double> out) {
  const std::size_t n = grid_cells(rows, columns);
  VH_ASSERT(size >= 1, "a filter window has at least one cell");
  VH_ASSERT(grid.size() >= n && out.size() >= n, "the grids hold every cell");
  if (n == 0) return;
  const Tail tail = window_tail(size, columns);
  const std::size_t span = tail.span, ext = columns + span - 1;
  vec<std::size_t> cidx(ext);
  for (std::size_t t = 0; t < ext; ++t) cidx[t] = reflect_index(tail.start + t, columns);
  par::for_ranges(rows, [&](std::size_t r0, std::size_t r1) {
    vec<double> line(ext);
    vec<std::size_t> queue(span > kFoldSpan ? ext : 0);
    for (std::size_t r = r0; r < r1; ++r) {
      const double* s = grid.data() + r * columns;
      reflected_row(s, cidx.data(), ext, line.data());
      double* o = out.data() + r * columns;
      if (span > kFoldSpan) sliding_minimum(line.data(), columns, span, queue.data(), o, 1);
      else fold_row(line.data(), columns, span, o);
    }
  }, 4);
}

void grid_minimum_columns(std::span<const double> grid, std::size_t rows, std::size_t columns,
                          std::uint64_t size, std::span<double> out) {
  const std::size_t n = grid_cells(rows, columns);
  VH_ASSERT(size >= 1, "a filter window has at least one cell");
  VH_ASSERT(grid.size() >= n && out.size() >= n, "the grids hold every cell");
  if (n == 0) return;
  const Tail tail = window_tail(size, rows);
  const std::size_t span = tail.span;
  if (span > kFoldSpan) {
    // Wide windows: one sliding minimum per column over its reflected rows.
    const std::size_t ext = rows + span - 1;
    vec<std::size_t> ridx(ext);
    for (std::size_t t = 0; t < ext; ++t) ridx[t] = reflect_index(tail.start + t, rows);
    par::for_ranges(columns, [&](std::size_t c0, std::size_t c1) {
      vec<double> line(ext);
      vec<std::size_t> queue(ext);
      for (std::size_t c = c0; c < c1; ++c) {
        for (std::size_t t = 0; t < ext; ++t) {
          const double v = grid[ridx[t] * columns + c];
          line[t] = v == v ? v : kInf;
        }
        sliding_minimum(line.data(), rows, span, queue.data(), out.data() + c, columns);
      }
    }, 8);
    return;
  }
  par::for_ranges(rows, [&](std::size_t r0, std::size_t r1) {
    vec<const double*> src(span);
    for (std::size_t r = r0; r < r1; ++r) {
      for (std::size_t i = 0; i < span; ++i)
        src[i] = grid.data() + reflect_index(tail.start + static_cast<__int128>(r) + i, rows) * columns;
      fold_column(src.data(), columns, span, out.data() + r * columns);
    }
  }, 4);
}

Buf<double> grid_median_filter_core(std::span<const double> grid, std::size_t rows, std::size_t columns,
                                    std::uint64_t size) {
  const std::size_t n = grid_cells(rows, columns);
  check_allocation(n, sizeof(double), "The grid is too large to filter");
  Buf<double> out(n);
  grid_median_rows(grid, rows, columns, size, {out.data(), n});
  return out;
}

Buf<double> grid_minimum_filter_core(std::span<const double> grid, std::size_t rows, std::size_t columns,
                                     std::uint64_t size) {
  const std::size_t n = grid_cells(rows, columns);
  VH_ASSERT(size >= 1, "a filter window has at least one cell");
  VH_ASSERT(grid.size() >= n, "the grid holds every cell");
  check_allocation(n, sizeof(double), "The grid is too large to filter");
  Buf<double> out(n);
  if (n == 0) return out;
  const Tail across = window_tail(size, columns), down = window_tail(size, rows);
  if (across.span > kFoldSpan || down.span > kFoldSpan) {
    check_allocation(n, 2 * sizeof(double), "The grid is too large to filter");
    Buf<double> between(n);
    grid_minimum_rows(grid, rows, columns, size, {between.data(), n});
    grid_minimum_columns({between.data(), n}, rows, columns, size, {out.data(), n});
    return out;
  }
  // Both passes band by band: each task runs the rows pass over the rows its band of output
  // rows reads (into a buffer it keeps) and then the columns pass, so the intermediate grid
  // never goes through main memory. The values are those of the two whole passes.
  constexpr std::size_t kBand = 64;
  const std::size_t ext = columns + across.span - 1;
  vec<std::size_t> cidx(ext);
  for (std::size_t t = 0; t < ext; ++t) cidx[t] = reflect_index(across.start + t, columns);
  const std::size_t bands = (rows + kBand - 1) / kBand;
  par::for_each(bands, [&](std::size_t b) {
    const std::size_t r0 = b * kBand, r1 = std::min(rows, r0 + kBand);
    const std::size_t read = (r1 - r0) + down.span - 1;
    vec<double> line(ext), between(read * columns);
    vec<const double*> src(down.span);
    for (std::size_t q = 0; q < read; ++q) {
      const std::size_t row = reflect_index(down.start + static_cast<__int128>(r0) + q, rows);
      reflected_row(grid.data() + row * columns, cidx.data(), ext, line.data());
      fold_row(line.data(), columns, across.span, between.data() + q * columns);
    }
    for (std::size_t r = r0; r < r1; ++r) {
      for (std::size_t i = 0; i < down.span; ++i) src[i] = between.data() + (r - r0 + i) * columns;
      fold_column(src.data(), columns, down.span, out.data() + r * columns);
    }
  });
  return out;
}

Buf<double> grid_zoom_linear_core(std::span<const double> grid, std::size_t rows, std::size_t columns,
                                  std::size_t out_rows, std::size_t out_columns) {
  VH_ASSERT(rows > 0 && columns > 0 && out_rows > 0 && out_columns > 0, "zoom sizes are not empty");
  VH_ASSERT(grid.size() >= grid_cells(rows, columns), "the grid holds every cell");
  std::size_t n = 0;
  if (mul_overflows(out_rows, out_columns, &n)) memory_error("The zoomed grid is too large");
  check_allocation(n, sizeof(double), "The zoomed grid is too large");
  check_allocation(out_columns, sizeof(double) + 2 * sizeof(std::size_t), "The zoomed grid is too large");
  const double sy = out_rows < 2 ? 0.0 : static_cast<double>(rows - 1) / static_cast<double>(out_rows - 1);
  const double sx = out_columns < 2 ? 0.0 : static_cast<double>(columns - 1) / static_cast<double>(out_columns - 1);
  struct Tap {
    std::size_t x0, x1;
    double fx;
  };
  vec<Tap> table(out_columns);
  for (std::size_t i = 0; i < out_columns; ++i) {
    const double x = static_cast<double>(i) * sx;
    const std::size_t x0 = std::min<std::size_t>(saturating_cast<std::uint64_t>(std::floor(x)), columns - 1);
    table[i] = {x0, std::min(x0 + 1, columns - 1), x - static_cast<double>(x0)};
  }
  Buf<double> out(n);
  par::for_each(out_rows, [&](std::size_t row) {
    const double y = static_cast<double>(row) * sy;
    const std::size_t y0 = std::min<std::size_t>(saturating_cast<std::uint64_t>(std::floor(y)), rows - 1);
    const std::size_t y1 = std::min(y0 + 1, rows - 1);
    const double fy = y - static_cast<double>(y0);
    const double* g0 = grid.data() + y0 * columns;
    const double* g1 = grid.data() + y1 * columns;
    double* o = out.data() + row * out_columns;
    for (std::size_t i = 0; i < out_columns; ++i) {
      const Tap& t = table[i];
      const double top = (g0[t.x1] - g0[t.x0]) * t.fx + g0[t.x0];
      const double bottom = (g1[t.x1] - g1[t.x0]) * t.fx + g1[t.x0];
      o[i] = (bottom - top) * fy + top;
    }
  });
  return out;
}

}  // namespace vh::grids
