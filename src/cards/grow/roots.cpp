// Root placement: spots claimed by the strands that dip towards the head, the jittered root of
// every strand, and the matching of the remaining strands to free spots near their roots.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "cards/grow/growing.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "geometry/random/random.hpp"

namespace vh::grow {
namespace {

constexpr std::uint64_t kClaimSalt = 0xa2042dba6cbcaf9bull;
constexpr std::uint64_t kJitterSalt = 0xc42c5a1aa3820138ull;
constexpr std::uint64_t kMatchSalt = 0x204391a6fd59956full;

constexpr double kEntryAngle = 0.3490658503988659;      // 20 degrees
constexpr double kEntryAngleCurl = 0.17453292519943292;  // 10 degrees more for full curl
constexpr std::size_t kEntryBlock = 8192;  // strands whose entry lists are held at once
constexpr std::size_t kSpotCandidates = 64;
constexpr double kSpotReach2 = 0.000036;  // 6 mm
constexpr std::size_t kReachableSpots = 150;
constexpr double kStrandReach2 = 0.0009;  // 3 cm
constexpr double kAheadLimit = 0.003;

constexpr double kSqrt3Inverse = 0.5773502691896257;
constexpr double kTan35 = 0.7002075382097097;
constexpr double kTwoPi = 6.283185307179586;

double dot3(const P3& a, const P3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm3(const P3& a) noexcept { return std::sqrt(dot3(a, a)); }
P3 minus3(const P3& a, const P3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// A bounded k-nearest list per query, flat: query i owns slots [i * cap, i * cap + len[i]).
struct NearLists {
  vec<std::uint32_t> items;
  vec<std::uint8_t> len;
  std::size_t cap = 0;
  std::span<const std::uint32_t> of(std::size_t i) const noexcept { return {items.data() + i * cap, len[i]}; }
};

// For each of `count` queries, in parallel, the at most `cap` (<= 255) points of `rows` nearest to
// query(i) within squared distance `bound`, nearest first, keeping those for which keep(i, point).
// The queries go in the order of the tree's leaves, each search bounded by the one before it
// (kd_nearest_primed); every query still writes only its own slots.
template <class Query, class Keep>
NearLists near_lists(std::span<const P3> rows, const kd::KdTree& tree, std::size_t count, std::size_t cap,
                     double bound, Query&& query, Keep&& keep, const char* what) {
  NearLists out;
  out.cap = cap;
  check_allocation(count, cap * sizeof(std::uint32_t) + sizeof(P3) + 1, what);
  out.items.resize(count * cap);
  out.len.resize(count);
  vec<P3> queries(count);
  for (std::size_t i = 0; i < count; ++i) queries[i] = query(i);
  const vec<std::uint32_t> order = kd::visit_order(tree, std::span<const P3>(queries), true);
  const bool finite = kd::rows_finite(rows);
  par::for_ranges(count, [&](std::size_t lo, std::size_t hi) {
    vec<kd::KdNeighbour> room(cap);
    kd::KdPrevious previous;
    for (std::size_t r = lo; r < hi; ++r) {
      const std::size_t i = order.empty() ? r : order[r];
      std::size_t len = 0, kept = 0;
      kd::kd_nearest_primed(rows, finite, tree, queries[i], bound, room.data(), cap, len, previous);
      for (std::size_t j = 0; j < len; ++j)
        if (keep(i, room[j].point)) out.items[i * cap + kept++] = room[j].point;
      out.len[i] = static_cast<std::uint8_t>(kept);
    }
  }, 64);
  return out;
}

// Step 1: strands claim spots through their entry points; returns each strand's claimed spot
// (or -1) and drops the points before each claim's entry.
vec<std::int64_t> claim_spots(std::span<GrownStrand> strands, const SurfaceLookup& lookup,
                              const strands::HeadSpots& spots, double curl_amount, std::uint64_t seed) {
  const std::size_t n = strands.size(), ns = spots.positions.size();
  vec<std::int64_t> claimed(n, -1);
  const double angle = kEntryAngle + kEntryAngleCurl * curl_amount;

  // Entry candidates, strand after strand, found a block of strands at a time so that only one
  // block's lists are held beside the joined ones.
  vec<P3> entry;
  vec<std::uint32_t> owner;
  vec<std::uint32_t> cut_at;
  VH_ASSERT(n < std::numeric_limits<std::uint32_t>::max(), "strands are numbered in 32 bits");
  vec<std::span<const P3>> views;
  for (std::size_t lo = 0; lo < n; lo += kEntryBlock) {
    const std::size_t hi = std::min(n, lo + kEntryBlock);
    views.resize(hi - lo);
    for (std::size_t s = lo; s < hi; ++s) views[s - lo] = strands[s].points;
    const vec<vec<EntryPoint>> lists = surface_entry_points(lookup, views, angle);
    std::size_t total = entry.size();
    for (const auto& l : lists) total += l.size();
    VH_ASSERT(total < std::numeric_limits<std::uint32_t>::max(), "entry candidates are numbered in 32 bits");
    check_allocation(total, sizeof(P3) + 2 * sizeof(std::uint32_t), "entry candidates");
    for (std::size_t s = lo; s < hi; ++s)
      for (const EntryPoint& e : lists[s - lo]) {
        entry.push_back(e.point);
        owner.push_back(static_cast<std::uint32_t>(s));
        cut_at.push_back(static_cast<std::uint32_t>(e.index));
      }
  }
  if (entry.empty()) return claimed;
  const kd::KdTree tree = kd::kd_tree_new(std::span<const P3>(entry));

  // Every spot's candidates, nearest first.
  const NearLists near = near_lists(
      entry, tree, ns, std::min(kSpotCandidates, entry.size()), kSpotReach2,
      [&](std::size_t i) -> const P3& { return spots.positions[i]; }, [](std::size_t, std::uint32_t) { return true; },
      "spot candidates");

  // The spots in random order each claim the first candidate strand without a spot.
  std::uint64_t stream = rnd::mix64(seed + kClaimSalt);
  const vec<std::size_t> order = rnd::random_permutation(stream, ns);
  vec<std::uint32_t> cut(n, 0);
  for (const std::size_t spot : order)
    for (const std::uint32_t c : near.of(spot)) {
      const std::uint32_t s = owner[c];
      if (claimed[s] >= 0) continue;
      claimed[s] = static_cast<std::int64_t>(spot);
      cut[s] = cut_at[c];
      break;
    }

  // Claimed strands start at their entry.
  for (std::size_t s = 0; s < n; ++s) {
    if (cut[s] == 0) continue;
    GrownStrand& g = strands[s];
    VH_ASSERT(cut[s] + 4 <= g.points.size(), "a cut strand keeps four points");
    g.points.erase(g.points.begin(), g.points.begin() + cut[s]);
    const P3 d = minus3(g.points[1], g.points[0]);
    const double len = std::max(norm3(d), 1e-12);
    g.root_direction = {d[0] / len, d[1] / len, d[2] / len};
  }
  return claimed;
}

// Step 3: the unclaimed strands take free spots near their jittered points, in passes.
void match_spots(std::span<const GrownStrand> strands, const strands::HeadSpots& spots, std::span<const P3> jittered,
                 std::span<const std::int64_t> claimed, std::uint64_t seed, std::span<SurfacePoint> roots) {
  const std::size_t ns = spots.positions.size();
  vec<std::uint32_t> unclaimed;
  for (std::size_t s = 0; s < strands.size(); ++s)
    if (claimed[s] < 0) unclaimed.push_back(static_cast<std::uint32_t>(s));
  if (unclaimed.empty() || ns == 0) return;
  VH_ASSERT(ns < std::numeric_limits<std::uint32_t>::max(), "spots are numbered in 32 bits");

  const std::span<const P3> spot_points(spots.positions.data(), ns);
  const kd::KdTree tree = kd::kd_tree_new(spot_points);
  const std::size_t nu = unclaimed.size();
  const NearLists reach = near_lists(
      spot_points, tree, nu, std::min(kReachableSpots, ns), kStrandReach2,
      [&](std::size_t u) -> const P3& { return jittered[unclaimed[u]]; },
      [&](std::size_t u, std::uint32_t spot) {
        const GrownStrand& g = strands[unclaimed[u]];
        return dot3(minus3(spot_points[spot], g.points[0]), g.root_direction) < kAheadLimit;
      },
      "reachable spots");

  vec<std::uint8_t> free(ns, 1);
  for (const std::int64_t c : claimed)
    if (c >= 0) free[static_cast<std::size_t>(c)] = 0;
  vec<std::uint8_t> cursor(nu, 0);
  vec<std::uint32_t> waiting(nu);
  for (std::size_t u = 0; u < nu; ++u) waiting[u] = static_cast<std::uint32_t>(u);
  struct Proposal {
    std::uint32_t strand;  // position in `unclaimed`
    std::uint32_t spot;
  };
  vec<Proposal> proposals;
  vec<std::uint32_t> next;
  std::uint64_t stream = rnd::mix64(seed + kMatchSalt);
  while (!waiting.empty()) {
    proposals.clear();
    for (const std::uint32_t u : waiting) {
      const auto list = reach.of(u);
      std::size_t c = cursor[u];
      while (c < list.size() && free[list[c]] == 0) ++c;
      cursor[u] = static_cast<std::uint8_t>(c);
      if (c < list.size()) proposals.push_back({u, list[c]});
    }
    const vec<std::size_t> order = rnd::random_permutation(stream, proposals.size());
    vec<std::uint8_t> settled(proposals.size(), 0);
    for (const std::size_t i : order) {
      const Proposal& p = proposals[i];
      if (free[p.spot] == 0) continue;
      free[p.spot] = 0;
      roots[unclaimed[p.strand]] = {spots.positions[p.spot], spots.normals[p.spot]};
      settled[i] = 1;
    }
    next.clear();
    for (std::size_t i = 0; i < proposals.size(); ++i)
      if (settled[i] == 0) next.push_back(proposals[i].strand);
    waiting.swap(next);
  }
}

}  // namespace

Buf<SurfacePoint> place_roots(std::span<GrownStrand> strands, const SurfaceLookup& lookup,
                              const strands::HeadSpots* spots, double curl_amount, bool beard, std::uint64_t seed) {
  const std::size_t n = strands.size();
  VH_ASSERT(lookup.size() > 0, "roots need a head triangle");
  VH_ASSERT(spots == nullptr || spots->normals.size() == spots->positions.size(), "one normal per spot");

  // Step 1: claiming.
  vec<std::int64_t> claimed;
  if (spots != nullptr && spots->positions.size() > 0)
    claimed = claim_spots(strands, lookup, *spots, curl_amount, seed);
  else
    claimed.assign(n, -1);

  // Step 2: jitter, every strand drawing three numbers in strand order.
  vec<P3> first(n);
  for (std::size_t s = 0; s < n; ++s) {
    VH_ASSERT(!strands[s].points.empty(), "a grown strand has a point");
    first[s] = strands[s].points[0];
  }
  Buf<SurfacePoint> head = closest_surface_points(lookup, first);
  vec<P3> jittered(n);
  std::uint64_t stream = rnd::mix64(seed + kJitterSalt);
  for (std::size_t s = 0; s < n; ++s) {
    const double u1 = rnd::draw_uniform(stream);
    const double u2 = rnd::draw_uniform(stream);
    const double u3 = rnd::draw_uniform(stream);
    const P3& p0 = first[s];
    const double delta = norm3(minus3(p0, head[s].point));
    double spread, back;
    if (beard) {
      spread = (0.7 + 0.6 * u1) * delta / kSqrt3Inverse;
      back = spread;
    } else if (delta > 0.004) {
      spread = (0.7 + 0.6 * u1) * std::min(delta / kTan35, 0.03);
      back = spread;
    } else {
      spread = 0.008;
      back = 0.008 * u1;
    }
    const double z = (spread / 5.0) * std::sqrt(-2.0 * std::log(1.0 - u2)) * std::cos(kTwoPi * u3);
    const P3& d = strands[s].root_direction;
    const P3& e = strands[s].side_direction;
    for (int j = 0; j < 3; ++j) jittered[s][j] = (p0[j] - back * d[j]) + z * e[j];
  }
  head = Buf<SurfacePoint>();
  Buf<SurfacePoint> roots = closest_surface_points(lookup, jittered);

  if (spots != nullptr && spots->positions.size() > 0) {
    // Step 3: matching; step 4: the claimed spots.
    match_spots(strands, *spots, jittered, claimed, seed, std::span<SurfacePoint>(roots.data(), n));
    for (std::size_t s = 0; s < n; ++s)
      if (claimed[s] >= 0) {
        const auto spot = static_cast<std::size_t>(claimed[s]);
        roots[s] = {spots->positions[spot], spots->normals[spot]};
      }
  }
  return roots;
}

}  // namespace vh::grow
