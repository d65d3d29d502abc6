"""Drives an entry while a second thread rewrites its input arrays (see test_caller_writes.py).

A case is a function returning `(call, arrays)`: `call()` makes one call of the entry from a small
valid fixture, and `arrays` lists the NumPy arrays that call reads (the very objects it passes,
writeable). While the main thread calls the entry, a second thread flips one array at a time
between its valid content and hostile content of the same shape and dtype. Every call must return
or raise ValueError, TypeError or MemoryError: a signal, a PanicException or a hang is a fault.
Once the writes stop and the arrays hold their valid content again, a call whose result repeats
(two calls before the writes gave the same) gives that result again, bit for bit.

On the standard interpreter an entry that keeps the interpreter lock cannot overlap the writer, so
its case only checks the results; on a free-threaded interpreter every entry runs beside it.
"""
import os
import struct
import subprocess
import sys
import threading

import numpy as np

ALLOWED = (ValueError, TypeError, MemoryError)
HERE = os.path.dirname(os.path.abspath(__file__))


def case_registry(cases):
    """The `case` decorator of a case module: `@case(name)` registers a case function in `cases` under
    the entry's display name; a heavy entry's case asks for fewer calls per array with `calls=`."""
    def case(name, calls=None):
        def register(f):
            if calls is not None:
                f.calls = calls
            cases[name] = f
            return f
        return register
    return case


def racing():
    """Short thread switches (in the case's own interpreter), so that on the standard interpreter the
    writer thread often runs while a call has the lock released or between the steps of a call."""
    sys.setswitchinterval(1e-5)


def hostile_contents(a):
    """Hostile versions of `a`'s content: out-of-range and negative indices, NaN and infinities,
    reversed order, all items equal."""
    if a.size == 0:
        return []
    out = []
    if a.dtype == np.bool_:
        out += [np.zeros_like(a), np.ones_like(a), ~a]
    elif np.issubdtype(a.dtype, np.integer):
        info = np.iinfo(a.dtype)
        out += [np.full_like(a, min(10**12, info.max)), np.full_like(a, -1 if info.min < 0 else info.max),
                np.full_like(a, info.max), np.full_like(a, info.min)]
    elif np.issubdtype(a.dtype, np.floating):
        out += [np.full_like(a, np.nan), np.full_like(a, np.inf), np.full_like(a, -np.inf),
                np.full_like(a, 1e300 if a.dtype == np.float64 else 3e38)]
    out.append(np.ascontiguousarray(a[::-1]) if a.ndim else a.copy())
    out.append(np.full_like(a, a.flat[0]))
    return out


def _flipper(a, valid, variants, stop):
    while not stop.is_set():
        for h in variants:
            np.copyto(a, h)
            np.copyto(a, valid)
            if stop.is_set():
                break
        np.copyto(a, variants[-1] if variants else valid)
        np.copyto(a, valid)


def fingerprint(value):
    """A comparable image of a result: arrays by dtype, shape and bytes, containers item by item,
    numbers by their bits, other objects by their type."""
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, np.ascontiguousarray(value).tobytes())
    if isinstance(value, np.generic):
        return ("scalar", value.dtype.str, value.tobytes())
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, (bool, int, str, bytes, type(None))):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(fingerprint(v) for v in value))
    if isinstance(value, dict):
        return ("dict", tuple((k, fingerprint(v)) for k, v in value.items()))
    return ("object", type(value).__qualname__)


def outcome(call):
    """The fingerprint of one call's result, or the type and text of its allowed error."""
    try:
        return fingerprint(call())
    except ALLOWED as e:
        return ("raised", type(e).__name__, str(e))


def drive(case, calls=24):
    """Runs one case: for each of its arrays, `calls` calls while that array is being flipped (a
    case function of a heavy entry may ask for fewer with a `calls` attribute)."""
    calls = min(calls, getattr(case, "calls", calls))
    call, arrays = case()
    first = outcome(call)
    repeats = outcome(call) == first
    for a in arrays:
        assert isinstance(a, np.ndarray) and a.flags.writeable, "a case lists writeable arrays it passes"
    for a in arrays:
        valid = a.copy()
        variants = hostile_contents(a)
        if not variants:
            continue
        stop = threading.Event()
        t = threading.Thread(target=_flipper, args=(a, valid, variants, stop), daemon=True)
        t.start()
        try:
            for _ in range(calls):
                try:
                    call()
                except ALLOWED:
                    pass
        finally:
            stop.set()
            t.join()
            np.copyto(a, valid)
    # The fixture still works once the writes stop, and gives the serial result again.
    after = outcome(call)
    if repeats:
        assert after == first, "the result after the writes differs from the serial one"


def run_case(module, name, calls=24, timeout=120, env_extra=None, report_releases=False):
    """Runs case `name` of tests/`module`.py in a fresh interpreter; returns the CompletedProcess.
    With `report_releases`, the child prints "released:" and the entries that released the lock."""
    code = (f"import sys; sys.path.insert(0, {HERE!r}); import caller_writes, {module}; "
            f"caller_writes.drive({module}.CASES[{name!r}], calls={calls}); print('done')")
    if report_releases:
        code += "; import vanto_hairkit_probe as p; print('released:', *p.lock_releases())"
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    if env_extra:
        env.update(env_extra)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=timeout)
