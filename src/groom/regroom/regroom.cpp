/*
 * Plans a regroom by pairing the groom's current strands, placed on the head, with a new strand
 * set. The pairs come from current strands whose roots lie within kMatchReach2 of a new strand's
 * first point and that have the same point count; each pair is costed by its summed squared point
 * distances. ChainBuilder keeps the longest chain of pairs that rises in both the new index and
 * the current index, at the lowest cost, and uses a Fenwick table of prefix best values with
 * reference-counted records. Each new strand left unmatched copies the count of the current strand
 * whose 24-coordinate shape key is nearest, and is resampled to it. The kept and added strands are
 * then put in a new order by priority, with the added ones placed at seeded random points among
 * the kept ones.
 */
#include "groom/regroom/regroom.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "format/build.hpp"
#include "format/container.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/random/random.hpp"
#include "strands/strands.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::regroom {

namespace {

// The match scans the new strands in at least kScanPieces pieces of kScanPiece strands or more.
constexpr std::size_t kScanPiece = 4096;
constexpr std::size_t kScanPieces = 8;

// Summed squared distances between two strands of equal point count, point after point.
double strand_cost(std::span<const P3> a, std::span<const P3> b) {
  // The sum runs in point order, so the same pair always gives the same bits; b needs at least a's
  // point count.
  double s = 0.0;
  for (std::size_t p = 0; p < a.size(); ++p) s = s + kd::distance2<3>(a[p].data(), b[p].data());
  return s;
}

// Calls visit with each current strand whose root is within squared reach kMatchReach2 of the
// query's first point and whose point count equals the query's, so strand_cost can pair their
// points one for one; the query must have a point.
template <class Visit>
void visit_near_roots(const kd::KdTree& tree, std::span<const P3> roots, std::span<const P3> query,
                      const StrandsView& current, Visit&& visit) {
  kd::kd_within(roots, tree, query[0], kMatchReach2, [&](std::uint32_t i) {
    if (current.counts[i] == query.size()) visit(i);
  });
}

// A key's root: its first three coordinates (the strand's first point).
P3 key_root(const kd::D24& k) { return {k[0], k[1], k[2]}; }

// Shape keys of strands without points are all NaN, so this test finds them.
bool finite_key(const kd::D24& k) {
  for (double v : k)
    if (!std::isfinite(v)) return false;
  return true;
}

// Roots within a squared bound of q, at most `cap` of them (false when there are more): the
// walk of kd_within, stopped early.
bool roots_within(std::span<const P3> roots, const kd::KdTree& tree, const P3& q, double bound, std::size_t cap,
                  vec<std::uint32_t>& out) {
  // The stack holds the far children still to visit, and node 0 is the root.
  out.clear();
  const kd::KdNode* nodes = tree.nodes.data();
  const std::uint32_t* idx = tree.indices.data();
  std::uint32_t stack[64];
  std::size_t top = 0;
  std::uint32_t node = 0;
  for (;;) {
    const kd::KdNode* nd = &nodes[node];
    while (!nd->is_leaf()) {
      const double diff = q[nd->axis] - nd->value;
      const std::uint32_t near = diff < 0 ? node + 1 : nd->right();
      const std::uint32_t far = diff < 0 ? nd->right() : node + 1;
      // A far child is visited only when the splitting plane lies within the bound, and a point
      // exactly at the bound counts as within it.
      if (bound >= diff * diff) stack[top++] = far;
      node = near;
      nd = &nodes[node];
    }
    for (std::uint32_t pos = nd->start(), e = nd->end(); pos < e; ++pos) {
      const std::uint32_t i = idx[pos];
      if (bound >= kd::distance2<3>(q.data(), roots[i].data())) {
        // On finding one more point than cap allows, the walk stops at once, with out holding cap
        // indices.
        if (out.size() == cap) return false;
        out.push_back(i);
      }
    }
    if (top == 0) return true;
    node = stack[--top];
  }
}

// Per query key the number of the nearest current key (smallest descriptor_distance24, ties to
// the lower number), as a 24-coordinate kd-tree search started at key 0 finds it.
//
// A key's distance is at least its root's distance (its first three terms, summed alike), so
// the nearest key lies among the roots no farther than the nearest key among the strands of
// the nearest few roots: most queries settle among a handful of roots. Queries with too many roots in that
// reach scan every key when they are few, else take the 24-coordinate tree, and so does every
// query when a key is not finite.
Buf<std::size_t> nearest_shapes(std::span<const kd::D24> keys, std::span<const kd::D24> queries) {
  // The hint search takes up to 8 roots, a reach with more than 512 roots gives up, and the full
  // scan allows up to 2^24 = 16 777 216 query-key pairs.
  constexpr std::size_t kRootCap = 512;
  constexpr std::size_t kHintRoots = 8;
  constexpr std::size_t kScanPairs = std::size_t(1) << 24;
  const std::size_t a = queries.size();
  bool all_finite = true;
  for (const kd::D24& k : keys) all_finite = all_finite && finite_key(k);
  vec<P3> roots(keys.size());
  for (std::size_t u = 0; u < keys.size(); ++u) roots[u] = key_root(keys[u]);
  const kd::KdTree root_tree = kd::kd_tree_new(std::span<const P3>(roots));
  Buf<std::size_t> out(a);
  Buf<std::uint8_t> open(a);
  par::for_ranges(
      a,
      [&](std::size_t b, std::size_t e) {
        vec<std::uint32_t> near;
        for (std::size_t l = b; l < e; ++l) {
          // A query stays open unless the first pass settles it.
          open[l] = 1;
          // Non-finite keys leave the query open with out unset; the later pass gives it hint 0.
          if (!all_finite || !finite_key(queries[l])) continue;
          const P3 q = key_root(queries[l]);
          // The first bound: the nearest key among the strands of the nearest few roots.
          kd::KdNeighbour list[kHintRoots];
          std::size_t len = 0;
          // len can be below kHintRoots when there are fewer keys; at least one key is needed,
          // because list[0] is read.
          kd::kd_nearest(std::span<const P3>(roots), root_tree, q, std::numeric_limits<double>::infinity(), list,
                         kHintRoots, len);
          std::size_t hint = list[0].point;
          // reach bounds the roots worth checking, because a key closer than reach must have a
          // root within reach.
          double reach = kd::descriptor_distance24(queries[l], keys[hint]);
          for (std::size_t k = 1; k < len; ++k) {
            const double d = kd::descriptor_distance24(queries[l], keys[list[k].point]);
            if (d < reach || (d == reach && list[k].point < hint)) {
              hint = list[k].point;
              reach = d;
            }
          }
          // When more than kRootCap roots lie within reach, the query stays open and its best hint
          // becomes the starting point of the tree search.
          if (!roots_within(roots, root_tree, q, reach, kRootCap, near)) {
            out[l] = hint;  // the tree search starts from it
            continue;
          }
          std::size_t best = hint;
          double best_d = reach;
          // near includes the hint itself; on equal distance the lower key number wins, as in the
          // tree search.
          for (std::uint32_t i : near) {
            const double d = kd::descriptor_distance24(queries[l], keys[i]);
            if (d < best_d || (d == best_d && i < best)) {
              best = i;
              best_d = d;
            }
          }
          out[l] = best;
          open[l] = 0;
        }
      },
      16);
  vec<std::size_t> rest;
  for (std::size_t l = 0; l < a; ++l)
    if (open[l]) rest.push_back(l);
  if (rest.empty()) return out;
  // A few crowded queries scan every key (the same answer, without building the tree).
  bool scan = all_finite && rest.size() * keys.size() <= kScanPairs;
  for (std::size_t l : rest) scan = scan && finite_key(queries[l]);
  if (scan) {
    par::for_each(rest.size(), [&](std::size_t r) {
      const std::size_t l = rest[r];
      // Because the comparison is strict, the lower key number stays on ties.
      std::size_t best = 0;
      double best_d = kd::descriptor_distance24(queries[l], keys[0]);
      for (std::size_t i = 1; i < keys.size(); ++i) {
        const double d = kd::descriptor_distance24(queries[l], keys[i]);
        if (d < best_d) {
          best = i;
          best_d = d;
        }
      }
      out[l] = best;
    });
    return out;
  }
  const kd::KdTree key_tree = kd::kd_tree_new(keys);
  Buf<kd::D24> rest_queries(rest.size());
  vec<std::size_t> hints(rest.size());
  for (std::size_t r = 0; r < rest.size(); ++r) {
    rest_queries[r] = queries[rest[r]];
    // When a key is not finite, every open query starts from key 0.
    hints[r] = (all_finite && finite_key(queries[rest[r]])) ? out[rest[r]] : 0;
  }
  const Buf<std::size_t> found = kd::kd_nearest_hinted_batch(keys, key_tree, rest_queries, hints);
  for (std::size_t r = 0; r < rest.size(); ++r) out[rest[r]] = found[r];
  return out;
}

}  // namespace

