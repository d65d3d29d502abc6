// The relocatable resource container shared by every hair resource kind.
//
// An image is: a header (kind fields, a table of stream descriptors, 64-bit pointer slots),
// the stream area starting at `base`, a kind-specific trailer and, at the very end, the fixup
// table (u32 header offsets of the pointer slots). 16 bytes of metadata travel with the image:
// the fixup table's offset and size (u32 each) and 8 spare bytes. All numbers little-endian.
//
// Opening a kind:
//   Resource r = open_resource(image, meta);      // sizes and the fixup table
//   ... kind checks on r.fixups and header words ...
//   locate_streams(r, kSimStreams);                // base pointer + descriptor table
// Rebuilding a kind:
//   vec<u8> out = rebuild_streams(r, replacements); // header copy + new stream area
//   ... kind tail (sizes, trailer) ...
//   ResourceBytes result = finish_with_fixups(std::move(out), r);
//
// Every value read from an image is treated as hostile: offsets, sizes and alignments are
// checked with overflow-safe arithmetic at open, so that the lookups and rebuilds of an opened
// `Resource` can never read or write outside their buffers. Failures of the open are
// `UserError`s (ValueError at the boundary) carrying the resource's messages; a `Resource`
// passed to a failing operation keeps its previous state.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/memory.hpp"

namespace vh::format {

using Bytes = std::span<const std::uint8_t>;
using Meta = std::array<std::uint8_t, 16>;

// Little-endian reads and writes at a byte position; the caller has checked the bounds.
inline std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the module is built for little-endian machines only
}
inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void store_u64(std::uint8_t* p, std::uint64_t v) noexcept { std::memcpy(p, &v, 8); }

// One entry of the descriptor table, in table order.
struct StreamDescriptor {
  std::uint32_t offset = 0;       // start of the stream relative to `base`
  std::uint32_t size = 0;         // length in bytes
  std::uint32_t alignment = 0;    // as stored; 0 counts as 1
  std::uint32_t offset_copy = 0;  // fourth word of 16-byte entries, 0 for 12-byte entries
  std::uint64_t descriptor_offset = 0;  // the entry's header position: the stream's name
  std::uint64_t word_count = 0;         // 3 (12-byte entries) or 4 (16-byte entries)
};

// An opened image. Owns all its parts; never changed after the kind's open has finished.
struct Resource {
  vec<std::uint8_t> data;                // the whole image, fixup table included
  vec<std::uint32_t> fixups;             // the fixup table's words in file order
  vec<StreamDescriptor> descriptors;     // filled by `locate_streams` / `read_descriptors`
  Meta meta{};                           // the metadata passed in
  std::uint64_t data_end = 0;            // = fixup_offset: where the fixup table starts
  std::uint64_t base = 0;                // start of the stream area (0 until located)
};

// A replaced stream: the descriptor offset it names and its new bytes (borrowed).
struct StreamReplacement {
  std::uint64_t descriptor_offset = 0;
  Bytes bytes;
};

// What every rebuild returns: the new image and its 16 metadata bytes.
struct ResourceBytes {
  vec<std::uint8_t> data;
  Meta meta{};
};

// Where a kind keeps its stream table.
struct StreamTable {
  std::uint64_t base_slot;   // header offset of the base pointer slot
  std::uint64_t start;       // first descriptor entry
  std::uint64_t end;         // end of the descriptor table (a multiple of stride from start)
  std::uint64_t stride;      // 12 or 16
  std::uint64_t header_end;  // end of every header field a rebuild of the kind rewrites;
                             // the stream area may not start before it
};
// StrandHairSet layout 0 and 1, simulation resource, bind resource.
inline constexpr StreamTable kStrandSetStreams[2] = {{636, 4, 628, 16, 692}, {316, 4, 308, 16, 380}};
inline constexpr StreamTable kSimStreams{400, 0, 396, 12, 636};
inline constexpr StreamTable kBindStreams{604, 0, 600, 12, 612};

// The largest stream placement unit lcm(alignment or 1, 256) an image may ask for. Larger
// alignments would make a rebuild pad by more than the image can justify.
inline constexpr std::uint64_t kMaxStreamUnit = std::uint64_t(1) << 20;

