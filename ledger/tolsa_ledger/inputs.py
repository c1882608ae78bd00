"""What callers hand the ledger, checked and converted before anything is read or written.

Every name, id, number, duration, action, configuration, connect option, target and wait timeout
from a caller passes through here once: each is read a single time and the value read is the one
checked and used, so an object that answers differently from one look to the next cannot pass a
check as one thing and be used as another. The limits the ledger keeps alike on every store are
here too.
"""

from __future__ import annotations

import math
import os
import time
from typing import Literal

from tolsa_safety import CertifierConfig, SimpleAction, StateDelta

from .certification import ACCEPTED_DIMENSIONS
from .chain import ToolCall, config_fields, tool_call_from_fields
from .errors import InvalidAction, InvalidConfig, InvalidCost, InvalidInput, InvalidTarget

type Durability = Literal["process-crash", "power-loss"]

# The longest window: its length and start, in nanoseconds, stay within a signed 64-bit integer
# for every store (about 146 years).
MAX_WINDOW_NS = 1 << 62
# The longest account name (and name of a person who decides), alike on every store: PostgreSQL's
# index on account names refuses entries past about 2700 bytes, and 256 characters of UTF-8 stay
# far below that.
MAX_NAME_LENGTH = 256
# The longest reason a person gives for a decision: a few paragraphs, not a document.
MAX_REASON_LENGTH = 2000
# The longest `timeout_s`: PostgreSQL keeps its timeouts as an int of milliseconds.
MAX_TIMEOUT_SECONDS = (2**31 - 1) / 1000


def number(value: object) -> float | None:
    """A caller's number as a float, read once: every check and every use takes this value, so a
    subclass that answers one thing to a comparison and another to ``float()`` cannot pass a check
    as one number and be used as another. An int too large for a float is infinite; a bool or
    anything that is not an int or a float is None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, float):
        return float.__float__(value)  # the stored value, whatever the subclass's __float__ says
    if isinstance(value, int):
        try:
            return int.__float__(value)
        except OverflowError:
            return math.inf if int.__gt__(value, 0) else -math.inf
    return None


def shown(value: object) -> str:
    """A caller's value in a message: numbers as the ledger read them, anything else by its type."""
    read = number(value)
    if read is not None:
        return repr(read)
    if isinstance(value, str) and type(value) is str:
        return repr(value)
    return type(value).__name__


def finite(value: object) -> bool:
    read = number(value)
    return read is not None and math.isfinite(read)


def seconds_ns(seconds: float, what: str) -> int:
    """A duration from a caller in nanoseconds: finite, above 0 and at most ``MAX_WINDOW_NS``."""
    read = number(seconds)
    if read is None or not math.isfinite(read) or read <= 0:
        raise InvalidInput(f"{what} must be a finite number above 0, not {shown(seconds)}")
    ns = round(read * 1_000_000_000) if read < 1e18 else MAX_WINDOW_NS + 1  # no overflow to inf
    if ns > MAX_WINDOW_NS:
        raise InvalidInput(f"{what} {read!r} is longer than the {MAX_WINDOW_NS // 10**9} s a ledger keeps")
    return ns


def lease_ns(lease_seconds: float) -> int:
    return max(1, seconds_ns(lease_seconds, "lease_seconds"))


def account_limits(budget_limit: float, rate_limit: float, window_seconds: float) -> tuple[float, float, float]:
    """A new account's limits (``account_limit``)."""
    return (
        account_limit("budget_limit", budget_limit),
        account_limit("rate_limit", rate_limit),
        account_limit("window_seconds", window_seconds),
    )


def account_limit(what: str, value: object) -> float:
    """One of an account's limits: a finite number above 0, a window at least a nanosecond."""
    read = number(value)
    if read is None or not math.isfinite(read) or read <= 0:
        raise InvalidInput(f"{what} must be a finite number above 0, not {shown(value)}")
    if what == "window_seconds" and seconds_ns(read, "window_seconds") <= 0:
        raise InvalidInput(f"window_seconds {read!r} is shorter than a nanosecond")
    return read


