"""Internal faults: one report on stderr, PanicException in the caller, the module stays usable."""
import numpy as np

from conftest import run_python

FAULT_CODE = """
import numpy as np, vanto_hairkit_native as vh, vanto_hairkit_probe as probe
for n, at in ((100000, 77777), (1, 0)):
    try:
        probe.fault_in_parallel(n, at)
    except Exception:
        print("caught as Exception")
    except vh.PanicException as e:
        print("panic:", e.args[0])
try:
    probe.fault_plain()
except vh.PanicException as e:
    print("panic:", e.args[0])
print(vh.strand_lengths(np.zeros((2, 3)), np.array([2], dtype=np.int64)))
"""


def test_fault_in_a_parallel_loop_becomes_panic_exception(probe):
    r = run_python(FAULT_CODE)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "panic: probe fault at index 77777",
        "panic: probe fault at index 0",
        "panic: probe fault on the calling thread",
        "[0.]",
    ]
    # Exactly one report per fault, each naming the thread, the source position and the text;
    # the first report alone carries the backtrace hint.
    err = r.stderr
    assert err.count("hit an internal fault at") == 3
    assert err.count("probe fault at index 77777") == 1
    assert err.count("VANTO_HAIRKIT_BACKTRACE") == 1
    assert "thread '<unnamed>'" in err and "probe/probe.cpp:" in err


def test_backtrace_on_request(probe):
    r = run_python(FAULT_CODE, env_extra={"VANTO_HAIRKIT_BACKTRACE": "1"})
    assert r.returncode == 0
    assert "backtrace:" in r.stderr
