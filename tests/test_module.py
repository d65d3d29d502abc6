"""Module start-up, registration and argument matching."""
import inspect
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import vanto_hairkit_native as vh
from conftest import FREE_THREADED

EXEC_ORDER = (
    ["TooLittleHair", "PanicException", "EmptyStrip", "CLOTH_OUT_OF_PLACE", "PointTree", "RbfSystem"]
    + "Solver Skin Stepper Wrap StrandHead BoundRoots StrandSet BindResource SimResource StrandFollow "
    "GuidedGroom LaidHair StrandFitter DonorRanker CompiledDraft".split()
    + """colliders qs_bind qs_rebind mesh_pieces face_through_skin clearance card_strands even_spots
    strand_simplify strand_lengths strand_resample strand_bake strand_nearest_triangles strand_uv_triangles
    rod_step format_fit_groups format_build moving_lay_out groom_editable generate_normal strand_scalp
    fit_roots_to_skin fit_mirror fit_trimmed cloth_vertex_areas cloth_head_normals cloth_hidden_pieces
    cloth_facial_hair cloth_extent cloth_surface_samples cloth_arc_lengths cloth_locks cloth_mirrored_values
    cloth_nearest_indices cloth_onto_nearest cloth_lifted cloth_guide_fault cloth_angle_sums
    cloth_inverse_frame cloth_rotation_between cloth_path_lengths cloth_compile_guides cloth_ladders
    cloth_new_guide cloth_survey cloth_generate cloth_slerp_rotations cloth_is_flat cloth_limit_held
    cloth_limit_finish cloth_together_lod grid_distance_transform grid_minimum_filter grid_median_filter
    grid_zoom_linear grid_best_shifts""".split()
    + ["ConvertLaplacian"]
    + """convert_linear_sum_assignment convert_bipartite_matching convert_solve_nnqp convert_nearest_cells
    convert_mouth_crossings convert_self_crossings hair_views_depth""".split()
)
CLASSES_WITHOUT_CONSTRUCTOR = {"BoundRoots", "StrandFollow", "CompiledDraft", "LaidHair"}


def test_exec_order_has_85_names_and_all_follows_it():
    assert len(EXEC_ORDER) == 85 == len(set(EXEC_ORDER))
    # __all__ is the exec order restricted to what the module has, and everything in it exists.
    present = [n for n in EXEC_ORDER if hasattr(vh, n)]
    assert vh.__all__ == present
    public = {n for n in dir(vh) if not n.startswith("_")}
    assert public == set(present)
    assert vh.__doc__ == ""


@pytest.mark.wheel
def test_exceptions_and_constant():
    assert issubclass(vh.TooLittleHair, ValueError)
    assert issubclass(vh.EmptyStrip, vh.TooLittleHair)
    assert issubclass(vh.PanicException, BaseException)
    assert not issubclass(vh.PanicException, Exception)
    assert vh.TooLittleHair.__module__ == "vanto_hairkit_native"
    assert vh.EmptyStrip.__qualname__ == "EmptyStrip"
    assert vh.PanicException.__module__ != "vanto_hairkit_native"
    assert vh.TooLittleHair.__doc__ is None and vh.PanicException.__doc__
    assert struct.pack("<d", vh.CLOTH_OUT_OF_PLACE) == struct.pack("<Q", 0x3F847AE147AE147B)
    assert type(vh.CLOTH_OUT_OF_PLACE) is float


def functions():
    return [getattr(vh, n) for n in vh.__all__ if inspect.isbuiltin(getattr(vh, n))]


def classes():
    return [getattr(vh, n) for n in vh.__all__ if isinstance(getattr(vh, n), type)
            and not issubclass(getattr(vh, n), BaseException)]


@pytest.mark.wheel
def test_functions_carry_signatures():
    for f in functions():
        assert f.__module__ == "vanto_hairkit_native"
        assert f.__doc__ is None
        assert f.__text_signature__.startswith("(")
        assert inspect.signature(f)  # parses