// Appends each reachable current strand of equal count together with its cost, in the order the
// root tree visits them.
void near_root_candidates(const kd::KdTree& tree, std::span<const P3> roots, std::span<const P3> query,
                          const StrandsView& current, vec<Candidate>& out) {
  visit_near_roots(tree, roots, query, current,
                   [&](std::uint32_t i) { out.push_back({i, strand_cost(query, current.strand(i))}); });
}

namespace {

// The scan of new strands [first, last) into `scan` (sized for every new strand).
void scan_candidates(const kd::KdTree& tree, std::span<const P3> roots, const StrandsView& fresh,
                     const StrandsView& current, CandidateScan& scan, std::size_t first, std::size_t last) {
  // Each new strand writes only its own count and slots, so strands run in parallel; only the
  // first kInlineCandidates candidates are stored, but n counts them all.
  par::for_each(
      last - first,
      [&](std::size_t k) {
        const std::size_t j = first + k;
        std::size_t n = 0;
        const std::span<const P3> q = fresh.strand(j);
        visit_near_roots(tree, roots, q, current, [&](std::uint32_t i) {
          if (n < kInlineCandidates) scan.first[j][n] = {i, strand_cost(q, current.strand(i))};
          ++n;
        });
        scan.counts[j] = n;
      },
      64);
}

}  // namespace

