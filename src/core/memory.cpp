#include "core/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#ifndef VH_SYSTEM_ALLOCATOR
#include <mimalloc.h>
#endif

namespace vh {
namespace mem {

namespace {
// Blocks this large come straight from the system and are given back when freed, so every
// call that makes one again first-touches it page by page: they are backed by huge pages.
constexpr std::size_t kHugeBlock = std::size_t{8} << 20;

void* advised(void* p, std::size_t bytes) {
  if (p != nullptr && bytes >= kHugeBlock) advise_huge_pages(p, bytes);
  return p;
}
}  // namespace

#ifdef VH_SYSTEM_ALLOCATOR
// Sanitizer builds: the system allocator, whose blocks the sanitizer watches.
void* allocate(std::size_t bytes) { return advised(std::malloc(bytes ? bytes : 1), bytes); }
void* reallocate(void* p, std::size_t bytes) { return advised(std::realloc(p, bytes ? bytes : 1), bytes); }
void release(void* p) noexcept { std::free(p); }
bool using_mimalloc() { return false; }
#else
void* allocate(std::size_t bytes) { return advised(::mi_malloc_aligned(bytes ? bytes : 1, 16), bytes); }
void* reallocate(void* p, std::size_t bytes) {
  return advised(::mi_realloc_aligned(p, bytes ? bytes : 1, 16), bytes);
}
void release(void* p) noexcept { ::mi_free(p); }
bool using_mimalloc() { return true; }
#endif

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
