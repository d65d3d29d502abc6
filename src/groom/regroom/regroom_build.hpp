// Regroom, fourth stage: the rebuilt groom strand set, bind set and bind resource.
//
//   RegroomBuild b = regroom_build(groom, plan, skin, moving, head, lod_count, density);
//
// It lays out the render points of every output strand in the new order (skin-bound strands:
// decoded offsets plus root; moving strands: targets plus translation), writes the skin-bound
// and follow records (new render keys, the running point count's low byte), the packed streams
// and the render streams into the groom (kept strands whose points did not move keep their
// arc-parameter halves of 532 and 500 bit for bit), rebuilds the bind set's lighting rows
// (copied for kept strands; added strands baked against the density of all render points) and, for a
// mesh-driven groom, the root bindings of every level and the bind resource's vertex lists.
//
// Every offset read from the stored streams is checked: a lighting row past stream 292 gets
// kLightingShortText, a binding past a level's streams kBindLevelsText, a render stream that
// doesn't reach a kept strand's halves the damaged-resource text.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "format/container.hpp"
#include "groom/guided/guided_groom.hpp"
#include "groom/regroom/regroom.hpp"
#include "groom/regroom/regroom_moving.hpp"
#include "groom/regroom/regroom_skin.hpp"
#include "strands/head.hpp"

namespace vh::regroom {

inline constexpr const char* kLightingShortText = "The hair's lighting doesn't cover its strands";
// "The bind set doesn't bind its strands at {lod_count} levels of detail".
std::string bind_levels_text(std::uint64_t lod_count);

// The bind set's lighting values and the layout word that sizes their rows.
inline constexpr std::uint64_t kLightingStream = 292;
inline constexpr std::uint64_t kLightingLayoutWord = 324;

struct RegroomBuild {
  Buf<P3> render_points;                 // every output strand, in the new order
  vec<std::size_t> render_counts;        // per output strand
  vec<std::uint32_t> render_starts;      // render points before it (below 2^24)
  Buf<P2> render_uvs;                    // per output strand
  vec<std::uint32_t> skin_starts, moving_starts;  // render starts of the skin and moving lists
  format::ResourceBytes groom, bind;
  std::optional<format::ResourceBytes> bind_res;  // mesh-driven grooms with a bind resource
  vec<vec<std::uint16_t>> vertex_lists;  // per level, with the bind resource: vertices used
  bool baked = false;                    // the added strands' lighting was baked
  // The new groom reopened (alongside the bind set's rebuild): the bytes of its packed code
  // streams, or the reopening's error for the result stage to raise in its place.
  std::uint64_t packed_bytes = 0;
  std::exception_ptr reopen_error;
};

// (u, v) -> (u, 1 - v).
Buf<P2> flip_uv_v(std::span<const P2> uvs);
// The first point of every added strand, in added order.
Buf<P3> added_roots(const RegroomPlan& plan);
// Appends the strand's points, each plus `shift`, coordinate by coordinate.
void offset_strand_points(Buf<P3>& out, std::size_t at, std::span<const P3> points, const P3& shift);

// The fourth stage. Reads the plan and the earlier stages only.
RegroomBuild regroom_build(const guided::GuidedGroom& groom, const RegroomPlan& plan, const RegroomSkin& skin,
                           const RegroomMoving& moving, const strands::StrandHead& head, std::uint64_t lod_count,
                           double density);

}  // namespace vh::regroom
