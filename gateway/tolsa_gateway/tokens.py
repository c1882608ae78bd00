"""Bearer tokens of the HTTP mode: a tokens file maps each token to the agent and account its calls
are admitted as.

The file holds only the SHA-256 of each token, never a token itself, so a copy of the file lets nobody
in. Tokens are 32 random bytes (``secrets.token_urlsafe(32)``): a plain SHA-256 of such a token cannot
be turned back into it, so no slow password hash is needed. The file must be readable by its owner
alone; one that group or others may open is refused.

    [[tokens]]
    sha256 = "…64 hex digits…"
    agent = "builder"
    account = "team-a"
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import hashlib
import hmac
import json
import math
import os
import re
import secrets
import stat
import sys
import tempfile
import time
import tomllib
import unicodedata
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

from tolsa_ledger import MAX_NAME_LENGTH

__all__ = [
    "Caller",
    "TokenEntry",
    "Tokens",
    "TokensError",
    "WatchedTokens",
    "add_token",
    "load_tokens",
    "remove_token",
    "tokens_main",
]

# A presented token longer than this is not one of ours (ours are 43 characters); it is refused
# without being hashed.
MAX_TOKEN_LENGTH = 512

_ENTRY_KEYS = ("sha256", "agent", "account")
_HEX_DIGEST = re.compile(r"[0-9a-f]{64}")
_TOKENS_HEADER = re.compile(r"^\s*\[\[\s*tokens\s*\]\]\s*(#.*)?$")


class TokensError(Exception):
    """A tokens file that cannot be used; ``str(e)`` is ``FILE:LINE: what is wrong`` (or ``FILE: …``)."""


@dataclass(frozen=True, slots=True)
class Caller:
    """Who a request comes from: its calls are admitted as ``agent`` on ``account``."""

    agent: str
    account: str


@dataclass(frozen=True, slots=True)
class TokenEntry:
    sha256: str
    """The token's SHA-256, 64 lowercase hex digits; it also names the token in messages."""
    caller: Caller
    line: int


class Tokens:
    """The tokens of one file, looked up in constant time."""

    __slots__ = ("_digests", "entries", "path")

    def __init__(self, path: Path, entries: Sequence[TokenEntry]) -> None:
        self.path = path
        self.entries = tuple(entries)
        self._digests = tuple((bytes.fromhex(entry.sha256), entry) for entry in self.entries)

    def lookup(self, token: str) -> TokenEntry | None:
        """The entry of ``token``, or None. Every stored digest is compared, each with
        ``hmac.compare_digest``, whether or not an earlier one matched, so the time taken says
        nothing about which token (if any) matched."""
        if not token or len(token) > MAX_TOKEN_LENGTH:
            return None
        try:
            presented = hashlib.sha256(token.encode("utf-8")).digest()
        except UnicodeEncodeError:
            return None
        found: TokenEntry | None = None
        for digest, entry in self._digests:
            if hmac.compare_digest(presented, digest):
                found = entry
        return found

    def __len__(self) -> int:
        return len(self.entries)


class WatchedTokens:
    """The tokens of a file, read again whenever the file changed (looked at no more often than
    every ``interval`` seconds), so that a token removed from it stops working without a restart.
    A file that becomes unusable (broken, open to others, gone) lets no one in until it is fixed:
    ``current`` raises ``TokensError`` meanwhile."""

    __slots__ = ("_checked", "_error", "_state", "_tokens", "interval", "path")

    def __init__(self, tokens: Tokens, interval: float = 1.0) -> None:
        self.path = tokens.path
        self.interval = interval
        self._tokens = tokens
        self._error: str | None = None
        # Unknown at first: the first look reads the file again, so no change made after
        # ``tokens`` was read goes unseen.
        self._state: tuple[int, ...] | None = None
        self._checked = -math.inf

    def current(self) -> Tokens:
        now = time.monotonic()
        if now - self._checked >= self.interval:
            self._checked = now
            self._refresh()
        if self._error is not None:
            raise TokensError(self._error)
        return self._tokens

    def _refresh(self) -> None:
        try:
            info = os.stat(self.path)
            # ctime too: a chmod changes nothing else.
            state: tuple[int, ...] = (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns,
                                      info.st_ctime_ns, info.st_mode)
        except OSError:
            state = ()
        if state == self._state:
            return
        self._state = state
        try:
            self._tokens = load_tokens(self.path)
            self._error = None
        except TokensError as error:
            self._error = str(error)


