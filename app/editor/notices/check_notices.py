#!/usr/bin/env python3
"""Checks that the customer notices and their manifest name exactly the Debian packages the
build uses, and name them alike.

    check_notices.py --manifest M --notices N --web-browser 0|1
                     --programs P... [--armhf-programs A...]

- Every component of the manifest has a heading in the notices (in the same order, between
  the introduction and "Source code") whose section names the same Debian packages; every
  heading there is a component.
- "linked": the packages that the shipped host programs' NEEDED entries resolve to (through
  the loader's cache and dpkg) are exactly the manifest's linked packages.
- "copied": the same for the shipped 32-bit ARM programs, whose libraries come from the
  ARM user space copied into the engine's sysroot.
- "loaded": a shipped program names the library it loads at run time, and that library
  belongs to the package. The web browser's packages are checked only while JUCE's web
  browser is compiled in (--web-browser 1).
- "through": the linked package it names depends on it.
- "compiled": the package is installed (its headers or sources are compiled in).
Prints every difference; exits 1 when there is one.
"""

import argparse
import functools
import json
import os
import re
import subprocess
import sys

ARMHF_ROOT = "/usr/arm-linux-gnueabihf/lib"


def needed(program):
    out = subprocess.run(["readelf", "-d", program], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def loader_cache():
    out = subprocess.run(["ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
        if m and "x86-64" in m.group(2):
            found.setdefault(m.group(1), m.group(3))
    return found


@functools.lru_cache(maxsize=None)
def owner(path):
    """The Debian package that installed `path` (merged /usr: either spelling)."""
    real = os.path.realpath(path)
    candidates = [real]
    if real.startswith("/usr/lib/"):
        candidates.append(real[len("/usr"):])
    elif real.startswith("/lib/"):
        candidates.append("/usr" + real)
    for candidate in candidates:
        result = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            return result.stdout.split(":")[0].strip()
    return None


def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return result.returncode == 0 and result.stdout.endswith("installed")


def depends(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Depends}", package], capture_output=True, text=True)
    return {re.split(r"[ (:]", d.strip())[0] for d in result.stdout.split(",") if d.strip()}


def sections(text, names):
    """The notices' component headings and the Debian packages each section names."""
    lines = text.splitlines()
    try:
        end = lines.index("Source code")
    except ValueError:
        end = len(lines)
    headings = []
    for i, line in enumerate(lines[:end]):
        if line and not line.startswith(" ") and i > 0 and (line.endswith(")") or line in names):
            headings.append(i)
    out = []
    for n, start in enumerate(headings):
        stop = headings[n + 1] if n + 1 < len(headings) else end
        body = " ".join(l.strip() for l in lines[start + 1:stop])
        m = re.search(r"Debian packages: (.*?)(?: \(|\.(?= |$)|$)", body)
        packages = [p.strip() for p in m.group(1).split(",")] if m else []
        out.append((lines[start], packages))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--notices", required=True)
    parser.add_argument("--web-browser", type=int, choices=(0, 1), required=True)
    parser.add_argument("--programs", nargs="+", required=True)
    parser.add_argument("--armhf-programs", nargs="*", default=[])
    args = parser.parse_args()
    problems = []

    with open(args.manifest, encoding="utf-8") as f:
        manifest = json.load(f)
    with open(args.notices, encoding="utf-8") as f:
        notices = f.read()
    components = manifest["components"]
    names = [c["name"] for c in components]

    # The notices and the manifest agree.
    found = sections(notices, names)
    headings = [h for h, _ in found]
    for n, (heading, packages) in enumerate(found):
        component = components[n] if n < len(components) else None
        if component is None or not (heading == component["name"] or heading.startswith(component["name"] + " (")):
            problems.append(f"notices heading {heading!r} is not the manifest's component "
                            f"{component['name'] if component else None!r}")
            continue
        listed = sorted({p["debian"] for p in component["packages"]})
        if sorted(set(packages)) != listed:
            problems.append(f"{component['name']}: the notices name {sorted(set(packages))}, the manifest {listed}")
    if len(found) != len(components):
        problems.append(f"the notices have {len(found)} component headings, the manifest {len(components)}: {headings}")

    by_use = {}
    for component in components:
        for p in component["packages"]:
            by_use.setdefault(p["use"], []).append(p)

    # Linked and copied: what the programs' NEEDED entries resolve to.
    cache = loader_cache()

    def resolved(programs, locate):
        packages = {}
        for program in programs:
            for name in needed(program):
                path = locate(name)
                package = owner(path) if path else None
                if package is None:
                    problems.append(f"{program}: {name} belongs to no installed package")
                else:
                    packages.setdefault(package, set()).add(os.path.basename(program))
        return packages

    linked = resolved(args.programs, cache.get)
    declared = {p["debian"] for p in by_use.get("linked", [])}
    for package in sorted(set(linked) - declared):
        problems.append(f"{package} is linked by {sorted(linked[package])} but not in the manifest")
    for package in sorted(declared - set(linked)):
        problems.append(f"{package} is listed as linked but no shipped program links it")

    if args.armhf_programs:
        copied = resolved(args.armhf_programs, lambda name: os.path.join(ARMHF_ROOT, name))
        declared = {p["debian"] for p in by_use.get("copied", [])}
        for package in sorted(set(copied) ^ declared):
            problems.append(f"{package}: the ARM programs' libraries {sorted(copied)} and the copied packages "
                            f"{sorted(declared)} differ")

    # Loaded by name at run time.
    contents = {}
    for program in args.programs:
        with open(program, "rb") as f:
            contents[program] = f.read()
    for p in by_use.get("loaded", []):
        if p.get("feature") == "web browser" and args.web_browser == 0:
            if not installed(p["debian"]):
                problems.append(f"{p['debian']} is not installed")
            continue
        soname = p["soname"].encode() + b"\0"
        if not any(soname in data for data in contents.values()):
            problems.append(f"no shipped program loads {p['soname']} ({p['debian']})")
        path = cache.get(p["soname"])
        if path is None:
            for name, where in cache.items():
                if name.startswith(p["soname"] + "."):
                    path = where
                    break
        if path is None or owner(path) != p["debian"]:
            problems.append(f"{p['soname']} does not belong to {p['debian']}")

    for p in by_use.get("through", []):
        if p["debian"] not in depends(p["via"]):
            problems.append(f"{p['via']} does not depend on {p['debian']}")
    for p in by_use.get("compiled", []):
        if not installed(p["debian"]):
            problems.append(f"{p['debian']} is not installed")

    for problem in problems:
        print("NOTICES: " + problem)
    if not problems:
        print(f"notices: {len(components)} components, {len(linked)} linked packages, all listed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
