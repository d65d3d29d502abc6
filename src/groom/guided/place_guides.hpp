// Guide placement on a head: per follow strand the float64 translation that carries its rest
// placement onto a head. Every guide of the simulation resource moves with the skin point its
// root is bound to; a follow strand takes the translation of the guide points it follows (the
// weighted blend for a mode-0 first point, else its first guide point). Callers add a strand's
// translation to all its points.
#pragma once
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "groom/follow/follow.hpp"
#include "format/container.hpp"

namespace vh::guided {

// Bindings are one per guide in guide order (barycentric triple + head triangle); guides past
// the smaller of the guide count and the binding count keep a zero translation. The inputs are
// screened by the callers: fewer triangles than handled guides, a vertex number past the head,
// a guide run past the guide points, a guide index past the guide points or a mode-0 strand
// without weights are internal faults. Damaged guide streams raise the readers' ValueError.
// Runs on the calling thread.
Buf<P3> place_guides(const follow::StrandFollow& f, const format::Resource& sim, std::span<const P3> barycentrics,
                     std::span<const Tri> triangles, std::span<const P3> head_points);

}  // namespace vh::guided