def check_name(name: object, what: str) -> None:
    if not isinstance(name, str) or not name:
        raise InvalidInput(f"{what} must be a non-empty str, not {name!r}")
    check_text(name, what, InvalidInput)


def check_new_name(name: object, what: str) -> None:
    """A name the ledger is to store: ``check_name``, and at most ``MAX_NAME_LENGTH`` long.
    Names are looked up at any length, so a longer one that an older ledger holds still works."""
    check_name(name, what)
    assert isinstance(name, str)
    if len(name) > MAX_NAME_LENGTH:
        raise InvalidInput(f"{what} {name[:40]!r}... is {len(name)} characters long; the most is {MAX_NAME_LENGTH}")


def check_reason(reason: object) -> None:
    """A person's reason for a decision: None, or text the stores can hold, at most
    ``MAX_REASON_LENGTH`` characters (it may be empty)."""
    if reason is None:
        return
    if type(reason) is not str:
        raise InvalidInput(f"a reason must be a str or None, not {type(reason).__name__}")
    check_text(reason, "reason", InvalidInput)
    if len(reason) > MAX_REASON_LENGTH:
        raise InvalidInput(f"the reason is {len(reason)} characters long; the most is {MAX_REASON_LENGTH}")


def check_text(text: str, what: str, error: type[InvalidInput]) -> None:
    """Text every store can hold: no lone surrogate (not UTF-8) and no NUL (PostgreSQL's text
    cannot hold one), refused alike whichever store the ledger is on."""
    try:
        text.encode()
    except UnicodeEncodeError:
        raise error(f"{what} {text!r} is not valid text (a lone surrogate)") from None
    if "\0" in text:
        raise error(f"{what} {text!r} holds a NUL character")


def check_admission_id(admission_id: object) -> str:
    if not isinstance(admission_id, str):
        raise InvalidInput(f"an admission id is a str, not {type(admission_id).__name__}")
    # Checked as text before any store sees it: a lone surrogate (what Python makes of bytes on a
    # command line that are not UTF-8) cannot even be sent to one.
    check_text(admission_id, "admission id", InvalidInput)
    return admission_id


def frozen_tool_call(tool_call: object) -> ToolCall | None:
    """A copy of the caller's tool call, read once and checked: the server and tool are names
    the ledger can store, the digest is 64 lowercase hex digits."""
    if tool_call is None:
        return None
    if not isinstance(tool_call, ToolCall):
        raise InvalidInput(f"tool_call must be a ToolCall or None, not {type(tool_call).__name__}")
    fields = {"server": tool_call.server, "tool": tool_call.tool, "arguments_sha256": tool_call.arguments_sha256}
    try:
        checked = tool_call_from_fields(fields)
    except ValueError as err:
        raise InvalidInput(f"tool_call: {err}") from None
    check_new_name(checked.server, "tool call's server")
    check_new_name(checked.tool, "tool call's tool")
    return checked


def check_amount(value: object, what: str) -> float:
    read = number(value)
    if read is None or not math.isfinite(read) or read < 0:
        raise InvalidCost(f"{what} must be a finite number at or above 0, not {shown(value)}")
    return read


# The configuration of an admission made without one; never handed out, so never changed.
DEFAULT_CONFIG = CertifierConfig()
_DEFAULT_CONFIG_FIELDS = config_fields(DEFAULT_CONFIG)


def frozen_config(config: object) -> CertifierConfig:
    """The configuration to certify with, read once: the caller's object may change while the
    admission waits for its account, so a copy of its thresholds is checked and used."""
    if config is None:
        return DEFAULT_CONFIG
    if not isinstance(config, CertifierConfig):
        raise InvalidConfig(f"config must be a CertifierConfig or None, not {type(config).__name__}")
    thresholds = config_fields(config)
    for name, value in thresholds.items():
        if not finite(value):
            raise InvalidConfig(f"config.{name} must be finite, not {value!r}")
    if thresholds == _DEFAULT_CONFIG_FIELDS:
        return DEFAULT_CONFIG
    return CertifierConfig(**thresholds)  # type: ignore[arg-type]


