// StrandHairSet images: the groom set (layout 0: roots, packed strands, one record per strand,
// texture coordinates) and the bind set (layout 1: the roots' bindings to the head for each
// level of detail).
//
// Header (little-endian):          layout 0      layout 1
//   layout word                     0-3           0-3
//   descriptor table (16-byte)      4-627         4-307      39 / 19 entries
//   stream-area size (written)      628-631       308-311
//   stream-area size (read)         632-635       312-315
//   base pointer slot               636-643       316-323
//   bind set flag (not read here)   -             324-331
//   four-entry table T              644-691       332-379    u64 pointer at T + 12k, u32 count at T + 12k + 8
// The four pointers name records in the trailer (after the 16-aligned end of the stream area);
// the record named by T + 24 starts with the stream-area size. The fixup table is exactly
// base slot, T, T + 12, T + 24, T + 36.
//
//   StrandSet s = open_strand_set(image, meta);     // ValueError texts on a bad image
//   UnpackedStrands o = strand_offsets(s);           // per point, from its root
//   ResourceBytes b = rebuild_strand_set(s, replacements);
//
// Readers of an opened set that find its streams damaged or of the other layout raise
// ValueError (never read out of bounds).
#pragma once
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "format/container.hpp"
#include "format/encodings.hpp"
#include "format/packed.hpp"

namespace vh::format {

// An opened strand set; never changed after the open.
struct StrandSet {
  Resource resource;
  std::uint64_t base_slot = 0;         // 636 (layout 0) or 316 (layout 1)
  std::uint64_t table_offset = 0;      // 644 or 332: the four-entry table T
  std::uint32_t stream_area_size = 0;  // as stored at base_slot - 4

  std::uint32_t layout() const noexcept { return base_slot == kStrandSetStreams[0].base_slot ? 0u : 1u; }
};

// Streams the readers use.
inline constexpr std::uint64_t kRootsStream = 196;
inline constexpr std::uint64_t kCodeStreams[3] = {212, 228, 244};
inline constexpr std::uint64_t kRecordStream = 452;
inline constexpr std::uint64_t kSecondRecordStream = 468;
inline constexpr std::uint64_t kGuidedStream = 484;
inline constexpr std::uint64_t kUvStream = 580;
// Root bindings of level L: barycentric pairs at 4 + 16L, triangles at 100 + 16L, L = 0..5.
inline constexpr std::uint64_t kBindLevels = 6;

inline constexpr const char* kNotStrandSetText = "Not a StrandHairSet";
inline constexpr const char* kNotStrandLayoutText = "Not the Orvel StrandHairSet layout";
inline constexpr const char* kSingleLodText = "Only single-LOD resident sets are supported";
inline constexpr const char* kTrailerPointerText =
    "The resource is damaged: its trailer pointers lie outside the resource's trailer";

// Opens an image: the container, the layout word, the five fixups, the base pointer, the
// descriptor table and the single-level counts (ValueError with the resource's texts).
StrandSet open_strand_set(Bytes image, Bytes meta);
// The same for an image the set takes over (no copy; `resource.data` can give it back).
StrandSet open_strand_set(vec<std::uint8_t>&& image, Bytes meta);

// Where the trailer starts (the 16-aligned end of the stored stream area), after checking what
// a rebuild relies on: the trailer ends by data_end ("The resource is damaged: its stream area
// reaches past its trailer") and each of the four pointers at T + 12k names a place inside it,
// the one at T + 24 four bytes (kTrailerPointerText). A pointer outside would move into the
// rebuilt header or streams, or past the image.
std::uint64_t strand_set_trailer(const StrandSet& s);

// The streams laid out again (replacements by descriptor offset), the old trailer moved behind
// the new stream area with its four pointers, and the new stream-area size written at
// base_slot - 8, base_slot - 4 and into the record named by T + 24. Refuses, before any work, a
// trailer strand_set_trailer refuses.
ResourceBytes rebuild_strand_set(const StrandSet& s, std::span<const StreamReplacement> replacements);

// The bytes of a stream a reader needs; ValueError "No stream at 0x<hex> in a layout-<n> strand
// set" when the set's layout has no such descriptor.
Bytes required_stream(const StrandSet& s, std::uint64_t off);

// Roots from the 16-bit codes of stream 196, one per record of stream 452.
Buf<P3> stored_roots(const StrandSet& s);
// Texture coordinates: two half floats per 4 bytes of stream 580.
Buf<P2> strand_uvs(const StrandSet& s);
// The level-`lod` root bindings (lod 0..5): (u, v, 1 - (u + v)) per 4 bytes of stream 4 + 16 lod,
// three vertex numbers per 6 bytes of stream 100 + 16 lod.
DecodedBindings strand_bind_roots(const StrandSet& s, std::uint64_t lod);
// Decoded point offsets from the roots (root rows zero) and per-strand point counts, from the
// records of 452 and the code streams 212, 228, 244. Runs on the worker pool.
UnpackedStrands strand_offsets(const StrandSet& s);
// The records of stream 452.
vec<StrandRecord> strand_records(const StrandSet& s);
// Sizes of the streams 212, 228, 244, 52, 100 and 148 added up.
std::uint64_t packed_stream_size(const StrandSet& s);
// Whether stream 468 or 484 holds data (never in layout 1).
bool strand_set_guided(const StrandSet& s) noexcept;
// An independent deep copy (the image and the set's own fields).
StrandSet groom_part_clone(const StrandSet& s);

}  // namespace vh::format
