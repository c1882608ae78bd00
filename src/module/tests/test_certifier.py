import pytest

from tolsa_safety import (
    AgenticAdapter,
    CertifierConfig,
    SafetyCertificate,
    SafetyCertifier,
    SimpleAction,
    StateDelta,
)

CLASS_DOC = "\n".join(
    [
        "A stateful safety certifier that holds a domain adapter and configuration.",
        "",
        "Create once, then call `certify()` repeatedly:",
        "",
        "```python",
        "from tolsa_safety import SafetyCertifier, AgenticAdapter, SimpleAction, StateDelta",
        "",
        "adapter = AgenticAdapter(budget_limit=100.0, rate_limit=50.0)",
        "certifier = SafetyCertifier(adapter)",
        "",
        'action = SimpleAction("act-1", "agent-1", [StateDelta("budget", 0.0, 50.0)])',
        "cert = certifier.certify(action)",
        "print(cert.decision)",
        "```",
    ]
)
CERTIFY_DOC = (
    "Certify a proposed action.\n\nArgs:\n    action: A SimpleAction instance describing the proposed action.\n\n"
    "Returns:\n    SafetyCertificate with the certification decision."
)


def test_class_surface():
    assert SafetyCertifier.__doc__ == CLASS_DOC
    assert SafetyCertifier.__text_signature__ == "(adapter, config=None)"
    assert SafetyCertifier.certify.__doc__ == CERTIFY_DOC
    assert SafetyCertifier.certify.__text_signature__ == "($self, action)"
    assert SafetyCertifier.config.__doc__ == "Get the current configuration."
    with pytest.raises(TypeError):
        type("Sub", (SafetyCertifier,), {})


def test_class_doc_example():
    adapter = AgenticAdapter(budget_limit=100.0, rate_limit=50.0)
    certifier = SafetyCertifier(adapter)
    cert = certifier.certify(SimpleAction("act-1", "agent-1", [StateDelta("budget", 0.0, 50.0)]))
    assert isinstance(cert, SafetyCertificate)
    assert (cert.decision, cert.zone, cert.binding_constraint) == ("Certified", "Safe", "budget")
    assert cert.drift_budget == 1.0 - 0.6
    assert cert.margins == {n: 1.0 for n in ("budget", "data_sensitivity", "rate_limit", "reversibility", "scope")}
    assert (cert.action_id, cert.agent_id) == ("act-1", "agent-1")


def test_adapter_changes_between_calls_are_seen_and_certify_changes_nothing():
    adapter = AgenticAdapter(budget_limit=100.0, rate_limit=10.0)
    certifier = SafetyCertifier(adapter)
    action = SimpleAction("a", "b")
    first = certifier.certify(action)
    again = certifier.certify(action)
    assert first.margins == again.margins
    assert adapter.budget_utilization() == 0.0
    adapter.record_spend(45.0)
    adapter.record_action()
    adapter.record_action()
    second = certifier.certify(action)
    assert second.margins["budget"] == pytest.approx(0.55)
    assert second.margins["rate_limit"] == pytest.approx(0.8)
    assert second.decision == "CertifiedWithWarning { warnings: [\"Minimum margin 0.5500 in caution zone\"] }"
    assert second.zone == "Caution"
    assert adapter.budget_utilization() == pytest.approx(0.45)
    assert certifier.certify(action).margins == second.margins


def test_spend_near_budget_is_a_regime_change():
    adapter = AgenticAdapter()
    adapter.record_spend(90.0)
    cert = SafetyCertifier(adapter).certify(SimpleAction("a", "b"))
    assert cert.decision == (
        'EscalateToHuman { reason: "Regime change detected (binding constraint: budget, margin: 0.1000)" }'
    )
    assert cert.zone == "Danger"


@pytest.mark.parametrize(
    "score, decision, zone",
    [
        (0.05, "Blocked { reason: \"Margin 0.0500 on 'scope' is at or below block threshold 0.10\" }", "Danger"),
        (0.3, "EscalateToHuman { reason: \"Margin 0.3000 on 'scope' requires human review (threshold: 0.30)\" }", "Danger"),
        (0.45, "CertifiedWithWarning { warnings: [\"Channel 'scope' margin 0.4500 below warning threshold\"] }", "Caution"),
        (0.61, "Certified", "Safe"),
    ],
)
def test_decisions_carry_their_whole_text(score, decision, zone):
    cert = SafetyCertifier(AgenticAdapter()).certify(SimpleAction("a", "b", [StateDelta("scope_score", 1.0, score)]))
    assert (cert.decision, cert.zone, cert.binding_constraint) == (decision, zone, "scope")


