"""The reviewers' web console of a tolsa ledger: the escalations waiting for a person, with
Approve and Deny, the accounts, the recent records and the audit, served by Starlette.

``serve_main(ledger_target, argv)`` runs it (``tolsa-ledger LEDGER serve``);
``reviewers_main(argv)`` keeps the file of who may sign in; ``create_app`` builds the ASGI app
over an open ``Ledger``; ``decide`` is where every decision the console takes goes through."""

from .app import create_app
from .cli import main, reviewers_main, serve_main
from .review import Outcome, decide

__all__ = ["Outcome", "create_app", "decide", "main", "reviewers_main", "serve_main"]
