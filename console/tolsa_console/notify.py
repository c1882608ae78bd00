"""Webhook notifications of escalations and of what became of them.

Every "pending" record of the chains is announced as "escalated", and every "approved", "denied",
"expired" and "withdrawn" record by its kind: a JSON document POSTed to each receiver, signed
with ``X-Tolsa-Signature: sha256=HEX`` (HMAC-SHA256 of the body's bytes under the shared secret).

The chains are the source, not the console's memory: each receiver has a cursor (per account,
the last record's seq it has taken care of) kept in a small state file, so a receiver that is
down, or a console that restarts, resumes where it stopped. A receiver gets its documents in
order, one at a time, each retried with a growing pause until it answers 2xx; a crash between a
receiver's answer and the state file's update sends that one document again (receivers tell
repeats by account and seq). Each receiver has its own task reading the chains in worker
threads: a slow one holds back nobody else, nor the pages, nor any admission.
"""

from __future__ import annotations

import asyncio
import contextlib
import fcntl
import hashlib
import heapq
import hmac
import json
import logging
import math
import os
import tempfile
import time
from collections.abc import Collection, Iterator, Mapping
from dataclasses import dataclass, field
from datetime import UTC, datetime
from pathlib import Path
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

from tolsa_ledger import Changes, Ledger, LedgerError, LedgerUnavailable

from .reviewers import private_file_problem

if TYPE_CHECKING:
    import httpx

log = logging.getLogger("tolsa_console.notify")

SIGNATURE_HEADER = "X-Tolsa-Signature"
EVENTS = {"pending": "escalated", "approved": "approved", "denied": "denied", "expired": "expired",
          "withdrawn": "withdrawn"}
MIN_SECRET_BYTES = 16
MAX_SECRET_BYTES = 4096
STATE_VERSION = 1


class NotifyError(Exception):
    """A receiver, secret or state file that cannot be used (the message says why; it never
    holds the secret)."""


def check_url(text: str) -> str:
    """`text` if it is an http or https URL with a host; ``NotifyError`` otherwise."""
    if any(ord(c) < 0x21 or ord(c) == 0x7F for c in text):
        raise NotifyError("a receiver's URL holds a space or a control character")
    try:
        parts = urlsplit(text)
        port_ok = parts.port is None or parts.port > 0
    except ValueError:
        raise NotifyError("a receiver's URL cannot be read") from None
    if parts.scheme not in ("http", "https") or not parts.hostname or not port_ok:
        raise NotifyError(f"a receiver is an http:// or https:// URL with a host, not {shown_url(text)!r}")
    return text


def shown_url(url: str) -> str:
    """The receiver's URL as it may be logged: without user, password or query (either may
    carry a token)."""
    try:
        parts = urlsplit(url)
        host = parts.hostname or ""
        port = f":{parts.port}" if parts.port else ""
    except ValueError:
        return "(a URL that cannot be read)"
    host = f"[{host}]" if ":" in host else host
    return f"{parts.scheme}://{host}{port}{parts.path}"


def read_secret(path: Path) -> bytes:
    """The shared secret: one line of a regular file that only its owner may read or write."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as err:
        raise NotifyError(f"the secret file {path} cannot be opened: {err.strerror or err}") from None
    with os.fdopen(fd, "rb") as file:
        problem = private_file_problem(os.fstat(file.fileno()), path)
        if problem is not None:
            raise NotifyError(f"the secret file: {problem}")
        data = file.read(MAX_SECRET_BYTES + 3)
    if data.endswith(b"\r\n"):
        data = data[:-2]
    elif data.endswith(b"\n"):
        data = data[:-1]
    if b"\n" in data or b"\r" in data:
        raise NotifyError(f"the secret file {path} holds more than one line")
    if not MIN_SECRET_BYTES <= len(data) <= MAX_SECRET_BYTES:
        raise NotifyError(
            f"the secret in {path} has {MIN_SECRET_BYTES} to {MAX_SECRET_BYTES} bytes "
            f"(e.g. from: openssl rand -hex 32)"
        )
    return data


def signature(secret: bytes, body: bytes) -> str:
    """The ``X-Tolsa-Signature`` of `body`."""
    return "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()


def receiver_key(url: str) -> str:
    # The state file names receivers by digest: their URLs may carry tokens.
    return hashlib.sha256(url.encode()).hexdigest()


@dataclass(frozen=True, slots=True)
class NotifyConfig:
    """Where to send (http/https URLs), with what secret, where the cursors are kept, and the
    link to the console's pending page that every document carries."""

    receivers: tuple[str, ...]
    secret: bytes = field(repr=False)
    state_path: Path
    link: str
    timeout_s: float = 5.0
    first_retry_s: float = 1.0
    max_retry_s: float = 300.0
    poll_s: float = 0.5
    batch: int = 500