CandidateScan candidate_scan(const kd::KdTree& tree, std::span<const P3> roots, const StrandsView& fresh,
                             const StrandsView& current) {
  CandidateScan scan;
  scan.counts.assign(fresh.counts.size(), 0);
  scan.first.resize(fresh.counts.size());
  // With no current roots, every new strand has zero candidates.
  if (tree.empty()) return scan;
  scan_candidates(tree, roots, fresh, current, scan, 0, scan.counts.size());
  return scan;
}

// Lays the candidates of new strands [first, last) end to end: counts of 2, 0 and 3 give offsets
// 0, 2, 2, 5. A strand with more candidates than the inline slots walks its roots again, in the
// same order as the scan.
CandidateBlock match_candidates_job(const kd::KdTree& tree, std::span<const P3> roots, const StrandsView& fresh,
                                    const StrandsView& current, const CandidateScan& scan, std::size_t first,
                                    std::size_t last) {
  CandidateBlock block;
  block.first = first;
  block.offsets.resize(last - first + 1);
  std::size_t run = 0;
  for (std::size_t j = first; j < last; ++j) {
    block.offsets[j - first] = run;
    run += scan.counts[j];
  }
  block.offsets[last - first] = run;
  block.items.resize(run);
  if (run == 0) return block;
  par::for_each(
      last - first,
      [&](std::size_t k) {
        const std::size_t j = first + k, n = scan.counts[j];
        Candidate* at = block.items.data() + block.offsets[k];
        // Strands that fit inline are copied; longer ones are costed again, one strand per task.
        if (n <= kInlineCandidates) {
          std::copy_n(scan.first[j].begin(), n, at);
          return;
        }
        Candidate* end = at + n;
        const std::span<const P3> q = fresh.strand(j);
        visit_near_roots(tree, roots, q, current, [&](std::uint32_t i) {
          VH_ASSERT(at < end, "candidate count changed between passes");
          *at++ = {i, strand_cost(q, current.strand(i))};
        });
        VH_ASSERT(at == end, "candidate count changed between passes");
      },
      1);
  return block;
}

// --- the chain -------------------------------------------------------------------------------

ChainBuilder::ChainBuilder(std::size_t current_count) : table_(current_count + 1) {}

// A record starts with no references of its own, and its holders retain it; it retains its
// predecessor, and reuses a freed slot when one exists.
std::int64_t ChainBuilder::new_record(std::size_t fresh, std::uint32_t current, std::int64_t pred) {
  retain(pred);
  Record r{fresh, current, 0, pred};
  if (!free_.empty()) {
    const std::int64_t at = free_.back();
    free_.pop_back();
    records_[static_cast<std::size_t>(at)] = r;
    return at;
  }
  records_.push_back(r);
  return static_cast<std::int64_t>(records_.size() - 1);
}

