// Errors that travel from native code to the Python boundary.
//
// * UserError: bad input an ordinary caller can pass. Becomes ValueError (or one of the
//   module's own ValueError subclasses, or MemoryError) with the exact message text.
// * InternalFault: a broken invariant. It is reported once on stderr by the thread where it
//   happens (inside `fault`), then travels as a C++ exception, across the worker pool if need
//   be, and becomes PanicException at the entry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>

namespace vh {

enum class ErrorKind : std::uint8_t { Value, TooLittleHair, EmptyStrip, Memory };

struct UserError : std::exception {
  std::string message;
  ErrorKind kind = ErrorKind::Value;
  UserError(std::string text, ErrorKind k = ErrorKind::Value) : message(std::move(text)), kind(k) {}
  const char* what() const noexcept override { return message.c_str(); }
};

struct InternalFault : std::exception {
  std::string message;
  explicit InternalFault(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

// A pending ValueError carrying `text` (fixed message sentences, no final full stop).
[[noreturn]] void value_error(const char* text);
// The same for a message built at run time; the text moves into the error.
[[noreturn]] void error_from_string(std::string text);
// Cloth generation failures (ValueError subclasses of the module).
[[noreturn]] void raise_too_little_hair(const char* text);
[[noreturn]] void raise_empty_strip(std::string text);
// Input whose size cannot be honoured (a result larger than memory allows).
[[noreturn]] void memory_error(std::string text);

// Reports an internal fault on stderr (from the calling thread) and throws InternalFault.
[[noreturn]] void fault(std::string text, std::source_location where = std::source_location::current());
// Writes the fault report without throwing (used for faults caught as foreign exceptions).
void report_fault(const std::string& text, const std::source_location& where);

// Checked invariant: faults with `text` when `cond` is false.
#define VH_ASSERT(cond, text)                 \
  do {                                        \
    if (!(cond)) [[unlikely]] ::vh::fault(text); \
  } while (0)

// Checked indexing: faults on an index past the end.
template <class C>
inline decltype(auto) at(C& c, std::size_t i, std::source_location where = std::source_location::current()) {
  if (i >= c.size()) [[unlikely]]
    fault("index out of bounds: the len is " + std::to_string(c.size()) + " but the index is " + std::to_string(i), where);
  return c[i];
}

}  // namespace vh
