"""DomainAdapter and ConstraintChannel: the two subclassable base classes."""

import weakref

import pytest

from tolsa_safety import ConstraintChannel, DomainAdapter

DOMAIN_ADAPTER_DOC = "\n".join(
    [
        "Base class for domain adapters.",
        "",
        "Subclass this to create custom domain adapters that plug domain-specific",
        "logic into the safety certification kernel:",
        "",
        "```python",
        "class MyAdapter(DomainAdapter):",
        "    def domain_name(self) -> str:",
        '        return "my_domain"',
        "    def constraint_channels(self) -> list[ConstraintChannel]:",
        "        return [MyChannel()]",
        "    def map_action_to_state(self, action) -> list[float]:",
        "        return [1.0]",
        "    def detect_regime_change(self, current, proposed) -> bool:",
        "        return False",
        "```",
    ]
)
CONSTRAINT_CHANNEL_DOC = "\n".join(
    [
        "Base class for constraint channels.",
        "",
        "Subclass this to create custom constraint channels:",
        "",
        "```python",
        "class MyChannel(ConstraintChannel):",
        "    def name(self) -> str:",
        '        return "my_channel"',
        "    def evaluate(self, state: list[float]) -> float:",
        "        return 0.8  # margin in [0, 1]",
        "    def dimension_names(self) -> list[str]:",
        '        return ["dim1"]',
        "```",
    ]
)


def test_class_docs_and_signatures():
    assert DomainAdapter.__doc__ == DOMAIN_ADAPTER_DOC
    assert ConstraintChannel.__doc__ == CONSTRAINT_CHANNEL_DOC
    assert DomainAdapter.__text_signature__ == "()"
    assert ConstraintChannel.__text_signature__ == "()"


METHODS = [
    (DomainAdapter, "domain_name", "($self)", 'Name of the domain (e.g., "finance", "agentic", "robotics").'),
    (DomainAdapter, "constraint_channels", "($self)", "Provide the constraint channels for this domain."),
    (
        DomainAdapter,
        "map_action_to_state",
        "($self, _action)",
        "Map a proposed action's state deltas into a state vector.",
    ),
    (
        DomainAdapter,
        "detect_regime_change",
        "($self, _current, _proposed)",
        "Detect whether the proposed state change represents a regime change.",
    ),
    (ConstraintChannel, "name", "($self)", "Human-readable name of this constraint channel."),
    (
        ConstraintChannel,
        "evaluate",
        "($self, _state)",
        "Evaluate this constraint against the state vector.\nMust return a margin in [0, 1].",
    ),
    (ConstraintChannel, "dimension_names", "($self)", "Names of state dimensions this channel operates on."),
]


@pytest.mark.parametrize(("cls", "name", "signature", "doc"), METHODS, ids=[m[1] for m in METHODS])
def test_method_signatures_and_docs(cls, name, signature, doc):
    method = getattr(cls, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: DomainAdapter().domain_name(), "Subclasses must implement domain_name()"),
        (lambda: DomainAdapter().constraint_channels(), "Subclasses must implement constraint_channels()"),
        (lambda: DomainAdapter().map_action_to_state(None), "Subclasses must implement map_action_to_state(action)"),
        (
            lambda: DomainAdapter().detect_regime_change([1, 2.5], (True,)),
            "Subclasses must implement detect_regime_change(current, proposed)",
        ),
        (lambda: ConstraintChannel().name(), "Subclasses must implement name()"),
        (lambda: ConstraintChannel().evaluate([1]), "Subclasses must implement evaluate(state)"),
        (lambda: ConstraintChannel().evaluate(_state=range(3)), "Subclasses must implement evaluate(state)"),
        (lambda: ConstraintChannel().dimension_names(), "Subclasses must implement dimension_names()"),
    ],
)
def test_unimplemented_methods_raise_not_implemented_error(call, message):
    with pytest.raises(NotImplementedError) as raised:
        call()
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: ConstraintChannel().evaluate("x"), "argument '_state': a str cannot be converted to a list of items"),
        (
            lambda: ConstraintChannel().evaluate([1, "x"]),
            "argument '_state': must be real number, not str",
        ),
        (
            lambda: DomainAdapter().detect_regime_change([1], 5),
            "argument '_proposed': 'int' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: DomainAdapter().detect_regime_change(),
            "DomainAdapter.detect_regime_change() missing 2 required positional arguments: '_current' and '_proposed'",
        ),
        (lambda: DomainAdapter().map_action_to_state(), "DomainAdapter.map_action_to_state() missing 1 required positional argument: '_action'"),
        (lambda: DomainAdapter(1), "DomainAdapter.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: ConstraintChannel(x=1), "ConstraintChannel.__new__() got an unexpected keyword argument 'x'"),
    ],
)
def test_arguments_are_converted_before_anything_is_refused(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_subclass_constructor_refusal_names_the_base_class():
    class MyAdapter(DomainAdapter):
        def __init__(self, limit):
            self.limit = limit

    with pytest.raises(TypeError) as raised:
        MyAdapter(5)
    assert str(raised.value) == "DomainAdapter.__new__() takes 0 positional arguments but 1 was given"


def test_subclass_with_its_own_new_accepts_arguments():
    class MyChannel(ConstraintChannel):
        def __new__(cls, limit):
            return super().__new__(cls)

        def __init__(self, limit):
            self.limit = limit

    channel = MyChannel(3)
    assert channel.limit == 3
    assert isinstance(channel, ConstraintChannel)


def test_base_instances_hold_nothing_and_subclass_instances_get_dict_and_weakrefs():
    base = DomainAdapter()
    with pytest.raises(AttributeError):
        base.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(base)

    class Sub(DomainAdapter):
        pass

    sub = Sub()
    sub.extra = 1
    assert sub.__dict__ == {"extra": 1}
    assert weakref.ref(sub)() is sub
    assert isinstance(sub, DomainAdapter) and not isinstance(sub, ConstraintChannel)
