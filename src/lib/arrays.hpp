// NumPy arrays in and out: exact element types (nothing is ever cast), borrows for the length
// of a call, C-contiguous aligned row views read in place, validated lists copied out, and
// results that take over native memory without a copy.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "core/errors.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "lib/call.hpp"
#include "lib/python.hpp"

namespace vh::py {

template <class T>
struct NpyType;
template <> struct NpyType<double> { static constexpr int num = NPY_FLOAT64; static constexpr const char* name = "float64"; };
template <> struct NpyType<float> { static constexpr int num = NPY_FLOAT32; static constexpr const char* name = "float32"; };
template <> struct NpyType<std::int64_t> { static constexpr int num = NPY_INT64; static constexpr const char* name = "int64"; };
template <> struct NpyType<std::int32_t> { static constexpr int num = NPY_INT32; static constexpr const char* name = "int32"; };
template <> struct NpyType<std::uint64_t> { static constexpr int num = NPY_UINT64; static constexpr const char* name = "uint64"; };
template <> struct NpyType<std::uint32_t> { static constexpr int num = NPY_UINT32; static constexpr const char* name = "uint32"; };
template <> struct NpyType<std::uint16_t> { static constexpr int num = NPY_UINT16; static constexpr const char* name = "uint16"; };
template <> struct NpyType<std::uint8_t> { static constexpr int num = NPY_UINT8; static constexpr const char* name = "uint8"; };
template <> struct NpyType<bool> { static constexpr int num = NPY_BOOL; static constexpr const char* name = "bool"; };

// --- borrowed arrays --------------------------------------------------------------------

// A registered hold on an array's memory (released on destruction).
class BorrowToken {
 public:
  BorrowToken() = default;
  BorrowToken(std::uintptr_t lo, std::uintptr_t hi, bool write);
  BorrowToken(BorrowToken&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  BorrowToken& operator=(BorrowToken&& o) noexcept;
  BorrowToken(const BorrowToken&) = delete;
  ~BorrowToken();

 private:
  std::uint64_t id_ = 0;
};

// The most dimensions an array argument has.
constexpr int kMaxArrayDims = 4;

// Untyped part of a borrowed array.
struct ArrayBase {
  PyArrayObject* arr = nullptr;  // borrowed from the caller's arguments
  char* data = nullptr;
  int ndim = 0;
  // Copies: another thread may give the array a new shape (setting `shape` replaces, and frees,
  // the array's own dimension list) while the call runs.
  npy_intp shape[kMaxArrayDims] = {};
  npy_intp strides[kMaxArrayDims] = {};
  std::size_t count = 0;  // number of elements, the product of `shape`
  BorrowToken token;