# -- the state file

type Cursor = dict[str, int]


def load_state(path: Path) -> dict[str, Cursor] | None:
    """The receivers' cursors kept in `path`, or None when there is no such file. A file that
    does not read back is refused rather than started afresh: that would skip or repeat."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as err:
        raise NotifyError(f"the state file {path} cannot be opened: {err.strerror or err}") from None
    with os.fdopen(fd, "rb") as file:
        data = file.read(16 * 1024 * 1024 + 1)
    bad = NotifyError(f"the state file {path} is not a notification state (remove it to start from the chains' ends)")
    try:
        doc = json.loads(data)
    except (ValueError, RecursionError):
        raise bad from None
    if not isinstance(doc, dict) or doc.get("version") != STATE_VERSION or not isinstance(doc.get("receivers"), dict):
        raise bad
    out: dict[str, Cursor] = {}
    for key, cursor in doc["receivers"].items():
        if not isinstance(cursor, dict) or not all(
            isinstance(a, str) and type(s) is int and s >= 0 for a, s in cursor.items()
        ):
            raise bad
        out[key] = dict(cursor)
    return out


def save_state(path: Path, cursors: Mapping[str, Cursor]) -> None:
    """Writes the cursors to `path` atomically (a new file renamed over the old, both flushed)."""
    text = json.dumps({"version": STATE_VERSION, "receivers": cursors}, sort_keys=True, separators=(",", ":"))
    directory = path.parent
    fd, temp = tempfile.mkstemp(prefix=f".{path.name}.", dir=directory)
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(text.encode())
            file.flush()
            os.fsync(file.fileno())
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


# -- reading the chains


@dataclass(frozen=True, slots=True)
class Record:
    account: str
    seq: int
    kind: str
    admission: str
    at_ns: int
    body: dict[str, Any]  # empty for a body that does not read back


def _record(line: str) -> Record | None:
    try:
        outer = json.loads(line)
    except (ValueError, RecursionError):
        log.error("a line of the chains does not read back; it is skipped")
        return None
    if not isinstance(outer, dict) or outer.get("type") != "record":
        return None
    account, seq, kind = outer.get("account"), outer.get("seq"), outer.get("kind")
    admission, at_ns, body = outer.get("admission"), outer.get("at_ns"), outer.get("body")
    if not (type(account) is str and type(seq) is int and type(kind) is str and type(admission) is str
            and type(at_ns) is int):
        log.error("a record of the chains does not read back; it is skipped")
        return None
    # The body is an object, null where the stored text does not read back as one.
    return Record(account, seq, kind, admission, at_ns, body if isinstance(body, dict) else {})


_PREFIX = '{"account":'
_SUFFIX = ',"type":"record"}'
_DECODER = json.JSONDecoder()


def _peek(line: str) -> tuple[str, int] | None:
    """(account, seq) of a record line of the usual (canonical) form, without reading its body;
    None for any other line, which is then read in full."""
    if not line.startswith(_PREFIX) or not line.endswith(_SUFFIX):
        return None
    try:
        account, _ = _DECODER.raw_decode(line, len(_PREFIX))
    except ValueError:
        return None
    # The record's own seq is its last key but "type"; a body's seq comes before it, and a quote
    # inside a string is escaped, so no text can end in one.
    at = line.rfind(',"seq":')
    digits = line[at + 7:len(line) - len(_SUFFIX)] if at >= 0 else ""
    if type(account) is not str or not (digits.isascii() and digits.isdigit()) or len(digits) > 19:
        return None
    return account, int(digits)


def new_records(lines: Iterator[str], cursor: Mapping[str, int], behind: Collection[str]) -> Iterator[Record]:
    """The records of the accounts in `behind` after `cursor`, from ``export_lines``' `lines`.
    Those lines hold each chain whole and in order, one after another, so the reading stops once
    the last of `behind` is passed, and the other chains' bodies are never parsed."""
    left = set(behind)
    current: str | None = None
    try:
        for line in lines:
            record = None
            peeked = _peek(line)
            if peeked is None:
                record = _record(line)
                if record is None:
                    continue
                peeked = (record.account, record.seq)
            account, seq = peeked
            if account != current:
                left.discard(current or "")
                if not left:
                    return
                current = account
            if account not in behind or seq <= cursor.get(account, 0):
                continue
            record = record or _record(line)
            if record is not None:
                yield record
    finally:
        close = getattr(lines, "close", None)
        if close is not None:
            close()


