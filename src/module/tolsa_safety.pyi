"""TOLSA Safety Kernel -- Python bindings"""

from collections.abc import Sequence
from typing import (
    Literal,
    Protocol,
    Self,
    SupportsFloat,
    SupportsIndex,
    TypedDict,
    final,
    overload,
    type_check_only,
)

from typing_extensions import disjoint_base

__all__ = [
    "SafetyCertificate",
    "SafetyCertifier",
    "SimpleAction",
    "StateDelta",
    "CertifierConfig",
    "AgenticAdapter",
    "DomainAdapter",
    "ConstraintChannel",
    "certify_action",
]

# Every float parameter goes through the interpreter's float conversion: float, int, bool and any
# object with __float__ or __index__. None is refused.
type _Real = SupportsFloat | SupportsIndex

@type_check_only
class ConstraintChannelProtocol(Protocol):
    """What certification calls on a channel, directly or through a ConstraintChannel subclass.

    name() and dimension_names() are read once per certification; a name that is not a str, or
    dimension names that are not a sequence of str, fail the certification with RuntimeError.
    evaluate() receives a new list holding the proposed state and returns its margin; the kernel
    clamps it to [0, 1] and counts NaN as 0.0.
    """

    def name(self) -> str: ...
    def dimension_names(self) -> Sequence[str]: ...
    def evaluate(self, state: list[float], /) -> _Real: ...

@type_check_only
class DomainAdapterProtocol(Protocol):
    """What certification calls on a Python-defined adapter, in this order.

    domain_name() must return a str, or the certification raises TypeError.
    map_action_to_state() receives a new SimpleAction and returns the proposed state vector.
    constraint_channels() returns a sequence of channels (an empty one means none; anything that
    is not a sequence, a str included, fails the certification with RuntimeError).
    detect_regime_change() receives the baseline and the proposed state as new lists; only True
    counts as a regime change.
    """

    def domain_name(self) -> str: ...
    def map_action_to_state(self, action: SimpleAction, /) -> Sequence[_Real]: ...
    def constraint_channels(self) -> Sequence[ConstraintChannelProtocol]: ...
    def detect_regime_change(self, current: list[float], proposed: list[float], /) -> bool: ...

@final
class StateDelta:
    """A single dimension of state change proposed by an action."""

    def __new__(cls, dimension: str, from_value: _Real = 0.0, to_value: _Real = 0.0) -> Self: ...
    @property
    def dimension(self) -> str: ...
    @dimension.setter
    def dimension(self, value: str, /) -> None: ...
    @property
    def from_value(self) -> float: ...
    @from_value.setter
    def from_value(self, value: _Real, /) -> None: ...
    @property
    def to_value(self) -> float: ...
    @to_value.setter
    def to_value(self, value: _Real, /) -> None: ...

@final
class SimpleAction:
    """A simple proposed action for safety certification."""

    def __new__(
        cls, action_id: str, agent_id: str, state_deltas: Sequence[StateDelta] | None = None
    ) -> Self: ...
    @property
    def action_id(self) -> str: ...
    @action_id.setter
    def action_id(self, value: str, /) -> None: ...
    @property
    def agent_id(self) -> str: ...
    @agent_id.setter
    def agent_id(self, value: str, /) -> None: ...
    @property
    def state_deltas(self) -> list[StateDelta]:
        """Get the state deltas for this action."""

    @state_deltas.setter
    def state_deltas(self, value: Sequence[StateDelta], /) -> None: ...

@final
class CertifierConfig:
    """Configuration for the safety certifier.

    Controls the margin thresholds that determine zone classification:
    - safe_threshold: margin above which the action is Safe (default 0.6)
    - caution_threshold: margin above which the action is Caution (default 0.3)
    - block_threshold: margin at or below which the action is Blocked (default 0.1)
    """

    def __new__(
        cls,
        safe_threshold: _Real = 0.6,
        caution_threshold: _Real = 0.3,
        block_threshold: _Real = 0.1,
        warning_margin_threshold: _Real = 0.5,
    ) -> Self: ...
    @property
    def safe_threshold(self) -> float: ...
    @safe_threshold.setter
    def safe_threshold(self, value: _Real, /) -> None: ...
    @property
    def caution_threshold(self) -> float: ...
    @caution_threshold.setter
    def caution_threshold(self, value: _Real, /) -> None: ...
    @property
    def block_threshold(self) -> float: ...
    @block_threshold.setter
    def block_threshold(self, value: _Real, /) -> None: ...
    @property
    def warning_margin_threshold(self) -> float: ...
    @warning_margin_threshold.setter
    def warning_margin_threshold(self, value: _Real, /) -> None: ...