def token_digest(token: str) -> str:
    """The form a token is stored in."""
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


def check_name(value: object, what: str) -> str | None:
    """Why ``value`` cannot be an agent id or account name, or None when it can."""
    if not isinstance(value, str):
        return f"{what} must be a string"
    if not value:
        return f"{what} must not be empty"
    if len(value) > MAX_NAME_LENGTH:
        return f"{what} is {len(value)} characters long; the most is {MAX_NAME_LENGTH}"
    if value != value.strip():
        return f"{what} {value!r} begins or ends with white space"
    for char in value:
        category = unicodedata.category(char)
        if category == "Cc":
            return f"{what} {value!r} holds a control character"
        if category == "Cs":
            return f"{what} {value!r} holds a lone surrogate"
    return None


def _read_private(path: Path) -> str:
    """The text of ``path``, refused unless it is a regular file only its owner may open. The mode
    is read from the open file itself, so the file checked is the file read."""
    try:
        # O_NONBLOCK: a FIFO put in its place must not hang the open.
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except FileNotFoundError:
        raise TokensError(f"{path}: no such file") from None
    except OSError as error:
        raise TokensError(f"{path}: cannot be opened: {error.strerror}") from None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        raise TokensError(f"{path}: not a regular file")
    with os.fdopen(fd, "rb") as file:
        mode = stat.S_IMODE(info.st_mode)
        if mode & 0o077:
            raise TokensError(
                f"{path}: group or others may open it (mode {mode:04o}); it holds the keys to the "
                f"gateway: run `chmod 600 {path}`"
            )
        data = file.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data[: error.start].count(b"\n") + 1
        raise TokensError(f"{path}:{line}: not UTF-8 text") from None


def _key_line(lines: Sequence[str], start: int, end: int, key: str) -> int:
    """The 1-based line of ``key = …`` between lines ``start`` and ``end`` (0-based, end exclusive),
    or the table's own line when the key is not written there plainly."""
    pattern = re.compile(rf"^\s*{re.escape(key)}\s*=")
    for index in range(start, end):
        if pattern.match(lines[index]):
            return index + 1
    return start + 1


def parse_tokens(text: str, path: Path) -> Tokens:
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise TokensError(f"{path}:{error.lineno}: {error.msg}") from None
    lines = text.splitlines()
    for key in document:
        if key != "tokens":
            raise TokensError(f"{path}:{_key_line(lines, 0, len(lines), key)}: {key}: unknown key; "
                              "the file holds only [[tokens]] tables")
    tables = document.get("tokens", [])
    headers = [index for index, line in enumerate(lines) if _TOKENS_HEADER.match(line)]
    if not isinstance(tables, list) or len(headers) != len(tables):
        line = _key_line(lines, 0, len(lines), "tokens")
        raise TokensError(f"{path}:{line}: tokens: write each token as its own [[tokens]] table")
    entries: list[TokenEntry] = []
    seen: dict[str, int] = {}
    for number, table in enumerate(tables):
        start = headers[number]
        end = headers[number + 1] if number + 1 < len(headers) else len(lines)
        if not isinstance(table, dict):
            raise TokensError(f"{path}:{start + 1}: tokens: write each token as its own [[tokens]] table")
        for key in table:
            if key not in _ENTRY_KEYS:
                raise TokensError(f"{path}:{_key_line(lines, start, end, key)}: {key}: unknown key; "
                                  f"a token has {', '.join(_ENTRY_KEYS)}")
        for key in _ENTRY_KEYS:
            if key not in table:
                raise TokensError(f"{path}:{start + 1}: {key}: missing")
        digest = table["sha256"]
        if not isinstance(digest, str) or not _HEX_DIGEST.fullmatch(digest):
            raise TokensError(f"{path}:{_key_line(lines, start, end, 'sha256')}: sha256: must be 64 "
                              "lowercase hex digits (the SHA-256 of the token, never the token)")
        if digest in seen:
            raise TokensError(f"{path}:{_key_line(lines, start, end, 'sha256')}: sha256: the same "
                              f"token as on line {seen[digest]}")
        names: list[str] = []
        for key in ("agent", "account"):
            value = table[key]
            problem = check_name(value, key)
            if problem is not None:
                raise TokensError(f"{path}:{_key_line(lines, start, end, key)}: {key}: {problem}")
            assert isinstance(value, str)
            names.append(value)
        line = _key_line(lines, start, end, "sha256")
        seen[digest] = line
        entries.append(TokenEntry(digest, Caller(agent=names[0], account=names[1]), start + 1))
    return Tokens(path, entries)


