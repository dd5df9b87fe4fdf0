#!/usr/bin/env python3
"""What the main tree builds and runs when the address-sanitizer tree runs the unit suites.

usage: main_tree_plan.py TREE TARGETS_OUT TESTS_OUT

A suite that the sanitizer tree runs in full (labelled "asan", not "realtime", not "cross"
(a suite of a cross sub-build, run under the emulator) and not "cross-programs" (some of its
cases run programs of the cross sub-builds, which the sanitizer tree has not built)) runs
there only: compiling and running it a second time here would check the same code without
the sanitizers. The real-time suites run in both trees: their windows and clocks are checked
as the product is built.

TARGETS_OUT gets what the main tree builds: every output its "all" builds but the programs
of those suites that no other test of the tree names (its helper programs stay). TESTS_OUT
gets the numbers of the tests the main tree runs, as one argument of "ctest -I" (several
tests of the tree may share a name: the cross sub-builds' suites are named as the host's).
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


def main():
    tree, targets_out, tests_out = sys.argv[1:4]
    root = os.path.abspath(tree) + "/"
    listing = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    kept, named_by_kept, sanitized_programs = [], set(), set()
    for number, test in enumerate(json.loads(listing)["tests"], 1):
        labels = set()
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels = set(prop["value"])
        if "fuzz" in labels:
            continue
        if "asan" in labels and not labels & SKIP_LABELS:
            command = test.get("command") or [""]
            if command[0].startswith(root):
                sanitized_programs.add(command[0][len(root):])
            continue
        kept.append(number)
        tree_paths(test.get("command", []), root, named_by_kept)
        for prop in test.get("properties", []):
            tree_paths(prop.get("value"), root, named_by_kept)
    skipped = sanitized_programs - named_by_kept
    outputs = [o for o in all_outputs(tree) if o not in skipped]
    with open(targets_out, "w", encoding="utf-8") as f:
        f.write("\n".join(outputs) + "\n")
    with open(tests_out, "w", encoding="utf-8") as f:
        f.write("0,0,0," + ",".join(str(n) for n in kept) + "\n")
    print(f"main tree: {len(kept)} tests; {len(skipped)} suites run in the sanitizer tree only")


if __name__ == "__main__":
    main()
