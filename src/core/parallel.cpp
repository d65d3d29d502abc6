#include "core/parallel.hpp"

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace vh::par {
namespace {

std::mutex g_mutex;
std::unique_ptr<tbb::global_control> g_control;
std::size_t g_threads = 0;
bool g_ready = false;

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

void apply_locked(std::size_t n) {
  g_control.reset();
  g_control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
  g_threads = n;
  g_ready = true;
}

}  // namespace

void ensure_pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_ready) apply_locked(default_threads());
  });
}

std::size_t thread_count() {
  ensure_pool();
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_threads;
}

void set_thread_limit(std::size_t n) {
  ensure_pool();
  std::lock_guard<std::mutex> lock(g_mutex);
  apply_locked(n == 0 ? default_threads() : n);
}

}  // namespace vh::par
