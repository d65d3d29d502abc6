// The simulation cloth data writer. The image is appended item by item into one growing buffer;
// only the collider table (item 21) is patched after it is appended, before the next item.
#include "cloth/guides/simulation.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"

namespace vh::guides {

static_assert(std::endian::native == std::endian::little, "the image is written in memory order");

namespace {

constexpr std::size_t kFirstReserve = 24576;

std::size_t ceil8(std::size_t x) { return (x + 7) & ~std::size_t{7}; }

// The growing image. Values are stored in memory order (little-endian), unaligned.
class Image {
 public:
  Image() {
    buf_.reserve(kFirstReserve);
    cap_ = kFirstReserve;
  }
  // Room for k more bytes at the end; returns where they start.
  std::uint8_t* extend(std::size_t k) {
    const std::size_t at = buf_.size();
    std::size_t want;
    if (__builtin_add_overflow(at, k, &want)) throw std::bad_alloc();
    if (want > cap_) {
      std::size_t next = cap_ * 2 > want ? cap_ * 2 : want;
      buf_.reserve(next);
      cap_ = next;
    }
    buf_.resize(want);
    return buf_.data() + at;
  }
  template <class T>
  void put(T v) {
    std::memcpy(extend(sizeof(T)), &v, sizeof(T));
  }
  void u16(std::uint64_t v) { put(static_cast<std::uint16_t>(v)); }
  void u32(std::uint64_t v) { put(static_cast<std::uint32_t>(v)); }
  void f32(float v) { put(v); }
  void bytes(std::span<const std::uint8_t> s) {
    if (!s.empty()) std::memcpy(extend(s.size()), s.data(), s.size());
  }
  void zeros(std::size_t k) {
    if (k) std::memset(extend(k), 0, k);
  }
  // The values of `v` as stored, then zero values up to `total`.
  template <class T>
  void array(std::span<const T> v, std::size_t total) {
    if (!v.empty()) std::memcpy(extend(v.size_bytes()), v.data(), v.size_bytes());
    zeros((total - v.size()) * sizeof(T));
  }
  std::size_t size() const { return buf_.size(); }
  std::uint8_t* at(std::size_t off) { return buf_.data() + off; }
  Buf<std::uint8_t> take() { return std::move(buf_); }

