"""The source tree's layering: each area folder under src/ includes only itself and the areas
below it, and no two folders include each other, directly or round a longer loop (so inside an
area, too, the parts stack: groom's class file sees follow, guided, moving and regroom, and none
of them sees it). The map of the tree (docs/ARCHITECTURE.md) and the README's table of the areas are
held to the folders and to the files that register each public name."""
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


# --- the map (docs/ARCHITECTURE.md) stays true to the tree -------------------------------------

MAP = ROOT / "docs" / "ARCHITECTURE.md"
# What the build makes; the map may name it although a fresh checkout lacks it.
MADE_BY_BUILD = {"build-wheel/", "build-ft/", ".python-ft/", "dist/", "vanto_hairkit_native.libs/", "vanto_hairkit_native-stubs/__init__.pyi"}
# Where a bare file name of the map outside the area paragraphs may live.
SOURCE_FOLDERS = ["src", "tests", "bench", "probe", "fuzz", "training", "examples", "tools"]


def map_sections():
    """The map's text split at its level-two headings: {heading: body}."""
    parts = re.split(r"^## (.+)$", MAP.read_text(), flags=re.M)
    return {parts[i].strip(): parts[i + 1] for i in range(1, len(parts), 2)}


def area_paragraphs():
    """[(area, paragraph)] of the map's "The areas" section, in the map's order."""
    body = map_sections()["The areas"]
    return re.findall(r"^\*\*(\w+)\*\*:(.*?)(?=\n\n|\Z)", body, flags=re.M | re.S)


def path_tokens(text):
    """The backticked tokens of `text` that name files or folders, `a.hpp/.cpp` as two names.
    Patterns (`*_py.cpp`, `<name>.hpp`) and bare extensions (`.cpp`) are left out."""
    out = []
    for tok in re.findall(r"`([^`\n]+)`", text):
        if not re.fullmatch(r"[\w.\-/]+", tok) or re.fullmatch(r"\.\w+", tok):
            continue
        if "/" not in tok and not re.search(r"\.(hpp|cpp|inc|py|pyi|md|bin|sh)$", tok):
            continue
        two = re.fullmatch(r"(.+)\.(\w+)/\.(\w+)", tok)
        out += [f"{two[1]}.{two[2]}", f"{two[1]}.{two[3]}"] if two else [tok]
    return out


def registers(text, name):
    """Whether a source text registers the public name: its class or function macro, or its
    place as an exception or constant in the exec table."""
    return re.search(rf"\bVH_(CLASS|FUNCTION)\(\s*{name}\s*[,)]", text) is not None or \
        re.search(rf'\{{"{name}", Kind::(Exception|Constant)\}}', text) is not None


def test_registers_tells_a_registration_from_a_mention():
    cases = [
        ('VH_FUNCTION(strand_lengths, "strand_lengths(points, counts)");', "strand_lengths", True),
        ("VH_FUNCTION(cloth_limit_held,\n            \"...\");", "cloth_limit_held", True),
        ("VH_CLASS(Skin);", "Skin", True),
        ('{"EmptyStrip", Kind::Exception},', "EmptyStrip", True),
        ('{"CLOTH_OUT_OF_PLACE", Kind::Constant},', "CLOTH_OUT_OF_PLACE", True),
        ('{"Skin", Kind::Class},', "Skin", False),  # the exec table lists classes it does not make
        ("VH_METHOD(Skin, crossing, \"crossing($self)\");", "Skin", False),
        ("// strand_lengths: see VH_FUNCTION(strand_lengths_run", "strand_lengths", False),
        ("VH_CLASS(SkinGrid);", "Skin", False),
    ]
    assert [registers(text, name) for text, name, _ in cases] == [want for _, _, want in cases]


