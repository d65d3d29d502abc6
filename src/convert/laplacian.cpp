// The Laplacian system: assembly over the free vertices, scaling by the median of the diagonal,
// reverse Cuthill-McKee order, envelope Cholesky factor and solves.
#include <algorithm>
#include <cmath>
#include <utility>

#include <tsl/robin_map.h>

#include "convert/convert.hpp"
#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/numeric.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::convert {

namespace {

constexpr double kSmallestPivot = 1e-14;
constexpr const char* kSingular = "Singular clearance system";
constexpr const char* kTooLarge = "The clearance system is too large to factor";
// The factor's work is bounded like its memory: the sum over the rows of the squared envelope
// width (about twice the multiply-adds of the factorisation) may not pass 2^36 (6.9 x 10^10, some
// tens of seconds). A mesh-like system in this order has rows about sqrt(n) wide: a 500 x 500 grid
// of free vertices comes to 6.25 x 10^10 (and a gigabyte of factor), far beyond a clearance system.
constexpr std::uint64_t kWorkLimit = std::uint64_t{1} << 36;

struct Neighbour {
  std::size_t vertex;  // free vertex number
  double value;        // -w
};

// The free vertices' adjacency lists, each in the order its entries were added.
struct Adjacency {
  vec<std::size_t> start;  // free_count + 1 offsets
  vec<Neighbour> entries;
  std::span<const Neighbour> of(std::size_t v) const { return {entries.data() + start[v], start[v + 1] - start[v]}; }
  std::size_t degree(std::size_t v) const { return start[v + 1] - start[v]; }
};

// Reverse Cuthill-McKee, one component at a time: each starts at the unvisited vertex of
// smallest degree (lowest number on ties) and is reversed on its own.
vec<std::uint64_t> cuthill_mckee_order(const Adjacency& adj, std::size_t count) {
  auto before = [&](std::size_t a, std::size_t b) {
    const std::size_t da = adj.degree(a), db = adj.degree(b);
    return da != db ? da < db : a < b;
  };
  vec<std::size_t> by_degree(count);
  for (std::size_t i = 0; i < count; ++i) by_degree[i] = i;
  std::sort(by_degree.begin(), by_degree.end(), before);
  vec<std::uint8_t> visited(count, 0);
  vec<std::uint64_t> order;
  order.reserve(count);
  vec<std::size_t> queue(count), collected;
  std::size_t next_start = 0;
  while (order.size() < count) {
    while (visited[by_degree[next_start]]) ++next_start;
    const std::size_t component_begin = order.size();
    std::size_t head = 0, tail = 0;
    const std::size_t root = by_degree[next_start];
    visited[root] = 1;
    queue[tail++] = root;
    while (head < tail) {
      const std::size_t v = queue[head++];
      order.push_back(v);
      collected.clear();
      for (const Neighbour& e : adj.of(v))
        if (!visited[e.vertex]) {
          visited[e.vertex] = 1;
          collected.push_back(e.vertex);
        }
      std::sort(collected.begin(), collected.end(), before);
      for (std::size_t u : collected) queue[tail++] = u;
    }
    std::reverse(order.begin() + static_cast<std::ptrdiff_t>(component_begin), order.end());
  }
  return order;
}

// Row-oriented envelope Cholesky in place. Rows go a group of four at a time: L(r, j) for the
// columns j before the group needs only rows that are final, so the group's four dot products
// with row j run side by side (four independent chains, each still summed from 0 in increasing
// column order); the columns inside the group and the pivots follow row by row. Every entry gets
// the operations of the plain row-by-row order, in the same order.
void factor_envelope(LaplacianFactor& f) {
  constexpr std::size_t kGroup = 4;
  const std::size_t count = f.free_count;
  double* const values = f.values.data();
  for (std::size_t r0 = 0; r0 < count; r0 += kGroup) {
    const std::size_t g = std::min(kGroup, count - r0);
    double* rows[kGroup];
    std::size_t fr[kGroup];
    std::size_t jmin = r0;
    for (std::size_t i = 0; i < g; ++i) {
      fr[i] = f.first[r0 + i];
      rows[i] = values + f.row_start[r0 + i];  // rows[i][c - fr[i]] = L(r0 + i, c)
      jmin = std::min(jmin, fr[i]);
    }
    for (std::size_t j = jmin; j < r0; ++j) {
      const std::size_t fj = f.first[j];
      const double* other = values + f.row_start[j];  // other[c - fj] = L(j, c)
      double sum[kGroup] = {0.0, 0.0, 0.0, 0.0};
      std::size_t lo[kGroup];
      std::size_t active = 0, common = fj;
      for (std::size_t i = 0; i < g; ++i) {
        if (fr[i] > j) continue;
        lo[i] = std::max(fr[i], fj);
        common = std::max(common, lo[i]);
        ++active;
      }
      if (active == kGroup) {
        // Each row's own first columns, then the columns all four share, side by side.
        for (std::size_t i = 0; i < kGroup; ++i)
          for (std::size_t c = lo[i]; c < common; ++c) sum[i] = sum[i] + rows[i][c - fr[i]] * other[c - fj];
        const double* p0 = rows[0] + (common - fr[0]);
        const double* p1 = rows[1] + (common - fr[1]);
        const double* p2 = rows[2] + (common - fr[2]);
        const double* p3 = rows[3] + (common - fr[3]);
        const double* q = other + (common - fj);
        double s0 = sum[0], s1 = sum[1], s2 = sum[2], s3 = sum[3];
        for (std::size_t k = 0, len = j - common; k < len; ++k) {
          const double o = q[k];
          s0 = s0 + p0[k] * o;
          s1 = s1 + p1[k] * o;
          s2 = s2 + p2[k] * o;
          s3 = s3 + p3[k] * o;
        }
        sum[0] = s0;
        sum[1] = s1;
        sum[2] = s2;
        sum[3] = s3;
      } else {
        for (std::size_t i = 0; i < g; ++i) {
          if (fr[i] > j) continue;
          for (std::size_t c = lo[i]; c < j; ++c) sum[i] = sum[i] + rows[i][c - fr[i]] * other[c - fj];
        }
      }
      const double pivot = other[j - fj];
      for (std::size_t i = 0; i < g; ++i)
        if (fr[i] <= j) rows[i][j - fr[i]] = (rows[i][j - fr[i]] - sum[i]) / pivot;
    }
    for (std::size_t i = 0; i < g; ++i) {
      const std::size_t r = r0 + i;
      double* row = rows[i];
      for (std::size_t j = std::max(fr[i], r0); j < r; ++j) {
        const std::size_t fj = f.first[j];
        const double* other = values + f.row_start[j];
        const std::size_t lo = std::max(fr[i], fj);
        double sum = 0.0;
        for (std::size_t c = lo; c < j; ++c) sum = sum + row[c - fr[i]] * other[c - fj];
        row[j - fr[i]] = (row[j - fr[i]] - sum) / other[j - fj];
      }
      double sum = 0.0;
      for (std::size_t c = fr[i]; c < r; ++c) sum = sum + row[c - fr[i]] * row[c - fr[i]];
      const double delta = row[r - fr[i]] - sum;
      if (delta <= kSmallestPivot || !std::isfinite(delta)) value_error(kSingular);
      row[r - fr[i]] = std::sqrt(delta);
    }
  }
}

}  // namespace

