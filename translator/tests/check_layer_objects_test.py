#!/usr/bin/env python3
"""The object-level layer check (check_layer_objects.py) passes on the built tree and fails
on each breach put into a copy: the sources are copied, the breach is written into the
copy, the changed file is compiled with the tree's own command for it (its output and
header list taken instead of the tree's object), and the check runs with it.

Usage: check_layer_objects_test.py BUILD_DIR [--nm NM] [--ninja NINJA]; exits 77 when the
tree has no compile commands or is not a Ninja tree."""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_layer_objects.py")
TRANSLATOR = os.path.dirname(HERE)
SKIP = 77


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def prepend(path, text):
    body = open(path).read()
    with open(path, "w") as f:
        f.write(text + body)


# Each breach: what it writes into the copy, the source it compiles again (relative to the
# translator), extra compiler flags it needs to compile at all, and what the check says.
BREACHES = [
    ("a personality declares a runtime internal itself and calls it",
     lambda c: append(os.path.join(c, "personalities/ios_mem.c"),
                      "\nint a32_vm32_init(a32_guest_ctx *ctx);\n"
                      "int ios_breach_probe(a32_guest_ctx *ctx) { return a32_vm32_init(ctx); }\n"),
     "personalities/ios_mem.c", [], "takes a32_vm32_init from a32_runtime"),
    ("a personality declares an engine internal itself and calls it",
     lambda c: append(os.path.join(c, "personalities/ios_mem.c"),
                      "\nunsigned long long a32_jit_host_forms(void);\n"
                      "unsigned long long ios_breach_probe(void) { return a32_jit_host_forms(); }\n"),
     "personalities/ios_mem.c", [], "takes a32_jit_host_forms from a32_jit"),
    ("the runtime calls a personality function of another prefix",
     lambda c: append(os.path.join(c, "runtime/guest_mem.c"),
                      "\nint ios_path_ref_str(a32_guest_ctx *, int, const char *, int, void *);\n"
                      "int a32_breach_probe(a32_guest_ctx *c) { return ios_path_ref_str(c, 0, \"\", 0, 0); }\n"),
     "runtime/guest_mem.c", [], "takes ios_path_ref_str from the personality library a32_ios"),
    ("the runtime includes a personality header with angle brackets",
     lambda c: prepend(os.path.join(c, "runtime/guest_mem.c"), "#include <ios_internal.h>\n"),
     "runtime/guest_mem.c", ["-I{copy}/personalities"], "is compiled from personalities/ios_internal.h"),
    ("the interface header includes an internal one",
     lambda c: prepend(os.path.join(c, "runtime/a32_runtime_api.h"), "#include \"a32_vm32.h\"\n"),
     "personalities/ios_mem.c", [], "is compiled from runtime/a32_vm32.h, which is not the runtime's interface"),
]


def compile_command(db, source):
    for e in db:
        if os.path.normpath(e["file"]) == source:
            args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
            return e["directory"], args
    return None, None


def run_check(build, nm, ninja, extra):
    r = subprocess.run([sys.executable, CHECK, build, "--nm", nm, "--ninja", ninja] + extra,
                       capture_output=True, text=True)
    return r.returncode, r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--ninja", default="ninja")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    db_path = os.path.join(build, "compile_commands.json")
    if not os.path.exists(db_path) or not os.path.exists(os.path.join(build, "build.ninja")):
        print("no compile commands or no Ninja build file in %s" % build)
        return SKIP
    db = json.load(open(db_path))
    rc, out = run_check(build, a.nm, a.ninja, [])
    if rc == SKIP:
        print(out)
        return SKIP
    failures = []
    if rc != 0:
        failures.append("the built tree fails the check:\n" + out)
    work = tempfile.mkdtemp(prefix="a32-layers-")
    try:
        for name, write, source, flags, expect in BREACHES:
            copy = os.path.join(work, "copy")
            shutil.rmtree(copy, ignore_errors=True)
            for d in ("personalities", "runtime", "translate"):
                shutil.copytree(os.path.join(TRANSLATOR, d), os.path.join(copy, d))
            write(copy)
            directory, args = compile_command(db, os.path.join(TRANSLATOR, source))
            if not args:
                failures.append("%s: no compile command for %s" % (name, source))
                continue
            out_at = args.index("-o")
            orig_obj = args[out_at + 1]
            obj, dep = os.path.join(work, "breach.o"), os.path.join(work, "breach.d")
            cmd = [x.replace(TRANSLATOR, copy) for x in args]
            cmd[out_at + 1] = obj
            cmd += [f.format(copy=copy) for f in flags] + ["-MD", "-MF", dep]
            c = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
            if c.returncode != 0:
                failures.append("%s: the copy does not compile:\n%s" % (name, c.stderr))
                continue
            # the headers as the tree's own paths, so that the check places them
            with open(dep) as f:
                text = f.read().replace(copy, TRANSLATOR.replace(" ", "\\ "))
            with open(dep, "w") as f:
                f.write(text)
            rc, out = run_check(build, a.nm, a.ninja, ["--swap", "%s=%s:%s" % (orig_obj, obj, dep)])
            print("%s: exit %d\n%s" % (name, rc, out))
            if rc != 1 or expect not in out:
                failures.append("%s: not caught (exit %d, wanted '%s'):\n%s" % (name, rc, expect, out))
        # a lower library linked with a personality one: the build file CMake writes for
        # target_link_libraries(a32_hint_tables PRIVATE a32_ios), in a copy of the tree's
        name = "a32_hint_tables links a32_ios"
        text = open(os.path.join(build, "build.ninja")).read()
        line = re.compile(r"^(build cmake_object_order_depends_target_a32_hint_tables: phony)( \|\| .*)?$", re.M)
        if not line.search(text):
            failures.append("%s: no a32_hint_tables in the build file" % name)
        else:
            changed = line.sub(lambda m: m.group(1) + (m.group(2) or " ||") + " cmake_object_order_depends_target_a32_ios",
                               text, count=1)
            copy_file = os.path.join(work, "build.ninja")
            with open(copy_file, "w") as f:
                f.write(changed)
            rc, out = run_check(build, a.nm, a.ninja, ["--build-file", copy_file])
            print("%s: exit %d\n%s" % (name, rc, out))
            if rc != 1 or "a32_hint_tables depends on (links) the personality library a32_ios" not in out:
                failures.append("%s: not caught (exit %d):\n%s" % (name, rc, out))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
