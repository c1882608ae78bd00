"""Hostile callers: Python adapters, channels and values that raise what they should not, lie
about their size, change while they are read, cannot be printed, drop the objects that are
certifying them, recurse without end, are huge, or run out of memory. Each must end in a clear
exception or a correct certificate, leave no exception set and leave every object usable.

The main table arms one misbehaviour at one place of an otherwise healthy adapter; it fires at
the first certification only, so the second certification through the same certifier must give
the healthy certificate again. The table of large and odd inputs certifies twice with the same
result. Both tables are also checked for reference leaks under the debug interpreter; the
allocation-failure sweeps check the reference counts of the objects they keep instead.

KeyboardInterrupt, SystemExit and GeneratorExit are not failures of the adapter: a callback that
raises one stops the certification with that very exception, which is never turned into a
RuntimeError or TypeError text nor dropped, in the same way as `except Exception` lets them pass.
"""

import gc
import sys
import textwrap
import weakref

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

ACTION = SimpleAction("act-1", "agent-1", [StateDelta("rows", 0.0, 5.0)])
HEALTHY_STATE = (0.5, 1.0)
ADAPTER_ERROR = "Domain adapter error: "
CHANNEL_ERROR = "Constraint channel evaluation failed: "
UNUSABLE = "Adapter must be an AgenticAdapter or a DomainAdapter subclass: "
MEGABYTE = 1 << 20


def healthy_channels(state_length=len(HEALTHY_STATE), b=0.45):
    """What the healthy channels rate: "a" from the length of the state it gets, "b" fixed."""
    return [("a", 0.8 + state_length / 100), ("b", b)]


HEALTHY = expected_outcome(healthy_channels())


class Channel(ConstraintChannel):
    """A healthy channel; the adapter's armed misbehaviour may take over one of its answers."""

    def __new__(cls, adapter, name, margin):
        return super().__new__(cls)

    def __init__(self, adapter, name, margin):
        self.adapter, self._name, self._margin = adapter, name, margin

    def _answer(self, place, healthy):
        return self.adapter.answer(place, healthy) if self._name == "b" else healthy

    def name(self):
        return self._answer("name", self._name)

    def dimension_names(self):
        return self._answer("dimension_names", ["d"])

    def evaluate(self, state):
        margin = self._margin(state) if callable(self._margin) else self._margin
        return self._answer("evaluate", margin)


class Adapter(DomainAdapter):
    """A healthy adapter with channels "a" and "b"; `behaviour(adapter, healthy_answer)` replaces
    the answer at `place` (for a channel method, channel "b"'s) once."""

    def __new__(cls, place=None, behaviour=None):
        return super().__new__(cls)

    def __init__(self, place=None, behaviour=None):
        self.place, self.behaviour, self.raised = place, behaviour, None
        self.channels = self.new_channels()

    def new_channels(self):
        return [Channel(self, "a", lambda state: 0.8 + len(state) / 100), Channel(self, "b", 0.45)]

    def answer(self, place, healthy):
        if place != self.place or self.behaviour is None:
            return healthy
        behaviour, self.behaviour = self.behaviour, None
        return behaviour(self, healthy)

    def domain_name(self):
        return self.answer("domain_name", "hostile")

    def map_action_to_state(self, action):
        return self.answer("map_action_to_state", list(HEALTHY_STATE))

    def constraint_channels(self):
        return self.answer("constraint_channels", list(self.channels))

    def detect_regime_change(self, current, proposed):
        return self.answer("detect_regime_change", False)


# ---- misbehaving values


def raising(exception_type, *args):
    """Raises a new exception (a new one each time: a raised instance keeps its traceback) and
    remembers it on the adapter, so that the test can check that the same object came out."""

    def behaviour(adapter, healthy):
        adapter.raised = exception_type(*args)
        raise adapter.raised

    return behaviour


def giving(make):
    return lambda adapter, healthy: make(adapter, healthy)


def float_gives(body):
    return giving(lambda adapter, healthy: FloatOnly(adapter, body))


def index_gives(body):
    return giving(lambda adapter, healthy: IndexOnly(adapter, body))


class FloatOnly:
    def __init__(self, adapter, body):
        self.adapter, self.body = adapter, body

    def __float__(self):
        return self.body(self.adapter)


class IndexOnly:
    def __init__(self, adapter, body):
        self.adapter, self.body = adapter, body

    def __index__(self):
        return self.body(self.adapter)


def throw(adapter, exception_type, *args):
    adapter.raised = exception_type(*args)
    raise adapter.raised


