// Mesh pieces by union-find: path halving, the smaller root kept on every join, so the root of
// every set is its smallest vertex and one ascending scan numbers the pieces.
#include "bind/pieces.hpp"

#include <limits>

#include "core/errors.hpp"

namespace vh::bind {
namespace {

template <class I>
inline I find_root(I* parent, I v) {
  while (parent[v] != v) {
    parent[v] = parent[parent[v]];
    v = parent[v];
  }
  return v;
}

// Joins the sets of u and w: the larger root's parent becomes the smaller root.
template <class I>
inline void union_vertices(I* parent, I u, I w) {
  const I ru = find_root(parent, u), rw = find_root(parent, w);
  if (ru == rw) return;
  if (ru < rw)
    parent[rw] = ru;
  else
    parent[ru] = rw;
}

template <class I, class Row>
std::optional<MeshPieces> pieces_with(std::uint64_t n, std::span<const Row> triangles) {
  const std::size_t count = static_cast<std::size_t>(n);
  vec<I> parent(count);
  for (std::size_t i = 0; i < count; ++i) parent[i] = static_cast<I>(i);
  I* p = parent.data();
  for (const Row& t : triangles) {
    // One read of each corner (the rows may be caller memory another thread writes): the
    // value tested against the count is the value used.
    const auto a = static_cast<std::uint64_t>(read_once(t[0])), b = static_cast<std::uint64_t>(read_once(t[1])),
               c = static_cast<std::uint64_t>(read_once(t[2]));
    if (a >= n || b >= n || c >= n) return std::nullopt;
    union_vertices<I>(p, static_cast<I>(a), static_cast<I>(b));
    union_vertices<I>(p, static_cast<I>(a), static_cast<I>(c));
  }
  // Every root is the smallest vertex of its set, so the scan meets it before the rest of
  // the set and its number is already there when the others ask for it.
  MeshPieces out(count);
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const I r = find_root(p, static_cast<I>(i));
    if (r == static_cast<I>(i)) {
      if (k == kMaxPieces) return std::nullopt;
      out[i] = static_cast<std::uint16_t>(k++);
    } else {
      out[i] = out[static_cast<std::size_t>(r)];
    }
  }
  return out;
}

template <class Row>
std::optional<MeshPieces> find_pieces(std::uint64_t vertex_count, std::span<const Row> triangles) {
  // Every triangle joins at most three sets into one, so at least vertex_count - 2t pieces
  // remain: a count that cannot succeed fails before anything is allocated.
  const std::uint64_t t = triangles.size();
  if (vertex_count > kMaxPieces && vertex_count - kMaxPieces > 2 * t) return std::nullopt;
  check_allocation(static_cast<std::size_t>(vertex_count), sizeof(std::uint64_t) + sizeof(std::uint16_t),
                   "The mesh has too many vertices");
  // Corners are 32-bit, so 32-bit parents serve every count up to 2^32.
  if (vertex_count <= std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1)
    return pieces_with<std::uint32_t, Row>(vertex_count, triangles);
  return pieces_with<std::uint64_t, Row>(vertex_count, triangles);
}

}  // namespace

std::optional<MeshPieces> find_mesh_pieces(std::uint64_t vertex_count, std::span<const Tri> triangles) {
  return find_pieces(vertex_count, triangles);
}

std::optional<MeshPieces> find_mesh_pieces(std::uint64_t vertex_count,
                                           std::span<const std::array<std::int64_t, 3>> triangles) {
  return find_pieces(vertex_count, triangles);
}

}  // namespace vh::bind
