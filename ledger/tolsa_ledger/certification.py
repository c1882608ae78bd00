"""Certification as an admission runs it, shared by the ledger and by the check of its chains.

An admission certifies its action against its account as it will stand with it; checking a chain
certifies each recorded action again, against the account as the records before it have it, and
must come to the same certificate. Both go through ``AdapterPool.certify``, so that the two
cannot drift apart.
"""

from __future__ import annotations

import bisect
import collections
import itertools
import math
import os
import threading

from tolsa_safety import AgenticAdapter, CertifierConfig, SafetyCertificate, SafetyCertifier, SimpleAction

# The dimensions the agentic adapter reads; a delta on any other is ignored by certification, so
# a misspelt one would pass as harmless.
ACCEPTED_DIMENSIONS = ("scope_score", "reversibility_score", "sensitivity_score")


def projected_spend(spent: float, reserved: list[float], cost: float) -> float:
    """What the account would have spent with every open reservation and `cost` charged; a sum
    too large for a float is beyond any budget."""
    try:
        return math.fsum([spent, *reserved, cost])
    except OverflowError:
        return math.inf


class AdapterPool:
    """``AgenticAdapter``s kept from one certification to the next.

    An adapter holds an account as certification reads it: the projected spend and
    the actions in the window, the latter only by calling ``record_action`` once per action. A
    new adapter per admission would cost as many calls as the window holds actions; a kept one
    that already counts n actions costs none for n and one per action more. Kept adapters are
    found by their limits and count; one with a larger count cannot be used (the count only goes
    up, or to 0), so the largest count at or below the one asked for is taken, and a new adapter
    made only when there is none.

    The spend is set exactly: ``record_spend(-s)`` on an adapter holding the finite spend ``s``
    leaves +0.0, the very state of a new adapter, and ``record_spend(p)`` then holds ``0.0 + p``
    as a new one would. An adapter is taken out of the pool while it certifies, so threads never
    share one.
    """

    _COUNTS_PER_LIMITS = 256
    _LIMITS = 64

    def __init__(self) -> None:
        self._lock = threading.Lock()
        # (budget_limit, rate_limit) -> the counts kept, ascending, and for each its adapter and spend
        self._kept: dict[tuple[float, float], tuple[list[int], dict[int, tuple[AgenticAdapter, float]]]] = {}

    def reset(self) -> None:
        self._lock = threading.Lock()
        self._kept = {}

    def certify(
        self,
        budget_limit: float,
        rate_limit: float,
        spend: float,
        actions: int,
        action: SimpleAction,
        config: CertifierConfig,
    ) -> SafetyCertificate:
        """``SafetyCertifier(adapter, config).certify(action)`` with an adapter holding `spend`
        and `actions` recorded actions."""
        limits = (budget_limit, rate_limit)
        adapter, held_spend, held_actions = self._take(limits, actions)
        adapter.record_spend(-held_spend)
        adapter.record_spend(spend)
        more = actions - held_actions
        if more == 1:  # the usual step: one action more than the last certification counted
            adapter.record_action()
        elif more:
            # Called from C: a new adapter for a window of thousands of actions costs microseconds.
            collections.deque(itertools.starmap(adapter.record_action, itertools.repeat((), more)), maxlen=0)
        certificate = SafetyCertifier(adapter, config).certify(action)
        if math.isfinite(spend):  # the adapter's state is known exactly: keep it
            self._give_back(limits, actions, adapter, spend)
        return certificate

    def _take(self, limits: tuple[float, float], actions: int) -> tuple[AgenticAdapter, float, int]:
        with self._lock:
            kept = self._kept.get(limits)
            if kept is not None:
                counts, adapters = kept
                below = bisect.bisect_right(counts, actions)
                if below:
                    count = counts.pop(below - 1)
                    adapter, spend = adapters.pop(count)
                    return adapter, spend, count
        return AgenticAdapter(*limits), 0.0, 0

    def _give_back(self, limits: tuple[float, float], actions: int, adapter: AgenticAdapter, spend: float) -> None:
        with self._lock:
            kept = self._kept.get(limits)
            if kept is None:
                if len(self._kept) >= self._LIMITS:
                    del self._kept[next(iter(self._kept))]
                kept = self._kept[limits] = ([], {})
            counts, adapters = kept
            if actions in adapters:
                return
            if len(counts) >= self._COUNTS_PER_LIMITS:
                # The count farthest from this one is the least likely to be asked for next.
                farthest = counts.pop(0 if actions - counts[0] > counts[-1] - actions else -1)
                del adapters[farthest]
            bisect.insort(counts, actions)
            adapters[actions] = (adapter, spend)


ADAPTERS = AdapterPool()  # the one the admissions of this process share
# A child process starts with a pool of its own: a lock held by another thread at the fork would
# never be released in the child.
os.register_at_fork(after_in_child=ADAPTERS.reset)
