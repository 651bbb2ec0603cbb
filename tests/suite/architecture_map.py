#!/usr/bin/env python3
"""Checks ARCHITECTURE.md against the tree: the files and names it lists exist, each step of
the road of a request names a function (or class) its own file defines, and no include in
production code runs from a component to one above it in its layer table.

Usage: architecture_map.py SOURCE_DIR"""

import os
import re
import sys

ROOTS = ("src/", "tests/", "proto/", "bench/", "fuzz/", "scripts/")


def spans(text):
    return re.findall(r"`([^`\n]+)`", text)


def table_rows(text, heading):
    section = text.split(heading, 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and len(cells) > 2 and not set(cells[0]) <= set("-"):
            rows.append(cells)
    return rows[1:]  # without the header


def code_of(path):
    """The file's text without its comments (strings kept, so a "//" in one cuts nothing)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    token = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])+\'|//[^\n]*|/\*.*?\*/', re.S)
    return token.sub(lambda m: m.group(0) if m.group(0)[0] in "\"'" else " ", text)


def closing(text, start, open_char, close_char):
    """The index just past the bracket that closes the one at `start`, or None."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == open_char:
            depth += 1
        elif text[i] == close_char:
            depth -= 1
            if depth == 0:
                return i + 1
    return None


# What may stand between a function's parameter list and its body.
AFTER_PARAMS = re.compile(
    r"\s*(?:(?:const|noexcept(?:\([^)]*\))?|override|final|mutable|&&|&|->[^{;]*?|requires[^{;]*?)\s*)*[{:]")


def defines_function(code, name):
    """Whether `code` holds the body of a function called `name` (qualified or not): its name,
    its parameters, then its body or a constructor's initialisers; a call or a declaration
    is not a definition."""
    for match in re.finditer(r"(?<![\w:.>])" + re.escape(name) + r"\s*\(", code):
        end = closing(code, match.end() - 1, "(", ")")
        if end is not None and AFTER_PARAMS.match(code, end) and not code.startswith("::", end):
            return True
    return False


def class_bodies(code, name):
    """The bodies of the classes and structs called `name` (or `Outer::name`) defined in `code`."""
    for match in re.finditer(r"\b(?:class|struct)\s+(?:\w+::)*" + re.escape(name) + r"\b[^;{()]*\{", code):
        end = closing(code, match.end() - 1, "{", "}")
        if end is not None:
            yield code[match.end():end]


def defines(code, name):
    """Whether `code` defines `name`: a class, a function, or `Class::member` defined out of its
    class (with any enclosing class named or not) or inside the class's own body."""
    parts = name.split("::")
    if len(parts) == 1 and any(True for _ in class_bodies(code, name)):
        return True
    # Out of its class: with its qualifiers, the outer ones left off or not, never none.
    for first in range(max(len(parts) - 1, 1)):
        if defines_function(code, "::".join(parts[first:])):
            return True
    if len(parts) > 1:
        return any(defines_function(body, parts[-1]) for body in class_bodies(code, parts[-2]))
    return False


def words_of(path):
    with open(path, encoding="utf-8") as f:
        return set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", f.read()))


def source_files(root):
    for base, _, files in os.walk(os.path.join(root, "src")):
        for name in files:
            if name.endswith((".cpp", ".hpp")):
                yield os.path.join(base, name)


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "ARCHITECTURE.md"), encoding="utf-8") as f:
        text = f.read()
    faults = []

    # Paths exist.
    for span in spans(text):
        if span.startswith(ROOTS) and not os.path.exists(os.path.join(root, span)):
            faults.append(f"no such path: {span}")

    # Each step of the road names a function (or class) that its own file defines: a name that
    # lives in another file sends the reader to the wrong place.
    for cells in table_rows(text, "## The road of one request"):
        path, name = cells[1].strip("`"), cells[2].strip("`")
        full = os.path.join(root, path)
        if not os.path.exists(full):
            continue  # reported above
        if not defines(code_of(full), name):
            faults.append(f"{path} does not define {name}")

    # Every other name in code spans is defined somewhere in src/.
    all_words = set()
    for path in source_files(root):
        all_words |= words_of(path)
    for span in spans(text):
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*", span):
            for part in span.split("::"):
                if part not in all_words and part not in ("rpc", "msp", "dxl", "util"):
                    faults.append(f"no such name in src/: {part} ({span})")

    # Layers: a component includes only components listed before it.
    layers = []
    for cells in table_rows(text, "## Components and layers"):
        layers.append(cells[1].strip("`").removeprefix("src/").rstrip("/"))

    def component(include):
        best = None
        for index, folder in enumerate(layers):
            if include.startswith(folder + "/") and (best is None or len(folder) > len(layers[best])):
                best = index
        return best

    for path in source_files(root):
        rel = os.path.relpath(path, os.path.join(root, "src"))
        if rel.endswith("_test.cpp") or "/testing/" in rel:
            continue
        own = component(rel)
        if own is None:
            faults.append(f"{rel}: in no component of the layer table")
            continue
        with open(path, encoding="utf-8") as f:
            for include in re.findall(r'#include "([^"]+/[^"]+)"', f.read()):
                other = component(include)
                if other is not None and other > own:
                    faults.append(f"{rel} includes {include}: {layers[own]} is below {layers[other]}")

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"ARCHITECTURE.md: {len(layers)} layers, names and paths all present")
    return 0


if __name__ == "__main__":
    sys.exit(main())
