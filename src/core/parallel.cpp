#include "core/parallel.hpp"

#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vh::par {
namespace {

enum Mode : int {
  kStopped = 0,  // no pool: the next loop starts one
  kRunning = 1,
  kSerial = 2,  // a forked child whose parent's pool could not be stopped: loops run on the caller
};

// The pool's settings and its scheduler handle. The fork handler holds the mutex across fork().
std::mutex g_mutex;
std::unique_ptr<tbb::global_control> g_control;
tbb::task_scheduler_handle g_handle;
std::size_t g_threads = 0;  // 0: not chosen yet
bool g_handlers = false;
bool g_fork_stopped = false;  // set by the fork handler: the pool was stopped before this fork
bool g_fork_skipped = false;  // set by the fork handler: a loop body forked; nothing was touched
std::atomic<int> g_mode{kStopped};

// Outer loops under way, and whether a fork is waiting for them to end (new ones then wait).
std::atomic<int> g_running{0};
std::atomic<bool> g_holding{false};

// Whether this thread may enter the pool library itself: the process's main thread may; every
// other thread hands its loops to a courier.
thread_local int t_main = -1;

bool on_main_thread() {
  if (t_main < 0) t_main = gettid() == getpid() ? 1 : 0;
  return t_main == 1;
}

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Waits until `a` differs from `old`: a spin of up to `spin` (the loops of one call tend to follow
// each other closely), then the futex.
void wait_change(const std::atomic<std::uint32_t>& a, std::uint32_t old, std::chrono::nanoseconds spin) {
  const auto until = std::chrono::steady_clock::now() + spin;
  for (int i = 1;; ++i) {
    if (a.load(std::memory_order_acquire) != old) return;
    pause();
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  while (a.load(std::memory_order_acquire) == old) a.wait(old, std::memory_order_acquire);
}

constexpr std::chrono::nanoseconds kCourierSpin{50'000};
constexpr std::chrono::nanoseconds kCallerSpin{10'000};
// More threads than this starting loops at once: the others run theirs on their own thread.
constexpr std::size_t kMaxCouriers = 256;

// A thread of ours that starts the loops of one other thread at a time.
struct Courier {
  std::atomic<std::uint32_t> posted{0};
  std::atomic<std::uint32_t> finished{0};
  const detail::Job* job = nullptr;
  std::exception_ptr error;
  bool quit = false;
  std::thread thread;
};

struct Couriers {
  std::mutex mutex;
  std::vector<std::unique_ptr<Courier>> all;
  std::vector<Courier*> idle;
};

// Never destroyed: couriers may still wait for work when the process exits.
Couriers& couriers() {
  static Couriers* c = new Couriers;
  return *c;
}

void serve(Courier* c) {
  std::uint32_t seen = 0;
  for (;;) {
    wait_change(c->posted, seen, kCourierSpin);
    seen = c->posted.load(std::memory_order_acquire);
    if (c->quit) return;
    {
      detail::Depth in_loop;
      try {
        (*c->job)();
      } catch (...) {
        c->error = std::current_exception();
      }
    }
    c->finished.store(seen, std::memory_order_release);
    c->finished.notify_one();
  }
}

// An idle courier, or a new one; nullptr when there are too many or no thread can be made.
Courier* take_courier() {
  Couriers& cs = couriers();
  std::lock_guard<std::mutex> lock(cs.mutex);
  if (!cs.idle.empty()) {
    Courier* c = cs.idle.back();
    cs.idle.pop_back();
    return c;
  }
  if (cs.all.size() >= kMaxCouriers) return nullptr;
  try {
    auto c = std::make_unique<Courier>();
    c->thread = std::thread(serve, c.get());
    cs.all.push_back(std::move(c));
    return cs.all.back().get();
  } catch (const std::system_error&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void give_back(Courier* c) {
  Couriers& cs = couriers();
  std::lock_guard<std::mutex> lock(cs.mutex);
  cs.idle.push_back(c);
}

// Ends every courier (all are idle: no loop is under way) and waits for their threads.
void end_couriers() {
  Couriers& cs = couriers();
  std::lock_guard<std::mutex> lock(cs.mutex);
  for (auto& c : cs.all) {
    c->quit = true;
    c->posted.fetch_add(1, std::memory_order_release);
    c->posted.notify_one();
  }
  for (auto& c : cs.all) c->thread.join();
  cs.all.clear();
  cs.idle.clear();
}

std::size_t default_threads() {
  std::size_t hw = static_cast<std::size_t>(tbb::info::default_concurrency());
  if (hw == 0) hw = 1;
  if (const char* v = std::getenv("VANTO_HAIRKIT_THREADS")) {
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (end != v && n >= 1) return static_cast<std::size_t>(n) < hw ? static_cast<std::size_t>(n) : hw;
  }
  return hw;
}

// The thread limit, chosen from the environment on first use (g_mutex held).
std::size_t threads_locked() {
  if (g_threads == 0) g_threads = default_threads();
  return g_threads;
}

void set_limit_locked(std::size_t n) {
  g_control.reset();
  g_control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
}

// Before fork(): let the loops under way end, hold new ones, end the couriers and stop the pool
// (waiting for its workers to end). The mutex stays locked until after the fork.
void before_fork() {
  if (detail::t_depth > 0) {  // a loop body forking: leave everything as it is
    g_fork_skipped = true;
    return;
  }
  g_holding.store(true, std::memory_order_seq_cst);
  for (int a; (a = g_running.load(std::memory_order_seq_cst)) != 0;) g_running.wait(a, std::memory_order_seq_cst);
  g_mutex.lock();
  end_couriers();
  g_fork_stopped = true;
  if (g_mode.load(std::memory_order_relaxed) == kRunning) {
    // Fails when another thread still holds a place in the pool (the main thread, when the fork
    // comes from another one); the handle is empty either way.
    g_fork_stopped = tbb::finalize(g_handle, std::nothrow);
    if (g_fork_stopped) g_mode.store(kStopped, std::memory_order_relaxed);
  }
}

void release_hold() {
  g_holding.store(false, std::memory_order_seq_cst);
  g_holding.notify_all();
}

void after_fork_parent() {
  if (g_fork_skipped) {
    g_fork_skipped = false;
    return;
  }
  // The pool goes on when it could not be stopped; a new handle keeps it stoppable.
  if (g_mode.load(std::memory_order_relaxed) == kRunning) g_handle = tbb::task_scheduler_handle{tbb::attach{}};
  g_mutex.unlock();
  release_hold();
}

void after_fork_child() {
  if (g_fork_skipped) {
    g_fork_skipped = false;
    return;
  }
  t_main = 1;  // the forking thread is the child's only thread
  // A pool that could not be stopped left the library with workers that do not exist here.
  if (!g_fork_stopped) g_mode.store(kSerial, std::memory_order_relaxed);
  g_running.store(0, std::memory_order_relaxed);  // counts of held threads, which are not here
  g_mutex.unlock();
  release_hold();
}

// Starts the pool when there is none; false where loops must run on the caller.
bool start_pool() {
  const int mode = g_mode.load(std::memory_order_acquire);
  if (mode != kStopped) return mode == kRunning;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (const int now = g_mode.load(std::memory_order_relaxed); now != kStopped) return now == kRunning;
  if (!g_control) set_limit_locked(threads_locked());
  if (!g_handlers) {
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    g_handlers = true;
  }
  g_handle = tbb::task_scheduler_handle{tbb::attach{}};
  g_mode.store(kRunning, std::memory_order_release);
  return true;
}

// Counts an outer loop as under way for its lifetime; waits first while a fork is prepared.
class Outer {
 public:
  Outer() {
    for (;;) {
      g_running.fetch_add(1, std::memory_order_seq_cst);
      if (!g_holding.load(std::memory_order_seq_cst)) return;
      leave();
      g_holding.wait(true, std::memory_order_seq_cst);
    }
  }
  ~Outer() { leave(); }
  Outer(const Outer&) = delete;
  Outer& operator=(const Outer&) = delete;

 private:
  static void leave() {
    if (g_running.fetch_sub(1, std::memory_order_seq_cst) == 1 && g_holding.load(std::memory_order_seq_cst))
      g_running.notify_all();
  }
};

void run_serial(const detail::Job& serial) {
  detail::Depth in_loop;
  serial();
}

}  // namespace

namespace detail {

void run(const Job& pooled, const Job& serial) {
  if (t_depth > 0) {
    // Inside a loop body: the outer loop holds the pool (or runs serially).
    if (g_mode.load(std::memory_order_relaxed) == kSerial)
      serial();
    else
      pooled();
    return;
  }
  Outer outer;
  if (!start_pool()) return run_serial(serial);
  if (on_main_thread()) {
    Depth in_loop;
    pooled();
    return;
  }
  Courier* c = take_courier();
  if (c == nullptr) return run_serial(serial);
  c->job = &pooled;
  c->error = nullptr;
  const std::uint32_t ticket = c->posted.load(std::memory_order_relaxed) + 1;
  c->posted.store(ticket, std::memory_order_release);
  c->posted.notify_one();
  wait_change(c->finished, ticket - 1, kCallerSpin);
  std::exception_ptr error = std::move(c->error);
  c->error = nullptr;
  give_back(c);
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

std::size_t thread_count() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_mode.load(std::memory_order_relaxed) == kSerial) return 1;
  return threads_locked();
}

void set_thread_limit(std::size_t n) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_threads = n == 0 ? default_threads() : n;
  // A child without a pool must not touch the pool library; a stopped pool takes the limit on start.
  const int mode = g_mode.load(std::memory_order_relaxed);
  if (mode == kRunning)
    set_limit_locked(g_threads);
  else if (mode == kStopped)
    g_control.reset();
}

}  // namespace vh::par