def read_batch(
    lines: Iterator[str], cursor: Mapping[str, int], limit: int, behind: Collection[str]
) -> tuple[list[Record], Cursor]:
    """The first `limit` records to announce after `cursor` among the chains' `lines` (of the
    accounts in `behind`), oldest first, each account's in its order; and the cursor once they
    all are delivered: past the records that need no announcing too, but never past one still
    to announce."""
    found: dict[str, list[Record]] = {}
    first_left: dict[str, int] = {}  # per account, the first record to announce beyond `found`
    read_to: dict[str, int] = {}
    for record in new_records(lines, cursor, behind):
        account = record.account
        read_to[account] = max(read_to.get(account, 0), record.seq)
        if record.kind not in EVENTS:
            continue
        mine = found.setdefault(account, [])
        if len(mine) < limit:
            mine.append(record)
        elif account not in first_left:
            first_left[account] = record.seq
    merged = list(heapq.merge(*found.values(), key=lambda r: r.at_ns))
    batch, left = merged[:limit], merged[limit:]
    for record in left:
        first_left[record.account] = min(first_left.get(record.account, record.seq), record.seq)
    after = dict(cursor)
    for account, seq in read_to.items():
        upto = first_left[account] - 1 if account in first_left else seq
        after[account] = max(after.get(account, 0), upto)
    return batch, after


# -- the documents


