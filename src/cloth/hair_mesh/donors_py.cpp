// The DonorRanker class: a constructor that copies its arguments and scores every donor's
// forward term on the worker pool, and the iterator protocol, which yields (index, score) best
// match first. Everything here keeps the interpreter lock. Instances own only native data.
#include <algorithm>

#include "cloth/hair_mesh/donors.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"

namespace {
using namespace vh;
using namespace vh::py;

VH_CLASS(DonorRanker);
// A traverse step of its own, as the module's iterator classes have: it holds the instance shared
// while the collector visits and reports no reference beyond the type.
VH_CLASS_HOLDS_OBJECTS(DonorRanker);

PyObject* DonorRanker_new(Call& c) {
  auto hair = c.array<double, 2>(0);
  auto donors = c.array<double, 3>(1);
  const auto hair_rows = points_from_array(hair);
  if (donors.dim(2) != 3) value_error("Donor samples need three coordinates");
  const auto block = logical_arg(donors);
  vec<double> copy;
  const auto values = logical_values(block, copy);
  vec<P3> hair_points(hair_rows.begin(), hair_rows.end());
  vec<P3> samples(values.size() / 3);
  std::copy(values.begin(), values.end(), reinterpret_cast<double*>(samples.data()));
  auto ranker = hair_mesh::make_donor_ranker(std::move(hair_points), std::move(samples), block.shape[1]);
  return new_instance(DonorRanker_class, std::move(ranker));
}
VH_CONSTRUCTOR(DonorRanker, "DonorRanker(hair_points, donors)");

PyObject* DonorRanker_iter(Call& c) {
  auto self = borrow<hair_mesh::DonorRanker>(c.self());
  return Py_NewRef(c.self());
}
VH_ITER(DonorRanker);

PyObject* DonorRanker_next(Call& c) {
  auto self = borrow_mut<hair_mesh::DonorRanker>(c.self());
  const auto next = hair_mesh::donor_ranker_next(*self);
  if (!next) return no_next_item();
  Ref index = check(PyLong_FromUnsignedLongLong(next->donor));
  Ref score = check(PyFloat_FromDouble(next->score));
  return check(PyTuple_Pack(2, index.get(), score.get())).release();
}
VH_NEXT(DonorRanker);

}  // namespace
