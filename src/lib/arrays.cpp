#include "lib/arrays.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <tsl/robin_map.h>

#include "core/hash.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "lib/convert.hpp"
#include "lib/module.hpp"

namespace vh::py {

// --- borrow registry --------------------------------------------------------------------
// Memory extents held by running calls. A read-only hold conflicts with a write hold on
// overlapping memory; a write hold conflicts with any hold. Write holds are also kept in a list
// of their own, so a read hold (a call may take thousands, one per array of a sequence) is
// checked against the few write holds only, and every hold is found by its id in constant time.

namespace {
struct Hold {
  std::uintptr_t lo, hi;
  bool write;
};
struct Holds {
  std::mutex mutex;
  tsl::robin_map<std::uint64_t, Hold, IntHash> all;
  std::vector<std::pair<std::uint64_t, Hold>> writes;
  std::uint64_t next_id = 1;
};
// Never destroyed: a thread that the interpreter ends at shutdown drops its holds while it
// unwinds, which may be while the process's exit handlers run.
Holds& holds() {
  static Holds* h = new Holds;
  return *h;
}
bool overlaps(const Hold& h, std::uintptr_t lo, std::uintptr_t hi) { return h.lo < hi && lo < h.hi; }
}  // namespace

BorrowToken::BorrowToken(std::uintptr_t lo, std::uintptr_t hi, bool write) {
  Holds& g = holds();
  std::lock_guard<std::mutex> lock(g.mutex);
  bool conflict = false;
  if (write) {
    for (const auto& [id, h] : g.all) conflict = conflict || overlaps(h, lo, hi);
  } else {
    for (const auto& [id, h] : g.writes) conflict = conflict || overlaps(h, lo, hi);
  }
  if (conflict) raise(PyExc_TypeError, "The given array is already borrowed");
  const std::uint64_t id = g.next_id++;
  g.all.emplace(id, Hold{lo, hi, write});
  if (write) g.writes.emplace_back(id, Hold{lo, hi, write});
  id_ = id;
}

BorrowToken& BorrowToken::operator=(BorrowToken&& o) noexcept {
  if (this != &o) {
    BorrowToken dead(std::move(*this));
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

BorrowToken::~BorrowToken() {
  if (id_ == 0) return;
  Holds& g = holds();
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.all.find(id_);
  if (it == g.all.end()) return;
  const bool write = it->second.write;
  g.all.erase(it);
  if (!write) return;
  for (std::size_t i = g.writes.size(); i-- > 0;) {
    if (g.writes[i].first == id_) {
      g.writes[i] = g.writes.back();
      g.writes.pop_back();
      break;
    }
  }
}

// --- extraction -------------------------------------------------------------------------

bool ArrayBase::c_contiguous() const {
  return PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr);
}

void not_contiguous() { raise(PyExc_TypeError, "The given array is not contiguous or is misaligned."); }

static std::string dtype_name(PyArrayObject* a) {
  PyObject* s = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
  if (s == nullptr) throw PyErrorSet{};
  const char* u = PyUnicode_AsUTF8(s);
  std::string out = u ? u : "?";
  Py_DECREF(s);
  return out;
}

void extract_array(ArrayBase& out, PyObject* o, int type_num, const char* type_name, int ndim, bool write) {
  if (!PyArray_Check(o)) raise(PyExc_TypeError, not_an_instance(o, "ndarray").c_str());
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != ndim) {
    std::string text = "dimensionality mismatch:\n from=" + std::to_string(PyArray_NDIM(a)) + ", to=" + std::to_string(ndim);
    raise(PyExc_TypeError, text.c_str());
  }
  PyArray_Descr* d = PyArray_DESCR(a);
  bool same = d->type_num == type_num && PyArray_ISNBO(d->byteorder);
  if (!same) {
    PyArray_Descr* want = PyArray_DescrFromType(type_num);
    same = PyArray_EquivTypes(d, want);
    Py_DECREF(want);
  }
  if (!same) {
    std::string text = "type mismatch:\n from=" + dtype_name(a) + ", to=" + type_name;
    raise(PyExc_TypeError, text.c_str());
  }
  if (write && !PyArray_ISWRITEABLE(a)) raise(PyExc_TypeError, "The given array is not writeable");
  out.arr = a;
  out.data = static_cast<char*>(PyArray_DATA(a));
  out.ndim = ndim;
  VH_ASSERT(ndim <= kMaxArrayDims, "an array argument has at most four dimensions");
  std::copy_n(PyArray_SHAPE(a), ndim, out.shape);
  std::copy_n(PyArray_STRIDES(a), ndim, out.strides);
  out.count = 1;
  for (int k = 0; k < ndim; ++k) out.count *= static_cast<std::size_t>(out.shape[k]);
  if (out.count != 0) {
    // The memory extent the array's elements span.
    std::intptr_t lo = 0, hi = 0;
    for (int k = 0; k < ndim; ++k) {
      std::intptr_t span = static_cast<std::intptr_t>(out.strides[k]) * static_cast<std::intptr_t>(out.shape[k] - 1);
      if (span < 0) lo += span; else hi += span;
    }
    auto base = reinterpret_cast<std::uintptr_t>(out.data);
    out.token = BorrowToken(base + lo, base + hi + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(a)), write);
  }
}

