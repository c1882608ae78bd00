"""The ledger's exceptions: one hierarchy under ``LedgerError``.

Every check that can refuse an operation runs before anything is written, so an operation that
raises has changed nothing in the store.
"""

from __future__ import annotations


class LedgerError(Exception):
    """Base of every error the ledger raises."""


class UnknownAccount(LedgerError):
    """No account of that name exists in the ledger."""


class AccountConflict(LedgerError):
    """An account of that name exists with other limits."""


class UnknownAdmission(LedgerError):
    """No admission with that id exists in the ledger."""


class InvalidInput(LedgerError):
    """An argument the ledger cannot take: a name, a limit, a lease or a person's name."""


class InvalidAction(InvalidInput):
    """The action is not a ``SimpleAction`` or carries a delta the ledger refuses."""


class InvalidCost(InvalidInput):
    """A cost or a settled amount that is negative, NaN or infinite."""


class InvalidConfig(InvalidInput):
    """The configuration is not a ``CertifierConfig`` or has a threshold that is not finite."""


class InvalidTransition(LedgerError):
    """The admission is not in a state that allows the operation."""


class AlreadySettled(InvalidTransition):
    """The admission was settled already."""


class LedgerClosed(LedgerError):
    """The ledger object was closed."""


class NotALedger(LedgerError):
    """The target is not a ledger (or, when creating is not allowed, does not exist)."""


class SchemaTooNew(LedgerError):
    """The ledger was written by a newer version of this package."""


class StoreError(LedgerError):
    """The store failed an operation; nothing of that operation was written."""


class LedgerUnavailable(StoreError):
    """The store cannot be reached, or stayed busy or locked past the timeout."""