@pytest.mark.wheel
def test_classes_are_final_heap_types():
    for cls in classes():
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == cls.__name__
        assert cls.__doc__ is None
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        if cls.__name__ in CLASSES_WITHOUT_CONSTRUCTOR:
            with pytest.raises(TypeError):
                cls()
            assert cls.__text_signature__ is None
        else:
            assert cls.__text_signature__.startswith("(")


def python_twin(name, text_signature):
    """A Python function with the same parameter list, for the interpreter's own messages."""
    ns = {}
    exec(f"def {name}{text_signature}: pass", ns)
    return ns[name]


def call_message(f, args, kwargs):
    try:
        f(*args, **kwargs)
    except TypeError as e:
        return str(e)
    return None


def argument_cases(params, required):
    n = len(params)
    dummy = object()
    yield (), {}
    yield tuple([dummy] * max(required - 1, 0)), {}
    yield tuple([dummy] * (n + 1)), {}
    yield tuple([dummy] * (n + 2)), {}
    if n:
        yield (dummy,), {params[0]: dummy}
        yield tuple([dummy] * n), {params[-1]: dummy}
    yield tuple([dummy] * n), {"zzzz_not_a_parameter": dummy}
    yield (), {"zzzz_not_a_parameter": dummy}
    if n >= 2:
        yield (), {params[1]: dummy}


@pytest.mark.parametrize("name", [n for n in EXEC_ORDER if n.islower() and hasattr(vh, n)])
@pytest.mark.wheel
def test_argument_errors_match_the_interpreter(name):
    f = getattr(vh, name)
    twin = python_twin(name, f.__text_signature__)
    sig = inspect.signature(twin)
    params = list(sig.parameters)
    required = sum(p.default is inspect.Parameter.empty for p in sig.parameters.values())
    for args, kwargs in argument_cases(params, required):
        expected = call_message(twin, args, kwargs)
        if expected is None:
            continue  # the twin accepts it; ours goes on to convert the arguments
        got = call_message(f, args, kwargs)
        assert got == expected, (args, kwargs)


def test_small_parameter_lists_match_the_interpreter(probe):
    # Singular forms and defaults, through probe entries with such lists.
    for f in (probe.fault_plain, probe.set_threads, probe.boundary):
        twin = python_twin(f.__name__, f.__text_signature__)
        sig = inspect.signature(twin)
        params = list(sig.parameters)
        required = sum(p.default is inspect.Parameter.empty for p in sig.parameters.values())
        for args, kwargs in argument_cases(params, required):
            expected = call_message(twin, args, kwargs)
            if expected is not None:
                assert call_message(f, args, kwargs) == expected, (f.__name__, args, kwargs)


@pytest.mark.wheel
def test_conversion_error_carries_the_parameter_note():
    p = np.zeros((4, 3))
    c = np.array([4], dtype=np.int64)
    with pytest.raises(TypeError) as e:
        vh.strand_lengths(p.astype(np.float32), c)
    assert str(e.value) == "type mismatch:\n from=float32, to=float64"
    assert e.value.__notes__ == ["while processing 'points'"]
    with pytest.raises(TypeError) as e:
        vh.strand_lengths(counts=c.astype(np.int32), points=p)
    assert e.value.__notes__ == ["while processing 'counts'"]
    # Checks after conversion raise plain ValueErrors without a note.
    with pytest.raises(ValueError) as e:
        vh.strand_lengths(p, np.array([3], dtype=np.int64))
    assert not hasattr(e.value, "__notes__")
    assert vh.strand_lengths(points=p, counts=c).shape == (1,)


@pytest.mark.skipif(not FREE_THREADED, reason="a free-threaded interpreter only")
def test_the_lock_stays_off_on_a_free_threaded_interpreter():
    """Importing NumPy and the module in a fresh free-threaded interpreter leaves the interpreter lock
    off (a module without the free-threading slot would turn it back on, with a warning)."""
    code = ("import sys, warnings; warnings.simplefilter('error'); import numpy, vanto_hairkit_native; "
            "print(sys._is_gil_enabled(), len(vanto_hairkit_native.__all__))")
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "85"]
