import hashlib
import json
import re

import pytest
from hypothesis import given, settings, strategies as st

from tolsa_safety import AgenticAdapter, SafetyCertificate, SafetyCertifier, SimpleAction, StateDelta


def certify(*deltas, action_id="act-1", agent_id="agent-1", adapter=None):
    certifier = SafetyCertifier(adapter if adapter is not None else AgenticAdapter())
    return certifier.certify(SimpleAction(action_id, agent_id, list(deltas)))


def test_attributes_and_identity():
    cert = certify(StateDelta("sensitivity_score", 1.0, 0.45), StateDelta("scope_score", 1.0, 0.7))
    assert re.fullmatch(r"[0-9a-f]{64}", cert.deterministic_hash)
    assert cert.certificate_id == "cert-" + cert.deterministic_hash[:32]
    assert list(cert.margins) == ["budget", "data_sensitivity", "rate_limit", "reversibility", "scope"]
    assert cert.margins["data_sensitivity"] == 0.45 and cert.margins["scope"] == 0.7
    assert cert.binding_constraint == "data_sensitivity"
    assert cert.drift_budget == 0.45 - 0.3
    assert cert.decision == "CertifiedWithWarning { warnings: [\"Channel 'data_sensitivity' margin 0.4500 below warning threshold\"] }"
    assert repr(cert) == f"SafetyCertificate(id={cert.certificate_id}, decision={cert.decision}, zone=Caution)"
    assert str(cert) == repr(cert)
    for name in ("reason", "warnings", "domain_context", "__dict__"):
        assert not hasattr(cert, name)


def exponent_form(margin):
    """17 significant digits: one before the point, sixteen after, a bare exponent."""
    if margin != margin:
        return "NaN"
    if margin in (float("inf"), float("-inf")):
        return "inf" if margin > 0 else "-inf"
    digits, exponent = f"{margin:.16e}".split("e")
    return f"{digits}e{int(exponent)}"


@pytest.mark.parametrize("deltas", [(), (StateDelta("scope_score", 1.0, 0.1),), (StateDelta("scope_score", 1.0, 0.0),)],
                         ids=["certified", "blocked", "zero-margin"])
def test_decided_at_lets_anyone_recompute_the_hash(deltas):
    cert = certify(*deltas, action_id="act|1", agent_id="agent:\u00e9")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", cert.decided_at)
    pieces = [f"action:{cert.action_id}", f"agent:{cert.agent_id}", f"decided_at:{cert.decided_at}"]
    pieces += [f"channel:{name}:{exponent_form(margin)}" for name, margin in sorted(cert.margins.items())]
    pieces += [f"decision:{cert.decision}", f"zone:{cert.zone}"]
    assert hashlib.sha256("|".join(pieces).encode()).hexdigest() == cert.deterministic_hash
    with pytest.raises(AttributeError):
        cert.decided_at = "2025-06-01T12:00:00+00:00"
    assert json.loads(cert.to_json()).keys() == {"action_id", "agent_id", "certificate_id", "decision",
                                                 "deterministic_hash", "zone"}


def test_each_certification_gets_its_own_identity():
    first, second = certify(), certify()
    assert first.deterministic_hash != second.deterministic_hash
    assert first.certificate_id != second.certificate_id


def test_margins_is_a_fresh_dict_on_every_read():
    cert = certify()
    margins = cert.margins
    margins["budget"] = 0.0
    assert cert.margins["budget"] == 1.0
    assert cert.margins is not cert.margins


@pytest.mark.parametrize("name", [
    "certificate_id", "action_id", "agent_id", "decision", "zone", "margins",
    "binding_constraint", "drift_budget", "deterministic_hash", "extra",
])
def test_read_only(name):
    cert = certify()
    before = getattr(cert, name, None)
    with pytest.raises(AttributeError):
        setattr(cert, name, "x")
    with pytest.raises(AttributeError):
        delattr(cert, name)
    assert getattr(cert, name, None) == before


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"certificate_id": "x"})])
def test_no_constructor(args, kwargs):
    with pytest.raises(TypeError) as info:
        SafetyCertificate(*args, **kwargs)
    assert str(info.value) == "No constructor defined for SafetyCertificate"


def test_class_surface():
    assert SafetyCertificate.__doc__ == "Python-visible safety certificate."
    assert SafetyCertificate.to_json.__text_signature__ == "($self)"
    assert SafetyCertificate.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (SafetyCertificate,), {})
    with pytest.raises(TypeError):
        certify().to_json(1)


def test_blocked_decision_in_repr_is_unquoted():
    cert = certify(StateDelta("reversibility_score", 1.0, 0.05))
    assert repr(cert) == (
        f"SafetyCertificate(id={cert.certificate_id}, decision=Blocked {{ reason: \"Margin 0.0500 on "
        "'reversibility' is at or below block threshold 0.10\" }, zone=Danger)"
    )


def test_json_document_byte_for_byte():
    cert = certify(StateDelta("scope_score", 1.0, 0.05), action_id='q"b\\s\tt\x01é', agent_id="")
    expected = (
        "{\n"
        '  "action_id": "q\\"b\\\\s\\tt\\u0001é",\n'
        '  "agent_id": "",\n'
        f'  "certificate_id": "{cert.certificate_id}",\n'
        '  "decision": "Blocked { reason: \\"Margin 0.0500 on \'scope\' is at or below block threshold 0.10\\" }",\n'
        f'  "deterministic_hash": "{cert.deterministic_hash}",\n'
        '  "zone": "Danger"\n'
        "}"
    )
    assert cert.to_json() == expected
    assert cert.to_json() == expected  # rebuilt, not consumed


@pytest.mark.parametrize("identifier", ["act-1", "\x7f/\x1b\x08\x0c\r\n", "Zürich 東京 🙂", "\\u0041"])
def test_json_document_round_trips(identifier):
    cert = certify(StateDelta("scope_score", 1.0, 0.5), action_id=identifier, agent_id=identifier)
    text = cert.to_json()
    document = json.loads(text)
    assert list(document) == ["action_id", "agent_id", "certificate_id", "decision", "deterministic_hash", "zone"]
    assert document == {
        "action_id": cert.action_id, "agent_id": cert.agent_id, "certificate_id": cert.certificate_id,
        "decision": cert.decision, "deterministic_hash": cert.deterministic_hash, "zone": cert.zone,
    }
    assert text == json.dumps(document, indent=2, ensure_ascii=False)
    assert len(text.split("\n")) == 8 and text.endswith("}")


# Any text that encodes as UTF-8 (no lone surrogates), with the characters the JSON writer treats
# specially (quote, backslash, controls, DEL, slash) and multi-byte ones drawn often.
identifiers = st.text(
    st.one_of(
        st.sampled_from('"\\/\x00\x01\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f\x7f\x80\u2028\ufeff\U0010ffff'),
        st.characters(max_codepoint=0x7F),
        st.characters(exclude_categories=("Cs",)),
    ),
    max_size=40,
)


@settings(max_examples=500)
@given(action_id=identifiers, agent_id=identifiers)
def test_json_document_matches_the_standard_writer(action_id, agent_id):
    cert = certify(action_id=action_id, agent_id=agent_id)
    expected = {
        "action_id": action_id, "agent_id": agent_id, "certificate_id": cert.certificate_id,
        "decision": cert.decision, "deterministic_hash": cert.deterministic_hash, "zone": cert.zone,
    }
    assert cert.to_json() == json.dumps(expected, indent=2, ensure_ascii=False)
