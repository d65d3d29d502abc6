// A LaidHair written out as engine resources, and shown on a head.
//
//   LaidHairBuild b = build_laid_hair(h, groom_tpl, bind_tpl, bind_res_tpl, head, lods, first, second);
//   LaidOnHead o = laid_hair_on_head(h, head);
//
// The build writes the groom (every laid strand as a render strand: still strands' packed
// codes, moving strands' follow data, render streams), the bind set (still roots bound to every
// level, the per-row lighting values) and the bind resource (guide roots bound to every level,
// the head vertices used per level) into copies of the templates. The simulation resource is the
// lay-out's own and is not rebuilt. Both only read the LaidHair; neither touches Python.
#pragma once
#include <cstdint>
#include <memory>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "groom/follow/follow.hpp"
#include "format/container.hpp"
#include "format/strand_set.hpp"
#include "groom/moving/laid_hair.hpp"
#include "strands/head.hpp"

namespace vh::moving {

inline constexpr const char* kLodRangeText = "The number of head LODs to bind must be from 1 to 6";

struct LaidHairBuild {
  format::ResourceBytes groom, bind, bind_res;
  double average_bits = 0.0;              // AverageRenderVertexBitCount
  std::uint16_t max_vertex = 0;           // largest head vertex used at level 0
  vec<std::uint64_t> unique_vertex_counts;  // per level: head vertices used
  std::uint64_t points = 0;               // sum of the counts
};

// ValueErrors: a groom template not of layout 0, more levels than the head has (the binding's
// text), a level count of 0 or above 6, a follow strand too far from its root to pack.
LaidHairBuild build_laid_hair(const LaidHair& h, const format::StrandSet& groom_tpl, const format::StrandSet& bind_tpl,
                              const format::Resource& bind_res_tpl, const strands::StrandHead& head,
                              std::uint64_t lod_count, std::span<const P4> first_rec, std::span<const P4> second_rec);

struct LaidOnHead {
  Buf<P3> still_points;             // the still strands, each moved rigidly onto its bound root
  Buf<std::uint32_t> still_counts;  // per still strand
  std::shared_ptr<const follow::StrandFollow> follow;  // the record's follow (shared: neither changes it)
  Buf<P3> translations;             // per follow strand
  format::Resource sim;             // a copy of the simulation resource
};

LaidOnHead laid_hair_on_head(const LaidHair& h, const strands::StrandHead& head);

}  // namespace vh::moving
