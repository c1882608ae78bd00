"""The SQLite store's layout: what it keeps of an admission, what a batch reads, and the upgrade
of a file of the previous layout (version 3) when it is opened."""

from __future__ import annotations

import dataclasses
import os
import sqlite3
import subprocess
import sys
import textwrap
import time
from contextlib import closing
from pathlib import Path

import pytest
from ledger_testing import Clock, act, as_schema_2

from tolsa_ledger import Ledger
from tolsa_ledger.backend import AccountRow, AdmissionRow, EventRow
from tolsa_ledger.backend_sqlite import APPLICATION_ID, SQLITE_SCHEMA_VERSION, SqliteBackend
from tolsa_ledger.chain import ToolCall

DELETE = ToolCall.of("files", "delete", {"path": "/srv/report.pdf"})
SEND = ToolCall.of("mail", "send", {"to": "ops@example.com", "subject": "weekly"})

# The layout of version 3 as that version of the store made it, tables first, then its triggers.
_V3_TABLES = """
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
) STRICT;
CREATE TABLE accounts (
    name TEXT PRIMARY KEY,
    budget_limit REAL NOT NULL,
    rate_limit REAL NOT NULL,
    window_seconds REAL NOT NULL,
    spent REAL NOT NULL,
    chain_length INTEGER NOT NULL,
    chain_head TEXT NOT NULL
, window_ns INTEGER NOT NULL DEFAULT 0, window_start_ns INTEGER NOT NULL DEFAULT -9223372036854775808, window_count INTEGER NOT NULL DEFAULT 0) STRICT;
CREATE TABLE admissions (
    id TEXT PRIMARY KEY,
    account TEXT NOT NULL REFERENCES accounts (name),
    action_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    cost REAL NOT NULL,
    state TEXT NOT NULL,
    created_ns INTEGER NOT NULL,
    lease_until_ns INTEGER NOT NULL,
    counted INTEGER NOT NULL,
    charged REAL,
    decided_by TEXT,
    certificate TEXT NOT NULL
, request_id TEXT, request_digest TEXT) STRICT;
CREATE INDEX admissions_window ON admissions (account, created_ns) WHERE counted = 1;
CREATE INDEX admissions_open ON admissions (account, created_ns) WHERE state IN ('admitted', 'pending');
CREATE INDEX admissions_pending ON admissions (created_ns) WHERE state = 'pending';
CREATE TABLE events (
    account TEXT NOT NULL REFERENCES accounts (name),
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,
    admission_id TEXT NOT NULL,
    at_ns INTEGER NOT NULL,
    body TEXT NOT NULL,
    prev_hash TEXT NOT NULL,
    hash TEXT NOT NULL,
    PRIMARY KEY (account, seq)
) STRICT;
"""
_V3_TRIGGERS = """
CREATE TRIGGER accounts_need_a_window BEFORE INSERT ON accounts
WHEN NEW.window_ns < 1
BEGIN
    SELECT RAISE(ABORT, 'the ledger file was upgraded: reopen it with the current tolsa_ledger');
END;
CREATE TRIGGER admissions_window_insert AFTER INSERT ON admissions
WHEN NEW.counted = 1
BEGIN
    UPDATE accounts SET window_count = window_count + 1
    WHERE name = NEW.account AND NEW.created_ns > window_start_ns;
END;
CREATE TRIGGER admissions_window_update AFTER UPDATE OF account, created_ns, counted ON admissions
WHEN OLD.counted = 1 OR NEW.counted = 1
BEGIN
    UPDATE accounts SET window_count = window_count - 1
    WHERE OLD.counted = 1 AND name = OLD.account AND OLD.created_ns > window_start_ns;
    UPDATE accounts SET window_count = window_count + 1
    WHERE NEW.counted = 1 AND name = NEW.account AND NEW.created_ns > window_start_ns;
END;
CREATE TRIGGER admissions_window_delete AFTER DELETE ON admissions
WHEN OLD.counted = 1
BEGIN
    UPDATE accounts SET window_count = window_count - 1
    WHERE name = OLD.account AND OLD.created_ns > window_start_ns;
END;
CREATE UNIQUE INDEX admissions_request ON admissions (account, request_id) WHERE request_id IS NOT NULL;
CREATE TRIGGER accounts_need_an_opening BEFORE INSERT ON accounts
WHEN NEW.chain_length < 1
BEGIN
    SELECT RAISE(ABORT, 'the ledger file was upgraded: reopen it with the current tolsa_ledger');
END;
"""
_V3_ACCOUNT_COLUMNS = (
    "name, budget_limit, rate_limit, window_seconds, spent, chain_length, chain_head, window_ns, window_start_ns, "
    "window_count"
)
_V3_ADMISSION_COLUMNS = (
    "id, account, action_id, agent_id, cost, state, created_ns, lease_until_ns, counted, charged, decided_by, "
    "certificate, request_id, request_digest"
)


