#!/usr/bin/env python3
"""Checks that each library includes only itself and the libraries it declares.

Usage: check_includes.py <source dir> <module map>

The module map is written by CMake (cmake/VexoChecks.cmake), one library a line:
    <library> <folder relative to the source dir> <declared project libraries...> | <test-only libraries...>
Every file below a library's folder (sources, headers, tests, fuzz targets; a
nested library's folder belongs to that library) may include "<folder>/..." of
its own library and of the libraries it declares directly (DEPS lists every
library used, so a dependency of a dependency must be declared too). Its tests
and benchmarks (*_test.cpp, *_bench.cpp, which the library does not compile) may
also include the test helpers (testkit) and the test-only layers (testkit/<layer>)
the folder names in TEST_DEPS, with the layers those use. A test-only layer's
headers may include every library its declared libraries use: they are compiled
only into tests.

Test support lives only in testkit/ and bench/: outside them, a file that is not
a test or a benchmark (*_test.cpp, *_bench.cpp) may include neither a header of
testkit/ nor the test and benchmark frameworks (gtest, gmock, benchmark), so a
fixture left in a production folder, or production code reaching for one, fails.
Exits 1 and names each offending line.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLE_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
TEST_FRAMEWORKS = ("gtest/", "gmock/", "benchmark/")
SOURCE_EXT = (".cpp", ".h", ".hpp", ".cc", ".inc")
NOT_LIBRARY_SUFFIXES = ("_test.cpp", "_bench.cpp")


def read_map(path):
    libs = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if parts:
                rest = parts[2:]
                bar = rest.index("|") if "|" in rest else len(rest)
                libs[parts[0]] = (parts[1].strip("/"), set(rest[:bar]), set(rest[bar + 1:]))
    return libs


def closure(libs, names):
    """names with every project library they declare, directly or further down."""
    done = set()
    todo = list(names)
    while todo:
        name = todo.pop()
        if name in done:
            continue
        done.add(name)
        if name in libs:
            todo.extend(libs[name][1])
    return done


def owner(rel_path, folders):
    """The library whose folder is the longest prefix of rel_path, or None."""
    best = None
    for folder, lib in folders.items():
        if rel_path.startswith(folder + "/") and (best is None or len(folder) > len(best[0])):
            best = (folder, lib)
    return best[1] if best else None


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def test_support_includes(path):
    """The includes of test support in a file: testkit headers and the test and
    benchmark frameworks."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m and m.group(1).startswith("testkit/"):
                yield number, m.group(1)
                continue
            m = ANGLE_INCLUDE.match(line)
            if m and m.group(1).startswith(TEST_FRAMEWORKS):
                yield number, m.group(1)


def is_test_or_bench(rel_path):
    return rel_path.endswith(NOT_LIBRARY_SUFFIXES)


def library_files(root, folder, files):
    """The files of a folder that its library compiles: its own .cpp files and
    the headers of the folder they include, directly or through each other."""
    own = {os.path.relpath(p, root) for p in files}
    todo = [rel for rel in own
            if os.path.dirname(rel) == folder and rel.endswith(".cpp") and not rel.endswith(NOT_LIBRARY_SUFFIXES)]
    done = set(todo)
    while todo:
        rel = todo.pop()
        for _, inc in includes(os.path.join(root, rel)):
            for cand in (inc, os.path.join(os.path.dirname(rel), inc)):
                cand = os.path.normpath(cand)
                if cand in own and cand not in done:
                    done.add(cand)
                    todo.append(cand)
    return done


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, map_path = sys.argv[1], sys.argv[2]
    libs = read_map(map_path)
    folders = {folder: lib for lib, (folder, _, _) in libs.items()}
    testkit = next((lib for lib, (folder, _, _) in libs.items() if folder == "testkit"), None)
    problems = []
    checked = 0
    for folder in sorted(folders):
        lib = folders[folder]
        files = []
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                # A nested library's files are checked under its own folder.
                if name.endswith(SOURCE_EXT) and owner(os.path.relpath(path, root), folders) == lib:
                    files.append(path)
        compiled = library_files(root, folder, files)
        for path in files:
            rel = os.path.relpath(path, root)
            allowed = {lib} | libs[lib][1]
            if folder.startswith("testkit/"):
                allowed |= closure(libs, libs[lib][1])
            if rel not in compiled and testkit and is_test_or_bench(rel):
                allowed.add(testkit)
                allowed |= {dep for dep in closure(libs, libs[lib][2]) if dep.startswith("vexo_testkit")}
            checked += 1
            if not folder.startswith("testkit") and not is_test_or_bench(rel):
                for number, inc in test_support_includes(path):
                    problems.append(
                        f"{rel}:{number}: {lib} is production code and includes the test support \"{inc}\" "
                        f"(test support lives in testkit/; only *_test.cpp and *_bench.cpp files use it)")
            for number, inc in includes(path):
                target = owner(inc, folders)
                if target and target not in allowed:
                    problems.append(
                        f"{rel}:{number}: {lib} includes \"{inc}\" of {target}, "
                        f"which is not among its DEPS ({' '.join(sorted(libs[lib][1])) or 'none'})")
    if problems:
        print("Includes of undeclared libraries or of test support (declare the dependency in the "
              "folder's CMakeLists.txt, or move the code):")
        print("\n".join(problems))
        return 1
    print(f"{checked} files of {len(libs)} libraries include only what they declare")
    return 0


if __name__ == "__main__":
    sys.exit(main())