// Drops one reference; a record nobody holds any more goes back to the free list and lets go
// of its predecessor (so only the records a chain can still reach stay).
void ChainBuilder::release(std::int64_t r) {
  // Releasing walks back along the chain for as long as each predecessor loses its last holder.
  while (r >= 0) {
    Record& rec = records_[static_cast<std::size_t>(r)];
    VH_ASSERT(rec.refs > 0, "chain record released twice");
    if (--rec.refs != 0) return;
    free_.push_back(r);
    r = rec.pred;
  }
}

// Each new strand is fed in order. A candidate for current index c extends the best chain that
// ends at a current index below c (the lookup starts at pos = c), and then offers its own chain at
// positions c+1 and up. Longer chains win, and on equal length the lower cost wins.
void ChainBuilder::add_block(const CandidateBlock& block) {
  const std::size_t size = table_.size() - 1;
  for (std::size_t k = 0; k + 1 < block.offsets.size(); ++k) {
    const std::size_t j = block.first + k;
    const std::span<const Candidate> cands(block.items.data() + block.offsets[k],
                                           block.offsets[k + 1] - block.offsets[k]);
    if (cands.empty()) continue;
    // Every lookup before any write, so a chain holds this new strand at most once.
    noted_.resize(cands.size());
    for (std::size_t c = 0; c < cands.size(); ++c) {
      const Entry* choice = nullptr;
      // ~pos + 1 is pos's lowest set bit, so pos 6 visits 6, then 4, then stops at 0: the prefix
      // of current indices 0 to 5.
      for (std::size_t pos = cands[c].current; pos > 0; pos -= pos & (~pos + 1)) {
        const Entry& e = table_[pos];
        if (e.length == 0) continue;
        if (choice == nullptr || e.length > choice->length || (e.length == choice->length && e.cost < choice->cost))
          choice = &e;
      }
      Noted& nt = noted_[c];
      if (choice) {
        nt = {choice->length + 1, choice->cost + cands[c].cost, choice->record, -1};
        retain(choice->record);  // held until this strand's writes are done
      } else {
        nt = {1, cands[c].cost, -1, -1};
      }
    }
    for (std::size_t c = 0; c < cands.size(); ++c) {
      Noted& nt = noted_[c];
      auto take = [&](Entry& e) {
        // The record is made once per candidate and shared by every entry it takes.
        if (nt.record < 0) nt.record = new_record(j, cands[c].current, nt.pred);
        retain(nt.record);
        release(e.record);
        e = {nt.length, nt.cost, nt.record};
      };
      // For current 2 the update visits positions 3, 4, 8 and so on, up to the table size.
      for (std::size_t pos = std::size_t(cands[c].current) + 1; pos <= size; pos += pos & (~pos + 1)) {
        Entry& e = table_[pos];
        if (e.length == 0 || e.length < nt.length || (e.length == nt.length && e.cost > nt.cost)) take(e);
      }
      if (best_.length == 0 || nt.length > best_.length || (nt.length == best_.length && nt.cost < best_.cost))
        take(best_);
    }
    // Drops the references taken during the lookups, now that every write for this strand is done.
    for (const Noted& nt : noted_) release(nt.pred);
  }
}

// Walks the best chain back from its last pair and writes the match in both directions; an index
// left unmatched keeps -1.
ChainBuilder::Result ChainBuilder::finish(std::size_t new_count) const {
  Result out;
  out.new_match.assign(new_count, -1);
  out.current_match.assign(table_.size() - 1, -1);
  out.length = best_.length;
  out.cost = best_.cost;
  for (std::int64_t r = best_.record; r >= 0;) {
    const Record& rec = records_[static_cast<std::size_t>(r)];
    out.new_match[rec.fresh] = rec.current;
    out.current_match[rec.current] = static_cast<std::int64_t>(rec.fresh);
    r = rec.pred;
  }
  return out;
}

// --- shapes and order ------------------------------------------------------------------------

