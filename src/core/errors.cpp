/*
 * Turns each kind of user-facing failure into a thrown UserError carrying its ErrorKind. Internal
 * faults are first written to stderr, with the kernel thread id, source position and text, and
 * then thrown as InternalFault; a backtrace follows when an environment variable asks for one.
 */
#include "core/errors.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vh {

void value_error(const char* text) { throw UserError(text); }
void error_from_string(std::string text) { throw UserError(std::move(text)); }
void raise_too_little_hair(const char* text) { throw UserError(text, ErrorKind::TooLittleHair); }
void raise_empty_strip(std::string text) { throw UserError(std::move(text), ErrorKind::EmptyStrip); }
void memory_error(std::string text) { throw UserError(std::move(text), ErrorKind::Memory); }

namespace {
// Shared by all threads; the atomic exchange lets exactly one report carry the hint note.
std::atomic<bool> g_first_report{true};

bool backtrace_wanted() {
  const char* v = std::getenv("VANTO_HAIRKIT_BACKTRACE");
  // Any non-empty value other than "0" turns backtraces on.
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}
}  // namespace

void report_fault(const std::string& text, const std::source_location& where) {
  // Threads of the pool and of the interpreter carry no name of ours.
  const char* shown = "<unnamed>";
  // The kernel thread id, which matches what system tools show for the thread.
  long tid = static_cast<long>(::syscall(SYS_gettid));
  std::string out;
  out.reserve(text.size() + 256);
  out += "\nthread '";
  out += shown;
  out += "' (";
  out += std::to_string(tid);
  out += ") hit an internal fault at ";
  out += where.file_name();
  out += ":";
  out += std::to_string(where.line());
  out += ":";
  out += std::to_string(where.column());
  out += ":\n";
  out += text;
  out += "\n";
  bool bt = backtrace_wanted();
  if (g_first_report.exchange(false) && !bt)
    out += "note: set VANTO_HAIRKIT_BACKTRACE=1 to print a backtrace of the fault\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  if (bt) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    std::fputs("backtrace:\n", stderr);
    // backtrace_symbols_fd writes straight to the descriptor, bypassing stdio, so buffered text
    // must go out first to keep the order.
    std::fflush(stderr);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
  std::fflush(stderr);
}

void fault(std::string text, std::source_location where) {
  // The report is written here, on the faulting thread, before the exception can cross the pool.
  report_fault(text, where);
  throw InternalFault(std::move(text));
}

}  // namespace vh
