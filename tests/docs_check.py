#!/usr/bin/env python3
"""The bot's documentation against the bot: `heckler --help`, its code and its manuals agree.

    tests/docs_check.py --binary build/bin/heckler --root .

Compares the options, the environment settings with their defaults and the code-word commands
that docs/heckler.md, bot/heckler.1, README.md and contrib/heckler.service name with those of
`heckler --help` and of the code (bot/options.cpp, bot/limits.cpp, bot/limits.hpp,
client/include/tt/limits.hpp, bot/offend.cpp, bot/main.cpp). Prints one line per disagreement
and exits 1 when there is any.
"""
from __future__ import annotations

import argparse
import re
import subprocess
import sys
from pathlib import Path

OPTION = re.compile(r"(?<![\w/-])(--?[a-z][a-z-]*)")
SETTING = re.compile(r"\bHECKLER_[A-Z_]+\b")
NUMBER = r"(\d+(?:\.\d+)?)"


class Check:
    def __init__(self) -> None:
        self.faults: list[str] = []

    def same(self, what: str, found: set, expected: set, where: str, against: str) -> None:
        for name in sorted(found - expected):
            self.faults.append(f"{where}: {what} {name} is not in {against}")
        for name in sorted(expected - found):
            self.faults.append(f"{where}: {what} {name} of {against} is missing")

    def within(self, what: str, found: set, expected: set, where: str, against: str) -> None:
        for name in sorted(found - expected):
            self.faults.append(f"{where}: {what} {name} is not in {against}")


# What the program and its code say.

def help_facts(binary: str) -> tuple[set[str], set[str], str]:
    """The options, the code-word commands and the default of --max-replies that --help gives."""
    text = subprocess.run([binary, "--help"], capture_output=True, text=True, check=True,
                          timeout=30).stdout
    options_part = text[text.index("\noptions:"):]
    options = set()
    for line in options_part.splitlines():
        if re.match(r"\s{2,}-", line):  # an option's own line: its names come first
            options |= set(OPTION.findall(re.split(r"\s{2,}", line.strip())[0]))
    commands = set(re.findall(r"^\s+WORD (\w+)\s", text, re.M))
    default = re.search(r"--max-replies N/SECONDS.*?\(default (\d+/\d+)\)", text, re.S)
    return options, commands, default.group(1) if default else ""


def code_facts(root: Path) -> tuple[set[str], set[str], dict[str, float], str]:
    """The options that bot/options.cpp parses, the commands that bot/offend.cpp obeys, each
    HECKLER_ variable with its default, and the default of --max-replies."""
    options_cpp = (root / "bot/options.cpp").read_text()
    parser = options_cpp[options_cpp.index("Options parse_options"):options_cpp.index("usage_line")]
    options = set(re.findall(r'"(--?[a-z][a-z-]*)"', options_cpp[:options_cpp.index("usage_line")]))
    if "CODE_WORD_LONG" in parser:
        options |= set(re.findall(r'CODE_WORD_LONG = "(--[a-z-]+)"', options_cpp))
    commands = set(re.findall(r'command == "(\w+)"', (root / "bot/offend.cpp").read_text()))

    library = (root / "client/include/tt/limits.hpp").read_text()
    bot = (root / "bot/limits.hpp").read_text()
    settings: dict[str, float] = {}
    for name, holder, field in re.findall(
            r'read\(lookup, "(HECKLER_[A-Z_]+)", limits\.(library\.)?(\w+)\)',
            (root / "bot/limits.cpp").read_text()):
        declared = re.search(rf"\bdouble {field} = {NUMBER};", library if holder else bot)
        settings[name] = float(declared.group(1)) if declared else float("nan")
    for name in SETTING.findall((root / "bot/main.cpp").read_text()):
        settings.setdefault(name, float("nan"))  # no default: the code word

    breaker = (root / "bot/loop_breaker.hpp").read_text()
    messages = re.search(r"std::size_t messages = (\d+);", breaker)
    span = re.search(r"std::chrono::seconds span\{(\d+)\};", breaker)
    default = f"{messages.group(1)}/{span.group(1)}" if messages and span else ""
    return options, commands, settings, default


# What the documents say.

def invokes_heckler(line: str) -> bool:
    words = line.strip().lstrip("|").replace("ExecStart=", "").split()
    while words and (re.match(r"\w+=", words[0]) or words[0] == "sudo"):
        words.pop(0)
    return bool(words) and re.search(r"(^|/)heckler$", words[0]) is not None


def markdown_options(text: str) -> set[str]:
    """Options in code spans of prose and tables, and on code lines that run heckler."""
    found: set[str] = set()
    fenced = False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            if invokes_heckler(line):
                found |= set(OPTION.findall(line.split("#")[0]))
            continue
        for span in re.findall(r"`([^`]+)`", line):
            if span.startswith("-") or invokes_heckler(span):
                found |= set(OPTION.findall(span))
    return found


