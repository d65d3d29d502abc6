// Whether a loaded groom may be edited: not when it is procedurally generated or adapted to a
// mesh, nor when its strand set or simulation resource holds data that the groom writer does
// not write.
#pragma once
#include "format/container.hpp"
#include "format/strand_set.hpp"

namespace vh::format {

// The strand set's streams 260, 308, 356, 404, 420, 436, 484 must be empty (missing counts as
// empty), every 8-byte entry of the simulation stream 252 must start with 0xFFFFFFFF, and the
// CPU arrays 408, 432, 456, 468, 480, 492 must be empty.
bool groom_is_editable(const StrandSet& groom, const Resource& sim, bool proc_gen, bool mesh_adapted);

}  // namespace vh::format