Buf<kd::D24> strand_shape_keys(std::span<const P3> points, std::span<const std::size_t> counts) {
  const vec<std::span<const P3>> views = strands::strand_slices(points, counts);
  Buf<kd::D24> keys(counts.size());
  VH_ASSERT(views.size() == keys.size(), "every strand has its points");
  par::for_ranges(
      keys.size(),
      [&](std::size_t b, std::size_t e) {
        vec<double> scratch;
        std::array<P3, kShapePoints> rows;
        for (std::size_t i = b; i < e; ++i) {
          // NaN keys are never nearest, and they send a query to the later pass.
          if (views[i].empty()) {  // no shape: a key that is never nearest
            keys[i].fill(std::numeric_limits<double>::quiet_NaN());
            continue;
          }
          // The strand is resampled to kShapePoints points, and their coordinates in order form
          // the key.
          strands::resample_worker(views[i], rows, scratch);
          for (std::size_t p = 0; p < kShapePoints; ++p)
            for (std::size_t d = 0; d < 3; ++d) keys[i][3 * p + d] = rows[p][d];
        }
      },
      256);
  return keys;
}

ChainBuilder::Result match_strands(const StrandsView& cur, const StrandsView& fresh) {
  const std::size_t total = cur.counts.size(), n = fresh.counts.size();
  // A strand without points has no root: a NaN root is never within reach.
  vec<P3> roots(total);
  for (std::size_t i = 0; i < total; ++i) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    roots[i] = cur.counts[i] > 0 ? cur.points[cur.offsets[i]] : P3{nan, nan, nan};
  }
  const kd::KdTree tree = kd::kd_tree_new(std::span<const P3>(roots));
  CandidateScan scan;
  scan.counts.assign(n, 0);
  scan.first.resize(n);
  // ncand aliases scan.counts, which the scan fills piece by piece ahead of the chain.
  const vec<std::size_t>& ncand = scan.counts;
  ChainBuilder chain(total);
  // The new strands in pieces: while the chain takes one piece's candidates (in new-strand order,
  // blocks inside the piece), the pool scans the next. Where the blocks end does not change
  // what the chain is fed.
  const auto chain_piece = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t first = lo; first < hi;) {
      std::size_t last = first + 1, run = ncand[first];
      while (last < hi && run + ncand[last] <= kCandidateBlock) run += ncand[last++];
      if (run > 0) chain.add_block(match_candidates_job(tree, roots, fresh, cur, scan, first, last));
      first = last;
    }
  };
  if (!tree.empty() && n > 0) {
    // piece is max(4096, ceil(n/8)): n = 100 000 gives 12 500, and n = 10 000 gives 4096, which
    // makes three pieces.
    const std::size_t piece = std::max(kScanPiece, (n + kScanPieces - 1) / kScanPieces);
    // The first piece is scanned alone. Each round then scans [hi, next) while the chain reads
    // [lo, hi); the ranges are disjoint, and the last round's scan is empty.
    scan_candidates(tree, roots, fresh, cur, scan, 0, std::min(piece, n));
    for (std::size_t lo = 0; lo < n; lo += piece) {
      const std::size_t hi = std::min(lo + piece, n), next = std::min(hi + piece, n);
      par::alongside([&] { scan_candidates(tree, roots, fresh, cur, scan, hi, next); },
                     [&] { chain_piece(lo, hi); });
    }
  }
  return chain.finish(n);
}

