// The Wrap's native work: the binding lists, the triangle frames and the hair moves.
#include "simulation/wrap/wrap.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace vh::wrap {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kMissingPoint = "The cloth refers to a point it doesn't have";
constexpr const char* kU32Range = "Index exceeds u32 range";

// Raises "Index exceeds u32 range" above 4294967295, so 4294967296 is refused and 4294967295
// passes. Every stored vertex, corner, triangle and frame number goes through this check.
std::uint32_t as_u32(std::uint64_t v) {
  if (v > kU32Max) value_error(kU32Range);
  return static_cast<std::uint32_t>(v);
}

// Copies the first K gathered (weight, frame) pairs. build_wrap_binding passes K equal to the
// number of non-zero weights, or 1 when there are none, so the zero-filled tail of w and f is
// dropped.
template <std::size_t K>
WrapSlotBinding<K> slot_binding(const std::array<double, 4>& w, const std::array<std::uint32_t, 4>& f, double beta,
                                 std::uint32_t vertex) {
  WrapSlotBinding<K> b;
  for (std::size_t k = 0; k < K; ++k) {
    b.weights[k] = w[k];
    b.frames[k] = f[k];
  }
  b.blend = beta;
  b.vertex = vertex;
  return b;
}

// The slot count, weight and frame of entry k of a binding (a unit binding: one slot, weight 1
// applied without the multiplication).
constexpr std::size_t slot_count(const WrapUnitBinding&) { return 1; }
// Together with frame_at, lets furthest_pass and by_first_frame read unit and slot bindings
// through one template; a unit binding reports its single frame.
template <std::size_t K>
constexpr std::size_t slot_count(const WrapSlotBinding<K>&) {
  return K;
}
std::uint32_t frame_at(const WrapUnitBinding& b, std::size_t) { return b.frame; }
template <std::size_t K>
std::uint32_t frame_at(const WrapSlotBinding<K>& b, std::size_t k) {
  return b.frames[k];
}

