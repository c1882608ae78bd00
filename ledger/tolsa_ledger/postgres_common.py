"""The PostgreSQL store apart from its I/O: the schema and every statement, the URL and pool
settings, the errors, and each operation as a round trip that sends its statements, waits, and
decodes the answers. The store (``backend_postgres.py``) runs these round trips and keeps the
connections; ``AsyncLedger`` drives it on a thread of its own.

A round trip (``round_trip``) queues its statements in libpq's pipeline and sends them with one
flush, then reads every answer; it yields whenever it must wait for the socket (``Wait``), and the
store resumes it once the socket is ready. psycopg's own pipeline flushes and polls at every
statement, which costs several times the client's time of a whole round trip.

A batch of operations (``batching.py``; a lone operation is a batch of one) costs two round trips:

1. ``BEGIN``, ``QUEUE_BATCH`` (a place in each account's queue, first come first served),
   ``LOCK_BATCH`` (its accounts' rows locked, ``FOR UPDATE``, in one statement and in one fixed
   order) and ``READ_BATCH`` (each account, its window count, its open reservations and
   the admissions its operations name, taken as arrays and each looked up by its key). The read is
   a statement of its own after the lock: under READ COMMITTED it takes its snapshot once the
   locks are held, so it sees whatever the locks' previous holders committed (within the locking
   statement, the reads would use a snapshot taken before it waited).
2. One ``WRITE`` per account (its new and changed admissions, its chain records and its row, in
   one statement), the ``NOTIFY`` of a batch that records an escalation or a decision on one
   (``change_report``), and ``COMMIT``.

A read without the lock is ``READ_BATCH`` alone, for one account: one statement sees one
snapshot, so spent, the open reservations and the window's count agree. The window count is kept with the account (see
``SCHEMA_V2``), so a read counts only the admissions that left the window since the last
operation.

Plans: the statements of the round trips are prepared on every pooled connection when it is made,
and every statement is an index lookup. A plan cached while a table was small would scan it whole
once it has grown (the planner prices a scan of a small table below an index lookup), so the
ledger's sessions run with ``enable_seqscan=off``; the window's count takes its bounds from the
account's row through a lateral reference, which keeps it an index range; and the update of
changed admissions looks them up by key rather than joining them. The sessions also run with
``plan_cache_mode=force_generic_plan``: the server would otherwise plan a statement that takes
arrays (a batch's) anew at every call, which costs more than the rest of its round trip, since
it cannot tell how long the arrays will be.
"""

from __future__ import annotations

import difflib
import functools
import hashlib
import json
import re
import time
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, Final, Literal, NamedTuple, TypedDict
from urllib.parse import quote, unquote

import psycopg
import psycopg.conninfo
import psycopg.errors
from psycopg.adapt import Transformer
from psycopg.pq import Conninfo, ExecStatus, PipelineStatus, TransactionStatus
from psycopg.pq.abc import PGconn, PGresult

from .backend import (
    AccountRow,
    AdmissionRow,
    BatchRead,
    EventRow,
    LockedAccount,
    Writes,
    kept_window,
    window_ns,
)
from .chain import LIMITS_ON_UPGRADE, limits_record
from .wakeups import admission_key
from .errors import (
    AccessDenied,
    CannotOpen,
    InvalidInput,
    InvalidTarget,
    LedgerUnavailable,
    NoSuchDatabase,
    NotALedger,
    SchemaTooNew,
    StoreError,
    UnknownAccount,
)

URL_SCHEMES: Final = ("postgresql://", "postgres://")

# -- the schema ------------------------------------------------------------------------------------

# Taken while the schema is checked or created, so that two first connections do not both create
# it. Only ever held while a store opens.
SCHEMA_LOCK_KEY: Final = 0x746F6C7361_4C47  # "tolsa" "LG"

SCHEMA_V1: Final = (
    """CREATE TABLE ledger_version (
        only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
        version integer NOT NULL
    )""",
    """CREATE TABLE accounts (
        name text PRIMARY KEY,
        budget_limit double precision NOT NULL,
        rate_limit double precision NOT NULL,
        window_seconds double precision NOT NULL,
        spent double precision NOT NULL,
        chain_length bigint NOT NULL,
        chain_head text NOT NULL
    )""",
    """CREATE TABLE admissions (
        id text PRIMARY KEY,
        account text NOT NULL REFERENCES accounts (name),
        action_id text NOT NULL,
        agent_id text NOT NULL,
        cost double precision NOT NULL,
        state text NOT NULL
            CHECK (state IN ('admitted', 'pending', 'refused', 'settled', 'released', 'expired', 'denied')),
        created_ns bigint NOT NULL,
        lease_until_ns bigint NOT NULL,
        counted boolean NOT NULL,
        charged double precision,
        decided_by text,
        certificate text NOT NULL
    )""",
    # The window count and the open reservations read by every admission, and the pending list.
    "CREATE INDEX admissions_window ON admissions (account, created_ns) WHERE counted",
    "CREATE INDEX admissions_open ON admissions (account, created_ns) WHERE state IN ('admitted', 'pending')",
    "CREATE INDEX admissions_pending ON admissions (created_ns) WHERE state = 'pending'",
    """CREATE TABLE events (
        account text NOT NULL REFERENCES accounts (name),
        seq bigint NOT NULL,
        kind text NOT NULL
            CHECK (kind IN ('admitted', 'pending', 'refused', 'approved', 'denied', 'settled', 'released', 'expired')),
        admission_id text NOT NULL,
        at_ns bigint NOT NULL,
        body text NOT NULL,
        prev_hash text NOT NULL,
        hash text NOT NULL,
        PRIMARY KEY (account, seq)
    )""",
)

# Version 2 keeps each account's window count with it: ``window_count`` is the number of its
# counted admissions created after ``window_start_ns``, kept exact by triggers on admissions
# whatever writes them. A read for the time ``now`` counts only the admissions between the kept
# start and ``now - window_ns`` (those that left the window since the last operation, or, for a
# clock behind it, those still in the window for this one), and the next write of the account moves
# the start forward: the count costs what changed, not the size of the window.
SCHEMA_V2: Final = (
    """ALTER TABLE accounts
        ADD COLUMN window_ns bigint NOT NULL DEFAULT 0,
        ADD COLUMN window_start_ns bigint NOT NULL DEFAULT -9223372036854775808,
        ADD COLUMN window_count bigint NOT NULL DEFAULT 0""",
    # backend.window_ns in SQL: the product of two doubles, rounded half to even by the cast as
    # Python's round() does; windows past 2^62 ns are kept as that.
    """UPDATE accounts SET
        window_ns = least((window_seconds * 1000000000::float8)::bigint, 4611686018427387904),
        window_count = (SELECT count(*) FROM admissions WHERE admissions.account = accounts.name AND counted)""",
    # A process that opened the ledger before it was upgraded would add accounts without a window.
    """CREATE FUNCTION ledger_account_without_window() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
        RAISE EXCEPTION 'the ledger was upgraded: reopen it with the current tolsa_ledger';
    END $$""",
    """CREATE TRIGGER accounts_need_a_window BEFORE INSERT ON accounts
        FOR EACH ROW WHEN (NEW.window_ns < 1) EXECUTE FUNCTION ledger_account_without_window()""",
    """CREATE FUNCTION ledger_window_count() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
        IF TG_OP <> 'INSERT' AND OLD.counted THEN
            UPDATE accounts SET window_count = window_count - 1
            WHERE name = OLD.account AND OLD.created_ns > window_start_ns;
        END IF;
        IF TG_OP <> 'DELETE' AND NEW.counted THEN
            UPDATE accounts SET window_count = window_count + 1
            WHERE name = NEW.account AND NEW.created_ns > window_start_ns;
        END IF;
        RETURN NULL;
    END $$""",
    """CREATE TRIGGER admissions_window_insert AFTER INSERT ON admissions
        FOR EACH ROW WHEN (NEW.counted) EXECUTE FUNCTION ledger_window_count()""",
    """CREATE TRIGGER admissions_window_update AFTER UPDATE ON admissions
        FOR EACH ROW WHEN (OLD.counted IS DISTINCT FROM NEW.counted OR OLD.created_ns IS DISTINCT FROM NEW.created_ns
                           OR OLD.account IS DISTINCT FROM NEW.account)
        EXECUTE FUNCTION ledger_window_count()""",
    """CREATE TRIGGER admissions_window_delete AFTER DELETE ON admissions
        FOR EACH ROW WHEN (OLD.counted) EXECUTE FUNCTION ledger_window_count()""",
)

