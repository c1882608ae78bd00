"""The command line, run as `python -m tolsa_ledger` would run it."""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest
from ledger_testing import Clock, StoreSQL, act

from tolsa_ledger import Ledger
from tolsa_ledger.cli import main


@pytest.fixture
def clock() -> Clock:
    return Clock(time.time_ns())  # the command line runs on the real clock; leases must not pass


def cli(capsys: pytest.CaptureFixture[str], *argv: str) -> tuple[int, str, str]:
    out = io.StringIO()
    code = main(list(argv), stdout=out)
    return code, out.getvalue(), capsys.readouterr().err


def test_status_pending_and_decisions(
    ledger: Ledger, ledger_target: str, clock: Clock, capsys: pytest.CaptureFixture[str]
) -> None:
    ledger.admit("team", act("a"), 10.0).settle(4.0)
    first = ledger.admit("team", act("b", scope_score=0.2), 20.0)
    clock.advance(ns=1)
    second = ledger.admit("team", act("c", scope_score=0.25), 5.0)
    code, out, _ = cli(capsys, ledger_target, "status")
    assert code == 0
    assert out.splitlines()[1].split() == ["team", "100", "4.0000", "25.0000", "71.0000", "3/10", "per", "60s", "2", "4"]
    code, out, _ = cli(capsys, ledger_target, "pending")
    assert code == 0 and out.index(first.id) < out.index(second.id) and "EscalateToHuman" in out
    assert cli(capsys, ledger_target, "approve", first.id, "--by", "alice")[0] == 0
    assert cli(capsys, ledger_target, "deny", second.id, "--by", "bob")[0] == 0
    assert (ledger.admission(first.id).decided_by, ledger.admission(second.id).state) == ("alice", "denied")
    code, _, err = cli(capsys, ledger_target, "approve", second.id, "--by", "alice")
    assert code == 4 and "denied" in err
    code, _, err = cli(capsys, ledger_target, "deny", "adm-missing", "--by", "alice")
    assert code == 4 and "adm-missing" in err


def test_verify_export_and_kept_heads(
    ledger: Ledger, ledger_target: str, store_sql: StoreSQL, capsys: pytest.CaptureFixture[str], tmp_path: Path
) -> None:
    for name in "abc":
        ledger.admit("team", act(name), 1.0).settle(1.0)
    code, out, _ = cli(capsys, ledger_target, "export")
    lines = [json.loads(line) for line in out.splitlines()]
    assert code == 0 and [line["type"] for line in lines] == ["record"] * 6 + ["head"]
    heads = tmp_path / "heads.jsonl"
    code, out, _ = cli(capsys, ledger_target, "export", "--heads")
    heads.write_text(out)
    assert code == 0 and json.loads(out) == lines[-1]
    assert cli(capsys, ledger_target, "verify") == (0, "ok: 6 records in 1 chain\n", "")
    # Cut the last settlement and rewrite the account to match: only the kept heads show it.
    store_sql("DELETE FROM events WHERE seq = 6")
    store_sql("UPDATE accounts SET chain_length = 5, chain_head = ?, spent = 2.0", lines[4]["hash"])
    assert cli(capsys, ledger_target, "verify")[0] == 0
    code, out, _ = cli(capsys, ledger_target, "verify", "--heads", str(heads))
    assert code == 1 and "account 'team', record 6: record missing" in out
    store_sql("UPDATE events SET body = replace(body, '\"amount\":1.0', '\"amount\":0.5') WHERE seq = 2")
    code, out, _ = cli(capsys, ledger_target, "verify")
    assert code == 1 and "record 2" in out


def test_a_ledger_that_cannot_be_opened_is_not_created(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    missing = tmp_path / "missing.db"
    code, _, err = cli(capsys, str(missing), "status")
    assert code == 3 and "no ledger" in err and not missing.exists()
    text = tmp_path / "notes.txt"
    text.write_text("not a ledger at all, but long enough to fill a database page header\n" * 20)
    code, _, err = cli(capsys, str(text), "verify")
    assert code == 3 and "not a ledger" in err


def test_module_entry_point_helps_and_refuses_a_bad_command_line(tmp_path: Path) -> None:
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    run = [sys.executable, "-m", "tolsa_ledger"]
    done = subprocess.run([*run, "--help"], capture_output=True, text=True, env=env, check=False)
    assert done.returncode == 0
    assert all(word in done.stdout for word in ("status", "pending", "approve", "deny", "verify", "export", "exit codes"))
    done = subprocess.run([*run, str(tmp_path / "x.db"), "approve", "adm-1"], capture_output=True, text=True, env=env, check=False)
    assert done.returncode == 2 and "--by" in done.stderr
