// A groom loaded for editing: the groom strand set, its simulation resource, its bind set and
// (optionally) its bind resource, with what is decoded from them once at load.
//
// Two kinds of render strands: skin-bound strands (the groom's packed strands, stored as
// offsets from their roots; a root is stored in the groom or, for a mesh-driven groom, follows
// the head through the bind set's level-0 bindings) and follow strands (the groom's
// StrandFollow, placed on the simulation's guide points).
//
//   GuidedGroom g = load_guided_groom(groom, sim, bind, bind_res, mesh_driven, complex_structure);
//   HeadStrands all = head_strands(g, head_points);      // skin-bound strands, then follow strands
//   Buf<P3> moves = guides_on_head(g, head_points);      // per follow strand, never fails
//
// The load checks everything the operations below rely on in the resources (ValueError
// "The resource is damaged: ..."), so they only fail for a head that doesn't fit the groom.
// A record never changes after the load; every operation only reads it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "groom/follow/follow.hpp"
#include "format/container.hpp"
#include "format/strand_set.hpp"

namespace vh::guided {

inline constexpr const char* kOtherHeadText =
    "The head isn't an Orvel head with the groom's vertices (use the head Quarn exports)";
// Refusals of write and regroom, before any work.
inline constexpr const char* kNonFinitePointText = "A strand point isn't finite";
inline constexpr const char* kNonFiniteHeadText = "A head vertex isn't finite";
inline constexpr const char* kFollowGuidesText =
    "The resource is damaged: the moving strands name guide points the simulation doesn't have";
inline constexpr const char* kBindSetShortText =
    "The resource is damaged: the bind set binds fewer roots than the groom has strands";
inline constexpr const char* kRunPastPointsText =
    "The resource is damaged: a guide reaches past the simulation's guide points";
inline constexpr const char* kNoLockMaskText =
    "The resource is damaged: a guide names a group past its simulation's root-lock masks";
inline constexpr const char* kNoFramelessEntryText =
    "The resource is damaged: a guide without frames has no entry in its simulation's local encoding";

// The simulation streams of the guides (descriptor offsets).
inline constexpr std::uint64_t kFramelessStream = 120;  // 12 bytes per guide point at or past the frames
inline constexpr std::uint64_t kSegmentLengthStream = 132;  // float32 per guide point
inline constexpr std::uint64_t kLockMaskStream = 204;       // u32 root-lock mask per group
inline constexpr std::uint64_t kFrameTurnStream = 240;      // four float32 per frame

// The loaded groom. S skin-bound strands of P points, F follow strands of Q points.
struct GuidedGroom {
  std::optional<format::Resource> bind_res;  // copy of the bind resource, if one was given
  format::Resource sim;                      // copy of the simulation resource
  Buf<P3> offsets;                           // P: each point's offset from its strand's root
  Buf<std::uint32_t> counts;                 // S: points per skin-bound strand
  Buf<F3> follow_points;                     // Q: the follow placed on the stored guides
  follow::StrandFollow follow;               // F strands, Q points
  format::StrandSet groom;                   // copy of the groom strand set (layout 0)
  format::StrandSet bind;                    // copy of the bind set
  bool mesh_driven = false;
  bool complex_structure = false;
};

// Copies the resources, decodes the skin-bound offsets and the follow, places the follow on
// the stored guide points and frames, and checks the limits the operations rely on. ValueError
// with the readers' texts or the texts above. Runs its decoding on the worker pool.
GuidedGroom load_guided_groom(const format::StrandSet& groom, const format::Resource& sim,
                              const format::StrandSet& bind, const format::Resource* bind_res, bool mesh_driven,
                              bool complex_structure);

// One root per skin-bound strand on the head (at least S): the stored roots, or for a
// mesh-driven groom the bind set's level-0 bindings on the head (one per binding that has both
// its weights and its triangle). kOtherHeadText when a binding names a vertex past the head.
Buf<P3> head_vertices_for_groom(const GuidedGroom& g, std::span<const P3> head_points);

// The P skin-bound points on the head: offsets plus their strand's root (kOtherHeadText).
Buf<P3> strands_on_head(const GuidedGroom& g, std::span<const P3> head_points);

// Per follow strand the translation onto the head; zero for every strand when the groom is not
// mesh-driven, has no bind resource or bindings, or a binding names a vertex past the head.
// Bindings without a triangle are left out. Never fails.
Buf<P3> guides_on_head(const GuidedGroom& g, std::span<const P3> head_points);
// The same for another follow on the groom's simulation (one translation per strand of `f`).
// Its guide indices must pass check_follow_guides against the stored guide points.
Buf<P3> follow_on_head(const GuidedGroom& g, const follow::StrandFollow& f, std::span<const P3> head_points);

// A follow's guide indices against `points` guide points and `frames` frames: modes 0 and 1
// and the first point of every strand must name a guide point, a mode-1 point a frame
// (kFollowGuidesText). The follow must be resolved when it has points.
void check_follow_guides(const follow::StrandFollow& f, std::size_t points, std::size_t frames);
// The same with the highest guide point its resolution would record given (a follow without
// its resolution).
void check_follow_guides(const follow::StrandFollow& f, std::uint64_t highest_guide_point, std::size_t points,
                         std::size_t frames);

struct HeadStrands {
  Buf<P3> points;               // P + Q: skin-bound strands, then follow strands
  Buf<std::uint32_t> counts;    // S + F
  Buf<P2> uvs;                  // the groom's stored UV pairs
  Buf<P3> guide_translations;   // F: guides_on_head, the follow strands' moves onto the head
};
// Every strand on the head (kOtherHeadText).
HeadStrands head_strands(const GuidedGroom& g, std::span<const P3> head_points);

}  // namespace vh::guided
