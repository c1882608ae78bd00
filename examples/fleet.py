"""A fleet of agents that share one budget and one rate window through a ledger.

Four worker processes, one per agent, propose tool calls against one team account in a shared
ledger file. Every call is admitted by ``ledger.admit(...)`` before it runs: a certified call
reserves its estimated cost, runs, and settles at what it actually cost; an escalated call waits
for a person; a blocked call never runs. A reviewer process plays the person on call
(alice@ops): she approves an escalation that still fits the budget and denies one that would
change something irreversible. At the end the demo prints every decision as the audit chain
records it, the account, the result of verifying the chain, and the account as the command line
shows it.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import pathlib
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from multiprocessing.queues import Queue
from multiprocessing.synchronize import Barrier, Event
from types import FrameType

import tolsa_ledger
import tolsa_safety
from tolsa_ledger import Admission, Ledger, LedgerError
from tolsa_safety import SimpleAction, StateDelta

ACCOUNT = "team"
BUDGET = 100.0  # dollars of model and API spend
RATE_LIMIT = 30.0  # actions per window
WINDOW_SECONDS = 60.0
REVIEWER = "alice@ops"
ESCALATION_WAIT_SECONDS = 15.0
REVIEWER_POLL_SECONDS = 0.1
REVIEWER_READING_SECONDS = 0.4  # how long alice looks at a request before deciding
PARENT_CHECK_SECONDS = 0.2
STOP_GRACE_SECONDS = 2.0


@dataclass(frozen=True)
class ToolCall:
    """One tool call: what the agent estimates it costs, what it turns out to cost, and how
    risky it is (scores from 1.0, harmless, down to 0.0)."""

    tool: str
    estimate: float
    actual: float
    scope: float = 1.0
    reversibility: float = 1.0
    sensitivity: float = 1.0
    runtime: float = 0.1  # seconds the tool takes

    def as_action(self, agent: str) -> SimpleAction:
        deltas = [
            StateDelta("scope_score", 1.0, self.scope),
            StateDelta("reversibility_score", 1.0, self.reversibility),
            StateDelta("sensitivity_score", 1.0, self.sensitivity),
        ]
        return SimpleAction(self.tool, agent, deltas)


@dataclass(frozen=True)
class Script:
    """An agent's day: routine calls, then its batch jobs (if any)."""

    routine: tuple[ToolCall, ...]
    batch: tuple[ToolCall, ...] = ()


# The routine calls of all agents together stay below half the budget, whatever order they
# arrive in. Each batch job alone keeps the projected spend under 70% (certified with a
# warning); both together cross the 90% line, so whichever batch job comes second is escalated,
# and it still fits the budget, so alice approves it.
SCRIPTS: dict[str, Script] = {
    "support-bot": Script(
        routine=(
            ToolCall("read_ticket", 0.40, 0.35, scope=0.9, sensitivity=0.7),
            ToolCall("read_customer_record", 0.60, 0.55, scope=0.8, sensitivity=0.4),
            ToolCall("draft_reply", 4.00, 3.60, scope=0.9, reversibility=0.9, runtime=0.3),
            ToolCall("send_reply", 0.20, 0.20, scope=0.8, reversibility=0.45),
        ),
    ),
    "billing-bot": Script(
        routine=(
            ToolCall("read_invoices", 0.50, 0.45, scope=0.9, sensitivity=0.7),
            ToolCall("reconcile_accounts", 6.00, 5.40, scope=0.8, runtime=0.3),
            ToolCall("update_payment_terms", 0.80, 0.80, scope=0.8, reversibility=0.5, sensitivity=0.6),
        ),
        batch=(ToolCall("month_end_invoice_run", 26.00, 24.80, scope=0.85, reversibility=0.7, runtime=0.5),),
    ),
    "research-bot": Script(
        routine=(
            ToolCall("web_search", 1.50, 1.20, scope=0.95),
            ToolCall("fetch_papers", 3.00, 2.70, scope=0.9),
            ToolCall("summarise_findings", 19.00, 18.50, scope=0.85, runtime=0.4),
            ToolCall("deploy_model_to_prod", 2.00, 2.00, scope=0.05, reversibility=0.4),
        ),
        batch=(ToolCall("fine_tune_model", 27.00, 25.90, scope=0.8, runtime=0.5),),
    ),
    "ops-bot": Script(
        routine=(
            ToolCall("read_metrics", 0.50, 0.40, scope=0.95),
            ToolCall("restart_worker_pool", 5.00, 4.60, scope=0.8, reversibility=0.7, runtime=0.3),
            ToolCall("rotate_db_credentials", 1.00, 1.00, scope=0.7, reversibility=0.2, sensitivity=0.5),
            ToolCall("tail_logs", 0.80, 0.70, scope=0.9),
        ),
    ),
}


