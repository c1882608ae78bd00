"""The command line: ``tolsa-ledger LEDGER COMMAND``, or ``python -m tolsa_ledger LEDGER COMMAND``."""

from __future__ import annotations

import argparse
import datetime
import importlib.metadata
import json
import math
import os
import re
import sys
import time
from collections.abc import Callable, Sequence
from typing import TextIO

from .errors import (
    AccountClosed,
    AccountConflict,
    CannotOpen,
    InvalidInput,
    InvalidTarget,
    InvalidTransition,
    LedgerError,
    StoreError,
    UnknownAccount,
    UnknownAdmission,
)
from .chain import JSONValue, certificate_fields
from .ledger import AccountSnapshot, Admission, Ledger
from .verify import ChainHead

EXIT_OK = 0
EXIT_VERIFY_FAILED = 1
EXIT_USAGE = 2  # argparse's own
EXIT_CANNOT_OPEN = 3
EXIT_REFUSED = 4
EXIT_STORE = 5

_DESCRIPTION = """\
Look after a tolsa_ledger ledger: the shared accounts, pending escalations and audit chains
that a fleet of agents admits its actions through.

Start with `status` to see every account and its headroom, `pending` to see the escalations
waiting for a person, then `approve` or `deny` one by its id. `open` makes an account (and the
ledger, the first time), `limits` changes an account's limits and `close` closes it; each is
recorded in the account's chain with who did it.
"""

_EPILOG = """\
LEDGER is an SQLite file's path or a postgresql:// URL. `open` creates the ledger when there
is none yet (the SQLite file, or the tables in an empty PostgreSQL database); every other
command needs an existing ledger and leaves a missing one missing.

examples (`tolsa-ledger` where the wheel is installed, `python -m tolsa_ledger` anywhere):
  python -m tolsa_ledger fleet.db open support --budget 500 --rate 60 --window 60 --period month
  python -m tolsa_ledger fleet.db status
  python -m tolsa_ledger fleet.db status support          # with what each agent spent and holds
  python -m tolsa_ledger fleet.db pending
  python -m tolsa_ledger fleet.db approve adm-5f0c... --by alice
  python -m tolsa_ledger fleet.db deny adm-6a1d... --by alice --reason "not during the freeze"
  python -m tolsa_ledger fleet.db limits support --budget 800 --by alice --reason "launch week"
  python -m tolsa_ledger fleet.db close support --by alice --reason "replaced by support-eu"
  python -m tolsa_ledger fleet.db verify
  python -m tolsa_ledger fleet.db export --heads > heads.jsonl   # keep this file elsewhere
  python -m tolsa_ledger fleet.db verify --heads heads.jsonl
  python -m tolsa_ledger fleet.db serve --reviewers reviewers.txt   # the web console, where installed
  python -m tolsa_ledger reviewers reviewers.txt add alice           # who may sign in to it

Amounts in the tables are rounded to cents (<0.01 for less than a cent); --json and export
give them exactly. An account's "spent" counts against its budget: within the current period
(a UTC calendar month, week from Monday, or day) for an account opened with --period.

export prints one JSON object per line, keys sorted. First every record of every chain:
  {"type": "record", "account": ..., "seq": ..., "kind": ..., "admission": ..., "at_ns": ...,
   "prev_hash": ..., "hash": ..., "body": {...}}
where hash = SHA-256 of prev_hash, a line feed and the body's text, and the body's text is
the body object as canonical JSON: keys sorted, no spaces, non-ASCII characters as they are,
numbers as Python writes floats (json.dumps(body, sort_keys=True, separators=(",", ":"),
ensure_ascii=False)). A body stored in any other form (a store edited by hand) comes with its
exact text as "body_text" too, the text to hash; its "body" is then null unless that text is
an object. Then one line per chain's head: {"type": "head", "account": ..., "length": ...,
"hash": ...}.

exit codes:
  0  done (verify: every chain checks out)
  1  verify found a record that fails; it is named on standard output
  2  the command line is wrong: an unknown command or option, a number that is not one, a
     LEDGER URL of an unknown scheme or with an unknown parameter, or a --heads FILE that
     cannot be read or is not the output of `export --heads`
  3  the ledger cannot be opened, and trying again will not change that: no such file or
     database, not a ledger, written by a newer version, a directory, a missing directory,
     or access refused (a file's permissions, a PostgreSQL password or user)
  4  refused: no such admission or account, the admission is not pending, the account is
     closed or exists with other limits, or a name, id or limit that the ledger cannot take
  5  the store is busy, locked, unreachable or failing; nothing was changed, try again

Names and texts from the ledger are printed with control characters as escapes (\\n, \\x1b, ...)
and backslashes doubled, so that no name can forge a line or reach the terminal as a command.
"""

