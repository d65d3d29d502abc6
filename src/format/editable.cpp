/*
 * Refuses editing for procedural or mesh-adapted grooms, any listed strand-set stream with
 * content, any 8-byte entry of simulation stream 252 not starting with 0xFFFFFFFF, and any
 * non-zero listed simulation header word.
 */
#include "format/editable.hpp"

#include "core/errors.hpp"

namespace vh::format {

bool groom_is_editable(const StrandSet& groom, const Resource& sim, bool proc_gen, bool mesh_adapted) {
  if (proc_gen || mesh_adapted) return false;
  for (std::uint64_t off : {260, 308, 356, 404, 420, 436, 484}) {
    const StreamDescriptor* d = find_descriptor(groom.resource, off);
    if (d != nullptr && d->size != 0) return false;
  }
  Bytes entries = stream_slice(sim, 252);
  // Trailing bytes short of a whole 8-byte entry are not checked.
  for (std::size_t at = 0; at + 8 <= entries.size(); at += 8)
    if (load_u32(entries.data() + at) != 0xFFFFFFFFu) return false;
  for (std::uint64_t at : {408, 432, 456, 468, 480, 492}) {
    if (at + 4 > sim.data.size()) value_error(kShorterText);
    if (load_u32(sim.data.data() + at) != 0) return false;
  }
  return true;
}

}  // namespace vh::format
