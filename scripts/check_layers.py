#!/usr/bin/env python3
"""Checks that the folders of src/ depend on each other only the way docs/architecture.md says.

Reads two things: the quoted includes of every source file ("folder/name.h") and the links of
the CMake targets each src/ folder defines. Fails, naming the file or target, on any dependency
that a folder may not have, on any cycle between folders, and on a test folder that includes a
header of another test folder (what tests share lives in tests/support/).

Usage: check_layers.py [--root DIR]   (DIR: the source tree, default the one holding this script)
Exit status: 0 when every rule holds, 1 when one breaks, 2 on a usage error.
"""

import argparse
import pathlib
import re
import sys

# The library's layers from the bottom up: each may use itself and those below it.
LIBRARY_LAYERS = ["platform", "host", "access", "errors", "tables", "records", "library"]

# What each folder may use besides itself. The host runtime sees the machine and the host
# contract it implements; the record manager sees only the machine; the programs see everything
# but each other.
ALLOWED = {layer: set(LIBRARY_LAYERS[:i]) for i, layer in enumerate(LIBRARY_LAYERS)}
ALLOWED["runtime"] = {"platform", "host"}
ALLOWED["engine"] = {"platform"}
ALLOWED["app"] = set(LIBRARY_LAYERS) | {"runtime", "engine"}
ALLOWED["tools"] = set(LIBRARY_LAYERS) | {"runtime", "engine"}

SOURCE_SUFFIXES = {".h", ".cc", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
CMAKE_CALL = re.compile(r"\b(korb_folder_library|add_library|add_executable|target_link_libraries)"
                        r"\s*\(([^)]*)\)", re.DOTALL)
CMAKE_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "DEPENDS", "STATIC", "SHARED", "OBJECT"}


def source_files(folder):
    return sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def include_edges(src, folders):
    """(from folder, to folder, where) for each include of one src/ folder from another."""
    edges = []
    problems = []
    for folder in folders:
        for path in source_files(src / folder):
            text = path.read_text(errors="replace")
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                line = text.count("\n", 0, match.start()) + 1
                where = f"{path.relative_to(src.parent)}:{line}"
                if ".." in pathlib.PurePosixPath(target).parts:
                    problems.append(f"{where}: relative include \"{target}\"")
                    continue
                head = target.split("/", 1)[0]
                if "/" in target and head in folders and head != folder:
                    edges.append((folder, head, f"{where}: includes \"{target}\""))
    return edges, problems


def cmake_calls(path):
    text = re.sub(r"#[^\n]*", "", path.read_text(errors="replace"))
    for match in CMAKE_CALL.finditer(text):
        words = match.group(2).split()
        if words:
            yield match.group(1), words


def target_edges(src, folders):
    """(from folder, to folder, where) for each CMake link of a target to another folder's."""
    owner = {}
    for folder in folders:
        path = src / folder / "CMakeLists.txt"
        if not path.exists():
            continue
        for command, words in cmake_calls(path):
            if command in ("korb_folder_library", "add_library", "add_executable"):
                owner[words[0]] = folder
    edges = []
    for folder in folders:
        path = src / folder / "CMakeLists.txt"
        if not path.exists():
            continue
        for command, words in cmake_calls(path):
            if command not in ("korb_folder_library", "target_link_libraries"):
                continue
            name, links = words[0], [w for w in words[1:] if w not in CMAKE_KEYWORDS]
            for link in links:
                to = owner.get(link)
                if to is not None and to != folder:
                    edges.append((folder, to, f"{path.relative_to(src.parent)}: {name} links {link}"))
    return edges


def find_cycle(edges):
    """One cycle of the folder graph as a list of folders, or None."""
    graph = {}
    for a, b, _ in edges:
        graph.setdefault(a, set()).add(b)
    state = {}

    def visit(node, trail):
        state[node] = "open"
        trail.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return trail[trail.index(nxt):] + [nxt]
            if nxt not in state:
                cycle = visit(nxt, trail)
                if cycle:
                    return cycle
        trail.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node, [])
            if cycle:
                return cycle
    return None


def test_folder_of_include(root, path, target):
    """The tests/ folder an include of a test file reaches, or None for src/ and system headers.
    Quoted includes are looked up beside the file, then in src/, then in tests/."""
    tests = (root / "tests").resolve()
    for base in (path.parent, root / "src", root / "tests"):
        resolved = (base / target).resolve()
        if resolved.is_file():
            try:
                return resolved.relative_to(tests).parts[0]
            except ValueError:
                return None
    return None


def test_include_problems(root):
    """Includes of one test folder's header from another test folder."""
    tests = root / "tests"
    if not tests.is_dir():
        return []
    problems = []
    for path in source_files(tests):
        own = path.relative_to(tests).parts[0]
        text = path.read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            other = test_folder_of_include(root, path, target)
            if other is None or other in (own, "support"):
                continue
            line = text.count("\n", 0, match.start()) + 1
            problems.append(f"{path.relative_to(root)}:{line}: includes \"{target}\" of tests/{other}/"
                            " (what tests share belongs in tests/support/)")
    return problems


def check(root):
    src = root / "src"
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    problems = []
    unknown = [f for f in folders if f not in ALLOWED]
    problems += [f"src/{f}/: a folder the layering does not know (add it to ALLOWED)" for f in unknown]
    includes, include_problems = include_edges(src, folders)
    problems += include_problems
    edges = includes + target_edges(src, folders)
    for a, b, where in edges:
        if a in ALLOWED and b not in ALLOWED[a]:
            problems.append(f"{where}: {a}/ may not use {b}/")
    cycle = find_cycle(edges)
    if cycle:
        problems.append("cycle between folders: " + " -> ".join(cycle))
    problems += test_include_problems(root)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    if not (args.root / "src").is_dir():
        print(f"check_layers: {args.root}/src is no folder", file=sys.stderr)
        return 2
    problems = check(args.root)
    for problem in problems:
        print(problem)
    print(f"layering: {len(problems)} problem(s)" if problems else "layering: every rule holds")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