class Items:
    """A sequence by __len__/__getitem__ whose __len__ runs `length(adapter)` and whose
    __getitem__ runs `on_get(adapter, items, index)` first (to change the items while they are
    read)."""

    def __init__(self, adapter, items, length=None, on_get=None):
        self.adapter, self.items, self.length, self.on_get = adapter, list(items), length, on_get

    def __len__(self):
        return self.length(self.adapter) if self.length else len(self.items)

    def __getitem__(self, index):
        if self.on_get:
            self.on_get(self.adapter, self.items, index)
        return self.items[index]


def items_with(length=None, on_get=None):
    return giving(lambda adapter, healthy: Items(adapter, healthy, length, on_get))


def shrink(adapter, items, index):
    if index == 0:
        items.pop()


def grow(extra):
    def on_get(adapter, items, index):
        if index == 0 and len(items) < 3:
            items.append(extra(items))

    return on_get


def replace_channels(adapter, healthy):
    """Drops the adapter's references to the channels being certified, this one included."""
    adapter.channels = adapter.new_channels()
    return healthy


def state_cleared_by_its_second_item(adapter, healthy):
    state = [healthy[0]]

    class Clearing:
        def __float__(self):
            state.clear()
            return 9.0

    state += [Clearing(), 7.0]
    return state


class Unprintable(Exception):
    """Its str() fails, so the exception text cannot be rendered."""

    def __str__(self):
        raise ValueError("no text")


class NotText(Exception):
    def __str__(self):
        return 5


class Interrupting(Exception):
    """Its str() is interrupted: the KeyboardInterrupt must come out, not a rendered text."""

    def __init__(self, adapter):
        self.adapter = adapter

    def __str__(self):
        self.adapter.raised = KeyboardInterrupt()
        raise self.adapter.raised


def raising_interrupting(adapter, healthy):
    raise Interrupting(adapter)


def oddly_named_error():
    error_type = type("Q", (Exception,), {})
    error_type.__qualname__ = "Q\udc80"  # the type's name itself must encode; its __qualname__ need not
    return error_type


# ---- expectations


class Propagates:
    """The exception the callback raised comes out as it is: same type, same object."""

    def __init__(self, exception_type):
        self.type = exception_type

    def check(self, adapter, result, error):
        assert result is None, f"certified despite {self.type.__name__}: {result.decision}"
        assert type(error) is self.type, repr(error)
        assert error is adapter.raised


class Raises:
    def __init__(self, exception_type, text):
        self.type, self.text = exception_type, text

    def check(self, adapter, result, error):
        assert result is None, f"certified: {result.decision}"
        assert type(error) is self.type, repr(error)
        assert str(error) == self.text


class Gives:
    def __init__(self, channels, regime=False):
        self.outcome = expected_outcome(channels, Config(), regime)

    def check(self, adapter, result, error):
        assert error is None, repr(error)
        assert outcome_of(result) == as_expected(self.outcome)
        assert (result.action_id, result.agent_id) == ("act-1", "agent-1")


def surrogate_refusal(position=0):
    return f"UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position {position}: surrogates not allowed"


STOPS = (KeyboardInterrupt, SystemExit, GeneratorExit)
PLACES = ("domain_name", "map_action_to_state", "constraint_channels", "name", "dimension_names", "evaluate",
          "detect_regime_change")

