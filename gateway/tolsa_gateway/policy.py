"""The gateway's policy: a TOML file naming the ledger, the account, the tools' ratings and the
upstream servers, read once at start and checked key by key.

A policy that is wrong in any way is refused whole, naming the file, the line and the key: a
misspelt key or table would otherwise leave a tool unpriced or a limit unset without a word.
"""

from __future__ import annotations

import json
import math
import os
import re
import tomllib
import urllib.parse
from types import MappingProxyType
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import NoReturn

from tolsa_ledger import MAX_NAME_LENGTH, MAX_TIMEOUT_SECONDS

__all__ = ["AccountLimits", "Policy", "PolicyError", "ServerSpec", "ToolRule", "load_policy"]

DEFAULT_APPROVAL_TIMEOUT_SECONDS = 300.0
DEFAULT_MAX_ARGUMENT_BYTES = 1 << 20
DEFAULT_COST = 0.0
# The longest rate window a ledger keeps: 2**62 ns (about 146 years).
_MAX_WINDOW_NS = 1 << 62

_SERVER_NAME = re.compile(r"[A-Za-z0-9_-]+")
_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*):")
_POSTGRES_SCHEMES = ("postgresql://", "postgres://")


@dataclass(frozen=True, slots=True)
class ServerSpec:
    name: str  # [A-Za-z0-9_-]+, unique; "" for the single upstream given after `--`
    command: str | None  # a stdio upstream ...
    args: tuple[str, ...]
    env: Mapping[str, str]  # added to a minimal environment, not the gateway's whole one
    url: str | None  # ... or a streamable HTTP upstream (exactly one of command / url)
    trusted: bool  # annotations of a trusted server may make a call look safer


@dataclass(frozen=True, slots=True)
class ToolRule:
    match: str  # fnmatch pattern on the name the client sees (SERVER__TOOL with [[servers]])
    cost: float | None  # at most one of cost / cost_argument; neither: the policy's default_cost
    cost_argument: str | None  # top-level argument whose number is the cost
    reversibility_score: float  # 0..1, 1.0 harmless
    scope_score: float
    sensitivity_score: float


@dataclass(frozen=True, slots=True)
class AccountLimits:
    budget_limit: float
    rate_limit: float
    window_seconds: float


@dataclass(frozen=True, slots=True)
class Policy:
    path: Path  # the policy file, absolute
    ledger: str  # a postgresql:// URL, or a file path resolved against the policy file's directory
    account: str
    agent: str | None  # None: the client's own name (clientInfo.name) is the agent id
    approval_timeout_seconds: float
    max_argument_bytes: int  # of the arguments as compact JSON
    default_cost: float  # the cost of a call no rule prices
    limits: AccountLimits
    tools: tuple[ToolRule, ...]  # first match wins
    servers: tuple[ServerSpec, ...]  # empty when the upstream is given after `--`


class PolicyError(Exception):
    """A policy that cannot be used; ``str(e)`` is ``FILE:LINE: KEY: what is wrong``."""


type _Path = tuple[str | int, ...]  # keys, and for an array of tables the entry's index


