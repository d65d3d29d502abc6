"""Every entry that takes an array, called while another thread rewrites its input arrays: each
call returns or raises ValueError/TypeError/MemoryError, never a signal, a PanicException or a hang,
and once the writes stop it gives the serial result again (the harness is tests/caller_writes.py).

The cases live in caller_writes_cases_*.py, one module per group of areas; each module has `CASES`
(entry display name -> case), `KEEPS_LOCK` (its entries that never release the interpreter lock,
with or without a case) and `NO_ARRAYS` (its entries that take no array, so have no case). Every
public function and method must have a case or stand in `NO_ARRAYS`, and the probe's record of which
entries released the lock checks `KEEPS_LOCK`. On the standard interpreter an entry that keeps the
lock cannot race the writer; on a free-threaded one it runs without any lock and races it too."""
import glob
import importlib
import os

import pytest

import caller_writes
import vanto_hairkit_native as vh

HERE = os.path.dirname(os.path.abspath(__file__))
CASE_MODULES = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(HERE, "caller_writes_cases_*.py")))


def _load():
    cases, keeps, no_arrays = {}, set(), set()
    for name in CASE_MODULES:
        m = importlib.import_module(name)
        for entry in m.CASES:
            assert entry not in cases, f"{entry} has two cases"
            cases[entry] = name
        keeps |= set(m.KEEPS_LOCK)
        no_arrays |= set(getattr(m, "NO_ARRAYS", ()))
    return cases, keeps, no_arrays


CASES, KEEPS_LOCK, NO_ARRAYS = _load()


def public_entries():
    """Display names of every public function, constructor and method of the module."""
    names = set()
    for n in dir(vh):
        obj = getattr(vh, n)
        if n.startswith("_") or not callable(obj):
            continue
        if isinstance(obj, type):
            if issubclass(obj, BaseException):
                continue
            if obj.__text_signature__ is not None or obj.__init__ is not object.__init__ or "__new__" in vars(obj):
                names.add(f"{n}.__new__")
            for m, v in vars(obj).items():
                if m in ("__iter__", "__next__") or (not m.startswith("_") and callable(v)):
                    names.add(f"{n}.{m}")
        else:
            names.add(n)
    return names


def attribute_setters():
    """Display names of the attributes of the module's classes (a setter that takes an array may
    have a case under its attribute's name)."""
    names = set()
    for n in dir(vh):
        obj = getattr(vh, n)
        if isinstance(obj, type) and not issubclass(obj, BaseException):
            names |= {f"{n}.{m}" for m, v in vars(obj).items() if type(v).__name__ == "getset_descriptor"
                      and not m.startswith("_")}
    return names


def test_every_entry_is_sorted():
    entries = public_entries()
    missing = sorted(entries - set(CASES) - NO_ARRAYS)
    assert not missing, f"entries with neither a case nor a NO_ARRAYS line: {missing}"
    both = sorted(set(CASES) & NO_ARRAYS)
    assert not both, f"entries both driven and said to take no array: {both}"
    unknown = sorted((set(CASES) | KEEPS_LOCK | NO_ARRAYS) - entries - attribute_setters())
    assert not unknown, f"case names that are not entries of the module: {unknown}"


@pytest.mark.runs_last
def test_lock_releases_recorded_in_this_run_have_cases(probe):
    """Run last in the session: every entry the suite saw release the lock has a case."""
    released = set(probe.lock_releases())
    probes = {n for n in released if not n.split(".")[0] in dir(vh)}
    released -= probes
    assert "?" not in released
    missing = sorted(released - set(CASES))
    assert not missing, f"entries that released the lock without a concurrent-write case: {missing}"
    wrong = sorted(released & KEEPS_LOCK)
    assert not wrong, f"entries said to keep the lock that released it: {wrong}"


@pytest.mark.parametrize("entry", sorted(CASES))
def test_concurrent_writes(entry, probe):
    module = CASES[entry]
    r = caller_writes.run_case(module, entry, report_releases=True)
    assert r.returncode == 0, f"{entry}: exit {r.returncode}\n{r.stderr[-4000:]}"
    released = r.stdout.split("released:", 1)[1].split()
    if entry in KEEPS_LOCK:
        assert entry not in released, f"{entry} released the lock: take it out of KEEPS_LOCK"
    else:
        assert entry in released, f"{entry} never released the lock: sort it under KEEPS_LOCK"