 private:
  Buf<std::uint8_t> buf_;
  std::size_t cap_ = 0;
};

void point_block(Image& out, std::span<const F3> rows, float w) {
  out.u32(1);
  out.u32(rows.size());
  out.u32(0);
  out.u32(1);
  std::uint8_t* p = out.extend(rows.size() * 16);
  for (const F3& r : rows) {
    const float v[4] = {r[0], r[1], r[2], w};
    std::memcpy(p, v, 16);
    p += 16;
  }
}

void constraint_set(Image& out, const PackedConstraintSet& s) {
  VH_ASSERT(s.first.size() == s.count && s.second.size() == s.count && s.rest.size() == s.count,
            "a constraint set's arrays differ from its count");
  const std::size_t padded = ceil8(s.count);
  out.u32(1);
  out.u32(s.count);
  out.put(static_cast<std::int32_t>(s.anchored));
  out.array<std::uint16_t>(s.first, padded);
  out.array<std::uint16_t>(s.second, padded);
  out.array<float>(s.rest, padded);
}

// Short form: the count itself; long form: the count rounded up to 8. Both pad with zeros.
void float_array(Image& out, std::span<const float> v, bool long_form) {
  const std::size_t padded = ceil8(v.size());
  out.u32(1);
  out.u32(long_form ? padded : v.size());
  out.array<float>(v, padded);
}

std::uint64_t lane(std::uint64_t word, int k) { return (word >> (16 * k)) & 0xFFFF; }

// Item 15, the slot lists of the points, and item 16, the list of real slots.
void slot_lists(Image& out, const CompiledDraft& d) {
  const std::size_t n = d.points.size();
  const auto& slots = d.packed_triangles;
  const std::size_t P = ceil8(n + 2);
  // Lengths first, then starts, then the entries in ascending slot order (a, b, c per slot).
  vec<std::uint32_t> length(n, 0);
  std::size_t k = 0;
  for (std::uint64_t w : slots) {
    if (lane(w, 0) >= n) continue;
    VH_ASSERT(lane(w, 1) < n && lane(w, 2) < n, "a triangle slot names a point past the count");
    ++length[lane(w, 0)];
    ++length[lane(w, 1)];
    ++length[lane(w, 2)];
    ++k;
  }
  const std::size_t L = 3 * k;
  vec<std::uint32_t> start(n);
  std::size_t sum = 0;
  for (std::size_t p = 0; p < n; ++p) {
    start[p] = static_cast<std::uint32_t>(sum);
    sum += length[p];
  }

  out.u32(1);
  out.u16(P);
  out.u32(ceil8(L));
  out.u32(1);
  std::uint8_t* pairs = out.extend(P * 8);
  for (std::size_t p = 0; p < P; ++p) {
    const std::uint32_t v[2] = {p < n ? length[p] : 0u, p < n ? start[p] : 0u};
    std::memcpy(pairs + 8 * p, v, 8);
  }
  out.u32(1);
  std::uint8_t* lists = out.extend(ceil8(L) * 2);
  std::memset(lists + 2 * L, 0xFF, (ceil8(L) - L) * 2);
  vec<std::uint32_t> real;
  real.reserve(k);
  for (std::size_t s = 0; s < slots.size(); ++s) {
    const std::uint64_t w = slots[s];
    if (lane(w, 0) >= n) continue;
    const auto slot = static_cast<std::uint16_t>(s);
    for (int c = 0; c < 3; ++c) std::memcpy(lists + 2 * std::size_t(start[lane(w, c)]++), &slot, 2);
    real.push_back(static_cast<std::uint32_t>(s));
  }

  out.u32(1);
  out.u32(1);
  out.u32(k);
  out.u32(65536);
  out.u32(k);
  out.array<std::uint32_t>(real, real.size());
  out.u32(1);
}

// Item 26: per slot, the frame of the triangle in it (identity rows and a zero row for none).
void slot_frames(Image& out, const CompiledDraft& d) {
  const std::size_t T = d.packed_triangles.size();
  VH_ASSERT(d.triangle_frames.size() == d.triangle_slots.size(), "a triangle without a frame");
  constexpr std::int32_t kNone = -1;
  vec<std::int32_t> triangle_of(T, kNone);
  for (std::size_t t = 0; t < d.triangle_slots.size(); ++t)
    at(triangle_of, d.triangle_slots[t]) = static_cast<std::int32_t>(t);
  static constexpr float kIdentity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  out.u32(1);
  out.u32(T);
  out.u32(1);
  std::uint8_t* p = out.extend(T * 64);
  const std::uint32_t one = 1;
  for (std::size_t s = 0; s < T; ++s) {
    const float* f = triangle_of[s] == kNone ? kIdentity : d.triangle_frames[std::size_t(triangle_of[s])].data();
    for (int g = 0; g < 4; ++g) {
      std::memcpy(p, &one, 4);
      std::memcpy(p + 4, f + 3 * g, 12);
      p += 16;
    }
  }
}

void put_f32(std::uint8_t* p, double v) {
  const float f = static_cast<float>(v);
  std::memcpy(p, &f, 4);
}

// Writes the frame, centre and radii of one head-collider record at `r` (the record lies inside
// the table). The order of every product below fixes the sign of the frame's zeros.
void rewrite_head_collider(std::uint8_t* r, std::uint32_t type, const NewHeadCollider& c) {
  const double x = c.axis[0], y = c.axis[1], z = c.axis[2];
  const double len = std::sqrt((x * x + y * y) + z * z);
  const double a[3] = {x / len, y / len, z / len};
  double s = 1.0, t = 0.0;
  if (!(std::fabs(a[1]) < 0.9)) {
    s = 0.0;
    t = 1.0;
  }
  const double zero = 0.0;
  const double up[3] = {s * a[2] - zero * a[1], zero * a[0] - t * a[2], t * a[1] - s * a[0]};
  const double ulen = std::sqrt((up[0] * up[0] + up[1] * up[1]) + up[2] * up[2]);
  const double u[3] = {up[0] / ulen, up[1] / ulen, up[2] / ulen};
  const double v[3] = {a[1] * u[2] - a[2] * u[1], a[2] * u[0] - a[0] * u[2], a[0] * u[1] - a[1] * u[0]};
  const double* rows[4] = {u, v, a, c.centre.data()};
  for (int row = 0; row < 4; ++row)
    for (int k = 0; k < 3; ++k) put_f32(r + 16 + 16 * row + 4 * k, rows[row][k]);
  put_f32(r + 116, c.r0);
  if (type == 1) {
    put_f32(r + 120, c.half_length);
  } else {
    put_f32(r + 120, c.r1);
    put_f32(r + 124, c.half_length);
  }
}

std::uint32_t read_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Item 21 with new head colliders: the table at [base, base + size) of the image is walked
// record by record and its head colliders rewritten in place. Nothing outside the table is
// read or written.
void rewrite_collider_table(Image& out, std::size_t base, std::size_t size,
                            std::span<const NewHeadCollider> colliders) {
  static constexpr std::size_t kRecordLength[6] = {166, 170, 174, 178, 174, 163};
  vec<const NewHeadCollider*> lists[2];
  for (const NewHeadCollider& c : colliders)
    if (c.kind == 1 || c.kind == 2) lists[c.kind - 1].push_back(&c);
  std::size_t taken[2] = {0, 0};

  if (size < 12) value_error(kColliderTableCutText);
  std::uint8_t* table = out.at(base);
  const std::uint32_t count = read_u32(table + 4);
  std::size_t r = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Every record holds at least 163 bytes, so a count past the table ends here quickly.
    if (size - r < 8) value_error(kColliderTableCutText);
    const std::uint32_t type = read_u32(table + r + 4);
    if (type > 5) value_error(kUnknownColliderText);
    const std::size_t length = kRecordLength[type];
    if (size - r < length) value_error(kColliderTableCutText);
    if (type == 1 || type == 2) {
      auto& list = lists[type - 1];
      std::size_t& next = taken[type - 1];
      if (next == list.size()) value_error(kDifferentCollidersText);
      rewrite_head_collider(table + r, type, *list[next++]);
    }
    r += length;
  }
  if (taken[0] != lists[0].size() || taken[1] != lists[1].size()) value_error(kDifferentCollidersText);
}

}  // namespace