def load_policy(path: str | os.PathLike[str]) -> Policy:
    shown = os.fspath(path)
    try:
        data = Path(path).read_bytes()
    except OSError as err:
        raise PolicyError(f"{shown}: cannot read the policy: {err.strerror or type(err).__name__}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as err:
        line = data[: err.start].count(b"\n") + 1
        raise PolicyError(f"{shown}:{line}: the policy is not UTF-8 text") from None
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as err:
        raise PolicyError(f"{shown}:{err.lineno}: invalid TOML: {err.msg} (column {err.colno})") from None
    except ValueError:  # an integer past Python's limit on digits
        raise PolicyError(f"{shown}: invalid TOML: an integer too long to read") from None
    reader = _Reader(shown, _Locator(text))
    return reader.policy(document, Path(path).absolute())


class _Reader:
    """Reads each key of the parsed document, refusing with the line it stands on."""

    def __init__(self, shown: str, locator: _Locator) -> None:
        self.shown = shown
        self.locator = locator

    def fail(self, at: _Path, what: str) -> NoReturn:
        raise PolicyError(f"{self.shown}:{self.locator.line_of(at)}: {_key_text(at)}: {what}")

    def policy(self, document: dict[str, object], path: Path) -> Policy:
        top = self.table(document, (), required=("gateway", "account"), optional=("tools", "servers"))
        gateway = self.table(
            top["gateway"],
            ("gateway",),
            required=("ledger", "account"),
            optional=("agent", "approval_timeout_seconds", "max_argument_bytes", "default_cost"),
        )
        account = self.table(top["account"], ("account",), required=("budget_limit", "rate_limit", "window_seconds"))
        window = self.positive(account["window_seconds"], ("account", "window_seconds"))
        ns = window * 1e9  # inf for the largest floats: compared before it is rounded
        if not (ns <= _MAX_WINDOW_NS and round(ns) >= 1):
            self.fail(("account", "window_seconds"), f"must be from 1 ns to {_MAX_WINDOW_NS // 10**9} s")
        limits = AccountLimits(
            budget_limit=self.positive(account["budget_limit"], ("account", "budget_limit")),
            rate_limit=self.positive(account["rate_limit"], ("account", "rate_limit")),
            window_seconds=window,
        )
        timeout = DEFAULT_APPROVAL_TIMEOUT_SECONDS
        if "approval_timeout_seconds" in gateway:
            at: _Path = ("gateway", "approval_timeout_seconds")
            timeout = self.positive(gateway["approval_timeout_seconds"], at)
            if timeout > MAX_TIMEOUT_SECONDS:
                self.fail(at, f"must be at most {MAX_TIMEOUT_SECONDS} s")
        max_bytes = DEFAULT_MAX_ARGUMENT_BYTES
        if "max_argument_bytes" in gateway:
            value = gateway["max_argument_bytes"]
            if type(value) is not int or value <= 0:
                self.fail(("gateway", "max_argument_bytes"), f"must be a whole number above 0, not {_shown(value)}")
            max_bytes = value
        default_cost = DEFAULT_COST
        if "default_cost" in gateway:
            default_cost = self.amount(gateway["default_cost"], ("gateway", "default_cost"))
        agent = None
        if "agent" in gateway:
            agent = self.name(gateway["agent"], ("gateway", "agent"))
        return Policy(
            path=path,
            ledger=self.ledger(gateway["ledger"], path.parent),
            account=self.name(gateway["account"], ("gateway", "account")),
            agent=agent,
            approval_timeout_seconds=timeout,
            max_argument_bytes=max_bytes,
            default_cost=default_cost,
            limits=limits,
            tools=tuple(self.rule(entry, ("tools", i)) for i, entry in enumerate(self.array(top, "tools"))),
            servers=self.servers(self.array(top, "servers")),
        )

    # -- tables and arrays of tables

    def table(
        self, value: object, at: _Path, *, required: tuple[str, ...] = (), optional: tuple[str, ...] = ()
    ) -> dict[str, object]:
        if not isinstance(value, dict):
            self.fail(at, f"must be a table, not {_toml_type(value)}")
        known = (*required, *optional)
        for key in value:
            if key not in known:
                self.fail((*at, key), f"unknown key; the keys here are {', '.join(known)}")
        for key in required:
            if key not in value:
                self.fail((*at, key), "is missing")
        return value

    def array(self, top: Mapping[str, object], key: str) -> list[object]:
        value = top.get(key, [])
        if not isinstance(value, list):
            self.fail((key,), f"must be an array of tables ([[{key}]]), not {_toml_type(value)}")
        return value

    def rule(self, value: object, at: _Path) -> ToolRule:
        entry = self.table(
            value,
            at,
            required=("match",),
            optional=("cost", "cost_argument", "reversibility_score", "scope_score", "sensitivity_score"),
        )
        pattern = self.text(entry["match"], (*at, "match"))
        if "cost" in entry and "cost_argument" in entry:
            self.fail((*at, "cost_argument"), "a rule has a cost or a cost_argument, not both")
        cost = self.amount(entry["cost"], (*at, "cost")) if "cost" in entry else None
        argument = self.text(entry["cost_argument"], (*at, "cost_argument")) if "cost_argument" in entry else None
        scores = [
            self.score(entry.get(key, 1.0), (*at, key))
            for key in ("reversibility_score", "scope_score", "sensitivity_score")
        ]
        return ToolRule(pattern, cost, argument, *scores)

    def servers(self, entries: list[object]) -> tuple[ServerSpec, ...]:
        specs: list[ServerSpec] = []
        seen: dict[str, int] = {}
        for i, value in enumerate(entries):
            at: _Path = ("servers", i)
            entry = self.table(value, at, required=("name",), optional=("command", "args", "env", "url", "trusted"))
            name = self.server_name(entry["name"], (*at, "name"))
            if name in seen:
                first = self.locator.line_of(("servers", seen[name], "name"))
                self.fail((*at, "name"), f"the server name {name} is already taken by the server on line {first}")
            seen[name] = i
            if ("command" in entry) == ("url" in entry):
                self.fail(at, "a server has either a command or a url")
            trusted = entry.get("trusted", False)
            if type(trusted) is not bool:
                self.fail((*at, "trusted"), f"must be true or false, not {_toml_type(trusted)}")
            if "url" in entry:
                for key in ("args", "env"):
                    if key in entry:
                        self.fail((*at, key), "only a server with a command has args or env")
                url = self.url(entry["url"], (*at, "url"))
                specs.append(ServerSpec(name, None, (), MappingProxyType({}), url, trusted))
                continue
            command = self.text(entry["command"], (*at, "command"))
            args = entry.get("args", [])
            if not isinstance(args, list):
                self.fail((*at, "args"), f"must be an array of strings, not {_toml_type(args)}")
            for arg in args:
                if not isinstance(arg, str) or "\0" in arg:
                    self.fail((*at, "args"), "must be an array of strings without NUL characters")
            env = entry.get("env", {})
            if not isinstance(env, dict):
                self.fail((*at, "env"), f"must be a table of strings, not {_toml_type(env)}")
            for key, setting in env.items():
                if not key or "=" in key or "\0" in key:
                    self.fail((*at, "env", key), "is not a name an environment variable can have")
                if not isinstance(setting, str) or "\0" in setting:
                    self.fail((*at, "env", key), "must be a string without NUL characters")
            specs.append(ServerSpec(name, command, tuple(args), MappingProxyType(dict(env)), None, trusted))
        return tuple(specs)

    # -- single values

    def number(self, value: object, at: _Path) -> float:
        if type(value) is float:
            read = value
        elif type(value) is int:
            read = float(value) if abs(value) < 2**1000 else math.inf
        else:
            self.fail(at, f"must be a number, not {_toml_type(value)}")
        if not math.isfinite(read):
            self.fail(at, f"must be a finite number, not {_shown(value)}")
        return read

    def positive(self, value: object, at: _Path) -> float:
        read = self.number(value, at)
        if read <= 0:
            self.fail(at, f"must be above 0, not {_shown(value)}")
        return read

    def amount(self, value: object, at: _Path) -> float:
        read = self.number(value, at)
        if read < 0:
            self.fail(at, f"must be 0 or more, not {_shown(value)}")
        return read

    def score(self, value: object, at: _Path) -> float:
        read = self.number(value, at)
        if not 0.0 <= read <= 1.0:
            self.fail(at, f"must be from 0 to 1 (1 is harmless), not {_shown(value)}")
        return read

    def text(self, value: object, at: _Path) -> str:
        if not isinstance(value, str):
            self.fail(at, f"must be a string, not {_toml_type(value)}")
        if not value:
            self.fail(at, "must not be empty")
        if "\0" in value:
            self.fail(at, "must not hold a NUL character")
        return value

    def name(self, value: object, at: _Path) -> str:
        text = self.text(value, at)
        if len(text) > MAX_NAME_LENGTH:
            self.fail(at, f"is {len(text)} characters long; the most is {MAX_NAME_LENGTH}")
        return text

    def server_name(self, value: object, at: _Path) -> str:
        text = self.text(value, at)
        # Without "__" and a trailing "_", the first "__" of SERVER__TOOL always ends the server's name.
        if not _SERVER_NAME.fullmatch(text) or "__" in text or text.endswith("_"):
            self.fail(
                at,
                f"{_quoted(text)} is not a server name: letters, digits, '_' and '-', "
                "without '__' and not ending in '_'",
            )
        return text

    def ledger(self, value: object, directory: Path) -> str:
        target = self.text(value, ("gateway", "ledger"))
        if target.startswith(_POSTGRES_SCHEMES):
            return target
        scheme = _SCHEME.match(target)
        if scheme and (target[scheme.end() :].startswith("//") or scheme.group(1).lower() == "sqlite"):
            # Only the scheme is shown: the rest may hold a password.
            self.fail(
                ("gateway", "ledger"),
                f"cannot be a {scheme.group(1)[:40]}: URL; give a postgresql:// (or postgres://) URL "
                "or an SQLite file's path",
            )
        return str(directory / target)

    def url(self, value: object, at: _Path) -> str:
        url = self.text(value, at)
        # Nothing of the URL but its scheme is shown: it may hold a password.
        scheme = _SCHEME.match(url)
        if scheme is None or scheme.group(1).lower() not in ("http", "https"):
            shown = f"a {scheme.group(1)[:40]}: URL" if scheme else "a URL without a scheme"
            self.fail(at, f"must be an http:// or https:// URL, not {shown}")
        if any(c.isspace() or not c.isprintable() for c in url):
            self.fail(at, "must not hold spaces or control characters")
        try:
            host = urllib.parse.urlsplit(url).hostname
        except ValueError:
            host = None
        if not host:
            self.fail(at, "is not a URL with a host")
        return url


class _Locator:
    """The line of each key and table of a TOML text that ``tomllib`` has read without error
    (``tomllib`` keeps no lines). Keys are paths as the reader sees them: an array of tables'
    entries by their index. A path not written out in the text (a missing key, a key of an inline
    table) takes the line of the nearest table or key above it that is."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.lines: dict[_Path, int] = {}
        self.arrays: dict[_Path, int] = {}  # an array of tables: how many entries so far
        try:
            self._scan()
        except (IndexError, ValueError, tomllib.TOMLDecodeError):  # TOML this scan misreads: fewer lines known
            pass

    def line_of(self, at: _Path) -> int:
        for end in range(len(at), 0, -1):
            line = self.lines.get(at[:end])
            if line is not None:
                return line
        return 1

    def _resolve(self, parts: list[str]) -> list[str | int]:
        """A header's or key's path, with the current entry's index after each array of tables."""
        resolved: list[str | int] = []
        for part in parts:
            resolved.append(part)
            count = self.arrays.get(tuple(resolved))
            if count:
                resolved.append(count - 1)
        return resolved

    def _scan(self) -> None:
        text, i, line = self.text, 0, 1
        table: list[str | int] = []
        while i < len(text):
            c = text[i]
            if c == "\n":
                line += 1
                i += 1
            elif c in " \t\r":
                i += 1
            elif c == "#":
                i = self._line_end(i)
            elif c == "[":
                is_array = text.startswith("[[", i)
                parts, i = self._key(i + (2 if is_array else 1))
                if is_array:
                    key = tuple(self._resolve(parts[:-1]) + [parts[-1]])
                    self.arrays[key] = self.arrays.get(key, 0) + 1
                    self.lines.setdefault(key, line)
                table = self._resolve(parts)
                self.lines.setdefault(tuple(table), line)
                i = self._line_end(i)
            else:
                parts, i = self._key(i)
                for end in range(1, len(parts) + 1):
                    self.lines.setdefault((*table, *parts[:end]), line)
                i, line = self._skip_value(i + 1, line)  # past the "="

    def _line_end(self, i: int) -> int:
        end = self.text.find("\n", i)
        return len(self.text) if end < 0 else end

    def _key(self, i: int) -> tuple[list[str], int]:
        """A dotted key from `i`; returns its parts and the index of what follows it."""
        text, parts = self.text, []
        while True:
            while text[i] in " \t":
                i += 1
            if text[i] == '"':
                end = i + 1
                while text[end] != '"':
                    end += 2 if text[end] == "\\" else 1
                parts.append(str(tomllib.loads(f"k = {text[i : end + 1]}")["k"]))
                i = end + 1
            elif text[i] == "'":
                end = text.index("'", i + 1)
                parts.append(text[i + 1 : end])
                i = end + 1
            else:
                bare = _BARE_KEY.match(text, i)
                if bare is None:  # not reached for a text tomllib has read
                    return parts or [""], i
                parts.append(bare.group())
                i = bare.end()
            while text[i] in " \t":
                i += 1
            if text[i] != ".":
                return parts, i
            i += 1

    def _skip_value(self, i: int, line: int) -> tuple[int, int]:
        """Skips a value (which may span lines inside arrays, inline tables and multi-line
        strings) to the end of its line; returns the index there and the line number."""
        text, depth = self.text, 0
        while i < len(text):
            c = text[i]
            if c == "\n":
                if depth == 0:
                    return i, line
                line += 1
                i += 1
            elif c == "#":
                i = self._line_end(i)
            elif c in "[{":
                depth += 1
                i += 1
            elif c in "]}":
                depth -= 1
                i += 1
            elif c in "\"'":
                i, line = self._skip_string(i, line)
            else:
                i += 1
        return i, line

    def _skip_string(self, i: int, line: int) -> tuple[int, int]:
        text = self.text
        quote = text[i]
        escapes = quote == '"'
        if text.startswith(quote * 3, i):
            i += 3
            while not text.startswith(quote * 3, i):
                if escapes and text[i] == "\\":
                    i += 1
                if text[i] == "\n":
                    line += 1
                i += 1
            i += 3
            # Up to two quotes of the content may stand right before the closing three.
            for _ in range(2):
                if i < len(text) and text[i] == quote:
                    i += 1
            return i, line
        i += 1
        while text[i] != quote:
            i += 2 if escapes and text[i] == "\\" else 1
        return i + 1, line


def _key_text(at: _Path) -> str:
    """A key's path as a person reads it: ``tools[2].cost`` for the second [[tools]] table."""
    out = ""
    for part in at:
        if isinstance(part, int):
            out += f"[{part + 1}]"
        else:
            out += ("." if out else "") + (part if _BARE_KEY.fullmatch(part) else _quoted(part))
    return out or "(top level)"


def _quoted(text: str) -> str:
    return json.dumps(text[:80] + ("..." if len(text) > 80 else ""), ensure_ascii=True)


def _toml_type(value: object) -> str:
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, int | float):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    if isinstance(value, dict):
        return "a table"
    return "a date or time"


def _shown(value: object) -> str:
    if type(value) is float or (type(value) is int and abs(value) < 10**15):
        return str(value)
    return _toml_type(value)
