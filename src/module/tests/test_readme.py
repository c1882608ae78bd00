"""The README's Python snippets run as written and print what their comments say, and its
shell commands of the ledger's command line run as written.

A comment on a print() line, or a comment line right after it, is what that call prints;
"..." in it stands for any text, and whitespace is not compared (a JSON document prints over
several lines). Every snippet runs in a fresh process in a directory of its own.
"""

import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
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


def test_a_fresh_machine_is_shown_two_commands():
    commands = [line for line in shell_lines("On a fresh machine", "") if line.strip() and not line.startswith(" ")]
    assert commands == ["tools/devenv tools/run-demo", "tools/devenv tools/run-tests"]


def test_every_python_snippet_is_run_by_a_test():
    # The console's tests run the webhook receiver's check (console/tests/test_notify.py).
    covered = {*RUNNABLE, "Hardening: what is guaranteed, and how it is tested", "Notifications", "Command line"}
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


# -- the ledger's command line, as the README shows it


def shell_lines(heading, start):
    """The indented lines under `heading` that start with `start`, in order."""
    found = []
    under = None
    for line in README.read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            under = line.lstrip("#").strip()
        elif under == heading and line.startswith("    " + start):
            found.append(line[4:])
    return found


def run_shell(line, cwd, substitutions=()):
    """`line` run by bash as a user would type it in the checkout, from `cwd`: the checkout's
    tools by their paths, the rest relative to `cwd`; the demo on the module these tests import."""
    command = re.sub(r"(?<![\w/.])tools/", f"{ROOT}/tools/", line)
    for placeholder, value in substitutions:
        command = re.sub(rf"\b{placeholder}\b", value, command)
    import tolsa_safety

    env = dict(os.environ, TOLSA_MODULE_DIR=str(pathlib.Path(tolsa_safety.__file__).resolve().parent))
    done = subprocess.run(["bash", "-c", command], capture_output=True, text=True, cwd=cwd, env=env, timeout=180)
    assert done.returncode == 0 and "Traceback" not in done.stderr, f"{line}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def chains_hold():
    namespace = {}
    exec(snippet_under("Command line"), namespace)
    return namespace["chains_hold"]


def test_the_ledger_commands_run_as_written(tmp_path):
    from tolsa_ledger import Ledger
    from tolsa_safety import SimpleAction, StateDelta

    (tmp_path / "build").mkdir()
    lines = shell_lines("Command line", "tools/devenv ")
    assert [line.split()[1] for line in lines] == ["tools/run-demo"] + ["tools/ledger"] * (len(lines) - 1)
    run_shell(lines[0], tmp_path)  # the demo, keeping its ledger where the user is
    with Ledger.connect(tmp_path / "build" / "fleet.db", create=False) as ledger:
        escalated = SimpleAction("wipe-cache", "ops-bot", [StateDelta("scope_score", 1.0, 0.2)])
        waiting = ledger.admit("team", escalated, 0.5)
        assert waiting.state == "pending"
    printed = {}  # command -> what each line of it printed
    for line in lines[1:]:
        printed.setdefault(line.split()[3], []).append(run_shell(line, tmp_path, [("ID", waiting.id)]))
    everyone, team = (out.splitlines() for out in printed["status"])
    assert everyone[0].split()[:3] == ["account", "state", "budget"] and everyone[1].startswith("team ")
    assert "team, by agent:" in team and "  agent" in team[team.index("team, by agent:") + 1]
    printed = {command: outs[-1] for command, outs in printed.items()}
    assert waiting.id in printed["pending"] and waiting.id in printed["show"]
    assert printed["approve"] == f"{waiting.id} approved by alice: admitted, 0.50 reserved\n"
    assert "closed by 'alice'" in printed["close"] and "limits set by 'alice'" in printed["limits"]
    assert "the 2 heads given agree with the chains" in printed["verify"]
    with Ledger.connect(tmp_path / "build" / "fleet.db", create=False) as ledger:
        assert ledger.admission(waiting.id).state == "admitted"
        support = ledger.account("support")
        assert (support.budget_limit, support.budget_period, support.closed) == (800.0, "month", True)
    # The export's records link up by the hashes of their bodies' canonical texts.
    assert chains_hold()(printed["export"].splitlines())


def test_the_export_check_fails_on_an_export_changed_after_the_fact(tmp_path):
    from tolsa_ledger import Ledger

    with Ledger.connect(tmp_path / "fleet.db") as ledger:
        ledger.open_account("team", 100.0, 10.0, 60.0)
        ledger.open_account("ops", 50.0, 10.0, 60.0)
        lines = list(ledger.export_lines())
    check = chains_hold()
    assert check(lines)
    records = [json.loads(line) for line in lines]
    ops = [r["type"] == "record" and r["account"] == "ops" for r in records]
    changed = [dict(r, body=dict(r["body"], budget_limit=1000.0)) if o else r for r, o in zip(records, ops)]
    assert not check([json.dumps(r) for r in changed])
    as_text = [dict(r, body_text=json.dumps(r["body"])) if o else r for r, o in zip(records, ops)]
    assert not check([json.dumps(r) for r in as_text])  # the text hashed is the canonical one
    assert not check([json.dumps(r) for r in records[1:]])  # a chain cut at its start


def test_the_throwaway_cluster_example_ends_in_a_ledger(tmp_path):
    if not (os.environ.get("TOLSA_PG_BINDIR") or glob.glob("/usr/lib/postgresql/*/bin/pg_ctl") or shutil.which("pg_ctl")):
        pytest.skip("no PostgreSQL server binaries (postgresql-18, or TOLSA_PG_BINDIR) for tools/pg-cluster")
    [line] = shell_lines("Across hosts: the ledger on PostgreSQL", "tools/devenv tools/pg-cluster ")
    out = run_shell(line, tmp_path)
    assert out.splitlines()[0] == "account 'team' opened: budget 100.00, 10 actions per 60 s"
    assert out.splitlines()[2].split()[:3] == ["team", "open", "100.00"]
