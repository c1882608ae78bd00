"""The command line, run as `python -m tolsa_ledger` would run it."""

from __future__ import annotations

import importlib.metadata
import io
import json
import os
import re
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from urllib.parse import quote

import pytest
from ledger_testing import Clock, StoreSQL, act
from pg_cluster import PgCluster

from tolsa_ledger import Ledger, ToolCall
from tolsa_ledger.cli import main

HASH = "0123456789abcdef" * 4


@pytest.fixture
def clock() -> Clock:
    return Clock(time.time_ns())  # the command line runs on the real clock; leases must not pass


def cli(capsys: pytest.CaptureFixture[str], *argv: str) -> tuple[int, str, str]:
    out = io.StringIO()
    code = main(list(argv), stdout=out)
    return code, out.getvalue(), capsys.readouterr().err


def run_module(*argv: str | bytes) -> subprocess.CompletedProcess[str]:
    """`python -m tolsa_ledger ARGV` in a child interpreter; bytes arguments go to it as they are."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return subprocess.run(
        [sys.executable, "-m", "tolsa_ledger", *argv], capture_output=True, text=True, env=env, check=False, timeout=120
    )


def test_status_pending_and_decisions(
    ledger: Ledger, ledger_target: str, clock: Clock, capsys: pytest.CaptureFixture[str]
) -> None:
    ledger.admit("team", act("a"), 10.0).settle(4.0)
    first = ledger.admit("team", act("b", scope_score=0.2), 20.0)
    clock.advance(ns=1)
    second = ledger.admit("team", act("c", scope_score=0.25), 5.0)
    records = str(ledger.account("team").chain_length)
    code, out, _ = cli(capsys, ledger_target, "status")
    assert code == 0
    assert out.splitlines()[1].split() == ["team", "100", "4.0000", "25.0000", "71.0000", "3/10", "per", "60s", "2", records]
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
    base = ledger.account("team").chain_length  # the records of the account's opening
    for name in "abc":
        ledger.admit("team", act(name), 1.0).settle(1.0)
    code, out, _ = cli(capsys, ledger_target, "export")
    lines = [json.loads(line) for line in out.splitlines()]
    assert code == 0 and [line["type"] for line in lines] == ["record"] * (base + 6) + ["head"]
    whole = tmp_path / "export.jsonl"
    whole.write_text("\n".join(json.dumps(line) for line in lines) + "\n")
    heads = tmp_path / "heads.jsonl"
    code, out, _ = cli(capsys, ledger_target, "export", "--heads")
    heads.write_text(out)
    assert code == 0 and json.loads(out) == lines[-1]
    # A whole export holds its heads at its end, and serves as a heads file too; a verify that was
    # given heads says they were checked.
    assert cli(capsys, ledger_target, "verify", "--heads", str(whole)) == (
        0, f"ok: {base + 6} records in 1 chain\nthe 1 head given agree with the chains\n", ""
    )
    assert cli(capsys, ledger_target, "verify") == (0, f"ok: {base + 6} records in 1 chain\n", "")
    code, out, _ = cli(capsys, ledger_target, "verify", "--json", "--heads", str(heads))
    assert (code, json.loads(out)) == (0, {
        "ok": True, "records_checked": base + 6, "accounts_checked": 1, "heads_checked": 1, "failure": None
    })
    # Cut the last settlement and rewrite the account and the admission to match: only the kept
    # heads show it.
    store_sql("DELETE FROM events WHERE seq = ?", base + 6)
    store_sql("UPDATE accounts SET chain_length = ?, chain_head = ?, spent = 2.0", base + 5, lines[base + 4]["hash"])
    store_sql("UPDATE admissions SET state = 'admitted', charged = NULL WHERE id = ?", lines[base + 4]["admission"])
    assert cli(capsys, ledger_target, "verify")[0] == 0
    code, out, _ = cli(capsys, ledger_target, "verify", "--heads", str(heads))
    assert code == 1 and f"account 'team', record {base + 6}: record missing" in out
    store_sql("UPDATE events SET body = replace(body, '\"amount\":1.0', '\"amount\":0.5') WHERE seq = ?", base + 2)
    code, out, _ = cli(capsys, ledger_target, "verify")
    assert code == 1 and f"record {base + 2}" in out
    code, out, _ = cli(capsys, ledger_target, "verify", "--json")
    failure = json.loads(out)["failure"]
    assert code == 1 and (failure["account"], failure["seq"]) == ("team", base + 2) and failure["reason"]


def test_json_documents_for_scripts(ledger: Ledger, ledger_target: str, capsys: pytest.CaptureFixture[str]) -> None:
    settled = ledger.admit("team", act("a"), 10.0, tool_call=ToolCall("files", "read_file", HASH))
    settled.settle(4.0)
    waiting = ledger.admit("team", act("b", scope_score=0.2), 20.0)
    code, out, _ = cli(capsys, ledger_target, "status", "--json")
    [account] = json.loads(out)["accounts"]
    snap = ledger.account("team")
    assert code == 0 and account == {
        "name": "team", "budget_limit": 100.0, "rate_limit": 10.0, "window_seconds": 60.0, "spent": 4.0,
        "reserved": 20.0, "headroom": 76.0, "actions_in_window": 2, "pending": 1,
        "chain_length": snap.chain_length, "chain_head": snap.chain_head,
    }
    code, out, _ = cli(capsys, ledger_target, "pending", "--json")
    [pending] = json.loads(out)["pending"]
    assert code == 0 and (pending["id"], pending["state"], pending["cost"], pending["tool_call"]) == (
        waiting.id, "pending", 20.0, None
    )
    assert pending["certificate"]["decision"].startswith("EscalateToHuman")
    ledger.deny(waiting.id, "alice", "not now")
    code, out, _ = cli(capsys, ledger_target, "show", settled.id, "--json")
    shown = json.loads(out)
    assert code == 0 and (shown["state"], shown["charged"]) == ("settled", 4.0)
    assert shown["tool_call"] == {"server": "files", "tool": "read_file", "arguments_sha256": HASH}
    assert [(r["kind"], r["body"]["amount"]) for r in shown["records"]] == [("admitted", None), ("settled", 4.0)]
    code, out, _ = cli(capsys, ledger_target, "show", waiting.id)
    lines = out.splitlines()
    assert code == 0 and waiting.id in lines[0] and "EscalateToHuman" in lines[1]
    assert re.fullmatch(r"    record \d+: pending at \d+", lines[-2])
    assert re.fullmatch(r"    record \d+: denied at \d+, by 'alice', reason 'not now'", lines[-1])
    code, out, _ = cli(capsys, ledger_target, "pending")
    assert (code, out) == (0, "no escalations pending\n")
    assert cli(capsys, ledger_target, "show", "adm-none")[0] == 4


def test_names_from_the_ledger_are_printed_with_control_characters_escaped(
    ledger: Ledger, ledger_target: str, capsys: pytest.CaptureFixture[str]
) -> None:
    # A line feed would forge a row of the table, an escape code would reach the terminal.
    forged = "ghost\nteam 100 0.0000"
    coloured = "\x1b[31mred\x1b[0m"
    bidi = "evil\u202eexe.txt"
    for name in (forged, coloured, bidi, "naïve café"):
        ledger.open_account(name, 100.0, 10.0, 60.0)
    pending = ledger.admit(coloured, act("p", scope_score=0.2), 20.0)
    code, out, _ = cli(capsys, ledger_target, "status")
    assert code == 0 and len(out.splitlines()) == 1 + 5  # the header and one line per account
    assert "ghost\\nteam 100" in out and "\\x1b[31mred\\x1b[0m" in out and "evil\\u202eexe.txt" in out
    assert "naïve café" in out  # printable non-ASCII as it is
    code, out, _ = cli(capsys, ledger_target, "pending", "--account", coloured)
    assert code == 0 and pending.id in out and "\\x1b[31m" in out
    code, out, _ = cli(capsys, ledger_target, "approve", pending.id, "--by", "al\x1b]0;owned\x07ice\\x")
    assert code == 0 and "al\\x1b]0;owned\\x07ice\\\\x" in out
    for text in (out, cli(capsys, ledger_target, "status")[1]):
        assert not any(c in text for c in "\x1b\x07\u202e")


@pytest.mark.parametrize(
    "argv",
    [
        ("approve", "adm-\udc80", "--by", "alice"),
        ("deny", "adm-\udc80", "--by", "alice"),
        ("approve", "adm-1", "--by", "al\udcffice"),
        ("pending", "--account", "nobody"),
        ("pending", "--account", "te\udc80am"),
    ],
    ids=["approve: id not UTF-8", "deny: id not UTF-8", "approver not UTF-8", "pending: no such account",
         "pending: account not UTF-8"],
)
def test_refusals_exit_4_and_name_what_was_refused(
    ledger: Ledger, ledger_target: str, capsys: pytest.CaptureFixture[str], argv: tuple[str, ...]
) -> None:
    before = ledger.heads()
    code, out, err = cli(capsys, ledger_target, *argv)
    assert (code, out) == (4, "") and err.startswith("tolsa_ledger: error: ")
    assert not any("\udc80" <= c <= "\udcff" for c in err)  # the refused text shows as an escape
    assert ledger.heads() == before


def test_arguments_that_are_not_utf8_exit_4_without_a_traceback(ledger: Ledger, ledger_target: str) -> None:
    # As a shell passes them: bytes that Python's argv holds as lone surrogates.
    done = run_module(ledger_target, "approve", b"adm-\x80\xff", "--by", "alice")
    assert done.returncode == 4 and "Traceback" not in done.stderr and "\\udc80\\udcff" in done.stderr


@pytest.mark.parametrize(
    "content",
    [
        b"\xff\xfe not UTF-8\n",
        b'{"type":"head","account":"team","length":1e400,"hash":"' + HASH.encode() + b'"}\n',
        b'{"type":"head","account":"team","length":2.5,"hash":"' + HASH.encode() + b'"}\n',
        b'{"type":"head","account":"team","length":true,"hash":"' + HASH.encode() + b'"}\n',
        b'{"type":"head","account":"team","length":-1,"hash":"' + HASH.encode() + b'"}\n',
        b'{"type":"head","account":"team","length":9223372036854775808,"hash":"' + HASH.encode() + b'"}\n',
        b'{"type":"head","account":"team","length":3,"hash":"' + HASH.upper().encode() + b'"}\n',
        b'{"type":"head","account":"team","length":3,"hash":"abc"}\n',
        b'{"type":"head","account":"\\udc80","length":3,"hash":"' + HASH.encode() + b'"}\n',
        b'{"type":"head","account":"team","length":3,"hash":"' + HASH.encode() + b'","note":1}\n',
        b'{"type":"recorded","account":"team","seq":1}\n',
        b"not JSON\n",
        b"[" * 50_000 + b"\n",
        b"x" * 100_000,
    ],
    ids=[
        "not UTF-8", "length 1e400", "length 2.5", "length true", "negative length", "length past 64 bits",
        "hash in capitals", "short hash", "account not UTF-8", "a key more", "another type", "not JSON",
        "nested past the parser", "a line that never ends",
    ],
)
def test_a_heads_file_that_is_not_one_is_a_usage_error(
    ledger: Ledger, ledger_target: str, capsys: pytest.CaptureFixture[str], tmp_path: Path, content: bytes
) -> None:
    heads = tmp_path / "heads.jsonl"
    heads.write_bytes(b'{"type":"head","account":"team","length":0,"hash":""}\n\n' + content)
    code, out, err = cli(capsys, ledger_target, "verify", "--heads", str(heads))
    assert (code, out) == (2, "") and f"--heads {heads}:3: " in err


def _directory(folder: Path) -> Path:
    (folder / "heads").mkdir()
    return folder / "heads"


def _below_a_file(folder: Path) -> Path:
    # A file where a directory should be: an error other than a missing file, which root meets too.
    (folder / "heads").write_text("")
    return folder / "heads" / "heads.jsonl"


@pytest.mark.parametrize(
    ("make", "reason"),
    [
        (lambda folder: folder / "heads.jsonl", "no such file"),
        (_directory, "a directory"),
        (_below_a_file, "cannot be read"),
    ],
    ids=["missing", "a directory", "a file on the way"],
)
def test_a_heads_file_that_cannot_be_read_is_a_usage_error(
    ledger: Ledger,
    ledger_target: str,
    capsys: pytest.CaptureFixture[str],
    tmp_path: Path,
    make: Callable[[Path], Path],
    reason: str,
) -> None:
    heads = make(tmp_path)
    code, out, err = cli(capsys, ledger_target, "verify", "--heads", str(heads))
    assert (code, out) == (2, "") and f"--heads {heads}: {reason}" in err


type MakeTarget = Callable[[pytest.FixtureRequest, Path], str]


def _file(name: str, content: bytes) -> MakeTarget:
    def make(request: pytest.FixtureRequest, folder: Path) -> str:
        (folder / name).write_bytes(content)
        return str(folder / name)

    return make


def _missing_database(request: pytest.FixtureRequest, folder: Path) -> str:
    cluster: PgCluster = request.getfixturevalue("pg_cluster")
    return cluster.database_url("no_such_ledger")


TARGETS_THAT_CANNOT_BE_OPENED: dict[str, tuple[MakeTarget, str]] = {
    "no such file": (lambda request, folder: str(folder / "missing.db"), "no ledger"),
    "an empty file": (_file("empty.db", b""), "empty"),
    "a text file": (_file("notes.txt", b"not a ledger at all\n" * 200), "not a ledger"),
    "a directory": (lambda request, folder: str(folder), "is a directory"),
    "no such database": (_missing_database, "no such database"),
}


@pytest.mark.parametrize("target", TARGETS_THAT_CANNOT_BE_OPENED.values(), ids=TARGETS_THAT_CANNOT_BE_OPENED.keys())
def test_a_ledger_that_cannot_be_opened_exits_3_and_is_left_as_it_was(
    request: pytest.FixtureRequest,
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    target: tuple[MakeTarget, str],
) -> None:
    make, message = target
    where = make(request, tmp_path)
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()}
    code, out, err = cli(capsys, where, "status")
    assert (code, out) == (3, "") and message in err
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()} == before


def test_a_ledger_of_a_newer_schema_exits_3(ledger_target: str, store_sql: StoreSQL, capsys: pytest.CaptureFixture[str]) -> None:
    Ledger.connect(ledger_target).close()
    if ledger_target.startswith("postgresql://"):
        store_sql("UPDATE ledger_version SET version = 99")
    else:
        store_sql("PRAGMA user_version = 99")
        store_sql("UPDATE meta SET value = '99' WHERE key = 'schema_version'")
    code, out, err = cli(capsys, ledger_target, "status")
    assert (code, out) == (3, "") and "version 99" in err and "upgrade" in err


@pytest.mark.parametrize(
    ("target", "message"),
    [
        ("postgressql://ledger:Zq7-secret@db.internal/fleet", "postgresql://"),
        ("sqlite:///fleet.db", "postgresql://"),
        ("postgresql://ledger:Zq7-secret@db.internal/fleet?pool_max_sise=8", "'pool_max_sise' (did you mean pool_max_size?)"),
    ],
    ids=["misspelt scheme", "sqlite URL", "misspelt pool setting"],
)
def test_a_ledger_argument_that_is_not_a_target_is_a_usage_error(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], target: str, message: str
) -> None:
    monkeypatch.chdir(tmp_path)
    code, out, err = cli(capsys, target, "status")
    assert (code, out) == (2, "") and message in err and "Zq7" not in err
    assert os.listdir(tmp_path) == []


def test_a_password_in_a_url_in_the_database_name_is_not_shown(
    pg_cluster: PgCluster, capsys: pytest.CaptureFixture[str]
) -> None:
    # libpq can expand a dbname that is a URL; a server without that database repeats its name.
    url = pg_cluster.database_url(f"postgresql://ledger:{quote('Zq7-secret', safe='')}@db/fleet")
    code, _, err = cli(capsys, url, "status")
    assert code == 3 and "no such database" in err and "postgresql://ledger:***@db/fleet" in err and "Zq7" not in err


def test_module_entry_point_helps_and_refuses_a_bad_command_line(tmp_path: Path) -> None:
    done = run_module("--help")
    assert done.returncode == 0
    assert all(word in done.stdout for word in ("status", "pending", "approve", "deny", "verify", "export", "exit codes"))
    done = run_module(str(tmp_path / "x.db"), "approve", "adm-1")
    assert done.returncode == 2 and "--by" in done.stderr


@pytest.mark.parametrize("argv", [["fleet.db", "serve", "--help"], ["reviewers", "staff.txt", "add", "--help"]])
def test_the_console_commands_run_where_the_console_is_installed(
    capsys: pytest.CaptureFixture[str], argv: list[str]
) -> None:
    """`serve` and `reviewers` belong to the console, found by entry point: where it is installed
    they run it; where it is not, they say what to install, and no ledger is opened."""
    command = "reviewers" if argv[0] == "reviewers" else "serve"
    installed = bool(importlib.metadata.entry_points(group="tolsa_ledger.commands", name=command))
    if installed:
        with pytest.raises(SystemExit) as exited:
            cli(capsys, *argv)
        assert exited.value.code == 0 and "usage:" in capsys.readouterr().out
    else:
        code, out, err = cli(capsys, *argv)
        assert code == 2 and out == ""
        assert "not installed" in err and "tolsa_safety[console]" in err and "python -m tolsa_console" in err
    assert not Path("fleet.db").exists()