def test_config_is_copied_in_and_out():
    config = CertifierConfig(safe_threshold=0.9)
    certifier = SafetyCertifier(AgenticAdapter(), config)
    config.safe_threshold = 0.1
    assert certifier.config.safe_threshold == 0.9
    out = certifier.config
    out.safe_threshold = 0.2
    assert certifier.config.safe_threshold == 0.9
    assert certifier.config is not certifier.config
    cert = certifier.certify(SimpleAction("a", "b"))
    # Every margin is 1.0: certified against 0.9, not the default 0.6.
    assert (cert.decision, cert.zone) == ("Certified", "Safe")
    assert cert.drift_budget == 1.0 - 0.9
    with pytest.raises(AttributeError):
        certifier.config = CertifierConfig()


@pytest.mark.parametrize(
    "config, text",
    [
        (None, "SafetyCertifier(config=CertifierConfig(safe=0.6, caution=0.3, block=0.1, warning=0.5))"),
        (CertifierConfig(1.0, float("nan"), float("-inf"), 1e-7), "SafetyCertifier(config=CertifierConfig(safe=1, caution=NaN, block=-inf, warning=0.0000001))"),
    ],
)
def test_repr(config, text):
    assert repr(SafetyCertifier(AgenticAdapter(), config)) == text


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: SafetyCertifier(), TypeError, "SafetyCertifier.__new__() missing 1 required positional argument: 'adapter'"),
        (lambda: SafetyCertifier(AgenticAdapter(), 5), TypeError, "argument 'config': 'int' object cannot be converted to 'CertifierConfig'"),
        (lambda: SafetyCertifier(AgenticAdapter(), cfg=None), TypeError, "SafetyCertifier.__new__() got an unexpected keyword argument 'cfg'"),
        (lambda: SafetyCertifier(AgenticAdapter()).certify(), TypeError, "SafetyCertifier.certify() missing 1 required positional argument: 'action'"),
        (lambda: SafetyCertifier(AgenticAdapter()).certify(StateDelta("x")), TypeError, "argument 'action': 'StateDelta' object cannot be converted to 'SimpleAction'"),
        (lambda: SafetyCertifier(AgenticAdapter()).certify(SimpleAction("a", "b"), 1), TypeError, "SafetyCertifier.certify() takes 1 positional arguments but 2 were given"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_unusable_adapters_are_refused_at_certify_time():
    prefix = "Adapter must be an AgenticAdapter or a DomainAdapter subclass: "
    class Unfinished:
        def domain_name(self):
            raise NotImplementedError("Subclasses must implement domain_name()")

    certifier = SafetyCertifier(Unfinished())
    with pytest.raises(TypeError) as info:
        certifier.certify(SimpleAction("a", "b"))
    assert str(info.value) == prefix + "NotImplementedError: Subclasses must implement domain_name()"
    # The certifier stays usable after a refusal.
    with pytest.raises(TypeError):
        certifier.certify(SimpleAction("a", "b"))
    with pytest.raises(TypeError) as info:
        SafetyCertifier(42).certify(SimpleAction("a", "b"))
    assert str(info.value).startswith(prefix + "AttributeError: ")

    class NamesAnInt:
        def domain_name(self):
            return 7

    with pytest.raises(TypeError) as info:
        SafetyCertifier(NamesAnInt()).certify(SimpleAction("a", "b"))
    assert str(info.value).startswith(prefix + "TypeError: ")

    class BadStr(Exception):
        def __str__(self):
            raise ValueError

    class Raises:
        def domain_name(self):
            raise BadStr

    with pytest.raises(TypeError) as info:
        SafetyCertifier(Raises()).certify(SimpleAction("a", "b"))
    assert str(info.value) == prefix + BadStr.__qualname__ + ": <exception str() failed>"


def test_action_is_copied_at_the_call():
    adapter = AgenticAdapter()
    action = SimpleAction("a", "b", [StateDelta("scope_score", 1.0, 0.2)])
    certifier = SafetyCertifier(adapter)
    first = certifier.certify(action)
    action.state_deltas = []
    action.action_id = "renamed"
    second = certifier.certify(action)
    assert first.margins["scope"] == 0.2 and second.margins["scope"] == 1.0
    assert (first.action_id, second.action_id) == ("a", "renamed")


def test_refusal_text_keeps_lone_surrogates():
    class Surrogate:
        def domain_name(self):
            raise ValueError("x\udc80y")

    with pytest.raises(TypeError) as info:
        SafetyCertifier(Surrogate()).certify(SimpleAction("a", "b"))
    assert str(info.value) == "Adapter must be an AgenticAdapter or a DomainAdapter subclass: ValueError: x\udc80y"
