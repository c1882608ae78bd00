"""The command line: ``tolsa-gateway --policy FILE [--listen HOST:PORT] [--tokens FILE] [-- COMMAND ARGS...]``
and ``tolsa-gateway tokens ...`` (bearer tokens for the HTTP mode, ``tokens.py``).

Exit codes: 0 the client closed the connection (or a signal stopped the gateway), 1 the gateway
could not start (ledger, upstream), 2 usage or a malformed policy.
"""

from __future__ import annotations

import argparse
import logging
import signal
import sys
from collections.abc import Sequence

import anyio

from .policy import Policy, PolicyError, ServerSpec, load_policy
from .upstream import DEFAULT_CALL_TIMEOUT_SECONDS

__all__ = ["main", "parser"]

DESCRIPTION = """\
An MCP server in front of other MCP servers: every tool call an agent makes is certified
and admitted through the ledger (budget, rate window, risk scores) before it is forwarded.
Calls the certifier escalates wait for a person's approval (tolsa-ledger's approve/deny);
refused calls come back to the agent as tool errors that say why.

Stdio mode (the default): the gateway speaks MCP on its stdin and stdout, to one client,
in front of the upstream COMMAND given after `--` (or the policy's [[servers]], whose tools
the client then sees as SERVER__TOOL). HTTP mode (--listen): streamable HTTP at /mcp for
many clients, each identified by a bearer token (--tokens)."""

EPILOG = """\
examples:
  tolsa-gateway --policy gateway.toml -- npx @modelcontextprotocol/server-filesystem /srv/data
  tolsa-gateway --policy gateway.toml --listen 127.0.0.1:8750
  tolsa-gateway tokens tokens.toml add --agent support-bot --account support
  python -m tolsa_ledger LEDGER pending                 # calls waiting for a person
  python -m tolsa_ledger LEDGER approve ID --by alice   # or: deny ID --by alice

The policy file (TOML: the ledger, the account and its limits, how each tool is rated) is
described in README.md, section "Gateway". Logs go to stderr; in stdio mode stdout carries
MCP only.

exit codes: 0 the client closed the connection, 1 the gateway could not start (ledger,
upstream), 2 usage or a malformed policy."""


