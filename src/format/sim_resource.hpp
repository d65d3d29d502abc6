// Simulation resources: per-group and per-guide streams in the stream area and nineteen CPU
// arrays after it.
//
// Header (little-endian):
//   0-395     descriptor table: 33 entries of 12 bytes (descriptors 0, 12, ..., 384)
//   396-399   stream-area size (written by rebuilds)
//   400-407   base pointer slot (must be a fixup)
//   408-635   19 CPU arrays, k = 0..18: u32 element count at 408 + 12k, u64 pointer slot at
//             412 + 12k; an array takes part in rebuilds only when its slot is a fixup
// Guide points are CPU array 420 (three float32 each), guide frames 444 (four float32 each).
// Stream 36 holds the guide run words (bits 6-31 the run's first guide point, bits 0-5 the
// guide width; the last word only closes the previous run), stream 0 one tag per run.
//
//   Resource r = open_sim_resource(image, meta);
//   SimGuides g = sim_guides(r);
//   ResourceBytes b = rebuild_sim_resource(r, gpu, cpu);
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "format/container.hpp"

namespace vh::format {

inline constexpr std::size_t kSimCpuArrays = 19;
inline constexpr std::uint64_t kSimCpuFirst = 408;  // count words at 408 + 12k
inline constexpr std::uint64_t kGuidePointsCpu = 420;
inline constexpr std::uint64_t kGuideFramesCpu = 444;
inline constexpr std::uint64_t kGuideRunStream = 36;
inline constexpr std::uint64_t kGuideTagStream = 0;
inline constexpr std::uint64_t kGroupStream = 204;

// A replaced CPU array: its count word offset, its element count and its bytes (borrowed).
// The count is written as given; it is not compared with the byte length.
struct CpuReplacement {
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  Bytes bytes;
};

// One entry per guide: its first guide point, its point count and the tag of its run.
struct SimGuides {
  Buf<std::uint32_t> starts;
  Buf<std::uint32_t> widths;
  Buf<std::uint32_t> tags;
};

// Opens an image: the container, the base pointer at 400, the descriptor table.
Resource open_sim_resource(Bytes image, Bytes meta);

// The streams laid out again, the new stream-area size at 396, then every CPU array whose slot
// is a fixup in count-offset order, each at a multiple of 16 (empty arrays point at the next
// array with bytes, or at the end of the arrays). ValueError when a copied array lies outside
// the image, or outside the trailer (check_cpu_array).
ResourceBytes rebuild_sim_resource(const Resource& r, std::span<const StreamReplacement> gpu,
                                   std::span<const CpuReplacement> cpu);

inline constexpr const char* kCpuOutsideTrailerText =
    "The resource is damaged: a CPU array lies outside the resource's trailer";

// The CPU arrays live in the trailer: after every stream with content and before the fixup
// table. The rebuild copies them from there and the guide encoding writes over two of them in
// place, so an array elsewhere would carry header or stream bytes, or be written over them.
// ValueError kCpuOutsideTrailerText when [at, at + bytes) leaves the trailer (no wrap-around).
void check_cpu_array(const Resource& r, std::uint64_t at, std::uint64_t bytes);

// The guides of the run words of stream 36 and the tags of stream 0. ValueError for a run of
// width 0, a run that starts before the previous one, or fewer tags than runs.
SimGuides sim_guides(const Resource& r);

// CPU array 420 (three float32 per point) and 444 (four float32 per frame) of an image; the
// pointer is used whether or not its slot is a fixup. ValueError when the words or the array
// lie outside the image.
Buf<std::array<float, 3>> sim_guide_points(Bytes image);
Buf<std::array<float, 4>> sim_guide_frames(Bytes image);

// Words of stream 204: one per simulation group.
std::uint64_t sim_group_count(const Resource& r);

}  // namespace vh::format