// Entries [begin, end) of one list: each raises its accumulator over the s frame sets. For each
// slot the images of all sets are formed side by side, in the operation order of `carried`.
// `order` (empty, or a permutation of the entries) only sets the order in which entries are
// visited: each accumulator still belongs to its entry.
template <class B>
void furthest_pass(std::span<const B> list, std::span<const std::uint32_t> order, double* acc,
                   std::span<const P3> hair, std::span<const P3> start, const FrameBatch& batch, std::size_t s) {
  constexpr std::size_t S = FrameBatch::sets;
  VH_ASSERT(order.empty() || order.size() == list.size(), "wrap visiting order");
  const double* values = batch.values.data();
  par::for_ranges(
      list.size(),
      [&](std::size_t begin, std::size_t end) {
        // Scratch images of the current entry for all S sets. Sets s to S - 1 are computed too,
        // but the distance loop below never reads them.
        double sx[S], sy[S], sz[S];
        for (std::size_t at = begin; at < end; ++at) {
          const std::size_t i = order.empty() ? at : order[at];
          const B& b = list[i];
          const P3 p = hair[b.vertex];
          const double x = p[0], y = p[1], z = p[2];
          for (std::size_t k = 0; k < slot_count(b); ++k) {
            // F starts the block of this entry's frame k, and value c of set f is F[c * S + f].
            // With S = 32, frame 3's block starts at values + 1152.
            const double* F = values + std::size_t{frame_at(b, k)} * 12 * S;
            if constexpr (std::is_same_v<B, WrapUnitBinding>) {
              for (std::size_t f = 0; f < S; ++f) {
                // A unit binding applies its one frame with no weight, as carried(WrapUnitBinding)
                // does.
                sx[f] = x * F[0 * S + f] + y * F[3 * S + f] + z * F[6 * S + f] + F[9 * S + f];
                sy[f] = x * F[1 * S + f] + y * F[4 * S + f] + z * F[7 * S + f] + F[10 * S + f];
                sz[f] = x * F[2 * S + f] + y * F[5 * S + f] + z * F[8 * S + f] + F[11 * S + f];
              }
            } else {
              const double w = b.weights[k];
              // The first slot overwrites the scratch arrays, so nothing from the previously
              // visited entry carries into this one.
              if (k == 0) {
                for (std::size_t f = 0; f < S; ++f) {
                  sx[f] = w * (x * F[0 * S + f] + y * F[3 * S + f] + z * F[6 * S + f] + F[9 * S + f]);
                  sy[f] = w * (x * F[1 * S + f] + y * F[4 * S + f] + z * F[7 * S + f] + F[10 * S + f]);
                  sz[f] = w * (x * F[2 * S + f] + y * F[5 * S + f] + z * F[8 * S + f] + F[11 * S + f]);
                }
              } else {
                for (std::size_t f = 0; f < S; ++f) {
                  sx[f] = sx[f] + w * (x * F[0 * S + f] + y * F[3 * S + f] + z * F[6 * S + f] + F[9 * S + f]);
                  sy[f] = sy[f] + w * (x * F[1 * S + f] + y * F[4 * S + f] + z * F[7 * S + f] + F[10 * S + f]);
                  sz[f] = sz[f] + w * (x * F[2 * S + f] + y * F[5 * S + f] + z * F[8 * S + f] + F[11 * S + f]);
                }
              }
            }
          }
          const P3 o = start[b.vertex];
          const double beta = b.blend;
          // Starting from the stored value means successive batches only raise each accumulator.
          // With acc 4.0 and distances 3.0 and 5.0 it ends at 5.0; with 3.0 alone it stays at 4.0.
          double best = acc[i];
          for (std::size_t f = 0; f < s; ++f) {
            // The blended position beta (s - p) + p, in the same form as carried, minus the start
            // point; only the first s sets are measured.
            const double dx = (beta * (sx[f] - x) + x) - o[0];
            const double dy = (beta * (sy[f] - y) + y) - o[1];
            const double dz = (beta * (sz[f] - z) + z) - o[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (d2 >= best) best = d2;  // false for NaN: NaN distances are ignored
          }
          acc[i] = best;
        }
      },
      256);
}

// Entries sorted by their first frame (stable counting sort).
template <class B>
vec<std::uint32_t> by_first_frame(std::span<const B> list, std::size_t frames) {
  // Counts entries by first frame one place up, turns the counts into start offsets by a running
  // sum, then places entries in index order, so equal frames keep their list order. Example: first
  // frames 2, 0, 2 over 3 frames give counts [0, 1, 0, 2], offsets [0, 1, 1, 3] and order [1, 0,
  // 2].
  vec<std::uint32_t> start(frames + 1, 0);
  for (const B& b : list) ++start[frame_at(b, 0) + 1];
  for (std::size_t f = 0; f < frames; ++f) start[f + 1] += start[f];
  vec<std::uint32_t> order(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) order[start[frame_at(list[i], 0)]++] = static_cast<std::uint32_t>(i);
  return order;
}

template <class B>
void move_list(std::span<const B> list, const TriangleFrame* frames, std::span<const P3> hair, P3* out) {
  // Writes only out[b.vertex]. Each hair vertex sits in exactly one list, so the order of the
  // move_list calls in wrap_hair does not change the result.
  for (const B& b : list) out[b.vertex] = carried(b, frames, hair[b.vertex]);
}

template <class T>
std::span<const T> view(const vec<T>& v) {
  return {v.data(), v.size()};
}

}  // namespace

vec<WrapTriangle> wrap_triangles(std::uint64_t n, std::span<const std::array<std::int64_t, 3>> triangles,
                                 std::span<const std::uint8_t> active, std::span<const double> inverse) {
  // Counts the active rows first so `out` is reserved once. Each active row then has all three
  // corners checked against [0, n) before any is converted, and copies its 16 inverse values
  // starting at 16i. Example: active [0, 1, 1] gives entries for triangles 1 and 2.
  VH_ASSERT(triangles.size() == active.size() && inverse.size() == 16 * active.size(), "wrap triangle counts");
  std::size_t count = 0;
  for (std::uint8_t a : active) count += a != 0;
  vec<WrapTriangle> out;
  out.reserve(count);
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (active[i] == 0) continue;
    WrapTriangle w;
    for (int k = 0; k < 3; ++k) {
      const std::int64_t v = triangles[i][k];
      if (v < 0 || static_cast<std::uint64_t>(v) >= n) value_error(kMissingPoint);
    }
    w.triangle = as_u32(i);
    for (int k = 0; k < 3; ++k) w.corners[k] = as_u32(static_cast<std::uint64_t>(triangles[i][k]));
    for (int k = 0; k < 16; ++k) w.inverse[k] = inverse[16 * i + k];
    out.push_back(w);
  }
  return out;
}

