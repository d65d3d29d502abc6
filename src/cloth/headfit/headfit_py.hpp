// The Python form of the fitted head model (interpreter lock held).
#pragma once
#include <span>

#include "cloth/headfit/headfit.hpp"
#include "lib/python.hpp"

namespace vh::headfit {

// One tuple per shape, in order: (kind as int, centre as a list of three floats, axis as a list
// of three floats, r0, r1, half length), field for field, nothing normalised; a new list.
py::Ref new_head_colliders(std::span<const HeadShape> shapes);

}  // namespace vh::headfit
