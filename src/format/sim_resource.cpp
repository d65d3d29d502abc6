/*
 * Opens simulation resources, reads their guide data and rebuilds them; the opened Resource is
 * only read. sim_guides expands the run words of stream 36 into one entry per guide, tagged from
 * stream 0, and checks the total against the recorded guide points. sim_guide_points and
 * sim_guide_frames copy float arrays through their CPU pointer slots. rebuild_sim_resource lays
 * the streams out again, writes the new stream-area size, then appends each CPU array whose slot
 * is a fixup (a replacement or the old bytes, checked against the trailer) at 16-aligned places
 * before the fixup table is added.
 */
#include "format/sim_resource.hpp"

#include <algorithm>
#include <cstring>

#include "core/errors.hpp"

namespace vh::format {

namespace {

inline constexpr const char* kCpuPastEndText = "The resource is damaged: a CPU array reaches past the end of the resource";

// Linear scan; the fixup words are 32-bit, so an offset above 0xFFFFFFFF never matches.
bool is_fixup(const Resource& r, std::uint64_t at) noexcept {
  for (std::uint32_t w : r.fixups)
    if (w == at) return true;
  return false;
}

// The bytes [at, at + n) of `image`, or ValueError.
Bytes cpu_bytes(Bytes image, std::uint64_t at, std::uint64_t n) {
  std::uint64_t end;
  // The overflow test catches a pointer near 2^64 whose end wraps to a small number that would
  // otherwise pass the size check.
  if (__builtin_add_overflow(at, n, &end) || end > image.size()) value_error(kCpuPastEndText);
  return image.subspan(at, n);
}

// Needs 12 bytes at count_at (u32 count, u64 pointer). A count of 0 returns an empty buffer
// without reading the pointer. The byte length cannot overflow, since count is at most 2^32 - 1
// and an element at most 16 bytes; e.g. count 3, N 3 copies 36 bytes.
template <std::size_t N>
Buf<std::array<float, N>> cpu_floats(Bytes image, std::uint64_t count_at) {
  if (image.size() < count_at + 12) value_error(kShorterText);
  const std::uint64_t count = load_u32(image.data() + count_at);
  Buf<std::array<float, N>> out;
  if (count == 0) return out;
  Bytes b = cpu_bytes(image, load_u64(image.data() + count_at + 4), count * sizeof(std::array<float, N>));
  out.resize(count);
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}

// The guide-point count of CPU array 420, bounded by the 12-byte points the image can hold.
std::uint64_t recorded_guide_points(const Resource& r) {
  if (r.data_end < kGuidePointsCpu + 4) return 0;
  return std::min<std::uint64_t>(header_u32(r, kGuidePointsCpu), r.data.size() / 12);
}

}  // namespace

// The trailer starts at the furthest end of any non-empty stream, or at base when every stream is
// empty; e.g. base 640 with one stream at 0 of size 100 makes first 740, and the array must then
// lie within [740, data_end).
void check_cpu_array(const Resource& r, std::uint64_t at, std::uint64_t bytes) {
  std::uint64_t first = r.base;
  for (const StreamDescriptor& d : r.descriptors)
    if (d.size != 0) first = std::max<std::uint64_t>(first, r.base + d.offset + d.size);  // bounded at open
  std::uint64_t end;
  if (at < first || __builtin_add_overflow(at, bytes, &end) || end > r.data_end) value_error(kCpuOutsideTrailerText);
}

Resource open_sim_resource(Bytes image, Bytes meta) {
  Resource r = open_resource(image, meta);
  locate_streams(r, kSimStreams);
  return r;
}

ResourceBytes rebuild_sim_resource(const Resource& r, std::span<const StreamReplacement> gpu,
                                   std::span<const CpuReplacement> cpu) {
  // 408 + 12 * 19 = 636, the end of the CPU-array header.
  constexpr std::uint64_t kCpuEnd = kSimCpuFirst + 12 * kSimCpuArrays;
  VH_ASSERT(r.base >= kCpuEnd && r.base <= r.data.size() && r.data_end <= r.data.size(),
            "an opened simulation resource keeps its header before its streams");
  vec<std::uint8_t> out = rebuild_streams(r, gpu);
  VH_ASSERT(out.size() >= kCpuEnd, "a rebuilt simulation resource keeps its header");
  // The stream area is everything from base to the end of the rebuilt streams, stored as one
  // 32-bit word.
  const std::uint64_t area = out.size() - r.base;
  if (area > 0xFFFFFFFFull) value_error("The rebuilt streams don't fit the resource's 32-bit offsets");
  store_u32(out.data() + 396, static_cast<std::uint32_t>(area));
  // Pads to 16 with zeros; e.g. 1001 bytes become 1008.
  out.resize((out.size() + 15) / 16 * 16, 0);

  // The old pointers of the arrays that take part.
  std::array<bool, kSimCpuArrays> listed{};
  std::array<std::uint64_t, kSimCpuArrays> old_ptr{};
  for (std::size_t k = 0; k < kSimCpuArrays; ++k) {
    const std::uint64_t c = kSimCpuFirst + 12 * k;
    // Only an array whose pointer slot is a fixup takes part, and only its old pointer is read.
    listed[k] = is_fixup(r, c + 4);
    if (listed[k]) old_ptr[k] = load_u64(r.data.data() + c + 4);
  }
  const Bytes image(r.data.data(), r.data.size());
  vec<std::uint64_t> pending;
  for (std::size_t k = 0; k < kSimCpuArrays; ++k) {
    if (!listed[k]) continue;
    const std::uint64_t c = kSimCpuFirst + 12 * k;
    const CpuReplacement* rep = nullptr;
    // Searching from the end makes the last entry with this offset win.
    for (std::size_t i = cpu.size(); i-- > 0;) {
      if (cpu[i].offset == c) {
        rep = &cpu[i];
        break;
      }
    }
    std::uint32_t count;
    Bytes bytes;
    if (rep != nullptr) {
      count = rep->count;
      bytes = rep->bytes;
    } else {
      // Without a replacement, the old count and the old bytes are used; the element size has to
      // be inferred.
      count = load_u32(r.data.data() + c);
      if (count != 0) {
        std::uint64_t element = 4;
        if (c == kGuidePointsCpu) {
          element = 12;
        } else if (c == kGuideFramesCpu) {
          element = 16;
        } else if (count == 1) {
          // A single 16-byte element when the next array (or the fixup table) starts 16 bytes on.
          std::uint64_t next = r.data_end;
          bool found = false;
          for (std::size_t j = 0; j < kSimCpuArrays; ++j) {
            if (listed[j] && old_ptr[j] > old_ptr[k] && (!found || old_ptr[j] < next)) {
              next = old_ptr[j];
              found = true;
            }
          }
          if (next > old_ptr[k] && next - old_ptr[k] == 16) element = 16;
        }
        // The copied bytes must lie in the image and in the trailer.
        bytes = cpu_bytes(image, old_ptr[k], std::uint64_t{count} * element);
        check_cpu_array(r, old_ptr[k], bytes.size());
      }
    }
    store_u32(out.data() + c, count);
    // Slots of empty arrays wait in `pending` until an array with bytes is appended, then all
    // point where those bytes start; e.g. empty A then 40-byte B at 1008 both point at 1008, and
    // out grows to 1048, padded to 1056.
    pending.push_back(c);
    if (!bytes.empty()) {
      for (std::uint64_t p : pending) store_u64(out.data() + p + 4, out.size());
      pending.clear();
      out.insert(out.end(), bytes.begin(), bytes.end());
      out.resize((out.size() + 15) / 16 * 16, 0);
    }
  }
  // Arrays after the last one with bytes point at the end of the arrays.
  for (std::uint64_t p : pending) store_u64(out.data() + p + 4, out.size());
  return finish_with_fixups(std::move(out), r);
}

SimGuides sim_guides(const Resource& r) {
  SimGuides g;
  const vec<std::uint32_t> runs = stream_words(r, kGuideRunStream);
  // A single word only closes a run, so fewer than two words give no guides.
  if (runs.size() < 2) return g;
  const vec<std::uint32_t> tags = stream_words(r, kGuideTagStream);
  if (tags.size() < runs.size() - 1) value_error("The resource is damaged: it has fewer guide tags than guide runs");
  // Count first: the runs must start in order, so the total stays below 2^26.
  std::uint64_t total = 0;
  for (std::size_t j = 0; j + 1 < runs.size(); ++j) {
    // Low 6 bits are the width, the upper 26 the first point; e.g. words 643 (10 << 6 | 3) then
    // 1408 (22 << 6) give width 3, start 10, next 22, so 4 guides at 10, 13, 16 and 19; a gap of
    // 13 would still give 4.
    const std::uint32_t width = runs[j] & 63, start = runs[j] >> 6, next = runs[j + 1] >> 6;
    if (width == 0) value_error("The resource is damaged: a guide run has width 0");
    if (next < start) value_error("The resource is damaged: a guide run starts before the previous one");
    total += (next - start) / width;
  }
  // Guides are disjoint runs of guide points, so there are never more guides than the points
  // the resource records, nor than its image could hold.
  if (total > recorded_guide_points(r)) value_error("The resource is damaged: it lists more guides than guide points");
  // Sized from the counting pass; the second loop recomputes the same n per run, so `at` ends
  // exactly at total.
  g.starts.resize(total);
  g.widths.resize(total);
  g.tags.resize(total);
  std::size_t at = 0;
  for (std::size_t j = 0; j + 1 < runs.size(); ++j) {
    const std::uint32_t width = runs[j] & 63, start = runs[j] >> 6;
    const std::uint32_t n = ((runs[j + 1] >> 6) - start) / width;
    for (std::uint32_t i = 0; i < n; ++i, ++at) {
      g.starts[at] = start + width * i;
      g.widths[at] = width;
      g.tags[at] = tags[j];
    }
  }
  return g;
}

Buf<std::array<float, 3>> sim_guide_points(Bytes image) { return cpu_floats<3>(image, kGuidePointsCpu); }
Buf<std::array<float, 4>> sim_guide_frames(Bytes image) { return cpu_floats<4>(image, kGuideFramesCpu); }

// Trailing bytes short of a whole word are not counted.
std::uint64_t sim_group_count(const Resource& r) { return stream_slice(r, kGroupStream).size() / 4; }

}  // namespace vh::format
