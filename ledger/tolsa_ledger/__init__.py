"""A shared ledger for fleets of agents: atomic admission of certified actions against budgets
and rate windows, escalations that wait for a person, and a verifiable audit chain. ``Ledger``
for blocking code, ``AsyncLedger`` for asyncio programs."""

from .async_ledger import AsyncAdmission, AsyncLedger
from .backend import AdmissionState
from .chain import Certificate, StoredCertificate, ToolCall
from .errors import (
    AccessDenied,
    AccountConflict,
    AlreadySettled,
    CannotOpen,
    InvalidAction,
    InvalidConfig,
    InvalidCost,
    InvalidInput,
    InvalidTarget,
    InvalidTransition,
    LedgerClosed,
    LedgerError,
    LedgerUnavailable,
    MissingDirectory,
    NoSuchDatabase,
    NotALedger,
    RequestConflict,
    SchemaTooNew,
    StoreError,
    TargetIsADirectory,
    UnknownAccount,
    UnknownAdmission,
)
from .inputs import MAX_NAME_LENGTH, MAX_REASON_LENGTH, MAX_TIMEOUT_SECONDS
from .ledger import (
    ACCEPTED_DIMENSIONS,
    DEFAULT_LEASE_SECONDS,
    AccountSnapshot,
    Admission,
    Ledger,
)
from .verify import ChainHead, FailedRecord, VerificationReport

__all__ = [
    "ACCEPTED_DIMENSIONS",
    "DEFAULT_LEASE_SECONDS",
    "MAX_NAME_LENGTH",
    "MAX_REASON_LENGTH",
    "MAX_TIMEOUT_SECONDS",
    "AccessDenied",
    "AccountConflict",
    "AccountSnapshot",
    "Admission",
    "AdmissionState",
    "AlreadySettled",
    "AsyncAdmission",
    "AsyncLedger",
    "CannotOpen",
    "Certificate",
    "ChainHead",
    "FailedRecord",
    "InvalidAction",
    "InvalidConfig",
    "InvalidCost",
    "InvalidInput",
    "InvalidTarget",
    "InvalidTransition",
    "Ledger",
    "LedgerClosed",
    "LedgerError",
    "LedgerUnavailable",
    "MissingDirectory",
    "NoSuchDatabase",
    "NotALedger",
    "RequestConflict",
    "SchemaTooNew",
    "StoreError",
    "StoredCertificate",
    "TargetIsADirectory",
    "ToolCall",
    "UnknownAccount",
    "UnknownAdmission",
    "VerificationReport",
]