def markdown_defaults(text: str) -> dict[str, float]:
    """The defaults in the rows of a table that starts with a HECKLER_ variable."""
    return {name: float(value) for name, value in
            re.findall(rf"^\|\s*`(HECKLER_[A-Z_]+)`\s*\|\s*{NUMBER}\s*\|", text, re.M)}


def man_text(path: Path) -> str:
    text = path.read_text()
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\e", "\\")
    return text


def man_section(text: str, first: str, end: str) -> str:
    return text[text.index(f".SH {first}"):text.index(f".SH {end}")]


def man_defaults(environment: str) -> dict[str, float]:
    """Each .BR/.B line of variables with the numbers in brackets of its paragraph, in order."""
    defaults: dict[str, float] = {}
    for entry in environment.split(".TP")[1:]:
        head, _, body = entry.strip().partition("\n")
        names = SETTING.findall(head)
        values = re.findall(rf"\({NUMBER}", body)
        if len(values) == len(names):
            defaults.update({name: float(value) for name, value in zip(names, values)})
    return defaults


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--root", required=True, type=Path)
    args = parser.parse_args()
    root = args.root
    check = Check()

    help_options, help_commands, help_default = help_facts(args.binary)
    code_options, code_commands, settings, code_default = code_facts(root)
    if not help_options or not code_options or not help_commands or not settings:
        print("docs_check: read nothing from --help or the code; the check itself is broken")
        return 1
    check.same("option", help_options, code_options, "heckler --help", "bot/options.cpp")
    check.same("command", help_commands, code_commands, "heckler --help", "bot/offend.cpp")
    if help_default != code_default:
        check.faults.append(f"heckler --help: --max-replies default {help_default}, "
                            f"the code's is {code_default}")

    manual = (root / "docs/heckler.md").read_text()
    check.same("option", markdown_options(manual), help_options, "docs/heckler.md", "--help")
    check.same("setting", set(SETTING.findall(manual)), set(settings), "docs/heckler.md",
               "the code")
    for name, value in markdown_defaults(manual).items():
        if name in settings and value != settings[name]:
            check.faults.append(f"docs/heckler.md: {name} defaults to {value:g}, the code says "
                                f"{settings[name]:g}")
    documented = {name for name in settings if settings[name] == settings[name]}  # not NaN
    check.same("default of", set(markdown_defaults(manual)), documented, "docs/heckler.md",
               "the code")
    check.same("command", set(re.findall(r"^\|\s*`([a-z]+)`\s*\|", manual, re.M)), code_commands,
               "docs/heckler.md (its table of commands)", "the code")
    stated = re.search(r"`--max-replies N/SECONDS`.*?\(default `(\d+/\d+)`\)", manual, re.S)
    if not stated or stated.group(1) != code_default:
        check.faults.append(f"docs/heckler.md: --max-replies default "
                            f"{stated.group(1) if stated else 'not stated'}, the code's is "
                            f"{code_default}")

    man = man_text(root / "bot/heckler.1")
    synopsis_and_options = man_section(man, "SYNOPSIS", "ENVIRONMENT")
    environment = man_section(man, "ENVIRONMENT", "EXIT STATUS")
    man_options = set(OPTION.findall(synopsis_and_options))
    check.same("option", man_options, help_options, "bot/heckler.1", "--help")
    check.same("setting", set(SETTING.findall(man)), set(settings), "bot/heckler.1", "the code")
    for name, value in man_defaults(environment).items():
        if value != settings.get(name):
            check.faults.append(f"bot/heckler.1: {name} defaults to {value:g}, the code says "
                                f"{settings.get(name, float('nan')):g}")
    check.same("default of", set(man_defaults(environment)), documented, "bot/heckler.1",
               "the code")
    check.same("command", set(re.findall(r'^\.IB WORD " (\w+)"', man, re.M)), code_commands,
               "bot/heckler.1", "the code")

    readme = (root / "README.md").read_text()
    # Options in prose are the bot's only outside the sections of the other programs.
    bot_part = re.sub(r"^## (ttcli|ttclient)\n.*?(?=^## )", "", readme, flags=re.M | re.S)
    check.within("option", markdown_options(bot_part), help_options, "README.md", "--help")
    check.within("setting", set(SETTING.findall(readme)), set(settings), "README.md", "the code")
    unit = (root / "contrib/heckler.service").read_text()
    check.within("option", {o for line in unit.splitlines() if invokes_heckler(line)
                            for o in OPTION.findall(line)}, help_options,
                 "contrib/heckler.service", "--help")

    for fault in check.faults:
        print(f"docs_check: {fault}")
    if check.faults:
        return 1
    print(f"docs_check: {len(help_options)} options, {len(settings)} settings and "
          f"{len(help_commands)} commands agree in --help, the code and the manuals")
    return 0


if __name__ == "__main__":
    sys.exit(main())
