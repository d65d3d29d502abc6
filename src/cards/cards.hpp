// Hair cards in their texture space: the sampling rule shared by every lookup into a card's
// cell grids and into the byte textures, the orientation field and the wave of the painted
// strands, and the analysis of a card into its `CardAnalysis` record.
//
// Plain C++ without Python types; the card strand road includes this header directly.
//
// Card grid: rows x cols cells, row-major, cell (r, c) at index r * cols + c; a position (x, y)
// is in cell units, x along the columns, y along the rows, integer positions at cell centres.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <span>

#include "core/memory.hpp"
#include "core/numeric.hpp"
#include "core/views.hpp"

namespace vh::cards {

// --- texture sampling -------------------------------------------------------------------------

// A uint8 texture of rows x columns texels with `channels` bytes each, row-major with the
// channel fastest: the byte of image row j, column i, channel k is at (j * columns + i) *
// channels + k. Row 0 is the image's top row; texture coordinate v points up. The bytes
// outlive the view.
struct TextureView {
  std::span<const std::uint8_t> bytes;
  std::size_t columns = 0;
  std::size_t rows = 0;
  std::size_t channels = 0;
};

// How a texel byte becomes a value before blending: plain (byte / 255) or sRGB (byte / 255
// decoded to linear light).
enum class TexelConversion { plain, srgb };

// The 256 converted byte values of each conversion.
const std::array<double, 256>& texel_table(TexelConversion conversion) noexcept;

namespace detail {
// x clamped to [lo, hi]; NaN gives lo.
inline double clamp_low_nan(double x, double lo, double hi) noexcept {
  if (!(x >= lo)) return lo;
  return x > hi ? hi : x;
}
}  // namespace detail

// Bilinear value of a scalar grid at (x, y): x clamped to [0, cols - 1.001], y to [0, rows -
// 1.001], so the right and lower neighbours always exist. The grid has at least 2 rows and 2
// columns and holds rows * cols values (callers guarantee it).
inline double sample_grid(std::span<const double> values, std::size_t rows, std::size_t cols, double x,
                          double y) noexcept {
  x = detail::clamp_low_nan(x, 0.0, static_cast<double>(cols) - 1.001);
  y = detail::clamp_low_nan(y, 0.0, static_cast<double>(rows) - 1.001);
  const auto x0 = static_cast<std::size_t>(x), y0 = static_cast<std::size_t>(y);
  const double fx = x - static_cast<double>(x0), fy = y - static_cast<double>(y0);
  const std::size_t i = y0 * cols + x0;
  const double a = values[i], b = values[i + 1], c = values[i + cols], d = values[i + cols + 1];
  return (1.0 - fy) * ((1.0 - fx) * a + fx * b) + fy * ((1.0 - fx) * c + fx * d);
}

// The same rule for every component of a grid of N-vectors.
template <std::size_t N>
std::array<double, N> sample_vector_grid(std::span<const std::array<double, N>> values, std::size_t rows,
                                         std::size_t cols, double x, double y) noexcept {
  x = detail::clamp_low_nan(x, 0.0, static_cast<double>(cols) - 1.001);
  y = detail::clamp_low_nan(y, 0.0, static_cast<double>(rows) - 1.001);
  const auto x0 = static_cast<std::size_t>(x), y0 = static_cast<std::size_t>(y);
  const double fx = x - static_cast<double>(x0), fy = y - static_cast<double>(y0);
  const std::size_t i = y0 * cols + x0;
  const auto &a = values[i], &b = values[i + 1], &c = values[i + cols], &d = values[i + cols + 1];
  std::array<double, N> out;
  for (std::size_t k = 0; k < N; ++k)
    out[k] = (1.0 - fy) * ((1.0 - fx) * a[k] + fx * b[k]) + fy * ((1.0 - fx) * c[k] + fx * d[k]);
  return out;
}

// Bilinear value of one channel of a texture at texture coordinates (u, v), texel centres at
// (i + 0.5) / W; each of the four texels is converted before blending. The texture has at least
// 2 x 2 texels and `channel` is below its channel count (callers guarantee it).
inline double sample_texture(const TextureView& t, double u, double v, std::size_t channel,
                             TexelConversion conversion) noexcept {
  const double W = static_cast<double>(t.columns), H = static_cast<double>(t.rows);
  const double tx = detail::clamp_low_nan(u * W - 0.5, 0.0, W - 1.001);
  const double ty = detail::clamp_low_nan(v * H - 0.5, 0.0, H - 1.001);
  const auto ix = static_cast<std::size_t>(tx), iy = static_cast<std::size_t>(ty);
  const double fx = tx - static_cast<double>(ix), fy = ty - static_cast<double>(iy);
  const auto& table = texel_table(conversion);
  const std::size_t C = t.channels;
  const std::uint8_t* lower = t.bytes.data() + ((t.rows - 1 - iy) * t.columns + ix) * C + channel;
  const std::uint8_t* upper = t.bytes.data() + ((t.rows - 2 - iy) * t.columns + ix) * C + channel;
  const double l0 = table[lower[0]], l1 = table[lower[C]], u0 = table[upper[0]], u1 = table[upper[C]];
  return (1.0 - fy) * ((1.0 - fx) * l0 + fx * l1) + fy * ((1.0 - fx) * u0 + fx * u1);
}

// --- orientation field of the painted strands ----------------------------------------------

struct CardOrientation {
  vec<P2> flow;  // per cell a unit vector (x along columns, y along rows), root end to tip
  double coherence = 0.0;
  double misalignment = 0.0;
  double correlation_length = 0.0;  // metres, or +infinity
};

// The structure-tensor reading of a coverage grid (rows x cols, row 0 at the root end; at least
// 6 rows and 3 columns) with the metric spacings between neighbouring rows and columns.
CardOrientation card_orientation(std::span<const double> coverage, std::size_t rows, std::size_t cols,
                                 double row_spacing, double column_spacing);

// --- wave of the covered band ----------------------------------------------------------------

// Per row 0 .. last covered row, in columns: the smoothed centre line, the wave about its slow
// drift, the wave a quarter period ahead, and the band's spread (at least 1); and the score.
struct CardWave {
  vec<double> centre;
  vec<double> shift;
  vec<double> quadrature;
  vec<double> spread;
  double score = 0.0;
};

// The wave of a coverage grid's covered band, or nothing when it has no clear, regular wave of a
// believable size.
std::optional<CardWave> card_wave(std::span<const double> coverage, std::size_t rows, std::size_t cols,
                                  double row_spacing, double column_spacing);

// The imaginary part of the analytic signal of `x` by a direct transform over tables of
// cos(2 pi m / N) and sin(2 pi m / N) (O(N^2)).
vec<double> quadrature_of(std::span<const double> x);

// --- card analysis ---------------------------------------------------------------------------

// Three (u, v) pairs per triangle, corner after corner.
using CornerUvs = std::array<P2, 3>;

struct CardAnalysis {
  vec<P3> positions;               // per cell the point of the card
  vec<P2> colour_uvs;              // per cell the colour-texture coordinates
  vec<double> coverage;            // per cell 0 .. 1, exactly 0 off the card
  vec<double> areas;               // per cell square metres; 0 on the last row and column and off the card
  vec<P3> normals;                 // per cell the unit normal
  vec<P2> flow;                    // per cell the strand direction, root end to tip
  std::optional<vec<double>> widths;  // per cell the width of the covered lock, metres
  std::optional<CardWave> wave;
  std::size_t rows = 0;
  std::size_t cols = 0;
  double coherence = 0.0;
  double correlation_length = 0.0;
  double misalignment = 0.0;
  double column_spacing = 0.0;
  P3 root_point{};
  double covered_width = 0.0;
  double covered_area = 0.0;
  vec<std::size_t> triangles;  // set by analyse_cards
  std::uint16_t card = 0;      // set by analyse_cards
  bool left_out = false;       // set by analyse_cards
  std::optional<P3> up;        // the up direction the card was analysed with
};

// The hair mesh as the card road reads it: rows, triangles and both corner-UV views (one
// entry per triangle each). Triangle and vertex numbers are valid (checked at the boundary).
struct CardMesh {
  std::span<const P3> points;
  std::span<const Tri> triangles;
  std::span<const CornerUvs> colour_uvs;
  std::span<const CornerUvs> coverage_uvs;
};

// Analyses one card (its hair triangle numbers, in order) in the coverage texture's space.
// Nothing when the card spans too few texels, has fewer than 12 cells on the card or shows no
// hair. ValueError "A card's coverage UVs reach far outside the texture" when its grid would
// exceed twice that of a card over the whole texture. `up` given: the end further along it is
// the root end when that is clear.
std::optional<CardAnalysis> analyse_card(std::span<const std::size_t> triangles, const CardMesh& mesh,
                                         const TextureView& coverage, const std::optional<P3>& up);

// Every group's analysis on the worker pool (one card per task), in group order, complete with
// `triangles`, `card` (the group's index, low 16 bits) and `left_out` (more than half of the
// group's triangles flagged). `left` has one flag per hair triangle when given.
//
// The cards are analysed in batches whose grids' working memory together stays within
// kCardBatchBytes (a card larger than that runs alone). When the records of all cards would
// hold more than kCardRecordBytes of per-cell lists, every record keeps only its summary: its
// per-cell lists are dropped once it is read and made again (`restore_card_cells`) where a
// later stage needs them, a batch at a time.
vec<CardAnalysis> analyse_cards(std::span<const vec<std::size_t>> groups, const CardMesh& mesh,
                                const TextureView& coverage, std::optional<std::span<const std::uint8_t>> left);

// The bytes a card's analysis holds per grid cell while it runs (its record and work grids), and
// the bytes per cell of a finished record's lists.
inline constexpr std::size_t kCardWorkBytesPerCell = 40 * sizeof(double);
inline constexpr std::size_t kCardRecordBytesPerCell = 2 * sizeof(P3) + 2 * sizeof(P2) + 3 * sizeof(double);
// The working memory of the cards analysed (or grown) side by side.
inline constexpr std::size_t kCardBatchBytes = std::size_t{1} << 30;
// The per-cell lists of all records held at once.
inline constexpr std::size_t kCardRecordBytes = std::size_t{512} << 20;

// Consecutive ranges [first, end) of the items whose summed `cells` x bytes_per_cell stay within
// `budget` (an item past the budget alone forms its own range); in item order.
vec<std::pair<std::size_t, std::size_t>> card_batches(std::span<const std::size_t> cells, std::size_t bytes_per_cell,
                                                      std::size_t budget);
// Whether a record holds its per-cell lists (rows x cols cells).
bool card_cells_held(const CardAnalysis& card) noexcept;
// Frees a record's per-cell lists; its summary (sizes, measures, wave, root point) stays.
void drop_card_cells(CardAnalysis& card);
// Makes a record's per-cell lists again: the same analysis of the same triangles with the same
// up direction gives the same lists. Nothing happens when they are held.
void restore_card_cells(CardAnalysis& card, const CardMesh& mesh, const TextureView& coverage);

// A card's grid: its coverage-UV rectangle (NaN coordinates skipped) and its size, ceil(extent x
// texels x 0.5) + 1 each way. `usable` is false when the grid has fewer than 3 columns or 6 rows;
// ValueError "A card's coverage UVs reach far outside the texture" above card_cell_limit.
struct CardGrid {
  double umin = 0.0, umax = 0.0, vmin = 0.0, vmax = 0.0;
  std::size_t rows = 0, cols = 0, cells = 0;
  bool usable = false;
};
CardGrid card_grid(std::span<const std::size_t> triangles, const CardMesh& mesh, const TextureView& coverage);

// The largest grid (cells) a card may ask for on a texture of the given size: twice the grid of
// a card over the whole texture.
std::size_t card_cell_limit(std::size_t columns, std::size_t rows) noexcept;

// Mean of the points of the cells in [start, max(start, end)) whose flag is set; nothing when
// none is.
std::optional<P3> band_mean_point(std::span<const std::uint8_t> flags, std::span<const P3> points,
                                  std::size_t start, std::size_t end);

// |median of a[i] - b[i]| over the entries i below the shortest length whose label equals
// `label`; +infinity when there is none.
double median_gap(std::span<const double> a, std::span<const double> b, std::span<const std::uint64_t> labels,
                  std::uint64_t label);

}  // namespace vh::cards
