"""Certification through Python-defined adapters and channels: the call protocol, what each
callback result means, and the fail-closed handling of adapters and channels that misbehave."""

import math

import pytest
from decision_rules import Config, as_expected, expected_outcome, outcome_of

from tolsa_safety import (
    AgenticAdapter,
    CertifierConfig,
    ConstraintChannel,
    DomainAdapter,
    SafetyCertifier,
    SimpleAction,
    StateDelta,
    certify_action,
)

ACTION = SimpleAction("act-1", "agent-1", [StateDelta("rows", 0.0, 5.0), StateDelta("tables", 1.0, 2.0)])


class Configurable:
    """Lets test classes take constructor arguments: the base classes' constructor takes none."""

    def __new__(cls, *args, **kwargs):
        return super().__new__(cls)


class Channel(Configurable, ConstraintChannel):
    """A channel that answers with fixed values and records its calls in a shared log."""

    def __init__(self, name="c", margin=0.8, dimensions=("d",), log=None):
        self._name, self._margin, self._dimensions = name, margin, dimensions
        self.log = log if log is not None else []
        self.states = []

    def name(self):
        self.log.append(f"name:{self._name}")
        return self._name

    def dimension_names(self):
        self.log.append(f"dimension_names:{self._name}")
        return list(self._dimensions)

    def evaluate(self, state):
        self.log.append(f"evaluate:{self._name}")
        self.states.append(state)
        return self._margin


class Spy(Configurable, DomainAdapter):
    """An adapter that records every call, the arguments it got, and answers as configured."""

    def __init__(self, channels=(), state=(0.5, 1.0), regime=False, log=None):
        self.log = log if log is not None else []
        self._channels, self._state, self._regime = channels, state, regime
        self.actions, self.regime_arguments = [], []

    def domain_name(self):
        self.log.append("domain_name")
        return "spy"

    def map_action_to_state(self, action):
        self.log.append("map_action_to_state")
        self.actions.append(action)
        return self._state

    def constraint_channels(self):
        self.log.append("constraint_channels")
        return self._channels() if callable(self._channels) else list(self._channels)

    def detect_regime_change(self, current, proposed):
        self.log.append("detect_regime_change")
        self.regime_arguments.append((current, proposed))
        return self._regime() if callable(self._regime) else self._regime


def certify(adapter, config=None):
    return SafetyCertifier(adapter, config).certify(ACTION)


def margins_adapter(*margins, regime=False):
    return Spy([Channel(name, margin) for name, margin in margins], regime=regime)


# ---- the protocol


def test_callbacks_are_called_once_each_in_protocol_order():
    log = []
    adapter = Spy([Channel("b", 0.9, log=log), Channel("a", 0.7, log=log)], log=log)
    cert = certify(adapter)
    assert log == [
        "domain_name",
        "map_action_to_state",
        "constraint_channels",
        "name:b",
        "dimension_names:b",
        "name:a",
        "dimension_names:a",
        "evaluate:b",
        "evaluate:a",
        "detect_regime_change",
    ]
    assert cert.margins == {"a": 0.7, "b": 0.9}
    assert (cert.decision, cert.zone, cert.binding_constraint) == ("Certified", "Safe", "a")


def test_callbacks_receive_new_objects_built_from_the_action_and_state():
    channel = Channel("c", 0.9)
    adapter = Spy([channel], state=(0.5, 1))
    certify(adapter)
    (action,) = adapter.actions
    assert isinstance(action, SimpleAction) and action is not ACTION
    assert (action.action_id, action.agent_id) == ("act-1", "agent-1")
    assert [(d.dimension, d.from_value, d.to_value) for d in action.state_deltas] == [
        ("rows", 0.0, 5.0),
        ("tables", 1.0, 2.0),
    ]
    assert channel.states == [[0.5, 1.0]] and type(channel.states[0][1]) is float
    ((current, proposed),) = adapter.regime_arguments
    assert (current, proposed) == ([0.0, 0.0], [0.5, 1.0])
    assert proposed is not channel.states[0]


def test_callbacks_may_mutate_what_they_receive_without_effect():
    class Mutating(Channel):
        def evaluate(self, state):
            state.append(7.0)
            state[0] = 99.0
            return super().evaluate(state)

    first, second = Mutating("a", 0.9), Channel("b", 0.8)
    adapter = Spy([first, second], state=[0.25])
    certify(adapter)
    assert second.states == [[0.25]]
    assert adapter.regime_arguments[0][1] == [0.25]


