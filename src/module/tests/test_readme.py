"""The README's Python snippets run as written and print what their comments say.

A comment on a print() line, or a comment line right after it, is what that call prints;
"..." in it stands for any text, and whitespace is not compared (a JSON document prints over
several lines). Every snippet runs in a fresh process in a directory of its own.
"""

import json
import pathlib
import re
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
README = ROOT / "README.md"

# Runs a snippet with print() recording what each call prints and the line it was called from.
RECORDING_RUNNER = textwrap.dedent(
    """
    import builtins, io, json, runpy, sys
    snippet, record = sys.argv[1], sys.argv[2]
    printed = []
    real_print = builtins.print
    def recording_print(*args, **kwargs):
        kwargs.pop("file", None)
        text = io.StringIO()
        real_print(*args, file=text, **kwargs)
        caller = sys._getframe(1)
        if caller.f_code.co_filename == snippet:
            printed.append([caller.f_lineno, text.getvalue()])
        real_print(text.getvalue(), end="")
    builtins.print = recording_print
    try:
        runpy.run_path(snippet, run_name="__main__")
    finally:
        with open(record, "w") as out:
            json.dump(printed, out)
    """
)


def python_snippets():
    """(heading, code) of every ```python block, under the nearest heading above it."""
    snippets = []
    heading = None
    block = None
    for line in README.read_text(encoding="utf-8").splitlines():
        if block is not None:
            if line == "```":
                snippets.append((heading, "\n".join(block) + "\n"))
                block = None
            else:
                block.append(line)
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
        elif line == "```python":
            block = []
    return snippets


def snippet_under(heading):
    found = [code for under, code in python_snippets() if under == heading]
    assert len(found) == 1, f"expected one Python snippet under {heading!r}, found {len(found)}"
    return found[0]


def expected_prints(code):
    """Line number of each commented print() call to the pattern its comment gives."""
    lines = code.splitlines()
    expected = {}
    for number, line in enumerate(lines, start=1):
        call = re.match(r"\s*print\(.*\)\s*(?:#\s*(.*))?$", line)
        if not call:
            continue
        comment = call.group(1)
        if comment is None and number < len(lines) and lines[number].lstrip().startswith("#"):
            comment = lines[number].lstrip()[1:].strip()
        if comment:
            expected[number] = comment
    return expected


def matches(pattern, text):
    squeeze = lambda value: re.sub(r"\s+", "", value)  # noqa: E731
    regex = ".*".join(re.escape(squeeze(part)) for part in pattern.split("..."))
    return re.fullmatch(regex, squeeze(text), re.DOTALL) is not None


def run_snippet(run_interpreter, code, tmp_path):
    snippet = tmp_path / "snippet.py"
    snippet.write_text(code, encoding="utf-8")
    record = tmp_path / "printed.json"
    result = run_interpreter("-c", RECORDING_RUNNER, str(snippet), str(record), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return [(line, text) for line, text in json.loads(record.read_text())]


RUNNABLE = [
    "Usage", "Your own domain in Python", "Fleets: one ledger for many agents", "Asyncio: `AsyncLedger`",
    "Traces and metrics", "Accounts over months",
]


@pytest.mark.parametrize("heading", RUNNABLE)
def test_a_snippet_prints_what_its_comments_say(run_interpreter, heading, tmp_path):
    code = snippet_under(heading)
    expected = expected_prints(code)
    assert expected, "a runnable snippet shows what it prints"
    printed = run_snippet(run_interpreter, code, tmp_path)
    seen = {line for line, _ in printed}
    assert seen >= expected.keys(), f"commented print() calls that never ran: lines {sorted(expected.keys() - seen)}"
    for line, text in printed:
        if line in expected:
            assert matches(expected[line], text), f"line {line} printed {text!r}, README says {expected[line]!r}"


def test_the_internal_fault_test_recognises_the_fault_and_nothing_else(module_internal_fault):
    namespace = {}
    exec(snippet_under("Hardening: what is guaranteed, and how it is tested"), namespace)
    is_internal_fault = namespace["is_internal_fault"]

    assert is_internal_fault(module_internal_fault("from a test"))
    assert not is_internal_fault(MemoryError())
    assert not is_internal_fault(type("InternalFault", (BaseException,), {})())


def test_every_python_snippet_is_run_by_a_test():
    # The console's tests run the webhook receiver's check (console/tests/test_notify.py).
    covered = {*RUNNABLE, "Hardening: what is guaranteed, and how it is tested", "Notifications"}
    assert {heading for heading, _ in python_snippets()} == covered


@pytest.mark.parametrize(
    "pattern, text, expected",
    [
        ("Caution reversibility 0.35", "Caution reversibility 0.35\n", True),
        ("Caution reversibility 0.35", "Caution reversibility 0.3\n", False),
        ('{"a": 1, ..., "z": 2}', '{\n  "a": 1,\n  "m": [1, 2],\n  "z": 2\n}\n', True),
        ('{"a": 1, ..., "z": 2}', '{\n  "a": 1,\n  "z": 3\n}\n', False),
    ],
)
def test_comment_patterns(pattern, text, expected):
    assert matches(pattern, text) is expected


def test_the_benchmark_prints_the_rows_of_the_readme_table(run_interpreter):
    table = README.read_text(encoding="utf-8").split("| per call | median ns |", 1)[1].split("\n\n", 1)[0]
    readme_rows = [line.split("|")[1].strip() for line in table.splitlines()[2:]]
    result = run_interpreter(str(ROOT / "bench" / "bench_certify.py"), "--rounds", "1", "--sample-ms", "1")
    assert result.returncode == 0, result.stderr
    table_lines = result.stdout.split("-" * 20, 1)[1].splitlines()[1:]
    bench_rows = [re.split(r"\s{2,}", line)[0] for line in table_lines[: len(readme_rows) + 1] if line.strip()]
    assert bench_rows == readme_rows
