// The Python side of cloth generation: the profile argument and the way out (the result tuple,
// the summary dictionary, the two cloth failures). Interpreter lock held.
#pragma once
#include <array>
#include "cloth/generate/generate.hpp"
#include "lib/arrays.hpp"

namespace vh::generate {

// The `profile` argument as read by the argument stage: a tuple (or subclass) of eight items,
// items 0 to 5 one-dimensional float64 arrays (borrowed), item 6 the strip count (an int or an
// object with an integer index, below 2^64), item 7 a bool. Call through Call::convert.
struct ProfileArrays {
  vec<py::Array<double, 1>> items;
  std::array<vec<double>, 6> values;  // the items' module copies, made by cloth_profile_of
  std::uint64_t strips = 0;
  bool tether = false;
};
ProfileArrays profile_arrays_from_object(PyObject* o);
// The profile viewing module copies of those arrays (the checks' findings hold while the lock
// is released): a non-empty array must be aligned and contiguous (the contiguity TypeError).
ClothProfile cloth_profile_of(ProfileArrays& p);

// Raises the Python exception of a failure: kind 1 EmptyStrip "Too little hanging hair for
// {n} strips", any other TooLittleHair "This hair has too little hair hanging off the head for a
// cloth", with a ValueError of the writer's message as its cause when the template was refused.
[[noreturn]] void generate_error(const GenerateFailure& f);
// The ten keys of the summary in order, "colliders" as the head-collider tuples.
py::Ref generate_summary_dict(const GenerateOutput& out);
void dict_set_colliders(PyObject* dict, std::span<const HeadShape> shapes);
// One (weights (n, 8) uint8, slots (n, 4) uint16) tuple per level; the arrays take over the rows.
py::Ref lod_bindings_to_py(vec<LevelBinding>&& bindings);

}  // namespace vh::generate
