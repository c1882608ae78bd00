"""Reference-leak checks of certification from Python, run under the debug interpreter: the
adapter, the certifier, every certificate read and every failure path give back what they take."""

import pytest
from helpers import expect, fresh

from tolsa_safety import (
    AgenticAdapter,
    CertifierConfig,
    SafetyCertificate,
    SafetyCertifier,
    SimpleAction,
    StateDelta,
)

pytestmark = pytest.mark.refleak


class Unfinished:
    def domain_name(self):
        raise NotImplementedError(fresh("Subclasses must implement domain_name()"))


class NamesAnInt:
    def domain_name(self):
        return 7


class Named:
    def domain_name(self):
        return fresh("custom")


class SurrogateText:
    # The refusal's text passes through native code with its lone surrogate.
    def domain_name(self):
        raise ValueError(fresh("x\udc80y"))


class Keeper:
    # An adapter object that keeps its own certifier: a cycle only the collector frees.
    def __init__(self):
        self.certifier = SafetyCertifier(self)


def use_the_adapter():
    adapter = AgenticAdapter(200, 10)
    adapter.record_spend(50)
    adapter.record_spend(amount=1.5)
    adapter.record_action()
    adapter.reset_rate_window()
    adapter.budget_utilization()
    expect(TypeError, AgenticAdapter, budget_limit=None)
    expect(TypeError, adapter.record_spend, fresh("x"))
    expect(TypeError, adapter.record_spend)
    expect(TypeError, adapter.record_action, 1)


def certify_every_decision():
    adapter = AgenticAdapter()
    certifier = SafetyCertifier(adapter, CertifierConfig())
    for score in (1.0, 0.55, 0.45, 0.3, 0.05):
        action = SimpleAction(fresh("a"), fresh("b"), [StateDelta("scope_score", 1.0, score)])
        certifier.certify(action)
        certifier.certify(action=action)
    adapter.record_spend(95.0)
    certifier.certify(SimpleAction(fresh("a"), fresh("b")))


def read_every_attribute():
    certifier = SafetyCertifier(AgenticAdapter())
    certificate = certifier.certify(SimpleAction(fresh("a\"\t"), fresh("b"), [StateDelta("scope_score", 1.0, 0.05)]))
    certificate.certificate_id, certificate.action_id, certificate.agent_id
    certificate.decision, certificate.zone, certificate.margins
    certificate.binding_constraint, certificate.drift_budget, certificate.deterministic_hash
    repr(certificate), str(certificate), certificate.to_json()
    certifier.config, repr(certifier)
    expect(AttributeError, setattr, certificate, "zone", fresh("Safe"))
    expect(AttributeError, delattr, certificate, "margins")
    expect(AttributeError, setattr, certifier, "config", CertifierConfig())
    expect(TypeError, SafetyCertificate, fresh("x"))
    expect(TypeError, certificate.to_json, 1)


def fail_certifying():
    action = SimpleAction(fresh("a"), fresh("b"))
    expect(TypeError, SafetyCertifier)
    expect(TypeError, SafetyCertifier, AgenticAdapter(), 5)
    expect(TypeError, SafetyCertifier(AgenticAdapter()).certify, StateDelta(fresh("x")))
    expect(TypeError, SafetyCertifier(AgenticAdapter()).certify)
    for adapter in (Unfinished(), NamesAnInt(), SurrogateText(), 42, object()):
        expect(TypeError, SafetyCertifier(adapter).certify, action)
    # Named answers domain_name() but has no map_action_to_state: a domain adapter error.
    expect(RuntimeError, SafetyCertifier(Named()).certify, action)


def free_cycles_and_chains():
    Keeper()
    keeper = Keeper()
    expect(TypeError, keeper.certifier.certify, SimpleAction(fresh("a"), fresh("b")))
    chain = AgenticAdapter()
    for _ in range(50):
        chain = SafetyCertifier(chain)
    repr(chain)


@pytest.mark.parametrize(
    "scenario",
    [use_the_adapter, certify_every_decision, read_every_attribute, fail_certifying,
     free_cycles_and_chains],
    ids=lambda f: f.__name__,
)
def test_certification_does_not_leak(refcounts, scenario):
    refcounts(scenario)