# The longest line of a heads file read: a head line is far shorter, and a file that never ends
# a line (a device, say) must not be read whole.
_MAX_HEADS_LINE = 1 << 16
_HEAD_KEYS = frozenset({"type", "account", "length", "hash"})
_HASH = re.compile(r"[0-9a-f]{64}")
_MAX_LENGTH = 2**63 - 1  # a chain's length is a signed 64-bit integer in every store
_PERIODS = ("month", "week", "day")


class _UsageError(Exception):
    """A command line that cannot be carried out as given: exit 2."""


def _program() -> str:
    """How the user ran this: the console script by its name, the package with `python -m`."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return name if name.startswith("tolsa-ledger") else "python -m tolsa_ledger"


def _number(text: str) -> float:
    """A limit from the command line: a finite number (whether the ledger takes it is the ledger's to say)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=_program(),
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "ledger", metavar="LEDGER", help="the ledger: an SQLite file or a postgresql:// URL (created only by `open`)"
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    status = commands.add_parser(
        "status", help="every account (or one): limits, period, spent, reserved, headroom, window, pending, closed"
    )
    status.add_argument("account", nargs="?", metavar="ACCOUNT", help="only this account, with each agent's part")
    status.add_argument("--by-agent", action="store_true", help="also what each agent spent and holds, per account")
    pending = commands.add_parser("pending", help="escalations waiting for a person, oldest first")
    pending.add_argument("--account", help="only this account's (exit 4 if there is no such account)")
    show = commands.add_parser("show", help="one admission: its certificate, its tool call and every record of it")
    show.add_argument("id", metavar="ID", help="the admission id")
    for name, verb in (("approve", "admit"), ("deny", "refuse")):
        decide = commands.add_parser(name, help=f"{verb} a pending escalation; recorded with who decided")
        decide.add_argument("id", metavar="ID", help="the admission id, as `pending` shows it")
        decide.add_argument("--by", required=True, metavar="NAME", help="who decides (recorded in the chain)")
        decide.add_argument("--reason", metavar="TEXT", help="why (recorded in the chain with the decision)")
    opening = commands.add_parser(
        "open", help="make an account, and the ledger if there is none; an account that exists with these limits is left as it is"
    )
    opening.add_argument("account", metavar="ACCOUNT", help="the account's name")
    opening.add_argument("--budget", type=_number, required=True, metavar="X", help="the budget (money)")
    opening.add_argument("--rate", type=_number, required=True, metavar="N", help="actions per window")
    opening.add_argument("--window", type=_number, required=True, metavar="SECONDS", help="the rate window")
    opening.add_argument(
        "--period", choices=_PERIODS, help="the budget is per UTC calendar period; without: for the account's life"
    )
    limits = commands.add_parser("limits", help="change an account's limits; recorded with who changed them")
    limits.add_argument("account", metavar="ACCOUNT", help="the account's name")
    limits.add_argument("--budget", type=_number, metavar="X", help="the new budget")
    limits.add_argument("--rate", type=_number, metavar="N", help="the new number of actions per window")
    limits.add_argument("--window", type=_number, metavar="SECONDS", help="the new rate window")
    closing = commands.add_parser("close", help="close an account: it admits nothing more; what it holds runs its course")
    closing.add_argument("account", metavar="ACCOUNT", help="the account's name")
    for command in (limits, closing):
        command.add_argument("--by", required=True, metavar="NAME", help="who does it (recorded in the chain)")
        command.add_argument("--reason", metavar="TEXT", help="why (recorded in the chain)")
    verify = commands.add_parser("verify", help="check every audit chain; exit 1 naming the first bad record")
    verify.add_argument(
        "--heads", metavar="FILE", help="also check against heads kept earlier (the output of `export --heads`)"
    )
    for command in (status, pending, show, verify, opening, limits, closing):
        command.add_argument("--json", action="store_true", help="print one JSON document (see README, \"Command line\")")
    export = commands.add_parser(
        "export", help="print the audit chains as JSON lines (each body an object), then each chain's head"
    )
    export.add_argument("--heads", action="store_true", help="print only the heads, to keep elsewhere")
    return parser


# Commands that packages installed beside the ledger add (the reviewers' console adds `serve` and
# `reviewers`), found by entry point so that the ledger never imports a package built on it.
_COMMAND_GROUP = "tolsa_ledger.commands"
_ADDED_COMMANDS = {
    "serve": "the reviewers' web console",
    "reviewers": "the reviewers' file of the web console",
}


def _added_command(name: str) -> Callable[..., int] | None:
    for entry in importlib.metadata.entry_points(group=_COMMAND_GROUP, name=name):
        command: Callable[..., int] = entry.load()
        return command
    return None


def _run_added(name: str, *args: object) -> int:
    command = _added_command(name)
    if command is None:
        print(
            f"{_program()}: error: `{name}` runs {_ADDED_COMMANDS[name]}, which is not installed: install the "
            "wheel with its console extra (pip install 'tolsa_safety[console]'), or run `python -m tolsa_console` "
            "from a checkout",
            file=sys.stderr,
        )
        return EXIT_USAGE
    return command(*args)


def main(
    argv: Sequence[str] | None = None, stdout: TextIO | None = None, *, clock: Callable[[], int] | None = None
) -> int:
    """Runs the command line `argv`; `clock` (nanoseconds since the epoch) stands in for the
    real clock in tests."""
    out = stdout if stdout is not None else sys.stdout
    given = list(sys.argv[1:] if argv is None else argv)
    if given[:1] == ["reviewers"]:
        return _run_added("reviewers", given[1:])
    if len(given) >= 2 and given[1] == "serve" and not given[0].startswith("-"):
        return _run_added("serve", given[0], given[2:])
    parser = _parser()
    args = parser.parse_args(given)
    if args.command == "limits" and args.budget is None and args.rate is None and args.window is None:
        parser.error("limits: give at least one of --budget, --rate and --window")
    try:
        # A heads file is read before the ledger is opened: a command line that cannot be carried
        # out is refused as such, whatever state the store is in.
        heads = _read_heads(args.heads) if args.command == "verify" and args.heads else []
        with Ledger.connect(
            args.ledger, create=args.command == "open", clock=time.time_ns if clock is None else clock
        ) as ledger:
            return _run(ledger, args, out, heads)
    except (_UsageError, InvalidTarget) as err:
        return _fail(EXIT_USAGE, err)
    except CannotOpen as err:
        return _fail(EXIT_CANNOT_OPEN, err)
    except (UnknownAdmission, UnknownAccount, InvalidTransition, InvalidInput, AccountClosed, AccountConflict) as err:
        return _fail(EXIT_REFUSED, err)
    except (StoreError, LedgerError) as err:
        return _fail(EXIT_STORE, err)
    except OSError as err:  # a closed output
        return _fail(EXIT_STORE, err)


def _fail(code: int, err: Exception) -> int:
    # Messages quote names and paths from the command line and from the store.
    print(f"tolsa_ledger: error: {_escaped(str(err))}", file=sys.stderr)
    return code


def _escaped(text: str) -> str:
    """`text` for a terminal: control and other unprintable characters (line breaks, escape codes,
    bidirectional overrides, lone surrogates) as Python writes them in a string literal;
    printable non-ASCII as it is. For messages, which quote names as literals already."""
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)


