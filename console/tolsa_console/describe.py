"""What the pages show, worked out from the ledger's records: margins as bars, a decision's
reason and a line in plain words beside it, times, and targets without their passwords.

Everything here reads values that came from the ledger's store, which anyone with write access
to it could have filled: nothing is trusted to be well formed, and nothing here is HTML (the
templates escape every value)."""

from __future__ import annotations

import json
import math
import re
from dataclasses import dataclass
from datetime import UTC, datetime
from typing import Any
from urllib.parse import parse_qsl, quote, urlencode, urlsplit, urlunsplit

# The certifier's default thresholds: a margin under `safe` is no longer Safe, under `caution`
# it needs a person, under `block` it is blocked.
SAFE, CAUTION, BLOCK = 0.6, 0.3, 0.1

_LABELS = {
    "budget": "budget",
    "rate_limit": "rate limit",
    "scope": "scope",
    "reversibility": "reversibility",
    "data_sensitivity": "data sensitivity",
}

# For the scores, from the best band to the worst (at or above safe, caution, block, below).
_SCORE_WORDS = {
    "scope": ("a narrow reach", "a moderate reach", "a wide reach", "a very wide reach"),
    "reversibility": ("easily undone", "partly reversible", "hard to undo", "practically irreversible"),
    "data_sensitivity": ("ordinary data", "somewhat sensitive data", "sensitive data", "highly sensitive data"),
}


def label(channel: str) -> str:
    return _LABELS.get(channel, channel.replace("_", " "))


def band(margin: float) -> int:
    """0 at or above the safe threshold, 1 above caution, 2 above block, 3 below (or unreadable)."""
    if not math.isfinite(margin):
        return 3
    if margin >= SAFE:
        return 0
    if margin >= CAUTION:
        return 1
    if margin >= BLOCK:
        return 2
    return 3


_BAND_CLASSES = ("safe", "caution", "review", "block")


@dataclass(frozen=True, slots=True)
class Bar:
    channel: str
    label: str
    margin: float
    width: float  # percent of the bar drawn, 0..100
    band: str
    is_binding: bool


def bars(margins: dict[str, float], binding: str | None) -> list[Bar]:
    """The margins as bars, lowest first (the one that decides is nearest the top)."""
    out = []
    for channel, margin in sorted(margins.items(), key=lambda kv: (_sort_key(kv[1]), kv[0])):
        width = 0.0 if not math.isfinite(margin) else max(0.0, min(1.0, margin)) * 100.0
        out.append(Bar(channel, label(channel), margin, round(width, 2), _BAND_CLASSES[band(margin)], channel == binding))
    return out


def _sort_key(margin: float) -> float:
    return margin if math.isfinite(margin) else -math.inf


