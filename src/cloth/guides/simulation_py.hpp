// The simulation writer's arguments from Python: the template pieces and the new head colliders.
// Call them through Call::convert so that a failure carries the argument's note.
#pragma once
#include "core/memory.hpp"
#include "cloth/guides/simulation.hpp"
#include "lib/python.hpp"

namespace vh::guides {

// A tuple (or subclass) of exactly seven bytes objects (subclasses too), read in place: the
// tuple's length error of check_tuple, TypeError for a non-tuple or an item that is not bytes.
// The spans stay valid while the tuple lives.
RefSlices ref_slices_from_object(PyObject* o);

// A sequence (not a str) of 6-tuples (kind, centre, axis, r0, r1, half_length): kind an integer
// 0 to 255, centre and axis three numbers each, the radii and half length numbers.
vec<NewHeadCollider> new_colliders_from_object(PyObject* o);

}  // namespace vh::guides