def _iso(at_ns: int) -> str | None:
    try:
        whole = datetime.fromtimestamp(at_ns // 1_000_000_000, UTC)
    except (OverflowError, ValueError, OSError):
        return None
    return f"{whole:%Y-%m-%dT%H:%M:%S}.{at_ns % 1_000_000_000:09d}Z"


def _text(value: object) -> str | None:
    return value if type(value) is str else None


def _tool_call(value: object) -> dict[str, str] | None:
    if not isinstance(value, dict):
        return None
    call = {k: value.get(k) for k in ("server", "tool", "arguments_sha256")}
    if not all(type(v) is str for v in call.values()):
        return None
    return {k: str(v) for k, v in call.items()}


def document(record: Record, link: str, tool_call: dict[str, str] | None = None) -> dict[str, Any]:
    """The document announcing `record` (one of the kinds of ``EVENTS``). The fields come from
    the record's body; any that does not read back is null. `tool_call` stands in for a
    decision's record, which does not repeat the escalation's call."""
    body = record.body
    cert = body.get("certificate")
    cert = cert if isinstance(cert, dict) else {}
    margins = cert.get("margins")
    margins = {
        str(k): v for k, v in margins.items() if type(v) in (int, float) and math.isfinite(v)
    } if isinstance(margins, dict) else None
    return {
        "event": EVENTS[record.kind],
        "account": record.account,
        "admission": record.admission,
        "agent": _text(cert.get("agent_id")),
        "action": _text(cert.get("action_id")),
        "margins": margins,
        "binding_constraint": _text(cert.get("binding_constraint")),
        "decided_by": _text(body.get("actor")),
        "at": _iso(record.at_ns),
        "seq": record.seq,
        "tool_call": _tool_call(body.get("tool_call")) if record.kind == "pending" else tool_call,
        "link": link,
    }


def encode(doc: Mapping[str, Any]) -> bytes:
    return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode()


# -- delivery


def _lock(state_path: Path) -> int:
    """Holds `state_path`.lock (until ``Notifier.close``): two consoles sending from one state
    file would each send everything."""
    path = state_path.with_name(state_path.name + ".lock")
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except OSError as err:
        raise NotifyError(f"the state file's lock {path} cannot be opened: {err.strerror or err}") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        raise NotifyError(f"the state file {state_path} is in use by another console") from None
    return fd


class Notifier:
    """Follows the chains for every receiver of `config`, each in a task of its own (``run``).

    Made before the console serves: it reads the secret's state file, and for a receiver it has
    no cursor for, starts from the chains' current ends (what happened before is not announced)
    and writes that down at once."""

    def __init__(self, ledger: Ledger, config: NotifyConfig) -> None:
        if not config.receivers:
            raise NotifyError("no receivers")
        for url in config.receivers:
            check_url(url)
        self.ledger = ledger
        self.config = config
        self._lock_fd = _lock(config.state_path)
        try:
            self._state = self._start(config)
        except BaseException:
            self.close()
            raise

    def _start(self, config: NotifyConfig) -> dict[str, Cursor]:
        state = load_state(config.state_path) or {}
        keys = {receiver_key(url) for url in config.receivers}
        fresh = [key for key in keys if key not in state]
        if fresh:
            try:
                ends = {head.account: head.length for head in self.ledger.heads()}
            except LedgerError as err:
                raise NotifyError(f"the chains' ends cannot be read: {err}") from None
            for key in fresh:
                state[key] = dict(ends)
        # Cursors of receivers no longer configured are kept: one given again resumes.
        try:
            save_state(config.state_path, state)
        except OSError as err:
            raise NotifyError(f"the state file {config.state_path} cannot be written: {err.strerror or err}") from None
        return state

    def close(self) -> None:
        """Lets another console take the state file (once ``run`` has ended)."""
        if self._lock_fd >= 0:
            os.close(self._lock_fd)
            self._lock_fd = -1

    async def run(self) -> None:
        """Delivers to every receiver until cancelled."""
        import httpx  # here: a console without --notify needs no HTTP client

        async with httpx.AsyncClient(timeout=self.config.timeout_s, follow_redirects=False) as client:
            async with asyncio.TaskGroup() as group:
                for url in self.config.receivers:
                    group.create_task(self._follow(client, url))

    def _set_cursor(self, key: str, cursor: Cursor) -> None:
        if self._state[key] == cursor:
            return
        self._state[key] = cursor
        save_state(self.config.state_path, self._state)

    def _behind(self, key: str) -> set[str]:
        cursor = self._state[key]
        return {head.account for head in self.ledger.heads() if head.length > cursor.get(head.account, 0)}

    def _read(self, key: str, behind: set[str]) -> tuple[list[Record], Cursor]:
        return read_batch(self.ledger.export_lines(), self._state[key], self.config.batch, behind)

    def _decision_call(self, admission_id: str) -> dict[str, str] | None:
        try:
            call = self.ledger.admission(admission_id).tool_call
        except LedgerUnavailable:
            raise  # tried again with the record, once the store answers
        except LedgerError:
            return None  # no such admission, or a stored call that does not read back
        if call is None:
            return None
        return {"server": call.server, "tool": call.tool, "arguments_sha256": call.arguments_sha256}

    async def _follow(self, client: httpx.AsyncClient, url: str) -> None:
        # Watched from the start: a change reported while a document is on its way ends the
        # next pause at once.
        with self.ledger.changes() as changes:
            await self._follow_chains(client, url, changes)

    async def _follow_chains(self, client: httpx.AsyncClient, url: str, changes: Changes) -> None:
        key, config = receiver_key(url), self.config
        while True:
            pause, steady = config.poll_s, False
            try:
                behind = await asyncio.to_thread(self._behind, key)
                if behind:
                    started = time.monotonic()
                    batch, after = await asyncio.to_thread(self._read, key, behind)
                    # Reading the chains costs about 20 µs a record: on a long ledger, pausing as
                    # long as the read took (whatever is reported meanwhile) leaves the console's
                    # threads free half the time.
                    took = time.monotonic() - started
                    if took > pause:
                        pause, steady = took, True
                    for record in batch:
                        call = None
                        if record.kind != "pending":
                            call = await asyncio.to_thread(self._decision_call, record.admission)
                        await self._deliver(client, url, encode(document(record, config.link, call)))
                        self._set_cursor(key, {**self._state[key], record.account: record.seq})
                    self._set_cursor(key, after)
                    if len(batch) >= config.batch:
                        pause = 0.0
            except LedgerError as err:
                log.warning("notifications to %s wait for the ledger: %s", shown_url(url), err)
            except OSError as err:
                log.error("the notification state file cannot be written: %s", err.strerror or err)
            except Exception:
                # Nothing is skipped: the same record is tried again after the pause.
                log.exception("notifications to %s failed", shown_url(url))
            await _pause(changes, pause, steady)

    async def _deliver(self, client: httpx.AsyncClient, url: str, body: bytes) -> None:
        """POSTs `body` until the receiver answers 2xx, pausing 1 s, 2 s, 4 s ... up to 5 min
        between tries."""
        import httpx

        headers = {"content-type": "application/json", SIGNATURE_HEADER: signature(self.config.secret, body)}
        delay = self.config.first_retry_s
        while True:
            try:
                # The answer's body is never read: a receiver cannot make us hold much.
                async with client.stream("POST", url, content=body, headers=headers) as response:
                    status = response.status_code
                if 200 <= status < 300:
                    return
                problem = f"answered {status}"
            except httpx.HTTPError as err:
                problem = f"failed ({type(err).__name__})"
            log.warning("notification to %s %s; next try in %g s", shown_url(url), problem, delay)
            await asyncio.sleep(delay)
            delay = min(delay * 2, self.config.max_retry_s)


async def _pause(changes: Changes, seconds: float, steady: bool) -> None:
    """The pause between two reads of the chains: cut short by a change the ledger reports (on
    PostgreSQL; on SQLite it lasts `seconds`) unless `steady`."""
    if seconds <= 0 or steady:
        await asyncio.sleep(seconds)
        return
    try:
        await changes.wait_async(seconds)
    except LedgerError:  # closed under us: the console is stopping
        await asyncio.sleep(seconds)
