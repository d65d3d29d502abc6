// The argument layer of the StrandFitter methods, shared by every method (in fit/fitter_py.cpp)
// and by the probe. The steps, in the order the methods run them:
//   1. convert every argument by type (`c.array<...>`, `kind` with `c.convert(i, text)`);
//   2. `parse_strand_kind`;
//   3. `strand_set_from_arrays` (rows of three, then the counts);
//   4. `require_corner_uvs` for the methods that need them;
//   5. `zone_from_array` for each zone list in parameter order;
//   6. `check_fit_inputs` (fill and coverage);
//   7. the body, with the interpreter lock released.
// `fit_args` runs steps 1 to 6 for the parameter list of `fill` and `coverage`, and
// `FitArgs::inputs` gives the bodies their `FitInputs` without touching a Python object.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/memory.hpp"
#include "fit/fitter.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"

namespace vh::fit::py {

// An argument that must be a StrandFitter (held shared for the call).
vh::py::Shared<StrandFitter> strand_fitter_arg(vh::py::Call& c, std::size_t i);

// "hair", "eyebrow" or "facialhair", byte for byte; anything else is a ValueError.
StrandKind parse_strand_kind(std::string_view text);

// A strand set read from its arrays: the counts copied, the point rows copied when `own_rows`
// (the fitter's bodies grid, sort and search by the coordinates) or else read in place (bodies
// that only compute with them). Moving keeps the copy's memory, so `points` stays valid.
struct StrandSetArg {
  vec<P3> rows;  // the copy of the point rows, when made
  std::span<const P3> points;
  vec<std::size_t> counts;
  StrandSetArg() = default;
  StrandSetArg(StrandSetArg&&) = default;
  StrandSetArg& operator=(StrandSetArg&&) = default;
  StrandSetArg(const StrandSetArg&) = delete;
  StrandSetArg& operator=(const StrandSetArg&) = delete;
  StrandBuffer view() const { return {points, counts}; }
};
StrandSetArg strand_set_from_arrays(const vh::py::Array<double, 2>& strands, const vh::py::Array<std::int64_t, 1>& counts,
                                    bool own_rows = true);

// The fitter's corner UVs, or ValueError "Corner UVs are required for this fit operation".
std::span<const UvCorners> require_corner_uvs(const StrandFitter& f);

// ValueError "The head needs at least one triangle" for a head without triangles (the searches
// of fit/roots.hpp need one whenever they have a query; call it where a method has work to do).
void require_head_triangles(const StrandFitter& f);

// A zone triangle list: contiguous (else the contiguity TypeError), every entry a triangle
// number of the head (else "The cloth refers to a point it doesn't have"); order and repeats kept.
vec<std::uint32_t> zone_from_array(const vh::py::Array<std::int64_t, 1>& zone, std::size_t triangles);

// The texture and darkness parts of the fit inputs as tested views (C or Fortran order).
struct FitImages {
  std::optional<vh::py::Logical<std::uint8_t, 3>> texture;
  std::optional<vh::py::Logical<double, 2>> darkness;
};
FitImages check_fit_inputs(StrandKind kind, const std::optional<vh::py::Array<std::uint8_t, 3>>& texture,
                           const std::optional<vh::py::Array<double, 2>>& darkness);

// Texture and darkness in logical order, copied into `copy` (call them before the lock goes);
// no Python object is touched.
FaceTexture face_texture(const vh::py::Logical<std::uint8_t, 3>& t, vec<std::uint8_t>& copy);
DarknessMap darkness_map(const vh::py::Logical<double, 2>& d, vec<double>& copy);

// The converted and tested arguments of `fill` and `coverage`: (kind, strands, counts,
// zone_tris, fh_zone_tris, tex_pixels=None, darkness=None) from parameter `first` on.
struct FitArgs {
  // Borrowed for the call.
  vh::py::Array<double, 2> strands_array;
  vh::py::Array<std::int64_t, 1> counts_array;
  vh::py::Array<std::int64_t, 1> zone_array;
  vh::py::Array<std::int64_t, 1> fh_zone_array;
  std::optional<vh::py::Array<std::uint8_t, 3>> texture_array;
  std::optional<vh::py::Array<double, 2>> darkness_array;
  // Tested.
  StrandKind kind = StrandKind::hair;
  StrandSetArg strands;
  vec<std::uint32_t> zone_tris;
  vec<std::uint32_t> fh_zone_tris;
  FitImages images;
  // Logical-order copies of the images, made by `inputs`.
  vec<std::uint8_t> texture_copy;
  vec<double> darkness_copy;

  // The bodies' record (copies the images: call it before the lock goes); touches no Python
  // object. The fitter must be the one `fit_args` tested against and outlive the record.
  FitInputs inputs(const StrandFitter& f);
};
FitArgs fit_args(vh::py::Call& c, const StrandFitter& f, std::size_t first = 0);

}  // namespace vh::fit::py
