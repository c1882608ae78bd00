"""Budget periods: calendar days, weeks and months in UTC.

An account with a budget period counts its spending against the budget within the current
period only. Nothing resets it: each operation computes the period it falls in from its own time,
as the rate window is computed, and an account row keeps the start of the latest period any
operation saw with what settlements charged to it (``PeriodSpend``). A settlement charges the
period its reservation was made in, so that an action is paid for in the period that admitted it.
"""

from __future__ import annotations

import datetime
from dataclasses import dataclass
from typing import Final, Literal

from .errors import InvalidInput

type BudgetPeriod = Literal["month", "week", "day"]
BUDGET_PERIODS: Final[tuple[BudgetPeriod, ...]] = ("month", "week", "day")

_NS_PER_SECOND = 1_000_000_000
_NS_PER_DAY = 86_400 * _NS_PER_SECOND
# 1970-01-01 was a Thursday: ISO weeks start on Mondays, 3 days earlier.
_MONDAY_OFFSET_NS = 3 * _NS_PER_DAY


def check_budget_period(value: object) -> BudgetPeriod | None:
    if value is None:
        return None
    for period in BUDGET_PERIODS:
        if value == period and type(value) is str:
            return period
    raise InvalidInput(f"budget_period must be one of 'month', 'week', 'day' or None, not {value!r}")


def period_start_ns(period: BudgetPeriod, at_ns: int) -> int:
    """The start, in nanoseconds since the epoch, of the UTC calendar period holding `at_ns`:
    midnight for a day, Monday's midnight for a week, the first day's midnight for a month."""
    if period == "day":
        return at_ns - at_ns % _NS_PER_DAY
    if period == "week":
        return at_ns - (at_ns + _MONDAY_OFFSET_NS) % (7 * _NS_PER_DAY)
    day = datetime.date(1970, 1, 1) + datetime.timedelta(days=at_ns // _NS_PER_DAY)
    first = datetime.date(day.year, day.month, 1)
    return (first - datetime.date(1970, 1, 1)).days * _NS_PER_DAY


@dataclass(frozen=True, slots=True)
class PeriodSpend:
    """The latest `period` an account's operations saw (its start) and what settlements charged to it."""

    period: BudgetPeriod
    start_ns: int
    spent: float

    def at(self, now_ns: int) -> PeriodSpend:
        """As read at `now_ns`: a later period starts with nothing spent. A clock behind the
        latest period seen reads that period: the start only moves forward."""
        start = period_start_ns(self.period, now_ns)
        return PeriodSpend(self.period, start, 0.0) if start > self.start_ns else self

    def charged(self, created_ns: int, amount: float) -> PeriodSpend:
        """After a settlement of `amount` for a reservation made at `created_ns`: charged to the
        period it was made in, which is this one, a later one (made by a clock ahead) or an
        earlier one, which no longer counts."""
        start = period_start_ns(self.period, created_ns)
        if start == self.start_ns:
            return PeriodSpend(self.period, start, self.spent + amount)
        if start > self.start_ns:
            return PeriodSpend(self.period, start, amount)
        return self
