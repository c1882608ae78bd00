"""Canonical JSON of event bodies, record hashes, and certificate identities recomputed here.

A record's hash is SHA-256 over the previous record's hash, a line feed and the record's body,
so each record commits to the whole chain before it. The certificate's canonical string and hash
are rebuilt from its stored fields by the code below, independently of the extension module, so
that a ledger can be checked by someone who does not trust the module that wrote it.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import math
from collections.abc import Mapping
from dataclasses import dataclass
from json.encoder import encode_basestring
from typing import TYPE_CHECKING, Any, Literal

from .backend import AccountRow, EventRow

if TYPE_CHECKING:  # only read here: identities and texts are rebuilt without the module
    from tolsa_safety import CertifierConfig, SafetyCertificate, SimpleAction

type JSONValue = None | bool | int | float | str | list[JSONValue] | dict[str, JSONValue]

GENESIS = ""  # the previous hash of a chain's first record


def canonical_json(value: JSONValue) -> str:
    """Sorted keys, no spaces, floats by ``repr``; non-finite numbers raise ``ValueError``."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


@dataclass(frozen=True, slots=True)
class ToolCall:
    """The tool call an admission was for: the server, the tool's name and the SHA-256 of the
    canonical JSON of the call's arguments. Recorded with the admission's decision, so that an
    approval is bound to the exact call and anyone can check a call against its record."""

    server: str
    tool: str
    arguments_sha256: str  # 64 lowercase hex digits

    @classmethod
    def of(cls, server: str, tool: str, arguments: Mapping[str, JSONValue]) -> ToolCall:
        """The call of `tool` on `server` with `arguments` (a JSON object). ``ValueError`` for
        arguments that are not JSON: a non-finite number, a lone surrogate, a type JSON lacks."""
        return cls(server, tool, arguments_sha256(arguments))

    def to_json(self) -> str:
        return canonical_json({"arguments_sha256": self.arguments_sha256, "server": self.server, "tool": self.tool})


def arguments_sha256(arguments: Mapping[str, JSONValue]) -> str:
    """SHA-256 of the canonical JSON of a call's arguments, as hex."""
    if not isinstance(arguments, Mapping):
        raise ValueError(f"a tool call's arguments are a JSON object, not {type(arguments).__name__}")
    try:
        text = canonical_json(dict(arguments))
        return hashlib.sha256(text.encode()).hexdigest()
    except (TypeError, UnicodeEncodeError, RecursionError) as err:
        raise ValueError(f"the arguments are not JSON ({err})") from None


def tool_call_from_fields(fields: object) -> ToolCall:
    """A tool call from its stored fields; ``ValueError`` unless they are exactly those of one."""
    if not isinstance(fields, dict) or fields.keys() != {"arguments_sha256", "server", "tool"}:
        raise ValueError("a tool call has exactly the fields arguments_sha256, server and tool")
    server, tool, digest = fields["server"], fields["tool"], fields["arguments_sha256"]
    if type(server) is not str or type(tool) is not str or type(digest) is not str:
        raise ValueError("a tool call's fields are texts")
    if not server or not tool or not _is_sha256(digest):
        raise ValueError("a tool call names a server and a tool, and its digest is 64 lowercase hex digits")
    return ToolCall(server, tool, digest)


def _is_sha256(text: str) -> bool:
    return len(text) == 64 and all(c in "0123456789abcdef" for c in text)


def record_hash(prev_hash: str, body: str) -> str:
    return hashlib.sha256(f"{prev_hash}\n{body}".encode()).hexdigest()


# The texts below are what ``canonical_json`` makes of the same fields, written out directly:
# json.dumps with sorted keys costs more than the rest of an admission's Python work together.
# Each writes the values of the types it expects itself (str, finite float, int, None) and hands
# anything else to ``canonical_json``, which also raises ``ValueError`` for a number that is not
# finite.


def _finite(value: object) -> bool:
    return type(value) is float and value - value == 0.0  # inf - inf and nan - nan are nan


