/*
 * Turns Python objects into the ribbon and tether records the guide compiler takes. ribbon_arrays
 * keeps each 6-tuple with its rows array and five field arrays, and parse_ribbons checks their
 * shapes and copies the values in index order into Ribbon values. tethers_from_object reads each
 * tether as a (flag, value, value, pairs) tuple whose pairs hold (guide, row, side) tuples.
 * check_tether_refs works on the parsed ribbons, so it runs after parse_ribbons, and it rejects
 * any reference that names no point of them.
 */
#include "cloth/guides/ribbons_py.hpp"

#include <cstring>

#include "core/errors.hpp"
#include "lib/convert.hpp"

namespace vh::guides {

using namespace vh::py;

namespace {

// Copies the values of a non-empty array in index order (last index fastest) to `dst`, which
// holds a.count floats: the contiguity TypeError unless the array is aligned and C- or
// F-contiguous.
template <int ND>
void copy_logical(const Array<float, ND>& a, float* dst) {
  const Logical<float, ND> g = logical_arg(a);
  if constexpr (ND >= 2) {
    // Fortran-ordered data is transposed, so dst always gets the last index fastest. A 1-D array
    // always takes the memcpy path.
    if (g.fortran) {
      transpose_fortran<float, static_cast<std::size_t>(ND)>(g.data, dst, g.shape);
      return;
    }
  }
  std::memcpy(dst, g.data, g.count * sizeof(float));
}

GuidePointRef guide_point_ref(PyObject* o) {
  check_tuple(o, 3);
  GuidePointRef r;
  r.guide = u64_of(PyTuple_GET_ITEM(o, 0));
  r.row = u64_of(PyTuple_GET_ITEM(o, 1));
  r.side = u64_of(PyTuple_GET_ITEM(o, 2));
  return r;
}

Tether tether_of(PyObject* o) {
  check_tuple(o, 4);
  Tether t;
  t.flag = bool_of(PyTuple_GET_ITEM(o, 0));
  t.tether_values[0] = static_cast<float>(f64_of(PyTuple_GET_ITEM(o, 1)));
  t.tether_values[1] = static_cast<float>(f64_of(PyTuple_GET_ITEM(o, 2)));
  PyObject* pairs = PyTuple_GET_ITEM(o, 3);
  t.pairs.reserve(reserve_hint(pairs));
  for_each_item(pairs, [&](PyObject* pair) {
    check_tuple(pair, 2);
    const GuidePointRef a = guide_point_ref(PyTuple_GET_ITEM(pair, 0));
    const GuidePointRef b = guide_point_ref(PyTuple_GET_ITEM(pair, 1));
    t.pairs.emplace_back(a, b);
  });
  return t;
}

bool names_a_point(std::span<const Ribbon> guides, const GuidePointRef& r) {
  // The guide bound is tested first, so guides[r.guide] is only read in range. A guide with 0 rows
  // accepts no reference.
  return r.guide < guides.size() && r.side <= 1 && r.row < guides[r.guide].row_count();
}

}  // namespace

vec<RibbonArrays> ribbon_arrays(PyObject* o) {
  vec<RibbonArrays> out;
  out.reserve(reserve_hint(o));
  for_each_item(o, [&](PyObject* item) {
    check_tuple(item, 6);
    RibbonArrays a;
    // The tuple is kept together with the arrays extracted from it.
    a.tuple = Ref::borrowed(item);
    a.rows = extract<float, 3>(PyTuple_GET_ITEM(item, 0));
    for (int k = 0; k < 5; ++k) a.fields[k] = extract<float, 2>(PyTuple_GET_ITEM(item, k + 1));
    out.push_back(std::move(a));
  });
  return out;
}

vec<Tether> tethers_from_object(PyObject* o) {
  vec<Tether> out;
  out.reserve(reserve_hint(o));
  for_each_item(o, [&](PyObject* item) { out.push_back(tether_of(item)); });
  return out;
}

vec<RibbonPair> check_ribbon_field(std::size_t rows, const Array<float, 2>& field) {
  // The shape is checked before the empty case, so a ribbon with no rows still needs a (0, 2)
  // field.
  if (field.dim(0) != static_cast<npy_intp>(rows) || field.dim(1) != 2) value_error("Ribbon field must match rows shape");
  vec<RibbonPair> out;
  // Nothing is copied for 0 rows, because copy_logical needs a non-empty array.
  if (rows == 0) return out;
  out.resize(rows);
  static_assert(sizeof(RibbonPair) == 2 * sizeof(float));
  copy_logical(field, out.data()->data());
  return out;
}

Ribbon parse_ribbon(const RibbonArrays& arrays) {
  const Array<float, 3>& rows = arrays.rows;
  // The shape is checked before dim(0) is read, and r = 0 skips the copy for the same reason as
  // the fields.
  if (rows.dim(1) != 2 || rows.dim(2) != 3) value_error("Ribbon rows must be (rows, 2, 3)");
  const std::size_t r = static_cast<std::size_t>(rows.dim(0));
  Ribbon rb;
  if (r > 0) {
    rb.rows.resize(r);
    static_assert(sizeof(RibbonRow) == 6 * sizeof(float));
    // A RibbonRow is six consecutive floats, so the copy fills row by row: side 0 then side 1,
    // each as x, y, z.
    copy_logical(rows, rb.rows.data()->data()->data());
  }
  // Field k comes from tuple item k, stored at fields[k - 1].
  for (int k = 1; k <= 5; ++k) rb.field(k) = check_ribbon_field(r, arrays.fields[k - 1]);
  return rb;
}

vec<Ribbon> parse_ribbons(std::span<const RibbonArrays> arrays) {
  vec<Ribbon> out;
  out.reserve(arrays.size());
  for (const RibbonArrays& a : arrays) out.push_back(parse_ribbon(a));
  return out;
}

void check_tether_refs(std::span<const Ribbon> guides, std::span<const Tether> tethers) {
  // The first bad reference raises the ValueError, and no later reference is checked.
  for (const Tether& t : tethers)
    for (const auto& [a, b] : t.pairs)
      if (!names_a_point(guides, a) || !names_a_point(guides, b))
        value_error("A tether names a guide point the guides don't have");
}

}  // namespace vh::guides
