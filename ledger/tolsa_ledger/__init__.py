"""A shared ledger for fleets of agents: atomic admission of certified actions against budgets
and rate windows, escalations that wait for a person, and a verifiable audit chain. ``Ledger``
for blocking code, ``AsyncLedger`` for asyncio programs."""

from .async_ledger import AsyncAdmission, AsyncLedger
from .backend import AdmissionState
from .chain import Certificate, StoredCertificate
from .errors import (
    AccountConflict,
    AlreadySettled,
    InvalidAction,
    InvalidConfig,
    InvalidCost,
    InvalidInput,
    InvalidTransition,
    LedgerClosed,
    LedgerError,
    LedgerUnavailable,
    NotALedger,
    SchemaTooNew,
    StoreError,
    UnknownAccount,
    UnknownAdmission,
)
from .ledger import ACCEPTED_DIMENSIONS, DEFAULT_LEASE_SECONDS, AccountSnapshot, Admission, Ledger
from .verify import ChainHead, FailedRecord, VerificationReport

__all__ = [
    "ACCEPTED_DIMENSIONS",
    "DEFAULT_LEASE_SECONDS",
    "AccountConflict",
    "AccountSnapshot",
    "Admission",
    "AdmissionState",
    "AlreadySettled",
    "AsyncAdmission",
    "AsyncLedger",
    "Certificate",
    "ChainHead",
    "FailedRecord",
    "InvalidAction",
    "InvalidConfig",
    "InvalidCost",
    "InvalidInput",
    "InvalidTransition",
    "Ledger",
    "LedgerClosed",
    "LedgerError",
    "LedgerUnavailable",
    "NotALedger",
    "SchemaTooNew",
    "StoreError",
    "StoredCertificate",
    "UnknownAccount",
    "UnknownAdmission",
    "VerificationReport",
]
