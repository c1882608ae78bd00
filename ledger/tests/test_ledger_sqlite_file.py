"""What the SQLite store refuses to open, and what it keeps in the file."""

from __future__ import annotations

import sqlite3
from contextlib import closing
from pathlib import Path

import pytest
from ledger_testing import as_schema_2, upgrade_from_the_first_layout

from tolsa_ledger import Ledger, NotALedger, SchemaTooNew
from tolsa_ledger.backend_sqlite import SQLITE_SCHEMA_VERSION


def test_the_file_carries_its_schema_version_and_a_newer_one_is_refused(tmp_path: Path) -> None:
    path = tmp_path / "ledger.db"
    Ledger.connect(path).close()
    newer = SQLITE_SCHEMA_VERSION + 1
    with closing(sqlite3.connect(path, autocommit=True)) as db:
        assert db.execute("PRAGMA user_version").fetchone()[0] == SQLITE_SCHEMA_VERSION
        assert db.execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchone()[0] == str(SQLITE_SCHEMA_VERSION)
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        db.execute(f"PRAGMA user_version = {newer}")
        db.execute("UPDATE meta SET value = ? WHERE key = 'schema_version'", (str(newer),))
    with pytest.raises(SchemaTooNew, match=f"version {newer}"):
        Ledger.connect(path)


def _as_version_1(path: Path) -> None:
    """Takes the file back to the first layout: no window count kept with the accounts."""
    as_schema_2(path)
    with closing(sqlite3.connect(path, autocommit=True)) as db:
        for (trigger,) in db.execute("SELECT name FROM sqlite_schema WHERE type = 'trigger'").fetchall():
            db.execute(f"DROP TRIGGER {trigger}")
        for column in ("window_ns", "window_start_ns", "window_count"):
            db.execute(f"ALTER TABLE accounts DROP COLUMN {column}")
        db.execute("PRAGMA user_version = 1")
        db.execute("UPDATE meta SET value = '1' WHERE key = 'schema_version'")


def test_a_file_of_the_first_layout_is_upgraded_with_its_window_counts(tmp_path: Path) -> None:
    path = tmp_path / "ledger.db"
    upgrade_from_the_first_layout(path, lambda: _as_version_1(path))
    with closing(sqlite3.connect(path, autocommit=True)) as db:
        assert db.execute("PRAGMA user_version").fetchone()[0] == SQLITE_SCHEMA_VERSION
        # A process that opened the file before the upgrade cannot add an account without a window.
        with pytest.raises(sqlite3.IntegrityError, match="upgraded"):
            db.execute("INSERT INTO accounts (name, budget_limit, rate_limit, window_seconds, spent, chain_length, "
                       "chain_head) VALUES ('old', 1.0, 1.0, 1.0, 0.0, 0, '')")


@pytest.mark.parametrize(
    "make",
    [
        lambda p: p.write_bytes(b"\x00garbage that is not SQLite" * 100),
        lambda p: sqlite3.connect(p).execute("CREATE TABLE accounts (name TEXT)").connection.commit(),
    ],
    ids=["not SQLite", "another program's SQLite file"],
)
def test_a_file_that_is_not_a_ledger_is_refused_and_left_alone(tmp_path: Path, make: object) -> None:
    path = tmp_path / "other.db"
    make(path)  # type: ignore[operator]
    before = path.read_bytes()
    with pytest.raises(NotALedger):
        Ledger.connect(path)
    assert path.read_bytes() == before
