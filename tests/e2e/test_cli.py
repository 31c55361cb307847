#!/usr/bin/env python3
"""The command line of the real binary: usage errors, --help and --version."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import run_cases  # noqa: E402
from botrun import scaled  # noqa: E402

USAGE = ("usage: heckler --code-word WORD [--reconnect] [--max-replies N/SECONDS|off] "
         "[--tls [--tls-ca FILE|--tls-no-verify]]")


class CommandLineTest(unittest.TestCase):
    binary = ""

    def run_bot(self, *args):
        return subprocess.run([self.binary, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=scaled(10))

    def test_usage_errors(self):
        cases = [
            [],
            ["--code-word"],
            ["-c"],
            ["--code-word", ""],
            ["--code-word="],
            ["-c", "two words"],
            ["-c", "tab\there"],
            ["-c", "word", "-c", "other"],
            ["-c", "word", "extra"],
            ["--frobnicate", "-c", "word"],
            ["-x"],
            ["-c", "word", "--max-replies"],
        ] + [["-c", "word", "--max-replies", limit]
             for limit in ("", "0/10", "101/10", "10", "10/", "/10", "10/0", "10/3601", "ten/10",
                           "10/10s", " 10/10", "+10/10", "10/10/10", "Off")]
        for args in cases:
            with self.subTest(args=args):
                result = self.run_bot(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 2, result.stderr)
                self.assertTrue(lines[0].startswith("heckler: "), lines[0])
                self.assertEqual(lines[1], USAGE)

    def test_help_and_version(self):
        for args in (["--help"], ["-h"], ["-c", "word", "--help"], ["--bogus", "--help"]):
            with self.subTest(args=args):
                result = self.run_bot(*args)
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.startswith(USAGE + "\n"))
                self.assertIn("--version", result.stdout)
                self.assertEqual(result.stderr, "")
        result = self.run_bot("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^heckler \d+\.\d+\.\d+\n$")
        self.assertEqual(result.stderr, "")

    def test_limits_from_the_environment(self):
        cases = [
            # variable, value, accepted
            ("HECKLER_LOGIN_TIMEOUT", "0.5", True),
            ("HECKLER_CONNECT_TIMEOUT", "2.5", True),
            ("HECKLER_RECONNECT_DELAY", "1e-1", True),
            ("HECKLER_SILENCE_MARGIN", "1000000", True),
            ("HECKLER_LOGIN_TIMEOUT", "0", False),
            ("HECKLER_BACKLOG_SECONDS", "-1", False),
            ("HECKLER_CONNECT_TIMEOUT", "0", False),
            ("HECKLER_TLS_TIMEOUT", "ten", False),
            ("HECKLER_WELCOME_TIMEOUT", "", False),
            ("HECKLER_SILENCE_TIMEOUT", "nan", False),
            ("HECKLER_LOGIN_TIMEOUT", "2 ", False),
            ("HECKLER_LOGIN_TIMEOUT", "1000001", False),
        ]
        for name, value, accepted in cases:
            with self.subTest(name=name, value=value):
                result = subprocess.run([self.binary, "-c", "w"], stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=10,
                                        env={**os.environ, name: value})
                if accepted:
                    self.assertEqual(result.returncode, 1)  # input ends at once
                    self.assertEqual(result.stdout, "address:")
                else:
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr, f"heckler: {name}: not a number of seconds "
                                                    f"above 0: \"{value}\"\n")

    def test_accepted_forms_of_the_code_word_reach_the_first_prompt(self):
        for args in (["--code-word", "w"], ["--code-word=w"], ["-c", "w"], ["-c", 'q"uo\\te'],
                     ["-c", "w", "--max-replies", "off"], ["--max-replies", "100/3600", "-c", "w"],
                     ["-c", "w", "--max-replies", "1/1"]):
            with self.subTest(args=args):
                result = self.run_bot(*args)
                self.assertEqual(result.returncode, 1)  # input ends at once
                self.assertEqual(result.stdout, "address:")
                self.assertIn("end of input", result.stderr)

    def test_code_word_from_the_environment(self):
        cases = [
            # args, HECKLER_CODE_WORD, the first line on standard error (None: the prompt came)
            ([], "w", None),
            ([], 'q"uo\\te', None),
            (["--reconnect"], "w", None),
            (["-c", "w"], "two words", None),  # the command line wins
            ([], "", "heckler: HECKLER_CODE_WORD: the code word is empty"),
            ([], "two words",
             "heckler: HECKLER_CODE_WORD: the code word must be one word without blanks"),
            (["--reconnect"], None, "heckler: the code word is missing (--code-word WORD, or "
                                    "HECKLER_CODE_WORD in the environment)"),
        ]
        for args, word, refusal in cases:
            with self.subTest(args=args, word=word):
                env = {k: v for k, v in os.environ.items() if k != "HECKLER_CODE_WORD"}
                if word is not None:
                    env["HECKLER_CODE_WORD"] = word
                result = subprocess.run([self.binary, *args], stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=scaled(10),
                                        env=env)
                if refusal is None:
                    self.assertEqual(result.returncode, 1)  # input ends at once
                    self.assertEqual(result.stdout, "address:")
                else:
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr.splitlines(), [refusal, USAGE])


if __name__ == "__main__":
    sys.exit(run_cases(CommandLineTest))
