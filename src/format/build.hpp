// Writing a complete groom from plain arrays over four templates: the groom strand set
// (layout 0), the simulation resource, the bind set and, when given, the bind resource.
//
//   GroomBuildInput in{...};                        // templates, strands, per-row values, binding
//   GroomBuild out = build_groom_resources(in);     // ValueError on bad input, see below
//
// Only the streams and CPU arrays listed in build.cpp are replaced; everything else of a
// template is carried over by the kind's rebuild. The templates are only read. Besides the
// four images, the build hands back the figures of the render and bind metadata.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/errors.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "format/container.hpp"
#include "format/strand_set.hpp"
#include "strands/head.hpp"

namespace vh::format {

// Texts of the checks on the caller's relations that later writers share.
inline constexpr const char* kGroomTemplateLayoutText = "The groom template must be a layout-0 strand set";
inline constexpr const char* kTooManyPointsText = "The groom has more points than its strand records can number";
// Followed by a space and the CPU offset.
inline constexpr const char* kSimCpuNotRelocatedText = "The simulation template doesn't relocate CPU array";
inline constexpr const char* kNeedsBindingText = "Mesh-driven groom needs root binding";

// Strand records number points with 24 bits; a group block holds 256 points.
inline constexpr std::uint64_t kMaxFirstPoint = std::uint64_t(1) << 24;
inline constexpr std::uint64_t kMaxStrandPoints = 255;
// Refuses (kTooManyPointsText) a strand list whose last strand starts at point 2^24 or later:
// its first point, and every one before, must fit a record's 24 bits.
inline void check_first_points(std::uint64_t last_first_point) {
  if (last_first_point >= kMaxFirstPoint) value_error(kTooManyPointsText);
}
// Head levels whose bindings a bind set can hold (descriptors 4 + 16L and 100 + 16L).
inline constexpr std::uint64_t kMaxBindLevels = 6;
// A LOD count that names no level, or more levels than a bind set holds.
inline constexpr const char* kLodCountText = "LOD count must be from 1 to 6";

struct GroomBuildInput {
  const StrandSet* groom = nullptr;      // layout-0 template
  const Resource* sim = nullptr;         // simulation resource template
  const StrandSet* bind = nullptr;       // bind set template
  const Resource* bind_res = nullptr;    // bind resource template, or null
  std::uint64_t group_count = 0;
  bool mesh_driven = false;
  std::uint64_t lod_count = 0;           // levels whose bindings are written (mesh-driven only)
  std::span<const P3> roots;             // S rows
  std::span<const P3> points;            // strand after strand, root first
  std::span<const std::uint64_t> counts; // points per strand
  std::span<const P2> uvs;               // every row is stored
  std::span<const std::uint32_t> groups; // simulation group per strand
  std::span<const P4> first_rec;         // stored as four snorm8
  std::span<const P4> second_rec;        // stored as four half floats when the bind set asks
  const strands::BoundRoots* binding = nullptr;
};

struct GroomBuild {
  ResourceBytes groom, sim, bind;
  std::optional<ResourceBytes> bind_res;
  // Figures of the render metadata.
  std::uint64_t points = 0;      // P, the sum of the counts
  std::uint64_t strands = 0;     // S
  std::uint64_t segments = 0;    // G, the sum of (count - 1)
  std::uint64_t width_sum = 0;   // sum of 3 b_i (count_i - 1)
  std::uint64_t block_size = 0;  // decimation block size ceil(S / 200)
  P3 grid_size{0.0, 0.0, 0.0};   // bounding box of the decoded points: high - low
  P3 grid_centre{0.0, 0.0, 0.0}; // (high + low) * 0.5
  double grid_length = 0.0;      // 1.2 * the largest size (NaN sizes passed over)
  // Figures of the bind metadata (mesh-driven builds).
  std::optional<std::uint16_t> max_vertex;   // largest used vertex of level 0
  vec<std::uint64_t> unique_vertex_counts;   // used vertices of the written levels
};

// Checks the caller's relations (ValueError with the texts above and those of build.cpp), then
// writes the four resources. "A strand reaches too far from its root to pack" and
// kNeedsBindingText are the build's own failures. Runs the packer and the render streams on
// the worker pool; touches no Python object.
GroomBuild build_groom_resources(const GroomBuildInput& in);

}  // namespace vh::format

// The bind metadata keys, for every writer of a bind resource. Each returns true, or false with
// the Python error of building the value or of the insertion set (the caller raises it).
typedef struct _object PyObject;
namespace vh::format::py {
// dict["MaxVertexId"] = value.
[[nodiscard]] bool dict_set_max_vertex_id(PyObject* dict, std::uint16_t value);
// dict["UniqueVertexCount"] = list of the counts in order; the counts are released either way.
[[nodiscard]] bool dict_set_unique_vertex_count(PyObject* dict, vec<std::uint64_t>&& counts);
}  // namespace vh::format::py
