"""The certification outcome recomputed in Python from margins, thresholds and the regime answer,
written independently of the native code, for tests that compare whole certificates with it.

- ``clamp(margin)``: NaN counts as 0.0, below 0 becomes 0.0, above 1 becomes 1.0, -0.0 stays.
- ``expected_outcome(channels, config, regime)``: ``channels`` is the (name, raw margin) list in
  channel-list order; returns an ``Outcome`` with the margins map, binding constraint, minimum
  margin, decision text, zone and drift budget.
- ``quoted(text)``: the quoted form of a reason or warning inside the decision text, for the
  characters that tests use (ASCII, a few printable letters beyond it, and the few named
  non-printable characters below).
"""

import math
from dataclasses import dataclass

# Characters beyond ASCII that the decision text writes as \u{...}: a format character, a
# combining accent, a no-break space, a line separator and a private-use character.
ESCAPED_BEYOND_ASCII = "\u200b\u0301\u00a0\u2028\ue000"
# Printable characters beyond ASCII, copied unchanged.
PRINTABLE_BEYOND_ASCII = "é\u00df日\U0001f600"


def clamp(margin):
    margin = float(margin)
    if math.isnan(margin):
        return 0.0
    if margin < 0.0:
        margin = 0.0
    if margin > 1.0:
        margin = 1.0
    return margin


def fixed(value, decimals):
    """Fixed-point, correctly rounded with ties to even on the exact value of the double."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    # Python's own formatting rounds the exact binary value half to even, and keeps the sign of
    # a negative zero.
    return f"{value:.{decimals}f}"


def quoted(text):
    out = ['"']
    for char in text:
        code = ord(char)
        if char == '"':
            out.append('\\"')
        elif char == "\\":
            out.append("\\\\")
        elif char == "\t":
            out.append("\\t")
        elif char == "\r":
            out.append("\\r")
        elif char == "\n":
            out.append("\\n")
        elif char == "\0":
            out.append("\\0")
        elif code < 0x20 or code == 0x7F or char in ESCAPED_BEYOND_ASCII:
            out.append(f"\\u{{{code:x}}}")
        elif code < 0x7F or char in PRINTABLE_BEYOND_ASCII:
            out.append(char)
        else:
            raise ValueError(f"no rule in this model for {char!r}")
    out.append('"')
    return "".join(out)


def name_order(name):
    """The order of the margins map: the UTF-8 bytes of the names."""
    return name.encode("utf-8", "surrogatepass")


@dataclass(frozen=True)
class Config:
    safe: float = 0.6
    caution: float = 0.3
    block: float = 0.1
    warning: float = 0.5


@dataclass(frozen=True)
class Outcome:
    margins: dict
    binding: str
    minimum: float
    decision: str
    zone: str
    drift: float


def comparable(threshold):
    return math.inf if math.isnan(threshold) else threshold


def expected_outcome(channels, config=Config(), regime=False):
    margins = {}
    for name, raw in channels:
        margins[name] = clamp(raw)  # a later channel of the same name wins
    margins = dict(sorted(margins.items(), key=lambda item: name_order(item[0])))

    binding, minimum = "none", 1.0
    for index, (name, margin) in enumerate(margins.items()):
        if index == 0 or margin < minimum:
            binding, minimum = name, margin

    # A NaN threshold compares as +infinity: every margin is at or below it. Messages show the
    # threshold as configured.
    safe, caution, block, warning = (comparable(t) for t in (config.safe, config.caution, config.block, config.warning))
    m, t_block, t_caution = fixed(minimum, 4), fixed(config.block, 2), fixed(config.caution, 2)
    if regime:
        reason = f"Regime change detected (binding constraint: {binding}, margin: {m})"
        decision = f"EscalateToHuman {{ reason: {quoted(reason)} }}"
        zone = "Caution" if minimum > caution else "Danger"
    elif minimum <= block:
        reason = f"Margin {m} on '{binding}' is at or below block threshold {t_block}"
        decision, zone = f"Blocked {{ reason: {quoted(reason)} }}", "Danger"
    elif minimum <= caution:
        reason = f"Margin {m} on '{binding}' requires human review (threshold: {t_caution})"
        decision, zone = f"EscalateToHuman {{ reason: {quoted(reason)} }}", "Danger"
    elif minimum <= safe:
        warnings = [
            f"Channel '{name}' margin {fixed(margin, 4)} below warning threshold"
            for name, margin in margins.items()
            if margin <= warning
        ] or [f"Minimum margin {m} in caution zone"]
        rendered = ", ".join(quoted(w) for w in warnings)
        decision, zone = f"CertifiedWithWarning {{ warnings: [{rendered}] }}", "Caution"
    else:
        decision, zone = "Certified", "Safe"

    if minimum > safe:
        drift = minimum - safe
    elif minimum > caution:
        drift = minimum - caution
    elif minimum > block:
        drift = minimum - block
    else:
        drift = 0.0
    return Outcome(margins, binding, minimum, decision, zone, drift)


def outcome_of(certificate):
    """The parts of a certificate that ``expected_outcome`` predicts (margins in map order)."""
    return (list(certificate.margins.items()), certificate.binding_constraint, certificate.decision, certificate.zone,
            certificate.drift_budget)


def as_expected(outcome):
    return (list(outcome.margins.items()), outcome.binding, outcome.decision, outcome.zone, outcome.drift)