def _printable(text: str) -> str:
    """A name or text from the ledger, printed bare: ``_escaped`` with backslashes doubled, so that
    no name can pass for another that holds the character its escape stands for."""
    return _escaped(text.replace("\\", "\\\\"))


def _run(ledger: Ledger, args: argparse.Namespace, out: TextIO, heads: list[ChainHead]) -> int:
    match args.command:
        case "status":
            if args.account is not None:
                accounts = [ledger.account(args.account, by_agent=True)]
            elif args.by_agent:
                accounts = [ledger.account(a.name, by_agent=True) for a in ledger.accounts()]
            else:
                accounts = ledger.accounts()
            if args.json:
                _print_json({"accounts": [_account_json(a) for a in accounts]}, out)
            else:
                _status(accounts, out)
        case "pending" if args.json:
            _print_json({"pending": [_admission_json(a) for a in ledger.pending(args.account)]}, out)
        case "pending":
            waiting = ledger.pending(args.account)
            if not waiting:
                print("no escalations pending" + ("" if args.account is None else f" on account {args.account!r}"), file=out)
            for admission in waiting:
                _show(admission, out)
        case "show":
            admission = ledger.admission(args.id)
            history = _history(ledger, admission)
            if args.json:
                _print_json({**_admission_json(admission), "records": history}, out)
            else:
                _show(admission, out)
                for record in history:
                    _show_record(record, out)
        case "approve":
            admission = ledger.approve(args.id, args.by, args.reason)
            print(
                f"{_printable(admission.id)} approved by {_printable(args.by)}: {_printable(admission.state)},"
                f" {_money(admission.cost)} reserved",
                file=out,
            )
        case "deny":
            admission = ledger.deny(args.id, args.by, args.reason)
            print(f"{_printable(admission.id)} denied by {_printable(args.by)}: its reservation is freed", file=out)
        case "open":
            _open(ledger, args, out)
        case "limits":
            before = ledger.account(args.account)
            after = ledger.set_limits(
                args.account, budget_limit=args.budget, rate_limit=args.rate, window_seconds=args.window,
                by=args.by, reason=args.reason,
            )
            if args.json:
                _print_json({"before": _account_json(before), "account": _account_json(after)}, out)
            else:
                print(f"account {after.name!r}: limits set by {args.by!r}", file=out)
                print(f"  before  {_limits(before)}", file=out)
                print(f"  now     {_limits(after)}", file=out)
        case "close":
            closed = ledger.close_account(args.account, by=args.by, reason=args.reason)
            if args.json:
                _print_json({"account": _account_json(closed)}, out)
            else:
                held = (
                    "" if not (closed.reserved or closed.pending) else
                    f"; {_money(closed.reserved)} still reserved and {_count(closed.pending, 'escalation')} pending"
                    " run their course"
                )
                print(f"account {closed.name!r} closed by {args.by!r}: it admits nothing more{held}", file=out)
        case "verify":
            report = ledger.verify(heads)
            if args.json:
                failure = report.failure
                _print_json({
                    "ok": report.ok,
                    "records_checked": report.records_checked,
                    "accounts_checked": report.accounts_checked,
                    "heads_checked": len(heads),
                    "failure": None if failure is None else
                    {"account": failure.account, "seq": failure.seq, "reason": failure.reason},
                }, out)
            else:
                for line in str(report).split("\n"):
                    print(_escaped(line), file=out)
                if report.ok and heads:
                    print(f"the {_count(len(heads), 'head')} given agree with the chains", file=out)
            return EXIT_OK if report.ok else EXIT_VERIFY_FAILED
        case "export":
            ledger.export(out, heads_only=args.heads)
    return EXIT_OK


