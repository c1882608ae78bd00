"""The command line, run as `python -m tolsa_ledger` would run it."""

from __future__ import annotations

import datetime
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

from tolsa_ledger import AccountClosed, Ledger, ToolCall
from tolsa_ledger.chain import canonical_json, record_hash
from tolsa_ledger.cli import main
from tolsa_safety import SimpleAction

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
    assert out.splitlines()[1].split() == [
        "team", "open", "100.00", "-", "4.00", "25.00", "71.00", "3/10", "per", "60s", "2", records
    ]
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
    # Each body is an object, and its canonical JSON is what was hashed.
    assert all(record_hash(r["prev_hash"], canonical_json(r["body"])) == r["hash"] for r in lines[:-1])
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
        "name": "team", "budget_limit": 100.0, "rate_limit": 10.0, "window_seconds": 60.0, "budget_period": None,
        "period_start_ns": None, "period_spent": 4.0, "spent": 4.0, "reserved": 20.0, "headroom": 76.0,
        "actions_in_window": 2, "pending": 1, "closed": False, "chain_length": snap.chain_length,
        "chain_head": snap.chain_head, "by_agent": None,
    }
    code, out, _ = cli(capsys, ledger_target, "status", "--by-agent", "--json")
    [account] = json.loads(out)["accounts"]
    assert code == 0 and account["by_agent"] == {"agent-1": {"spent": 4.0, "reserved": 20.0}}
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


def _ns(text: str) -> int:
    return int(datetime.datetime.fromisoformat(text).timestamp()) * 1_000_000_000


def test_an_account_through_a_month_boundary_a_limit_change_and_its_closing(
    ledger_target: str, capsys: pytest.CaptureFixture[str]
) -> None:
    clock = Clock(_ns("2025-06-30T23:59:00+00:00"))

    def run(*argv: str) -> tuple[int, str, str]:
        out = io.StringIO()
        code = main([ledger_target, *argv], stdout=out, clock=clock)
        return code, out.getvalue(), capsys.readouterr().err

    def row() -> list[str]:
        code, out, _ = run("status")
        assert code == 0
        return out.splitlines()[1].split()

    def account() -> dict[str, object]:
        code, out, _ = run("status", "team", "--json")
        [shown] = json.loads(out)["accounts"]
        assert code == 0 and isinstance(shown, dict)
        return shown

    def verified() -> None:
        assert run("verify")[0] == 0

    assert run("status")[0] == 3  # only `open` makes a ledger
    code, out, _ = run("open", "team", "--budget", "50", "--rate", "10", "--window", "60", "--period", "month")
    assert (code, out) == (0, "account 'team' opened: budget 50.00 per month, 10 actions per 60 s\n")
    verified()
    assert run("open", "team", "--budget", "50", "--rate", "10", "--window", "60", "--period", "month")[:2] == (
        0, "account 'team' exists already with these limits: budget 50.00 per month, 10 actions per 60 s\n"
    )
    code, _, err = run("open", "team", "--budget", "50", "--rate", "10", "--window", "60")  # no period
    assert code == 4 and "team" in err
    with Ledger.connect(ledger_target, clock=clock, create=False) as ledger:
        ledger.admit("team", SimpleAction("a", "agent-1", []), 30.0).settle(29.996)
        ledger.admit("team", SimpleAction("b", "agent-2", []), 5.0)  # still held at the month's end
    assert row() == ["team", "open", "50.00", "month", "from", "2025-06-01", "30.00", "5.00", "15.00", "2/10", "per",
                     "60s", "0", "4"]
    code, out, _ = run("status", "team")
    assert code == 0 and out.split("team, by agent:\n", 1)[1].splitlines() == [
        "  agent    spent  reserved", "  agent-1  30.00  0.00", "  agent-2  0.00   5.00"
    ]
    verified()

    clock.advance(120.0)  # 2025-07-01 00:01 UTC: a new month, nothing spent in it yet
    assert row()[2:9] == ["50.00", "month", "from", "2025-07-01", "0.00", "5.00", "45.00"]
    shown = account()
    assert (shown["period_start_ns"], shown["period_spent"], shown["spent"]) == (
        _ns("2025-07-01T00:00:00+00:00"), 0.0, 29.996
    )
    assert shown["by_agent"] == {"agent-2": {"spent": 0.0, "reserved": 5.0}}
    verified()

    code, out, _ = run("limits", "team", "--budget", "80", "--rate", "20", "--by", "alice", "--reason", "launch")
    assert code == 0 and out.splitlines() == [
        "account 'team': limits set by 'alice'",
        "  before  budget 50.00 per month, 10 actions per 60 s",
        "  now     budget 80.00 per month, 20 actions per 60 s",
    ]
    with Ledger.connect(ledger_target, clock=clock, create=False) as ledger:
        ledger.admit("team", SimpleAction("c", "agent-1", []), 10.0).settle(10.0)
    assert row()[2:9] == ["80.00", "month", "from", "2025-07-01", "10.00", "5.00", "65.00"]
    verified()

    code, out, _ = run("close", "team", "--by", "bob", "--reason", "replaced")
    assert (code, out) == (
        0, "account 'team' closed by 'bob': it admits nothing more; 5.00 still reserved and 0 escalations pending"
        " run their course\n"
    )
    with Ledger.connect(ledger_target, clock=clock, create=False) as ledger, pytest.raises(AccountClosed):
        ledger.admit("team", SimpleAction("d", "agent-1", []), 1.0)
    code, _, err = run("limits", "team", "--rate", "5", "--by", "alice")
    assert code == 4 and "closed" in err
    assert run("open", "team", "--budget", "80", "--rate", "20", "--window", "60", "--period", "month")[0] == 4
    assert row()[1] == "closed" and account()["closed"] is True
    code, out, _ = run("export")
    kinds = [r["kind"] for r in map(json.loads, out.splitlines()) if r["type"] == "record"]
    assert [k for k in kinds if k in ("opened", "limits", "closed")] == ["opened", "limits", "closed"]
    limits = [r["body"] for r in map(json.loads, out.splitlines()) if r["type"] == "record" and r["kind"] == "limits"]
    assert [(b["actor"], b["reason"], b["budget_limit"]) for b in limits] == [("alice", "launch", 80.0)]
    verified()


