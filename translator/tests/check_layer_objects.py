#!/usr/bin/env python3
"""The translator's layers, checked on what was built rather than on the text of the
sources: what each library's objects take from the others, which headers each object was
compiled from, and what each library is linked with.

- The personalities' objects (translator/personalities/) take from the runtime's and the
  engine's objects only names the runtime's interface declares (a32_runtime_api.h and the
  headers it is made of, and the personality table a32_personality.h), and are compiled
  from no other header of runtime/ or translate/.
- The runtime's and the engine's objects take no name from the personalities' objects, are
  compiled from no header of the personalities, and their libraries depend on (link) no
  personality library.

Usage: check_layer_objects.py BUILD_DIR [--nm NM] [--ninja NINJA] [--build-file FILE]
                              [--swap OBJECT=REPLACEMENT.o:REPLACEMENT.d]...
BUILD_DIR is a Ninja build tree of the translator. --build-file reads another build.ninja
(a changed copy) for the libraries and their dependencies; --swap checks another object
(and the header list of its make-style depfile) in place of one of the tree's. Prints each
breach and exits 1 when there is one, 77 when the tree cannot be read (not a Ninja tree,
libraries not built)."""
import argparse
import os
import re
import subprocess
import sys

# The headers the runtime's interface is made of: a32_runtime_api.h and what it includes.
INTERFACE = ("runtime/a32_runtime_api.h", "runtime/a32_ctx.h", "runtime/a32_guest_mem.h", "runtime/a32_paths.h",
             "runtime/a32_personality.h")
LOWER_DIRS = ("runtime", "translate")
PERSONALITY_DIR = "personalities"
SKIP = 77

LIBRARY = re.compile(r"^build (\S+\.a): C(?:XX)?_STATIC_LIBRARY_LINKER__(\S+)_\S* (.*?)(?:\s\|\|.*)?$", re.M)
# A path as build.ninja writes it: spaces, colons and dollars escaped with "$".
NINJA_PATH = r"(?:\$.|[^\s$])+"
COMPILE = re.compile(r"^build (\S+\.o): C(?:XX)?_COMPILER__(\S+)_\S* (" + NINJA_PATH + ")", re.M)
ORDER = re.compile(r"^build cmake_object_order_depends_target_(\S+): phony(?: \|\| (.*))?$", re.M)
IDENT = re.compile(r"\b[A-Za-z_]\w*\b")


def ninja_unescape(path):
    return re.sub(r"\$(.)", r"\1", path)


class Tree:
    def __init__(self, build, build_file, translator):
        self.build = build
        self.translator = translator
        text = open(build_file).read()
        self.objects = {}  # object (relative to the build dir) -> (target, source)
        for obj, target, src in COMPILE.findall(text):
            self.objects[obj] = (target, os.path.normpath(os.path.join(build, ninja_unescape(src))))
        self.libraries = {}  # target -> objects
        for _path, target, objs in LIBRARY.findall(text):
            self.libraries[target] = [o for o in objs.split() if o.endswith(".o")]
        self.depends = {}  # target -> targets it depends on (its links among them)
        for target, deps in ORDER.findall(text):
            self.depends[target] = set(re.findall(r"cmake_object_order_depends_target_(\S+)", deps or ""))

    def layer(self, obj):
        src = self.objects.get(obj, (None, ""))[1]
        rel = os.path.relpath(src, self.translator)
        top = rel.split(os.sep)[0]
        if top == "..":
            # a generated source: the folder of the object in the build tree, which mirrors
            # the source folder of its target
            parts = os.path.normpath(obj).split(os.sep)
            top = parts[1] if len(parts) > 2 and parts[0] == os.path.basename(self.translator) else None
        if top == PERSONALITY_DIR:
            return "personality"
        if top in LOWER_DIRS:
            return "lower"
        return None