def test_a_plain_object_with_the_methods_certifies_like_a_subclass():
    class Plain:
        def domain_name(self):
            return "plain"

        def map_action_to_state(self, action):
            return [1.0]

        def constraint_channels(self):
            return (PlainChannel(),)

        def detect_regime_change(self, current, proposed):
            return False

    class PlainChannel:
        def name(self):
            return "x"

        def dimension_names(self):
            return ("d",)

        def evaluate(self, state):
            return 0.45

    plain = certify(Plain())
    derived = certify(margins_adapter(("x", 0.45)))
    for cert in (plain, derived):
        assert cert.decision == (
            "CertifiedWithWarning { warnings: [\"Channel 'x' margin 0.4500 below warning threshold\"] }"
        )
        assert (cert.zone, cert.binding_constraint, cert.margins) == ("Caution", "x", {"x": 0.45})


def test_channels_are_asked_for_again_at_every_certification():
    rounds = iter([[Channel("a", 0.9)], [Channel("b", 0.2)], []])
    adapter = Spy(lambda: next(rounds))
    certifier = SafetyCertifier(adapter)
    assert [certifier.certify(ACTION).margins for _ in range(3)] == [{"a": 0.9}, {"b": 0.2}, {}]


def test_duplicate_channel_names_keep_one_entry_after_evaluating_both():
    first, second = Channel("budget", 0.9), Channel("budget", 0.4)
    cert = certify(Spy([first, second]))
    assert cert.margins == {"budget": 0.4}
    assert len(first.states) == len(second.states) == 1


def test_an_empty_channel_list_certifies_with_no_margins():
    cert = certify(Spy(()))
    assert (cert.decision, cert.zone, cert.binding_constraint, cert.margins) == ("Certified", "Safe", "none", {})
    assert cert.drift_budget == 1.0 - 0.6


# ---- decisions through a Python adapter, at each boundary


@pytest.mark.parametrize(
    ("margin", "decision", "zone", "drift"),
    [
        (0.61, "Certified", "Safe", 0.61 - 0.6),
        (
            0.6,
            "CertifiedWithWarning { warnings: [\"Minimum margin 0.6000 in caution zone\"] }",
            "Caution",
            0.6 - 0.3,
        ),
        (
            0.5,
            "CertifiedWithWarning { warnings: [\"Channel 'x' margin 0.5000 below warning threshold\"] }",
            "Caution",
            0.5 - 0.3,
        ),
        (0.3, "EscalateToHuman { reason: \"Margin 0.3000 on 'x' requires human review (threshold: 0.30)\" }", "Danger", 0.3 - 0.1),
        (0.1, "Blocked { reason: \"Margin 0.1000 on 'x' is at or below block threshold 0.10\" }", "Danger", 0.0),
        (2, "Certified", "Safe", 1.0 - 0.6),
        (True, "Certified", "Safe", 1.0 - 0.6),
        (-1, "Blocked { reason: \"Margin 0.0000 on 'x' is at or below block threshold 0.10\" }", "Danger", 0.0),
        (math.nan, "Blocked { reason: \"Margin 0.0000 on 'x' is at or below block threshold 0.10\" }", "Danger", 0.0),
    ],
    ids=["above-safe", "at-safe", "at-warning", "at-caution", "at-block", "above-one", "true", "negative", "nan"],
)
def test_decision_rules_at_each_boundary(margin, decision, zone, drift):
    cert = certify(margins_adapter(("x", margin), ("y", 1.0)))
    assert (cert.decision, cert.zone, cert.binding_constraint) == (decision, zone, "x")
    assert cert.drift_budget == drift
    assert 0.0 <= cert.margins["x"] <= 1.0


def test_negative_zero_margin_stays_negative_zero():
    cert = certify(margins_adapter(("x", -0.0)))
    assert math.copysign(1.0, cert.margins["x"]) == -1.0
    assert cert.decision.startswith("Blocked")


def test_nan_margin_cannot_hide_a_low_margin_that_sorts_later():
    cert = certify(margins_adapter(("a", math.nan), ("b", 0.05)))
    assert cert.binding_constraint == "a" and cert.margins == {"a": 0.0, "b": 0.05}
    assert cert.decision == "Blocked { reason: \"Margin 0.0000 on 'a' is at or below block threshold 0.10\" }"