def as_version_3(source: Path, target: Path) -> None:
    """Writes at `target` a file of layout version 3 holding every row of the ledger at `source`
    (tool calls aside: that layout has no place for them)."""
    with closing(sqlite3.connect(target, autocommit=True)) as db:
        db.execute("PRAGMA journal_mode = WAL")
        db.executescript(_V3_TABLES)
        db.execute("ATTACH DATABASE ? AS source", (str(source),))
        db.execute("INSERT INTO main.meta SELECT key, value FROM source.meta")
        db.execute(
            f"INSERT INTO main.accounts ({_V3_ACCOUNT_COLUMNS}) SELECT {_V3_ACCOUNT_COLUMNS} FROM source.accounts"
        )
        db.execute(
            f"INSERT INTO main.admissions ({_V3_ADMISSION_COLUMNS}) "
            f"SELECT {_V3_ADMISSION_COLUMNS} FROM source.admissions"
        )
        db.execute("INSERT INTO main.events SELECT * FROM source.events")
        db.execute("DETACH DATABASE source")
        db.executescript(_V3_TRIGGERS)  # after the rows, so that the window count is copied, not counted again
        db.execute("UPDATE meta SET value = '3' WHERE key = 'schema_version'")
        db.execute("PRAGMA user_version = 3")
        db.execute(f"PRAGMA application_id = {APPLICATION_ID}")


def layout(path: Path) -> list[tuple[str, str, str]]:
    with closing(sqlite3.connect(path)) as db:
        return db.execute("SELECT type, name, sql FROM sqlite_schema ORDER BY type, name").fetchall()


def every_admission(store: SqliteBackend, path: Path) -> dict[str, AdmissionRow | None]:
    with closing(sqlite3.connect(path)) as db:
        ids = [i for (i,) in db.execute("SELECT id FROM admissions ORDER BY id").fetchall()]
    return {i: store.admission(i) for i in ids}


@dataclasses.dataclass(frozen=True)
class Stored:
    """Everything a store holds, as its reads return it."""

    accounts: list[AccountRow]
    admissions: dict[str, AdmissionRow | None]
    pending: list[AdmissionRow]
    chains: dict[str, list[EventRow]]
    views: dict[str, tuple[AccountRow, list[AdmissionRow], int]]  # each account's read: row, open, window count


def stored(path: Path, now_ns: int) -> Stored:
    store = SqliteBackend(path, create=False)
    try:
        names = [row.name for row in store.accounts()]
        views: dict[str, tuple[AccountRow, list[AdmissionRow], int]] = {}
        for name in names:
            view = store.account(name, now_ns)
            views[name] = (view.account, list(view.open), view.actions_in_window)
        return Stored(
            store.accounts(),
            every_admission(store, path),
            store.pending(None),
            {name: list(store.events(name)) for name in names},
            views,
        )
    finally:
        store.close()


def fill(path: Path, clock: Clock, calls: bool) -> Path:
    """A ledger at `path` with two accounts and admissions in every state, some made under a
    request id and, with `calls`, some for tool calls."""
    delete, send = (DELETE, SEND) if calls else (None, None)
    with Ledger.connect(path, clock=clock, lease_seconds=30.0) as ledger:
        ledger.open_account("team", 100.0, 10.0, 60.0)
        ledger.open_account("ops", 50.0, 5.0, 30.0)
        ledger.admit("team", act("a"), 10.0, tool_call=delete).settle(9.0)
        ledger.admit("team", act("b"), 5.0, request_id="req-b").release()
        ledger.deny(ledger.admit("team", act("c", scope_score=0.2), 5.0, tool_call=send).id, "bob")
        ledger.admit("team", act("d", reversibility_score=0.0), 1.0)  # refused
        clock.advance(20.0)
        ledger.admit("team", act("e", scope_score=0.2), 5.0, tool_call=delete)  # pending
        ledger.admit("team", act("f"), 3.0, request_id="req-f")  # admitted, open
        ledger.admit("ops", act("g"), 2.0, tool_call=send).settle(2.0)
        clock.advance(20.0)
        assert ledger.verify().ok
    return path


@pytest.fixture
def filled(tmp_path: Path, clock: Clock) -> Path:
    return fill(tmp_path / "source.db", clock, calls=True)


@pytest.fixture
def old(tmp_path: Path, clock: Clock) -> Path:
    """A file of layout version 3 (which kept no tool calls) filled by ``fill``."""
    as_version_3(fill(tmp_path / "source.db", clock, calls=False), tmp_path / "v3.db")
    return tmp_path / "v3.db"