void check_wrap_slots(std::span<const std::array<std::int64_t, 4>> slots, std::uint64_t t) {
  // Slots are cloth triangle numbers, not frame numbers; build_wrap_binding looks them up in
  // frame_of, which has t entries.
  for (const auto& row : slots)
    for (std::int64_t v : row)
      if (v < 0 || static_cast<std::uint64_t>(v) >= t) value_error(kMissingPoint);
}

WrapBinding build_wrap_binding(vec<WrapTriangle> triangles, std::uint64_t t, std::uint64_t n,
                               std::span<const std::uint8_t> used, std::span<const std::array<double, 4>> weights,
                               std::span<const std::array<std::int64_t, 4>> slots, std::span<const double> blend) {
  VH_ASSERT(weights.size() == slots.size() && used.size() == blend.size(), "wrap binding rows");
  WrapBinding b;
  b.t = t;
  b.h = used.size();
  b.n = n;
  // Triangle number -> frame number (0: the identity of an inactive triangle).
  vec<std::uint32_t> frame_of(t, 0);
  // Frame numbers follow the order of `triangles`, offset by one for the identity. Active
  // triangles 1 and 2 of t = 3 give frame_of [0, 1, 2], so triangle 0 reads the identity.
  for (std::size_t i = 0; i < triangles.size(); ++i) frame_of[triangles[i].triangle] = as_u32(i + 1);
  b.triangles = std::move(triangles);

  // Count first, so that every list is sized exactly.
  std::array<std::size_t, 6> counts{};  // unmoved, unit, 1, 2, 3, 4
  // Maps a used vertex to its counts index: 0 for blend 0, 1 for a single weight of exactly 1, and
  // 2 for a single other weight or for no weights. k non-zero weights with k >= 2 give k + 1, so
  // (0, 0.5, 0.5, 0) gives 3. It agrees with the switch below, so each reserve matches its list
  // exactly.
  auto kind_of = [&](std::size_t v, std::size_t r) -> std::size_t {
    if (blend[v] == 0.0) return 0;
    std::size_t k = 0;
    double kept = 0.0;
    for (double w : weights[r])
      if (w != 0.0) {
        ++k;
        kept = w;
      }
    if (k == 0) return 2;
    if (k == 1) return kept == 1.0 ? 1 : 2;
    return k + 1;
  };
  {
    // Row r of weights and slots belongs to the r-th used vertex; unused vertices take no row, and
    // the final assertion needs one row per used vertex.
    std::size_t r = 0;
    for (std::size_t v = 0; v < used.size(); ++v) {
      if (used[v] == 0) {
        ++counts[0];
        continue;
      }
      VH_ASSERT(r < weights.size(), "wrap binding rows");
      ++counts[kind_of(v, r++)];
    }
    VH_ASSERT(r == weights.size(), "wrap binding rows");
  }
  b.unmoved.reserve(counts[0]);
  b.units.reserve(counts[1]);
  b.one.reserve(counts[2]);
  b.two.reserve(counts[3]);
  b.three.reserve(counts[4]);
  b.four.reserve(counts[5]);

  std::size_t r = 0;
  for (std::size_t v = 0; v < used.size(); ++v) {
    const std::uint32_t vertex = as_u32(v);
    if (used[v] == 0) {
      b.unmoved.push_back(vertex);
      continue;
    }
    // The row advances before the blend test, so a used vertex with blend 0 still consumes its row
    // and later vertices stay aligned.
    const std::size_t row = r++;
    const double beta = blend[v];
    if (beta == 0.0) {
      b.unmoved.push_back(vertex);
      continue;
    }
    std::array<double, 4> w{};
    std::array<std::uint32_t, 4> f{};
    std::size_t k = 0;
    for (std::size_t c = 0; c < 4; ++c) {
      const double wc = weights[row][c];
      // Zero weights are skipped, so the kept pairs are packed to the front of w and f in column
      // order.
      if (wc == 0.0) continue;
      const std::uint64_t slot = static_cast<std::uint64_t>(slots[row][c]);
      as_u32(slot);
      w[k] = wc;
      // frame_of turns the cloth triangle number into a compact frame number; a slot on an
      // inactive triangle gets frame 0, the identity.
      f[k] = frame_of[slot];
      ++k;
    }
    switch (k) {
      case 0:
        // Weight 0 on slot 0: the vertex goes to (1 - beta) p while triangle 0's frame is finite.
        w[0] = 0.0;
        // With t = 0, frame_of is empty, so frame 0, the identity, is used instead of reading it.
        f[0] = t > 0 ? frame_of[0] : 0;
        b.one.push_back(slot_binding<1>(w, f, beta, vertex));
        break;
      case 1:
        // Only an exact 1.0 goes to the unit list; 0.999 goes to the one-slot list and is
        // multiplied.
        if (w[0] == 1.0)
          b.units.push_back({vertex, f[0], beta});
        else
          b.one.push_back(slot_binding<1>(w, f, beta, vertex));
        break;
      case 2: b.two.push_back(slot_binding<2>(w, f, beta, vertex)); break;
      case 3: b.three.push_back(slot_binding<3>(w, f, beta, vertex)); break;
      default: b.four.push_back(slot_binding<4>(w, f, beta, vertex)); break;
    }
  }
  return b;
}

