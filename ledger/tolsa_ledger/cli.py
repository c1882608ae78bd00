"""The command line: ``python -m tolsa_ledger LEDGER COMMAND``."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from typing import TextIO

from .errors import (
    InvalidInput,
    InvalidTransition,
    LedgerError,
    NotALedger,
    SchemaTooNew,
    StoreError,
    UnknownAccount,
    UnknownAdmission,
)
from .ledger import Admission, Ledger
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
examples:
  python -m tolsa_ledger fleet.db status
  python -m tolsa_ledger fleet.db pending
  python -m tolsa_ledger fleet.db approve adm-5f0c... --by alice
  python -m tolsa_ledger fleet.db verify
  python -m tolsa_ledger fleet.db export --heads > heads.jsonl   # keep this file elsewhere
  python -m tolsa_ledger fleet.db verify --heads heads.jsonl

exit codes:
  0  done (verify: every chain checks out)
  1  verify found a record that fails; it is named on standard output
  2  the command line is wrong
  3  the ledger cannot be opened: no such file, not a ledger, or written by a newer version
  4  refused: no such admission or account, or the admission is not pending
  5  the store is busy, locked or failing; nothing was changed, try again
"""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m tolsa_ledger",
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("ledger", metavar="LEDGER", help="the ledger file (it is never created here)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    commands.add_parser("status", help="every account: limits, spent, reserved, headroom, window, pending")
    pending = commands.add_parser("pending", help="escalations waiting for a person, oldest first")
    pending.add_argument("--account", help="only this account's")
    for name, verb in (("approve", "admit"), ("deny", "refuse")):
        decide = commands.add_parser(name, help=f"{verb} a pending escalation; recorded with who decided")
        decide.add_argument("id", metavar="ID", help="the admission id, as `pending` shows it")
        decide.add_argument("--by", required=True, metavar="NAME", help="who decides (recorded in the chain)")
    verify = commands.add_parser("verify", help="check every audit chain; exit 1 naming the first bad record")
    verify.add_argument(
        "--heads", metavar="FILE", help="also check against heads kept earlier (the output of `export --heads`)"
    )
    export = commands.add_parser("export", help="print the audit chains as JSON lines, then each chain's head")
    export.add_argument("--heads", action="store_true", help="print only the heads, to keep elsewhere")
    return parser


def main(argv: Sequence[str] | None = None, stdout: TextIO | None = None) -> int:
    out = stdout if stdout is not None else sys.stdout
    args = _parser().parse_args(argv)
    try:
        with Ledger.connect(args.ledger, create=False) as ledger:
            return _run(ledger, args, out)
    except (NotALedger, SchemaTooNew) as err:
        return _fail(EXIT_CANNOT_OPEN, err)
    except (UnknownAdmission, UnknownAccount, InvalidTransition, InvalidInput) as err:
        return _fail(EXIT_REFUSED, err)
    except (StoreError, LedgerError) as err:
        return _fail(EXIT_STORE, err)
    except OSError as err:  # a --heads file that cannot be read, or a closed output
        return _fail(EXIT_STORE, err)


def _fail(code: int, err: Exception) -> int:
    print(f"tolsa_ledger: error: {err}", file=sys.stderr)
    return code


def _run(ledger: Ledger, args: argparse.Namespace, out: TextIO) -> int:
    match args.command:
        case "status":
            _status(ledger, out)
        case "pending":
            for admission in ledger.pending(args.account):
                _show(admission, out)
        case "approve":
            admission = ledger.approve(args.id, args.by)
            print(f"{admission.id} approved by {args.by}: {admission.state}, {admission.cost!r} reserved", file=out)
        case "deny":
            admission = ledger.deny(args.id, args.by)
            print(f"{admission.id} denied by {args.by}: its reservation is freed", file=out)
        case "verify":
            heads = _read_heads(args.heads) if args.heads else []
            report = ledger.verify(heads)
            print(report, file=out)
            return EXIT_OK if report.ok else EXIT_VERIFY_FAILED
        case "export":
            ledger.export(out, heads_only=args.heads)
    return EXIT_OK


def _status(ledger: Ledger, out: TextIO) -> None:
    accounts = ledger.accounts()
    if not accounts:
        print("no accounts", file=out)
        return
    header = ("account", "budget", "spent", "reserved", "headroom", "actions/window", "pending", "records")
    rows = [
        (
            a.name,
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
        f"{admission.id}  account {admission.account!r}  cost {admission.cost!r}  "
        f"agent {cert.agent_id!r}  action {cert.action_id!r}",
        file=out,
    )
    print(f"    {cert.zone}: {cert.decision}", file=out)
    print(f"    certificate {cert.certificate_id} decided at {cert.decided_at}", file=out)


def _read_heads(path: str) -> list[ChainHead]:
    heads = []
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            if not line.strip():
                continue
            try:
                item = json.loads(line)
                if item.get("type") == "head":
                    heads.append(ChainHead(str(item["account"]), int(item["length"]), str(item["hash"])))
            except (ValueError, KeyError, TypeError, AttributeError):
                raise InvalidInput(f"{path}:{number} is not a line of `export --heads`") from None
    return heads