// --- validated lists --------------------------------------------------------------------

vec<std::size_t> counts_from_array(const Array<std::int64_t, 1>& a) {
  vec<std::size_t> out;
  if (a.empty()) return out;
  auto values = contiguous(a);
  out.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t v = values[i];  // one read: the value checked is the value kept
    if (v < 1) value_error("Every strand needs a point");
    out[i] = static_cast<std::size_t>(v);
  }
  return out;
}

vec<std::size_t> strand_counts_from_array(const Array<std::int64_t, 1>& a, std::size_t point_count) {
  vec<std::size_t> counts = counts_from_array(a);
  std::size_t sum = 0;
  for (std::size_t c : counts)
    if (__builtin_add_overflow(sum, c, &sum)) value_error("The strands' point counts don't add up to their points");
  if (sum != point_count) value_error("The strands' point counts don't add up to their points");
  return counts;
}

U32Counts u32_counts_from_array(const Array<std::uint32_t, 1>& a) {
  U32Counts out;
  auto values = contiguous(a);
  out.values.assign(values.begin(), values.end());
  for (std::uint64_t v : out.values)
    if (__builtin_add_overflow(out.total, std::uint64_t{v}, &out.total)) value_error("The counts add up to too much");
  return out;
}

Tri triangle_row_from_i64(std::int64_t a, std::int64_t b, std::int64_t c) {
  constexpr std::int64_t kMax = 4294967295LL;
  for (std::int64_t v : {a, b, c})
    if (v < 0 || v > kMax) value_error("A triangle names a negative or too large vertex");
  return {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)};
}

// Reads the rows of a (t, 3) int64 array in any layout (one pass, no per-row branch) and
// returns the largest value seen, read as unsigned (a negative value reads as a huge one).
static std::uint64_t read_triangle_rows(const Array<std::int64_t, 2>& a, vec<Tri>& out) {
  if (a.dim(1) != 3) value_error("Triangles need three columns");
  const std::size_t t = static_cast<std::size_t>(a.dim(0));
  if (a.empty()) return 0;
  // A broadcast array has rows without memory behind them: bound the copy first.
  check_allocation(t, sizeof(Tri), "The triangles do not fit in memory");
  out.resize(t);
  const npy_intp s0 = a.strides[0], s1 = a.strides[1];
  std::uint64_t top = 0;
  if (s1 == static_cast<npy_intp>(sizeof(std::int64_t)) && s0 == 3 * s1) {
    // Packed rows: the common layout.
    const char* p = a.data;
    for (std::size_t i = 0; i < t; ++i) {
      std::uint64_t v[3];
      std::memcpy(v, p + i * 3 * sizeof(std::int64_t), sizeof(v));
      top = std::max(top, std::max(v[0], std::max(v[1], v[2])));
      out[i] = {static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]), static_cast<std::uint32_t>(v[2])};
    }
    return top;
  }
  for (std::size_t i = 0; i < t; ++i) {
    const char* row = a.data + static_cast<npy_intp>(i) * s0;
    std::uint64_t v[3];
    for (int k = 0; k < 3; ++k) std::memcpy(&v[k], row + k * s1, sizeof(std::uint64_t));
    top = std::max(top, std::max(v[0], std::max(v[1], v[2])));
    out[i] = {static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]), static_cast<std::uint32_t>(v[2])};
  }
  return top;
}

