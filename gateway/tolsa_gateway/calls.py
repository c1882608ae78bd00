"""One tool call, without any I/O: its arguments checked, and the texts the client gets when
it is not forwarded or fails.

The texts are what an agent's model reads: plain sentences that name what happened and the facts
it can act on (which constraint, by how much, when to try again), never a Python repr.
"""

from __future__ import annotations

import datetime
import json
import math
import shlex
from collections.abc import Mapping
from json.encoder import encode_basestring
from typing import Any, cast

import jsonschema  # type: ignore[import-untyped]  # no stubs in the environment
import jsonschema.exceptions  # type: ignore[import-untyped]
import jsonschema.validators  # type: ignore[import-untyped]
import referencing
from tolsa_ledger import AccountSnapshot, Certificate

__all__ = [
    "MAX_ARGUMENT_DEPTH",
    "CallRefused",
    "blocked_text",
    "check_arguments",
    "closed_text",
    "escalation_text",
    "unavailable_text",
    "upstream_failed_text",
]

# Arrays and objects nested deeper than this are refused: validation recurses once per level, and
# no tool's arguments need more.
MAX_ARGUMENT_DEPTH = 64

_REFUSED = "The tool call was refused before it ran"


class CallRefused(Exception):
    """A call refused before admission; ``str(e)`` is the text the client gets."""


# -- arguments


def check_arguments(arguments: object, input_schema: Mapping[str, object], max_bytes: int) -> dict[str, object]:
    """The call's arguments as a new plain JSON object, once they are an object (None counts as
    {}), at most `max_bytes` as compact UTF-8 JSON, nested at most ``MAX_ARGUMENT_DEPTH`` deep,
    and valid under `input_schema` (JSON Schema Draft 2020-12 unless its "$schema" names another
    draft jsonschema knows). Anything else raises ``CallRefused`` saying why."""
    if arguments is None:
        arguments = {}
    if type(arguments) is not dict:
        raise CallRefused(f"{_REFUSED}: its arguments must be a JSON object, not {_json_type(arguments)}.")
    plain = _plain_json(arguments, max_bytes)
    validator = _validator(input_schema)
    try:
        error = jsonschema.exceptions.best_match(validator.iter_errors(plain))
    except RecursionError:
        raise CallRefused(f"{_REFUSED}: the tool's input schema refers to itself without end.") from None
    except Exception:  # a hostile schema may break validation in any way: fail closed
        raise CallRefused(f"{_REFUSED}: the tool's input schema could not be applied to its arguments.") from None
    if error is not None:
        raise CallRefused(f"{_REFUSED}: its arguments do not match the tool's input schema ({_schema_error(error)}).")
    return plain


def _plain_json(arguments: dict[object, object], max_bytes: int) -> dict[str, object]:
    """A copy of `arguments` in plain JSON types, measured as compact JSON without recursion: the
    size is checked as it grows, so a large or deep input is refused before it is walked whole."""
    too_large = f"{_REFUSED}: its arguments are larger than the {max_bytes} bytes of JSON allowed."
    root: dict[str, object] = {}
    size = 0
    too_deep = False  # refused once the whole is known to fit, so that the size is what a bomb is refused for
    # Each entry: a value to copy, the depth of the container holding it, and where its copy goes.
    todo: list[tuple[object, int, dict[str, object] | list[object], str | int]] = []

    def open_container(
        value: dict[object, object] | list[object], depth: int, copy: dict[str, object] | list[object]
    ) -> None:
        nonlocal size, too_deep
        too_deep = too_deep or depth > MAX_ARGUMENT_DEPTH
        size += 2 + max(0, len(value) - 1)  # the brackets and the commas
        if size > max_bytes:
            raise CallRefused(too_large)
        if isinstance(value, dict):
            for k, v in reversed(value.items()):
                name = _key(k)
                size += _string_size(name) + 1  # and the colon
                todo.append((v, depth, copy, name))
        else:
            for index in range(len(value) - 1, -1, -1):
                todo.append((value[index], depth, copy, index))

    open_container(arguments, 1, root)
    while todo:
        if size > max_bytes:
            raise CallRefused(too_large)
        value, depth, into, where = todo.pop()
        copied: object
        # Exact types only: a subclass could answer one thing to the checks and another when sent.
        kind = type(value)
        if value is None or kind is bool:
            copied = value
            size += 5 if value is False else 4
        elif kind is int:
            try:
                size += len(str(value))
            except ValueError:  # past Python's limit on digits
                raise CallRefused(f"{_REFUSED}: its arguments hold a number too long to read.") from None
            copied = value
        elif kind is float:
            copied = value
            if not math.isfinite(cast(float, value)):
                raise CallRefused(f"{_REFUSED}: its arguments hold a number JSON cannot hold ({value}).")
            size += len(repr(value))
        elif kind is str:
            copied = value
            size += _string_size(cast(str, value))
        elif kind is dict:
            members: dict[str, object] = {}
            copied = members
            open_container(cast(dict[object, object], value), depth + 1, members)
        elif kind is list:
            items: list[object] = [None] * len(cast(list[object], value))
            copied = items
            open_container(cast(list[object], value), depth + 1, items)
        else:
            raise CallRefused(f"{_REFUSED}: its arguments hold a value JSON does not have ({_json_type(value)}).")
        if isinstance(into, dict):
            into[cast(str, where)] = copied
        else:
            into[cast(int, where)] = copied
    if size > max_bytes:
        raise CallRefused(too_large)
    if too_deep:
        raise CallRefused(f"{_REFUSED}: its arguments are nested deeper than {MAX_ARGUMENT_DEPTH} levels.")
    return root


