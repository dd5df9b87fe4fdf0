#!/usr/bin/env python3
"""The translator's layers run one way. The foreign program personalities
(translator/personalities/) reach the runtime and the translation engine only through the
runtime's interface header, a32_runtime_api.h (and the personality table they fill,
a32_personality.h); runtime/ and translate/ include no header of the personalities, call
no personality function by name and link no personality library: they reach the
personalities through the table. Usage: check_layers.py TRANSLATOR_DIR; prints each breach
and exits 1 when there is one."""
import os
import re
import sys

ALLOWED_FROM_BELOW = {"a32_runtime_api.h", "a32_personality.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+["<]([^">]+)[">]', re.M)
NAMED_CALL = re.compile(r"\b(a32_(?:ios|darwin|run_darwin)_\w+)\s*\(")
LINK = re.compile(r"target_link_libraries\s*\(\s*(\w+)\b([^)]*)\)", re.S)
LIBRARY = re.compile(r"add_library\s*\(\s*(\w+)")


def sources(root, exts=(".c", ".h", ".cpp", ".hpp")):
    for d, _dirs, files in os.walk(root):
        for f in files:
            if f.endswith(exts):
                yield os.path.join(d, f)


def headers(root):
    return {os.path.relpath(p, root) for p in sources(root, (".h",))} | \
        {os.path.basename(p) for p in sources(root, (".h",))}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def main():
    top = sys.argv[1]
    pers, runtime, translate = (os.path.join(top, d) for d in ("personalities", "runtime", "translate"))
    below = headers(runtime) | headers(translate)
    own = headers(pers)
    breaches = []
    for p in sources(pers):
        if os.sep + "bench" + os.sep in p:
            continue  # benchmark programs are tests of the whole
        for inc in INCLUDE.findall(open(p).read()):
            if inc in ALLOWED_FROM_BELOW or inc in own:
                continue
            if inc in below or os.path.basename(inc) in below:
                breaches.append("%s includes %s of the runtime or the engine" % (os.path.relpath(p, top), inc))
    for root in (runtime, translate):
        for p in sources(root):
            text = open(p).read()
            for inc in INCLUDE.findall(text):
                if (inc in own or os.path.basename(inc) in own) and inc not in below:
                    breaches.append("%s includes %s of the personalities" % (os.path.relpath(p, top), inc))
            for name in sorted(set(NAMED_CALL.findall(strip_comments(text)))):
                breaches.append("%s calls %s by name (the personality table is the way)" % (os.path.relpath(p, top),
                                                                                             name))
    # the libraries of the runtime and the engine, whatever their names
    lower = {lib for root in (runtime, translate) for p in sources(root, ("CMakeLists.txt", ".cmake"))
             for lib in LIBRARY.findall(open(p).read())}
    for p in sources(top, ("CMakeLists.txt", ".cmake")):
        for lib, rest in LINK.findall(open(p).read()):
            if lib not in lower:
                continue
            for dep in ("a32_ios", "a32_darwin"):
                if re.search(r"\b%s\b" % dep, rest):
                    breaches.append("%s links %s into %s" % (os.path.relpath(p, top), dep, lib))
    for b in breaches:
        print(b)
    print("%d breaches" % len(breaches))
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