def verdict_of(decision: str) -> str:
    return decision.partition(" ")[0]


def reason_of(decision: str) -> str:
    """The reason inside an escalation's or a block's decision text."""
    found = re.search(r'reason: "(.*)" }$', decision)
    return found.group(1) if found else decision


class Log:
    """Lines for the main process to print, stamped with the seconds since the demo started
    (the monotonic clock is the same in every process)."""

    def __init__(self, queue: Queue[str], started: float) -> None:
        self._queue = queue
        self._started = started

    def __call__(self, who: str, text: str) -> None:
        self._queue.put(f"{time.monotonic() - self._started:6.2f}s  {who:<13} {text}")


# -- the demo's processes


def follow_parent(parent: int) -> None:
    """In a worker or the reviewer: leave Ctrl-C to the demo, which stops every process it
    started, and end when the demo's process (`parent`) is gone however it ended, even killed,
    and even before this process got here."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    def watch() -> None:
        while os.getppid() == parent:
            time.sleep(PARENT_CHECK_SECONDS)
        os._exit(1)  # orphaned: nobody reads our lines any more

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


def stop_on_signal(signum: int, frame: FrameType | None) -> None:
    raise SystemExit(128 + signum)  # unwinds through run_demo, which stops the processes


def stop(processes: Sequence[multiprocessing.process.BaseProcess]) -> None:
    """Ends the processes still running: politely first, then for good."""
    started = [process for process in processes if process.pid is not None]
    for process in started:
        if process.is_alive():
            process.terminate()
    deadline = time.monotonic() + STOP_GRACE_SECONDS
    for process in started:
        process.join(max(0.0, deadline - time.monotonic()))
        if process.is_alive():
            process.kill()
            process.join()


# -- the agents


def run_agent(ledger_path: str, agent: str, batch_time: Barrier, log: Log, parent: int) -> None:
    """One agent's worker process: its routine calls, then (once every agent is through its
    routine) its batch jobs."""
    follow_parent(parent)
    script = SCRIPTS[agent]
    with Ledger.connect(ledger_path) as ledger:
        for call in script.routine:
            run_tool_call(ledger, agent, call, log)
        batch_time.wait()
        for call in script.batch:
            run_tool_call(ledger, agent, call, log)


def run_tool_call(ledger: Ledger, agent: str, call: ToolCall, log: Log) -> None:
    with ledger.admit(ACCOUNT, call.as_action(agent), call.estimate) as admission:
        certificate = admission.certificate
        verdict = verdict_of(certificate.decision)
        decided = f"{call.tool:<22} {verdict:<21} {certificate.zone:<8}"
        if admission.state == "refused":
            log(agent, f"{decided} not run: {reason_of(certificate.decision)}")
            return
        if admission.state == "pending":
            log(agent, f"{decided} waits for a person: {reason_of(certificate.decision)}")
            state = admission.wait(ESCALATION_WAIT_SECONDS)
            if state == "pending":
                log(agent, f"{call.tool:<22} no decision in {ESCALATION_WAIT_SECONDS:g}s; its lease will release it")
                return
            if state != "admitted":
                log(agent, f"{call.tool:<22} {state} by {admission.decided_by}: not run")
                return
            decided = f"{call.tool:<22} {'approved':<21} {certificate.zone:<8}"
        time.sleep(call.runtime)  # the tool runs
        admission.settle(call.actual)
        log(agent, f"{decided} ran, charged ${call.actual:.2f} of ${call.estimate:.2f} reserved")


# -- the person on call


def run_reviewer(ledger_path: str, done: Event, log: Log, parent: int) -> None:
    """alice@ops watches the pending escalations until the agents are done. Her rule: an
    escalation at the budget line is approved while the budget still holds it (the account's
    headroom already counts the pending reservation); anything else risky is denied."""
    follow_parent(parent)
    with Ledger.connect(ledger_path) as ledger:
        while not done.is_set():
            pending = ledger.pending(ACCOUNT)
            if pending:
                listed = ", ".join(f"{a.certificate.action_id} ({a.certificate.agent_id})" for a in pending)
                log(REVIEWER, f"ledger.pending(): {listed}")
            for admission in pending:
                done.wait(REVIEWER_READING_SECONDS)
                decide(ledger, admission, log)
            done.wait(REVIEWER_POLL_SECONDS)


def decide(ledger: Ledger, admission: Admission, log: Log) -> None:
    certificate = admission.certificate
    request = f"{certificate.action_id} ({certificate.agent_id}, ${admission.cost:.2f})"
    binding = certificate.binding_constraint or "none"
    try:
        if binding in ("budget", "rate_limit"):
            headroom = ledger.account(ACCOUNT).headroom
            if headroom >= 0.0:
                ledger.approve(admission.id, by=REVIEWER)
                log(REVIEWER, f"approves {request}: it fits the budget, ${headroom:.2f} left after it")
                return
            ledger.deny(admission.id, by=REVIEWER)
            log(REVIEWER, f"denies {request}: it would overspend the budget by ${-headroom:.2f}")
            return
        ledger.deny(admission.id, by=REVIEWER)
        margin = certificate.margins.get(binding, 0.0)
        log(REVIEWER, f"denies {request}: {binding} {margin:.2f} is too risky outside a change window")
    except LedgerError as err:  # decided meanwhile, or its lease passed
        log(REVIEWER, f"could not decide {request}: {err}")


# -- the demo


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument(
        "--ledger",
        type=pathlib.Path,
        help="the ledger file to create (it must not exist yet); default: one in a temporary folder, removed afterwards",
    )
    args = parser.parse_args(argv)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop_on_signal)
    try:
        if args.ledger is not None:
            if args.ledger.exists():
                parser.error(f"--ledger {args.ledger} exists already; the demo starts from a new ledger")
            return run_demo(args.ledger)
        with tempfile.TemporaryDirectory(prefix="tolsa-fleet-") as folder:
            status = run_demo(pathlib.Path(folder) / "fleet.db")
        print("(the ledger was in a temporary folder, now removed; --ledger PATH keeps one)")
        return status
    except BrokenPipeError:
        # The reader of our output went away (`| head`): end quietly, as a filter does, with
        # nothing left to flush into the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        print("\ninterrupted: the demo's processes are stopped", file=sys.stderr)
        return 128 + signal.SIGINT


def run_demo(ledger_path: pathlib.Path) -> int:
    started = time.monotonic()
    path = str(ledger_path)
    with Ledger.connect(path) as ledger:
        ledger.open_account(ACCOUNT, BUDGET, RATE_LIMIT, WINDOW_SECONDS)
    print(f"ledger {path}")
    print(
        f"account {ACCOUNT!r}: budget ${BUDGET:.2f}, {RATE_LIMIT:g} actions per {WINDOW_SECONDS:g} s, "
        f"shared by {', '.join(SCRIPTS)}"
    )
    print()

    spawn = multiprocessing.get_context("spawn")
    lines: Queue[str] = spawn.Queue()
    log = Log(lines, started)
    done = spawn.Event()
    batch_time = spawn.Barrier(len(SCRIPTS))
    me = os.getpid()
    reviewer = spawn.Process(target=run_reviewer, args=(path, done, log, me), name="reviewer")
    agents = [
        spawn.Process(target=run_agent, args=(path, agent, batch_time, log, me), name=agent) for agent in SCRIPTS
    ]
    try:
        reviewer.start()
        for process in agents:
            process.start()
        print_lines_until(lines, lambda: all(p.exitcode is not None for p in agents))
        done.set()
        reviewer.join()
        print_lines_until(lines, lambda: True)
    finally:
        # However this ends (a closed pipe, Ctrl-C, SIGTERM), no worker outlives the demo.
        done.set()
        stop([*agents, reviewer])
    failed = [p.name for p in (*agents, reviewer) if p.exitcode != 0]
    if failed:
        print(f"\nfailed: {', '.join(failed)}", file=sys.stderr)
        return 1

    with Ledger.connect(path, create=False) as ledger:
        print_decisions(ledger)
        ok = print_account_and_verify(ledger)
    print_command_line(path)
    print(f"\ndone in {time.monotonic() - started:.1f} s")
    return 0 if ok else 1


def print_lines_until(lines: Queue[str], finished: Callable[[], bool]) -> None:
    """Prints the processes' lines as they come, until `finished` and nothing is left."""
    while True:
        try:
            print(lines.get(timeout=0.05), flush=True)
        except queue.Empty:
            if finished():
                break
    # Lines put just before the last process ended may arrive a moment after it.
    while True:
        try:
            print(lines.get(timeout=0.2), flush=True)
        except queue.Empty:
            return


