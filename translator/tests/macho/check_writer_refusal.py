#!/usr/bin/env python3
"""The writer refuses an absolute MOVW/MOVT relocation in an image that slides and takes
it in one that does not. Usage: check_writer_refusal.py WRITER ELF WORKDIR (exit 77 when
the armhf tree has not built ELF), or check_writer_refusal.py objs2macho.py OBJECT WORKDIR:
the object linker refuses an object with one (its images always slide)."""
import os
import subprocess
import sys

writer, elf, work = sys.argv[1:4]
if not os.path.exists(elf):
    print("the armhf sub-build has not built", elf)
    sys.exit(77)
os.makedirs(work, exist_ok=True)
if os.path.basename(writer) == "objs2macho.py":
    r = subprocess.run([sys.executable, writer, work + "/sliding", elf], capture_output=True, text=True)
    print("object:", r.returncode, r.stderr.strip())
    sys.exit(0 if r.returncode != 0 and "absolute MOVW/MOVT" in r.stderr and "position-independent" in r.stderr
             and not os.path.exists(work + "/sliding") else 1)
slides = subprocess.run([sys.executable, writer, elf, work + "/sliding"], capture_output=True, text=True)
fixed = subprocess.run([sys.executable, writer, elf, work + "/fixed", "--no-pie"], capture_output=True, text=True)
ok = (slides.returncode != 0 and "MOVW_ABS" in slides.stderr and "(-fPIC)" in slides.stderr
      and not os.path.exists(work + "/sliding") and fixed.returncode == 0)
print("sliding:", slides.returncode, slides.stderr.strip())
print("fixed:", fixed.returncode, fixed.stderr.strip())
sys.exit(0 if ok else 1)