def symbols(nm, objs):
    """For each object, its (defined, undefined) global names."""
    result = {o: (set(), set()) for o in objs}
    for i in range(0, len(objs), 200):
        batch = objs[i:i + 200]
        out = subprocess.run([nm, "-P", "-g", "-A"] + batch, capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError(out.stderr.strip())
        for line in out.stdout.splitlines():
            head, _, rest = line.partition(": ")
            parts = rest.split()
            if head not in result or len(parts) < 2:
                continue
            result[head][1 if parts[1] in ("U", "w", "v") else 0].add(parts[0])
    return result


def ninja_deps(ninja, build, objs):
    out = subprocess.run([ninja, "-C", build, "-t", "deps"] + objs, capture_output=True, text=True)
    deps, cur = {}, None
    for line in out.stdout.splitlines():
        if line and not line.startswith(" "):
            cur = line.split(":")[0]
            deps[cur] = []
        elif cur and line.strip():
            deps[cur].append(os.path.normpath(os.path.join(build, line.strip())))
    return deps


def depfile_headers(path):
    """The prerequisites of a compiler's make-style dependency file (a space inside a path
    written as a backslash and a space)."""
    text = open(path).read().replace("\\\n", " ")
    if ":" not in text:
        return []
    words = re.findall(r"(?:\\.|[^\s\\])+", text.split(":", 1)[1])
    return [os.path.normpath(re.sub(r"\\(.)", r"\1", w)) for w in words]


def interface_names(translator):
    names = set()
    for h in INTERFACE:
        text = open(os.path.join(translator, h)).read()
        text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
        names |= set(IDENT.findall(re.sub(r"//[^\n]*", "", text)))
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--ninja", default="ninja")
    ap.add_argument("--build-file")
    ap.add_argument("--translator", help="the translator's source folder (default: from the build file)")
    ap.add_argument("--swap", action="append", default=[])
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    build_file = a.build_file or os.path.join(build, "build.ninja")
    if not os.path.exists(build_file):
        print("not a Ninja build tree: %s" % build)
        return SKIP
    translator = a.translator
    if not translator:
        m = re.search(r"^build \S+: C_COMPILER__a32_runtime_\S* (" + NINJA_PATH + r")/runtime/\S+\.c",
                      open(build_file).read(), re.M)
        if not m:
            print("no translator runtime in %s" % build_file)
            return SKIP
        translator = os.path.normpath(os.path.join(build, ninja_unescape(m.group(1))))
    tree = Tree(build, build_file, translator)
    swaps = {}
    for s in a.swap:
        orig, repl = s.split("=", 1)
        obj, dep = repl.split(":", 1)
        swaps[orig] = (obj, dep)

    layer_of_lib = {}
    for target, objs in tree.libraries.items():
        layers = {tree.layer(o) for o in objs} - {None}
        if len(layers) == 1:
            layer_of_lib[target] = layers.pop()
    if "personality" not in layer_of_lib.values() or "lower" not in layer_of_lib.values():
        print("the translator's libraries are not in %s" % build_file)
        return SKIP

    # every object of the layered libraries: its symbols and its headers
    objs = [o for t, l in layer_of_lib.items() for o in tree.libraries[t]]
    missing = [o for o in objs if o not in swaps and not os.path.exists(os.path.join(build, o))]
    if missing:
        print("not built: %s" % ", ".join(missing[:5]))
        return SKIP
    headers = ninja_deps(a.ninja, build, [o for o in objs if o not in swaps])
    paths = {o: swaps[o][0] if o in swaps else os.path.join(build, o) for o in objs}
    found = symbols(a.nm, sorted(set(paths.values())))
    syms = {o: found[paths[o]] for o in objs}
    for o in objs:
        if o in swaps:
            headers[o] = depfile_headers(swaps[o][1])
    defined_by = {}
    for t, l in layer_of_lib.items():
        for o in tree.libraries[t]:
            for name in syms[o][0]:
                defined_by.setdefault(name, (t, l))

    allowed = {os.path.normpath(os.path.join(translator, h)) for h in INTERFACE}
    names = interface_names(translator)
    under = lambda p, d: os.path.relpath(p, translator).split(os.sep)[0] == d
    breaches = []
    for t, l in sorted(layer_of_lib.items()):
        for o in tree.libraries[t]:
            src = os.path.relpath(tree.objects[o][1], translator)
            for name in sorted(syms[o][1]):
                owner = defined_by.get(name)
                if not owner or owner[1] == l:
                    continue
                if l == "personality" and name not in names:
                    breaches.append("%s (%s) takes %s from %s, which the runtime's interface does not declare" %
                                    (src, t, name, owner[0]))
                elif l == "lower":
                    breaches.append("%s (%s) takes %s from the personality library %s" % (src, t, name, owner[0]))
            for h in headers.get(o, []):
                if l == "personality" and any(under(h, d) for d in LOWER_DIRS) and h not in allowed:
                    breaches.append("%s (%s) is compiled from %s, which is not the runtime's interface" %
                                    (src, t, os.path.relpath(h, translator)))
                elif l == "lower" and under(h, PERSONALITY_DIR):
                    breaches.append("%s (%s) is compiled from %s of the personalities" %
                                    (src, t, os.path.relpath(h, translator)))
        if l == "lower":
            for dep in sorted(tree.depends.get(t, ())):
                if layer_of_lib.get(dep) == "personality":
                    breaches.append("%s depends on (links) the personality library %s" % (t, dep))
    for b in breaches:
        print(b)
    print("%d breaches" % len(breaches))
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
