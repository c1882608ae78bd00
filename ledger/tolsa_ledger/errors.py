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


class AccountClosed(LedgerError):
    """The account was closed: it admits nothing and its limits no longer change."""


class UnknownAdmission(LedgerError):
    """No admission with that id exists in the ledger."""


class InvalidInput(LedgerError):
    """An argument the ledger cannot take: a name, a limit, a lease or a person's name."""


class InvalidTarget(InvalidInput):
    """The target is neither an SQLite file path nor a usable ``postgresql://`` URL: an unknown
    scheme, a query parameter neither libpq nor the pool knows, or a setting out of range. The
    message never repeats the target's password."""


class InvalidAction(InvalidInput):
    """The action is not a ``SimpleAction`` or carries a delta the ledger refuses."""


class InvalidCost(InvalidInput):
    """A cost or a settled amount that is negative, NaN or infinite."""


class InvalidConfig(InvalidInput):
    """The configuration is not a ``CertifierConfig`` or has a threshold that is not finite."""


class RequestConflict(InvalidInput):
    """The request id was used on the account already, by an admit of another action,
    configuration or cost: nothing was admitted."""


class InvalidTransition(LedgerError):
    """The admission is not in a state that allows the operation."""


class AlreadySettled(InvalidTransition):
    """The admission was settled already."""


class LedgerClosed(LedgerError):
    """The ledger object was closed."""


class CannotOpen(LedgerError):
    """The ledger cannot be opened as its target is given, and retrying will not change that:
    the message says what to fix. Not a ``StoreError``: nothing is busy or failing."""


class NotALedger(CannotOpen):
    """The target is not a ledger (or, when creating is not allowed, does not exist)."""


class NoSuchDatabase(NotALedger):
    """The PostgreSQL server has no database of the name the URL gives."""


class SchemaTooNew(CannotOpen):
    """The ledger was written by a newer version of this package."""


class MissingDirectory(CannotOpen):
    """The directory that would hold the ledger's file does not exist; it is never created here."""


class TargetIsADirectory(CannotOpen):
    """The ledger's path names a directory, not a file."""


class AccessDenied(CannotOpen):
    """The store refused access: a PostgreSQL password, user or privilege the server refuses, or
    a file this process may not read and write."""


class StoreError(LedgerError):
    """The store failed an operation; nothing of that operation was written."""


class LedgerUnavailable(StoreError):
    """The store cannot be reached, or stayed busy or locked past the timeout: retry the call.
    Errors no retry can mend are ``CannotOpen`` or ``InvalidInput`` instead."""