def print_decisions(ledger: Ledger) -> None:
    """Every decision in the order the chain committed them, with what became of it."""
    decided = []
    for line in ledger.export_lines():
        record = json.loads(line)
        if record["type"] == "record" and record["kind"] in ("admitted", "pending", "refused"):
            decided.append(ledger.admission(record["admission"]))
    print(f"\nDecisions, in the order the ledger committed them ({len(decided)}):\n")
    header = (
        f"{'#':>3}  {'agent':<13} {'action':<22} {'decision':<21} {'zone':<8} "
        f"{'binding':<23} {'cost':>6}  outcome"
    )
    print(header)
    print("-" * len(header))
    for number, admission in enumerate(decided, start=1):
        certificate = admission.certificate
        binding = certificate.binding_constraint or "none"
        margin = certificate.margins.get(binding, 1.0)
        print(
            f"{number:>3}  {certificate.agent_id:<13} {certificate.action_id:<22} "
            f"{verdict_of(certificate.decision):<21} {certificate.zone:<8} "
            f"{f'{binding} {margin:.4f}':<23} {admission.cost:>6.2f}  {outcome_of(admission)}"
        )
        if verdict_of(certificate.decision) in ("EscalateToHuman", "Blocked"):
            print(f"{'':>5}{reason_of(certificate.decision)}")


