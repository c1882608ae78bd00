"""The flow of one ``tools/call`` through the ledger: checked, rated, certified and admitted before
it is forwarded, and charged for once the upstream answers.

The flow (``Gate.call``):

1. An unknown tool is an error result naming it; nothing is admitted.
2. The arguments are checked (size, the tool's schema), the call rated (cost and scores) and an
   action made of it; a refusal there is an error result, nothing admitted.
3. ``AsyncLedger.admit`` on the caller's account, with the tool call's digest recorded. Admitted:
   forwarded, and settled at its cost when the answer comes (an error result of the tool too).
   Refused (Blocked): an error result that says why. Pending (EscalateToHuman): waits for a
   person, telling the client by progress notifications; approved: forwarded; denied, expired,
   or no decision in time (then withdrawn): an error result.
4. The upstream failing before it answers: an error result; the call is charged when the request
   reached the upstream, released when it never left.
5. The client going away or cancelling while the call waits (for a person or the upstream): the
   admission is released, or settled when the request had left; a call is never forwarded after
   that, even if a person approves it later.

The arguments forwarded are the very object whose digest was recorded, and its digest is taken
again just before it is sent and compared with the record: an approval covers that call only.
"""

from __future__ import annotations

import logging
import time
import uuid
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Protocol
from urllib.parse import parse_qsl, quote, unquote, urlencode, urlsplit

import anyio
import mcp.types as types
from tolsa_ledger import (
    DEFAULT_LEASE_SECONDS,
    MAX_NAME_LENGTH,
    AccountConflict,
    AsyncAdmission,
    AsyncLedger,
    CannotOpen,
    LedgerClosed,
    LedgerError,
    StoreError,
    ToolCall,
)

from .calls import (
    CallRefused,
    blocked_text,
    check_arguments,
    closed_text,
    escalation_text,
    unavailable_text,
    upstream_failed_text,
)
from .policy import Policy
from .rating import action_for, rate_tool
from .telemetry import CallRecord
from .upstream import UpstreamFailed

__all__ = [
    "Caller",
    "Forward",
    "Gate",
    "Notify",
    "RoutedTool",
    "action_id",
    "error_result",
    "printable",
    "shown_target",
]

log = logging.getLogger("tolsa_gateway.gate")

# How often a client waiting for a person hears of it.
DEFAULT_PROGRESS_INTERVAL_SECONDS = 5.0
# What the wait on a person returns when the client went away meanwhile.
_CLIENT_GONE = "client gone"
# Tries to settle a call that ran: the money was spent, so a busy store gets a few more chances.
SETTLE_TRIES = 3


@dataclass(frozen=True, slots=True)
class Caller:
    """Who makes the call: the agent id that certificates carry, and the account charged."""

    agent: str
    account: str


@dataclass(frozen=True, slots=True)
class RoutedTool:
    """A tool as the client sees it, and where it goes."""

    name: str  # the name the client sees (SERVER__TOOL with several servers)
    upstream_name: str  # the name the upstream listed
    server: str  # the server as the ledger records it (``Upstream.label``)
    tool: types.Tool  # as the upstream listed it: schema and annotations
    trusted: bool


class Forward(Protocol):
    """Sends the call upstream with exactly `arguments`; sets `sent` once the request left this
    process. ``UpstreamFailed`` when no answer comes."""

    def __call__(self, arguments: dict[str, object], sent: anyio.Event) -> Awaitable[types.CallToolResult]: ...


# Tells the client that the call waits: (message, seconds waited, seconds it may wait).
type Notify = Callable[[str, float, float], Awaitable[None]]


def error_result(text: str) -> types.CallToolResult:
    return types.CallToolResult(content=[types.TextContent(type="text", text=text)], isError=True)


def printable(text: str, limit: int) -> str:
    """`text` as printable ASCII (anything else as "_"), at most `limit` characters."""
    return "".join(c if " " < c <= "~" else "_" for c in text)[:limit]


def action_id(caller: str, request_id: str | int) -> str:
    """A fresh id for the action of one call: the caller, the JSON-RPC request id and a random
    part, as printable ASCII within the ledger's longest name. The random part stays whole, so two
    calls never share an id however long the rest."""
    suffix = uuid.uuid4().hex[:12]
    head = printable(f"{caller}-{request_id}", MAX_NAME_LENGTH - len(suffix) - 1)
    return f"{head}-{suffix}"


