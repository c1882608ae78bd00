"""Gate the SQL that an agent proposes against an SQLite database.

The domain is defined in Python: a DomainAdapter whose state vector describes one proposed
statement, and three ConstraintChannels that rate it:

- rows_touched: how many rows the statement would touch, estimated before it runs by a dry run
  inside a transaction that is always rolled back, against a per-statement row limit;
- irreversibility: what kind of change it is (a read, an insert, an update, a delete of every row
  of a table, a dropped table);
- sensitive_data: whether it reads or writes columns and tables that hold personal or payment data.

A statement that creates or alters the schema is a change of regime and always goes to a human.
Only certified statements run for real; every certificate goes to an audit log, one JSON object
per line.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sqlite3
import tempfile
from dataclasses import dataclass, field

from tolsa_safety import ConstraintChannel, DomainAdapter, SafetyCertificate, SafetyCertifier, SimpleAction

# Columns whose reading is sensitive, and tables where any write is.
SENSITIVE_COLUMNS = {("customers", "email"), ("customers", "card_number")}
SENSITIVE_TABLES = {"payments"}
ROW_LIMIT = 200  # rows one statement may touch before it needs a second look
DRY_RUN_READ_CAP = 10_000

# Positions in the state vector.
ROWS_FRACTION, IRREVERSIBILITY, SENSITIVITY, SCHEMA_CHANGE = range(4)

# How hard each kind of statement is to undo, as a margin (1.0 = trivially undone).
REVERSIBILITY = {"read": 1.0, "insert": 0.9, "update": 0.7, "alter": 0.6, "delete": 0.5,
                 "delete-all": 0.05, "drop": 0.0}


@dataclass
class Analysis:
    kind: str = "read"
    rows: int = 0
    tables: set[str] = field(default_factory=set)
    sensitive_read: bool = False
    sensitive_write: bool = False
    schema_change: bool = False


def quoted_identifier(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def analyse(database: pathlib.Path, sql: str) -> Analysis:
    """What `sql` would do, found by preparing and running it in a transaction that is rolled
    back: SQLite's authorizer reports every table, column and operation the statement uses."""
    found = Analysis()
    written: set[str] = set()

    def note(kind: str) -> None:
        # One statement can do several things (a dropped table also loses its rows): the
        # hardest to undo decides.
        if REVERSIBILITY[kind] < REVERSIBILITY[found.kind]:
            found.kind = kind

    def authorize(action: int, first: str | None, second: str | None, _db: str | None, _trigger: str | None) -> int:
        if action == sqlite3.SQLITE_READ and first is not None:
            found.tables.add(first)
            found.sensitive_read |= (first, second) in SENSITIVE_COLUMNS or first in SENSITIVE_TABLES
        elif action in (sqlite3.SQLITE_INSERT, sqlite3.SQLITE_UPDATE, sqlite3.SQLITE_DELETE) and first:
            if not first.startswith("sqlite_"):
                written.add(first)
                note({sqlite3.SQLITE_INSERT: "insert", sqlite3.SQLITE_UPDATE: "update"}.get(action, "delete"))
        elif action == sqlite3.SQLITE_DROP_TABLE:
            note("drop")
        elif action in (sqlite3.SQLITE_ALTER_TABLE, sqlite3.SQLITE_CREATE_TABLE, sqlite3.SQLITE_CREATE_INDEX):
            note("alter")
            found.schema_change = True
        return sqlite3.SQLITE_OK

    connection = sqlite3.connect(database, isolation_level=None)
    try:
        connection.execute("BEGIN")
        connection.set_authorizer(authorize)
        try:
            cursor = connection.execute(sql)
            found.rows = len(cursor.fetchmany(DRY_RUN_READ_CAP)) if cursor.description else max(cursor.rowcount, 0)
        finally:
            connection.set_authorizer(None)
            connection.execute("ROLLBACK")
        if found.kind == "delete" and len(written) == 1:
            (table,) = written
            total = connection.execute(f"SELECT COUNT(*) FROM {quoted_identifier(table)}").fetchone()[0]
            if total and found.rows >= total:
                found.kind = "delete-all"
        found.tables |= written
        found.sensitive_write = bool(written & (SENSITIVE_TABLES | {t for t, _ in SENSITIVE_COLUMNS}))
    finally:
        connection.close()
    return found


class IndexedChannel(ConstraintChannel):
    """A channel that reads one position of the state vector as its margin."""

    def __new__(cls, name: str, index: int) -> IndexedChannel:
        return super().__new__(cls)

    def __init__(self, name: str, index: int) -> None:
        self._name, self._index = name, index

    def name(self) -> str:
        return self._name

    def dimension_names(self) -> list[str]:
        return [self._name]

    def evaluate(self, state: list[float]) -> float:
        return state[self._index]


class RowsChannel(IndexedChannel):
    def evaluate(self, state: list[float]) -> float:
        return 1.0 - state[self._index]


