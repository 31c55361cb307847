#!/usr/bin/env python3
"""Checks the API reference that `make docs` builds against the public headers.

    docs/check_reference.py HEADER_DIR XML_DIR

Every free function and constant declared in namespace tt of the headers in HEADER_DIR (outside
classes and outside tt::detail) must be in Doxygen's index (XML_DIR/index.xml) as a member of
namespace tt, and on the namespace's page (XML_DIR/namespacett.xml) with a description. The
headers are read with a small scanner of C++ declarations, not a compiler: it knows namespaces,
classes, function bodies and brace initializers, which is all that these headers hold at
namespace scope. Exit status 0 when all are there, 1 with one line per missing name, 2 on a
usage error.
"""
from __future__ import annotations

import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

NAMESPACE = "tt"
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
TYPE_KEYWORDS = re.compile(r"^(?:template\s*<.*?>\s*)?(?:class|struct|union|enum)\b", re.S)


def strip_code(text: str) -> str:
    """The text without comments, string and character literals or preprocessor lines."""
    token = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    text = token.sub(lambda m: '""' if m.group(0)[0] in "\"'" else " ", text)
    return "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))


def declared_name(statement: str) -> tuple[str, str] | None:
    """('function' | 'constant', name) for a declaration at namespace scope, else None."""
    statement = " ".join(statement.split())
    if not statement or re.match(r"(?:using|friend|static_assert|extern\s+template)\b", statement):
        return None
    if TYPE_KEYWORDS.match(statement) or re.match(r"(?:template\s*<.*?>\s*)?concept\b", statement):
        return None
    paren = statement.find("(")
    equals = statement.find("=")
    if "constexpr" in statement.split() and equals != -1 and (paren == -1 or equals < paren):
        names = IDENTIFIER.findall(statement[:equals])
        return ("constant", names[-1]) if names else None
    if paren == -1:
        return None
    head = statement[:paren].rstrip()
    operator = re.search(r"\boperator\s*(\S+)$", head)
    if operator:
        return ("function", "operator" + operator.group(1))
    name = re.search(r"([\w:]+)\s*(?:<[^<>]*>)?$", head)
    # A name with :: defines a member or specializes one (Session::as<T>): not a free function.
    if name is None or "::" in name.group(1):
        return None
    return ("function", name.group(1))


def public_names(header: Path) -> set[tuple[str, str]]:
    """The free functions and constants that `header` declares in namespace tt itself."""
    code = strip_code(header.read_text(encoding="utf-8"))
    found: set[tuple[str, str]] = set()
    scopes: list[str] = []  # 'ns:NAME', 'type', 'body' or 'init'
    statement = ""
    skip_to_semicolon = False
    for char in code:
        at_namespace = scopes == [f"ns:{NAMESPACE}"]
        if char == "{":
            if at_namespace and not skip_to_semicolon:
                text = " ".join(statement.split())
                ns = re.fullmatch(r"(?:inline\s+)?namespace\s+([\w:]*)", text)
                if ns:
                    scopes.append(f"ns:{ns.group(1)}")
                elif TYPE_KEYWORDS.match(text):
                    scopes.append("type")
                    skip_to_semicolon = True  # the declarators after `}`, if any
                else:
                    declared = declared_name(text)
                    if declared:
                        found.add(declared)
                    # A brace initializer ends with `;`, a function body does not.
                    skip_to_semicolon = declared is not None and declared[0] == "constant"
                    scopes.append("init" if skip_to_semicolon else "body")
            else:
                ns = re.fullmatch(r"(?:inline\s+)?namespace\s+([\w:]*)", " ".join(statement.split()))
                scopes.append(f"ns:{ns.group(1)}" if ns and not scopes else "body")
            statement = ""
        elif char == "}":
            if scopes:
                closed = scopes.pop()
                if closed == "body" and scopes == [f"ns:{NAMESPACE}"]:
                    skip_to_semicolon = False
            statement = ""
        elif char == ";":
            if at_namespace and not skip_to_semicolon:
                declared = declared_name(statement)
                if declared:
                    found.add(declared)
            if at_namespace:
                skip_to_semicolon = False
            statement = ""
        else:
            statement += char
    return found


def documented_members(xml_dir: Path) -> tuple[set[str], dict[str, bool]]:
    """The names that index.xml lists under namespace tt, and for each member on the
    namespace's page whether it has a description."""
    index = ET.parse(xml_dir / "index.xml").getroot()
    listed: set[str] = set()
    for compound in index.findall("compound"):
        if compound.get("kind") == "namespace" and compound.findtext("name") == NAMESPACE:
            listed |= {member.findtext("name") or "" for member in compound.findall("member")}
    described: dict[str, bool] = {}
    page = xml_dir / f"namespace{NAMESPACE}.xml"
    if page.exists():
        for member in ET.parse(page).getroot().iter("memberdef"):
            text = "".join(
                "".join(member.find(part).itertext()) if member.find(part) is not None else ""
                for part in ("briefdescription", "detaileddescription"))
            name = member.findtext("name") or ""
            described[name] = described.get(name, False) or bool(text.strip())
    return listed, described


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    headers, xml_dir = Path(argv[1]), Path(argv[2])
    if not (xml_dir / "index.xml").is_file():
        print(f"check_reference: no {xml_dir / 'index.xml'}: run Doxygen with GENERATE_XML",
              file=sys.stderr)
        return 1
    wanted: dict[tuple[str, str], str] = {}
    for header in sorted(headers.glob("*.hpp")):
        for declared in public_names(header):
            wanted.setdefault(declared, header.name)
    if not wanted:
        print(f"check_reference: no free function or constant found in {headers}", file=sys.stderr)
        return 1
    listed, described = documented_members(xml_dir)
    missing = []
    for (kind, name), header in sorted(wanted.items(), key=lambda item: item[0][1]):
        if name not in listed:
            missing.append(f"{kind} tt::{name} ({header}) is not in the reference's index")
        elif not described.get(name, False):
            missing.append(f"{kind} tt::{name} ({header}) has no description on the page of "
                           f"namespace {NAMESPACE}")
    for line in missing:
        print(f"check_reference: {line}", file=sys.stderr)
    if missing:
        return 1
    functions = sum(1 for kind, _ in wanted if kind == "function")
    print(f"check_reference: {functions} free functions and {len(wanted) - functions} constants "
          f"of namespace {NAMESPACE}, each in the reference with its comment")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
