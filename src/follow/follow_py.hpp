// The StrandFollow class for other subsystems' entries: arguments that must be a StrandFollow
// (held shared for the call) and new instances owning a native record.
#pragma once
#include <cstddef>

#include "follow/follow.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"

namespace vh::follow::py {

vh::py::Shared<StrandFollow> strand_follow_arg(vh::py::Call& c, std::size_t i);
// A new StrandFollow object owning `f` (a new reference).
PyObject* wrap_strand_follow(StrandFollow&& f);

}  // namespace vh::follow::py
