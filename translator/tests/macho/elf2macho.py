#!/usr/bin/env python3
"""Makes a 32-bit ARM Mach-O image of an armhf ELF linked with `ld -q` (relocations kept)
and the layout of programs/macho.ld.

Absolute words (R_ARM_ABS32, and the GOT entries the linker filled) become rebase entries, or local relocations with --classic
(no dyld information: symbol table, indirect table and non-lazy pointer section instead);
each import slot __ptr_<name> of programs/ios_imports.S is bound to _<name> by a flat
lookup; global functions and data are exported (trie and symbol table); .init_array
becomes the module initializer section. An image that slides must not carry absolute
MOVW/MOVT relocations: they are refused.

Usage: elf2macho.py ELF OUT [--dylib ID] [--dep PATH]... [--thread] [--classic]
                              [--no-pie] [--fat]
"""
import argparse
import struct
import sys
import os

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from macho import *  # noqa: E402,F403

R_ARM_ABS32 = 2
ABSOLUTE_HALVES = {43: "R_ARM_MOVW_ABS_NC", 44: "R_ARM_MOVT_ABS", 47: "R_ARM_THM_MOVW_ABS_NC",
                   48: "R_ARM_THM_MOVT_ABS"}


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise SystemExit("not a 32-bit little-endian ELF")
        self.data = data
        shoff, = struct.unpack_from("<I", data, 32)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
        self.sections = []
        for i in range(shnum):
            self.sections.append(struct.unpack_from("<10I", data, shoff + i * shentsize))
        names = self.sections[shstrndx]
        self.names = [self.cstr(names[4] + s[0]) for s in self.sections]

    def cstr(self, off):
        end = self.data.index(b"\0", off)
        return self.data[off:end].decode()

    def by_name(self, name):
        for n, s in zip(self.names, self.sections):
            if n == name:
                return s
        return None

    def symbols(self):
        for n, s in zip(self.names, self.sections):
            if s[1] != 2:  # SHT_SYMTAB
                continue
            strtab = self.sections[s[6]]
            for off in range(s[4], s[4] + s[5], 16):
                name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", self.data, off)
                yield self.cstr(strtab[4] + name), value, info >> 4, info & 15, shndx

    def relocations(self):
        for s in self.sections:
            if s[1] == 9:  # SHT_REL
                target = self.names[s[7]]
                if target.startswith(".debug"):
                    continue
                for off in range(s[4], s[4] + s[5], 8):
                    where, info = struct.unpack_from("<II", self.data, off)
                    yield where, info & 0xFF


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("elf")
    ap.add_argument("out")
    ap.add_argument("--dylib")
    ap.add_argument("--dep", action="append", default=[])
    ap.add_argument("--thread", action="store_true")
    ap.add_argument("--classic", action="store_true")
    ap.add_argument("--no-pie", action="store_true")
    ap.add_argument("--fat", action="store_true")
    a = ap.parse_args()
    elf = Elf(open(a.elf, "rb").read())

    text_lo = elf.by_name(".text")[3] & ~0xFFF
    data_secs = [s for n, s in zip(elf.names, elf.sections)
                 if n in (".data", ".got", ".ios_ptrs", ".init_array", ".bss") and s[5]]
    data_lo = elf.by_name(".data")[3] if elf.by_name(".data") else align(text_lo + 0x1000, PAGE)
    data_lo &= ~0xFFF
    img = Image(MH_DYLIB if a.dylib else MH_EXECUTE, 0 if (a.no_pie or a.dylib) else MH_PIE)
    if not a.dylib and text_lo:
        img.segment("__PAGEZERO", 0, vmsize=text_lo, prot=0, maxprot=0)
    text = bytearray(data_lo - text_lo)
    for n in (".text", ".rodata"):
        s = elf.by_name(n)
        if s and s[5]:
            text[s[3] - text_lo:s[3] - text_lo + s[5]] = elf.data[s[4]:s[4] + s[5]]
    tseg = img.segment("__TEXT", text_lo, bytes(text), prot=5, maxprot=5)
    data_end = max([s[3] + s[5] for s in data_secs] + [data_lo + 4])
    file_end = max([s[3] + s[5] for s in data_secs if s[1] != 8] + [data_lo + 4])
    data = bytearray(file_end - data_lo)
    for s in data_secs:
        if s[1] != 8:
            data[s[3] - data_lo:s[3] - data_lo + s[5]] = elf.data[s[4]:s[4] + s[5]]
    dseg = img.segment("__DATA", data_lo, bytes(data), vmsize=align(data_end - data_lo, PAGE), prot=3)
    img.segment("__LINKEDIT", data_lo + dseg.vmsize, prot=1, maxprot=1)
    seg_index = 1 if a.dylib or not text_lo else 2  # __DATA
    text_index = seg_index - 1
    init = elf.by_name(".init_array")
    if init and init[5]:
        dseg.section("__mod_init_func", init[3], init[5], S_MOD_INIT)

    slides = bool(a.dylib) or not a.no_pie or not text_lo
    absolute = []
    for where, rtype in elf.relocations():
        if rtype in ABSOLUTE_HALVES and slides:
            raise SystemExit("%s: %s at 0x%x: an image that slides needs position-independent code (-fPIC)"
                             % (a.elf, ABSOLUTE_HALVES[rtype], where))
        if rtype == R_ARM_ABS32:
            absolute.append(where)
    # The linker fills the GOT itself and keeps no relocation for it: every entry that
    # holds an address inside the image is an absolute word.
    got = elf.by_name(".got")
    if got and got[5]:
        for off in range(0, got[5], 4):
            word, = struct.unpack_from("<I", elf.data, got[4] + off)
            if word and text_lo <= word < data_end:
                absolute.append(got[3] + off)
    for where in sorted(set(absolute)):
        if where >= data_lo:
            img.rebases.append((seg_index, where - data_lo))
        else:
            img.rebases.append((text_index, where - text_lo))
    if a.classic:
        img.dyld_info = False
        img.local_relocs = [w - text_lo for w, in ((x,) for x in sorted(set(absolute)))]
        img.rebases = []

    syms = list(elf.symbols())
    slots = {name[6:]: value for name, value, bind, typ, shndx in syms if name.startswith("__ptr_") and shndx}
    exports = {}
    starts = []
    for name, value, bind, typ, shndx in syms:
        if typ == 2 and shndx and value:
            starts.append(value)
        if bind != 1 or shndx == 0 or typ not in (1, 2) or name in slots or name.startswith("__ptr_"):
            continue
        exports["_" + name] = (value, typ == 2 and value & 1)
    img.function_starts = sorted(set(v & ~1 for v in starts))
    defined = []
    for name in sorted(exports):
        value, thumb = exports[name]
        img.exports[name] = export_plain(value - text_lo)
        defined.append((name, 0x0F, 1, 0x0008 if thumb else 0, value & ~1 if thumb else value))
    if a.classic:
        ptrs = elf.by_name(".ios_ptrs")
        names = sorted(slots, key=lambda n: slots[n])
        undefined = [("_" + n, 0x01, 0, 0, 0) for n in names]
        img.nlist = defined + undefined
        if names:
            dseg.section("__nl_symbol_ptr", ptrs[3], 4 * len(names), S_NON_LAZY, 0)
            img.indirect = [len(defined) + i for i in range(len(names))]
            assert [slots[n] for n in names] == [ptrs[3] + 4 * i for i in range(len(names))]
    else:
        img.nlist = defined
        binds = [(seg_index, slots[n] - data_lo, -2, "_" + n, 0, 0) for n in sorted(slots)]
        if a.dylib:
            img.binds = binds
        else:
            img.lazy_binds = binds
    if a.dylib:
        img.id_name = a.dylib
    else:
        img.dylinker = "/usr/lib/dyld"
        img.cryptid = 0
        main_sym = next(v for n, v, b, t, s in syms if n == "main")
        if a.thread:
            img.thread = [0] * 15 + [main_sym, 0x20 if main_sym & 1 else 0]
        else:
            img.main = main_sym - text_lo
    img.dylibs = [(LC_LOAD_DYLIB, d) for d in a.dep] + [(LC_LOAD_DYLIB, "/usr/lib/libSystem.B.dylib")]
    if not a.dylib:
        img.rpaths = ["@executable_path"]
    out = img.build()
    if a.fat:
        out = fat([(7, 3, out), (CPU_ARM, 9, out), (CPU_ARM, 11, out)])
    with open(a.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
