// The GuidedGroom class for other entries: an argument that must be a GuidedGroom (held
// shared for the call).
#pragma once
#include <cstddef>

#include "groom/guided/guided_groom.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"

namespace vh::guided::py {

vh::py::Shared<GuidedGroom> guided_groom_arg(vh::py::Call& c, std::size_t i);

}  // namespace vh::guided::py