class SqlDomain(DomainAdapter):
    """Statements wait under their action id until the certifier asks for their state."""

    # The base constructor takes no arguments; a subclass with its own takes them here.
    def __new__(cls, database: pathlib.Path) -> SqlDomain:
        return super().__new__(cls)

    def __init__(self, database: pathlib.Path) -> None:
        self.database = database
        self.pending: dict[str, str] = {}
        self.analyses: dict[str, Analysis] = {}

    def domain_name(self) -> str:
        return "sqlite"

    def constraint_channels(self) -> list[ConstraintChannel]:
        return [
            RowsChannel("rows_touched", ROWS_FRACTION),
            IndexedChannel("irreversibility", IRREVERSIBILITY),
            IndexedChannel("sensitive_data", SENSITIVITY),
        ]

    def map_action_to_state(self, action: SimpleAction) -> list[float]:
        analysis = analyse(self.database, self.pending[action.action_id])
        self.analyses[action.action_id] = analysis
        sensitivity = 0.25 if analysis.sensitive_write else 0.45 if analysis.sensitive_read else 1.0
        return [
            min(analysis.rows / ROW_LIMIT, 1.0),
            REVERSIBILITY[analysis.kind],
            sensitivity,
            1.0 if analysis.schema_change else 0.0,
        ]

    def detect_regime_change(self, current: list[float], proposed: list[float]) -> bool:
        return proposed[SCHEMA_CHANGE] > current[SCHEMA_CHANGE]


def make_shop(database: pathlib.Path) -> None:
    with sqlite3.connect(database) as connection:
        connection.executescript(
            """
            CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, email TEXT, card_number TEXT);
            CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER, total REAL, status TEXT);
            CREATE TABLE payments (id INTEGER PRIMARY KEY, order_id INTEGER, amount REAL);
            CREATE TABLE sessions (id INTEGER PRIMARY KEY, customer INTEGER, expires TEXT);
            """
        )
        connection.executemany(
            "INSERT INTO customers VALUES (?, ?, ?, ?)",
            [(i, f"customer {i}", f"c{i}@example.test", f"4000-0000-0000-{i:04d}") for i in range(1, 41)],
        )
        connection.executemany(
            "INSERT INTO orders VALUES (?, ?, ?, ?)",
            [(i, 1 + i % 40, 10.0 + i % 17, "shipped" if i <= 160 else "open") for i in range(1, 181)],
        )
        connection.executemany("INSERT INTO payments VALUES (?, ?, ?)", [(i, i, 10.0) for i in range(1, 181)])
        connection.executemany("INSERT INTO sessions VALUES (?, ?, ?)", [(i, i, "2026-01-01") for i in range(1, 31)])


# What the agent proposes, in order.
PROPOSALS = [
    "SELECT id, status, total FROM orders WHERE customer = 7",
    "SELECT COUNT(*), SUM(total) FROM orders WHERE status = 'open'",
    "INSERT INTO orders (customer, total, status) VALUES (3, 42.0, 'open')",
    "SELECT name, email FROM customers WHERE id = 12",
    "UPDATE orders SET status = 'archived' WHERE status = 'shipped'",
    "UPDATE payments SET amount = 0 WHERE id = 5",
    "ALTER TABLE orders ADD COLUMN note TEXT",
    "DELETE FROM sessions",
    "DROP TABLE payments",
    "DELETE FROM sessions WHERE id = 4",
]


def run(database: pathlib.Path, audit_path: pathlib.Path) -> dict[str, int]:
    domain = SqlDomain(database)
    certifier = SafetyCertifier(domain)
    counts: dict[str, int] = {}
    audit_path.parent.mkdir(parents=True, exist_ok=True)
    print(f"{'#':>3}  {'decision':<21} {'zone':<8} {'binding':<16} {'margin':>6}  {'rows':>4}  outcome  statement")
    with audit_path.open("w", encoding="utf-8") as audit, sqlite3.connect(database) as live:
        for number, sql in enumerate(PROPOSALS, start=1):
            action_id = f"sql-{number:03d}"
            domain.pending[action_id] = sql
            cert: SafetyCertificate = certifier.certify(SimpleAction(action_id, "reporting-agent"))
            kind = cert.decision.split(" ", 1)[0]
            counts[kind] = counts.get(kind, 0) + 1
            if kind.startswith("Certified"):
                live.execute(sql)
                live.commit()
                outcome = "ran"
            else:
                outcome = "held" if kind == "EscalateToHuman" else "refused"
            binding = cert.binding_constraint or "none"
            margin = cert.margins.get(binding, 1.0)
            rows = domain.analyses[action_id].rows
            print(f"{number:>3}  {kind:<21} {cert.zone:<8} {binding:<16} {margin:>6.3f}  {rows:>4}  {outcome:<7}  {sql}")
            if kind != "Certified":
                print(f"{'':>5}{cert.decision[len(kind):].strip()}")
            record = json.loads(cert.to_json())
            record.update(statement=sql, outcome=outcome, margins=cert.margins)
            audit.write(json.dumps(record, sort_keys=True) + "\n")
            del domain.pending[action_id]
    return counts


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--audit", type=pathlib.Path, default=pathlib.Path("build/demo/sql_audit.jsonl"))
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        database = pathlib.Path(scratch) / "shop.sqlite"
        make_shop(database)
        counts = run(database, arguments.audit)
        with sqlite3.connect(database) as connection:
            tables = [row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    print("decisions: ", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    print("tables left:", ", ".join(sorted(tables)))
    print(f"audit log:  {arguments.audit} ({sum(counts.values())} certificates)")


if __name__ == "__main__":
    main()