def test_nan_spend_blocks_later_agentic_actions_on_budget():
    adapter = AgenticAdapter()
    adapter.record_spend(math.nan)
    cert = SafetyCertifier(adapter).certify(
        SimpleAction("a", "b", [StateDelta("scope_score", 1.0, 0.05)])
    )
    assert cert.binding_constraint == "budget" and cert.margins["budget"] == 0.0
    assert cert.zone == "Danger"
    assert cert.decision in (
        "Blocked { reason: \"Margin 0.0000 on 'budget' is at or below block threshold 0.10\" }",
        "EscalateToHuman { reason: \"Regime change detected (binding constraint: budget, margin: 0.0000)\" }",
    )


NAN = math.nan
ALL_NAN = CertifierConfig(NAN, NAN, NAN, NAN)


def regime_reason(margin):
    return f'EscalateToHuman {{ reason: "Regime change detected (binding constraint: x, margin: {margin})" }}'


# A NaN threshold counts as +infinity wherever it is compared: every margin is at or below it.
@pytest.mark.parametrize(
    ("config", "margin", "regime", "decision", "zone", "drift"),
    [
        (ALL_NAN, 0.0, False, "Blocked { reason: \"Margin 0.0000 on 'x' is at or below block threshold NaN\" }", "Danger", 0.0),
        (ALL_NAN, 0.95, False, "Blocked { reason: \"Margin 0.9500 on 'x' is at or below block threshold NaN\" }", "Danger", 0.0),
        (ALL_NAN, 0.5, True, regime_reason("0.5000"), "Danger", 0.0),
        (CertifierConfig(block_threshold=NAN), 0.05,  False,
         "Blocked { reason: \"Margin 0.0500 on 'x' is at or below block threshold NaN\" }", "Danger", 0.0),
        (CertifierConfig(block_threshold=NAN), 0.95, False,
         "Blocked { reason: \"Margin 0.9500 on 'x' is at or below block threshold NaN\" }", "Danger", 0.95 - 0.6),
        (CertifierConfig(caution_threshold=NAN), 0.5, False,
         "EscalateToHuman { reason: \"Margin 0.5000 on 'x' requires human review (threshold: NaN)\" }", "Danger", 0.5 - 0.1),
        (CertifierConfig(caution_threshold=NAN), 0.95, True, regime_reason("0.9500"), "Danger", 0.95 - 0.6),
        (CertifierConfig(safe_threshold=NAN), 0.95, False,
         "CertifiedWithWarning { warnings: [\"Minimum margin 0.9500 in caution zone\"] }", "Caution", 0.95 - 0.3),
        (CertifierConfig(safe_threshold=NAN), 0.05, False,
         "Blocked { reason: \"Margin 0.0500 on 'x' is at or below block threshold 0.10\" }", "Danger", 0.0),
        (CertifierConfig(warning_margin_threshold=NAN), 0.5, False,
         "CertifiedWithWarning { warnings: [\"Channel 'x' margin 0.5000 below warning threshold\", "
         "\"Channel 'y' margin 1.0000 below warning threshold\"] }", "Caution", 0.5 - 0.3),
        (CertifierConfig(warning_margin_threshold=NAN), 0.95, False, "Certified", "Safe", 0.95 - 0.6),
    ],
    ids=["all-0.0", "all-0.95", "all-regime", "block-0.05", "block-0.95", "caution-0.5", "caution-regime",
         "safe-0.95", "safe-0.05", "warning-0.5", "warning-0.95"],
)
def test_a_nan_threshold_fails_closed(config, margin, regime, decision, zone, drift):
    cert = certify(margins_adapter(("x", margin), ("y", 1.0), regime=regime), config)
    assert (cert.decision, cert.zone, cert.drift_budget) == (decision, zone, drift)


NAN_CONFIGS = {
    "safe": Config(safe=NAN), "caution": Config(caution=NAN), "block": Config(block=NAN),
    "warning": Config(warning=NAN), "all": Config(NAN, NAN, NAN, NAN),
}