# Version 3 starts each account's chain with the record of its limits, written with the account
# (``open_account``); the accounts of an older ledger get a record of their limits at the end of
# their chains (``prepare_schema`` appends it: records are hashed as the ledger hashes them). A
# pending admission can be withdrawn.
SCHEMA_V3: Final = (
    """ALTER TABLE admissions DROP CONSTRAINT admissions_state_check, ADD CONSTRAINT admissions_state_check
        CHECK (state IN ('admitted', 'pending', 'refused', 'settled', 'released', 'expired', 'denied', 'withdrawn'))""",
    """ALTER TABLE events DROP CONSTRAINT events_kind_check, ADD CONSTRAINT events_kind_check
        CHECK (kind IN ('admitted', 'pending', 'refused', 'approved', 'denied', 'settled', 'released', 'expired',
                        'withdrawn', 'opened', 'limits'))""",
    # A process that opened the ledger before it was upgraded would add accounts without that record.
    """CREATE FUNCTION ledger_account_without_opening() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
        RAISE EXCEPTION 'the ledger was upgraded: reopen it with the current tolsa_ledger';
    END $$""",
    """CREATE TRIGGER accounts_need_an_opening BEFORE INSERT ON accounts
        FOR EACH ROW WHEN (NEW.chain_length < 1) EXECUTE FUNCTION ledger_account_without_opening()""",
    # The caller's request id of the admit that made an admission: a retried admit finds it.
    "ALTER TABLE admissions ADD COLUMN request_id text, ADD COLUMN request_digest text",
    "CREATE UNIQUE INDEX admissions_request ON admissions (account, request_id) WHERE request_id IS NOT NULL",
)

# Version 4 keeps the tool call an admission was for (canonical JSON), NULL for none and for the
# admissions made before it. A column already there (a ledger taken back to an older version by
# hand) is kept, as the SQLite store keeps its own.
SCHEMA_V4: Final = ("ALTER TABLE admissions ADD COLUMN IF NOT EXISTS tool_call text",)

# Version 5 keeps an account's budget period with the latest period's start and what was charged
# to it, and whether the account was closed; its chain may say so.
SCHEMA_V5: Final = (
    """ALTER TABLE accounts
        ADD COLUMN IF NOT EXISTS budget_period text,
        ADD COLUMN IF NOT EXISTS period_start_ns bigint NOT NULL DEFAULT 0,
        ADD COLUMN IF NOT EXISTS period_spent double precision NOT NULL DEFAULT 0,
        ADD COLUMN IF NOT EXISTS closed boolean NOT NULL DEFAULT false""",
    """ALTER TABLE events DROP CONSTRAINT events_kind_check, ADD CONSTRAINT events_kind_check
        CHECK (kind IN ('admitted', 'pending', 'refused', 'approved', 'denied', 'settled', 'released', 'expired',
                        'withdrawn', 'opened', 'limits', 'closed'))""",
)

# The layout of the ledger's tables in PostgreSQL, in ledger_version. Each entry's statements
# bring a database from the version before it to its own.
SCHEMA_VERSION: Final = 5
MIGRATIONS: Final[dict[int, tuple[str, ...]]] = {
    1: SCHEMA_V1, 2: SCHEMA_V2, 3: SCHEMA_V3, 4: SCHEMA_V4, 5: SCHEMA_V5,
}
# The version from which every chain holds its account's limits.
LIMITS_IN_CHAINS: Final = 3
# Windows are kept in nanoseconds in a signed 64-bit column, and so is their start.
MAX_WINDOW_NS: Final = 1 << 62

# -- the statements --------------------------------------------------------------------------------

ACCOUNT_COLUMNS: Final = (
    "name, budget_limit, rate_limit, window_seconds, spent, chain_length, chain_head, budget_period, period_start_ns,"
    " period_spent, closed"
)
ADMISSION_COLUMNS: Final = (
    "id, account, action_id, agent_id, cost, state, created_ns, lease_until_ns, counted, charged, decided_by,"
    " certificate, request_id, request_digest, tool_call"
)
EVENT_COLUMNS: Final = "account, seq, kind, admission_id, at_ns, body, prev_hash, hash"
OPEN_STATES: Final = frozenset({"admitted", "pending"})


class Command(NamedTuple):
    """One statement of a round trip: its text, or the name of a ``Prepared`` one."""

    statement: bytes
    params: Sequence[bytes | None] = ()
    prepared: bool = False


BEGIN: Final = Command(b"BEGIN")
COMMIT: Final = Command(b"COMMIT")

# Where the server allows it (``CAN_FLUSH``), the commit of a batch that had to queue for an
# account (others are most likely queued after it, then) does not wait for the disk
# (``EARLY_RELEASE``, for its transaction alone): its locks go to the next batch at once instead
# of after the disk's write, which was most of a lock's holding time. ``FLUSH`` then writes a log
# record of its own, outside any transaction, and waits until the log is on disk up to it; the
# batch is answered after that. The write-ahead log is one sequence and a commit's record is in it
# before anyone can see what the commit wrote: once the log is on disk up to a batch's own record,
# every commit it saw is on disk too. So what a batch reports has survived a crash, and so has
# everything it was decided on; a crash before the flush loses the commit and whatever read it,
# none of them answered yet. The reads without a lock end with ``READ_FLUSH``, so that nothing
# shown comes from a commit a crash would undo.
#
# A batch that found its accounts free commits as a commit waits for the disk: alone, it would
# wait twice, since the log writer starts writing the early commit and the flush then waits for
# that before it writes its own record. A commit that must wait for a standby (synchronous
# replication) still does, locks held: the flush is only of this server's disk. Sessions whose
# commits were told not to wait (synchronous_commit off in the URL's options) do not flush.
EARLY_RELEASE: Final = Command(
    b"SELECT set_config('synchronous_commit', 'off', true)"
    b" WHERE current_setting('synchronous_commit') = 'on' AND current_setting('synchronous_standby_names') = ''"
)
FLUSH: Final = Command(
    b"SELECT pg_logical_emit_message(false, 'tolsa_ledger', '', true) WHERE current_setting('synchronous_commit') <> 'off'"
)
# After a read, only while the log is not all on disk: a read of a quiet ledger waits for nothing.
READ_FLUSH: Final = Command(FLUSH.statement + b" AND pg_current_wal_flush_lsn() < pg_current_wal_insert_lsn()")
CAN_FLUSH: Final = (
    "SELECT coalesce(has_function_privilege("
    "to_regprocedure('pg_catalog.pg_logical_emit_message(boolean, text, text, boolean)'), 'EXECUTE'), false)"
)