def test_the_tool_call_is_stored_and_every_read_returns_it(filled: Path, clock: Clock) -> None:
    before = stored(filled, clock.now_ns)
    calls = {row.action_id: row.tool_call for row in before.admissions.values() if row is not None}
    assert calls == {
        "a": DELETE.to_json(), "b": None, "c": SEND.to_json(), "d": None, "e": DELETE.to_json(), "f": None,
        "g": SEND.to_json(),
    }
    # The open reservations of the account's read and the pending list carry it too.
    _, open_rows, _ = before.views["team"]
    assert {(r.action_id, r.tool_call) for r in open_rows} == {("e", DELETE.to_json()), ("f", None)}
    assert [(r.action_id, r.tool_call) for r in before.pending] == [("e", DELETE.to_json())]
    with closing(sqlite3.connect(filled)) as db:
        assert db.execute("SELECT tool_call FROM admissions WHERE action_id = 'g'").fetchall() == [(SEND.to_json(),)]
    # A change of state (an approval, then a settlement) keeps it.
    with Ledger.connect(filled, clock=clock) as ledger:
        [held] = ledger.pending("team")
        ledger.approve(held.id, "alice")
        ledger.admission(held.id).settle(4.0)
        assert ledger.verify().ok
    after = stored(filled, clock.now_ns)
    row = after.admissions[held.id]
    assert row is not None and (row.state, row.tool_call) == ("settled", DELETE.to_json())


def test_a_batch_reads_the_admissions_it_names_open_or_closed_and_only_in_their_account(
    filled: Path, clock: Clock
) -> None:
    rows = {r.action_id: r for r in stored(filled, clock.now_ns).admissions.values() if r is not None}
    open_, closed, elsewhere = rows["e"], rows["a"], rows["g"]
    store = SqliteBackend(filled, create=False)
    try:
        asked = [
            ("team", open_.id), ("team", closed.id), ("ops", open_.id), ("team", elsewhere.id), ("team", "adm-none")
        ]
        with store.batch(clock.now_ns, ["ops", "team"], asked, [("team", "req-f"), ("ops", "req-f")]) as (read, _):
            found, requested = dict(read.admissions), dict(read.requested)
    finally:
        store.close()
    # An admission named under another account than its own is not found, open or not.
    assert found == {open_.id: open_, closed.id: closed}
    assert requested == {("team", "req-f"): rows["f"]}


def test_a_file_of_version_3_is_upgraded_keeping_every_row_and_then_works(
    old: Path, tmp_path: Path, clock: Clock
) -> None:
    before = stored(tmp_path / "source.db", clock.now_ns)
    with Ledger.connect(old, clock=clock, lease_seconds=30.0) as ledger:
        assert ledger.verify().ok
        after = stored(old, clock.now_ns)
        assert after == before  # every account, admission, pending one and record
        with closing(sqlite3.connect(old)) as db:
            assert db.execute("PRAGMA user_version").fetchone()[0] == SQLITE_SCHEMA_VERSION
            [(kept,)] = db.execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchall()
            assert kept == str(SQLITE_SCHEMA_VERSION)
        # The same layout as a file made by this version, indexes and triggers included.
        fresh = tmp_path / "fresh.db"
        Ledger.connect(fresh).close()
        assert layout(old) == layout(fresh)
        # It admits and settles afterwards, counting on from the kept window count.
        counted = ledger.account("team").actions_in_window
        admission = ledger.admit("team", act("h"), 2.0, tool_call=SEND)
        assert ledger.account("team").actions_in_window == counted + 1
        admission.settle(2.0)
        ledger.approve(ledger.pending("team")[0].id, "alice")
        assert ledger.verify().ok
    row = stored(old, clock.now_ns).admissions[admission.id]
    assert row is not None and (row.state, row.tool_call) == ("settled", SEND.to_json())


_OPEN_AT = textwrap.dedent(
    """
    import sys, time
    from tolsa_ledger import Ledger
    start = float(sys.argv[2])
    time.sleep(max(0.0, start - time.time()))
    Ledger.connect(sys.argv[1]).close()
    """
)


@pytest.mark.parametrize("version", [3, 2])
def test_processes_opening_an_old_file_at_once_upgrade_it_once(old: Path, clock: Clock, version: int) -> None:
    if version == 2:
        as_schema_2(old)  # chains without the records of their accounts' limits
    start = time.time() + 2.0
    env = os.environ | {"PYTHONPATH": os.pathsep.join(sys.path)}
    openers = [
        subprocess.Popen([sys.executable, "-c", _OPEN_AT, str(old), repr(start)], env=env, stderr=subprocess.PIPE)
        for _ in range(6)
    ]
    ended = [(opener.communicate(timeout=120)[1], opener.returncode) for opener in openers]
    assert [err for err, code in ended if code != 0] == []
    with closing(sqlite3.connect(old)) as db:
        assert db.execute("PRAGMA user_version").fetchone()[0] == SQLITE_SCHEMA_VERSION
        # A second upgrade from version 2 would end each chain with a second record of its limits.
        limits = db.execute(
            "SELECT account, count(*) FROM events WHERE kind = 'limits' GROUP BY account ORDER BY account"
        )
        assert limits.fetchall() == ([("ops", 1), ("team", 1)] if version == 2 else [])
    with Ledger.connect(old, clock=clock) as ledger:
        assert ledger.verify().ok
        ledger.admit("ops", act("h"), 1.0).settle(1.0)
        assert ledger.verify().ok