@final
class SafetyCertificate:
    """Python-visible safety certificate."""

    @property
    def certificate_id(self) -> str: ...
    @property
    def action_id(self) -> str: ...
    @property
    def agent_id(self) -> str: ...
    @property
    def decision(self) -> str: ...
    @property
    def zone(self) -> Literal["Safe", "Caution", "Danger"]: ...
    @property
    def margins(self) -> dict[str, float]: ...
    @property
    def binding_constraint(self) -> str | None: ...
    @property
    def drift_budget(self) -> float | None: ...
    @property
    def deterministic_hash(self) -> str: ...
    @property
    def decided_at(self) -> str: ...
    def to_json(self) -> str: ...

@final
class SafetyCertifier:
    """A stateful safety certifier that holds a domain adapter and configuration."""

    def __new__(
        cls, adapter: AgenticAdapter | DomainAdapterProtocol, config: CertifierConfig | None = None
    ) -> Self: ...
    def certify(self, action: SimpleAction) -> SafetyCertificate:
        """Certify a proposed action."""

    @property
    def config(self) -> CertifierConfig:
        """Get the current configuration."""

@final
class AgenticAdapter:
    """Python-visible agentic adapter."""

    def __new__(cls, budget_limit: _Real = 100.0, rate_limit: _Real = 50.0) -> Self: ...
    def record_spend(self, amount: _Real) -> None:
        """Record spending against the budget."""

    def record_action(self) -> None:
        """Record an action against the rate limit."""

    def reset_rate_window(self) -> None:
        """Reset the rate window counter."""

    def budget_utilization(self) -> float:
        """Get current budget utilization (0.0 to 1.0)."""

# The base classes carry native instance state: no class can derive from both.
@disjoint_base
class ConstraintChannel:
    """Base class for constraint channels; every method raises NotImplementedError until a
    subclass overrides it (see ConstraintChannelProtocol)."""

    def __new__(cls) -> Self: ...
    def name(self) -> str:
        """Human-readable name of this constraint channel."""

    def evaluate(self, _state: list[float]) -> _Real:
        """Evaluate this constraint against the state vector.
        Must return a margin in [0, 1]."""

    def dimension_names(self) -> Sequence[str]:
        """Names of state dimensions this channel operates on."""

@disjoint_base
class DomainAdapter:
    """Base class for domain adapters; every method raises NotImplementedError until a subclass
    overrides it (see DomainAdapterProtocol)."""

    def __new__(cls) -> Self: ...
    def domain_name(self) -> str:
        """Name of the domain (e.g., "finance", "agentic", "robotics")."""

    def constraint_channels(self) -> Sequence[ConstraintChannelProtocol]:
        """Provide the constraint channels for this domain."""

    def map_action_to_state(self, _action: SimpleAction) -> Sequence[_Real]:
        """Map a proposed action's state deltas into a state vector."""

    def detect_regime_change(self, _current: list[float], _proposed: list[float]) -> bool:
        """Detect whether the proposed state change represents a regime change."""

class _AgenticScoreDeltas(TypedDict, total=False):
    """The dimensions an AgenticAdapter reads from an action, each a target value in [0, 1]
    (1.0 harmless, lower riskier). Any other key certifies as if it were absent."""

    scope_score: float
    reversibility_score: float
    sensitivity_score: float

# With the built-in adapter, deltas may name only the dimensions it reads, so that a misspelled
# key (or a channel's name, such as "reversibility") is a type error instead of a harmless no-op.
@overload
def certify_action(
    adapter: AgenticAdapter,
    action_id: str | None = None,
    agent_id: str | None = None,
    deltas: _AgenticScoreDeltas | None = None,
    action: SimpleAction | None = None,
    config: CertifierConfig | None = None,
    safe_threshold: _Real = 0.6,
    caution_threshold: _Real = 0.3,
    block_threshold: _Real = 0.1,
) -> SafetyCertificate:
    """Certify an action using a domain adapter (an AgenticAdapter or a DomainAdapter)."""

@overload
def certify_action(
    adapter: DomainAdapterProtocol,
    action_id: str | None = None,
    agent_id: str | None = None,
    deltas: dict[str, float] | None = None,
    action: SimpleAction | None = None,
    config: CertifierConfig | None = None,
    safe_threshold: _Real = 0.6,
    caution_threshold: _Real = 0.3,
    block_threshold: _Real = 0.1,
) -> SafetyCertificate: ...