class CommitNotOnDisk(psycopg.OperationalError):
    """A commit the server answered whose wait for the disk (``FLUSH``) failed: it may not survive
    a crash, so it is reported as a commit whose answer never came."""


class Prepared(NamedTuple):
    """A statement of the round trips of an operation, prepared on every pooled connection when it
    is made (``prepare_statements``) and sent by name."""

    name: str
    types: str  # of its parameters, $1, $2, ...
    sql: str

    def command(self, *params: bytes | None) -> Command:
        return Command(self.name.encode(), params, prepared=True)


# One account's writes in a batch as one statement. Its parts see one snapshot and none sees
# another's rows, which they need not: an admission is either new or changed in one statement
# (``_write_params`` folds a change of a new one into it). The rows come as JSON arrays. The
# account's kept window moves to this batch's start; the count's triggers run after the
# statement and compare the admissions it wrote with that start.
WRITE: Final = Prepared(
    "tolsa_write",
    "json, json, json, text, float8, bigint, text, bigint, bigint, float8, float8, float8, bigint, bigint, float8, boolean",
    f"""
WITH new_admissions AS (
    INSERT INTO admissions ({ADMISSION_COLUMNS})
    SELECT {ADMISSION_COLUMNS} FROM json_populate_recordset(NULL::admissions, $1)
), changed_admissions AS (
    UPDATE admissions SET state = c.state, lease_until_ns = c.lease_until_ns, counted = c.counted,
        charged = c.charged, decided_by = c.decided_by
    FROM json_populate_recordset(NULL::admissions, $2) c
    WHERE admissions.id = c.id AND admissions.id = ANY (ARRAY(SELECT json_array_elements($2) ->> 'id'))
), new_events AS (
    INSERT INTO events ({EVENT_COLUMNS})
    SELECT {EVENT_COLUMNS} FROM json_populate_recordset(NULL::events, $3)
)
UPDATE accounts SET spent = $5, chain_length = $6, chain_head = $7, window_start_ns = $8, window_count = $9,
    budget_limit = $10, rate_limit = $11, window_seconds = $12, window_ns = $13, period_start_ns = $14,
    period_spent = $15, closed = $16
WHERE name = $4
""",
)
# The queue in front of a batch's row locks: a transaction-scoped advisory lock per account
# (``queue_key``, $1 a bigint array), taken one by one in ascending order; returns whether any of
# them was taken (a waiter is never passed by a lock taken without waiting). The server wakes one
# waiter of such a lock at a time, in the order they came; waiters of a locked row would all be
# woken by each commit, to race for it again and again, and an unlucky process could lose every
# race. Every batch takes its keys in that one order before any row, so batches never wait for
# each other in a cycle; two names that share a key only wait for each other more than they need.
QUEUE_BATCH: Final = Prepared("tolsa_queue_batch", "bigint[]", """
SELECT coalesce(bool_or(waited), false) FROM (
    SELECT CASE WHEN pg_try_advisory_xact_lock(k) THEN false ELSE (SELECT true FROM pg_advisory_xact_lock(k)) END
    FROM unnest($1::bigint[]) AS k ORDER BY k
) AS taken (waited)
""")
# A batch's accounts ($1, a text array) locked in one statement, in the order of their names'
# code points (Python's ``sorted``): every batch takes its locks in that one order, so two
# processes' batches never wait for each other in a cycle. The rows are locked as they leave the
# sort. The queue (``QUEUE_BATCH``) has them to itself by then, unless something outside the
# ledger holds one.
LOCK_BATCH: Final = Prepared(
    "tolsa_lock_batch", "text[]", 'SELECT name FROM accounts WHERE name = ANY ($1) ORDER BY name COLLATE "C" FOR UPDATE'
)
# Every account of a batch ($1) at once: one row per open reservation (and per admission asked
# for), each with the account's row, its kept window (see SCHEMA_V2) and the count of admissions
# between the kept start and this read's; the admissions its operations name, by (account, id) ($3, $4) or by (account, request id) ($5,
# $6), open or not; one row with no admission for an account with none. The pairs come as two
# parallel arrays each, and each pair is looked up by its key.
READ_BATCH: Final = Prepared("tolsa_read_batch", "text[], bigint, text[], text[], text[], text[]", f"""
SELECT a.name, a.budget_limit, a.rate_limit, a.window_seconds, a.spent, a.chain_length, a.chain_head,
       a.budget_period, a.period_start_ns, a.period_spent, a.closed, a.window_ns, a.window_start_ns, a.window_count, w.n,
       r.id, r.account, r.action_id, r.agent_id, r.cost, r.state, r.created_ns, r.lease_until_ns, r.counted,
       r.charged, r.decided_by, r.certificate, r.request_id, r.request_digest, r.tool_call
FROM accounts a
CROSS JOIN LATERAL (
    SELECT count(*) AS n FROM admissions
    WHERE account = a.name AND counted
      AND created_ns > least($2 - a.window_ns, a.window_start_ns)
      AND created_ns <= greatest($2 - a.window_ns, a.window_start_ns)
) w
LEFT JOIN LATERAL (
    SELECT {ADMISSION_COLUMNS} FROM admissions WHERE account = a.name AND state IN ('admitted', 'pending')
    UNION ALL
    SELECT {ADMISSION_COLUMNS} FROM admissions
    WHERE id = ANY (ARRAY(SELECT k.id FROM unnest($3::text[], $4::text[]) k (account, id) WHERE k.account = a.name))
      AND account = a.name AND state NOT IN ('admitted', 'pending')
    UNION ALL
    SELECT {ADMISSION_COLUMNS} FROM admissions
    WHERE request_id = ANY (ARRAY(
            SELECT k.request_id FROM unnest($5::text[], $6::text[]) k (account, request_id) WHERE k.account = a.name))
      AND account = a.name AND state NOT IN ('admitted', 'pending')
) r ON true
WHERE a.name = ANY ($1)
ORDER BY a.name, r.created_ns, r.id
""")
PREPARED: Final = (WRITE, QUEUE_BATCH, LOCK_BATCH, READ_BATCH)
# The account and its opening record, both or neither: the record goes in only when the account
# row did.
OPEN_ACCOUNT: Final = f"""
WITH opened AS (
    INSERT INTO accounts ({ACCOUNT_COLUMNS}, window_ns) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
    ON CONFLICT (name) DO NOTHING
    RETURNING name
)
INSERT INTO events ({EVENT_COLUMNS})
SELECT name, $13::bigint, $14::text, $15::text, $16::bigint, $17::text, $18::text, $19::text FROM opened
"""
INSERT_EVENT: Final = f"INSERT INTO events ({EVENT_COLUMNS}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"
SET_CHAIN: Final = "UPDATE accounts SET chain_length = $2, chain_head = $3 WHERE name = $1"
SELECT_ACCOUNT: Final = f"SELECT {ACCOUNT_COLUMNS} FROM accounts WHERE name = $1"
SELECT_ACCOUNTS: Final = f"SELECT {ACCOUNT_COLUMNS} FROM accounts ORDER BY name"
LOCK_ACCOUNTS: Final = f"{SELECT_ACCOUNTS} FOR UPDATE"
SELECT_ADMISSION: Final = f"SELECT {ADMISSION_COLUMNS} FROM admissions WHERE id = $1"
SELECT_PENDING: Final = (
    f"SELECT {ADMISSION_COLUMNS} FROM admissions"
    " WHERE state = 'pending' AND ($1::text IS NULL OR account = $1) ORDER BY created_ns, id"
)
# What each agent's settlements charged; $2 the earliest creation time counted, or NULL.
SELECT_AGENT_SPEND: Final = (
    "SELECT agent_id, sum(charged) FROM admissions"
    " WHERE account = $1 AND state = 'settled' AND ($2::bigint IS NULL OR created_ns >= $2) GROUP BY agent_id"
)
SELECT_EVENTS_PAGE: Final = f"SELECT {EVENT_COLUMNS} FROM events WHERE account = $1 AND seq > $2 ORDER BY seq LIMIT $3"
EVENTS_PAGE_SIZE: Final = 5000