@pytest.mark.parametrize("regime", [False, True], ids=["no-regime", "regime"])
@pytest.mark.parametrize("margin", [0.0, 0.05, 0.5, 0.95])
@pytest.mark.parametrize("nan_in", list(NAN_CONFIGS))
def test_nan_thresholds_never_certify_what_the_defaults_would_not(nan_in, margin, regime):
    model = NAN_CONFIGS[nan_in]
    config = CertifierConfig(model.safe, model.caution, model.block, model.warning)
    cert = certify(margins_adapter(("x", margin), ("y", 1.0), regime=regime), config)
    assert outcome_of(cert) == as_expected(expected_outcome([("x", margin), ("y", 1.0)], model, regime))
    strictness = ["Certified", "CertifiedWithWarning", "EscalateToHuman", "Blocked"]
    under_defaults = certify(margins_adapter(("x", margin), ("y", 1.0), regime=regime))
    rank = lambda c: strictness.index(c.decision.split(" ")[0])  # noqa: E731
    assert rank(cert) >= rank(under_defaults) or under_defaults.decision.startswith("EscalateToHuman")


def test_a_configuration_reaches_the_python_adapter_path():
    cert = certify(margins_adapter(("x", 0.65)), CertifierConfig(0.6, 0.7, 0.1, 0.5))
    assert cert.decision == "EscalateToHuman { reason: \"Margin 0.6500 on 'x' requires human review (threshold: 0.70)\" }"


# ---- regime change


class Truthy:
    def __bool__(self):
        return True


@pytest.mark.parametrize(
    ("answer", "escalates"),
    [
        (lambda: True, True),
        (lambda: False, False),
        (lambda: 1, False),
        (lambda: "yes", False),
        (lambda: None, False),
        (Truthy, False),
    ],
    ids=["True", "False", "one", "str", "None", "truthy-object"],
)
def test_only_true_counts_as_a_regime_change(answer, escalates):
    cert = certify(Spy([Channel("x", 0.9)], regime=answer))
    assert cert.decision.startswith("EscalateToHuman") is escalates
    if escalates:
        assert cert.decision == (
            'EscalateToHuman { reason: "Regime change detected (binding constraint: x, margin: 0.9000)" }'
        )
        assert cert.zone == "Caution"


def test_numpy_booleans_count_by_their_truth():
    numpy = pytest.importorskip("numpy")
    answers = {"true": numpy.True_, "false": numpy.False_, "int": numpy.int64(1)}
    decisions = {key: certify(Spy([Channel("x", 0.9)], regime=lambda v=v: v)).decision for key, v in answers.items()}
    assert decisions["true"].startswith("EscalateToHuman")
    assert decisions["false"] == decisions["int"] == "Certified"


def raise_(exception):
    raise exception


@pytest.mark.parametrize(
    ("answer", "text"),
    [
        (lambda: raise_(ValueError("no")), "ValueError: no"),
        (lambda: raise_(MemoryError()), "MemoryError: "),
        (lambda: raise_(RecursionError("maximum recursion depth exceeded")),
         "RecursionError: maximum recursion depth exceeded"),
        (lambda: raise_(StopIteration("done")), "StopIteration: done"),
    ],
    ids=["ValueError", "MemoryError", "RecursionError", "StopIteration"],
)
def test_a_regime_check_that_fails_fails_the_certification(answer, text):
    # Whatever the margins say, a regime change would escalate: an unknown answer is no "no".
    adapter = Spy([Channel("x", 0.9)], regime=answer)
    with pytest.raises(RuntimeError) as raised:
        certify(adapter)
    assert str(raised.value) == "Domain adapter error: " + text


def test_an_interrupt_in_the_regime_check_propagates_as_it_is():
    with pytest.raises(KeyboardInterrupt):
        certify(Spy([Channel("x", 0.9)], regime=lambda: raise_(KeyboardInterrupt())))


class NoRegimeRule(Configurable, DomainAdapter):
    def domain_name(self):
        return "n"

    def map_action_to_state(self, action):
        return []

    def constraint_channels(self):
        return [Channel("x", 0.9)]


class PlainWithoutRegimeRule:
    domain_name, map_action_to_state, constraint_channels = (
        NoRegimeRule.domain_name, NoRegimeRule.map_action_to_state, NoRegimeRule.constraint_channels)


@pytest.mark.parametrize(
    ("adapter", "text"),
    [
        (NoRegimeRule, "NotImplementedError: Subclasses must implement detect_regime_change(current, proposed)"),
        (PlainWithoutRegimeRule, "AttributeError: 'PlainWithoutRegimeRule' object has no attribute 'detect_regime_change'"),
    ],
    ids=["not-overridden", "missing"],
)
def test_an_adapter_without_a_regime_rule_cannot_certify(adapter, text):
    # A domain without a regime rule says so by answering False.
    with pytest.raises(RuntimeError) as raised:
        certify(adapter())
    assert str(raised.value) == "Domain adapter error: " + text