vec<Tri> triangles_from_array(const Array<std::int64_t, 2>& a) {
  vec<Tri> out;
  if (read_triangle_rows(a, out) > 4294967295ull) value_error("A triangle names a negative or too large vertex");
  return out;
}

// Every row is checked for negative and too large numbers before any is checked against the
// count, so the first of the two messages wins wherever its row stands.
vec<Tri> mesh_triangles_from_array(std::size_t vertex_count, const Array<std::int64_t, 2>& a) {
  vec<Tri> out;
  const std::uint64_t top = read_triangle_rows(a, out);
  if (top > 4294967295ull) value_error("A triangle names a negative or too large vertex");
  if (!out.empty() && top >= vertex_count) value_error("A triangle names a vertex past the count");
  return out;
}

vec<std::size_t> indices_from_array(std::span<const std::int64_t> values, std::size_t count) {
  vec<std::size_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::int64_t v = values[i];
    if (v < 0 || static_cast<std::uint64_t>(v) >= count) value_error("The cloth refers to a point it doesn't have");
    out[i] = static_cast<std::size_t>(v);
  }
  return out;
}

std::span<const CornerUv> corner_uvs_from_array(const Array<double, 3>& a, std::size_t t) {
  if (static_cast<std::size_t>(a.dim(0)) != t || a.dim(1) != 3 || a.dim(2) != 2)
    value_error("Every triangle needs a UV at each corner");
  if (a.empty()) return {};
  if (!a.c_contiguous()) not_contiguous();
  return {reinterpret_cast<const CornerUv*>(a.data), t};
}

vec<LodArrays> extract_cloth_lods(PyObject* o) {
  vec<LodArrays> out;
  out.reserve(reserve_hint(o));
  for_each_item(o, [&](PyObject* item) {
    check_tuple(item, 2);
    out.push_back(LodArrays{Ref::borrowed(item), extract<double, 2>(PyTuple_GET_ITEM(item, 0)),
                            extract<std::int64_t, 2>(PyTuple_GET_ITEM(item, 1))});
  });
  return out;
}

vec<ClothLod> cloth_lods_from_list(const vec<LodArrays>& pairs) {
  vec<ClothLod> out;
  out.reserve(pairs.size());
  for (const LodArrays& p : pairs) {
    auto pts = points_from_array(p.points);
    out.push_back({pts, mesh_triangles_from_array(pts.size(), p.triangles)});
  }
  return out;
}

// --- results ----------------------------------------------------------------------------

static void free_capsule(PyObject* cap) { vh::mem::release(PyCapsule_GetPointer(cap, "vanto_hairkit.buffer")); }

Ref array_from_memory(void* data, int nd, const npy_intp* dims, int type_num) {
  if (data == nullptr) return check(PyArray_ZEROS(nd, const_cast<npy_intp*>(dims), type_num, 0));
  PyObject* cap = PyCapsule_New(data, "vanto_hairkit.buffer", &free_capsule);
  if (cap == nullptr) {
    vh::mem::release(data);
    throw PyErrorSet{};
  }
  PyObject* arr = PyArray_SimpleNewFromData(nd, const_cast<npy_intp*>(dims), type_num, data);
  if (arr == nullptr) {
    Py_DECREF(cap);
    throw PyErrorSet{};
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), cap) < 0) {  // steals cap
    Py_DECREF(arr);
    throw PyErrorSet{};
  }
  return Ref(arr);
}

Ref bytes_from(std::span<const std::uint8_t> data) {
  // A large object's storage is a fresh mapping of the system allocator, first-touched by the
  // copy: backed by huge pages and filled by the pool, it costs a few faults instead of one per
  // 4 KiB page. The workers only copy bytes; the lock stays held.
  constexpr std::size_t kLarge = std::size_t{4} << 20;
  if (data.size() < kLarge)
    return check(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
  Ref out = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size())));
  char* to = PyBytes_AS_STRING(out.get());
  vh::mem::advise_huge_pages(to, data.size());
  vh::par::copy(to, data.data(), data.size());
  return out;
}

Ref bytes_pair_to_py(std::span<const std::uint8_t> data, std::span<const std::uint8_t> meta) {
  VH_ASSERT(meta.size() == 16, "resource metadata must be 16 bytes");
  Ref d = bytes_from(data);
  Ref m = bytes_from(meta);
  return check(PyTuple_Pack(2, d.get(), m.get()));
}

}  // namespace vh::py