AddedStrands added_strands(const StrandsView& cur, const StrandsView& fresh, std::span<const std::size_t> added) {
  AddedStrands out;
  const std::size_t a = added.size();
  if (a == 0) return out;
  // Sources among the current strands that have points (in index order, so ties still go to
  // the lower current index).
  vec<std::uint32_t> usable;
  for (std::size_t i = 0; i < cur.counts.size(); ++i)
    if (cur.counts[i] > 0) usable.push_back(static_cast<std::uint32_t>(i));
  // Unmatched strands need a current strand with points to copy.
  if (usable.empty()) value_error(kNothingToCopyText);
  vec<std::size_t> own_counts(a), own_offsets(a);
  std::size_t own_total = 0;
  for (std::size_t l = 0; l < a; ++l) {
    own_counts[l] = fresh.counts[added[l]];
    own_offsets[l] = own_total;
    own_total += own_counts[l];
  }
  Buf<P3> own(own_total);
  par::for_each(
      a,
      [&](std::size_t l) {
        const auto s = fresh.strand(added[l]);
        std::copy(s.begin(), s.end(), own.begin() + own_offsets[l]);
      },
      256);
  const Buf<kd::D24> all_keys = strand_shape_keys(cur.points, cur.counts);
  Buf<kd::D24> current_keys(usable.size());
  // current_keys is indexed by position in usable, and usable maps each nearest result back to a
  // current index.
  for (std::size_t u = 0; u < usable.size(); ++u) current_keys[u] = all_keys[usable[u]];
  const Buf<kd::D24> added_keys = strand_shape_keys(own, own_counts);
  const Buf<std::size_t> nearest = nearest_shapes(current_keys, added_keys);
  out.source.resize(a);
  out.target.resize(a);
  for (std::size_t l = 0; l < a; ++l) {
    out.source[l] = usable[nearest[l]];
    out.target[l] = cur.counts[out.source[l]];
  }
  out.offsets = prefix_offsets(std::span<const std::size_t>(out.target));
  // Strands that already have their source's count keep their own points and are not resampled.
  vec<std::size_t> resample_targets(a);
  // A target of 0 marks a strand that is copied as it is: 12 own points with a 12-point source are
  // copied, while 9 points with a 12-point source are resampled to 12. The offsets into resampled
  // are taken over these targets.
  for (std::size_t l = 0; l < a; ++l) resample_targets[l] = own_counts[l] == out.target[l] ? 0 : out.target[l];
  Buf<P3> resampled = strands::strand_resample_run(own, own_counts, resample_targets);
  const vec<std::size_t> resampled_offsets = prefix_offsets(std::span<const std::size_t>(resample_targets));
  std::size_t sum = 0;
  for (std::size_t t : out.target) sum += t;
  out.points.resize(sum);
  par::for_each(
      a,
      [&](std::size_t l) {
        P3* to = out.points.begin() + out.offsets[l];
        if (resample_targets[l] == 0)
          std::copy_n(own.begin() + own_offsets[l], own_counts[l], to);
        else
          std::copy_n(resampled.begin() + resampled_offsets[l], out.target[l], to);
      },
      256);
  return out;
}

// The sort is stable, so indices of equal priority keep their given order.
vec<std::size_t> order_by_priority(std::span<const double> priority) {
  vec<std::size_t> by(priority.size());
  for (std::size_t p = 0; p < by.size(); ++p) by[p] = p;
  // Already in order (a regroom that adds no strand): the stable order is the given one.
  bool sorted = true;
  for (std::size_t p = 1; p < priority.size() && sorted; ++p) sorted = !total_less(priority[p], priority[p - 1]);
  if (sorted) return by;
  std::stable_sort(by.begin(), by.end(),
                   [&](std::size_t x, std::size_t y) { return total_less(priority[x], priority[y]); });
  return by;
}

std::span<const P3> regroom_strand_points(const RegroomPlan& plan, const OrderPair& pair) {
  // A kept strand takes its matched new strand's points, and an added one its resampled copy.
  if (pair.kind == 0) {
    const std::int64_t j = plan.current_match[pair.index];
    VH_ASSERT(j >= 0, "a kept strand without its new strand");
    return plan.fresh().strand(static_cast<std::size_t>(j));
  }
  return std::span<const P3>(plan.added_points).subspan(plan.added_offsets[pair.index], plan.added_target[pair.index]);
}