def shown_target(target: str) -> str:
    """The ledger as a person is told of it, to approve a call with the ledger's command line: a
    file's path, or the PostgreSQL URL without any password (the URL's own, the `password` and
    `sslpassword` parameters, and a `dbname` that is itself a URL or connection string, which
    could hold one). A person then brings their own (~/.pgpass)."""
    if not target.startswith(("postgresql://", "postgres://")):
        return target
    parts = urlsplit(target)
    netloc = parts.netloc.rpartition("@")[2]
    if parts.username:
        netloc = f"{quote(unquote(parts.username), safe='')}@{netloc}"
    kept = [
        (key, value)
        for key, value in parse_qsl(parts.query, keep_blank_values=True)
        if key not in ("password", "sslpassword") and not (key == "dbname" and ("=" in value or "://" in value))
    ]
    query = urlencode(kept, quote_via=quote, safe="/")
    path = parts.path
    if "=" in unquote(path) or "://" in unquote(path):
        path = "/"  # a database "name" that is a connection string
    return f"{parts.scheme}://{netloc}{path}" + (f"?{query}" if query else "")


class Gate:
    """Admits calls through one ``AsyncLedger`` by one policy. One gate serves every client of a
    gateway; each call is independent."""

    def __init__(
        self,
        policy: Policy,
        ledger: AsyncLedger,
        *,
        progress_interval_seconds: float = DEFAULT_PROGRESS_INTERVAL_SECONDS,
    ) -> None:
        self.policy = policy
        self.ledger = ledger
        self._progress_interval = progress_interval_seconds
        self._opened: set[str] = set()

    async def _open_account(self, account: str) -> None:
        """Opens the account with the policy's limits on first use. ``CallRefused`` when it exists
        with other limits: the gateway does not charge an account under limits it did not set."""
        if account in self._opened:
            return
        limits = self.policy.limits
        try:
            await self.ledger.open_account(
                account,
                budget_limit=limits.budget_limit,
                rate_limit=limits.rate_limit,
                window_seconds=limits.window_seconds,
            )
        except AccountConflict:
            raise CallRefused(
                f'The account "{printable(account, 80)}" exists in the ledger with other limits than this '
                "gateway's policy sets; nothing was run. Ask the operator to align the policy's [account] "
                "limits with the ledger."
            ) from None
        self._opened.add(account)

    async def call(
        self,
        caller: Caller,
        name: str,
        route: RoutedTool | None,
        arguments: object,
        request_id: str | int,
        forward: Forward,
        notify: Notify | None,
    ) -> types.CallToolResult:
        """The result the client gets for one ``tools/call``, traced and counted (``telemetry``)."""
        with CallRecord(name, route is not None, request_id) as record:
            return await self._call(record, caller, name, route, arguments, request_id, forward, notify)

    async def _call(
        self,
        record: CallRecord,
        caller: Caller,
        name: str,
        route: RoutedTool | None,
        arguments: object,
        request_id: str | int,
        forward: Forward,
        notify: Notify | None,
    ) -> types.CallToolResult:
        if route is None:
            record.outcome("invalid")
            return error_result(
                f'There is no tool named "{printable(name, 120)}" on this gateway; nothing was run. '
                "List the tools to see which there are."
            )
        try:
            checked = check_arguments(arguments, route.tool.inputSchema, self.policy.max_argument_bytes)
            rating = rate_tool(self.policy, route.name, route.tool.annotations, route.trusted, checked)
            action = action_for(action_id(caller.agent, request_id), caller.agent, rating)
            try:
                tool_call = ToolCall.of(route.server, route.upstream_name, checked)  # type: ignore[arg-type]
            except ValueError as err:
                raise CallRefused(f"The arguments cannot be recorded ({err}); nothing was run.") from None
            await self._open_account(caller.account)
            admission = await self.ledger.admit(
                caller.account,
                action,
                rating.cost,
                lease_seconds=max(DEFAULT_LEASE_SECONDS, self.policy.approval_timeout_seconds),
                request_id=str(uuid.uuid4()),
                tool_call=tool_call,
            )
        except CallRefused as refused:
            record.outcome("invalid")
            return error_result(str(refused))
        except (StoreError, CannotOpen, LedgerClosed) as err:
            record.outcome("unavailable")
            return error_result(unavailable_text(str(err)))
        except LedgerError as err:
            # What the ledger refuses to take (a name it cannot store): nothing was admitted.
            record.outcome("invalid")
            return error_result(f"The ledger refused this call ({err}); nothing was run.")
        record.admitted(admission)
        log.info(
            "%s calls %s on account %s: admission %s %s (%s, cost %g)",
            printable(caller.agent, 80), printable(route.name, 120), printable(caller.account, 80),
            admission.id, admission.state, rating.source, rating.cost,
        )
        return await self._admitted(admission, route, checked, tool_call, rating.cost, forward, notify, record)

    async def _admitted(
        self,
        admission: AsyncAdmission,
        route: RoutedTool,
        checked: dict[str, object],
        tool_call: ToolCall,
        cost: float,
        forward: Forward,
        notify: Notify | None,
        record: CallRecord,
    ) -> types.CallToolResult:
        sent = anyio.Event()
        closed = False  # settled, released, or left as the ledger closed it
        escalated = admission.state == "pending"
        try:
            state: str = admission.state
            if state == "refused":
                closed = True
                record.outcome("blocked")
                snapshot = await self.ledger.account(admission.account)
                return error_result(blocked_text(admission.certificate, admission.id, snapshot, time.time_ns()))
            if state == "pending":
                state = await self._wait_for_person(admission, notify)
                if state in ("pending", _CLIENT_GONE):
                    await admission.release()
                    closed = True
                    record.outcome("timed_out" if state == "pending" else "cancelled")
                    return error_result(
                        closed_text("timed out" if state == "pending" else "withdrawn", admission.id, None)
                    )
            if state != "admitted":
                closed = True
                record.outcome("timed_out" if state == "expired" else "denied")
                return error_result(closed_text(state, admission.id, admission.decided_by))
            # The call about to leave is the one recorded (and approved, if a person decided).
            if admission.tool_call != tool_call or ToolCall.of(route.server, route.upstream_name, checked) != tool_call:  # type: ignore[arg-type]
                await admission.release()
                closed = True
                record.outcome("invalid")
                return error_result(
                    f"Admission {admission.id} was recorded for another call than this one; nothing was run."
                )
            try:
                result = await forward(checked, sent)
            except UpstreamFailed as failure:
                charged = failure.reached and sent.is_set()
                closed = True
                record.outcome("upstream_failed")
                await self._close(admission, cost if charged else None, quiet=True)
                return error_result(upstream_failed_text(route.server, failure.reason, charged))
            # An error result from the tool is an answer too: the call ran and is charged. A
            # settlement the ledger cannot take does not hide the answer of a call that ran.
            closed = True
            await self._close(admission, cost, quiet=True)
            record.outcome("escalated_approved" if escalated else "admitted", "tool_error" if result.isError else None)
            return result
        except LedgerError as err:
            # Waiting, or releasing a call that never left: nothing was forwarded.
            record.outcome("unavailable")
            return error_result(unavailable_text(str(err)))
        finally:
            if not closed:
                # Cancelled (the client went away or cancelled) or failed unexpectedly: charge a
                # call that left, free one that did not. Shielded: the caller's cancellation must
                # not cut this short.
                await self._close(admission, cost if sent.is_set() else None, quiet=True)

    async def _wait_for_person(self, admission: AsyncAdmission, notify: Notify | None) -> str:
        """Waits up to the policy's approval timeout for a decision on a pending admission,
        telling the client every few seconds; returns the admission's state then."""
        timeout = self.policy.approval_timeout_seconds
        text = escalation_text(admission.id, shown_target(self.policy.ledger), timeout)
        started = time.monotonic()
        while True:
            waited = time.monotonic() - started
            if notify is not None:
                try:
                    await notify(text, waited, timeout)
                except (anyio.ClosedResourceError, anyio.BrokenResourceError):
                    # The client is gone: nobody is left to forward an approved call to.
                    return _CLIENT_GONE
            remaining = timeout - (time.monotonic() - started)
            if remaining <= 0:
                return admission.state
            state = await admission.wait(timeout=min(self._progress_interval, remaining))
            if state != "pending":
                return state

    async def _close(self, admission: AsyncAdmission, charge: float | None, *, quiet: bool = False) -> None:
        """Settles at `charge`, or releases when None. A settlement is tried again on a busy store
        (the money was spent); what still fails is left to the admission's lease and logged."""
        with anyio.CancelScope(shield=True):  # a cancelled caller must not leave it half done
            await self._close_now(admission, charge, quiet=quiet)

    async def _close_now(self, admission: AsyncAdmission, charge: float | None, *, quiet: bool) -> None:
        tries = SETTLE_TRIES if charge is not None else 1
        for attempt in range(tries):
            try:
                if charge is None:
                    await admission.release()
                else:
                    await admission.settle(charge)
                return
            except StoreError as err:
                if attempt + 1 < tries:
                    await anyio.sleep(0.2 * (attempt + 1))
                    continue
                log.error("admission %s could not be %s: %s", admission.id, "settled" if charge is not None else "released", err)
                if not quiet:
                    raise
            except LedgerError as err:
                log.error("admission %s could not be %s: %s", admission.id, "settled" if charge is not None else "released", err)
                if not quiet:
                    raise
                return

