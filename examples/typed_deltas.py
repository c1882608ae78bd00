"""certify_action with the built-in adapter, checked by a type checker.

The module ignores a delta on a dimension it does not read, so that callers can keep their own
dimensions beside the agentic ones; a misspelled dimension therefore certifies as harmless. With
an AgenticAdapter, the type stubs accept only the three dimensions it reads in `deltas`:

    scope_score          (channel "scope")
    reversibility_score  (channel "reversibility")
    sensitivity_score    (channel "data_sensitivity")

so that `mypy --strict` rejects the two calls marked below (the ignore comments name the error
they expect; mypy --strict reports an ignore that is no longer needed). Run it to see what the
misspelled calls would have certified:

    tools/devenv tools/run-demo typed
"""

from __future__ import annotations

from typing import TypedDict

from tolsa_safety import AgenticAdapter, SafetyCertificate, certify_action


class Scores(TypedDict, total=False):
    """The same keys as the stubs' own type for an AgenticAdapter's deltas: any TypedDict with
    these keys may be passed, so a dict built in several steps can be typed too."""

    scope_score: float
    reversibility_score: float
    sensitivity_score: float


def show(label: str, cert: SafetyCertificate) -> None:
    print(f"{label:<38} {cert.decision.split(' ')[0]:<22} {cert.zone:<8} binding {cert.binding_constraint}")


def main() -> None:
    adapter = AgenticAdapter(budget_limit=100.0, rate_limit=50.0)

    show('{"reversibility_score": 0.05}', certify_action(adapter, "a-1", "bot", {"reversibility_score": 0.05}))
    scores: Scores = {"scope_score": 0.8}
    scores["sensitivity_score"] = 0.4
    show("Scores(scope 0.8, sensitivity 0.4)", certify_action(adapter, "a-2", "bot", scores))

    # Neither names a dimension the adapter reads, so both certify as if no delta were given.
    typo = certify_action(adapter, "a-3", "bot", {"reversability_score": 0.05})  # type: ignore[call-overload]
    channel_name = certify_action(adapter, "a-4", "bot", {"reversibility": 0.05})  # type: ignore[call-overload]
    show('{"reversability_score": 0.05}', typo)
    show('{"reversibility": 0.05}', channel_name)


if __name__ == "__main__":
    main()
