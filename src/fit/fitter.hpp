// The strand fitter's native state and the records its fits share.
//
// A `StrandFitter` holds one head mesh: its vertices, its triangles and, optionally, the UV of
// every triangle corner. It is copied from the constructor's arrays and never changes; every fit
// only reads it. Beside the head it keeps the closest-point search over it (fit/roots.hpp), built
// by the first fit that asks for it and only read after that: it depends on the head alone, so a
// fit gets the same search, and the same results, as one it built itself. The fits of `fill` and
// `coverage` receive their tested arguments as one `FitInputs` record (built by the argument
// layer in fit/fitter_py.hpp).
//
// Plain C++ without Python types; the UV rasters are in fit/raster.hpp, the moves between the
// strands, the head and UV space in fit/roots.hpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "strands/surface.hpp"

namespace vh::fit {

using strands::UvCorners;  // three (u, v) pairs, one per corner in the triangle's vertex order

// A head's closest-point search, built once on first use (fit/roots.hpp).
struct SurfaceSearchCache;
std::shared_ptr<SurfaceSearchCache> new_surface_search_cache();

// The head of a fitter.
struct StrandFitter {
  vec<P3> points;                      // vertices
  vec<Tri> triangles;                  // each vertex number below points.size()
  std::optional<vec<UvCorners>> corner_uv;  // when present, one record per triangle
  // The search over these points and triangles (empty until a fit needs it).
  std::shared_ptr<SurfaceSearchCache> surface_cache = new_surface_search_cache();
};

// The head mesh as the fit operations read it (views of a StrandFitter).
struct HeadMesh {
  std::span<const P3> points;
  std::span<const Tri> triangles;
  std::span<const UvCorners> corner_uv;  // empty when the fitter has none
  // The fitter's search over these points and triangles; null for a head that has none.
  SurfaceSearchCache* surface_cache = nullptr;
};
inline HeadMesh head_mesh(const StrandFitter& f) {
  return {f.points, f.triangles, f.corner_uv ? std::span<const UvCorners>(*f.corner_uv) : std::span<const UvCorners>{},
          f.surface_cache.get()};
}

// The part of the head a strand set belongs to.
enum class StrandKind : std::uint8_t { hair = 0, eyebrow = 1, facialhair = 2 };

// A strand set: points strand after strand, root first, and one count (at least 1) per strand
// adding up to the points.
struct StrandBuffer {
  std::span<const P3> points;
  std::span<const std::size_t> counts;
  std::size_t size() const noexcept { return counts.size(); }
};

// A face texture: the byte of channel k of the texel in row r and column c is at
// ((r * columns) + c) * channels + k; row 0 is the top of the image (v = 1). Channels 0, 1, 2 are
// red, green and blue (channels >= 3).
struct FaceTexture {
  std::span<const std::uint8_t> bytes;
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::size_t channels = 0;
};

// A darkness map: rows x columns float64 values row after row; row 0 is the top (v = 1).
struct DarknessMap {
  std::span<const double> values;
  std::size_t rows = 0;
  std::size_t columns = 0;
};

// What `fill` and `coverage` hand to their bodies, fields in this order.
struct FitInputs {
  StrandBuffer strands;
  HeadMesh head;                               // corner UVs always present here
  std::span<const std::uint32_t> zone_tris;     // the zone where this kind of hair grows
  std::span<const std::uint32_t> fh_zone_tris;  // the facial-hair zone
  std::optional<FaceTexture> texture;
  std::optional<DarknessMap> darkness;
  StrandKind kind = StrandKind::hair;
};

}  // namespace vh::fit