LaplacianFactor build_laplacian(std::uint64_t size, std::span<const Edge> edges, std::span<const double> weights,
                                std::span<const std::int64_t> free) {
  for (std::int64_t v : free)
    if (static_cast<std::uint64_t>(v) >= size) value_error("Free vertex index out of range");
  for (const Edge& e : edges)
    if (static_cast<std::uint64_t>(e.a) >= size || static_cast<std::uint64_t>(e.b) >= size)
      value_error("Edge vertex index out of range");
  LaplacianFactor f;
  const std::size_t count = free.size();
  f.free_count = count;
  if (count == 0) {
    f.row_start.assign(1, 0);
    return f;
  }
  // Only the vertices `free` names are mapped (a later entry takes a vertex listed twice).
  tsl::robin_map<std::uint64_t, std::size_t, IntHash> index;
  index.reserve(count);
  for (std::size_t k = 0; k < count; ++k) index[static_cast<std::uint64_t>(free[k])] = k;
  auto free_number = [&](std::int64_t vertex) -> std::ptrdiff_t {
    const auto it = index.find(static_cast<std::uint64_t>(vertex));
    return it == index.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  };
  auto valid = [](const Edge& e, double w) { return e.a != e.b && std::isfinite(w) && w > 0; };

  vec<double> diagonal(count, 0.0);
  Adjacency adj;
  adj.start.assign(count + 1, 0);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    if (!valid(edges[k], weights[k])) continue;
    const std::ptrdiff_t i = free_number(edges[k].a), j = free_number(edges[k].b);
    if (i >= 0) diagonal[static_cast<std::size_t>(i)] += weights[k];
    if (j >= 0) diagonal[static_cast<std::size_t>(j)] += weights[k];
    if (i >= 0 && j >= 0) {
      ++adj.start[static_cast<std::size_t>(i) + 1];
      ++adj.start[static_cast<std::size_t>(j) + 1];
    }
  }
  for (std::size_t v = 0; v < count; ++v) adj.start[v + 1] += adj.start[v];
  adj.entries.resize(adj.start[count]);
  {
    vec<std::size_t> fill(adj.start.begin(), adj.start.end() - 1);
    for (std::size_t k = 0; k < edges.size(); ++k) {
      if (!valid(edges[k], weights[k])) continue;
      const std::ptrdiff_t i = free_number(edges[k].a), j = free_number(edges[k].b);
      if (i < 0 || j < 0) continue;
      adj.entries[fill[static_cast<std::size_t>(i)]++] = {static_cast<std::size_t>(j), -weights[k]};
      adj.entries[fill[static_cast<std::size_t>(j)]++] = {static_cast<std::size_t>(i), -weights[k]};
    }
  }

  const double median = median_of(diagonal);
  if (!(std::isfinite(median) && median > 0)) value_error(kSingular);
  const double s = 1.0 / median;

  f.order = cuthill_mckee_order(adj, count);
  vec<std::size_t> pos(count);
  for (std::size_t r = 0; r < count; ++r) pos[f.order[r]] = r;
  f.first.resize(count);
  f.row_start.resize(count + 1);
  f.row_start[0] = 0;
  std::uint64_t work = 0;
  for (std::size_t r = 0; r < count; ++r) {
    std::size_t lo = r;
    for (const Neighbour& e : adj.of(f.order[r])) lo = std::min(lo, pos[e.vertex]);
    f.first[r] = lo;
    const std::size_t width = r - lo + 1;
    std::size_t end, square;
    if (add_overflows(f.row_start[r], width, &end)) memory_error(kTooLarge);
    f.row_start[r + 1] = end;
    if (mul_overflows(width, width, &square) || add_overflows(work, square, &work) || work > kWorkLimit)
      memory_error(kTooLarge);
  }
  check_allocation(f.row_start[count], sizeof(double), kTooLarge);
  f.values.assign(f.row_start[count], 0.0);
  auto entry = [&](std::size_t r, std::size_t c) -> double& { return f.values[f.row_start[r] + (c - f.first[r])]; };
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t v = f.order[r];
    entry(r, r) = diagonal[v] * s;
    for (const Neighbour& e : adj.of(v)) {
      const std::size_t c = pos[e.vertex];
      if (c < r) entry(r, c) += e.value * s;
    }
  }

  factor_envelope(f);
  return f;
}

