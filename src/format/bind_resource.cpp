/*
 * Opens, rebuilds and reads bind resources on top of the generic container. Opening refuses any
 * fixup list other than the single base-pointer slot before locating the descriptor streams.
 * Finishing rebuilds the streams, stores the new stream-area size, pads the image and appends the
 * fixups. The two readers only slice streams or look up descriptors of an already opened Resource.
 */
#include "format/bind_resource.hpp"

#include "core/errors.hpp"

namespace vh::format {

Resource open_bind_resource(Bytes image, Bytes meta) {
  Resource r = open_resource(image, meta);
  // Any other fixup list is refused as not this layout: for example, two fixups, or one fixup at
  // another offset.
  if (r.fixups.size() != 1 || r.fixups[0] != kBindStreams.base_slot) value_error(kNotBindLayoutText);
  locate_streams(r, kBindStreams);
  return r;
}

ResourceBytes finish_bind_resource(const Resource& r, std::span<const StreamReplacement> replacements) {
  vec<std::uint8_t> out = rebuild_streams(r, replacements);
  VH_ASSERT(r.base <= out.size() && out.size() >= kBindStreams.end + 4, "a rebuilt bind resource keeps its header");
  const std::uint64_t area = out.size() - r.base;
  // The area is the distance from the base to the end of the rebuilt image, and it must fit the
  // u32 at the end of the header.
  if (area > 0xFFFFFFFFull) value_error("The rebuilt streams don't fit the resource's 32-bit offsets");
  store_u32(out.data() + kBindStreams.end, static_cast<std::uint32_t>(area));
  // Rounds up to a multiple of 16 with zero bytes (1000 bytes become 1008), so the fixup table
  // starts on the padded boundary.
  out.resize((out.size() + 15) / 16 * 16, 0);
  return finish_with_fixups(std::move(out), r);
}

DecodedBindings bind_resource_bindings(const Resource& r) {
  Bytes bary = stream_slice(r, 0);
  Bytes tris = stream_slice(r, 72);
  return decode_bindings(bary, tris);
}

bool bind_resource_guided(const Resource& r) noexcept {
  // Checks descriptors 0, 12, 24, 36, 48 and 60 (the six barycentric streams) and stops at the
  // first one that is present and non-empty.
  for (std::uint64_t off = 0; off <= 60; off += 12) {
    const StreamDescriptor* d = find_descriptor(r, off);
    if (d != nullptr && d->size != 0) return true;
  }
  return false;
}

}  // namespace vh::format