# The kinds of records whose commit a batch reports to the ledger's listeners
# (``postgres_listen.py``): an escalation and what became of it, which waits on an admission and
# the console's pending list follow. Admissions, settlements and releases, most of the ledger's
# commits, report nothing and cost nothing more.
REPORTED_KINDS: Final = frozenset({"pending", "approved", "denied", "expired", "withdrawn"})
# The channel of the reports: one per database and schema (the ledger's tables are those of the
# session's current schema), named by a digest since a channel is an identifier of at most 63
# bytes. The server computes it, so that writers and listeners agree whatever the names hold.
CHANNEL: Final = (
    "'tolsa_ledger_' || left(encode(sha256(convert_to("
    "json_build_array(current_database(), current_schema())::text, 'UTF8')), 'hex'), 32)"
)
NOTIFY: Final = f"SELECT pg_notify({CHANNEL}, $1)"
# A report names at most this many admissions (``wakeups.admission_key``: 16 hex digits each, well
# below the server's 8000 bytes a payload); one of a larger batch names none, which wakes everyone.
MAX_REPORTED: Final = 256


def is_postgres_url(target: str) -> bool:
    return target.startswith(URL_SCHEMES)


# -- settings --------------------------------------------------------------------------------------

POOL_PARAMETERS: Final = ("pool_min_size", "pool_max_size", "pool_timeout")
# The parameters libpq reads a password from, or a key that serves as one; ``secret_parameters``
# adds any that libpq itself marks as secret.
SECRET_PARAMETERS: Final = ("password", "sslpassword", "oauth_client_secret", "scram_client_key", "scram_server_key")
# PostgreSQL keeps its timeouts as an int of milliseconds.
MAX_TIMEOUT_MS: Final = 2**31 - 1
# How deep a dbname that holds a URL or connection string, itself with a dbname..., is searched
# for passwords; one nested deeper is hidden whole.
_NESTING: Final = 4
_PARAMETER_NAME: Final = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,62}")


@functools.cache
def libpq_parameters() -> frozenset[str]:
    """The parameters this libpq takes in a URL or connection string; "ssl" is the URL's old
    spelling of sslmode=require."""
    return frozenset(option.keyword.decode() for option in Conninfo.get_defaults()) | {"ssl"}


@functools.cache
def secret_parameters() -> frozenset[str]:
    marked = {option.keyword.decode() for option in Conninfo.get_defaults() if option.dispchar == b"*"}
    return frozenset(SECRET_PARAMETERS) | marked


class StoreOptions(TypedDict, total=False):
    """The stores' keyword settings; the pool's three can also ride in the URL, which wins."""

    min_size: int  # connections kept open (default 1)
    max_size: int  # connections at most (default 4)
    pool_timeout: float  # seconds to wait for a free connection (default 10)
    connect_timeout: float  # seconds (default 5)
    lock_timeout: float  # seconds to wait for an account's lock (default 10)
    statement_timeout: float  # seconds (default 30)
    idle_in_transaction_timeout: float  # seconds a worker may hold a lock between round trips (default 5)


def parse_url(url: str) -> tuple[str, dict[str, str]]:
    """Splits the pool's own parameters off the URL; returns libpq's URL and the pool's. The
    rest of the query stays as written (libpq decodes it, and does not read "+" as a space).
    A parameter neither the pool nor libpq knows, a misspelt pool setting say, is refused by its
    name (never its value) rather than left to libpq's message that names neither."""
    if not is_postgres_url(url):
        return url, {}
    base, _, query = url.partition("?")
    kept, pool = [], {}
    for item in query.split("&") if query else []:
        key, _, value = item.partition("=")
        name = unquote(key)
        if name in POOL_PARAMETERS:
            pool[name] = unquote(value)
        elif name in libpq_parameters():
            kept.append(item)
        elif item:
            raise InvalidTarget(_unknown_parameter(name))
    return f"{base}?{'&'.join(kept)}" if kept else base, pool


def _unknown_parameter(name: str) -> str:
    shown = repr(name) if _PARAMETER_NAME.fullmatch(name) else "a parameter whose name is not a word"
    known = [*POOL_PARAMETERS, *sorted(libpq_parameters())]
    close = difflib.get_close_matches(name, known, n=1)
    return (
        f"not a valid PostgreSQL URL: neither the ledger's pool nor libpq knows {shown}"
        + (f" (did you mean {close[0]}?)" if close else "")
        + f"; the pool's settings are {', '.join(POOL_PARAMETERS)}; libpq's parameters are {', '.join(known[3:])}"
    )


def describe(conninfo: str) -> str:
    """The target of a connection string or URL as ``key=value`` pairs, without its secrets
    (those of a dbname that is itself a URL or connection string too)."""
    try:
        params = psycopg.conninfo.conninfo_to_dict(conninfo)
    except psycopg.Error:
        return "(an unreadable PostgreSQL URL)"
    shown = " ".join(f"{key}={value}" for key, value in sorted(params.items()) if key not in secret_parameters())
    return scrub(shown, secrets_of(conninfo))


