// Heap memory of the module: everything goes through mimalloc.
//
// The module links mimalloc and calls its own entry points (`mi_malloc_aligned`, `mi_free`), so its
// blocks come from mimalloc while the interpreter and NumPy keep the system allocator: the
// library is loaded with the module, privately, and its malloc never becomes the process's. The
// sanitizer build serves the blocks from the system allocator instead (VH_SYSTEM_ALLOCATOR), so
// that AddressSanitizer sees every one.
//
// * vh::vec<T>: the container for native work (std::vector on mimalloc).
// * vh::Buf<T>: a growable buffer of trivially copyable elements whose memory can be handed
//   to a NumPy array without a copy (see lib/arrays.hpp). Results of native bodies use it.
// * vh::read_once: one read of memory another thread may be writing.
#pragma once
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace vh {

namespace mem {
// 16-byte aligned blocks (enough for every element type the module stores).
void* allocate(std::size_t bytes);
void* reallocate(void* p, std::size_t bytes);
void release(void* p) noexcept;
// Whether the blocks come from mimalloc (false only in the sanitizer build).
bool using_mimalloc();
// Asks the system to back the whole 2 MiB pages inside [p, p + bytes) with huge pages: a large
// grid that is about to be written in full then costs a page fault per 2 MiB instead of per
// 4 KiB. A hint only (nothing happens where the system does not support it).
void advise_huge_pages(void* p, std::size_t bytes) noexcept;
}  // namespace mem

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    std::size_t bytes;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) throw std::bad_alloc();
    void* p = mem::allocate(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { mem::release(p); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using vec = std::vector<T, Allocator<T>>;

// Refuses (MemoryError with `what`) a result of `count` elements of `size` bytes that could not
// fit in this machine's memory: sizes computed from input values are checked before allocating.
void check_allocation(std::size_t count, std::size_t size, const char* what);


template <class T>
class Buf {
  static_assert(std::is_trivially_copyable_v<T>, "Buf holds plain values only");

 public:
  Buf() = default;
  explicit Buf(std::size_t n) { resize(n); }
  Buf(std::size_t n, const T& fill) {
    resize(n);
    for (std::size_t i = 0; i < n; ++i) p_[i] = fill;
  }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  Buf(Buf&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Buf& operator=(Buf&& o) noexcept {
    if (this != &o) {
      mem::release(p_);
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~Buf() { mem::release(p_); }

  T* data() noexcept { return p_; }
  const T* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  T& operator[](std::size_t i) noexcept { return p_[i]; }
  const T& operator[](std::size_t i) const noexcept { return p_[i]; }
  T* begin() noexcept { return p_; }
  T* end() noexcept { return p_ + n_; }
  const T* begin() const noexcept { return p_; }
  const T* end() const noexcept { return p_ + n_; }

  void reserve(std::size_t n) {
    if (n <= cap_) return;
    std::size_t bytes;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) throw std::bad_alloc();
    static_assert(alignof(T) <= 16, "Buf elements need at most 16-byte alignment");
    T* q = static_cast<T*>(mem::reallocate(p_, bytes == 0 ? 1 : bytes));
    if (q == nullptr) throw std::bad_alloc();
    p_ = q;
    cap_ = n;
  }
  // New elements are left uninitialised (the caller writes them).
  void resize(std::size_t n) {
    if (n > cap_) reserve(n);
    n_ = n;
  }
  void assign_zero(std::size_t n) {
    resize(n);
    if (n) std::memset(static_cast<void*>(p_), 0, n * sizeof(T));
  }
  void push_back(const T& v) {
    if (n_ == cap_) reserve(cap_ < 8 ? 8 : cap_ * 2);
    p_[n_++] = v;
  }
  void clear() noexcept { n_ = 0; }

  // Gives up the memory; it must later be freed with mem::release.
  T* release() noexcept {
    n_ = 0;
    cap_ = 0;
    return std::exchange(p_, nullptr);
  }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
};

// One read of a value in memory another thread may be writing (a caller's array while the
// interpreter lock is released), which the compiler may not repeat: a body that reads such an
// index array in place takes each value through this and uses only what it returned (a relaxed
// atomic load: a plain load on the machines we build for).
template <class T>
T read_once(const T& value) noexcept {
  return __atomic_load_n(&value, __ATOMIC_RELAXED);
}

}  // namespace vh
