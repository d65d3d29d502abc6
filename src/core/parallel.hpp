// The module's one worker pool (oneTBB, work stealing), started on the first parallel loop.
//
// Every loop writes into slots that belong to its index, so results never depend on the
// thread count or the scheduling. An exception thrown by a worker (an internal fault, already
// reported by that worker, or a user error) is carried back to the thread that started the
// loop and rethrown there.
//
// The thread count defaults to one per logical processor; VANTO_HAIRKIT_THREADS caps it.
//
// Fork: the pool's worker threads do not survive fork(), and the pool library cannot be used in
// a child whose parent had workers. So the pool library is only ever entered by the process's
// main thread and by couriers (threads of ours that start the loops of the other threads); before
// a fork the loops under way are let finish, new ones wait, the couriers end and the pool is
// stopped; parent and child then start a new pool on their next loop. When the pool cannot be
// stopped (the fork comes from another thread while the main thread is known to the pool), the
// child runs its loops on the calling thread: same results, one thread.
#pragma once
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace vh::par {

// The number of worker threads the pool may use (1 in a child that could not keep a pool).
std::size_t thread_count();
// Test hook: sets the thread limit for loops that start afterwards (0 = back to the default).
void set_thread_limit(std::size_t n);

namespace detail {

// How deep the current thread is inside the pool's loops: a loop started inside a loop body goes
// straight to the pool.
inline thread_local int t_depth = 0;

struct Depth {
  Depth() { ++t_depth; }
  ~Depth() { --t_depth; }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;
};

// A callable taken by reference.
class Job {
 public:
  template <class F>
  explicit Job(F& f) : self_(&f), call_([](void* p) { (*static_cast<F*>(p))(); }) {}
  void operator()() const { call_(self_); }

 private:
  void* self_;
  void (*call_)(void*);
};

// Runs `pooled`, which starts a loop of the pool library, from a thread allowed to enter it (this
// one or a courier); or runs `serial` on this thread where the pool cannot be used.
void run(const Job& pooled, const Job& serial);

}  // namespace detail

// Calls f(i) for every i in [0, n).
template <class F>
void for_each(std::size_t n, F&& f, std::size_t grain = 1) {
  if (n == 0) return;
  if (n == 1) {
    f(std::size_t{0});
    return;
  }
  auto pooled = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
      detail::Depth in_loop;
      for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
  };
  auto serial = [&] {
    for (std::size_t i = 0; i < n; ++i) f(i);
  };
  detail::run(detail::Job(pooled), detail::Job(serial));
}

// Calls f(begin, end) on pieces covering [0, n); pieces are chosen by the scheduler, so f
// must write only the slots of its own indices. Use this when a piece reuses scratch memory.
template <class F>
void for_ranges(std::size_t n, F&& f, std::size_t grain = 1) {
  if (n == 0) return;
  auto pooled = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
      detail::Depth in_loop;
      f(r.begin(), r.end());
    });
  };
  auto serial = [&] { f(std::size_t{0}, n); };
  detail::run(detail::Job(pooled), detail::Job(serial));
}

// Fixed pieces: [0, n) cut into ceil(n / chunk) pieces of `chunk` indices regardless of the
// thread count; f(piece, begin, end). For deterministic reductions: each piece writes its
// partial result into slot `piece`, and the caller combines the slots in order.
template <class F>
void for_chunks(std::size_t n, std::size_t chunk, F&& f) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  std::size_t pieces = (n + chunk - 1) / chunk;
  for_each(pieces, [&](std::size_t p) {
    std::size_t b = p * chunk;
    std::size_t e = b + chunk < n ? b + chunk : n;
    f(p, b, e);
  });
}

// Copies `bytes` bytes: blocks of 4 MiB and more by the pool in 1 MiB pieces (the pages a fresh
// block first-touches are then faulted in by several threads), smaller ones by one memcpy.
inline void copy(void* to, const void* from, std::size_t bytes) {
  constexpr std::size_t kPooled = std::size_t{4} << 20;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  if (bytes == 0) return;
  if (bytes < kPooled) {
    std::memcpy(to, from, bytes);
    return;
  }
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  for_chunks(bytes, kPiece, [&](std::size_t, std::size_t b, std::size_t e) { std::memcpy(d + b, s + b, e - b); });
}

// Runs the callables concurrently and returns when all are done.
template <class... F>
void invoke(F&&... f) {
  auto pooled = [&] {
    tbb::parallel_invoke([&f] {
      detail::Depth in_loop;
      f();
    }...);
  };
  auto serial = [&] { (f(), ...); };
  detail::run(detail::Job(pooled), detail::Job(serial));
}

// Runs `background` on the pool while the thread that starts the loop runs `foreground` itself
// (so a long serial foreground is never stolen into a worker's wait); returns when both are done.
// With one thread the background runs after the foreground.
template <class B, class F>
void alongside(B&& background, F&& foreground) {
  auto pooled = [&] {
    tbb::task_group g;
    g.run([&] {
      detail::Depth in_loop;
      background();
    });
    try {
      foreground();
    } catch (...) {
      g.wait();  // the background uses the caller's frames: let it finish, then pass the exception on
      throw;
    }
    g.wait();
  };
  auto serial = [&] {
    foreground();
    background();
  };
  detail::run(detail::Job(pooled), detail::Job(serial));
}

}  // namespace vh::par
