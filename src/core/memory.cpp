#include "core/memory.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace vh {
namespace mem {
namespace {

struct Api {
  void* (*malloc_aligned)(std::size_t, std::size_t) = nullptr;
  void* (*realloc_aligned)(void*, std::size_t, std::size_t) = nullptr;
  void (*free)(void*) = nullptr;
  bool ok = false;
};

const Api& api() {
  static const Api a = [] {
    Api r;
#ifdef VH_SYSTEM_ALLOCATOR
    return r;  // sanitizer builds: the system allocator, whose blocks the sanitizer watches
#endif
    void* h = ::dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) h = ::dlopen("libmimalloc.so", RTLD_NOW | RTLD_LOCAL);
    if (h != nullptr) {
      r.malloc_aligned = reinterpret_cast<void* (*)(std::size_t, std::size_t)>(::dlsym(h, "mi_malloc_aligned"));
      r.realloc_aligned =
          reinterpret_cast<void* (*)(void*, std::size_t, std::size_t)>(::dlsym(h, "mi_realloc_aligned"));
      r.free = reinterpret_cast<void (*)(void*)>(::dlsym(h, "mi_free"));
      r.ok = r.malloc_aligned && r.realloc_aligned && r.free;
    }
    return r;
  }();
  return a;
}

}  // namespace

// Blocks this large come straight from the system and are given back when freed, so every
// call that makes one again first-touches it page by page: they are backed by huge pages.
constexpr std::size_t kHugeBlock = std::size_t{8} << 20;

void* allocate(std::size_t bytes) {
  const Api& a = api();
  void* p = a.ok ? a.malloc_aligned(bytes ? bytes : 1, 16) : std::malloc(bytes ? bytes : 1);
  if (p != nullptr && bytes >= kHugeBlock) advise_huge_pages(p, bytes);
  return p;
}
void* reallocate(void* p, std::size_t bytes) {
  const Api& a = api();
  void* q = a.ok ? a.realloc_aligned(p, bytes ? bytes : 1, 16) : std::realloc(p, bytes ? bytes : 1);
  if (q != nullptr && bytes >= kHugeBlock) advise_huge_pages(q, bytes);
  return q;
}
void release(void* p) noexcept {
  if (p == nullptr) return;
  const Api& a = api();
  if (a.ok) a.free(p);
  else std::free(p);
}
bool using_mimalloc() { return api().ok; }

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t(1) << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p);
  if (bytes < kHuge || begin > UINTPTR_MAX - bytes) return;
  const std::uintptr_t a = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t e = (begin + bytes) & ~(kHuge - 1);
  if (e > a) ::madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace mem

void check_allocation(std::size_t count, std::size_t size, const char* what) {
  static const std::size_t physical = [] {
    long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                                 : std::size_t(1) << 36;
  }();
  std::size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes) || bytes > physical) memory_error(what);
}


}  // namespace vh
