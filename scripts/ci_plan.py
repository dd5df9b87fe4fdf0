#!/usr/bin/env python3
"""What CI's trees build and run.

usage: ci_plan.py targets TREE OUT SANITIZER_TREE  (main tree: both configured, before the build)
       ci_plan.py tests TREE OUT SANITIZER_TREE    (main tree: after the build)
       ci_plan.py needed TREE LABELS OUT           (a sanitizer tree, after configuring)

A suite that the sanitizer tree runs in full (labelled "asan", not "realtime", not "cross"
(a suite of a cross sub-build, run under the emulator) and not "cross-programs" (some of its
cases run programs of the cross sub-builds, which the sanitizer tree has not built)) runs
there only: compiling and running it a second time here would check the same code without
the sanitizers. The real-time suites run in both trees: their windows and clocks are checked
as the product is built. A suite the sanitizer tree does not have (one its configuration
leaves out) stays here whatever its labels, so that no suite runs in neither tree.

"targets" writes what the main tree builds: every output its "all" builds but the programs
of those suites (the target named after each, and a group program whose suites are all of
them: orvex-test-groups.txt of the tree, written by cmake/OrvexTesting.cmake; a program
that another test of the tree names stays). "tests" writes the numbers of the tests the
main tree runs, as one argument of "ctest -I" (several tests of the tree share a name: the
cross sub-builds' suites, which the build adds to the tree's list, are named as the
host's). "needed" writes what the tests with a label matching LABELS run: the target named
after each test (its group's program where it is in a group) and every target of the tree
that a test's command line, arguments or properties name (programs run by wrapper scripts
or xvfb-run); building just these leaves out what no test runs.
"""
import json
import os
import re
import subprocess
import sys

SKIP_LABELS = {"cross", "realtime", "cross-programs", "fuzz"}


def ninja_unescape(word):
    return re.sub(r"\$(.)", r"\1", word)


def ninja_words(text):
    # Words of a ninja line: separated by spaces that "$ " does not escape.
    return [ninja_unescape(w) for w in re.findall(r"(?:\$.|[^ $])+", text)]


def all_outputs(tree):
    phony = {}
    with open(os.path.join(tree, "build.ninja"), encoding="utf-8") as f:
        for line in f:
            if not line.startswith("build ") or ": phony" not in line:
                continue
            head, _, rest = line.rstrip("\n")[len("build "):].partition(": phony")
            outs = ninja_words(head)
            if len(outs) == 1 and (outs[0] == "all" or outs[0].endswith("/all")):
                phony[outs[0]] = ninja_words(rest.split(" || ")[0].split(" | ")[0])
    leaves, stack, seen = [], ["all"], set()
    while stack:
        name = stack.pop()
        if name in seen:
            continue
        seen.add(name)
        if name in phony:
            stack.extend(reversed(phony[name]))
        else:
            leaves.append(name)
    return leaves


def tree_paths(value, tree, into):
    # Every place the tree's own path appears in a value (which may hold spaces of its own),
    # up to the next space, list separator, quote or "=".
    if isinstance(value, list):
        for v in value:
            tree_paths(v, tree, into)
    elif isinstance(value, str):
        at = value.find(tree)
        while at >= 0:
            into.add(re.match(r"[^\s;\"'=]*", value[at + len(tree):]).group(0))
            at = value.find(tree, at + len(tree))


def listing(tree, *options):
    return json.loads(subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1", *options],
                                     check=True, capture_output=True, text=True).stdout)["tests"]


def test_groups(tree):
    # Each group program of the tree and the suites it holds (written by the configure,
    # cmake/OrvexTesting.cmake): a suite of a group runs the group's program.
    groups = {}
    path = os.path.join(tree, "orvex-test-groups.txt")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                words = line.split()
                if len(words) >= 2:
                    groups[words[0]] = words[1:]
    return groups


def needed(tree, labels):
    root = os.path.abspath(tree) + "/"
    lines = subprocess.run(["ninja", "-C", tree, "-t", "targets", "all"],
                           check=True, capture_output=True, text=True).stdout.splitlines()
    targets = set(l.split(": ")[0] for l in lines if not l.endswith(": phony"))
    phony = set(l.split(": ")[0] for l in lines if l.endswith(": phony"))
    program_of = {suite: program for program, suites in test_groups(tree).items() for suite in suites}
    wanted, named = set(), set()
    for test in listing(tree, "-L", labels):
        name = program_of.get(test["name"], test["name"])
        if name in phony:
            wanted.add(name)
        tree_paths(test.get("command", []), root, named)
        for prop in test.get("properties", []):
            tree_paths(prop.get("value"), root, named)
    return sorted(wanted | (named & targets))


def tests_of(tree, sanitizer_tree):
    there = {test["name"] for test in listing(sanitizer_tree, "-L", "^asan$")}
    for number, test in enumerate(listing(tree), 1):
        labels = set()
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels = set(prop["value"])
        if "fuzz" not in labels:
            yield number, test, "asan" in labels and not labels & SKIP_LABELS and test["name"] in there


def main():
    mode, tree = sys.argv[1:3]
    if mode == "needed":
        labels, out = sys.argv[3:5]
        with open(out, "w", encoding="utf-8") as f:
            f.write("".join(t + "\n" for t in needed(tree, labels)))
        return
    out, sanitizer_tree = sys.argv[3:5]
    root = os.path.abspath(tree) + "/"
    if mode == "tests":
        kept = [str(number) for number, _, sanitized in tests_of(tree, sanitizer_tree) if not sanitized]
        with open(out, "w", encoding="utf-8") as f:
            f.write("0,0,0," + ",".join(kept) + "\n")
        print(f"main tree: {len(kept)} tests to run")
        return
    # Before the build CTest lists a test whose program does not exist yet without its
    # command line: a suite's program is the target named after it.
    sanitized, named_by_kept = set(), set()
    for _, test, is_sanitized in tests_of(tree, sanitizer_tree):
        if is_sanitized:
            sanitized.add(test["name"])
            continue
        tree_paths(test.get("command", []), root, named_by_kept)
        for prop in test.get("properties", []):
            tree_paths(prop.get("value"), root, named_by_kept)
    # A group program whose suites all run in the sanitizer tree is left to it too.
    sanitized |= {program for program, suites in test_groups(tree).items() if set(suites) <= sanitized}
    outputs, skipped = [], 0
    for output in all_outputs(tree):
        if os.path.basename(output) in sanitized and output not in named_by_kept:
            skipped += 1
        else:
            outputs.append(output)
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(outputs) + "\n")
    print(f"main tree: {skipped} suite programs left to the sanitizer tree")


if __name__ == "__main__":
    main()