RegroomPlan regroom_plan(const guided::GuidedGroom& groom, std::span<const P3> points,
                         std::span<const std::uint64_t> counts, std::span<const P3> head_points,
                         std::uint64_t lod_count, std::uint64_t seed) {
  // Checks: the groom's kind and the strands before the head is used.
  if (groom.complex_structure) value_error(kComplexStructureText);
  for (std::uint64_t c : counts)
    if (c < 2) value_error(kTooFewPointsText);
  if (counts.empty()) value_error(kNoStrandsText);
  if (groom.mesh_driven && (lod_count == 0 || lod_count > format::kMaxBindLevels)) value_error(format::kLodCountText);

  RegroomPlan plan;
  // Current strands on head level 0.
  guided::HeadStrands current = guided::head_strands(groom, head_points);
  // The current numbering puts the skin strands first and the follow strands after them.
  plan.skin = groom.counts.size();
  plan.follow = groom.follow.strand_count();
  const std::size_t total = plan.skin + plan.follow;
  VH_ASSERT(current.counts.size() == total, "head strands and the groom disagree");
  VH_ASSERT(total < std::numeric_limits<std::uint32_t>::max(), "too many current strands");
  plan.current_points = std::move(current.points);
  plan.current_uvs = std::move(current.uvs);
  plan.current_guides_on_head = std::move(current.guide_translations);
  plan.current_counts.assign(current.counts.begin(), current.counts.end());
  plan.current_offsets = prefix_offsets(std::span<const std::size_t>(plan.current_counts));
  plan.new_points = points;
  plan.new_counts.assign(counts.begin(), counts.end());
  plan.new_offsets = prefix_offsets(std::span<const std::size_t>(plan.new_counts));
  const std::size_t n = plan.new_counts.size();

  // Records and render order.
  plan.skin_records = format::stream_records(groom.groom.resource, 452);
  plan.follow_records = format::stream_records(groom.groom.resource, 468);
  VH_ASSERT(plan.skin_records.size() >= plan.skin && plan.follow_records.size() >= plan.follow,
            "a strand without its record");
  plan.render_keys.resize(total);
  for (std::size_t i = 0; i < total; ++i)
    plan.render_keys[i] = (i < plan.skin ? plan.skin_records[i][0] : plan.follow_records[i - plan.skin][0]) >> 8;
  plan.render_order.resize(total);
  for (std::size_t i = 0; i < total; ++i) plan.render_order[i] = static_cast<std::uint32_t>(i);
  // The sort is stable, so strands with equal keys keep their current order.
  std::stable_sort(plan.render_order.begin(), plan.render_order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return plan.render_keys[a] < plan.render_keys[b]; });
  plan.render_position.resize(total);
  // render_position is the inverse of render_order.
  for (std::size_t r = 0; r < total; ++r) plan.render_position[plan.render_order[r]] = static_cast<std::uint32_t>(r);

  // Matching.
  const StrandsView cur = plan.current();
  const StrandsView fresh = plan.fresh();
  ChainBuilder::Result matched = match_strands(cur, fresh);
  plan.new_match = std::move(matched.new_match);
  plan.current_match = std::move(matched.current_match);
  plan.chain_length = matched.length;
  plan.chain_cost = matched.cost;
  for (std::size_t j = 0; j < n; ++j)
    if (plan.new_match[j] < 0) plan.added.push_back(j);
  for (std::size_t i = 0; i < total; ++i)
    if (plan.current_match[i] < 0) ++plan.removed;
  const std::size_t kept = total - plan.removed;
  const std::size_t a = plan.added.size();

  // Added strands: sources by nearest shape, resampled to the source's count.
  AddedStrands added = added_strands(cur, fresh, plan.added);
  plan.added_source = std::move(added.source);
  plan.added_target = std::move(added.target);
  plan.added_offsets = std::move(added.offsets);
  plan.added_points = std::move(added.points);

  // The new strand order.
  plan.order.reserve(n);
  plan.priority.reserve(n);
  std::size_t k = 0;
  for (std::uint32_t i : plan.render_order) {
    if (plan.current_match[i] < 0) continue;
    plan.order.push_back({0, i});
    // Kept strands get priorities 0.5, 1.5, 2.5 and so on, in render order.
    plan.priority.push_back(static_cast<double>(k++) + 0.5);
  }
  std::uint64_t state = rnd::mix64(seed + kPlacementSeedKey);
  for (std::size_t l = 0; l < a; ++l) {
    plan.order.push_back({1, l});
    // An added strand's draw is scaled by the kept count: with 10 kept strands, a draw of 0.37
    // gives 3.7, which falls between the kept strands at 3.5 and 4.5.
    plan.priority.push_back(rnd::draw_uniform(state) * static_cast<double>(kept));
  }
  const vec<std::size_t> by = order_by_priority(plan.priority);
  vec<OrderPair> order(n);
  vec<double> priority(n);
  for (std::size_t p = 0; p < n; ++p) {
    order[p] = plan.order[by[p]];
    priority[p] = plan.priority[by[p]];
  }
  plan.order = std::move(order);
  plan.priority = std::move(priority);
  plan.source.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    const OrderPair& q = plan.order[p];
    // A kept strand's source is its own current index, and an added one's is its copied strand;
    // sources below plan.skin go to skin_list, and the others go to moving_list.
    plan.source[p] = q.kind == 0 ? static_cast<std::uint32_t>(q.index) : plan.added_source[q.index];
    (plan.source[p] < plan.skin ? plan.skin_list : plan.moving_list).push_back(p);
  }
  plan.unchanged.assign(total, 1);
  return plan;
}

}  // namespace vh::regroom