def load_tokens(path: str | os.PathLike[str]) -> Tokens:
    """The tokens of ``path``; ``TokensError`` naming the file and line of what is wrong."""
    absolute = Path(path).absolute()
    return parse_tokens(_read_private(absolute), absolute)


def _toml_string(value: str) -> str:
    # JSON's escapes are TOML's for the text check_name lets through (no control characters, no
    # lone surrogates); ensure_ascii=False keeps astral characters whole instead of surrogate pairs.
    return json.dumps(value, ensure_ascii=False)


def add_token(path: str | os.PathLike[str], agent: str, account: str) -> tuple[str, TokenEntry]:
    """Make a token for ``agent`` on ``account``, store its SHA-256 in ``path`` (created 0600), and
    return the token with its entry. The file is replaced whole (write a private temporary file,
    then rename), so a reader never sees half an entry."""
    for value, what in ((agent, "agent"), (account, "account")):
        problem = check_name(value, what)
        if problem is not None:
            raise TokensError(f"--{what}: {problem}")
    target = Path(path).absolute()
    with _locked(target):
        return _add_token(target, agent, account)


def _add_token(target: Path, agent: str, account: str) -> tuple[str, TokenEntry]:
    existing = ""
    if os.path.lexists(target):
        existing = _read_private(target)
        parse_tokens(existing, target)
    token = secrets.token_urlsafe(32)
    digest = token_digest(token)
    block = (f"[[tokens]]\nsha256 = \"{digest}\"\nagent = {_toml_string(agent)}\n"
             f"account = {_toml_string(account)}\n")
    if not existing:
        text = ("# Bearer tokens of tolsa-gateway: only the SHA-256 of each token is kept here.\n"
                "# Add with `tolsa-gateway tokens FILE add`, revoke with `... remove SHA256-PREFIX`.\n\n"
                + block)
    else:
        text = existing + ("" if existing.endswith("\n") else "\n") + "\n" + block
    parsed = parse_tokens(text, target)
    entry = next(entry for entry in parsed.entries if entry.sha256 == digest)
    _replace(target, text)
    return token, entry


def remove_token(path: str | os.PathLike[str], prefix: str) -> TokenEntry:
    """Remove the one token whose SHA-256 starts with ``prefix`` (at least 8 hex digits) from
    ``path``; its entry. A gateway serving the file stops taking the token within a second."""
    target = Path(path).absolute()
    if not re.fullmatch(r"[0-9a-f]{8,64}", prefix):
        raise TokensError(f"{prefix!r}: give at least 8 lowercase hex digits of the token's sha256 (see `list`)")
    with _locked(target):
        return _remove_token(target, prefix)


def _remove_token(target: Path, prefix: str) -> TokenEntry:
    text = _read_private(target)
    tokens = parse_tokens(text, target)
    matches = [entry for entry in tokens.entries if entry.sha256.startswith(prefix)]
    if len(matches) != 1:
        raise TokensError(f"{target}: {len(matches)} tokens have a sha256 starting with {prefix}; "
                          "exactly one must")
    entry = matches[0]
    lines = text.splitlines(keepends=True)
    later = [other.line for other in tokens.entries if other.line > entry.line]
    end = min(later) - 1 if later else len(lines)
    kept = "".join(lines[: entry.line - 1] + lines[end:])
    left = parse_tokens(kept, target)
    if {other.sha256 for other in left.entries} != {other.sha256 for other in tokens.entries} - {entry.sha256}:
        raise TokensError(f"{target}: the token's table could not be cut out cleanly; edit the file by hand")
    _replace(target, kept)
    return entry


