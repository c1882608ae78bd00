"""The console's command line: ``serve`` runs the web console over a ledger, ``reviewers``
keeps the file of who may sign in to it."""

from __future__ import annotations

import argparse
import getpass
import ipaddress
import os
import signal
import sys
from pathlib import Path
from types import FrameType

from . import reviewers as rv

DEFAULT_LISTEN = "127.0.0.1:8470"

SERVE_DESCRIPTION = """\
Serve the reviewers' web console for the ledger LEDGER (an SQLite file or a postgresql:// URL):
the escalations waiting for a person, with Approve and Deny; the accounts; the recent records;
and the audit (verification and the chains' heads).

First make a reviewers file, then start the console and open it in a browser:

  python -m tolsa_console reviewers reviewers.txt add alice
  python -m tolsa_console fleet.db serve --reviewers reviewers.txt
  # open http://127.0.0.1:8470/ and sign in as alice

It listens on 127.0.0.1 alone unless told otherwise. Any other address needs --tls-cert and
--tls-key: passwords and session cookies never cross a network in the clear. Sessions are signed
with a key made when the console starts, so a restart signs everyone out (--session-key-file
keeps one across restarts).

--notify URL --notify-secret FILE POSTs each escalation and what becomes of it to URL, as JSON
signed with X-Tolsa-Signature: sha256=HMAC-SHA256(secret, body); the first start announces only
what happens from then on, and later starts resume where the last one stopped. --metrics serves
/metrics for Prometheus without sign-in: it shows account names and amounts.

Exit status: 0 after a clean stop, 2 for a usage error, an unsafe reviewers file, secret or
notification state file, or a ledger that cannot be opened."""

REVIEWERS_DESCRIPTION = f"""\
Keep the file of reviewers who may sign in to the console: one line per reviewer,
NAME:scrypt:N:r:p:SALT_HEX:HASH_HEX (scrypt with N=2**14, r=8, p=1, a 16-byte salt and a 32-byte
key). The file is created readable by its owner alone (0600); the console refuses one that its
group or others may read or write.

  python -m tolsa_console reviewers reviewers.txt add alice      # asks for the password twice
  echo "$PASSWORD" | python -m tolsa_console reviewers reviewers.txt add bob   # from a script
  python -m tolsa_console reviewers reviewers.txt list
  python -m tolsa_console reviewers reviewers.txt remove bob

A password has {rv.MIN_PASSWORD_LENGTH} to {rv.MAX_PASSWORD_LENGTH} characters; it is read without echo from a terminal, or as
one line from standard input otherwise. A removed reviewer's sessions end at their next request.

Exit status: 0 done, 1 refused (the name exists already, or does not), 2 a usage error or an
unsafe or malformed file."""


def _listen(text: str) -> tuple[str, int]:
    host, sep, port_text = text.rpartition(":")
    if not sep or not host or not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT (e.g. {DEFAULT_LISTEN}), not {text!r}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port_text)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False  # a name could resolve anywhere


def serve_parser(prog: str = "tolsa-ledger LEDGER serve") -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, description=SERVE_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--listen", type=_listen, default=_listen(DEFAULT_LISTEN), metavar="HOST:PORT",
                        help=f"where to listen (default {DEFAULT_LISTEN}); [::1]:PORT for IPv6")
    parser.add_argument("--reviewers", type=Path, required=True, metavar="FILE",
                        help="the reviewers file (made with the `reviewers ... add` command)")
    parser.add_argument("--tls-cert", type=Path, metavar="PEM", help="certificate chain for HTTPS")
    parser.add_argument("--tls-key", type=Path, metavar="PEM", help="private key for HTTPS")
    parser.add_argument("--session-hours", type=float, default=8.0, metavar="H",
                        help="how long a sign-in lasts (default 8)")
    parser.add_argument("--session-key-file", type=Path, metavar="FILE",
                        help="keep the session key in FILE (created 0600) so sessions survive a restart")
    parser.add_argument("--metrics", action="store_true",
                        help="serve /metrics (Prometheus) without sign-in: it shows account names and amounts")
    parser.add_argument("--notify", action="append", default=[], metavar="URL",
                        help="POST each escalation and its outcome to URL (http or https; repeatable)")
    parser.add_argument("--notify-secret", type=Path, metavar="FILE",
                        help="the webhooks' HMAC secret: one line of a file only its owner may read")
    parser.add_argument("--notify-state", type=Path, metavar="FILE",
                        help="where each receiver's progress is kept (default: beside the secret, "
                             "SECRET.state)")
    parser.add_argument("--public-url", metavar="URL",
                        help="the console's address as reviewers reach it, for the webhooks' links "
                             "(default: from --listen)")
    return parser