def certificate_json(cert: Certificate) -> str:
    """``canonical_json(certificate_fields(cert))``."""
    margins = sorted(cert.margins.items())
    drift = cert.drift_budget
    if not (all(_finite(value) for _, value in margins) and (drift is None or _finite(drift))):
        return canonical_json(certificate_fields(cert))
    q = encode_basestring
    binding = cert.binding_constraint
    margins_json = ",".join([f"{q(name)}:{value!r}" for name, value in margins])
    return (
        f'{{"action_id":{q(cert.action_id)},"agent_id":{q(cert.agent_id)},'
        f'"binding_constraint":{"null" if binding is None else q(binding)},'
        f'"certificate_id":{q(cert.certificate_id)},"decided_at":{q(cert.decided_at)},'
        f'"decision":{q(cert.decision)},"deterministic_hash":{q(cert.deterministic_hash)},'
        f'"drift_budget":{"null" if drift is None else repr(drift)},"margins":{{{margins_json}}},"zone":{q(cert.zone)}}}'
    )


def action_json(action: SimpleAction) -> str:
    """``canonical_json(action_fields(action))``."""
    deltas = tuple([(d.dimension, d.from_value, d.to_value) for d in action.state_deltas])
    q = encode_basestring
    deltas_json = _DELTAS_JSON.get(deltas)
    if deltas_json is None:
        if not all(_finite(a) and _finite(b) for _, a, b in deltas):
            return canonical_json(action_fields(action))
        deltas_json = ",".join([f"[{q(name)},{a!r},{b!r}]" for name, a, b in deltas])
        # 0.0 and -0.0 are equal as keys but written apart: deltas with a zero are not kept.
        if all(a and b for _, a, b in deltas):
            if len(_DELTAS_JSON) >= 1024:
                _DELTAS_JSON.clear()
            _DELTAS_JSON[deltas] = deltas_json
    return f'{{"action_id":{q(action.action_id)},"agent_id":{q(action.agent_id)},"deltas":[{deltas_json}]}}'


# Agents repeat the deltas of their actions: the texts of recent ones are kept.
_DELTAS_JSON: dict[tuple[tuple[str, float, float], ...], str] = {}


def config_json(config: CertifierConfig) -> str:
    """``canonical_json(config_fields(config))``."""
    block, caution = config.block_threshold, config.caution_threshold
    safe, warning = config.safe_threshold, config.warning_margin_threshold
    if not (_finite(block) and _finite(caution) and _finite(safe) and _finite(warning)):
        return canonical_json(config_fields(config))
    return (
        f'{{"block_threshold":{block!r},"caution_threshold":{caution!r},"safe_threshold":{safe!r},'
        f'"warning_margin_threshold":{warning!r}}}'
    )


def event_body(
    *,
    kind: str,
    account: str,
    seq: int,
    admission: str,
    at_ns: int,
    cost: float,
    created_ns: int,
    lease_until_ns: int,
    certificate: str,
    actor: str | None = None,
    amount: float | None = None,
    late: bool = False,
    reason: str | None = None,
    action: str | None = None,
    config: str | None = None,
    request_id: str | None = None,
    tool_call: str | None = None,
) -> str:
    """``canonical_json`` of an event's fields, given its certificate, action, configuration and
    tool call as the canonical JSON texts of one object each (the action and configuration only
    in the records of decisions, and the caller's request id and tool call only in those of
    decisions asked with one)."""
    if not (
        _finite(cost) and (amount is None or _finite(amount)) and type(late) is bool
        and type(seq) is int and type(at_ns) is int and type(created_ns) is int and type(lease_until_ns) is int
    ):
        fields: dict[str, JSONValue] = {
            "kind": kind, "account": account, "seq": seq, "admission": admission, "at_ns": at_ns, "cost": cost,
            "created_ns": created_ns, "lease_until_ns": lease_until_ns, "certificate": json.loads(certificate),
            "actor": actor, "amount": amount, "late": late, "reason": reason,
        }
        if action is not None:
            fields["action"] = json.loads(action)
        if config is not None:
            fields["config"] = json.loads(config)
        if request_id is not None:
            fields["request_id"] = request_id
        if tool_call is not None:
            fields["tool_call"] = json.loads(tool_call)
        return canonical_json(fields)
    q = encode_basestring
    return (
        f'{{"account":{q(account)},{"" if action is None else f'"action":{action},'}'
        f'"actor":{"null" if actor is None else q(actor)},"admission":{q(admission)},'
        f'"amount":{"null" if amount is None else repr(amount)},"at_ns":{at_ns},"certificate":{certificate},'
        f'{"" if config is None else f'"config":{config},'}"cost":{cost!r},"created_ns":{created_ns},'
        f'"kind":{q(kind)},"late":{"true" if late else "false"},"lease_until_ns":{lease_until_ns},'
        f'"reason":{"null" if reason is None else q(reason)},'
        f'{"" if request_id is None else f'"request_id":{q(request_id)},'}"seq":{seq}'
        f'{"" if tool_call is None else f',"tool_call":{tool_call}'}}}'
    )