def _open(ledger: Ledger, args: argparse.Namespace, out: TextIO) -> None:
    try:
        ledger.account(args.account)
        existed = True
    except UnknownAccount:
        existed = False
    account = ledger.open_account(args.account, args.budget, args.rate, args.window, budget_period=args.period)
    if args.json:
        _print_json({"opened": not existed, "account": _account_json(account)}, out)
    elif existed:
        print(f"account {account.name!r} exists already with these limits: {_limits(account)}", file=out)
    else:
        print(f"account {account.name!r} opened: {_limits(account)}", file=out)


def _print_json(document: dict[str, JSONValue], out: TextIO) -> None:
    print(json.dumps(document, indent=2, ensure_ascii=False, allow_nan=False), file=out)


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def _money(amount: float) -> str:
    """An amount for people: to the cent; an amount that is not zero never shows as zero, and
    one too large for cents to matter in powers of ten."""
    if amount == 0.0:
        return "0.00"  # -0.0 too
    if not math.isfinite(amount) or abs(amount) >= 1e15:
        return f"{amount:.6g}"
    text = f"{amount:.2f}"
    if float(text) == 0.0:
        return "<0.01" if amount > 0 else ">-0.01"
    return text


def _limits(a: AccountSnapshot) -> str:
    period = f" per {a.budget_period}" if a.budget_period is not None else ""
    actions = "action" if a.rate_limit == 1 else "actions"
    return f"budget {_money(a.budget_limit)}{period}, {a.rate_limit:g} {actions} per {a.window_seconds:g} s"