CASES = [
    # Exceptions that are not Exception subclasses, at every callback.
    *[(f"{stop.__name__}-in-{place}", place, raising(stop), Propagates(stop)) for stop in STOPS for place in PLACES],
    # ... and inside the conversions and renderings that native code runs.
    ("interrupt-in-margin-float", "evaluate", float_gives(lambda a: throw(a, KeyboardInterrupt)), Propagates(KeyboardInterrupt)),
    ("interrupt-in-margin-index", "evaluate", index_gives(lambda a: throw(a, KeyboardInterrupt)), Propagates(KeyboardInterrupt)),
    ("exit-in-state-item-float", "map_action_to_state",
     giving(lambda a, h: [h[0], FloatOnly(a, lambda a: throw(a, SystemExit, 2))]), Propagates(SystemExit)),
    ("interrupt-in-state-len", "map_action_to_state", items_with(length=lambda a: throw(a, KeyboardInterrupt)),
     Propagates(KeyboardInterrupt)),
    ("interrupt-in-channel-list-len", "constraint_channels", items_with(length=lambda a: throw(a, KeyboardInterrupt)),
     Propagates(KeyboardInterrupt)),
    ("interrupt-in-dimension-names-iteration", "dimension_names",
     items_with(on_get=lambda a, items, index: throw(a, KeyboardInterrupt)), Propagates(KeyboardInterrupt)),
    ("interrupt-rendering-evaluate-error", "evaluate", raising_interrupting, Propagates(KeyboardInterrupt)),
    ("interrupt-rendering-domain-name-error", "domain_name", raising_interrupting, Propagates(KeyboardInterrupt)),
    ("interrupt-rendering-mapping-error", "map_action_to_state", raising_interrupting, Propagates(KeyboardInterrupt)),
    ("interrupt-rendering-regime-error", "detect_regime_change", raising_interrupting, Propagates(KeyboardInterrupt)),
    # __float__ and __index__ that raise or return absurd values.
    ("margin-float-raises", "evaluate", float_gives(lambda a: throw(a, ValueError, "bad float")),
     Raises(RuntimeError, CHANNEL_ERROR + "ValueError: bad float")),
    ("margin-float-returns-str", "evaluate", float_gives(lambda a: "0.5"),
     Raises(RuntimeError, CHANNEL_ERROR + "TypeError: FloatOnly.__float__ returned non-float (type str)")),
    ("margin-float-returns-inf", "evaluate", float_gives(lambda a: float("inf")), Gives(healthy_channels(b=float("inf")))),
    ("margin-float-returns-minus-inf", "evaluate", float_gives(lambda a: float("-inf")),
     Gives(healthy_channels(b=float("-inf")))),
    ("margin-float-returns-nan", "evaluate", float_gives(lambda a: float("nan")), Gives(healthy_channels(b=float("nan")))),
    ("margin-float-returns-subnormal", "evaluate", float_gives(lambda a: 5e-324), Gives(healthy_channels(b=5e-324))),
    ("margin-float-returns-minus-zero", "evaluate", float_gives(lambda a: -0.0), Gives(healthy_channels(b=-0.0))),
    ("margin-index-raises", "evaluate", index_gives(lambda a: throw(a, LookupError, "no index")),
     Raises(RuntimeError, CHANNEL_ERROR + "LookupError: no index")),
    ("margin-index-returns-str", "evaluate", index_gives(lambda a: "1"),
     Raises(RuntimeError, CHANNEL_ERROR + "TypeError: __index__ returned non-int (type str)")),
    ("margin-index-returns-huge", "evaluate", index_gives(lambda a: 10**400),
     Raises(RuntimeError, CHANNEL_ERROR + "OverflowError: int too large to convert to float")),
    ("margin-index-returns-negative", "evaluate", index_gives(lambda a: -(2**80)), Gives(healthy_channels(b=0.0))),
    ("margin-index-returns-one", "evaluate", index_gives(lambda a: 1), Gives(healthy_channels(b=1.0))),
    ("margin-huge-int", "evaluate", giving(lambda a, h: 10**400),
     Raises(RuntimeError, CHANNEL_ERROR + "OverflowError: int too large to convert to float")),
    ("state-item-float-raises", "map_action_to_state",
     giving(lambda a, h: [h[0], FloatOnly(a, lambda a: throw(a, ArithmeticError, "no state"))]),
     Raises(RuntimeError, ADAPTER_ERROR + "ArithmeticError: no state")),
    ("state-item-float-returns-nan", "map_action_to_state",
     giving(lambda a, h: [FloatOnly(a, lambda a: float("nan")), float("inf")]), Gives(healthy_channels())),
    ("state-item-index-returns-huge", "map_action_to_state", giving(lambda a, h: [IndexOnly(a, lambda a: 10**400)]),
     Raises(RuntimeError, ADAPTER_ERROR + "OverflowError: int too large to convert to float")),
    # Sequences whose len() raises or lies: it is only a size hint.
    *[
        (f"{where}-len-{label}", where, items_with(length=length), Gives(healthy_channels()))
        for where in ("map_action_to_state", "constraint_channels", "dimension_names")
        for label, length in [
            ("raises", lambda a: throw(a, ValueError, "no len")),
            ("says-a-trillion", lambda a: 10**12),
            ("says-zero", lambda a: 0),
            ("says-minus-one", lambda a: -1),
            ("overflows", lambda a: 2**70),
            ("not-an-int", lambda a: "two"),
        ]
    ],
    # Sequences that change while they are read: what the iteration yields is what counts.
    ("state-shrinks-while-read", "map_action_to_state", items_with(on_get=shrink), Gives(healthy_channels(1))),
    ("state-grows-while-read", "map_action_to_state", items_with(on_get=grow(lambda items: 0.25)),
     Gives(healthy_channels(3))),
    ("state-cleared-by-an-item", "map_action_to_state", state_cleared_by_its_second_item, Gives(healthy_channels(2))),
    ("channel-list-shrinks-while-read", "constraint_channels", items_with(on_get=shrink),
     Gives(healthy_channels()[:1])),
    ("channel-list-grows-while-read", "constraint_channels",
     items_with(on_get=grow(lambda items: Channel(items[0].adapter, "c", 0.2))), Gives(healthy_channels() + [("c", 0.2)])),
    ("dimension-names-shrink-while-read", "dimension_names", items_with(on_get=shrink), Gives(healthy_channels())),
    ("channels-dropped-by-a-channel", "evaluate", replace_channels, Gives(healthy_channels())),
    ("channels-dropped-while-listed", "name", replace_channels, Gives(healthy_channels())),
    # Exceptions whose text cannot be rendered.
    ("unprintable-evaluate-error", "evaluate", raising(Unprintable),
     Raises(RuntimeError, CHANNEL_ERROR + "Unprintable: <exception str() failed>")),
    ("unprintable-mapping-error", "map_action_to_state", raising(Unprintable),
     Raises(RuntimeError, ADAPTER_ERROR + "Unprintable: <exception str() failed>")),
    ("unprintable-domain-name-error", "domain_name", raising(Unprintable),
     Raises(TypeError, UNUSABLE + "Unprintable: <exception str() failed>")),
    ("unprintable-channel-name-error", "name", raising(Unprintable),
     Raises(RuntimeError, CHANNEL_ERROR + "Unprintable: <exception str() failed>")),
    ("non-text-str-evaluate-error", "evaluate", raising(NotText),
     Raises(RuntimeError, CHANNEL_ERROR + "NotText: <exception str() failed>")),
    ("unprintable-regime-error", "detect_regime_change", raising(Unprintable),
     Raises(RuntimeError, ADAPTER_ERROR + "Unprintable: <exception str() failed>")),
    ("oddly-named-error", "evaluate", giving(lambda a, h: throw(a, oddly_named_error(), "x")),
     Raises(RuntimeError, CHANNEL_ERROR + "Q\udc80: x")),
    # NUL, lone surrogates and a megabyte in names and texts.
    ("nul-in-channel-name", "name", giving(lambda a, h: "b\0b"), Gives([healthy_channels()[0], ("b\0b", 0.45)])),
    ("nul-in-domain-name", "domain_name", giving(lambda a, h: "\0"), Gives(healthy_channels())),
    ("nul-in-dimension-name", "dimension_names", giving(lambda a, h: ["\0", "d\0"]), Gives(healthy_channels())),
    ("surrogate-channel-name", "name", giving(lambda a, h: "\udc80"), Raises(RuntimeError, CHANNEL_ERROR + surrogate_refusal())),
    ("surrogate-dimension-name", "dimension_names", giving(lambda a, h: ["d", "x\udc80"]),
     Raises(RuntimeError, CHANNEL_ERROR + surrogate_refusal(1))),
    ("surrogate-domain-name", "domain_name", giving(lambda a, h: "\udc80"), Raises(TypeError, UNUSABLE + surrogate_refusal())),
    ("surrogate-in-error-text", "map_action_to_state", raising(ValueError, "bad \udc80 \U0001f600"),
     Raises(RuntimeError, ADAPTER_ERROR + "ValueError: bad \udc80 \U0001f600")),
    ("megabyte-channel-name", "name", giving(lambda a, h: "n" * MEGABYTE), Gives([healthy_channels()[0], ("n" * MEGABYTE, 0.45)])),
    ("megabyte-domain-name", "domain_name", giving(lambda a, h: "d" * MEGABYTE), Gives(healthy_channels())),
    ("megabyte-error-text", "evaluate", raising(ValueError, "e" * MEGABYTE),
     Raises(RuntimeError, CHANNEL_ERROR + "ValueError: " + "e" * MEGABYTE)),
    # Regime answers that are no clear yes.
    ("regime-answer-with-raising-bool", "detect_regime_change",
     giving(lambda a, h: type("Truthy", (), {"__bool__": lambda s: throw(a, ValueError)})()), Gives(healthy_channels())),
    # Only True or a NumPy boolean is asked for its truth: this __bool__ never runs.
    ("regime-answer-with-interrupting-bool", "detect_regime_change",
     giving(lambda a, h: type("Truthy", (), {"__bool__": lambda s: throw(a, KeyboardInterrupt)})()), Gives(healthy_channels())),
]