def account_body(
    *,
    kind: str,
    account: str,
    seq: int,
    at_ns: int,
    budget_limit: float,
    rate_limit: float,
    window_seconds: float,
    actor: str | None = None,
    reason: str | None = None,
    budget_period: str | None = None,
) -> str:
    """``canonical_json`` of an account record's fields: an "opened", "limits" or "closed"
    record, which puts the limits in force from then on into the account's chain (and its budget
    period, for an account that has one). It names no admission (the empty text). Few are written,
    so the text is not written out by hand."""
    fields: dict[str, JSONValue] = {
        "kind": kind, "account": account, "seq": seq, "admission": "", "at_ns": at_ns,
        "budget_limit": budget_limit, "rate_limit": rate_limit, "window_seconds": window_seconds,
        "actor": actor, "reason": reason,
    }
    if budget_period is not None:
        fields["budget_period"] = budget_period
    return canonical_json(fields)


# The reason of the "limits" record that an upgrade to schema 3 appends to each older chain.
LIMITS_ON_UPGRADE = "the ledger was upgraded: the limits in force, recorded"


def limits_record(
    kind: Literal["opened", "limits", "closed"],
    account: AccountRow,
    at_ns: int,
    *,
    actor: str | None = None,
    reason: str | None = None,
) -> EventRow:
    """The record of `account`'s limits appended after its chain as it stands in the row."""
    seq = account.chain_length + 1
    body = account_body(
        kind=kind, account=account.name, seq=seq, at_ns=at_ns, budget_limit=account.budget_limit,
        rate_limit=account.rate_limit, window_seconds=account.window_seconds, actor=actor, reason=reason,
        budget_period=account.budget_period,
    )
    return EventRow(account.name, seq, kind, "", at_ns, body, account.chain_head, record_hash(account.chain_head, body))


def opened_account(account: AccountRow, at_ns: int) -> tuple[AccountRow, EventRow]:
    """A new account's row and the opening record its chain starts with."""
    opening = limits_record("opened", account, at_ns)
    return dataclasses.replace(account, chain_length=1, chain_head=opening.hash), opening