  npy_intp dim(int k) const { return shape[k]; }
  bool empty() const { return count == 0; }
  // Aligned and row-major contiguous.
  bool c_contiguous() const;
};

template <class T, int ND>
struct Array : ArrayBase {
  const T* ptr() const { return reinterpret_cast<const T*>(data); }
  T* mut_ptr() const { return reinterpret_cast<T*>(data); }
};

// Extracts `o` as an array of element type `type_num` (named `type_name`) and `ndim`
// dimensions, borrowed read-only or read-write; TypeError with the module's texts.
void extract_array(ArrayBase& out, PyObject* o, int type_num, const char* type_name, int ndim, bool write);

template <class T, int ND>
Array<T, ND> extract(PyObject* o, bool write = false) {
  static_assert(ND >= 1 && ND <= kMaxArrayDims);
  Array<T, ND> a;
  extract_array(a, o, NpyType<T>::num, NpyType<T>::name, ND, write);
  return a;
}

template <class T, int ND>
auto Call::array(std::size_t i) {
  return convert(i, [](PyObject* o) { return extract<T, ND>(o, false); });
}
template <class T, int ND>
auto Call::array_mut(std::size_t i) {
  return convert(i, [](PyObject* o) { return extract<T, ND>(o, true); });
}
template <class T, int ND>
auto Call::opt_array(std::size_t i) {
  std::optional<Array<T, ND>> out;
  if (present(i)) out.emplace(array<T, ND>(i));
  return out;
}

[[noreturn]] void not_contiguous();

// --- views and validated lists ----------------------------------------------------------

// (n, N) row view read in place.
template <class T, std::size_t N>
std::span<const std::array<T, N>> rows_from_array(const Array<T, 2>& a) {
  if (a.dim(1) != static_cast<npy_intp>(N)) error_from_string("Expected (n, " + std::to_string(N) + ") array");
  if (a.empty()) return {};
  if (!a.c_contiguous()) not_contiguous();
  return {reinterpret_cast<const std::array<T, N>*>(a.data), a.count / N};
}
template <class T, std::size_t N>
std::span<std::array<T, N>> rows_from_array_mut(const Array<T, 2>& a) {
  auto r = rows_from_array<T, N>(a);
  return {const_cast<std::array<T, N>*>(r.data()), r.size()};
}
inline std::span<const P3> points_from_array(const Array<double, 2>& a) { return rows_from_array<double, 3>(a); }

// The contiguous content of a one-dimensional array.
template <class T>
std::span<const T> contiguous(const Array<T, 1>& a) {
  if (a.empty()) return {};
  if (!a.c_contiguous()) not_contiguous();
  return {a.ptr(), a.count};
}

// --- arrays read in logical order ----------------------------------------------------------
//
// Grids, textures and value blocks are read in their logical order (index order, last index
// fastest) whether their memory is in C or in Fortran order. `logical_arg` checks a borrowed
// array with the interpreter lock held; `logical_values` gives the values without touching a
// Python object (the array's own memory, or a transposing copy).

template <class T, int ND>
struct Logical {
  const T* data = nullptr;  // nullptr for an array without elements
  std::array<std::size_t, ND> shape{};
  std::size_t count = 0;
  bool fortran = false;  // column-major memory: read through a transposing copy
};

// A non-empty array must be aligned and contiguous in C or in Fortran order, else TypeError
// "The given array is not contiguous or is misaligned.". T reinterprets elements of type A
// (same size, e.g. bool as uint8).
template <class T, class A, int ND>
Logical<T, ND> logical_arg(const Array<A, ND>& a) {
  static_assert(sizeof(A) == sizeof(T));
  Logical<T, ND> g;
  for (int k = 0; k < ND; ++k) g.shape[k] = static_cast<std::size_t>(a.dim(k));
  g.count = a.count;
  if (a.empty()) return g;
  if (!PyArray_ISALIGNED(a.arr)) not_contiguous();
  if (PyArray_IS_C_CONTIGUOUS(a.arr)) {
    g.data = reinterpret_cast<const T*>(a.data);
  } else if (PyArray_IS_F_CONTIGUOUS(a.arr)) {
    g.data = reinterpret_cast<const T*>(a.data);
    g.fortran = ND > 1;
  } else {
    not_contiguous();
  }
  return g;
}
template <class A, int ND>
Logical<A, ND> logical_arg(const Array<A, ND>& a) {
  return logical_arg<A, A, ND>(a);
}

// Copies the elements of a Fortran-ordered array of `shape` from `src` to `dst` in C order.
// For every combination of the middle indices, the (first, last) index plane is a matrix that
// is contiguous down its first index in the source and along its last index in the result; it
// is transposed in tiles.
template <class T, std::size_t ND>
void transpose_fortran(const T* src, T* dst, const std::array<std::size_t, ND>& shape) {
  static_assert(ND >= 2);
  const std::size_t first = shape[0], last = shape[ND - 1];
  std::size_t middle = 1;
  for (std::size_t k = 1; k + 1 < ND; ++k) middle *= shape[k];
  const std::size_t src_last = first * middle;  // source step of the last index
  const std::size_t dst_first = middle * last;  // result step of the first index
  constexpr std::size_t kTile = 64;
  for (std::size_t m = 0; m < middle; ++m) {
    // Middle indices (i1 .. i_{ND-2}) in C order are m; in the source they weigh first * (Fortran
    // position of m among the middle axes).
    std::size_t rest = m, src_mid = 0, weight = first;
    std::array<std::size_t, ND> idx{};
    for (std::size_t k = ND - 1; k-- > 1;) {
      idx[k] = rest % shape[k];
      rest /= shape[k];
    }
    for (std::size_t k = 1; k + 1 < ND; ++k) {
      src_mid += idx[k] * weight;
      weight *= shape[k];
    }
    const T* s = src + src_mid;
    T* d = dst + m * last;
    for (std::size_t j0 = 0; j0 < last; j0 += kTile) {
      const std::size_t j1 = std::min(last, j0 + kTile);
      for (std::size_t i0 = 0; i0 < first; i0 += kTile) {
        const std::size_t i1 = std::min(first, i0 + kTile);
        for (std::size_t j = j0; j < j1; ++j)
          for (std::size_t i = i0; i < i1; ++i) d[i * dst_first + j] = s[i + j * src_last];
      }
    }
  }
}

// A one-dimensional bool array as bytes (0 false); a non-empty one must be aligned and
// contiguous (the TypeError of logical_arg).
inline std::span<const std::uint8_t> bool_bytes(const Array<bool, 1>& a) {
  const auto g = logical_arg<std::uint8_t>(a);
  return {g.data, g.count};
}

// The values in logical order: the array's memory, or a transposing copy kept in `copy`.
// Touches no Python object (call it with the interpreter lock released).
template <class T, int ND>
std::span<const T> logical_values(const Logical<T, ND>& g, vec<T>& copy) {
  if (g.data == nullptr) return {};
  if constexpr (ND >= 2) {
    if (g.fortran) {
      copy.resize(g.count);
      transpose_fortran<T, static_cast<std::size_t>(ND)>(g.data, copy.data(), g.shape);
      return {copy.data(), g.count};
    }
  }
  return {g.data, g.count};
}

// --- the module's own copies ------------------------------------------------------------
//
// With the interpreter lock released another thread may write any input array. Values that
// decide an address, a loop bound, an allocation, a comparison inside a sort, partition or tree
// build, or a property that a check established (in range, finite, ordered, unique) are read once
// into the module's own memory before the lock goes, by the check or by one of these copies
// beside it (or, for a large array a body reads once, by vh::read_once of core/memory.hpp). Float
// data that a pass only computes with may be read in place.

// A copy of borrowed values (rows, indices) in the module's memory.
template <class T>
vec<T> owned(std::span<const T> values) {
  static_assert(!std::is_same_v<T, bool>, "flags are copied by owned_flags");
  return vec<T>(values.begin(), values.end());
}
template <class T>
vec<T> owned(std::span<T> values) {
  return owned(std::span<const T>(values));
}
// A copy of borrowed flags, one byte each (1 for a set flag, else 0).
inline vec<std::uint8_t> owned_flags(std::span<const bool> flags) {
  vec<std::uint8_t> out(flags.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(flags.data());
  for (std::size_t i = 0; i < flags.size(); ++i) out[i] = bytes[i] != 0;
  return out;
}
// The copy read back as flags (its bytes are 0 or 1).
inline std::span<const bool> as_flags(const vec<std::uint8_t>& bytes) {
  return {reinterpret_cast<const bool*>(bytes.data()), bytes.size()};
}
// A copy of a logical-order array's values (a Fortran-ordered one transposed), C order.
template <class T, int ND>
vec<T> owned_logical(const Logical<T, ND>& g) {
  vec<T> copy;
  const std::span<const T> s = logical_values(g, copy);
  if (copy.empty() && !s.empty()) copy.assign(s.begin(), s.end());
  return copy;
}

// `points=None`-style optional point rows.
inline std::optional<std::span<const P3>> optional_rows_from_array(const std::optional<Array<double, 2>>& a) {
  if (!a) return std::nullopt;
  return points_from_array(*a);
}

vec<std::size_t> counts_from_array(const Array<std::int64_t, 1>& a);
vec<std::size_t> strand_counts_from_array(const Array<std::int64_t, 1>& a, std::size_t point_count);
// A uint32 vector of counts (contiguous when not empty, else the contiguity TypeError) copied
// into 64-bit values, with their total (ValueError "The counts add up to too much" on overflow).
struct U32Counts {
  vec<std::uint64_t> values;
  std::uint64_t total = 0;
};
U32Counts u32_counts_from_array(const Array<std::uint32_t, 1>& a);
Tri triangle_row_from_i64(std::int64_t a, std::int64_t b, std::int64_t c);
vec<Tri> triangles_from_array(const Array<std::int64_t, 2>& a);
vec<Tri> mesh_triangles_from_array(std::size_t vertex_count, const Array<std::int64_t, 2>& a);
vec<std::size_t> indices_from_array(std::span<const std::int64_t> values, std::size_t count);
using CornerUv = std::array<P2, 3>;
std::span<const CornerUv> corner_uvs_from_array(const Array<double, 3>& a, std::size_t t);

// One level of detail of a polygon hair mesh.
struct ClothLod {
  std::span<const P3> points;
  vec<Tri> triangles;
};
struct LodArrays {
  Ref pair;  // the (points, triangles) item, kept alive for the arrays' memory
  Array<double, 2> points;
  Array<std::int64_t, 2> triangles;
};
// Raw extraction of a `lods` sequence (call through Call::convert for the note).
vec<LodArrays> extract_cloth_lods(PyObject* o);
vec<ClothLod> cloth_lods_from_list(const vec<LodArrays>& pairs);

// --- results ----------------------------------------------------------------------------

// New array of `type_num` that takes over `data` (freed with mem::release when the array goes).
Ref array_from_memory(void* data, int nd, const npy_intp* dims, int type_num);

template <class T>
Ref array_from_vec(Buf<T>&& v) {
  npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  std::size_t n = v.size();
  return array_from_memory(n ? v.release() : nullptr, 1, dims, NpyType<T>::num);
}
template <class T, std::size_t N>
Ref array_from_rows(Buf<std::array<T, N>>&& v) {
  npy_intp dims[2] = {static_cast<npy_intp>(v.size()), static_cast<npy_intp>(N)};
  std::size_t n = v.size();
  return array_from_memory(n ? v.release() : nullptr, 2, dims, NpyType<T>::num);
}
// Flat native list as a (rows, columns) matrix; the caller guarantees the size.
template <class T>
Ref array_from_flat(Buf<T>&& v, std::size_t rows, std::size_t columns) {
  VH_ASSERT(v.size() == rows * columns, "fixed columns: the flat list does not match its shape");
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
  std::size_t n = v.size();
  return array_from_memory(n ? v.release() : nullptr, 2, dims, NpyType<T>::num);
}
// Flat native list as a (rows, columns, channels) image, handed over without a copy.
template <class T>
Ref image_from_flat(Buf<T>&& v, std::size_t rows, std::size_t columns, std::size_t channels = 3) {
  VH_ASSERT(v.size() == rows * columns * channels, "fixed columns: the flat list does not match its shape");
  npy_intp dims[3] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns), static_cast<npy_intp>(channels)};
  std::size_t n = v.size();
  return array_from_memory(n ? v.release() : nullptr, 3, dims, NpyType<T>::num);
}

Ref bytes_from(std::span<const std::uint8_t> data);
Ref bytes_pair_to_py(std::span<const std::uint8_t> data, std::span<const std::uint8_t> meta);

}  // namespace vh::py