def parser() -> argparse.ArgumentParser:
    result = argparse.ArgumentParser(
        prog="tolsa-gateway",
        usage="tolsa-gateway --policy FILE [--listen HOST:PORT] [--tokens FILE] [-- COMMAND [ARGS...]]\n"
        "       tolsa-gateway tokens FILE add --agent AGENT --account ACCOUNT",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    result.add_argument("--policy", required=True, metavar="FILE", help="the policy file (TOML)")
    result.add_argument(
        "--listen",
        metavar="HOST:PORT",
        help="serve streamable HTTP at http://HOST:PORT/mcp instead of stdio ([::1]:PORT for IPv6)",
    )
    result.add_argument(
        "--tokens",
        metavar="FILE",
        help="with --listen: the bearer tokens file (made by `tolsa-gateway tokens`); required beyond loopback",
    )
    result.add_argument(
        "--allow-origin",
        action="append",
        default=[],
        metavar="ORIGIN",
        help="with --listen: a browser origin (https://app.example:8443) allowed besides loopback and the "
        "listen host; repeatable",
    )
    result.add_argument(
        "--call-timeout",
        type=float,
        default=DEFAULT_CALL_TIMEOUT_SECONDS,
        metavar="SECONDS",
        help=f"how long a tool call may run upstream before it counts as failed (default {DEFAULT_CALL_TIMEOUT_SECONDS:g})",
    )
    result.add_argument(
        "--verbose", "-v", action="store_true", help="log every call's admission and the upstreams' messages to stderr"
    )
    return result


def _split(argv: Sequence[str]) -> tuple[list[str], list[str]]:
    """The gateway's own arguments, and the upstream command after the first `--`."""
    args = list(argv)
    if "--" in args:
        at = args.index("--")
        return args[:at], args[at + 1 :]
    return args, []


def _listen_address(text: str) -> tuple[str, int]:
    host, colon, port = text.rpartition(":")
    if not colon or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"--listen takes HOST:PORT (a port from 1 to 65535), not {text!r}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def main(argv: Sequence[str] | None = None) -> int:
    args_in = list(sys.argv[1:] if argv is None else argv)
    if args_in[:1] == ["tokens"]:
        from .tokens import tokens_main

        return tokens_main(args_in[1:])
    own, command = _split(args_in)
    cli = parser()
    options = cli.parse_args(own)  # exits 2 on a usage error, 0 for --help
    logging.basicConfig(
        stream=sys.stderr,
        level=logging.INFO if options.verbose else logging.WARNING,
        format="tolsa-gateway: %(levelname)s %(name)s: %(message)s",
    )
    if not options.call_timeout > 0:
        cli.error("--call-timeout takes a number of seconds above 0")
    listen: tuple[str, int] | None = None
    if options.listen is not None:
        try:
            listen = _listen_address(options.listen)
        except ValueError as err:
            cli.error(str(err))
    if options.tokens is not None and listen is None:
        cli.error("--tokens needs --listen (stdio serves one client, as the policy's account)")
    if options.allow_origin and listen is None:
        cli.error("--allow-origin needs --listen")
    if listen is not None:
        from .http import HttpError, prepare_listen
        from .tokens import TokensError

        try:
            # The address and the tokens file, before anything is started.
            prepare_listen(listen[0], options.tokens)
        except (HttpError, TokensError) as err:
            print(f"tolsa-gateway: {err}", file=sys.stderr)
            return 2
    try:
        policy = load_policy(options.policy)
    except PolicyError as err:
        print(f"tolsa-gateway: {err}", file=sys.stderr)
        return 2
    upstream: ServerSpec | None = None
    if command:
        if policy.servers:
            cli.error(f"{policy.path} lists [[servers]]; give either those or a command after --, not both")
        upstream = ServerSpec(name="", command=command[0], args=tuple(command[1:]), env={}, url=None, trusted=False)
    elif not policy.servers:
        cli.error(f"{policy.path} lists no [[servers]]; give the upstream command after --")
    return anyio.run(_serve, policy, upstream, listen, options.tokens, options.call_timeout, options.allow_origin)


async def _serve(
    policy: Policy,
    upstream: ServerSpec | None,
    listen: tuple[str, int] | None,
    tokens_path: str | None,
    call_timeout: float,
    allowed_origins: Sequence[str],
) -> int:
    from .server import Gateway, GatewayError

    serving_http = False
    async with anyio.create_task_group() as group:

        async def stop_on_signal() -> None:
            # SIGTERM and SIGINT stop the gateway cleanly: its upstreams stopped, calls in
            # flight released. Once Uvicorn serves, it takes the signal itself and shuts down
            # gracefully; cancelling it then would cut its shutdown short.
            with anyio.open_signal_receiver(signal.SIGTERM, signal.SIGINT) as signals:
                async for _ in signals:
                    if not serving_http:
                        group.cancel_scope.cancel()
                        return

        group.start_soon(stop_on_signal)
        try:
            async with Gateway(policy, upstream, call_timeout_seconds=call_timeout) as gateway:
                if listen is None:
                    await gateway.serve_stdio()
                else:
                    from .http import HttpError, serve_http
                    from .tokens import TokensError

                    try:
                        serving_http = True
                        await serve_http(gateway, listen[0], listen[1], tokens_path, allowed_origins=allowed_origins)
                    except (HttpError, TokensError) as err:
                        print(f"tolsa-gateway: {err}", file=sys.stderr)
                        group.cancel_scope.cancel()
                        return 2
        except GatewayError as err:
            print(f"tolsa-gateway: {err}", file=sys.stderr)
            group.cancel_scope.cancel()
            return 1
        group.cancel_scope.cancel()
    return 0