def _date(ns: int) -> str:
    """A period's start (UTC midnight) as a date; any other time in full, in UTC."""
    when = datetime.datetime.fromtimestamp(ns // 1_000_000_000, datetime.UTC)
    return when.strftime("%Y-%m-%d" if when.time() == datetime.time() else "%Y-%m-%d %H:%M:%S UTC")


def _account_json(a: AccountSnapshot) -> dict[str, JSONValue]:
    by_agent: JSONValue = None
    if a.by_agent is not None:
        by_agent = {agent: {"spent": part.spent, "reserved": part.reserved} for agent, part in a.by_agent.items()}
    return {
        "name": a.name, "budget_limit": a.budget_limit, "rate_limit": a.rate_limit,
        "window_seconds": a.window_seconds, "budget_period": a.budget_period, "period_start_ns": a.period_start_ns,
        "period_spent": a.period_spent, "spent": a.spent, "reserved": a.reserved, "headroom": a.headroom,
        "actions_in_window": a.actions_in_window, "pending": a.pending, "closed": a.closed,
        "chain_length": a.chain_length, "chain_head": a.chain_head, "by_agent": by_agent,
    }


def _admission_json(admission: Admission) -> dict[str, JSONValue]:
    call = admission.tool_call
    return {
        "id": admission.id, "account": admission.account, "state": admission.state, "cost": admission.cost,
        "charged": admission.charged, "decided_by": admission.decided_by, "created_ns": admission.created_ns,
        "lease_until_ns": admission.lease_until_ns,
        "tool_call": None if call is None else
        {"server": call.server, "tool": call.tool, "arguments_sha256": call.arguments_sha256},
        "certificate": certificate_fields(admission.certificate),
    }


def _history(ledger: Ledger, admission: Admission) -> list[JSONValue]:
    """The records of `admission`, in chain order, each as its export line."""
    history: list[JSONValue] = []
    for line in ledger.export_lines():
        record = json.loads(line)
        if record["type"] == "record" and record["account"] == admission.account and record["admission"] == admission.id:
            history.append(record)
    return history


def _show_record(record: JSONValue, out: TextIO) -> None:
    assert isinstance(record, dict)
    # A body that does not read back as an object (a store edited by hand) shows no fields.
    body = record["body"] if isinstance(record["body"], dict) else {}
    parts = [f"    record {record['seq']}: {_printable(str(record['kind']))} at {record['at_ns']}"]
    if body.get("actor") is not None:
        parts.append(f"by {body['actor']!r}")
    amount = body.get("amount")
    if type(amount) in (int, float):
        assert isinstance(amount, int | float)
        parts.append(f"amount {_money(amount)}")
    if body.get("reason") is not None:
        parts.append(f"reason {body['reason']!r}")
    if "body_text" in record:
        parts.append("its stored text is not the canonical form of its fields")
    print(", ".join(parts), file=out)


def _table(rows: Sequence[Sequence[str]], out: TextIO, indent: str = "") -> None:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for row in rows:
        print(indent + "  ".join(cell.ljust(w) for cell, w in zip(row, widths, strict=True)).rstrip(), file=out)


def _status(accounts: Sequence[AccountSnapshot], out: TextIO) -> None:
    if not accounts:
        print("no accounts", file=out)
        return
    header = (
        "account", "state", "budget", "period", "spent", "reserved", "headroom", "actions/window", "pending", "records"
    )
    rows = [
        (
            _printable(a.name),
            "closed" if a.closed else "open",
            _money(a.budget_limit),
            "-" if a.budget_period is None or a.period_start_ns is None else
            f"{a.budget_period} from {_date(a.period_start_ns)}",
            _money(a.period_spent),
            _money(a.reserved),
            _money(a.headroom),
            f"{a.actions_in_window}/{a.rate_limit:g} per {a.window_seconds:g}s",
            str(a.pending),
            str(a.chain_length),
        )
        for a in accounts
    ]
    _table([header, *rows], out)
    for a in accounts:
        if a.by_agent is None:
            continue
        print(f"\n{_printable(a.name)}, by agent:", file=out)
        if not a.by_agent:
            print("  no agent has spent or holds anything" + (" this period" if a.budget_period else ""), file=out)
            continue
        parts = [(_printable(agent), _money(part.spent), _money(part.reserved)) for agent, part in a.by_agent.items()]
        _table([("agent", "spent", "reserved"), *parts], out, indent="  ")


def _show(admission: Admission, out: TextIO) -> None:
    cert = admission.certificate
    print(
        f"{_printable(admission.id)}  account {admission.account!r}  cost {_money(admission.cost)}  "
        f"agent {cert.agent_id!r}  action {cert.action_id!r}",
        file=out,
    )
    print(f"    {_printable(cert.zone)}: {_printable(cert.decision)}", file=out)
    print(
        f"    certificate {_printable(cert.certificate_id)} decided at {_printable(cert.decided_at)}", file=out
    )
    call = admission.tool_call
    if call is not None:
        print(
            f"    tool {call.tool!r} on server {call.server!r}, arguments sha256 {call.arguments_sha256}", file=out
        )


def _read_heads(path: str) -> list[ChainHead]:
    """The heads in the file at `path`, every line of which must be a line of `export --heads`
    or of `export` (blank lines aside); ``_UsageError`` saying where and why otherwise."""
    heads = []
    try:
        with open(path, "rb") as file:
            number = 0
            while raw := file.readline(_MAX_HEADS_LINE + 1):
                number += 1
                if len(raw) > _MAX_HEADS_LINE:
                    raise _UsageError(f"--heads {path}:{number}: the line is too long for a line of `export --heads`")
                try:
                    line = raw.decode("utf-8")
                except UnicodeDecodeError:
                    raise _UsageError(f"--heads {path}:{number}: not UTF-8 text") from None
                head = _head(line, f"--heads {path}:{number}") if line.strip() else None
                if head is not None:
                    heads.append(head)
    except FileNotFoundError:
        raise _UsageError(f"--heads {path}: no such file") from None
    except IsADirectoryError:
        raise _UsageError(f"--heads {path}: a directory, not a file") from None
    except OSError as err:
        raise _UsageError(f"--heads {path}: cannot be read ({err.strerror or err})") from None
    return heads


def _head(line: str, where: str) -> ChainHead | None:
    """One line of `export --heads`, checked field by field; None for a record line of a whole
    `export`, whose heads are at its end."""
    try:
        item = json.loads(line)
    except (ValueError, RecursionError):
        raise _UsageError(f"{where}: not a JSON line of `export --heads`") from None
    if isinstance(item, dict) and item.get("type") == "record":
        return None
    if not isinstance(item, dict) or item.keys() != _HEAD_KEYS or item["type"] != "head":
        raise _UsageError(f"{where}: not a head (a line of `export --heads`: type, account, length and hash)")
    account, length, digest = item["account"], item["length"], item["hash"]
    if not isinstance(account, str) or not account or not _is_text(account):
        raise _UsageError(f"{where}: the account is not a name")
    # An int, not a float: 1e400 is read as infinity, and 2.5 records are no length.
    if type(length) is not int or not 0 <= length <= _MAX_LENGTH:
        raise _UsageError(f"{where}: the length is not a whole number from 0 to {_MAX_LENGTH}")
    if not isinstance(digest, str) or not (_HASH.fullmatch(digest) if length else digest == ""):
        raise _UsageError(f"{where}: the hash is not 64 lowercase hex digits (nor empty, for a chain of length 0)")
    return ChainHead(account, length, digest)


def _is_text(text: str) -> bool:
    """Whether a store could hold `text`: UTF-8 (JSON's escapes can make a lone surrogate) and no NUL."""
    try:
        text.encode()
    except UnicodeEncodeError:
        return False
    return "\0" not in text