namespace {

constexpr std::size_t kSolveBlock = 16;

// Forward and back substitution of the n x b block `y` (row i's b values side by side) in
// place. kWidth fixes b at compile time (0: b is read at run time).
template <std::size_t kWidth>
void substitute(const LaplacianFactor& f, double* y, std::size_t width) {
  const std::size_t b = kWidth != 0 ? kWidth : width;
  const std::size_t n = f.free_count;
  double acc[kSolveBlock];
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = f.values.data() + f.row_start[i];
    const std::size_t fi = f.first[i];
    for (std::size_t h = 0; h < b; ++h) acc[h] = 0.0;
    for (std::size_t c = fi; c < i; ++c) {
      const double a = row[c - fi];
      const double* yc = y + c * b;
      for (std::size_t h = 0; h < b; ++h) acc[h] = acc[h] + a * yc[h];
    }
    const double d = row[i - fi];
    double* yi = y + i * b;
    for (std::size_t h = 0; h < b; ++h) yi[h] = (yi[h] - acc[h]) / d;
  }
  for (std::size_t i = n; i-- > 0;) {
    const double* row = f.values.data() + f.row_start[i];
    const std::size_t fi = f.first[i];
    const double d = row[i - fi];
    double* yi = y + i * b;
    for (std::size_t h = 0; h < b; ++h) acc[h] = yi[h] = yi[h] / d;
    for (std::size_t c = fi; c < i; ++c) {
      const double a = row[c - fi];
      double* yc = y + c * b;
      for (std::size_t h = 0; h < b; ++h) yc[h] = yc[h] - a * acc[h];
    }
  }
}

}  // namespace

void solve_laplacian(const LaplacianFactor& f, const Matrix& rhs, double* out) {
  // The right-hand sides go through the substitutions a block of columns at a time, the block's
  // values of one row side by side: every column sees the same operations in the same order as
  // when solved alone, and a pass over a factor row serves the whole block.
  const std::size_t n = f.free_count, k = rhs.columns;
  if (n == 0 || k == 0) return;
  const std::size_t block = std::min(k, kSolveBlock);
  vec<double> y(n * block);
  for (std::size_t h0 = 0; h0 < k; h0 += block) {
    const std::size_t b = std::min(block, k - h0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t h = 0; h < b; ++h) y[i * b + h] = rhs.at(f.order[i], h0 + h);
    if (b == kSolveBlock)
      substitute<kSolveBlock>(f, y.data(), b);
    else if (b == 1)
      substitute<1>(f, y.data(), b);
    else
      substitute<0>(f, y.data(), b);
    for (std::size_t i = 0; i < n; ++i) {
      double* o = out + f.order[i] * k + h0;
      for (std::size_t h = 0; h < b; ++h) o[h] = y[i * b + h];
    }
  }
}

}  // namespace vh::convert
