"""Runs the tests of one e2e script, all of them or one at a time, so that CTest can list
each test as a case of its own:

    SCRIPT PATH_TO_HECKLER                      # every test
    SCRIPT --binary PATH_TO_HECKLER --case NAME  # one test (repeatable)
    SCRIPT --list                               # the test names
"""

from __future__ import annotations

import argparse
import os
import sys
import unittest


def run_cases(test_class: type) -> int:
    """Runs the tests of `test_class` as the command line asks; sets its `binary`."""
    parser = argparse.ArgumentParser(description=(test_class.__doc__ or "").strip()
                                     .split("\n")[0])
    parser.add_argument("binary_path", nargs="?", help="the heckler program to run")
    parser.add_argument("--binary", help="the heckler program to run")
    parser.add_argument("--case", action="append", default=[], help="run only this test")
    parser.add_argument("--list", action="store_true", help="print the test names")
    args, rest = parser.parse_known_args()
    names = unittest.TestLoader().getTestCaseNames(test_class)
    if args.list:
        print("\n".join(names))
        return 0
    binary = args.binary or args.binary_path
    if not binary or not os.access(binary, os.X_OK):
        parser.error("the heckler program is required (--binary PATH)")
    unknown = set(args.case) - set(names)
    if unknown:
        parser.error(f"unknown test(s): {', '.join(sorted(unknown))}")
    test_class.binary = binary
    chosen = [f"{test_class.__name__}.{name}" for name in args.case]
    module = sys.modules[test_class.__module__]
    program = unittest.main(module=module, argv=[sys.argv[0], *rest, *chosen], verbosity=2,
                            exit=False)
    return 0 if program.result.wasSuccessful() else 1