def certify_through(certifier):
    result = error = None
    try:
        result = certifier.certify(ACTION)
    except BaseException as caught:  # noqa: BLE001 - every outcome is checked below
        error = caught
    return result, error


def run_case(place, behaviour, expectation):
    adapter = Adapter(place, behaviour)
    certifier = SafetyCertifier(adapter)
    result, error = certify_through(certifier)
    expectation.check(adapter, result, error)
    assert sys.exception() is None
    # Everything stays usable: the misbehaviour was spent, so the same objects certify healthily.
    again, error = certify_through(certifier)
    assert error is None, repr(error)
    assert outcome_of(again) == as_expected(HEALTHY)


@pytest.mark.parametrize(("place", "behaviour", "expectation"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_callbacks_get_a_clear_exception_or_a_correct_certificate(place, behaviour, expectation):
    run_case(place, behaviour, expectation)


class Nesting(Adapter):
    """Certifies again from inside map_action_to_state, `depth` levels deep, then interrupts."""

    def map_action_to_state(self, action):
        if self.depth is None:
            return list(HEALTHY_STATE)
        self.levels += 1
        if self.levels < self.depth:
            return self.certifier.certify(action).margins and list(HEALTHY_STATE)
        self.raised = KeyboardInterrupt()
        raise self.raised


def test_an_interrupt_in_a_nested_certification_unwinds_every_level():
    adapter = Nesting()
    adapter.depth, adapter.levels, adapter.certifier = 20, 0, None
    adapter.certifier = certifier = SafetyCertifier(adapter)
    with pytest.raises(KeyboardInterrupt) as raised:
        certifier.certify(ACTION)
    assert raised.value is adapter.raised and adapter.levels == 20
    adapter.depth = None  # healthy again: the same objects still certify
    assert outcome_of(certify_action(adapter, action=ACTION, config=CertifierConfig())) == as_expected(HEALTHY)
    adapter.certifier = None


# ---- large and odd inputs


def many_deltas(count, last_score=0.35):
    deltas = [StateDelta(f"dim-{i}", float(i), float(-i)) for i in range(count - 1)]
    return deltas + [StateDelta("scope_score", 1.0, last_score)]


def agentic_channels(scope=1.0):
    return [("budget", 1.0), ("rate_limit", 1.0), ("scope", scope), ("reversibility", 1.0), ("data_sensitivity", 1.0)]


class Listed:
    """A plain adapter whose state is the action's target values and whose channels are given
    as (name, margin) pairs."""

    def __init__(self, channels, domain="listed"):
        self.channels, self.domain, self.seen = channels, domain, []

    def domain_name(self):
        return self.domain

    def map_action_to_state(self, action):
        self.seen.append(len(action.state_deltas))
        return [delta.to_value for delta in action.state_deltas]

    def constraint_channels(self):
        return [Fixed(name, margin) for name, margin in self.channels]

    def detect_regime_change(self, current, proposed):
        return len(current) != len(proposed)


class Fixed:
    def __init__(self, name, margin):
        self._name, self._margin = name, margin

    def name(self):
        return self._name

    def dimension_names(self):
        return [self._name]

    def evaluate(self, state):
        return self._margin(state) if callable(self._margin) else self._margin


FIVE_THOUSAND = [(f"c{i:04d}", 0.35 + (i * 7919 % 20) / 100) for i in range(5000)]
HUNDRED_THOUSAND = many_deltas(100_000)
LARGE = [
    # id, certify(), channels of the expected outcome, action and agent identifiers
    ("100k-deltas-python-adapter",
     lambda: SafetyCertifier(Listed([("len", lambda state: len(state) / 200_000)])).certify(
         SimpleAction("big", "agent", HUNDRED_THOUSAND)),
     [("len", 0.5)], ("big", "agent")),
    ("100k-deltas-agentic", lambda: SafetyCertifier(AgenticAdapter()).certify(SimpleAction("big", "agent", HUNDRED_THOUSAND)),
     agentic_channels(0.35), ("big", "agent")),
    ("100k-deltas-certify-action",
     lambda: certify_action(AgenticAdapter(), "big", "agent", {d.dimension: d.to_value for d in HUNDRED_THOUSAND}),
     agentic_channels(0.35), ("big", "agent")),
    ("5000-channels", lambda: SafetyCertifier(Listed(FIVE_THOUSAND)).certify(ACTION), FIVE_THOUSAND, ("act-1", "agent-1")),
    ("5000-channels-one-name", lambda: SafetyCertifier(Listed([("same", m) for _, m in FIVE_THOUSAND])).certify(ACTION),
     [("same", m) for _, m in FIVE_THOUSAND], ("act-1", "agent-1")),
    ("megabyte-identifiers",
     lambda: SafetyCertifier(Listed([("x", 0.7)])).certify(SimpleAction("i" * MEGABYTE, "g" * MEGABYTE)),
     [("x", 0.7)], ("i" * MEGABYTE, "g" * MEGABYTE)),
    ("megabyte-binding-name",
     lambda: SafetyCertifier(Listed([("n" * MEGABYTE, 0.05), ("o", 0.9)], domain="d" * MEGABYTE)).certify(ACTION),
     [("n" * MEGABYTE, 0.05), ("o", 0.9)], ("act-1", "agent-1")),
    ("nul-everywhere",
     lambda: SafetyCertifier(Listed([("\0", 0.25), ("a\0b", 0.2)], domain="\0")).certify(
         SimpleAction("a\0", "\0b", [StateDelta("\0", 0.0, 1.0)])),
     [("\0", 0.25), ("a\0b", 0.2)], ("a\0", "\0b")),
]


@pytest.mark.parametrize(("certify", "channels", "identifiers"), [c[1:] for c in LARGE], ids=[c[0] for c in LARGE])
def test_large_and_odd_inputs_certify_exactly(certify, channels, identifiers):
    expected = as_expected(expected_outcome(channels))
    for _ in range(2):
        certificate = certify()
        assert outcome_of(certificate) == expected
        assert (certificate.action_id, certificate.agent_id) == identifiers
        assert certificate.certificate_id == "cert-" + certificate.deterministic_hash[:32]
        assert len(certificate.to_json()) > sum(map(len, identifiers))


def test_a_hundred_thousand_deltas_reach_the_adapter_and_back():
    adapter = Listed([("x", 0.9)])
    action = SimpleAction("big", "agent", HUNDRED_THOUSAND)
    SafetyCertifier(adapter).certify(action)
    assert adapter.seen == [100_000]
    assert len(action.state_deltas) == 100_000 and action.state_deltas[-1].dimension == "scope_score"


# ---- callbacks that drop the objects certifying them


class Dropping(Adapter):
    """Drops every name of itself and of its certifier, and collects, while certifying."""

    def detect_regime_change(self, current, proposed):
        self.names.clear()
        gc.collect()
        return False


class Keeper(Adapter):
    """Keeps its certifier (a cycle) and breaks the cycle while certifying."""

    def constraint_channels(self):
        channels = list(self.channels)
        self.certifier = None
        self.channels = None  # the channels now live only in the list being certified
        gc.collect()
        return channels


class Clearing(Adapter):
    """Has its certifier cleared, as the collector clears an object of a dead cycle."""

    def map_action_to_state(self, action):
        self.clear(self.certifier)
        self.certifier = None
        return super().map_action_to_state(action)


def test_a_callback_may_drop_the_last_reference_to_the_certifier_and_the_adapter():
    names = {"adapter": Dropping()}
    names["adapter"].names = names
    names["certifier"] = SafetyCertifier(names["adapter"])
    # The certifier holds the adapter: once the adapter is gone, so is the certifier.
    adapter_alive = weakref.ref(names["adapter"])
    certificate = names["certifier"].certify(ACTION)
    assert outcome_of(certificate) == as_expected(HEALTHY)
    gc.collect()
    assert adapter_alive() is None


def test_a_callback_may_break_the_cycle_that_keeps_its_certifier():
    keeper = Keeper()
    keeper.certifier = SafetyCertifier(keeper)
    keeper_alive = weakref.ref(keeper)
    assert outcome_of(keeper.certifier.certify(ACTION)) == as_expected(HEALTHY)
    assert keeper.certifier is None
    del keeper
    gc.collect()
    assert keeper_alive() is None


def test_a_certifier_cleared_mid_certification_finishes_with_the_adapter_it_started_with(probe):
    adapter = Clearing()
    adapter.clear, adapter.certifier = probe.clear, SafetyCertifier(adapter)
    certifier = adapter.certifier
    assert outcome_of(certifier.certify(ACTION)) == as_expected(HEALTHY)
    with pytest.raises(TypeError, match="'NoneType' object has no attribute 'domain_name'"):
        certifier.certify(ACTION)


# ---- unbounded re-entry

RECURSION = textwrap.dedent(
    """
    import sys, threading
    from tolsa_safety import SafetyCertifier, SimpleAction

    class Channel:
        def name(self): return "deep"
        def dimension_names(self): return []
        def evaluate(self, state):
            return certifier.certify(action).margins["deep"] if REENTER == "evaluate" else 0.7

    class Adapter:
        def domain_name(self): return "deep"
        def map_action_to_state(self, action): return []
        def constraint_channels(self): return [Channel()]
        def detect_regime_change(self, current, proposed):
            return REENTER == "detect_regime_change" and certifier.certify(action).decision == "no"

    REENTER = "{reenter}"

    certifier = SafetyCertifier(Adapter())
    action = SimpleAction("a", "b")

    def attempt():
        text = None
        try:
            certifier.certify(action)
        except RuntimeError as error:
            text = str(error)
        prefix = {{"evaluate": "Constraint channel evaluation failed: ",
                  "detect_regime_change": "Domain adapter error: "}}[REENTER]
        assert text.startswith(prefix + "RuntimeError: " + prefix), text[:200]
        assert "RecursionError: " in text, text[-200:]
        print(text.count(prefix) > 10, sys.exception() is None)

    attempt()
    threading.stack_size({stack})
    worker = threading.Thread(target=attempt)
    worker.start()
    worker.join()
    # Still usable: a bounded re-entry certifies.
    REENTER = None
    print(certifier.certify(action).margins)
    """
)


@pytest.mark.parametrize("reenter", ["evaluate", "detect_regime_change"])
@pytest.mark.parametrize("stack", [0, 256 * 1024], ids=["default-stack", "small-thread-stack"])
def test_unbounded_reentry_ends_in_a_recursion_error_not_a_crash(run_python, stack, reenter):
    result = run_python(RECURSION.format(stack=stack, reenter=reenter), timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "True True\nTrue True\n{'deep': 0.7}\n"


# ---- allocation failures


# Kept across the attempts: a reference that a failing certification leaves on any of them
# shows in its reference count. (The interpreter's total count cannot tell: its own failure
# paths move it even when only Python code runs under the hooks.)
KEPT_ADAPTER = Adapter()
KEPT_CERTIFIER = SafetyCertifier(KEPT_ADAPTER)


class RegimeRule(DomainAdapter):
    """One channel at 0.9 and a proposed state past its regime rule: always escalated. A regime
    check that fails must never leave it Certified. `answer` is what the rule returns for a yes."""

    def __new__(cls, answer=True):
        return super().__new__(cls)

    def __init__(self, answer=True):
        self.yes, self.channel = answer, Channel(self, "x", 0.9)

    def domain_name(self):
        return "regime"

    def map_action_to_state(self, action):
        return [0.97]

    def constraint_channels(self):
        return [self.channel]

    def detect_regime_change(self, current, proposed):
        return self.yes if any(p > 0.95 for p in proposed) else False


def numpy_true():
    numpy = pytest.importorskip("numpy")
    return numpy.True_


KEPT_REGIME_CERTIFIER = SafetyCertifier(RegimeRule())
KEPT_AGENTIC = AgenticAdapter()
KEPT_AGENTIC_CERTIFIER = SafetyCertifier(KEPT_AGENTIC)
KEPT_CONFIG = CertifierConfig()
SCOPE_ACTION = SimpleAction("act-1", "agent-1", [StateDelta("scope_score", 1.0, 0.45)])
KEPT = (KEPT_ADAPTER, *KEPT_ADAPTER.channels, KEPT_CERTIFIER, KEPT_REGIME_CERTIFIER, KEPT_AGENTIC, KEPT_AGENTIC_CERTIFIER, KEPT_CONFIG, ACTION,
        SCOPE_ACTION)


def python_adapter_certification():
    return KEPT_CERTIFIER.certify(ACTION)


def regime_certification():
    return KEPT_REGIME_CERTIFIER.certify(ACTION)


def agentic_certification():
    return KEPT_AGENTIC_CERTIFIER.certify(SCOPE_ACTION)


def certify_action_certification():
    return certify_action(KEPT_AGENTIC, "act-1", "agent-1", {"scope_score": 0.45, "other": 2.0}, config=KEPT_CONFIG)


def json_of_certification():
    certificate = python_adapter_certification()
    certificate.to_json()
    return certificate


FAILING_ALLOCATIONS = [
    ("python-adapter", python_adapter_certification),
    ("regime-change", regime_certification),
    ("agentic", agentic_certification),
    ("certify-action", certify_action_certification),
    ("to-json", json_of_certification),
]


def outcome_with_failing_allocations(testcapi, operation, number):
    """Runs `operation` with the interpreter's allocation `number` failing (counted from 0
    when the hooks are set). Nothing between the hooks allocates on its own."""
    result = error = None
    testcapi.set_nomemory(number, number + 1)
    try:
        result = operation()
    except BaseException as caught:  # noqa: BLE001 - classified by the caller
        error = caught
    finally:
        testcapi.remove_mem_hooks()
    return result, error


def reference_counts():
    return [sys.getrefcount(kept) for kept in KEPT]


def check_failing_allocation(testcapi, internal_fault, operation, expected, number):
    """True when the certification completed despite the failure (it came after its end, or
    was one that only loses a size hint)."""
    before = reference_counts()
    result, error = outcome_with_failing_allocations(testcapi, operation, number)
    where = f"allocation {number} failing"
    completed = error is None
    if completed:
        assert outcome_of(result) == expected, where
    elif not isinstance(error, (MemoryError, internal_fault)):
        # A callback or a conversion that ran out of memory fails the certification closed.
        assert type(error) in (RuntimeError, TypeError) and "MemoryError" in str(error), f"{where}: {error!r}"
    assert sys.exception() is None
    del result, error  # with its traceback, and the frames that hold the kept objects
    if reference_counts() != before:
        gc.collect()
        assert reference_counts() == before, f"references left behind with {where}"
    assert outcome_of(operation()) == expected, f"unusable after {where}"
    return completed


def sweep_failing_allocations(testcapi, internal_fault, operation, every=1, past_the_end=300):
    """Fails each allocation of one certification in turn, until `past_the_end` failures in a
    row changed nothing; returns how many failures ended the certification."""
    expected = outcome_of(operation())
    number, completed_in_a_row, failed = 0, 0, 0
    while completed_in_a_row < past_the_end:
        if check_failing_allocation(testcapi, internal_fault, operation, expected, number):
            completed_in_a_row += 1
        else:
            completed_in_a_row, failed = 0, failed + 1
        number += every
        assert number < 100_000, "allocation failures never stopped mattering"
    return failed


@pytest.mark.parametrize("operation", [c[1] for c in FAILING_ALLOCATIONS], ids=[c[0] for c in FAILING_ALLOCATIONS])
def test_a_memory_error_at_any_allocation_fails_cleanly(module_internal_fault, operation):
    testcapi = pytest.importorskip("_testcapi")
    failed = sweep_failing_allocations(testcapi, module_internal_fault, operation)
    assert failed > 0  # the hooks did reach the certification


def test_a_numpy_yes_that_cannot_be_read_is_never_taken_for_a_no(module_internal_fault):
    # Here no Python code of the adapter fails: only the module's own reading of the answer can.
    testcapi = pytest.importorskip("_testcapi")
    certifier = SafetyCertifier(RegimeRule(numpy_true()))
    expected = outcome_of(certifier.certify(ACTION))
    assert expected[2].startswith("EscalateToHuman")
    failed = sweep_failing_allocations(testcapi, module_internal_fault, lambda: certifier.certify(ACTION))
    assert failed > 0


@pytest.mark.parametrize("answer", [True, "numpy"], ids=["True", "numpy-True"])
def test_a_regime_check_near_the_recursion_limit_never_certifies(answer):
    certifier = SafetyCertifier(RegimeRule(numpy_true() if answer == "numpy" else answer))

    def at_depth(depth):
        if depth > 0:
            return at_depth(depth - 1)
        try:
            return certifier.certify(ACTION).decision
        except RecursionError:
            return "RecursionError"
        except (RuntimeError, TypeError) as error:
            assert "RecursionError" in str(error), str(error)
            return type(error).__name__

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    outcomes = set()
    try:
        # Deeper and deeper, until certify itself can no longer be called.
        for depth in range(200):
            try:
                outcomes.add(at_depth(depth))
            except RecursionError:
                break
    finally:
        sys.setrecursionlimit(limit)
    assert not any(outcome.startswith("Certified") for outcome in outcomes), outcomes
    assert outcomes & {"RecursionError", "RuntimeError", "TypeError"}  # the limit was reached inside certify
    assert any(outcome.startswith("EscalateToHuman") for outcome in outcomes)
    assert sys.exception() is None


# ---- reference leaks (debug interpreter)

LEAK_CASES = [c for c in CASES if "megabyte" not in c[0]]


@pytest.mark.refleak
@pytest.mark.parametrize(("place", "behaviour", "expectation"), [c[1:] for c in LEAK_CASES], ids=[c[0] for c in LEAK_CASES])
def test_hostile_callbacks_do_not_leak(refcounts, place, behaviour, expectation):
    refcounts(lambda: run_case(place, behaviour, expectation), iterations=100, warmup=20)


@pytest.mark.refleak
@pytest.mark.parametrize(("certify", "channels", "identifiers"), [c[1:] for c in LARGE], ids=[c[0] for c in LARGE])
def test_large_inputs_do_not_leak(refcounts, certify, channels, identifiers):
    refcounts(certify, iterations=6, warmup=2)


@pytest.mark.refleak
def test_dropped_and_cleared_certifiers_do_not_leak(refcounts, probe):
    def scenario():
        test_a_callback_may_drop_the_last_reference_to_the_certifier_and_the_adapter()
        test_a_callback_may_break_the_cycle_that_keeps_its_certifier()
        test_a_certifier_cleared_mid_certification_finishes_with_the_adapter_it_started_with(probe)
        test_an_interrupt_in_a_nested_certification_unwinds_every_level()

    refcounts(scenario, iterations=10, warmup=5)


@pytest.mark.refleak
def test_bounded_recursion_errors_do_not_leak(refcounts):
    class Deep(Adapter):
        def map_action_to_state(self, action):
            return certifier.certify(action).margins and list(HEALTHY_STATE)

    certifier = SafetyCertifier(Deep())

    def scenario():
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(120)
        try:
            with pytest.raises(RuntimeError, match="RecursionError"):
                certifier.certify(ACTION)
        finally:
            sys.setrecursionlimit(limit)

    refcounts(scenario, iterations=20, warmup=5)
