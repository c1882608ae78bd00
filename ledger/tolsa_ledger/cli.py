"""The command line: ``tolsa-ledger LEDGER COMMAND``, or ``python -m tolsa_ledger LEDGER COMMAND``."""

from __future__ import annotations

import argparse
import importlib.metadata
import json
import os
import re
import sys
from collections.abc import Callable, Sequence
from typing import TextIO

from .errors import (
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
waiting for a person, then `approve` or `deny` one by its id.
"""

_EPILOG = """\
LEDGER is an SQLite file's path or a postgresql:// URL; the ledger must exist already.

examples (`tolsa-ledger` where the wheel is installed, `python -m tolsa_ledger` anywhere):
  python -m tolsa_ledger fleet.db status
  python -m tolsa_ledger fleet.db pending
  python -m tolsa_ledger fleet.db approve adm-5f0c... --by alice
  python -m tolsa_ledger fleet.db deny adm-6a1d... --by alice --reason "not during the freeze"
  python -m tolsa_ledger fleet.db verify
  python -m tolsa_ledger fleet.db export --heads > heads.jsonl   # keep this file elsewhere
  python -m tolsa_ledger fleet.db verify --heads heads.jsonl
  python -m tolsa_ledger fleet.db serve --reviewers reviewers.txt   # the web console, where installed
  python -m tolsa_ledger reviewers reviewers.txt add alice           # who may sign in to it

exit codes:
  0  done (verify: every chain checks out)
  1  verify found a record that fails; it is named on standard output
  2  the command line is wrong: an unknown command or option, a LEDGER URL of an unknown
     scheme or with an unknown parameter, or a --heads FILE that cannot be read or is not
     the output of `export --heads`
  3  the ledger cannot be opened, and trying again will not change that: no such file or
     database, not a ledger, written by a newer version, a directory, a missing directory,
     or access refused (a file's permissions, a PostgreSQL password or user)
  4  refused: no such admission or account, the admission is not pending, or a name or id
     that the ledger cannot take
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


class _UsageError(Exception):
    """A command line that cannot be carried out as given: exit 2."""


def _program() -> str:
    """How the user ran this: the console script by its name, the package with `python -m`."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return name if name.startswith("tolsa-ledger") else "python -m tolsa_ledger"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=_program(),
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "ledger", metavar="LEDGER", help="the ledger: an SQLite file or a postgresql:// URL (never created here)"
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    status = commands.add_parser("status", help="every account: limits, spent, reserved, headroom, window, pending")
    pending = commands.add_parser("pending", help="escalations waiting for a person, oldest first")
    pending.add_argument("--account", help="only this account's (exit 4 if there is no such account)")
    show = commands.add_parser("show", help="one admission: its certificate, its tool call and every record of it")
    show.add_argument("id", metavar="ID", help="the admission id")
    for name, verb in (("approve", "admit"), ("deny", "refuse")):
        decide = commands.add_parser(name, help=f"{verb} a pending escalation; recorded with who decided")
        decide.add_argument("id", metavar="ID", help="the admission id, as `pending` shows it")
        decide.add_argument("--by", required=True, metavar="NAME", help="who decides (recorded in the chain)")
        decide.add_argument("--reason", metavar="TEXT", help="why (recorded in the chain with the decision)")
    verify = commands.add_parser("verify", help="check every audit chain; exit 1 naming the first bad record")
    verify.add_argument(
        "--heads", metavar="FILE", help="also check against heads kept earlier (the output of `export --heads`)"
    )
    for command in (status, pending, show, verify):
        command.add_argument("--json", action="store_true", help="print one JSON document (see README, \"Command line\")")
    export = commands.add_parser("export", help="print the audit chains as JSON lines, then each chain's head")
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


def main(argv: Sequence[str] | None = None, stdout: TextIO | None = None) -> int:
    out = stdout if stdout is not None else sys.stdout
    given = list(sys.argv[1:] if argv is None else argv)
    if given[:1] == ["reviewers"]:
        return _run_added("reviewers", given[1:])
    if len(given) >= 2 and given[1] == "serve" and not given[0].startswith("-"):
        return _run_added("serve", given[0], given[2:])
    args = _parser().parse_args(given)
    try:
        # A heads file is read before the ledger is opened: a command line that cannot be carried
        # out is refused as such, whatever state the store is in.
        heads = _read_heads(args.heads) if args.command == "verify" and args.heads else []
        with Ledger.connect(args.ledger, create=False) as ledger:
            return _run(ledger, args, out, heads)
    except (_UsageError, InvalidTarget) as err:
        return _fail(EXIT_USAGE, err)
    except CannotOpen as err:
        return _fail(EXIT_CANNOT_OPEN, err)
    except (UnknownAdmission, UnknownAccount, InvalidTransition, InvalidInput) as err:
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
        case "status" if args.json:
            _print_json({"accounts": [_account_json(a) for a in ledger.accounts()]}, out)
        case "status":
            _status(ledger, out)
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
                f" {admission.cost!r} reserved",
                file=out,
            )
        case "deny":
            admission = ledger.deny(args.id, args.by, args.reason)
            print(f"{_printable(admission.id)} denied by {_printable(args.by)}: its reservation is freed", file=out)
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


def _print_json(document: dict[str, JSONValue], out: TextIO) -> None:
    print(json.dumps(document, indent=2, ensure_ascii=False, allow_nan=False), file=out)


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def _account_json(a: AccountSnapshot) -> dict[str, JSONValue]:
    return {
        "name": a.name, "budget_limit": a.budget_limit, "rate_limit": a.rate_limit,
        "window_seconds": a.window_seconds, "spent": a.spent, "reserved": a.reserved, "headroom": a.headroom,
        "actions_in_window": a.actions_in_window, "pending": a.pending, "chain_length": a.chain_length,
        "chain_head": a.chain_head,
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
    """The records of `admission`, in chain order, each as its export line with the body parsed."""
    history: list[JSONValue] = []
    for line in ledger.export_lines():
        record = json.loads(line)
        if record["type"] == "record" and record["account"] == admission.account and record["admission"] == admission.id:
            record["body"] = json.loads(record["body"])
            history.append(record)
    return history


def _show_record(record: JSONValue, out: TextIO) -> None:
    assert isinstance(record, dict) and isinstance(record["body"], dict)
    body = record["body"]
    parts = [f"    record {record['seq']}: {_printable(str(record['kind']))} at {record['at_ns']}"]
    if body.get("actor") is not None:
        parts.append(f"by {body['actor']!r}")
    if body.get("amount") is not None:
        parts.append(f"amount {body['amount']!r}")
    if body.get("reason") is not None:
        parts.append(f"reason {body['reason']!r}")
    print(", ".join(parts), file=out)


def _status(ledger: Ledger, out: TextIO) -> None:
    accounts = ledger.accounts()
    if not accounts:
        print("no accounts", file=out)
        return
    header = ("account", "budget", "spent", "reserved", "headroom", "actions/window", "pending", "records")
    rows = [
        (
            _printable(a.name),
            f"{a.budget_limit:g}",
            f"{a.spent:.4f}",
            f"{a.reserved:.4f}",
            f"{a.headroom:.4f}",
            f"{a.actions_in_window}/{a.rate_limit:g} per {a.window_seconds:g}s",
            str(a.pending),
            str(a.chain_length),
        )
        for a in accounts
    ]
    widths = [max(len(r[i]) for r in (header, *rows)) for i in range(len(header))]
    for row in (header, *rows):
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths, strict=True)).rstrip(), file=out)


def _show(admission: Admission, out: TextIO) -> None:
    cert = admission.certificate
    print(
        f"{_printable(admission.id)}  account {admission.account!r}  cost {admission.cost!r}  "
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