def secrets_of(conninfo: str, depth: int = 0) -> frozenset[str]:
    """Every text in `conninfo` (a URL or a key=value connection string) that gives a password
    away: each secret parameter's value, as libpq reads it and as the URL writes it, and the
    same in a dbname that is itself a URL or connection string (libpq can expand one, and a
    server that does not know the database repeats its name). Text that cannot be read is a
    secret whole."""
    try:
        params = psycopg.conninfo.conninfo_to_dict(conninfo)
    except (psycopg.Error, ValueError):
        return frozenset({conninfo})
    found: set[str] = set()
    for key, value in params.items():
        text = str(value)
        if key in secret_parameters():
            found.add(text)
        elif key == "dbname" and ("=" in text or is_postgres_url(text)):
            found |= secrets_of(text, depth + 1) if depth < _NESTING else {text}
    if is_postgres_url(conninfo):
        found |= _written_secrets(conninfo)
    # Also as a URL writes them, once or twice percent-encoded (a URL in a URL's dbname).
    encoded = {quote(text, safe=safe) for text in found for safe in ("", "/")}
    found |= encoded | {quote(text, safe="") for text in encoded}
    return frozenset(text for text in found if text)


def _written_secrets(url: str) -> set[str]:
    """The password of the URL's userinfo and its secret parameters' values, as written."""
    authority = re.split(r"[/?#]", url.split("://", 1)[1], maxsplit=1)[0]
    userinfo, at, _ = authority.rpartition("@")
    found = {userinfo.partition(":")[2]} if at and ":" in userinfo else set()
    query = url.partition("?")[2]
    for item in query.split("&") if query else []:
        key, _, value = item.partition("=")
        if unquote(key) in secret_parameters():
            found.add(value)
    return found


def scrub(text: str, secrets: Iterable[str]) -> str:
    """`text` with every one of `secrets` shown as ***: longest first, so that no part of a
    longer one stays, and in any case (percent-encoding writes its hex digits either way)."""
    ordered = sorted(secrets, key=len, reverse=True)
    if not ordered:
        return text
    return re.sub("|".join(map(re.escape, ordered)), "***", text, flags=re.IGNORECASE)


def _seconds_setting(name: str, seconds: float) -> str:
    """A server timeout from seconds, in milliseconds and at least 1: the server takes 0 for no
    limit at all, and a timeout of 0 s means not to wait."""
    # Compared before any conversion: an int too large for a float is simply too large.
    if not _is_number(seconds) or not 0 <= seconds <= MAX_TIMEOUT_MS / 1000:  # NaN fails both
        raise InvalidInput(f"{name} must be from 0 to {MAX_TIMEOUT_MS / 1000} seconds, not {seconds!r}")
    return f"-c {name}={min(MAX_TIMEOUT_MS, max(1, round(seconds * 1000)))}"


def _is_number(value: object) -> bool:
    return isinstance(value, int | float) and not isinstance(value, bool)


@dataclass(frozen=True, slots=True)
class ConnectionSettings:
    """How a store reaches its server, read from a URL and the keyword settings: the pool's
    parameters come off the URL, libpq's stay, and server settings in the URL's ``options`` win
    over the defaults. Also turns psycopg's errors into the ledger's, without the password."""

    libpq_url: str = field(repr=False)
    target: str  # the URL without its secrets, for messages
    secrets: frozenset[str] = field(repr=False)  # only to be scrubbed from messages (``secrets_of``)
    kwargs: dict[str, Any]  # for every connection
    min_size: int
    max_size: int
    pool_timeout: float

    def pool_arguments(self) -> dict[str, Any]:
        """The arguments of a connection pool (blocking or asyncio) after its URL, closed."""
        return {
            "kwargs": self.kwargs,
            "min_size": self.min_size,
            "max_size": self.max_size,
            "timeout": self.pool_timeout,
            "open": False,
            "name": "tolsa_ledger",
        }

    def scrub(self, text: str) -> str:
        return scrub(text, self.secrets)

    def _detail(self, exc: psycopg.Error) -> str:
        """The error's text without the secrets. The error itself is scrubbed as well: it goes on
        as the cause of the ledger's error, and tracebacks show it."""
        text = str(exc)
        detail = self.scrub(text)
        if detail != text:
            exc.args = (detail,)
        return detail.strip() or type(exc).__name__

    def error(self, exc: psycopg.Error, doing: str) -> StoreError:
        """``LedgerUnavailable`` when the server could not answer, ``StoreError`` otherwise."""
        detail = self._detail(exc)
        sqlstate = f" [{exc.sqlstate}]" if exc.sqlstate else ""
        if isinstance(exc, (psycopg.OperationalError, psycopg.InterfaceError)):
            return LedgerUnavailable(f"PostgreSQL ({self.target}) unavailable while {doing}, nothing written: {detail}{sqlstate}")
        return StoreError(f"PostgreSQL ({self.target}) failed {doing}, nothing written: {detail}{sqlstate}")

    def open_error(self, exc: psycopg.Error) -> CannotOpen | StoreError:
        """The error for a first connection that failed: what to fix when no retry can mend it (a
        database that does not exist; a password, user or privilege the server refuses), else
        ``error``. libpq gives no SQLSTATE for these, only the server's words: in a language other
        than English (the server's lc_messages) they come out as unavailable."""
        detail = self._detail(exc)
        state = exc.sqlstate or ""
        if state == "3D000" or not state and _DATABASE_MISSING.search(detail):
            return NoSuchDatabase(
                f"PostgreSQL ({self.target}) has no such database: create it (CREATE DATABASE) or correct the URL"
                f" ({detail})"
            )
        # 28: invalid authorization; 42501: insufficient privilege (to create the schema, say).
        if state.startswith("28") or state == "42501" or not state and any(words in detail for words in _ACCESS_REFUSED):
            return AccessDenied(
                f"PostgreSQL ({self.target}) refused the connection: correct the password or the user, or grant"
                f" the user access ({detail})"
            )
        return self.error(exc, "connecting")

    def commit_error(self, exc: psycopg.Error, connection_broken: bool) -> StoreError:
        """The error for a failed write round trip. A connection lost on the way leaves the
        commit's outcome unknown, and the operation is failed all the same (fail closed)."""
        if connection_broken or isinstance(exc, CommitNotOnDisk):
            return LedgerUnavailable(
                f"PostgreSQL ({self.target}) did not confirm the commit: it may or may not have"
                f" happened, so nothing is taken as written ({self._detail(exc)})"
            )
        return self.error(exc, "writing")

    def check_committed(self, status: str | None) -> None:
        # The server answers ROLLBACK to a COMMIT of a transaction that had failed.
        if status != "COMMIT":
            raise LedgerUnavailable(f"PostgreSQL ({self.target}) did not commit: {status}")


# The server's words (and libpq's) for a connection refused for good; see ``open_error``.
_DATABASE_MISSING: Final = re.compile(r'database ".*" does not exist')
_ACCESS_REFUSED: Final = (
    "password authentication failed",
    "authentication failed for user",
    "no password supplied",
    "no pg_hba.conf entry",
    "pg_hba.conf rejects connection",
    "is not permitted to log in",
    "permission denied for database",
    "authentication method requirement",
) + ('role "',)  # role "x" does not exist