# ---- adapters that cannot serve


class Bare:
    pass


class OnlyName(Configurable, DomainAdapter):
    def domain_name(self):
        return "only"


def test_adapter_must_answer_domain_name_with_a_str():
    cases = [
        (DomainAdapter(), "NotImplementedError: Subclasses must implement domain_name()"),
        (42, "AttributeError: 'int' object has no attribute 'domain_name'"),
        (type("Five", (), {"domain_name": lambda self: 5})(), "TypeError: 'int' object cannot be converted to 'str'"),
    ]
    for adapter, text in cases:
        with pytest.raises(TypeError) as raised:
            certify(adapter)
        assert str(raised.value) == "Adapter must be an AgenticAdapter or a DomainAdapter subclass: " + text


class Sequenceish:
    """A sequence whose iteration fails half-way."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index == 0:
            return Channel("x", 0.9)
        raise KeyError("gone")


def generator_of_channels():
    yield Channel("x", 0.9)


MAPPING_FAILURES = [
    ("str", lambda: "0.5", "TypeError: a str cannot be converted to a list of items"),
    ("int", lambda: 5, "TypeError: 'int' object cannot be converted to 'Sequence'"),
    ("bad-item", lambda: [1, "x"], "TypeError: must be real number, not str"),
    ("raises", lambda: (_ for _ in ()).throw(ValueError("bad action")), "ValueError: bad action"),
]


@pytest.mark.parametrize(("result", "text"), [c[1:] for c in MAPPING_FAILURES], ids=[c[0] for c in MAPPING_FAILURES])
def test_state_mapping_failures_raise_domain_adapter_error(result, text):
    adapter = Spy([Channel("x", 0.9)])
    adapter.map_action_to_state = lambda action: result()
    with pytest.raises(RuntimeError) as raised:
        certify(adapter)
    assert str(raised.value) == "Domain adapter error: " + text
    assert "constraint_channels" not in adapter.log


def test_an_adapter_overriding_only_domain_name_fails_at_the_state_mapping():
    with pytest.raises(RuntimeError) as raised:
        certify(OnlyName())
    assert str(raised.value) == (
        "Domain adapter error: NotImplementedError: Subclasses must implement map_action_to_state(action)"
    )


CHANNEL_LIST_FAILURES = [
    ("str", lambda: "abc", "TypeError: a str cannot be converted to a list of items"),
    ("generator", generator_of_channels, "TypeError: 'generator' object cannot be converted to 'Sequence'"),
    ("dict", lambda: {"x": Channel()}, "TypeError: 'dict' object cannot be converted to 'Sequence'"),
    ("None", lambda: None, "TypeError: 'NoneType' object cannot be converted to 'Sequence'"),
    ("iteration-raises", Sequenceish, "KeyError: 'gone'"),
    ("raises", lambda: (_ for _ in ()).throw(ValueError("no list")), "ValueError: no list"),
]


@pytest.mark.parametrize(
    ("channels", "text"), [c[1:] for c in CHANNEL_LIST_FAILURES], ids=[c[0] for c in CHANNEL_LIST_FAILURES]
)
def test_a_channel_list_that_cannot_be_read_fails_closed(channels, text):
    adapter = Spy(channels)
    with pytest.raises(RuntimeError) as raised:
        certify(adapter)
    assert str(raised.value) == "Domain adapter error: " + text
    assert "detect_regime_change" not in adapter.log


@pytest.mark.parametrize(
    ("adapter", "text"),
    [
        (
            type("NoList", (), {"domain_name": lambda s: "n", "map_action_to_state": lambda s, a: []})(),
            "AttributeError: 'NoList' object has no attribute 'constraint_channels'",
        ),
        (
            type("Base", (DomainAdapter,), {"domain_name": lambda s: "n", "map_action_to_state": lambda s, a: []})(),
            "NotImplementedError: Subclasses must implement constraint_channels()",
        ),
    ],
    ids=["missing", "not-overridden"],
)
def test_a_missing_channel_list_fails_closed(adapter, text):
    with pytest.raises(RuntimeError) as raised:
        certify(adapter)
    assert str(raised.value) == "Domain adapter error: " + text


def broken_channel(**methods):
    """A Channel whose named methods are replaced (None removes one)."""
    cls = type("Broken", (Channel,), {})
    for name, body in methods.items():
        setattr(cls, name, body if body is not None else property(lambda self: (_ for _ in ()).throw(AttributeError(name))))
    return cls("broken", 0.9)


def raising(exception):
    def method(self, *args):
        raise exception

    return method


CHANNEL_FAILURES = [
    ("name-raises", {"name": raising(ValueError("no name"))}, "ValueError: no name"),
    ("name-not-str", {"name": lambda self: 5}, "TypeError: 'int' object cannot be converted to 'str'"),
    ("name-missing", {"name": None}, "AttributeError: name"),
    ("dims-str", {"dimension_names": lambda self: "dim"}, "TypeError: a str cannot be converted to a list of items"),
    ("dims-item", {"dimension_names": lambda self: ["d", 1]}, "TypeError: 'int' object cannot be converted to 'str'"),
    ("dims-raises", {"dimension_names": raising(LookupError("dims"))}, "LookupError: dims"),
    ("dims-missing", {"dimension_names": None}, "AttributeError: dimension_names"),
    ("evaluate-str", {"evaluate": lambda self, s: "0.8"}, "TypeError: must be real number, not str"),
    ("evaluate-raises", {"evaluate": raising(ZeroDivisionError("division by zero"))}, "ZeroDivisionError: division by zero"),
    (
        "evaluate-not-overridden",
        {"evaluate": ConstraintChannel.evaluate},
        "NotImplementedError: Subclasses must implement evaluate(state)",
    ),
]


@pytest.mark.parametrize(("methods", "text"), [c[1:] for c in CHANNEL_FAILURES], ids=[c[0] for c in CHANNEL_FAILURES])
def test_a_channel_that_cannot_be_read_or_evaluated_fails_closed(methods, text):
    log = []
    good = Channel("good", 0.9, log=log)
    adapter = Spy([good, broken_channel(**methods)], log=log)
    with pytest.raises(RuntimeError) as raised:
        certify(adapter)
    assert str(raised.value) == "Constraint channel evaluation failed: " + text
    assert "detect_regime_change" not in log
    if "name" in methods:
        assert "dimension_names:broken" not in log


def test_a_channel_without_name_is_not_asked_for_dimension_names():
    calls = []

    class NoName:
        def name(self):
            raise ValueError("x")

        def dimension_names(self):
            calls.append("dimension_names")
            return []

    with pytest.raises(RuntimeError):
        certify(Spy([NoName()]))
    assert calls == []


def test_failures_leave_no_exception_set_and_the_certifier_usable():
    adapter = Spy(lambda: failing.pop())
    failing = [[Channel("x", 0.8)], "abc"]
    certifier = SafetyCertifier(adapter)
    with pytest.raises(RuntimeError):
        certifier.certify(ACTION)
    assert certifier.certify(ACTION).margins == {"x": 0.8}


# ---- re-entry and InternalFault


def test_callbacks_may_certify_again_with_the_same_certifier_and_read_its_config():
    seen = []

    class Reentrant(Channel):
        def evaluate(self, state):
            if not seen:
                seen.append(certifier.config.safe_threshold)
                seen.append(certifier.certify(ACTION).margins)
            return super().evaluate(state)

    certifier = SafetyCertifier(Spy([Reentrant("r", 0.7)]))
    assert certifier.certify(ACTION).margins == {"r": 0.7}
    assert seen == [0.6, {"r": 0.7}]


def test_certify_action_reaches_the_same_bridges():
    log = []
    adapter = Spy([Channel("x", 0.45, log=log)], log=log)
    cert = certify_action(adapter, action=ACTION)
    assert (cert.action_id, cert.binding_constraint, cert.margins) == ("act-1", "x", {"x": 0.45})
    assert log[0] == "domain_name" and log[-1] == "detect_regime_change"


@pytest.mark.parametrize("where", ["map_action_to_state", "constraint_channels", "evaluate", "detect_regime_change"])
def test_an_internal_fault_raised_in_a_callback_is_never_swallowed(module_internal_fault, capsys, where):
    fault = module_internal_fault("from Python")

    def explode(*args):
        raise fault

    channel = Channel("x", 0.9)
    adapter = Spy([channel])
    if where == "evaluate":
        channel.evaluate = explode
    else:
        setattr(adapter, where, explode)
    with pytest.raises(BaseException) as raised:
        certify(adapter)
    assert raised.value is fault
    assert "InternalFault raised in Python code is passed on unchanged" in capsys.readouterr().err
