"""The class layer: heap types, constructors, members, object borrows (through probe classes)."""
import gc
import threading
import time

import pytest


@pytest.fixture()
def cls(probe):
    return probe.ProbeCell


def test_type_shape(probe, cls):
    assert cls.__module__ == "builtins" and cls.__qualname__ == "ProbeCell"
    assert cls.__text_signature__ == "(value=0.0)" and cls.__doc__ is None
    assert cls.hold.__text_signature__ == "($self, seconds)"
    assert cls.twice.__text_signature__ == "($self)"
    assert cls.of.__text_signature__ == "(cell)"
    assert cls.KIND == "cell"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert probe.ProbeToken.__doc__ is None and probe.ProbeToken.__text_signature__ is None
    with pytest.raises(TypeError):
        probe.ProbeToken()
    assert probe.make_token(7).n == 7


def test_members(cls):
    c = cls(2.5)
    assert gc.is_tracked(c)
    assert (c.value, c.twice(), cls.of(c)) == (2.5, 5.0, 2.5)
    c.value = 4
    assert c.value == 4.0
    with pytest.raises(AttributeError) as e:
        del c.value
    assert str(e.value) == "property has no deleter"
    with pytest.raises(TypeError) as e:
        c.value = "x"
    assert e.value.__notes__ == ["while processing 'value'"]
    assert c.value == 4.0
    with pytest.raises(TypeError) as e:
        cls.of(5)
    assert str(e.value) == "'int' object is not an instance of 'ProbeCell'"
    assert e.value.__notes__ == ["while processing 'cell'"]


def test_constructor_argument_errors(cls):
    def twin(value=0.0):
        pass

    for args, kwargs in [((1, 2), {}), ((), {"nope": 1}), ((1,), {"value": 2})]:
        with pytest.raises(TypeError) as ours:
            cls(*args, **kwargs)
        with pytest.raises(TypeError) as theirs:
            twin(*args, **kwargs)
        assert str(ours.value) == str(theirs.value).replace(twin.__qualname__ + "()", "ProbeCell.__new__()")


def in_thread(f, *args):
    out = {}

    def run():
        out["r"] = f(*args)

    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.15)
    return t, out


def test_borrow_rules(cls):
    c = cls(1.0)
    t, out = in_thread(c.hold_mut, 0.5)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.hold(0)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.hold_mut(0)
    t.join()
    assert out["r"] == 2.0
    t, out = in_thread(c.hold, 0.5)
    assert c.hold(0) == 2.0  # shared holds coexist
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.hold_mut(0)
    t.join()
    assert c.hold_mut(0) == 3.0  # and everything is released afterwards


def test_instances_are_collected(cls):
    gc.collect()
    before = len([o for o in gc.get_objects() if type(o) is cls])
    for _ in range(1000):
        c = cls(1.0)
        del c
    gc.collect()
    assert len([o for o in gc.get_objects() if type(o) is cls]) == before
