"""The source tree's layering: each area folder under src/ includes only itself and the areas
below it, and no two folders include each other, directly or round a longer loop (so inside an
area, too, the parts stack: groom's class file sees follow, guided, moving and regroom, and none
of them sees it)."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# Lowest first: an area may include the areas before it.
AREAS = ["core", "lib", "geometry", "strands", "format", "bind", "grids", "groom", "simulation",
         "cloth", "cards", "fit", "convert"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes():
    """(including folder, included folder) for every quoted include of a file under src/."""
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".inc"):
            continue
        here = path.parent.relative_to(SRC).as_posix()
        for target in INCLUDE.findall(path.read_text()):
            if "/" not in target:
                continue  # generated tables and same-folder bodies
            yield path.relative_to(SRC).as_posix(), here, target.rsplit("/", 1)[0]


def test_the_areas_are_the_folders_under_src():
    assert sorted(p.name for p in SRC.iterdir() if p.is_dir()) == sorted(AREAS)


def test_no_include_reaches_up():
    upward = []
    for name, here, there in includes():
        assert (SRC / there).is_dir(), f"{name} includes from a missing folder {there}"
        a, b = here.split("/")[0], there.split("/")[0]
        if AREAS.index(b) > AREAS.index(a):
            upward.append(f"{name} -> {there}")
    assert upward == []


def test_folders_include_each_other_without_loops():
    edges = {}
    for _, here, there in includes():
        if here != there:
            edges.setdefault(here, set()).add(there)
    state = {}

    def visit(folder, trail):
        if state.get(folder) == "done":
            return
        assert state.get(folder) != "open", "include loop: " + " -> ".join(trail + [folder])
        state[folder] = "open"
        for nxt in sorted(edges.get(folder, ())):
            visit(nxt, trail + [folder])
        state[folder] = "done"

    for folder in sorted(edges):
        visit(folder, [])