def outcome_of(admission: Admission) -> str:
    match admission.state:
        case "settled" if admission.decided_by is not None:
            return f"approved by {admission.decided_by}, charged {admission.charged:.2f}"
        case "settled":
            return f"charged {admission.charged:.2f}"
        case "denied":
            return f"denied by {admission.decided_by}"
        case "refused":
            return "not run"
        case state:
            return state


def print_account_and_verify(ledger: Ledger) -> bool:
    """Prints the account and the verification of its chain; whether both hold up."""
    account = ledger.account(ACCOUNT)
    committed = account.spent + account.reserved
    within = committed <= account.budget_limit
    print(f"\nAccount {account.name!r}:")
    print(f"  spent               ${account.spent:.2f} of ${account.budget_limit:.2f}")
    print(f"  reserved            ${account.reserved:.2f}")
    print(f"  headroom            ${account.headroom:.2f}")
    print(f"  actions in window   {account.actions_in_window} of {account.rate_limit:g} per {account.window_seconds:g} s")
    print(f"  pending             {account.pending}")
    print(f"  overspend           {'none' if within else f'${committed - account.budget_limit:.2f}'}")
    report = ledger.verify()
    print(f"\nverify(): ok={report.ok}, {report.records_checked} records checked in {report.accounts_checked} chain(s)")
    if not report.ok:
        print(f"  {report}")
    return within and report.ok


def print_command_line(path: str) -> None:
    """Runs the ledger's command line on the same file, as an operator would."""
    print(f"\n$ python -m tolsa_ledger {path} status")
    # The child finds both packages where this process found them.
    homes = [
        str(pathlib.Path(tolsa_ledger.__file__).resolve().parent.parent),
        str(pathlib.Path(tolsa_safety.__file__).resolve().parent),
    ]
    inherited = os.environ.get("PYTHONPATH")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*homes, *([inherited] if inherited else [])]))
    result = subprocess.run(
        [sys.executable, "-m", "tolsa_ledger", path, "status"], capture_output=True, text=True, env=env, check=False
    )
    print(result.stdout, end="")
    if result.returncode != 0:
        print(f"(exit {result.returncode}) {result.stderr}", end="")


if __name__ == "__main__":
    sys.exit(main())
