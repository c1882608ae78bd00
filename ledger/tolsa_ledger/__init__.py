"""A shared ledger for fleets of agents: atomic admission of certified actions against budgets
and rate windows, escalations that wait for a person, and a verifiable audit chain. ``Ledger``
for blocking code, ``AsyncLedger`` for asyncio programs."""

from .async_ledger import AsyncAdmission, AsyncLedger
from .backend import AdmissionState
from .chain import Certificate, StoredCertificate, ToolCall
from .errors import (
    AccessDenied,
    AccountClosed,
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
    AgentSpend,
    Ledger,
)
from .verify import ChainHead, FailedRecord, VerificationReport
from .wakeups import AsyncChanges, Changes

__all__ = [
    "ACCEPTED_DIMENSIONS",
    "DEFAULT_LEASE_SECONDS",
    "MAX_NAME_LENGTH",
    "MAX_REASON_LENGTH",
    "MAX_TIMEOUT_SECONDS",
    "AccessDenied",
    "AccountClosed",
    "AccountConflict",
    "AccountSnapshot",
    "Admission",
    "AdmissionState",
    "AgentSpend",
    "AlreadySettled",
    "AsyncAdmission",
    "AsyncChanges",
    "AsyncLedger",
    "CannotOpen",
    "Certificate",
    "ChainHead",
    "Changes",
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