// Builds a current basis from the edges e1 = b - a and e2 = c - a, the normal e1 x e2 rescaled to
// the length of e1, and the centroid m. Column j of the frame combines e1, the normal, e2 and m
// with row j of the stored inverse. Example: |e1| = 2 and |e1 x e2| = 4 give a scale of 0.5 and a
// normal of length 2.
TriangleFrame triangle_frame(const WrapTriangle& w, std::span<const P3> points) {
  VH_ASSERT(w.corners[0] < points.size() && w.corners[1] < points.size() && w.corners[2] < points.size(),
            "wrap corner beyond the cloth");
  const P3& a = points[w.corners[0]];
  const P3& b = points[w.corners[1]];
  const P3& c = points[w.corners[2]];
  const P3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const P3 e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const P3 cr{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  const double l1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
  const double lc = std::sqrt(cr[0] * cr[0] + cr[1] * cr[1] + cr[2] * cr[2]);
  const double scale = l1 / lc;  // no guard: a degenerate triangle gives a non-finite frame
  const P3 nv{cr[0] * scale, cr[1] * scale, cr[2] * scale};
  const P3 m{(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0, (a[2] + b[2] + c[2]) / 3.0};
  const double* I = w.inverse.data();
  TriangleFrame out;
  for (int j = 0; j < 4; ++j) {
    const double i0 = I[4 * j], i1 = I[4 * j + 1], i2 = I[4 * j + 2], i3 = I[4 * j + 3];
    for (int d = 0; d < 3; ++d) out.c[3 * j + d] = i0 * e1[d] + i1 * nv[d] + i2 * e2[d] + i3 * m[d];
  }
  return out;
}

void cloth_triangle_frames(std::span<const WrapTriangle> triangles, std::span<const P3> points,
                           std::span<TriangleFrame> frames) {
  // frames[0] is never written, so the identity the caller placed there survives; the assertion
  // needs room for one frame per triangle plus that one.
  VH_ASSERT(frames.size() > triangles.size(), "wrap frame set too short");
  for (std::size_t i = 0; i < triangles.size(); ++i) frames[i + 1] = triangle_frame(triangles[i], points);
}

FrameBatch make_frame_batch(std::size_t frames) {
  constexpr std::size_t S = FrameBatch::sets;
  FrameBatch batch;
  batch.frames = frames;
  // The batch holds frames * 12 * S values, so 101 frames over 32 sets take 38784 doubles. Every
  // set starts as the identity, and frame 0 stays that way because batch_triangle_frames starts at
  // frame 1.
  batch.values.resize(frames * 12 * S);
  double* v = batch.values.data();
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < 12; ++c)
      for (std::size_t f = 0; f < S; ++f) v[(12 * i + c) * S + f] = kIdentityFrame.c[c];
  return batch;
}

void batch_triangle_frames(std::span<const WrapTriangle> triangles, std::span<const P3> points, std::size_t n,
                           FrameBatch& batch, std::size_t s) {
  constexpr std::size_t S = FrameBatch::sets;
  // Cloud f is points[f n, f n + n). Each task writes only its own triangle's block, so no two
  // parallel tasks write the same value.
  VH_ASSERT(s <= S && batch.frames == triangles.size() + 1 && points.size() >= s * n, "wrap frame batch");
  double* v = batch.values.data();
  par::for_each(
      triangles.size(),
      [&](std::size_t i) {
        // Triangle i owns frame i + 1, whose block starts 12 (i + 1) S values in; with S = 32,
        // triangle 0 starts at 384.
        double* block = v + 12 * (i + 1) * S;
        for (std::size_t f = 0; f < s; ++f) {
          const TriangleFrame fr = triangle_frame(triangles[i], points.subspan(f * n, n));
          for (std::size_t c = 0; c < 12; ++c) block[c * S + f] = fr.c[c];
        }
      },
      64);
}

Buf<P3> wrap_hair(const WrapBinding& binding, std::span<const P3> hair, std::span<const P3> points) {
  VH_ASSERT(hair.size() == binding.h && points.size() == binding.n, "wrap hair or cloth count");
  // All frames start as the identity, so frame 0 maps a point to itself; the hair copy below
  // leaves unmoved vertices where they are.
  vec<TriangleFrame> frames(binding.frame_count(), kIdentityFrame);
  cloth_triangle_frames(view(binding.triangles), points, {frames.data(), frames.size()});
  Buf<P3> out;
  out.resize(hair.size());
  for (std::size_t v = 0; v < hair.size(); ++v) out[v] = hair[v];
  const TriangleFrame* f = frames.data();
  move_list(view(binding.units), f, hair, out.data());
  move_list(view(binding.one), f, hair, out.data());
  move_list(view(binding.two), f, hair, out.data());
  move_list(view(binding.three), f, hair, out.data());
  move_list(view(binding.four), f, hair, out.data());
  return out;
}

std::size_t bound_count(const WrapBinding& b) {
  // Counts the accumulators of a furthest run; unmoved vertices have none.
  return b.units.size() + b.one.size() + b.two.size() + b.three.size() + b.four.size();
}

FurthestOrder furthest_order(const WrapBinding& b) {
  // Sorting uses frame_count() buckets, which covers every frame number a binding can hold.
  const std::size_t f = b.frame_count();
  return {{by_first_frame(view(b.units), f), by_first_frame(view(b.one), f), by_first_frame(view(b.two), f),
           by_first_frame(view(b.three), f), by_first_frame(view(b.four), f)}};
}

void wrap_parallel(std::span<double> accumulators, const WrapBinding& binding, std::span<const P3> hair,
                   std::span<const P3> start, const FrameBatch& batch, std::size_t s,
                   const FurthestOrder* order) {
  // Returns before the size assertions, so s = 0 is accepted with any sizes and changes nothing.
  if (s == 0) return;
  VH_ASSERT(s <= FrameBatch::sets && accumulators.size() == bound_count(binding) &&
                batch.frames == binding.frame_count() &&
                hair.size() == binding.h && start.size() == binding.h,
            "wrap run sizes");
  // Without an order, each list is visited in index order. Either way furthest_pass writes acc[i]
  // for the entry's own index i.
  auto visit = [&](std::size_t k) -> std::span<const std::uint32_t> {
    if (order == nullptr) return {};
    return {order->lists[k].data(), order->lists[k].size()};
  };
  // Accumulators are laid out unit list first, then the one- to four-slot lists, each block as
  // long as its list. With 3 units and 2 one-slot entries, the one-slot block starts at
  // accumulator 3. The passes run one after another, and only the entries within a pass share the
  // pool.
  double* acc = accumulators.data();
  furthest_pass(view(binding.units), visit(0), acc, hair, start, batch, s);
  acc += binding.units.size();
  furthest_pass(view(binding.one), visit(1), acc, hair, start, batch, s);
  acc += binding.one.size();
  furthest_pass(view(binding.two), visit(2), acc, hair, start, batch, s);
  acc += binding.two.size();
  furthest_pass(view(binding.three), visit(3), acc, hair, start, batch, s);
  acc += binding.three.size();
  furthest_pass(view(binding.four), visit(4), acc, hair, start, batch, s);
}

}  // namespace vh::wrap