def _key(key: object) -> str:
    if type(key) is not str:
        raise CallRefused(f"{_REFUSED}: its arguments have a key that is not text.")
    return key


def _string_size(text: str) -> int:
    try:
        return len(encode_basestring(text).encode())
    except UnicodeEncodeError:
        raise CallRefused(
            f"{_REFUSED}: its arguments hold text that is not valid Unicode (a lone surrogate)."
        ) from None


def _validator(schema: Mapping[str, object]) -> jsonschema.protocols.Validator:
    """The validator for a tool's (hostile) input schema, which is itself checked first. Its
    "$ref"s resolve within the schema only: nothing is ever fetched."""
    if not isinstance(schema, Mapping):
        raise CallRefused(f"{_REFUSED}: the tool's input schema is not a JSON object.")
    cls: type[jsonschema.protocols.Validator] = jsonschema.Draft202012Validator
    if "$schema" in schema:
        dialect = schema["$schema"]
        known: object = _UNKNOWN
        if isinstance(dialect, str):
            try:
                known = jsonschema.validators.validator_for({"$schema": dialect}, default=cast(Any, _UNKNOWN))
            except ValueError:  # not even a URI
                known = _UNKNOWN
        if known is _UNKNOWN:
            raise CallRefused(f"{_REFUSED}: the tool's input schema is written in a JSON Schema draft not known here.")
        cls = cast(type[jsonschema.protocols.Validator], known)
    try:
        cls.check_schema(schema)
        return cls(schema, registry=referencing.Registry())
    except jsonschema.exceptions.SchemaError as err:
        raise CallRefused(
            f"{_REFUSED}: the tool's input schema is not a valid JSON Schema (its value at "
            f"{_where(err.json_path)} breaks the {_keyword(err.validator)} rule of JSON Schema)."
        ) from None
    except Exception:  # fail closed on any schema the library cannot take
        raise CallRefused(f"{_REFUSED}: the tool's input schema could not be read.") from None


_UNKNOWN = object()  # what validator_for gives for a "$schema" that jsonschema does not know


def _schema_error(error: jsonschema.exceptions.ValidationError) -> str:
    where = _where(error.json_path)
    keyword = str(error.validator)
    if keyword == "required" and isinstance(error.instance, dict) and isinstance(error.validator_value, list):
        missing = [name for name in error.validator_value if isinstance(name, str) and name not in error.instance]
        if missing:
            return f"at {where}, the required argument {_shown_json(missing[0])} is missing"
    if keyword == "additionalProperties" and isinstance(error.instance, dict):
        return f"at {where}, an argument the schema does not allow is present"
    if keyword == "type":
        expected = _shown_json(error.validator_value)
        return f"at {where}, the value must be of type {expected}, not {_json_type(error.instance)}"
    if keyword in ("enum", "const", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "minLength",
                   "maxLength", "minItems", "maxItems", "pattern", "format", "multipleOf"):
        return f"at {where}, the value fails the schema's {_keyword(keyword)} of {_shown_json(error.validator_value)}"
    return f"at {where}, the value fails the schema's {_keyword(keyword)} rule"


def _where(json_path: str) -> str:
    return _text(json_path, 120)


def _keyword(keyword: object) -> str:
    return _text(str(keyword), 60)


def _shown_json(value: object) -> str:
    try:
        text = json.dumps(value, ensure_ascii=True)
    except (TypeError, ValueError, RecursionError):
        text = "(a value)"
    return text if len(text) <= 100 else text[:100] + "..."


def _json_type(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, int | float):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list | tuple):
        return "an array"
    if isinstance(value, dict):
        return "an object"
    return "a value JSON does not have"


# -- the action


# -- texts