def connection_settings(url: str, options: StoreOptions) -> ConnectionSettings:
    """Reads `url` and `options`; ``InvalidTarget``, without the URL's secrets, when the URL
    cannot be used, ``InvalidInput`` for a setting out of range."""
    libpq_url, pool_params = parse_url(url)
    try:
        params = psycopg.conninfo.conninfo_to_dict(libpq_url)
        min_size = int(pool_params.get("pool_min_size", options.get("min_size", 1)))
        max_size = int(pool_params.get("pool_max_size", max(options.get("max_size", 4), min_size)))
        pool_timeout = float(pool_params.get("pool_timeout", options.get("pool_timeout", 10.0)))
        connect_timeout = float(options.get("connect_timeout", 5.0))
        if not (
            0 <= min_size <= max_size
            and max_size >= 1
            and 0 < pool_timeout <= MAX_TIMEOUT_MS / 1000
            and 0 <= connect_timeout <= MAX_TIMEOUT_MS / 1000
        ):
            raise ValueError
    except (psycopg.Error, ValueError, OverflowError):
        raise InvalidTarget(
            "not a valid PostgreSQL URL (postgresql://[user@]host[:port]/database?...) or pool settings"
            f" (0 <= pool_min_size <= pool_max_size, pool_max_size >= 1, 0 < pool_timeout <= {MAX_TIMEOUT_MS / 1000})"
        ) from None
    defaults = " ".join(
        [
            _seconds_setting("lock_timeout", options.get("lock_timeout", 10.0)),
            _seconds_setting("statement_timeout", options.get("statement_timeout", 30.0)),
            _seconds_setting("idle_in_transaction_session_timeout", options.get("idle_in_transaction_timeout", 5.0)),
            # A commit is answered once it is in the server's write-ahead log on disk.
            "-c synchronous_commit=on",
            # Index lookups even in plans made while the tables were small (see the top).
            "-c enable_seqscan=off",
            # The prepared statements' one plan each, as the plan test checks them, rather than a
            # plan made anew at every call (see the top).
            "-c plan_cache_mode=force_generic_plan",
        ]
    )
    return ConnectionSettings(
        libpq_url=libpq_url,
        target=describe(libpq_url),
        # The pool's parameters are not secrets, but the URL as written may hold the others.
        secrets=secrets_of(libpq_url) | _written_secrets(url),
        kwargs={
            # No BEGIN of psycopg's own: the round trips send theirs.
            "autocommit": True,
            "options": f"{defaults} {params.get('options') or ''}".strip(),  # the URL's own come later, and win
            "connect_timeout": params.get("connect_timeout") or str(max(1, round(connect_timeout))),
            "application_name": params.get("application_name") or "tolsa_ledger",
            # The round trips send and read text as UTF-8.
            "client_encoding": "UTF8",
        },
        min_size=min_size,
        max_size=max_size,
        pool_timeout=pool_timeout,
    )


# -- round trips -----------------------------------------------------------------------------------

# What a round trip waits for next: the socket readable or writable.
type Wait = Literal["read", "write"]
type RoundTrip[T] = Generator[Wait, None, T]


def round_trip(pgconn: PGconn, commands: Sequence[Command], *, check: bool = True) -> RoundTrip[list[PGresult]]:
    """Sends `commands` as one pipeline and reads their results. Raises the first statement's
    error once every result is in (the statements after it were skipped); without `check`, only
    an error before the last statement, whose result is left to the caller."""
    pgconn.enter_pipeline_mode()
    for command in commands:
        if command.prepared:
            pgconn.send_query_prepared(command.statement, command.params)
        else:
            pgconn.send_query_params(command.statement, command.params)
    pgconn.pipeline_sync()
    while pgconn.flush():
        yield "write"
    results: list[PGresult] = []
    while True:
        while pgconn.is_busy():
            yield "read"
            pgconn.consume_input()
        result = pgconn.get_result()
        if result is None:  # the end of one statement's results
            continue
        if result.status == ExecStatus.PIPELINE_SYNC:
            break
        results.append(result)
    pgconn.exit_pipeline_mode()
    for result in results if check else results[:-1]:
        if result.status == ExecStatus.FATAL_ERROR:
            raise psycopg.errors.error_from_result(result)
    return results


def _query(statement: str, *params: str | int | float | None) -> Command:
    return Command(statement.encode(), [_text(param) for param in params])


def _text(value: str | int | float | None) -> bytes | None:
    match value:
        case None:
            return None
        case bool():  # before int, which it is too
            return b"true" if value else b"false"
        case str():
            return value.encode()
        case int():
            return b"%d" % value
        case float():
            return b"%r" % value  # the shortest text that reads back as the same double


def _text_array(items: Iterable[str]) -> bytes:
    """A text[] parameter in PostgreSQL's array syntax: every element quoted, its backslashes
    and double quotes escaped, so that no text reads as NULL, a separator or a nested array."""
    quoted = ('"' + item.replace("\\", "\\\\").replace('"', '\\"') + '"' for item in items)
    return ("{" + ",".join(quoted) + "}").encode()


def _bigint_array(items: Iterable[int]) -> bytes:
    return ("{" + ",".join(map(str, items)) + "}").encode()


def _rows(result: PGresult) -> list[tuple[Any, ...]]:
    loader = Transformer()
    loader.set_pgresult(result)
    return loader.load_rows(0, result.ntuples, tuple)


def prepare_statements(pgconn: PGconn) -> RoundTrip[None]:
    """Prepares ``PREPARED`` on a new connection."""
    yield from round_trip(pgconn, [Command(f"PREPARE {s.name} ({s.types}) AS {s.sql}".encode()) for s in PREPARED])


def prepare_schema(pgconn: PGconn, target: str, create: bool) -> RoundTrip[bool]:
    """Checks the ledger's schema version, creating or migrating the schema, in one transaction
    under an advisory lock. Returns whether this server and user can flush (``CAN_FLUSH``)."""
    _, _, (probe,), ((can_flush,),) = yield from _each_rows(
        pgconn,
        [
            BEGIN,
            _query("SELECT pg_advisory_xact_lock($1)", SCHEMA_LOCK_KEY),
            _query(
                "SELECT to_regclass('ledger_version') IS NOT NULL,"
                " (SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema())"
            ),
            _query(CAN_FLUSH),
        ],
    )
    has_version, table_count = probe
    version = 0
    if has_version:
        (rows,) = yield from _each_rows(pgconn, [_query("SELECT version FROM ledger_version")])
        version = int(rows[0][0]) if rows else 0
    elif table_count:
        raise NotALedger(
            f"PostgreSQL database ({target}) has {table_count} tables of its own and no"
            " ledger_version table: not a ledger; give the ledger a database of its own"
        )
    elif not create:
        raise NotALedger(f"no ledger in PostgreSQL database ({target})")
    if version > SCHEMA_VERSION:
        raise SchemaTooNew(
            f"the ledger in PostgreSQL database ({target}) has schema version {version};"
            f" this tolsa_ledger knows versions up to {SCHEMA_VERSION}: upgrade tolsa_ledger"
        )
    steps = [_query(sql) for step in range(version + 1, SCHEMA_VERSION + 1) for sql in MIGRATIONS[step]]
    if 0 < version < LIMITS_IN_CHAINS:
        # The accounts' rows are locked before their chains grow: an operation of a process that
        # opened the ledger earlier waits, and then finds the new head.
        *_, rows = yield from _each_rows(pgconn, [*steps, _query(LOCK_ACCOUNTS)])
        steps = _limits_records([AccountRow(*row) for row in rows], time.time_ns())
    if version == 0:
        steps.append(_query("INSERT INTO ledger_version (version) VALUES ($1)", SCHEMA_VERSION))
    elif version < SCHEMA_VERSION:
        steps.append(_query("UPDATE ledger_version SET version = $1", SCHEMA_VERSION))
    yield from round_trip(pgconn, [*steps, COMMIT])
    return bool(can_flush)