@pytest.mark.parametrize(
    "argv",
    [
        ["limits", "team", "--by", "alice"],
        ["limits", "team", "--budget", "nan", "--by", "alice"],
        ["open", "new", "--budget", "inf", "--rate", "1", "--window", "60"],
        ["open", "new", "--budget", "1e400", "--rate", "1", "--window", "60"],
        ["open", "new", "--budget", "ten", "--rate", "1", "--window", "60"],
        ["open", "new", "--budget", "10", "--rate", "1"],
        ["open", "new", "--budget", "10", "--rate", "1", "--window", "60", "--period", "year"],
        ["close", "team"],
    ],
    ids=["no limit given", "NaN", "infinity", "past a float", "not a number", "no window", "unknown period", "no --by"],
)
def test_account_commands_that_are_not_right_are_usage_errors_and_change_nothing(
    ledger: Ledger, ledger_target: str, capsys: pytest.CaptureFixture[str], argv: list[str]
) -> None:
    before = ledger.heads()
    with pytest.raises(SystemExit) as exited:
        cli(capsys, ledger_target, *argv)
    assert exited.value.code == 2 and "usage:" in capsys.readouterr().err
    assert ledger.heads() == before and [a.name for a in ledger.accounts()] == ["team"]


@pytest.mark.parametrize(
    "argv",
    [
        ["open", "new", "--budget", "-5", "--rate", "1", "--window", "60"],
        ["open", "new", "--budget", "5", "--rate", "1", "--window", "0"],
        ["open", "x" * 257, "--budget", "5", "--rate", "1", "--window", "60"],
        ["limits", "nobody", "--budget", "5", "--by", "alice"],
        ["limits", "team", "--budget", "0", "--by", "alice"],
        ["close", "nobody", "--by", "alice"],
        ["status", "nobody"],
    ],
    ids=["negative budget", "no window", "name too long", "limits: no such account", "zero budget",
         "close: no such account", "status: no such account"],
)
def test_account_commands_the_ledger_refuses_exit_4(
    ledger: Ledger, ledger_target: str, capsys: pytest.CaptureFixture[str], argv: list[str]
) -> None:
    before = ledger.heads()
    code, out, err = cli(capsys, ledger_target, *argv)
    assert (code, out) == (4, "") and err.startswith("tolsa_ledger: error: ")
    assert ledger.heads() == before


def test_open_makes_a_ledger_file_where_none_was(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    target = tmp_path / "new.db"
    code, out, _ = cli(capsys, str(target), "open", "ops", "--budget", "5", "--rate", "2", "--window", "1", "--json")
    shown = json.loads(out)
    assert code == 0 and shown["opened"] is True and shown["account"]["budget_period"] is None
    with Ledger.connect(target, create=False) as ledger:
        assert [a.name for a in ledger.accounts()] == ["ops"] and ledger.verify().ok
    assert cli(capsys, str(tmp_path / "missing" / "new.db"), "open", "ops", "--budget", "5", "--rate", "2",
               "--window", "1")[0] == 3  # a missing directory is never made


@pytest.mark.parametrize(
    ("amount", "shown"),
    [
        (0.0, "0.00"), (-0.0, "0.00"), (29.996, "30.00"), (0.1 + 0.2, "0.30"), (0.004, "<0.01"), (-0.004, ">-0.01"),
        (5e-324, "<0.01"), (-12.345, "-12.35"), (1234567.891, "1234567.89"), (1e300, "1e+300"),
    ],
)
def test_amounts_are_shown_to_the_cent(amount: float, shown: str) -> None:
    from tolsa_ledger.cli import _money

    assert _money(amount) == shown


def test_tables_round_amounts_and_json_keeps_them_exact(
    ledger: Ledger, ledger_target: str, capsys: pytest.CaptureFixture[str]
) -> None:
    ledger.admit("team", act("a"), 0.1 + 0.2).settle(0.004)
    waiting = ledger.admit("team", act("b", scope_score=0.2), 1 / 3)
    code, out, _ = cli(capsys, ledger_target, "status")
    assert code == 0 and out.splitlines()[1].split()[4:7] == ["<0.01", "0.33", "99.66"]
    code, out, _ = cli(capsys, ledger_target, "pending")
    assert code == 0 and "cost 0.33  agent" in out.splitlines()[0]
    code, out, _ = cli(capsys, ledger_target, "approve", waiting.id, "--by", "alice")
    assert code == 0 and out.endswith(": admitted, 0.33 reserved\n")
    code, out, _ = cli(capsys, ledger_target, "status", "--json")
    [account] = json.loads(out)["accounts"]
    assert (account["spent"], account["reserved"], account["headroom"]) == (0.004, 1 / 3, 100.0 - 0.004 - 1 / 3)
