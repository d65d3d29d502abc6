// The resource classes for other subsystems' entries: arguments that must be a StrandSet,
// SimResource or BindResource instance (held shared for the call), and new instances made
// from native values.
#pragma once
#include <cstddef>

#include "format/container.hpp"
#include "format/strand_set.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"

namespace vh::format::py {

vh::py::Shared<StrandSet> strand_set_arg(vh::py::Call& c, std::size_t i);
vh::py::Shared<Resource> sim_resource_arg(vh::py::Call& c, std::size_t i);
vh::py::Shared<Resource> bind_resource_arg(vh::py::Call& c, std::size_t i);

// New references; the value must come from the kind's open (or a copy of one).
PyObject* new_strand_set(StrandSet&& s);
PyObject* new_sim_resource(Resource&& r);
PyObject* new_bind_resource(Resource&& r);

}  // namespace vh::format::py
