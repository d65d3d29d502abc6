"""groom_editable: the four steps of the rule."""

import struct

import numpy as np
import pytest

import resource_fixtures as fx

vh = pytest.importorskip("vanto_hairkit_native")


def groom(layout=0, streams=None):
    return vh.StrandSet(*fx.strand_set(layout, streams or {}))


def sim(streams=None, cpu=None):
    return vh.SimResource(*fx.sim_resource(streams or {}, cpu=cpu))


UNUSED = b"\xff\xff\xff\xff\0\0\0\0"


@pytest.mark.parametrize(
    "groom_streams, sim_streams, cpu, expected",
    [
        ({}, {}, {}, True),
        ({212: b"x", 452: b"y" * 12, 580: b"uv"}, {252: UNUSED * 3}, {420: (2, bytes(24)), 444: (1, bytes(16))}, True),
        ({260: b"x"}, {}, {}, False),
        ({308: b"x"}, {}, {}, False),
        ({484: b"x"}, {}, {}, False),
        ({436: b"x"}, {}, {}, False),
        ({}, {252: UNUSED + struct.pack("<II", 0, 0)}, {}, False),
        ({}, {252: UNUSED + b"\xff\xff\xff\xfe"}, {}, True),  # 12 bytes: one entry
        ({}, {252: UNUSED[:7]}, {}, True),
        ({}, {}, {408: (1, bytes(4))}, False),
        ({}, {}, {492: (3, bytes(12))}, False),
        ({}, {}, {504: (3, bytes(12))}, True),
    ],
)
def test_rule(groom_streams, sim_streams, cpu, expected):
    assert vh.groom_editable(groom(0, groom_streams), sim(sim_streams, cpu), False, False) is expected


def test_caller_flags_and_layout_one():
    g, s = groom(), sim()
    assert vh.groom_editable(g, s, True, False) is False
    assert vh.groom_editable(g, s, False, np.True_) is False
    assert vh.groom_editable(groom=g, sim=s, proc_gen=np.False_, mesh_adapted=False) is True
    # a layout-1 set ends before 308: only 260 is looked at
    assert vh.groom_editable(groom(1, {292: b"x", 244: b"x"}), s, False, False) is True
    assert vh.groom_editable(groom(1, {260: b""}), s, False, False) is True
    assert vh.groom_editable(groom(1, {260: b"x"}), s, False, False) is False
    # a count word that is not an array of the rule's list, even without a fixup
    data, meta = fx.sim_resource(cpu={456: (1, bytes(4))}, fixups=[400])
    assert vh.groom_editable(g, vh.SimResource(data, meta), False, False) is False


@pytest.mark.parametrize(
    "args, error, param",
    [
        (lambda g, s: (s, s, False, False), TypeError, "groom"),
        (lambda g, s: (g, g, False, False), TypeError, "sim"),
        (lambda g, s: (g, vh.BindResource(*fx.bind_resource()), False, False), TypeError, "sim"),
        (lambda g, s: (g, s, 0, False), TypeError, "proc_gen"),
        (lambda g, s: (g, s, False, None), TypeError, "mesh_adapted"),
    ],
)
def test_argument_errors(args, error, param):
    with pytest.raises(error) as e:
        vh.groom_editable(*args(groom(), sim()))
    assert f"while processing '{param}'" in "".join(getattr(e.value, "__notes__", []))
    with pytest.raises(TypeError):
        vh.groom_editable(groom(), sim(), False)
