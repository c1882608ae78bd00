"""What the SQLite store refuses to open, and what it keeps in the file."""

from __future__ import annotations

import sqlite3
from contextlib import closing
from pathlib import Path

import pytest

from tolsa_ledger import Ledger, NotALedger, SchemaTooNew


def test_the_file_carries_its_schema_version_and_a_newer_one_is_refused(tmp_path: Path) -> None:
    path = tmp_path / "ledger.db"
    Ledger.connect(path).close()
    with closing(sqlite3.connect(path, autocommit=True)) as db:
        assert db.execute("PRAGMA user_version").fetchone()[0] == 1
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        db.execute("PRAGMA user_version = 2")
        db.execute("UPDATE meta SET value = '2' WHERE key = 'schema_version'")
    with pytest.raises(SchemaTooNew, match="version 2"):
        Ledger.connect(path)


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