// Messages of the container.
inline constexpr const char* kMetaSizeText = "Resource meta must be 16 bytes";
inline constexpr const char* kMetaArgText = "Resource meta must be 16 bytes or a hex string";
inline constexpr const char* kSizesDisagreeText = "Resource and relocation sizes disagree";
inline constexpr const char* kShorterText = "The resource is shorter than its layout: the file is damaged or cut off";
inline constexpr const char* kStreamPastEndText = "A stream reaches past the end of the resource: the file is damaged";
inline constexpr const char* kDamagedText = "The resource is damaged: it couldn't be read";
inline constexpr const char* kMissingDescriptorText = "valid descriptor offset";

// Reads the fixup table and copies the image. Errors: kMetaSizeText, kSizesDisagreeText.
Resource open_resource(Bytes image, Bytes meta);
// The same for an image the resource takes over (no copy); it can be moved back out of
// `data`. On an error the image is gone.
Resource open_resource(vec<std::uint8_t>&& image, Bytes meta);

// The u64 at header offset `x`, which must be listed in the fixup table ("No relocation at
// <hex>") and end by `data_end` (kShorterText).
std::uint64_t read_fixup_pointer(const Resource& r, std::uint64_t x);

// Reads the descriptor entries at start, start + stride, ... below `end` and replaces
// `r.descriptors`. Errors: kShorterText when the table passes `data_end`; kStreamPastEndText
// when a stream leaves the image; "The resource is damaged: a stream asks for an alignment of
// <n> bytes" when a stream with content has lcm(alignment, 256) above kMaxStreamUnit (rebuilds
// check the same for streams a replacement fills). On error nothing changes.
void read_descriptors(Resource& r, std::uint64_t start, std::uint64_t end, std::uint64_t stride);

// Sets `base` from the table's pointer slot and reads the descriptor table. Refuses a stream
// area that starts inside the header ("The resource is damaged: its stream area starts inside
// the header"), since a rebuild would write header fields into stream bytes. On error nothing
// changes.
void locate_streams(Resource& r, const StreamTable& table);

// Header words of an opened image for the kinds' own fields: `at` must lie in the data
// (before the fixup table), else ValueError kShorterText.
std::uint32_t header_u32(const Resource& r, std::uint64_t at);
std::uint64_t header_u64(const Resource& r, std::uint64_t at);

// The first descriptor named `descriptor_offset`, or null.
const StreamDescriptor* find_descriptor(const Resource& r, std::uint64_t descriptor_offset) noexcept;

// Stream lookups. A name without a descriptor is an internal fault ("valid descriptor offset").
// The element lookups ignore a trailing partial element.
Bytes stream_slice(const Resource& r, std::uint64_t descriptor_offset);
vec<std::uint32_t> stream_words(const Resource& r, std::uint64_t descriptor_offset);
vec<std::array<std::uint32_t, 3>> stream_records(const Resource& r, std::uint64_t descriptor_offset);
vec<std::array<std::uint8_t, 8>> first_stream_pairs(const Resource& r);  // descriptor 4
// One 16-byte group block of descriptor 312 of a simulation resource.
struct SimQuad {
  std::uint32_t row;
  std::int32_t first_anchor;
  std::int32_t second_anchor;
  std::uint32_t group;
};
vec<SimQuad> sim_quads(const Resource& r);  // descriptor 312

// lcm(alignment or 1, 256): the unit at which a rebuild places a non-empty stream.
std::uint64_t stream_unit(std::uint32_t alignment) noexcept;

// The header copy (data[0 .. base]) followed by every stream in table order, each non-empty
// one at a multiple of stream_unit(alignment) from `base`; the descriptor entries of the copy
// are rewritten. A replacement names a stream by descriptor offset (the last one wins; names
// without a descriptor are ignored). Refuses (ValueError) a stream area whose offsets would
// not fit the 32-bit descriptor words.
vec<std::uint8_t> rebuild_streams(const Resource& r, std::span<const StreamReplacement> replacements);

// The common tail of every rebuild: appends the old fixup table to `out` and makes the meta
// (fixup offset = length of `out` before, the old fixup size, 8 zero spare bytes).
ResourceBytes finish_with_fixups(vec<std::uint8_t>&& out, const Resource& r);

// A metadata block with zero spare bytes.
Meta make_meta(std::uint32_t fixup_offset, std::uint32_t fixup_size) noexcept;

// An independent deep copy.
Resource groom_part_clone(const Resource& r);

// Parses the metadata text form: pairs of hexadecimal digits (either case), or '+' and one
// digit. Returns false for an odd length, a non-ASCII character or a bad pair.
bool meta_from_hex(std::span<const char> text, vec<std::uint8_t>& out);

}  // namespace vh::format
