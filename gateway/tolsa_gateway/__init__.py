"""An MCP gateway that certifies and admits every tool call of an agent through the ledger.

``tolsa-gateway --policy FILE -- COMMAND [ARGS...]`` (or ``python -m tolsa_gateway``) serves MCP on
its stdin and stdout in front of the upstream server COMMAND; ``Gateway`` is the same in code.
The names are imported on first use, so that ``tolsa_gateway.policy`` alone imports no MCP code.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .server import LATEST_PROTOCOL_VERSION, PROTOCOL_VERSIONS, Gateway, GatewayError

__all__ = ["LATEST_PROTOCOL_VERSION", "PROTOCOL_VERSIONS", "Gateway", "GatewayError"]


def __getattr__(name: str) -> object:
    if name in __all__:
        from . import server

        return getattr(server, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
