"""The reviewers' work on the ledger, as blocking calls (the app runs them in worker threads):
what is pending, what each account holds, the recent records, and the one place a decision is
taken, ``decide``."""

from __future__ import annotations

import datetime
import time
from dataclasses import dataclass

from tolsa_ledger import AccountSnapshot, Admission, InvalidTransition, Ledger, StoreError, ToolCall

from . import describe

MAX_REASON_LENGTH = 500


@dataclass(frozen=True, slots=True)
class Outcome:
    """What became of a decision: `state` and `decided_by` as the ledger now has them, and
    whether this call took the decision (False: someone or something had settled it first)."""

    admission_id: str
    state: str
    decided_by: str | None
    took_it: bool


class DecisionRefused(Exception):
    """The console will not pass this decision to the ledger (the message says why)."""


def decide(ledger: Ledger, admission_id: str, approve: bool, by: str, reason: str) -> Outcome:
    """Approves or denies a pending admission as `by`. `reason` is the reviewer's words for it,
    recorded with the decision in the chain (an empty one is no reason).

    An admission whose certificate no longer matches its hash, or whose recorded tool call does
    not read back, is never approved (only denied). A decision that another reviewer, the
    worker or the lease took first is no error: the outcome says who decided."""
    if len(reason) > MAX_REASON_LENGTH:
        raise DecisionRefused(f"a reason has at most {MAX_REASON_LENGTH} characters")
    if approve:
        current = ledger.admission(admission_id)
        if current.state == "pending":
            problem = approval_problem(current)
            if problem is not None:
                raise DecisionRefused(f"{admission_id} cannot be approved: {problem}")
    try:
        given = reason.strip() or None
        decided = ledger.approve(admission_id, by, given) if approve else ledger.deny(admission_id, by, given)
    except InvalidTransition:
        now = ledger.admission(admission_id)
        return Outcome(admission_id, now.state, now.decided_by, False)
    return Outcome(admission_id, decided.state, decided.decided_by, True)


def approval_problem(admission: Admission) -> str | None:
    """Why the admission as stored must not be approved, or None."""
    cert = admission.certificate
    holds = getattr(cert, "identity_holds", None)
    if holds is not None and not holds():
        return "its certificate does not match its recorded hash"
    try:
        admission.tool_call
    except StoreError:
        return "its recorded tool call does not read back"
    return None


def outcome_words(outcome: Outcome, viewer: str) -> str:
    """A decision's outcome as the reviewer who asked for it reads it."""
    state, by = outcome.state, outcome.decided_by
    who = "you" if by == viewer else (by or "someone")
    if state in ("admitted", "settled", "released") and by is not None:
        verb = "approved"
    elif state == "denied":
        verb = "denied"
    elif state == "withdrawn":
        return "withdrawn by its worker before a decision"
    elif state == "expired":
        return "its lease passed before a decision"
    elif state == "pending":
        return "still pending"
    else:
        return f"now {state}"
    if outcome.took_it or by == viewer:
        return f"{verb} by {who}"
    return f"already {verb} by {who}"


@dataclass(frozen=True, slots=True)
class PendingItem:
    id: str
    account: str
    agent_id: str
    action_id: str
    tool_call: ToolCall | None
    tool_call_broken: bool
    bars: list[describe.Bar]
    binding: str | None
    decision_kind: str
    reason: str
    plain: str
    decided_at: str
    time_left: str
    cost: float
    problem: str | None


def pending_items(ledger: Ledger) -> list[PendingItem]:
    """Every escalation waiting, newest first."""
    accounts = {a.name: a for a in ledger.accounts()}
    now_ns = time.time_ns()
    items = []
    for admission in sorted(ledger.pending(), key=lambda a: a.created_ns, reverse=True):
        cert = admission.certificate
        margins = dict(cert.margins)
        try:
            tool_call, broken = admission.tool_call, False
        except StoreError:
            tool_call, broken = None, True
        kind, reason = describe.decision_parts(cert.decision)
        account = accounts.get(admission.account)
        items.append(PendingItem(
            id=admission.id,
            account=admission.account,
            agent_id=cert.agent_id,
            action_id=cert.action_id,
            tool_call=tool_call,
            tool_call_broken=broken,
            bars=describe.bars(margins, cert.binding_constraint),
            binding=cert.binding_constraint,
            decision_kind=kind,
            reason=reason,
            plain=describe.plain_words(
                cert.binding_constraint, margins,
                account.rate_limit if account else None, account.window_seconds if account else None,
            ),
            decided_at=cert.decided_at,
            time_left=describe.time_left(admission.lease_until_ns, now_ns),
            cost=admission.cost,
            problem=approval_problem(admission),
        ))
    return items


@dataclass(frozen=True, slots=True)
class AccountView:
    snapshot: AccountSnapshot
    spent_width: float
    reserved_width: float
    over_budget: bool
    rate_width: float
    period: str  # the budget period in words, the empty text for an account without one


def _share(part: float, whole: float) -> float:
    if not whole > 0:
        return 100.0 if part > 0 else 0.0
    return round(max(0.0, min(1.0, part / whole)) * 100.0, 2)


def _period_words(a: AccountSnapshot) -> str:
    if a.budget_period is None or a.period_start_ns is None:
        return ""
    start = datetime.datetime.fromtimestamp(a.period_start_ns / 1e9, datetime.UTC)
    return f"this {a.budget_period}, since {start:%Y-%m-%d} UTC"


def account_views(ledger: Ledger) -> list[AccountView]:
    views = []
    for a in sorted(ledger.accounts(), key=lambda a: a.name):
        # What counts against the budget: the current period's spending, or all of it.
        spent = _share(a.period_spent, a.budget_limit)
        views.append(AccountView(
            snapshot=a,
            spent_width=spent,
            reserved_width=min(100.0 - spent, _share(a.reserved, a.budget_limit)),
            over_budget=a.period_spent + a.reserved > a.budget_limit,
            rate_width=_share(a.actions_in_window, a.rate_limit),
            period=_period_words(a),
        ))
    return views


@dataclass(frozen=True, slots=True)
class EventPage:
    events: list[describe.Event]
    page: int
    pages: int
    total: int
    accounts: list[str]
    kinds: list[str]


PAGE_SIZE = 50


def event_page(ledger: Ledger, account: str, kind: str, agent: str, page: int) -> EventPage:
    """The chains' records, newest first, those matching every filter given, one page of them."""
    events: list[describe.Event] = []
    accounts: set[str] = set()
    kinds: set[str] = set()
    for line in ledger.export_lines():
        event = describe.event_of(line)
        if event is None:
            continue
        accounts.add(event.account)
        kinds.add(event.kind)
        if (account and event.account != account) or (kind and event.kind != kind) or (agent and event.agent_id != agent):
            continue
        events.append(event)
    events.sort(key=lambda e: (e.at_ns, e.account, e.seq), reverse=True)
    pages = max(1, -(-len(events) // PAGE_SIZE))
    page = max(1, min(page, pages))
    start = (page - 1) * PAGE_SIZE
    return EventPage(events[start:start + PAGE_SIZE], page, pages, len(events), sorted(accounts), sorted(kinds))