def test_the_map_names_the_file_that_registers_every_public_name():
    import vanto_hairkit_native as vh

    listed = []
    for line in map_sections()["Which file to open"].splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 2 or not cells[0].startswith("`"):
            continue
        path = SRC / cells[0].strip("`")
        names = re.findall(r"`(\w+)`", cells[1])
        assert path.is_file(), f"the map sends {names} to a missing file {cells[0]}"
        text = path.read_text()
        listed += names
        assert [n for n in names if not registers(text, n)] == [], f"not registered in {cells[0]}"
    assert sorted(n for n in set(listed) if listed.count(n) > 1) == [], "a name in two rows"
    assert sorted(set(vh.__all__) - set(listed)) == [], "public names missing from the map"
    assert sorted(set(listed) - set(vh.__all__)) == [], "the map lists names the module lacks"


def test_the_map_has_a_paragraph_per_area_naming_its_subfolders_and_only_its_files():
    paragraphs = area_paragraphs()
    assert [area for area, _ in paragraphs] == AREAS
    for area, text in paragraphs:
        home = SRC / area
        subfolders = sorted(p.relative_to(home).as_posix() for p in home.rglob("*") if p.is_dir())
        assert [s for s in subfolders if f"`{s}/`" not in text] == [], f"{area}: subfolders not in the map"
        wrong = []
        for tok in path_tokens(text):
            if tok.endswith("/"):
                found = (home / tok).is_dir()
            elif "/" in tok:
                found = (home / tok).is_file() or (SRC / tok).is_file() and tok.startswith(area + "/")
            else:
                found = any(home.rglob(tok))
            if not found:
                wrong.append(tok)
        assert wrong == [], f"the {area} paragraph names what is not in src/{area}/"


def test_every_other_path_of_the_map_exists():
    sections = map_sections()
    areas_intro = sections["The areas"].split("\n**", 1)[0]
    text = "\n".join([areas_intro] + [body for head, body in sections.items() if head != "The areas"])
    missing = []
    for tok in path_tokens(text):
        if tok in MADE_BY_BUILD:
            continue
        if "/" in tok:
            found = (ROOT / tok).exists() or (SRC / tok).exists()
        else:
            found = (ROOT / tok).exists() or any(
                any((ROOT / folder).rglob(tok)) for folder in SOURCE_FOLDERS)
        if not found:
            missing.append(tok)
    assert missing == []


def registering_areas():
    """{public name: the area whose files register it}."""
    out = {}
    for path in SRC.rglob("*.cpp"):
        text = path.read_text()
        for name in re.findall(r"\bVH_(?:CLASS|FUNCTION)\(\s*(\w+)\s*[,)]", text) + \
                re.findall(r'\{"(\w+)", Kind::(?:Exception|Constant)\}', text):
            out[name] = path.relative_to(SRC).parts[0]
    return out


def test_the_readme_has_a_row_per_area_with_its_folders_and_public_names():
    import vanto_hairkit_native as vh

    body = (ROOT / "README.md").read_text().split("## What is where", 1)[1].split("\n## ", 1)[0]
    rows = [[c.strip() for c in line.strip().strip("|").split("|")]
            for line in body.splitlines() if line.startswith("| ") and not line.startswith("| area")]
    assert [row[0] for row in rows] == AREAS
    home = registering_areas()
    covered, astray = set(), []
    for area, _, names, folder in rows:
        subfolders = {f"{p.name}/" for p in (SRC / area).iterdir() if p.is_dir()}
        listed = re.findall(r"`([^`]+)`", folder)
        assert listed[:1] == [f"src/{area}/"] and set(listed[1:]) == subfolders, area
        for tok in re.findall(r"`([^`]+)`", names):
            if tok.endswith("*"):  # a family: its members registered in this area
                covered |= {n for n in vh.__all__ if n.startswith(tok[:-1]) and home.get(n) == area}
            elif home.get(tok) == area:
                covered.add(tok)
            else:
                astray.append(f"{tok} in the {area} row")
    assert astray == []
    assert sorted(set(vh.__all__) - covered) == []