def exponent_form(x: float) -> str:
    """17 significant digits: d.dddddddddddddddde<exp>, no plus sign, no leading zeros."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == 0.0:  # 0.0 and -0.0 are equal as keys below but are written apart
        return "-0.0000000000000000e0" if math.copysign(1.0, x) < 0 else "0.0000000000000000e0"
    text = _EXPONENT_FORMS.get(x)
    if text is None:
        mantissa, exponent = format(x, ".16e").split("e")
        text = f"{mantissa}e{int(exponent)}"
        if len(_EXPONENT_FORMS) >= 4096:
            _EXPONENT_FORMS.clear()
        _EXPONENT_FORMS[x] = text
    return text


# Margins repeat from one certificate to the next, and checking a long chain writes every one
# of them: the texts of recent ones are kept. Two equal floats other than zeros have the same bits.
_EXPONENT_FORMS: dict[float, str] = {}


@dataclass(frozen=True, slots=True)
class StoredCertificate:
    """A certificate read back from the ledger: the fields of a ``SafetyCertificate`` that the
    ledger keeps (the domain context is not kept), with ``decided_at`` as RFC 3339 text."""

    certificate_id: str
    action_id: str
    agent_id: str
    decided_at: str
    margins: dict[str, float]
    decision: str
    zone: Literal["Safe", "Caution", "Danger"]
    binding_constraint: str | None
    drift_budget: float | None
    deterministic_hash: str

    def canonical_string(self) -> str:
        pieces = [f"action:{self.action_id}", f"agent:{self.agent_id}", f"decided_at:{self.decided_at}"]
        for name in sorted(self.margins, key=lambda n: n.encode()):
            pieces.append(f"channel:{name}:{exponent_form(self.margins[name])}")
        pieces.append(f"decision:{self.decision}")
        pieces.append(f"zone:{self.zone}")
        return "|".join(pieces)

    def recomputed_hash(self) -> str:
        return hashlib.sha256(self.canonical_string().encode()).hexdigest()

    def identity_holds(self) -> bool:
        """Whether the stored hash and id are those of the stored content."""
        digest = self.recomputed_hash()
        return digest == self.deterministic_hash and self.certificate_id == "cert-" + digest[:32]


type Certificate = SafetyCertificate | StoredCertificate

_ZONES = ("Safe", "Caution", "Danger")


def certificate_fields(cert: Certificate) -> dict[str, JSONValue]:
    margins: dict[str, JSONValue] = dict(cert.margins)
    return {
        "certificate_id": cert.certificate_id,
        "action_id": cert.action_id,
        "agent_id": cert.agent_id,
        "decided_at": cert.decided_at,
        "margins": margins,
        "decision": cert.decision,
        "zone": cert.zone,
        "binding_constraint": cert.binding_constraint,
        "drift_budget": cert.drift_budget,
        "deterministic_hash": cert.deterministic_hash,
    }


def stored_certificate(fields: Mapping[str, Any]) -> StoredCertificate:
    """The certificate of a body or an admission row; ``ValueError`` when a field is malformed."""
    try:
        margins = {str(name): _number(value) for name, value in dict(fields["margins"]).items()}
        zone = fields["zone"]
        if zone not in _ZONES:
            raise ValueError(f"zone {zone!r}")
        drift = fields["drift_budget"]
        binding = fields["binding_constraint"]
        return StoredCertificate(
            certificate_id=_text(fields["certificate_id"]),
            action_id=_text(fields["action_id"]),
            agent_id=_text(fields["agent_id"]),
            decided_at=_text(fields["decided_at"]),
            margins=margins,
            decision=_text(fields["decision"]),
            zone=zone,
            binding_constraint=None if binding is None else _text(binding),
            drift_budget=None if drift is None else _number(drift),
            deterministic_hash=_text(fields["deterministic_hash"]),
        )
    except (KeyError, TypeError) as err:
        raise ValueError(f"malformed certificate: {err!r}") from None


def _text(value: object) -> str:
    if type(value) is not str:
        raise ValueError(f"expected text, found {value!r}")
    return value


def _number(value: object) -> float:
    if type(value) is float:  # nearly always: checking a long chain goes through here a lot
        return value
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise ValueError(f"expected a number, found {value!r}")
    return float(value)


def action_fields(action: SimpleAction) -> dict[str, JSONValue]:
    deltas: list[JSONValue] = [[d.dimension, d.from_value, d.to_value] for d in action.state_deltas]
    return {"action_id": action.action_id, "agent_id": action.agent_id, "deltas": deltas}


def config_fields(config: CertifierConfig) -> dict[str, JSONValue]:
    return {
        "safe_threshold": config.safe_threshold,
        "caution_threshold": config.caution_threshold,
        "block_threshold": config.block_threshold,
        "warning_margin_threshold": config.warning_margin_threshold,
    }
