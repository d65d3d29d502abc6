// The Python class `Wrap` (its native value is the WrapBinding), for entries that take one.
#pragma once
#include "lib/classes.hpp"
#include "simulation/wrap/wrap.hpp"

namespace vh::wrap {

py::ClassEntry& wrap_class();

}  // namespace vh::wrap
