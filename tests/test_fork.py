"""fork() and the worker pool: a forked child gets a working pool of the parent's size and never
hangs, whatever the parent's threads were doing; the parent keeps its pool. Every scenario runs in
its own interpreter with a time limit, so a hang fails the test instead of stopping the suite."""
import os
import subprocess
import sys
import textwrap

import pytest

if sys.platform != "linux":
    pytest.skip("fork start method", allow_module_level=True)

PRELUDE = textwrap.dedent("""
    import hashlib, os, sys, threading, time
    import numpy as np
    import vanto_hairkit_native as vh
    import vanto_hairkit_probe as probe

    def digest(*arrays):
        h = hashlib.sha256()
        for a in arrays:
            h.update(np.ascontiguousarray(a).tobytes())
        return h.hexdigest()

    def tree_digest(points, k=4):
        return digest(*vh.PointTree(points).query(points, k))

    def in_child(fn, limit):
        # Runs fn() in a forked child; returns its text, or fails when it takes longer than limit.
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                out = str(fn()).encode()
            except BaseException as e:
                out = ("error " + repr(e)).encode()
            os.write(w, out)
            os._exit(0)
        os.close(w)
        end = time.monotonic() + limit
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > end:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                raise SystemExit("child %d did not answer within %s s" % (pid, limit))
            time.sleep(0.002)
        with os.fdopen(r, "rb") as f:
            return f.read().decode()
""")


def run(body, threads="4", timeout=240):
    pytest.importorskip("vanto_hairkit_probe")
    env = dict(os.environ, VANTO_HAIRKIT_THREADS=threads)
    r = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                       env=env, timeout=timeout)
    assert r.returncode == 0, (r.stdout[-3000:], r.stderr[-3000:])
    return r.stdout


def test_child_gets_a_pool_of_the_parents_size():
    out = run("""
        rng = np.random.default_rng(0)
        p = rng.random((100_000, 3))
        want = tree_digest(p)
        parent = (probe.thread_count(), probe.pool_reach(5.0))
        assert parent[0] == parent[1], parent
        child = in_child(lambda: (probe.thread_count(), probe.pool_reach(5.0), tree_digest(p) == want), 60)
        assert child == str(parent + (True,)), (child, parent)
        # The parent's pool goes on, and a child of the child has one too.
        assert probe.pool_reach(5.0) == parent[0] and tree_digest(p) == want
        grand = in_child(lambda: in_child(lambda: probe.pool_reach(5.0), 30), 60)
        assert grand == str(parent[0]), grand
        print("ok", parent)
    """)
    assert out.startswith("ok")


@pytest.mark.parametrize("callers", ["short-lived", "long-lived"])
def test_forks_while_threads_make_pooled_calls(callers):
    # Four threads keep making small pooled calls while the main thread forks 200 times; every
    # child builds and queries a tree with the parent's bytes and reports its pool's reach.
    out = run(f"""
        rng = np.random.default_rng(1)
        small = rng.random((3000, 3))
        big = rng.random((20_000, 3))
        want = tree_digest(big)
        size = probe.thread_count()
        stop = threading.Event()

        def call():
            vh.PointTree(small).query(small, 3)

        def short_lived():
            while not stop.is_set():
                t = threading.Thread(target=call)
                t.start()
                t.join()

        def long_lived():
            while not stop.is_set():
                call()

        body = short_lived if "{callers}" == "short-lived" else long_lived
        workers = [threading.Thread(target=body) for _ in range(4)]
        for t in workers:
            t.start()
        try:
            answers = [in_child(lambda: (tree_digest(big) == want, probe.pool_reach(5.0)), 15) for _ in range(200)]
        finally:
            stop.set()
            for t in workers:
                t.join()
        assert all(a == str((True, size)) for a in answers), sorted(set(answers))
        assert tree_digest(big) == want
        print("ok", len(answers))
    """)
    assert out.startswith("ok 200")


def test_fork_from_another_thread_never_hangs():
    # The main thread has used the pool, so a fork from another thread cannot stop it: that child
    # runs its loops on one thread, with the same bytes; the parent keeps its pool.
    out = run("""
        rng = np.random.default_rng(2)
        p = rng.random((50_000, 3))
        want = tree_digest(p)
        size = probe.pool_reach(5.0)
        got = []
        t = threading.Thread(target=lambda: got.append(
            in_child(lambda: (tree_digest(p) == want, probe.pool_reach(1.0),
                              in_child(lambda: tree_digest(p) == want, 30)), 60)))
        t.start()
        t.join()
        assert got == [str((True, 1, "True"))], got
        assert probe.pool_reach(5.0) == size and tree_digest(p) == want
        print("ok")
    """)
    assert out.startswith("ok")


def test_multiprocessing_pool_with_fork():
    out = run("""
        import multiprocessing as mp
        from concurrent.futures import ProcessPoolExecutor
        rng = np.random.default_rng(3)
        sets = [rng.random((5000 + 1000 * i, 3)) for i in range(8)]
        want = [tree_digest(p) for p in sets]
        with mp.get_context("fork").Pool(3) as pool:
            got = pool.map_async(tree_digest, sets).get(timeout=60)
        assert got == want
        with ProcessPoolExecutor(2, mp_context=mp.get_context("fork")) as ex:
            assert list(ex.map(tree_digest, sets, timeout=60)) == want
        print("ok")
    """)
    assert out.startswith("ok")
