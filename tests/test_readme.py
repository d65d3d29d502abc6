"""Every ```python block of README.md runs as written, each on its own (a reader may copy any one of them),
so the examples cannot drift from the module."""
import os
import re

import pytest

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def _python_blocks():
    with open(README) as f:
        text = f.read()
    blocks = []
    for m in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M):
        line = text.count("\n", 0, m.start()) + 2  # the block's first code line
        # Padded with blank lines so that a traceback names the README's own line.
        blocks.append(pytest.param("\n" * (line - 1) + m.group(1), id=f"README.md:{line}"))
    return blocks


@pytest.mark.wheel
def test_readme_has_python_examples():
    assert _python_blocks(), "README.md lost its ```python examples (or their fence changed)"


@pytest.mark.parametrize("code", _python_blocks())
@pytest.mark.wheel
def test_readme_block_runs(code):
    exec(compile(code, README, "exec"), {"__name__": "__readme__"})