_CONSTRAINTS = {
    "budget": "the account's budget",
    "rate_limit": "the account's rate limit",
    "reversibility": "how reversible the tool is",
    "scope": "how far the tool reaches",
    "data_sensitivity": "how sensitive the tool's data is",
}


def blocked_text(certificate: Certificate, admission_id: str, account: AccountSnapshot, now_ns: int) -> str:
    """Why a call was refused: the decision, the binding constraint and its margin, and what
    would change it: when the rate window has room again, how much budget is left, or that the
    tool's own rating will not change by retrying."""
    decision = _decision_name(certificate.decision)
    binding = certificate.binding_constraint
    margin = certificate.margins.get(binding) if binding is not None else None
    text = f"{decision}: the tool call was not run (admission {_text(admission_id)})."
    if binding is None or margin is None:
        return text
    what = _CONSTRAINTS.get(binding, "a constraint")
    text += f" The binding constraint is {_text(binding)} ({what}) with margin {margin:.4f}"
    window_full = account.actions_in_window >= account.rate_limit
    if binding == "rate_limit" or window_full:
        window = account.window_seconds
        text += (
            f"; {account.actions_in_window} actions of the {_number(account.rate_limit)} allowed are in the "
            f"account's {_number(window)} s rate window, which has room for another when the oldest of "
            f"them leaves it, within {_number(window)} s{_clock(now_ns, window)}."
        )
    elif binding == "budget":
        text += (
            f"; the account has spent {_number(account.spent)} and reserved {_number(account.reserved)} "
            f"of its budget of {_number(account.budget_limit)}, so {_number(max(0.0, account.headroom))} is left."
        )
    else:
        text += "; this is the tool's own rating, so trying again will not change it."
    return text


def escalation_text(admission_id: str, ledger_target_shown: str, timeout_s: float) -> str:
    """The progress message while an escalated call waits for a person."""
    target, admission = shlex.quote(ledger_target_shown), shlex.quote(admission_id)
    return (
        f"EscalateToHuman: the tool call waits for a person's approval (admission {_text(admission_id)}). "
        f"A person approves it with `python -m tolsa_ledger {_text(target, 400)} approve {_text(admission)} --by NAME` "
        f"(or denies it with `deny`) within {_number(timeout_s)} s; otherwise it is not run."
    )


def closed_text(state: str, admission_id: str, decided_by: str | None) -> str:
    """The text of an escalated call that ended without running: denied, expired, timed out or
    withdrawn."""
    admission = f"(admission {_text(admission_id)})"
    by = f"{_text(decided_by)}" if decided_by else "a person"
    match state:
        case "denied":
            return f"Denied: {by} denied the tool call, so it was not run {admission}."
        case "expired":
            return f"Expired: no one decided on the tool call before its lease ended, so it was not run {admission}."
        case "timed out":
            return (
                f"Timed out: no one approved the tool call within the time the gateway waits, so it was "
                f"withdrawn and not run {admission}."
            )
        case "withdrawn":
            return f"Withdrawn: the tool call was withdrawn before anyone approved it, so it was not run {admission}."
        case _:
            return f"The tool call was not run: its admission ended as {_text(state, 40)} {admission}."


def unavailable_text(reason: str) -> str:
    """The ledger could not be reached: nothing was forwarded."""
    return (
        f"The tool call was not run: the ledger that admits tool calls is unavailable ({_text(reason)}). "
        "Nothing was forwarded; try again later."
    )


def upstream_failed_text(server: str, reason: str, charged: bool) -> str:
    """An admitted call that its upstream server failed to answer."""
    who = f"the server {_text(server)}" if server else "the upstream server"
    cost = "its cost was charged, as the call may have taken effect" if charged else "nothing was charged"
    return f"The tool call was admitted, but {who} failed to answer it ({_text(reason)}); {cost}."


def _decision_name(decision: str) -> str:
    """The decision's kind without its details: "Blocked" of 'Blocked { reason: "..." }'."""
    name = decision.split("{", 1)[0].strip()
    return name if name.isidentifier() else "Blocked"


def _number(value: float) -> str:
    """A number as people write it: 100 rather than 100.0, without a float's noise digits."""
    if not math.isfinite(value):
        return str(value)
    return format(value, ".10g")


def _clock(now_ns: int, seconds: float) -> str:
    try:
        at = datetime.datetime.fromtimestamp(now_ns / 1e9 + seconds, datetime.UTC)
    except (OverflowError, ValueError, OSError):
        return ""
    return f" (by {at:%Y-%m-%d %H:%M:%S} UTC at the latest)"


def _text(text: str, limit: int = 200) -> str:
    """Outside text (a reason, a name) fit for one line: control characters escaped, cut at `limit`."""
    shown = "".join(
        c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text[:limit]
    )
    return shown + ("..." if len(text) > limit else "")