def _each_rows(pgconn: PGconn, commands: Sequence[Command]) -> RoundTrip[list[list[tuple[Any, ...]]]]:
    return [_rows(result) for result in (yield from round_trip(pgconn, commands))]


def _reading(pgconn: PGconn, commands: Sequence[Command], flush: bool) -> RoundTrip[list[list[tuple[Any, ...]]]]:
    """The rows of `commands`, and with `flush` once the log is on disk up to what they saw."""
    rows = yield from _each_rows(pgconn, [*commands, READ_FLUSH] if flush else commands)
    return rows[: len(commands)]


def _limits_records(accounts: list[AccountRow], at_ns: int) -> list[Command]:
    """The statements that append to each account's chain the record of its limits."""
    commands: list[Command] = []
    for account in accounts:
        record = limits_record("limits", account, at_ns, reason=LIMITS_ON_UPGRADE)
        commands.append(
            _query(INSERT_EVENT, record.account, record.seq, record.kind, record.admission_id, record.at_ns, record.body,
                   record.prev_hash, record.hash)
        )
        commands.append(_query(SET_CHAIN, account.name, record.seq, record.hash))
    return commands


# -- operations ------------------------------------------------------------------------------------


def open_account(pgconn: PGconn, row: AccountRow, opening: EventRow, flush: bool) -> RoundTrip[AccountRow]:
    """Inserts the account and its opening record unless an account of that name exists; returns
    the stored row. The two statements run in one implicit transaction, and the SELECT sees the
    row this INSERT made or the one that was there (a concurrent insert of the same name is waited
    for, and then inserts neither)."""
    _, (stored,) = yield from _reading(
        pgconn,
        [
            _query(OPEN_ACCOUNT, row.name, row.budget_limit, row.rate_limit, row.window_seconds, row.spent,
                   row.chain_length, row.chain_head, row.budget_period, row.period_start_ns, row.period_spent,
                   row.closed, min(window_ns(row.window_seconds), MAX_WINDOW_NS),
                   opening.seq, opening.kind, opening.admission_id, opening.at_ns, opening.body, opening.prev_hash,
                   opening.hash),
            _query(SELECT_ACCOUNT, row.name),
        ],
        flush,
    )
    return AccountRow(*stored)


class LockedRead(NamedTuple):
    """One account as a batch's round trip 1 read it: the account as ``LockedAccount``, and its
    kept window as it stands once this read's start is taken, for the writes to keep."""

    view: LockedAccount
    window_start_ns: int
    window_count: int


class BatchLockedRead(NamedTuple):
    """What a batch's round trip 1 read: ``BatchRead``, each account's ``LockedRead`` (its kept
    window) for the writes to keep, and whether it had to queue for one of them."""

    read: BatchRead
    accounts: dict[str, LockedRead]
    queued: bool = False


def batch_read(
    pgconn: PGconn,
    accounts: Sequence[str],
    now_ns: int,
    admissions: Sequence[tuple[str, str]],
    requests: Sequence[tuple[str, str]],
) -> RoundTrip[BatchLockedRead]:
    """A batch's round trip 1: BEGIN, the accounts' rows locked, then the read of all of them
    in a statement of its own (it sees what the locks' previous holders committed); the
    transaction is left open for the writes. Accounts that do not exist are left out, and so are
    an account made after the lock was asked for (not locked) and the admissions asked for in
    accounts not in `accounts`."""
    names = sorted(set(accounts))
    asked = {pair for pair in admissions if pair[0] in names}
    by_request = {pair for pair in requests if pair[0] in names}
    keys = sorted({queue_key(name) for name in names})
    _, queue, lock, read = yield from round_trip(
        pgconn,
        [
            BEGIN,
            QUEUE_BATCH.command(_bigint_array(keys)),
            LOCK_BATCH.command(_text_array(names)),
            _read_batch(names, now_ns, asked, by_request),
        ],
    )
    ((queued,),) = _rows(queue)
    return _decode_batch(read, {name for (name,) in _rows(lock)}, now_ns, asked, by_request)._replace(queued=queued)


def queue_key(account: str) -> int:
    """The key of an account's place in the queue (``QUEUE_BATCH``): the first 8 bytes of the
    SHA-256 of its name in UTF-8, as a signed big-endian integer. The same in every process and
    every version, which is what lets processes queue together."""
    return int.from_bytes(hashlib.sha256(account.encode()).digest()[:8], "big", signed=True)


def snapshot_read(pgconn: PGconn, account: str, now_ns: int, flush: bool) -> RoundTrip[LockedAccount]:
    """An account read as a batch reads it, without a lock or a transaction: one statement, one
    snapshot."""
    read, *_ = yield from round_trip(pgconn, [_read_batch([account], now_ns, set(), set()), *[READ_FLUSH][:flush]])
    found = _decode_batch(read, {account}, now_ns, set(), set()).accounts.get(account)
    if found is None:
        raise UnknownAccount(f"no account {account!r}")
    return found.view


def _read_batch(
    names: Sequence[str], now_ns: int, asked: set[tuple[str, str]], by_request: set[tuple[str, str]]
) -> Command:
    return READ_BATCH.command(
        _text_array(names), b"%d" % now_ns,
        _text_array([account for account, _ in sorted(asked)]), _text_array([key for _, key in sorted(asked)]),
        _text_array([account for account, _ in sorted(by_request)]), _text_array([key for _, key in sorted(by_request)]),
    )


# Where READ_BATCH's columns of the kept window and of the admission start.
_READ_WINDOW: Final = 11
_READ_ADMISSION: Final = 15


def _decode_batch(
    result: PGresult,
    kept: set[str],
    now_ns: int,
    asked: set[tuple[str, str]],
    by_request: set[tuple[str, str]],
) -> BatchLockedRead:
    """``READ_BATCH``'s rows of the accounts of `kept`, the rest ignored."""
    views: dict[str, LockedRead] = {}
    open_rows: dict[str, list[AdmissionRow]] = {}
    found: dict[str, AdmissionRow] = {}
    requested: dict[tuple[str, str], AdmissionRow] = {}
    first_rows: dict[str, tuple[Any, ...]] = {}
    for row in _rows(result):
        name = row[0]
        if name not in kept:
            continue
        first_rows.setdefault(name, row)
        rows = open_rows.setdefault(name, [])
        if row[_READ_ADMISSION] is None:
            continue
        admission = AdmissionRow(*row[_READ_ADMISSION:])
        if admission.account != name:
            continue
        if admission.state in OPEN_STATES:
            rows.append(admission)
        if (name, admission.id) in asked:
            found[admission.id] = admission
        if admission.request_id is not None and (name, admission.request_id) in by_request:
            requested[(name, admission.request_id)] = admission
    for name, first in first_rows.items():
        in_window, start_ns, window_count = kept_window(now_ns, *first[_READ_WINDOW:_READ_ADMISSION])
        views[name] = LockedRead(
            LockedAccount(AccountRow(*first[:_READ_WINDOW]), open_rows[name], in_window), start_ns, window_count
        )
    batch = BatchRead({name: view.view for name, view in views.items()}, found, requested)
    return BatchLockedRead(batch, views)