def ordinal(n: int) -> str:
    if 10 <= n % 100 <= 20:
        suffix = "th"
    else:
        suffix = {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{suffix}"


def plain_words(channel: str | None, margins: dict[str, float], rate_limit: float | None, window_seconds: float | None) -> str:
    """The deciding margin in words: what the action would do to the account, or how its score
    reads. With no binding constraint named, the lowest margin speaks."""
    if channel is None or channel not in margins:
        if not margins:
            return "the certificate holds no margins"
        channel = min(margins, key=lambda c: _sort_key(margins[c]))
    margin = margins[channel]
    if not math.isfinite(margin):
        return f"the {label(channel)} margin cannot be read"
    used = 1.0 - margin
    if channel == "budget":
        return f"would bring spending to {used * 100:.0f}% of the budget"
    if channel == "rate_limit":
        if rate_limit is not None and window_seconds is not None and rate_limit > 0 and math.isfinite(rate_limit):
            nth = max(1, round(used * rate_limit))
            return f"would be the {ordinal(nth)} action in a window of {rate_limit:g} ({seconds_words(window_seconds)})"
        return f"would use {used * 100:.0f}% of the rate window"
    words = _SCORE_WORDS.get(channel)
    if words is None:
        return f"{label(channel)} margin {margin:.2f}"
    return f"{label(channel)} score {margin:.2f} of 1: {words[band(margin)]}"


_DECISION = re.compile(r'^(\w+)(?: \{ reason: "(.*)" \})?$', re.DOTALL)


def decision_parts(decision: str) -> tuple[str, str]:
    """(kind, reason) of a certificate's decision text, e.g. ('EscalateToHuman', 'Margin ...')."""
    match = _DECISION.match(decision)
    if match is None:
        return decision.split(" ", 1)[0][:64], decision
    reason = match.group(2) or ""
    return match.group(1), reason.replace('\\"', '"').replace("\\\\", "\\")


def seconds_words(seconds: float) -> str:
    if not math.isfinite(seconds):
        return "unknown"
    seconds = int(round(seconds))
    if seconds < 120:
        return f"{seconds} s"
    if seconds < 7200:
        return f"{seconds // 60} min {seconds % 60} s" if seconds % 60 else f"{seconds // 60} min"
    return f"{seconds // 3600} h {seconds % 3600 // 60} min"


def time_left(lease_until_ns: int, now_ns: int) -> str:
    left = (lease_until_ns - now_ns) / 1e9
    return "lease passed" if left <= 0 else seconds_words(left) + " left"


def when(at_ns: object) -> str:
    if type(at_ns) is not int:
        return "?"
    try:
        return datetime.fromtimestamp(at_ns / 1e9, UTC).strftime("%Y-%m-%d %H:%M:%S UTC")
    except (OverflowError, ValueError, OSError):
        return "?"


def shown_target(target: str) -> str:
    """The ledger's target as it may be shown: a PostgreSQL URL loses its password (in the
    authority and in the query)."""
    if not target.startswith(("postgresql://", "postgres://")):
        return target
    try:
        parts = urlsplit(target)
        netloc = parts.netloc
        if "@" in netloc:
            userinfo, host = netloc.rsplit("@", 1)
            user = userinfo.split(":", 1)[0]
            netloc = f"{user}@{host}" if user else host
        query = urlencode([
            (k, "***" if "password" in k.lower() or k.lower() in ("passfile", "sslkey") else v)
            for k, v in parse_qsl(parts.query, keep_blank_values=True)
        ], quote_via=quote)
        return urlunsplit((parts.scheme, netloc, parts.path, query, ""))
    except ValueError:
        return "postgresql://(not shown)"


@dataclass(frozen=True, slots=True)
class Event:
    account: str
    seq: int
    kind: str
    admission: str
    at_ns: int
    at: str
    actor: str
    action_id: str
    agent_id: str
    decision: str
    cost: str


def _text(value: Any) -> str:
    return value if type(value) is str else ""


def event_of(line: str) -> Event | None:
    """A record line of ``export_lines`` as the Decisions page lists it; None for a head line.
    A record that does not read back is listed as such rather than hidden."""
    try:
        outer = json.loads(line)
    except (ValueError, RecursionError):
        return Event("?", 0, "unreadable", "", 0, "?", "", "", "", "", "")
    if not isinstance(outer, dict) or outer.get("type") != "record":
        return None
    seq = outer.get("seq")
    body = outer.get("body")  # the record's fields as an object; null for one that does not read back
    if not isinstance(body, dict):
        body = {}
    cert = body.get("certificate")
    cert = cert if isinstance(cert, dict) else {}
    cost = body.get("amount") if body.get("amount") is not None else body.get("cost")
    return Event(
        account=_text(outer.get("account")),
        seq=seq if type(seq) is int else 0,
        kind=_text(outer.get("kind")),
        admission=_text(outer.get("admission")),
        at_ns=outer["at_ns"] if type(outer.get("at_ns")) is int else 0,
        at=when(outer.get("at_ns")),
        actor=_text(body.get("actor")),
        action_id=_text(cert.get("action_id")),
        agent_id=_text(cert.get("agent_id")),
        decision=decision_parts(_text(cert.get("decision")))[0] if cert.get("decision") else "",
        cost=f"{cost:g}" if type(cost) in (int, float) else "",
    )
