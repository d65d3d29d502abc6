// Linear sum assignment and bipartite matching.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "convert/convert.hpp"
#include "core/errors.hpp"

namespace vh::convert {

namespace {

// One scan of a search: the remaining columns, in list order, are reached through working row i
// (elements w[col[p] * along]); each keeps the shorter of its path cost and the new reach (with
// the row it came from), and the lowest reach is kept with its place: the first one, or a later
// equal one when that column is free. Written as its own loop so its running values stay in
// registers.
struct Lowest {
  std::size_t at;
  double reach;
};
template <bool kUnitStep>
Lowest scan(const double* w, std::size_t along, double ui, double min_val, std::int64_t row_i, std::size_t left,
            const std::size_t* col, const double* v_at, double* cost_at, std::int64_t* row_at,
            const std::uint8_t* free_at) {
  double lowest = std::numeric_limits<double>::infinity();
  std::size_t chosen = 0;
  for (std::size_t p = 0; p < left; ++p) {
    const double r = ((w[kUnitStep ? col[p] : col[p] * along] + min_val) - ui) - v_at[p];
    if (r < cost_at[p]) {
      cost_at[p] = r;
      row_at[p] = row_i;
    }
    const double reach = cost_at[p];
    if (reach < lowest || (reach == lowest && free_at[p])) {
      lowest = reach;
      chosen = p;
    }
  }
  return {chosen, lowest};
}

// The search with working row i at base(i) + j * step (step fixed at 1 for the common
// layouts, so the scan reads the row directly).
template <bool kUnitStep>
Assignment solve_working(const Matrix& cost) {
  const std::size_t R = cost.rows, C = cost.columns;
  Assignment out;
  // The working problem has n <= m: transposed (by indexing) when there are fewer columns.
  const bool transposed = C < R;
  const std::size_t n = transposed ? C : R, m = transposed ? R : C;
  // Working row i is the cost's row i (or column i when transposed): element j of it lies at
  // base(i) + j * along.
  const std::size_t along = transposed ? cost.row_step : cost.column_step;
  auto base = [&](std::size_t i) { return cost.values + i * (transposed ? cost.column_step : cost.row_step); };
  constexpr double inf = std::numeric_limits<double>::infinity();
  vec<double> u(n, 0.0);
  vec<std::int64_t> col_of_row(n, -1), row_of_col(m, -1);
  // Each search scans the remaining columns in list order, the list starting as m-1, ..., 0 and
  // losing a column by a swap with its last entry. What the scan reads of a column is kept at its
  // place in that list (its number, path cost, v, the row it was last reached from, whether it is
  // free), so the scan reads those in sequence. A removal swaps the entries; the columns the search
  // removed then sit past `left`, which is where the updates after the search find them (no other
  // column can lie below the final lowest reach), and undoing the swaps in reverse restores the
  // starting order for the next search: column j at place m-1-j.
  vec<std::size_t> col(m);
  vec<double> cost_at(m), v_at(m, 0.0);
  vec<std::int64_t> row_at(m, -1);
  vec<std::uint8_t> free_at(m, 1);
  vec<std::size_t> swapped;
  for (std::size_t p = 0; p < m; ++p) col[p] = m - 1 - p;
  for (std::size_t cur = 0; cur < n; ++cur) {
    std::fill(cost_at.begin(), cost_at.end(), inf);
    swapped.clear();
    std::size_t left = m;
    double min_val = 0.0;
    std::size_t i = cur;
    std::size_t sink;
    while (true) {
      const auto [chosen, lowest] = scan<kUnitStep>(base(i), along, u[i], min_val, static_cast<std::int64_t>(i), left,
                                                     col.data(), v_at.data(), cost_at.data(), row_at.data(), free_at.data());
      if (!std::isfinite(lowest)) value_error("Assignment cost matrix is infeasible");
      const std::size_t j = col[chosen];
      const bool was_free = free_at[chosen];
      const std::size_t last = left - 1;
      swapped.push_back(chosen);
      std::swap(col[chosen], col[last]);
      std::swap(cost_at[chosen], cost_at[last]);
      std::swap(v_at[chosen], v_at[last]);
      std::swap(row_at[chosen], row_at[last]);
      std::swap(free_at[chosen], free_at[last]);
      --left;
      min_val = lowest;
      if (was_free) {
        sink = j;
        break;
      }
      i = static_cast<std::size_t>(row_of_col[j]);
    }
    u[cur] = u[cur] + min_val;
    for (std::size_t p = left; p < m; ++p) {
      const double c = cost_at[p];
      if (!(min_val > c)) continue;
      const std::int64_t r = row_of_col[col[p]];
      if (r != -1) u[static_cast<std::size_t>(r)] = (min_val - c) + u[static_cast<std::size_t>(r)];
      v_at[p] = v_at[p] - (min_val - c);
    }
    for (std::size_t k = swapped.size(); k-- > 0;) {
      const std::size_t a = swapped[k], b = m - 1 - k;
      std::swap(col[a], col[b]);
      std::swap(cost_at[a], cost_at[b]);
      std::swap(v_at[a], v_at[b]);
      std::swap(row_at[a], row_at[b]);
      std::swap(free_at[a], free_at[b]);
    }
    free_at[m - 1 - sink] = 0;
    std::size_t j = sink;
    while (true) {
      const std::size_t r = static_cast<std::size_t>(row_at[m - 1 - j]);
      row_of_col[j] = static_cast<std::int64_t>(r);
      const std::int64_t held = col_of_row[r];
      col_of_row[r] = static_cast<std::int64_t>(j);
      if (r == cur) break;
      j = static_cast<std::size_t>(held);
    }
  }
  out.rows = Buf<std::int64_t>(n);
  out.columns = Buf<std::int64_t>(n);
  if (!transposed) {
    for (std::size_t i = 0; i < n; ++i) {
      out.rows[i] = static_cast<std::int64_t>(i);
      out.columns[i] = col_of_row[i];
    }
    return out;
  }
  vec<std::pair<std::int64_t, std::int64_t>> pairs(n);
  for (std::size_t k = 0; k < n; ++k) pairs[k] = {col_of_row[k], static_cast<std::int64_t>(k)};
  std::sort(pairs.begin(), pairs.end());
  for (std::size_t k = 0; k < n; ++k) {
    out.rows[k] = pairs[k].first;
    out.columns[k] = pairs[k].second;
  }
  return out;
}

}  // namespace

Assignment solve_assignment(const Matrix& cost) {
  const std::size_t R = cost.rows, C = cost.columns;
  for (std::size_t i = 0; i < R; ++i)
    for (std::size_t j = 0; j < C; ++j)
      if (!std::isfinite(cost.at(i, j))) value_error("Assignment cost matrix contains non-finite values");
  if (R == 0 || C == 0) return {};
  const std::size_t along = C < R ? cost.row_step : cost.column_step;
  return along == 1 ? solve_working<true>(cost) : solve_working<false>(cost);
}

Buf<std::int64_t> hopcroft_karp(std::span<const std::uint8_t> cells, std::size_t rows, std::size_t columns) {
  // Without rows there is nothing to match: no per-column state is made, however many columns.
  if (rows == 0) return Buf<std::int64_t>(0);
  // Adjacency lists, rows in order, columns ascending (an entry is an edge when its byte is 1).
  // Each cell is read once, here: the walk below reads only the lists.
  vec<std::size_t> start(rows + 1, 0);
  vec<std::uint32_t> adj;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint8_t* row = cells.data() + i * columns;
    std::size_t j = 0;
    // Sparse rows: eight bytes at a time are skipped while they are all zero.
    for (; j + 8 <= columns; j += 8) {
      std::uint64_t word;
      std::memcpy(&word, row + j, 8);
      if (word == 0) continue;
      for (std::size_t k = j; k < j + 8; ++k)
        if (row[k] == 1) adj.push_back(static_cast<std::uint32_t>(k));
    }
    for (; j < columns; ++j)
      if (row[j] == 1) adj.push_back(static_cast<std::uint32_t>(j));
    start[i + 1] = adj.size();
  }
  Buf<std::int64_t> col_of_row(rows, -1);
  vec<std::int64_t> row_of_col(columns, -1);
  vec<std::int32_t> layer(rows, -1);
  vec<std::size_t> queue(rows);
  // The depth-first augmentation with an explicit stack: per level the row and the position
  // reached in its list.
  struct Frame {
    std::size_t row;
    std::size_t next;
  };
  vec<Frame> stack;
  auto augment = [&](std::size_t root) {
    stack.clear();
    stack.push_back({root, start[root]});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const std::size_t u = f.row;
      if (f.next == start[u + 1]) {
        layer[u] = -1;  // a dead end for the rest of the phase
        stack.pop_back();
        continue;
      }
      const std::size_t c = adj[f.next++];
      const std::int64_t w = row_of_col[c];
      if (w == -1) {
        // A free column: the path from the root through the stack is augmented, each row
        // taking the column it went through.
        std::size_t col = c;
        for (std::size_t k = stack.size(); k-- > 0;) {
          const std::size_t r = stack[k].row;
          const std::size_t through = k + 1 < stack.size() ? adj[stack[k].next - 1] : col;
          row_of_col[through] = static_cast<std::int64_t>(r);
          col_of_row[r] = static_cast<std::int64_t>(through);
        }
        return;
      }
      if (layer[static_cast<std::size_t>(w)] == layer[u] + 1)
        stack.push_back({static_cast<std::size_t>(w), start[static_cast<std::size_t>(w)]});
    }
  };
  while (rows > 0) {
    std::size_t head = 0, tail = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      if (col_of_row[i] == -1) {
        layer[i] = 0;
        queue[tail++] = i;
      } else {
        layer[i] = -1;
      }
    }
    if (tail == 0) break;
    bool found = false;
    while (head < tail) {
      const std::size_t u = queue[head++];
      for (std::size_t e = start[u]; e < start[u + 1]; ++e) {
        const std::int64_t w = row_of_col[adj[e]];
        if (w == -1) {
          found = true;
        } else if (layer[static_cast<std::size_t>(w)] == -1) {
          layer[static_cast<std::size_t>(w)] = layer[u] + 1;
          queue[tail++] = static_cast<std::size_t>(w);
        }
      }
    }
    if (!found) break;
    for (std::size_t i = 0; i < rows; ++i)
      if (col_of_row[i] == -1) augment(i);
  }
  return col_of_row;
}

}  // namespace vh::convert