def batch_write_and_commit(
    pgconn: PGconn, read: BatchLockedRead, writes: dict[str, Writes], flush: bool
) -> RoundTrip[str | None]:
    """A batch's round trip 2: each account's writes (``WRITE``, in the order of their names),
    then COMMIT, and with `flush`, if the batch queued, a commit that releases the locks at once
    and the wait for the disk after it (``EARLY_RELEASE``); returns the server's answer to the COMMIT once the commit is
    on disk. ``CommitNotOnDisk`` if the wait failed. Writes for an account the batch did not lock
    are refused before anything is sent. A batch that records an escalation or a decision on one
    also reports it to the ledger's listeners (``change_report``), in the same round trip."""
    unlocked = sorted(name for name in writes if name not in read.accounts)
    if unlocked:
        raise StoreError(f"writes for accounts the batch did not lock: {unlocked!r}; nothing written")
    writing: list[Command] = []
    for name in sorted(writes):
        params = _write_params(read.accounts[name], writes[name])
        if params is not None:
            writing.append(WRITE.command(*params))
    report = change_report(writes.values())
    if report is not None:
        writing.append(report)  # sent with the writes, delivered by the server at the commit
    if not (flush and read.queued):
        *_, commit = yield from round_trip(pgconn, [*writing, COMMIT])
    else:
        *_, commit, flushed = yield from round_trip(pgconn, [*writing, EARLY_RELEASE, COMMIT, FLUSH], check=False)
        if flushed.status == ExecStatus.FATAL_ERROR:
            failed = psycopg.errors.error_from_result(flushed)
            raise CommitNotOnDisk(f"the wait for the commit to reach the disk failed: {failed}") from failed
    status = commit.command_status
    return None if status is None else status.decode()


def change_report(writes: Iterable[Writes]) -> Command | None:
    """The ``NOTIFY`` of a batch whose records include ``REPORTED_KINDS``, None for any other
    batch. Its payload names the admissions by their keys alone: anyone who may connect to the
    database may listen, and ids and account names are none of their business."""
    keys = {admission_key(event.admission_id) for w in writes for event in w.events if event.kind in REPORTED_KINDS}
    if not keys:
        return None
    payload = {"admissions": sorted(keys)} if len(keys) <= MAX_REPORTED else {}
    return _query(NOTIFY, json.dumps(payload, separators=(",", ":")))


def list_accounts(pgconn: PGconn, flush: bool) -> RoundTrip[list[AccountRow]]:
    (rows,) = yield from _reading(pgconn, [_query(SELECT_ACCOUNTS)], flush)
    return [AccountRow(*row) for row in rows]


def agent_spend(pgconn: PGconn, account: str, since_ns: int | None, flush: bool) -> RoundTrip[dict[str, float]]:
    (rows,) = yield from _reading(pgconn, [_query(SELECT_AGENT_SPEND, account, since_ns)], flush)
    return {agent: float(spent) for agent, spent in rows}


def find_admission(pgconn: PGconn, admission_id: str, flush: bool) -> RoundTrip[AdmissionRow | None]:
    (rows,) = yield from _reading(pgconn, [_query(SELECT_ADMISSION, admission_id)], flush)
    return AdmissionRow(*rows[0]) if rows else None


def list_pending(pgconn: PGconn, account: str | None, flush: bool) -> RoundTrip[list[AdmissionRow]]:
    """Pending admissions, oldest first."""
    (rows,) = yield from _reading(pgconn, [_query(SELECT_PENDING, account)], flush)
    return [AdmissionRow(*row) for row in rows]


def events_page(pgconn: PGconn, account: str, after: int, flush: bool) -> RoundTrip[list[EventRow]]:
    """Up to ``EVENTS_PAGE_SIZE`` records of the account's chain after `after`, in order."""
    (rows,) = yield from _reading(pgconn, [_query(SELECT_EVENTS_PAGE, account, after, EVENTS_PAGE_SIZE)], flush)
    return [EventRow(*row) for row in rows]


def chain_pages(read_page: Callable[[int], list[EventRow]]) -> Iterator[EventRow]:
    """An account's chain read page by page (``events_page`` after the last record read). Records
    are only ever appended, so pages do not shift between reads."""
    after = 0
    while True:
        page = read_page(after)
        yield from page
        if len(page) < EVENTS_PAGE_SIZE:
            return
        after = page[-1].seq


_json = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), check_circular=False)


def _write_params(read: LockedRead, writes: Writes) -> list[bytes | None] | None:
    """The parameters of ``WRITE`` for `writes`, or None when there is nothing to write. Changes
    are applied in order: a later change of the same admission wins, and a change of an admission
    that is new in the same writes goes into the new row."""
    if not (writes.new_admissions or writes.changed_admissions or writes.events or writes.account):
        return None
    new = {row.id: row for row in writes.new_admissions}
    changed: dict[str, AdmissionRow] = {}
    for row in writes.changed_admissions:
        if row.id in new:
            new[row.id] = row
        else:
            changed[row.id] = row
    account = writes.account
    rows = [
        [
            {"id": r.id, "account": r.account, "action_id": r.action_id, "agent_id": r.agent_id, "cost": r.cost,
             "state": r.state, "created_ns": r.created_ns, "lease_until_ns": r.lease_until_ns,
             "counted": r.counted, "charged": r.charged, "decided_by": r.decided_by, "certificate": r.certificate,
             "request_id": r.request_id, "request_digest": r.request_digest, "tool_call": r.tool_call}
            for r in new.values()
        ],
        [
            {"id": r.id, "state": r.state, "lease_until_ns": r.lease_until_ns, "counted": r.counted,
             "charged": r.charged, "decided_by": r.decided_by}
            for r in changed.values()
        ],
        [
            {"account": e.account, "seq": e.seq, "kind": e.kind, "admission_id": e.admission_id, "at_ns": e.at_ns,
             "body": e.body, "prev_hash": e.prev_hash, "hash": e.hash}
            for e in writes.events
        ],
    ]
    head: list[str | int | float | None] = (
        [None] * 13 if account is None else
        [account.name, float(account.spent), account.chain_length, account.chain_head, read.window_start_ns,
         read.window_count, float(account.budget_limit), float(account.rate_limit), float(account.window_seconds),
         min(window_ns(account.window_seconds), MAX_WINDOW_NS), account.period_start_ns,
         float(account.period_spent), account.closed]
    )
    return [_json.encode(part).encode() for part in rows] + [_text(value) for value in head]


# -- connections -----------------------------------------------------------------------------------


def cleanup(pgconn: PGconn) -> Literal["roll back", "close"] | None:
    """What a connection needs before it goes back to the pool: its transaction rolled back if
    one is open, or to be closed if it is in the middle of a round trip (an interrupt, a cancelled
    task), since the answers still due would meet the next user."""
    if pgconn.pipeline_status != PipelineStatus.OFF:
        return "close"
    status = pgconn.transaction_status
    if status in (TransactionStatus.INTRANS, TransactionStatus.INERROR):
        return "roll back"
    if status == TransactionStatus.ACTIVE:
        return "close"
    return None
