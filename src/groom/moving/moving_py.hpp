// The LaidHair class for other entries: arguments that must be a LaidHair (held shared for
// the call) and new instances owning a native record.
#pragma once
#include <cstddef>

#include "lib/call.hpp"
#include "lib/classes.hpp"
#include "groom/moving/laid_hair.hpp"

namespace vh::moving::py {

vh::py::Shared<LaidHair> laid_hair_arg(vh::py::Call& c, std::size_t i);
// A new LaidHair object owning `h` (a new reference).
PyObject* wrap_laid_hair(LaidHair&& h);

}  // namespace vh::moving::py