def frozen_action(action: object) -> SimpleAction:
    """The action to certify and record, read once: ``SimpleAction`` is mutable, and another
    thread or task may change the caller's object while the admission waits for its account, so
    a copy of its fields is checked, certified and recorded."""
    if not isinstance(action, SimpleAction):
        raise InvalidAction(f"action must be a tolsa_safety.SimpleAction, not {type(action).__name__}")
    action_id, agent_id = action.action_id, action.agent_id
    deltas = [(d.dimension, d.from_value, d.to_value) for d in action.state_deltas]
    check_text(action_id, "the action's action_id", InvalidAction)
    check_text(agent_id, "the action's agent_id", InvalidAction)
    for dimension, from_value, to_value in deltas:
        if dimension not in ACCEPTED_DIMENSIONS:
            raise InvalidAction(
                f"the action has a delta on {dimension!r}, a dimension that certification does not "
                f"read; the accepted dimensions are {', '.join(ACCEPTED_DIMENSIONS)}"
            )
        if not (math.isfinite(from_value) and math.isfinite(to_value)):
            raise InvalidAction(
                f"the action's delta on {dimension!r} has a value that is not finite "
                f"({from_value!r} to {to_value!r})"
            )
    return SimpleAction(action_id, agent_id, [StateDelta(*delta) for delta in deltas])


def check_connect_options(lease_seconds: float, durability: Durability, timeout_s: float) -> float:
    """Refuses bad options of ``connect`` before anything is opened; returns the timeout. A
    timeout of 0 means not to wait at all for a busy store or a locked account."""
    lease_ns(lease_seconds)
    if durability not in ("process-crash", "power-loss"):
        raise InvalidInput(f"durability must be 'process-crash' or 'power-loss', not {shown(durability)}")
    timeout = number(timeout_s)
    if timeout is None or not 0 <= timeout <= MAX_TIMEOUT_SECONDS:  # NaN fails both
        raise InvalidInput(
            f"timeout_s must be a number of seconds from 0 to {MAX_TIMEOUT_SECONDS}, not {shown(timeout_s)}"
        )
    return timeout


# The schemes of the PostgreSQL URLs that libpq reads, as it spells them.
_POSTGRES_SCHEMES = ("postgresql://", "postgres://")


def is_postgres_target(target: object) -> bool:
    """Whether `target` names a PostgreSQL database rather than an SQLite file. A target that
    looks like a URL of another scheme is refused: taken as a file's path, it would make a file
    of that name and show the URL, password and all, in every message."""
    if not isinstance(target, str | os.PathLike):
        raise InvalidInput(f"a ledger target is a path, not {type(target).__name__}")
    path = os.fspath(target)
    if not isinstance(path, str):
        raise InvalidInput(f"a ledger target is a str path, not {type(path).__name__}")
    if path.startswith(_POSTGRES_SCHEMES):
        return True
    scheme, colon, rest = path.partition(":")
    is_scheme = scheme[:1].isalpha() and all(c.isalnum() or c in "+-." for c in scheme) and scheme.isascii()
    if colon and is_scheme and (rest.startswith("//") or scheme.lower() == "sqlite"):
        # Only the scheme is shown: the rest may hold a password.
        raise InvalidTarget(
            f"a ledger target cannot be a {scheme[:40]}: URL; give a postgresql:// (or postgres://) URL,"
            " or an SQLite file's path without a scheme"
        )
    return False


def wait_deadline(timeout: float | None) -> float | None:
    """The ``time.monotonic()`` at which a wait of `timeout` seconds ends; None for no end."""
    if timeout is None:
        return None
    seconds = number(timeout)
    if seconds is None or math.isnan(seconds):
        raise InvalidInput(f"timeout must be a number of seconds or None, not {shown(timeout)}")
    return None if seconds == math.inf else time.monotonic() + seconds
