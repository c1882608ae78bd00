"""The fleet demo, run as README runs it (tools/run-demo, on the module these tests import): it
leaves no process behind when its output is cut short, when it is interrupted, terminated or
killed, and the ledger it leaves still verifies."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import time
import uuid
from collections.abc import Iterator
from pathlib import Path

import pytest

import tolsa_safety
from tolsa_ledger import Ledger

ROOT = Path(__file__).resolve().parents[2]
RUN_DEMO = ROOT / "tools" / "run-demo"
AGENT_LINE = re.compile(r"\s*\d+\.\d\ds  \S+")  # "  0.83s  ops-bot ..."


@pytest.fixture
def mark() -> Iterator[str]:
    """A value for TOLSA_DEMO_MARK: every process of one demo inherits it, and so is found.
    Whatever a failing test leaves is ended afterwards."""
    value = uuid.uuid4().hex
    yield value
    for pid in marked(value):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def marked(value: str) -> list[int]:
    """The processes whose environment holds TOLSA_DEMO_MARK=`value`."""
    wanted = f"TOLSA_DEMO_MARK={value}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes()
        except OSError:  # gone meanwhile, or not ours to read
            continue
        if wanted in environ.split(b"\0"):
            found.append(int(entry.name))
    return found


def left_over(value: str, seconds: float = 5.0) -> list[int]:
    """The demo's processes still there after up to `seconds` (exits take a moment)."""
    deadline = time.monotonic() + seconds
    while (pids := marked(value)) and time.monotonic() < deadline:
        time.sleep(0.05)
    return pids


def demo_env(value: str) -> dict[str, str]:
    return dict(
        os.environ, TOLSA_DEMO_MARK=value, TOLSA_MODULE_DIR=str(Path(tolsa_safety.__file__).resolve().parent)
    )


def test_output_cut_short_ends_the_demo_at_once(tmp_path: Path, mark: str) -> None:
    started = time.monotonic()
    done = subprocess.run(
        ["bash", "-c", f"'{RUN_DEMO}' | head -3"], capture_output=True, text=True, timeout=60, cwd=tmp_path,
        env=demo_env(mark),
    )
    assert done.returncode == 0 and done.stdout.startswith("ledger ") and len(done.stdout.splitlines()) == 3
    assert "Traceback" not in done.stderr and "BrokenPipe" not in done.stderr, done.stderr
    assert left_over(mark) == []
    # The whole demo runs for several seconds; its first lines come in well under that.
    assert time.monotonic() - started < 20


@pytest.mark.parametrize(
    ("how", "code"),
    [("Ctrl-C", 128 + signal.SIGINT), ("SIGTERM", 128 + signal.SIGTERM), ("SIGKILL", -signal.SIGKILL)],
)
def test_a_stopped_demo_leaves_no_process_and_a_ledger_that_verifies(
    tmp_path: Path, mark: str, how: str, code: int
) -> None:
    # A relative --ledger is where the user is, not in the checkout run-demo works from.
    demo = subprocess.Popen(
        [str(RUN_DEMO), "--ledger", "fleet.db"], cwd=tmp_path, env=demo_env(mark), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    try:
        assert demo.stdout is not None
        for line in demo.stdout:
            if AGENT_LINE.match(line):
                break  # the agents are at work
        else:
            pytest.fail(f"the demo ended before any agent worked: {demo.wait()} {demo.stderr}")
        match how:
            case "Ctrl-C":  # the terminal signals the whole foreground group
                os.killpg(demo.pid, signal.SIGINT)
            case "SIGTERM":
                demo.send_signal(signal.SIGTERM)
            case _:
                demo.kill()
        _, err = demo.communicate(timeout=30)
    finally:
        if demo.poll() is None:
            demo.kill()
    assert demo.returncode == code, err
    assert "Traceback" not in err, err
    assert left_over(mark) == []
    with Ledger.connect(tmp_path / "fleet.db", create=False) as ledger:
        report = ledger.verify()
        assert report.ok, report
