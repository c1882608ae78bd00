"""Reference-leak checks of certification through Python-defined adapters and channels, run
under the debug interpreter: every bridge path, successful or failing, gives back what it takes."""

import pytest
from helpers import expect, fresh

from tolsa_safety import ConstraintChannel, DomainAdapter, SafetyCertifier, SimpleAction, StateDelta, certify_action

pytestmark = pytest.mark.refleak


class Channel:
    def __init__(self, name, margin=0.8, dimensions=("d",)):
        self._name, self._margin, self._dimensions = name, margin, dimensions

    def name(self):
        return self._name() if callable(self._name) else fresh(self._name)

    def dimension_names(self):
        return self._dimensions() if callable(self._dimensions) else [fresh(d) for d in self._dimensions]

    def evaluate(self, state):
        return self._margin(state) if callable(self._margin) else self._margin


class Adapter:
    def __init__(self, channels, state=(0.5, 1), regime=False):
        self._channels, self._state, self._regime = channels, state, regime

    def domain_name(self):
        return fresh("domain")

    def map_action_to_state(self, action):
        return self._state(action) if callable(self._state) else list(self._state)

    def constraint_channels(self):
        return self._channels() if callable(self._channels) else list(self._channels)

    def detect_regime_change(self, current, proposed):
        return self._regime() if callable(self._regime) else self._regime


def boom(*args):
    raise ValueError(fresh("boom"))


def surrogate(*args):
    raise TypeError(fresh("bad \udc80"))


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def unprintable(*args):
    raise Unprintable()


class BadFloat:
    def __float__(self):
        raise TypeError(fresh("bad \udc80 float"))


class Sub(DomainAdapter):
    def domain_name(self):
        return fresh("sub")


ACTION = SimpleAction("a", "b", [StateDelta("x", 0.0, 1.0)])

SUCCEEDING = [
    Adapter([Channel("a", 0.9), Channel("b", 0.45)]),
    Adapter([Channel("a", 0.2), Channel("a", 2)], regime=True),
    Adapter((), state=()),
    Adapter([Channel("a", lambda state: sum(state))], state=lambda action: (len(action.state_deltas), 0.25)),
    Adapter([Channel("a", True)], regime=lambda: fresh("yes")),
]
FAILING = [
    (RuntimeError, Adapter([Channel("a", float("nan"))], regime=boom)),
    (RuntimeError, Adapter([Channel("a")], state=boom)),
    (RuntimeError, Adapter([Channel("a")], state=lambda action: fresh("0.5"))),
    (RuntimeError, Adapter([Channel("a")], state=lambda action: [1, BadFloat()])),
    (RuntimeError, Adapter(boom)),
    (RuntimeError, Adapter(lambda: fresh("abc"))),
    (RuntimeError, Adapter(lambda: (c for c in [Channel("a")]))),
    (RuntimeError, Adapter([Channel("a"), Channel(boom)])),
    (RuntimeError, Adapter([Channel("a"), Channel(lambda: 5)])),
    (RuntimeError, Adapter([Channel("a"), Channel("b", dimensions=lambda: fresh("dim"))])),
    (RuntimeError, Adapter([Channel("a"), Channel("b", dimensions=surrogate)])),
    (RuntimeError, Adapter([Channel("a", 0.9), Channel("b", boom)])),
    (RuntimeError, Adapter([Channel("a", unprintable)])),
    (RuntimeError, Adapter([Channel("a", BadFloat())])),
    (RuntimeError, Adapter([ConstraintChannel()])),
    (RuntimeError, Sub()),
    (TypeError, DomainAdapter()),
    (TypeError, type("Surrogate", (), {"domain_name": surrogate})()),
]


def certify_through_bridges():
    for adapter in SUCCEEDING:
        certifier = SafetyCertifier(adapter)
        certifier.certify(ACTION).to_json()
        certify_action(adapter, deltas={fresh("k"): 0.5})
        certify_action(adapter, action=ACTION)
    for error, adapter in FAILING:
        expect(error, SafetyCertifier(adapter).certify, ACTION)
        expect(error, certify_action, adapter, fresh("id"))


def fail_converting_certify_action_arguments():
    adapter = SUCCEEDING[0]
    expect(TypeError, certify_action)
    expect(TypeError, certify_action, adapter, **{fresh("nope"): 1})
    expect(TypeError, certify_action, adapter, deltas={1: 0.5})
    expect(TypeError, certify_action, adapter, deltas={fresh("k"): BadFloat()})
    expect(TypeError, certify_action, adapter, deltas=[fresh("k")])
    expect(TypeError, certify_action, adapter, safe_threshold=None)
    expect(TypeError, certify_action, adapter, action=fresh("x"))


def use_the_base_classes():
    adapter, channel = DomainAdapter(), ConstraintChannel()
    expect(NotImplementedError, adapter.domain_name)
    expect(NotImplementedError, adapter.constraint_channels)
    expect(NotImplementedError, adapter.map_action_to_state, fresh("x"))
    expect(NotImplementedError, adapter.detect_regime_change, [1.0], (2,))
    expect(TypeError, adapter.detect_regime_change, [1.0], fresh("x"))
    expect(NotImplementedError, channel.evaluate, _state=[0.5])
    expect(TypeError, channel.evaluate, [BadFloat()])
    expect(TypeError, DomainAdapter, 1)
    expect(TypeError, Sub, x=1)
    Sub().extra = fresh("attribute")


@pytest.mark.parametrize(
    "scenario",
    [certify_through_bridges, fail_converting_certify_action_arguments, use_the_base_classes],
)
def test_no_leak(refcounts, scenario):
    refcounts(scenario, iterations=40, warmup=10)
