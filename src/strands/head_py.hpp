// StrandHead and BoundRoots for other subsystems' entries: arguments that must be an instance
// (held shared for the call) and new BoundRoots objects made from native values.
#pragma once
#include <cstddef>

#include "lib/call.hpp"
#include "lib/classes.hpp"
#include "strands/head.hpp"

namespace vh::strands::py {

// The native value of a StrandHead object: the head plus the `lods` object it was made from.
struct StrandHeadObject : StrandHead {
  vh::py::Ref lods;
};

vh::py::Shared<StrandHeadObject> strand_head_arg(vh::py::Call& c, std::size_t i);
vh::py::Shared<BoundRoots> bound_roots_arg(vh::py::Call& c, std::size_t i);

// A new reference.
PyObject* new_bound_roots(BoundRoots&& b);

}  // namespace vh::strands::py