def serve_main(ledger_target: str, argv: list[str], *, prog: str = "tolsa-ledger LEDGER serve") -> int:
    """``tolsa-ledger LEDGER serve ...``: runs the console until interrupted."""
    parser = serve_parser(prog)
    args = parser.parse_args(argv)
    host, port = args.listen
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")
    tls = args.tls_cert is not None
    if not is_loopback(host) and not tls:
        parser.error(f"listening on {host} (beyond this machine) needs --tls-cert and --tls-key")
    if not (1 / 60 <= args.session_hours <= 24 * 30):
        parser.error("--session-hours is between 1/60 and 720")
    if args.notify and args.notify_secret is None:
        parser.error("--notify needs --notify-secret")
    if not args.notify and (args.notify_secret or args.notify_state):
        parser.error("--notify-secret and --notify-state go with --notify")

    # Imported here: `reviewers` needs none of the web stack.
    import uvicorn

    from tolsa_ledger import Ledger, LedgerError

    from .app import create_app
    from .describe import shown_target
    from .notify import NotifyConfig, NotifyError, check_url, read_secret
    from .security import read_key_file

    try:
        reviewers = rv.Reviewers(args.reviewers)
    except (OSError, rv.ReviewersError) as err:
        print(f"tolsa_console: the reviewers file cannot be used: {err}", file=sys.stderr)
        return 2
    key = None
    if args.session_key_file is not None:
        try:
            key = read_key_file(args.session_key_file)
        except (OSError, ValueError) as err:
            print(f"tolsa_console: the session key file cannot be used: {err}", file=sys.stderr)
            return 2
    scheme = "https" if tls else "http"
    shown_host = f"[{host}]" if ":" in host else host
    notify = None
    if args.notify:
        try:
            receivers = tuple(check_url(url) for url in args.notify)
            base = check_url(args.public_url) if args.public_url else f"{scheme}://{shown_host}:{port}"
            secret_path: Path = args.notify_secret
            notify = NotifyConfig(
                receivers=receivers, secret=read_secret(secret_path),
                state_path=args.notify_state or secret_path.with_name(secret_path.name + ".state"),
                link=base.rstrip("/") + "/pending",
            )
        except NotifyError as err:
            print(f"tolsa_console: {err}", file=sys.stderr)
            return 2
    try:
        ledger = Ledger.connect(ledger_target, create=False)
    except LedgerError as err:
        print(f"tolsa_console: cannot open the ledger {shown_target(ledger_target)}: {err}", file=sys.stderr)
        return 2
    with ledger:
        try:
            app = create_app(ledger, reviewers, target=ledger_target, tls=tls, session_hours=args.session_hours,
                             session_key=key, metrics=args.metrics, notify=notify)
        except NotifyError as err:
            print(f"tolsa_console: {err}", file=sys.stderr)
            return 2
        print(f"tolsa_console: serving {shown_target(ledger_target)} on {scheme}://{shown_host}:{port}/",
              file=sys.stderr, flush=True)
        config = uvicorn.Config(
            app, host=host, port=port, log_level="warning", access_log=False, proxy_headers=False,
            server_header=False, timeout_graceful_shutdown=3,
            ssl_certfile=os.fspath(args.tls_cert) if tls else None,
            ssl_keyfile=os.fspath(args.tls_key) if tls else None,
        )
        # Uvicorn stops on SIGINT or SIGTERM, then raises the signal again with the handler it
        # found: both end here as a clean stop.
        previous = signal.signal(signal.SIGTERM, _stop)

        class Server(uvicorn.Server):
            def handle_exit(self, sig: int, frame: FrameType | None) -> None:
                app.close_streams()  # open pages' streams would hold the stop back
                super().handle_exit(sig, frame)

        try:
            Server(config).run()
        except (KeyboardInterrupt, _Stopped):
            pass
        finally:
            signal.signal(signal.SIGTERM, previous)
    print("tolsa_console: stopped", file=sys.stderr)
    return 0


class _Stopped(Exception):
    pass


def _stop(signum: int, frame: object) -> None:
    raise _Stopped


def _read_password(confirm: bool) -> str:
    if sys.stdin.isatty():
        password = getpass.getpass("Password: ")
        if confirm and getpass.getpass("Again: ") != password:
            raise rv.ReviewersError("the two passwords differ")
        return password
    line = sys.stdin.readline()
    return line[:-1] if line.endswith("\n") else line


def reviewers_parser(prog: str = "python -m tolsa_console reviewers") -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, description=REVIEWERS_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("file", type=Path, metavar="FILE", help="the reviewers file (created by the first add)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    add = commands.add_parser("add", help="add a reviewer; asks for the password")
    add.add_argument("name", metavar="NAME")
    remove = commands.add_parser("remove", help="remove a reviewer")
    remove.add_argument("name", metavar="NAME")
    commands.add_parser("list", help="the reviewers' names")
    return parser


def reviewers_main(argv: list[str]) -> int:
    args = reviewers_parser().parse_args(argv)
    path: Path = args.file
    try:
        entries = rv.load(path)
        match args.command:
            case "list":
                for name in entries:
                    print(name)
                return 0
            case "add":
                name = rv.check_name(args.name)
                if name in entries:
                    print(f"tolsa_console: {name} is a reviewer already (remove them first to set a new password)",
                          file=sys.stderr)
                    return 1
                entries[name] = rv.new_entry(name, _read_password(confirm=True))
                rv.write(path, entries)
                print(f"added {name}", file=sys.stderr)
                return 0
            case "remove":
                if entries.pop(args.name, None) is None:
                    print(f"tolsa_console: {args.name!r} is not a reviewer", file=sys.stderr)
                    return 1
                rv.write(path, entries)
                print(f"removed {args.name}", file=sys.stderr)
                return 0
    except rv.ReviewersError as err:
        print(f"tolsa_console: {err}", file=sys.stderr)
        return 2
    except OSError as err:
        print(f"tolsa_console: {path}: {err.strerror or err}", file=sys.stderr)
        return 2
    raise AssertionError(args.command)


USAGE = """\
usage: python -m tolsa_console LEDGER serve --reviewers FILE [options]
       python -m tolsa_console reviewers FILE {add,remove,list} [NAME]

The reviewers' web console of a tolsa ledger. `LEDGER serve --help` and `reviewers --help` say more."""


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args[:1] == ["reviewers"]:
        return reviewers_main(args[1:])
    if len(args) >= 2 and args[1] == "serve" and not args[0].startswith("-"):
        return serve_main(args[0], args[2:], prog="python -m tolsa_console LEDGER serve")
    stream = sys.stdout if args[:1] in (["-h"], ["--help"]) else sys.stderr
    print(USAGE, file=stream)
    return 0 if stream is sys.stdout else 2