Buf<std::uint8_t> write_simulation_core(const CompiledDraft& d, const RefSlices& ref_slices,
                                        std::optional<std::span<const NewHeadCollider>> new_colliders) {
  const std::size_t n = d.points.size();
  const std::size_t F = d.fixed;
  const std::size_t T = d.packed_triangles.size();
  const std::size_t R = d.tethers.size();
  const std::size_t B = d.block_numbers.size();
  VH_ASSERT(F <= n && n <= kMaxClothPoints && T <= kMaxTriangleSlots, "the compiled cloth is past its limits");
  VH_ASSERT(d.normals.size() == n && d.distances.size() == n && d.packed_triangle_guides.size() == T &&
                d.block_masks.size() == B,
            "the compiled cloth's arrays differ in length");
  for (const vec<float>* f : {&d.ribbon_field_1, &d.ribbon_field_2, &d.ribbon_field_3, &d.ribbon_field_4, &d.ribbon_field_5})
    VH_ASSERT(f->size() == n, "a ribbon field differs from the point count");

  Image out;
  // 1-3: header, then the first three template pieces.
  static constexpr std::uint8_t kHeader[12] = {'B', 'N', 'R', 'Y', 0, 0, 0, 2, 'L', 'T', 'L', 'E'};
  out.bytes(kHeader);
  out.u32(1);
  out.u32(49);
  out.bytes(ref_slices[0]);
  out.f32(1.0f);
  out.bytes(ref_slices[1]);
  out.f32(1.0f);
  out.bytes(ref_slices[2]);
  // 4-8: counts, points, normals, the three constraint sets, fields 1 and 2.
  out.u32(n + 2);
  out.u32(F);
  point_block(out, d.points, 0.0f);
  point_block(out, d.normals, 1.0f);
  constraint_set(out, d.stretch_set);
  constraint_set(out, d.shear_set);
  constraint_set(out, d.fold_set);
  float_array(out, d.ribbon_field_1, false);
  float_array(out, d.ribbon_field_2, false);
  // 9-10: tethers.
  out.u32(1);
  out.u32(R);
  for (const CompiledTether& t : d.tethers) constraint_set(out, t.set);
  out.u32(1);
  out.u32(R);
  for (const CompiledTether& t : d.tethers) {
    out.u32(1);
    out.put(static_cast<std::uint8_t>(t.flag ? 1 : 0));
    out.f32(t.tether_values[0]);
    out.f32(t.tether_values[1]);
  }
  // 11: the identity point order.
  out.u32(1);
  out.u32(0);
  out.u32(n);
  {
    std::uint8_t* p = out.extend(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint16_t>(i);
      std::memcpy(p + 2 * i, &v, 2);
    }
  }
  // 12-14: the triangle batches.
  out.u32(1);
  out.u32(1);
  out.u16(T);
  out.u32(8);
  out.u32(1);
  out.array<std::uint32_t>(d.packed_triangle_guides, T);
  out.u32(1);
  out.array<std::uint64_t>(d.packed_triangles, T);
  out.u16(0);
  // 15-16.
  slot_lists(out, d);
  // 17-20.
  out.array<float>(d.ribbon_field_5, n);
  out.u32(0);
  out.u32(0);
  out.u16(9);
  out.u32(1);
  out.u32(1);
  out.u32(n);
  out.u32(n);
  out.u32(2);
  out.zeros(2 * n);
  {
    std::uint8_t* p = out.extend(4 * n);
    const float one = 1.0f;
    for (std::size_t i = 0; i < n; ++i) std::memcpy(p + 4 * i, &one, 4);
  }
  out.u16(1);
  out.u16(1);
  out.u16(F);
  out.u16(n - F);
  // 21: the collider table, rewritten in place when new head colliders are given.
  const std::size_t table_base = out.size();
  out.bytes(ref_slices[3]);
  if (new_colliders) rewrite_collider_table(out, table_base, ref_slices[3].size(), *new_colliders);
  // 22-24: fields 3, distances, field 4; blocks.
  float_array(out, d.ribbon_field_3, true);
  float_array(out, d.distances, true);
  float_array(out, d.ribbon_field_4, true);
  out.u32(1);
  out.u32(B);
  out.u32(1);
  out.u32(0);
  out.array<std::uint8_t>(d.block_masks, B);
  out.array<std::uint16_t>(d.block_numbers, B);
  for (std::uint32_t w : {0u, static_cast<std::uint32_t>(B), 0u, 0u, 1u, 0u, 1u, 0u, 1u, 0u}) out.u32(w);
  // 25-27.
  out.bytes(ref_slices[4]);
  out.bytes(ref_slices[5]);
  slot_frames(out, d);
  out.put(std::uint8_t{0});
  out.bytes(ref_slices[6]);
  return out.take();
}

}  // namespace vh::guides