@contextlib.contextmanager
def _locked(target: Path) -> Iterator[None]:
    """Holds an exclusive lock on the file's directory: two changes at once would each rewrite
    the file from what it held before, and one of them would be lost."""
    try:
        directory = os.open(target.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise TokensError(f"{target.parent}: cannot be opened: {error.strerror}") from None
    try:
        fcntl.flock(directory, fcntl.LOCK_EX)
        yield
    finally:
        os.close(directory)


def _replace(target: Path, text: str) -> None:
    """Replace ``target`` whole with ``text``: written to a private temporary file beside it,
    then renamed over it, so a reader never sees half a file."""
    # mkstemp creates the file 0600 whatever the umask.
    fd, temporary = tempfile.mkstemp(prefix=f".{target.name}.", dir=target.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise
    directory = os.open(target.parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tolsa-gateway tokens",
        description="Manage the bearer tokens of the gateway's HTTP mode. The file keeps only the "
                    "SHA-256 of each token; a token is shown once, when it is added.",
    )
    parser.add_argument("file", metavar="FILE", help="the tokens file (created, mode 0600, by add)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    add = commands.add_parser(
        "add", help="make a new token and print it once on stdout",
        description="Make a new random token for AGENT on ACCOUNT, store its SHA-256 in FILE and "
                    "print the token once on stdout. Give it to the client as `Authorization: Bearer TOKEN`.",
    )
    add.add_argument("--agent", required=True, help="the agent id the token's calls are admitted as")
    add.add_argument("--account", required=True, help="the ledger account the token's calls are charged to")
    commands.add_parser("list", help="show each token's agent, account and the start of its SHA-256",
                        description="Show each token's agent, account and the start of its SHA-256.")
    remove = commands.add_parser(
        "remove", help="revoke a token, named by the start of its SHA-256 (see list)",
        description="Remove the token whose SHA-256 starts with PREFIX from FILE. A gateway serving "
                    "FILE reads it again when it changes: the token stops working within a second.",
    )
    remove.add_argument("prefix", metavar="PREFIX", help="at least 8 hex digits of the token's SHA-256")
    return parser


def tokens_main(argv: Sequence[str]) -> int:
    """``tolsa-gateway tokens FILE add|list|remove``: 0 when done, 1 when the file cannot be used, 2 for
    a usage error."""
    arguments = _parser().parse_args(list(argv))
    try:
        if arguments.command == "add":
            token, entry = add_token(arguments.file, arguments.agent, arguments.account)
            # The token goes to stdout alone, so `$(tolsa-gateway tokens F add ...)` captures it; the
            # note names it by the start of its digest only.
            print(token, flush=True)
            print(f"added a token for agent {entry.caller.agent!r} on account {entry.caller.account!r} "
                  f"to {Path(arguments.file).absolute()} (sha256 {entry.sha256[:12]}…); it is not shown again",
                  file=sys.stderr)
            return 0
        if arguments.command == "remove":
            entry = remove_token(arguments.file, arguments.prefix)
            print(f"removed the token of agent {entry.caller.agent!r} on account {entry.caller.account!r} "
                  f"(sha256 {entry.sha256[:12]}…); a gateway serving the file refuses it within a second",
                  file=sys.stderr)
            return 0
        tokens = load_tokens(arguments.file)
        for entry in tokens.entries:
            print(f"{entry.sha256[:12]}  agent={entry.caller.agent!r}  account={entry.caller.account!r}")
        return 0
    except TokensError as error:
        print(f"tolsa-gateway tokens: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"tolsa-gateway tokens: {error}", file=sys.stderr)
        return 1
