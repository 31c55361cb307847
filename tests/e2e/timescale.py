"""The factor by which the test harness stretches the ceilings of its waits.

TT_TEST_TIME_SCALE=<factor> in the environment (a positive number, 1 when unset) multiplies
every ceiling of a wait: instrumented builds run several times slower, and a wait that ends as
soon as what it awaits happens costs nothing more for a higher ceiling. It changes no time that
the program under test keeps, and no time that a test measures. The C++ scripted peer reads the
same variable. Python 3 standard library only.
"""

from __future__ import annotations

import math
import os

TIME_SCALE_VARIABLE = "TT_TEST_TIME_SCALE"


def time_scale_from_environment() -> float:
    """The factor that TT_TEST_TIME_SCALE asks for, 1 where it is unset or empty. Raises
    ValueError for anything but a positive finite number."""
    text = os.environ.get(TIME_SCALE_VARIABLE, "")
    if not text:
        return 1.0
    try:
        factor = float(text)
    except ValueError:
        factor = math.nan
    if not (math.isfinite(factor) and factor > 0):
        raise ValueError(f"{TIME_SCALE_VARIABLE} is no positive number: {text!r}")
    return factor


# Read once, so that a bad value fails every test at its start, not in the middle of one.
TIME_SCALE = time_scale_from_environment()


def scaled(seconds: float) -> float:
    """The ceiling of a wait of `seconds` on an uninstrumented build, on this run's build."""
    return seconds * TIME_SCALE
