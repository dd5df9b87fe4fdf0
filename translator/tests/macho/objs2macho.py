#!/usr/bin/env python3
"""Links 32-bit ARM Mach-O object files (MH_OBJECT, as `clang -target armv7-apple-ios9.0 -c`
makes them) into a position-independent Mach-O executable that imports from libSystem.

What the linker does, as ld64 does it for these objects:
  - sections of the same segment and name are laid out one after the other, each at its
    alignment: __TEXT (the header and load commands first, then __text, the import stubs,
    the other sections), __DATA (pointer sections, the others, zero-fill last);
  - relocations: ARM_RELOC_VANILLA (an absolute word: rebased, or bound when it names an
    import), ARM_RELOC_BR24 and ARM_THUMB_RELOC_BR22 (calls: to the callee, or to an import
    stub in the caller's instruction set; a call between instruction sets becomes BLX),
    ARM_RELOC_HALF_SECTDIFF (MOVW/MOVT of a pc-relative difference), ARM_RELOC_SECTDIFF and
    ARM_RELOC_LOCAL_SECTDIFF (a word of a difference), each with its ARM_RELOC_PAIR;
  - non-lazy and lazy pointer sections are filled through the indirect symbol table;
  - every symbol no object defines is imported from /usr/lib/libSystem.B.dylib (ordinal 1):
    data through its pointer, functions through a stub that loads its pointer (the lazy
    bindings) and jumps.
An absolute MOVW/MOVT (ARM_RELOC_HALF) cannot slide and is refused, as are relocations of
kinds it does not know and absolute words in __TEXT.

Usage: objs2macho.py OUT OBJ...
"""
import struct
import sys
import os

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from macho import *  # noqa: E402,F403

MH_OBJECT = 1
N_STAB, N_TYPE, N_EXT, N_UNDF, N_SECT = 0xE0, 0x0E, 0x01, 0x0, 0xE
N_ARM_THUMB_DEF = 0x0008
INDIRECT_SYMBOL_LOCAL, INDIRECT_SYMBOL_ABS = 0x80000000, 0x40000000
S_ZEROFILL = 1
VANILLA, PAIR, SECTDIFF, LOCAL_SECTDIFF, PB_LA_PTR, BR24, THUMB_BR22, THUMB_32BIT_BRANCH, HALF, HALF_SECTDIFF = range(10)
TEXT_BASE = 0x1000
HEADER_ROOM = 0x1000
STUB_SIZE = 16


def fail(msg):
    raise SystemExit("objs2macho: " + msg)


class Reloc:
    def __init__(self, w0, w1):
        if w0 & 0x80000000:
            self.scattered = True
            self.address = w0 & 0xFFFFFF
            self.type = (w0 >> 24) & 0xF
            self.length = (w0 >> 28) & 3
            self.pcrel = (w0 >> 30) & 1
            self.value = w1
            self.symbolnum = self.extern = None
        else:
            self.scattered = False
            self.address = w0
            self.symbolnum = w1 & 0xFFFFFF
            self.pcrel = (w1 >> 24) & 1
            self.length = (w1 >> 25) & 3
            self.extern = (w1 >> 27) & 1
            self.type = w1 >> 28
            self.value = None


class Section:
    def __init__(self, obj, index, raw, data):
        sect, seg = raw[0:16], raw[16:32]
        self.obj, self.index = obj, index
        self.name = sect.rstrip(b"\0").decode()
        self.seg = seg.rstrip(b"\0").decode()
        (self.addr, self.size, offset, self.align, reloff, nreloc, self.flags, self.reserved1,
         _r2) = struct.unpack_from("<9I", raw, 32)
        self.stype = self.flags & 0xFF
        self.bytes = b"" if self.stype == S_ZEROFILL else data[offset:offset + self.size]
        self.relocs = [Reloc(*struct.unpack_from("<II", data, reloff + 8 * i)) for i in range(nreloc)]
        self.new_addr = None

    def contains(self, a, end_ok=False):
        return self.addr <= a < self.addr + self.size or (end_ok and a == self.addr + self.size)


class Symbol:
    def __init__(self, name, ntype, sect, desc, value):
        self.name, self.ntype, self.sect, self.desc, self.value = name, ntype, sect, desc, value

    @property
    def defined(self):
        return not self.ntype & N_STAB and self.ntype & N_TYPE == N_SECT

    @property
    def thumb(self):
        return bool(self.desc & N_ARM_THUMB_DEF)


class Obj:
    def __init__(self, path):
        self.path = path
        d = open(path, "rb").read()
        magic, cpu, _sub, ftype, ncmds, _size, _flags = struct.unpack_from("<7I", d, 0)
        if magic != MH_MAGIC or cpu != CPU_ARM or ftype != MH_OBJECT:
            fail("%s: not a 32-bit ARM Mach-O object" % path)
        self.sections, self.symbols, self.indirect = [], [], []
        off = 28
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", d, off)
            if cmd == LC_SEGMENT:
                nsects, = struct.unpack_from("<I", d, off + 48)
                for k in range(nsects):
                    raw = d[off + 56 + 68 * k:off + 56 + 68 * (k + 1)]
                    self.sections.append(Section(self, len(self.sections) + 1, raw, d))
            elif cmd == LC_SYMTAB:
                symoff, nsyms, stroff, _strsize = struct.unpack_from("<4I", d, off + 8)
                for i in range(nsyms):
                    sx, ntype, sect, desc, value = struct.unpack_from("<IBBHI", d, symoff + 12 * i)
                    name = d[stroff + sx:d.index(b"\0", stroff + sx)].decode()
                    self.symbols.append(Symbol(name, ntype, sect, desc, value))
            elif cmd == LC_DYSYMTAB:
                indoff, nind = struct.unpack_from("<II", d, off + 8 + 48)
                self.indirect = list(struct.unpack_from("<%dI" % nind, d, indoff)) if nind else []
            off += size

    def section_of(self, addr, end_ok=False):
        for s in self.sections:
            if s.contains(addr):
                return s
        for s in self.sections:
            if s.contains(addr, end_ok):
                return s
        fail("%s: address 0x%x lies in no section" % (self.path, addr))

    def moved(self, addr):
        """The linked address of an address of this object."""
        s = self.section_of(addr, end_ok=True)
        return s.new_addr + (addr - s.addr)

    def thumb_function_at(self, addr):
        """1 when a Thumb function of this object starts at addr: a reference to it by address
        carries the Thumb bit, which the assembler leaves to the linker."""
        return int(any(s.defined and s.thumb and s.value == addr for s in self.symbols))


# ---- instruction fields -----------------------------------------------------------------------

def thumb_bl_target(hw1, hw2, pc):
    s = (hw1 >> 10) & 1
    i1 = 1 - (((hw2 >> 13) & 1) ^ s)
    i2 = 1 - (((hw2 >> 11) & 1) ^ s)
    off = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1)
    if s:
        off -= 1 << 25
    blx = not hw2 & 0x1000
    return ((pc + 4) & ~3 if blx else pc + 4) + off, blx


def thumb_bl_encode(pc, target, blx):
    base = (pc + 4) & ~3 if blx else pc + 4
    off = target - base
    if blx:
        off &= ~3
    if not -(1 << 24) <= off < (1 << 24) or off & 1:
        fail("Thumb call from 0x%x to 0x%x out of range" % (pc, target))
    off &= (1 << 25) - 1
    s = off >> 24
    j1 = (1 - ((off >> 23) & 1)) ^ s
    j2 = (1 - ((off >> 22) & 1)) ^ s
    hw1 = 0xF000 | (s << 10) | ((off >> 12) & 0x3FF)
    hw2 = 0xC000 | (j1 << 13) | (j2 << 11) | ((off >> 1) & 0x7FF) | (0 if blx else 0x1000)
    return hw1, hw2


def arm_bl_target(word, pc):
    imm = word & 0xFFFFFF
    if imm & 0x800000:
        imm -= 1 << 24
    blx = word >> 28 == 0xF
    return pc + 8 + (imm << 2) + ((word >> 23) & 2 if blx else 0), blx


def arm_bl_encode(word, pc, target, blx):
    off = target - (pc + 8)
    if not -(1 << 25) <= off < (1 << 25):
        fail("ARM call from 0x%x to 0x%x out of range" % (pc, target))
    if blx:  # BLX to Thumb code: H holds bit 1 of the offset
        return 0xFA000000 | ((off & 2) << 23) | ((off >> 2) & 0xFFFFFF)
    if word >> 28 == 0xF:  # a BLX to ARM code becomes BL
        word = 0xEB000000
    return (word & 0xFF000000) | ((off >> 2) & 0xFFFFFF)


def half_get(b, at, thumb):
    if thumb:
        hw1, hw2 = struct.unpack_from("<HH", b, at)
        return ((hw1 & 0xF) << 12) | (((hw1 >> 10) & 1) << 11) | (((hw2 >> 12) & 7) << 8) | (hw2 & 0xFF)
    w, = struct.unpack_from("<I", b, at)
    return ((w >> 4) & 0xF000) | (w & 0xFFF)


def half_put(b, at, thumb, v):
    v &= 0xFFFF
    if thumb:
        hw1, hw2 = struct.unpack_from("<HH", b, at)
        hw1 = (hw1 & 0xFBF0) | (v >> 12) | (((v >> 11) & 1) << 10)
        hw2 = (hw2 & 0x8F00) | (((v >> 8) & 7) << 12) | (v & 0xFF)
        struct.pack_into("<HH", b, at, hw1, hw2)
    else:
        w, = struct.unpack_from("<I", b, at)
        struct.pack_into("<I", b, at, (w & 0xFFF0F000) | ((v & 0xF000) << 4) | (v & 0xFFF))


# ---- the link -------------------------------------------------------------------------------------

TEXT_ORDER = ["__text", "__stubs"]
DATA_ORDER = ["__nl_symbol_ptr", "__la_symbol_ptr", "__mod_init_func", "__const", "__data"]


class Linker:
    def __init__(self, objs):
        self.objs = objs
        self.out = {}      # (seg, name) -> {"pieces": [...], "stype", "align", "addr", "size"}
        self.globals = {}  # name -> (obj, symbol)
        self.imports = []  # names, in order of first use
        self.stubs = {}    # (name, thumb) -> offset in __stubs
        self.lazy = {}     # name -> offset in __la_symbol_ptr
        self.rebases, self.binds, self.lazy_binds = [], [], []
        for o in objs:
            for s in o.symbols:
                if s.defined and s.ntype & N_EXT:
                    if s.name in self.globals:
                        fail("%s: %s is defined twice" % (o.path, s.name))
                    self.globals[s.name] = (o, s)
        for o in objs:
            for s in o.symbols:
                if s.ntype & N_TYPE == N_UNDF and s.ntype & N_EXT and s.name not in self.globals:
                    if s.value:
                        fail("%s: common symbol %s (build with -fno-common)" % (o.path, s.name))
                    if s.name not in self.imports:
                        self.imports.append(s.name)

    def import_index(self, name):
        return self.imports.index(name)

    def plan_stubs(self):
        """Every call to an import gets a stub in the caller's instruction set."""
        for o in self.objs:
            for sec in o.sections:
                for r in sec.relocs:
                    if r.scattered or not r.extern or r.type not in (BR24, THUMB_BR22):
                        continue
                    name = o.symbols[r.symbolnum].name
                    if name in self.imports:
                        key = (name, r.type == THUMB_BR22)
                        if key not in self.stubs:
                            self.stubs[key] = STUB_SIZE * len(self.stubs)
                        if name not in self.lazy:
                            self.lazy[name] = 4 * len(self.lazy)

    def layout(self):
        groups = {}
        for o in self.objs:
            for sec in o.sections:
                groups.setdefault((sec.seg, sec.name), []).append(sec)
        if self.stubs:
            groups.setdefault(("__TEXT", "__stubs"), [])
        if self.lazy:
            groups.setdefault(("__DATA", "__la_symbol_ptr"), [])

        def order(seg, names):
            keys = [k for k in groups if k[0] == seg]
            first = [(seg, n) for n in names if (seg, n) in groups]
            rest = [k for k in keys if k not in first]
            zero = [k for k in rest if groups[k] and groups[k][0].stype == S_ZEROFILL]
            return first + [k for k in rest if k not in zero] + zero

        for seg in ("__TEXT", "__DATA"):
            if any(k[0] not in ("__TEXT", "__DATA") for k in groups):
                fail("sections outside __TEXT and __DATA: %s" % sorted(k for k in groups if k[0] not in
                                                                        ("__TEXT", "__DATA")))
        addr = TEXT_BASE + HEADER_ROOM
        self.text_keys = order("__TEXT", TEXT_ORDER)
        for k in self.text_keys:
            addr = self.place(k, groups[k], addr)
        self.text_end = addr
        addr = align(addr, PAGE)
        self.data_base = addr
        self.data_keys = order("__DATA", DATA_ORDER)
        for k in self.data_keys:
            addr = self.place(k, groups[k], addr)
        self.data_end = addr

    def place(self, key, pieces, addr):
        if key == ("__TEXT", "__stubs"):
            flags = 0x80000408  # S_SYMBOL_STUBS, instructions only
        elif key == ("__DATA", "__la_symbol_ptr") and not pieces:
            flags = S_LAZY
        else:
            flags = pieces[0].flags
        stype = flags & 0xFF
        al = max([1 << p.align for p in pieces] + [4])
        addr = align(addr, al)
        start = addr
        for p in pieces:
            if p.stype != stype:
                fail("%s,%s: sections of different types" % key)
            addr = align(addr, 1 << p.align)
            p.new_addr = addr
            addr += p.size
        if key == ("__TEXT", "__stubs"):
            addr += STUB_SIZE * len(self.stubs)
        if key == ("__DATA", "__la_symbol_ptr"):
            addr += 4 * len(self.lazy)
        self.out[key] = {"pieces": pieces, "stype": stype, "flags": flags, "addr": start, "size": addr - start,
                         "align": al}
        return addr

    def symbol_address(self, o, s):
        """The linked address of a defined symbol, with bit 0 set for Thumb code."""
        sec = o.sections[s.sect - 1]
        return sec.new_addr + (s.value - sec.addr) + (1 if s.thumb else 0)

    def resolve(self, o, symnum):
        """(linked address with the Thumb bit, None) for a defined symbol, or (None, import name)."""
        s = o.symbols[symnum]
        if s.defined:
            return self.symbol_address(o, s), None
        if s.name in self.globals:
            go, gs = self.globals[s.name]
            return self.symbol_address(go, gs), None
        return None, s.name

    def stub_address(self, name, thumb):
        return self.out[("__TEXT", "__stubs")]["addr"] + self.stubs[(name, thumb)] + (1 if thumb else 0)

    # -- applying relocations ---------------------------------------------------------------------
    def pointer_slot(self, seg_key, addr, value=None, import_name=None, addend=0, lazy=False):
        if seg_key[0] != "__DATA":
            fail("an absolute word in %s,%s at 0x%x: text relocations cannot slide" % (seg_key + (addr,)))
        off = addr - self.data_base
        if import_name is not None:
            (self.lazy_binds if lazy else self.binds).append((2, off, 1, import_name, 0, addend))
        else:
            self.rebases.append((2, off))

    def relocate(self, key, sec, buf, base):
        o = sec.obj
        rel = sec.relocs
        i = 0
        while i < len(rel):
            r = rel[i]
            at = base + r.address
            pc_old, pc_new = sec.addr + r.address, sec.new_addr + r.address
            if r.type == VANILLA:
                if r.length != 2:
                    fail("%s: a %d-byte absolute relocation" % (o.path, 1 << r.length))
                word, = struct.unpack_from("<I", buf, at)
                if r.scattered:
                    new = word - r.value + o.moved(r.value)
                    if word == r.value:
                        new |= o.thumb_function_at(r.value)
                    self.pointer_slot(key, pc_new)
                elif r.extern:
                    target, imp = self.resolve(o, r.symbolnum)
                    if imp is not None:
                        self.pointer_slot(key, pc_new, import_name=imp, addend=word)
                        new = 0
                    else:
                        new = (target + word) & 0xFFFFFFFF
                        self.pointer_slot(key, pc_new)
                else:
                    ts = o.sections[r.symbolnum - 1]
                    new = (word - ts.addr + ts.new_addr) & 0xFFFFFFFF
                    if not word & 1:
                        new |= o.thumb_function_at(word)
                    self.pointer_slot(key, pc_new)
                struct.pack_into("<I", buf, at, new & 0xFFFFFFFF)
            elif r.type in (BR24, THUMB_BR22):
                thumb_caller = r.type == THUMB_BR22
                if thumb_caller:
                    hw1, hw2 = struct.unpack_from("<HH", buf, at)
                    old_target, was_blx = thumb_bl_target(hw1, hw2, pc_old)
                else:
                    word, = struct.unpack_from("<I", buf, at)
                    old_target, was_blx = arm_bl_target(word, pc_old)
                if r.scattered:
                    target = o.moved(r.value) + (old_target - r.value)
                    callee_thumb = thumb_caller != was_blx
                elif r.extern:
                    t, imp = self.resolve(o, r.symbolnum)
                    if imp is not None:
                        t = self.stub_address(imp, thumb_caller)
                    callee_thumb = bool(t & 1)
                    sym = o.symbols[r.symbolnum]
                    # the instruction reaches the symbol's own address plus an addend
                    target = (t & ~1) + old_target - (sym.value if sym.defined else 0)
                else:
                    target = o.moved(old_target)
                    callee_thumb = thumb_caller != was_blx
                blx = callee_thumb != thumb_caller
                if thumb_caller:
                    struct.pack_into("<HH", buf, at, *thumb_bl_encode(pc_new, target, blx))
                else:
                    word, = struct.unpack_from("<I", buf, at)
                    if blx and word >> 28 != 0xE and word >> 28 != 0xF:
                        fail("%s: a conditional ARM branch to Thumb code at 0x%x" % (o.path, pc_old))
                    struct.pack_into("<I", buf, at, arm_bl_encode(word, pc_new, target, blx))
            elif r.type == HALF_SECTDIFF:
                pair = rel[i + 1] if i + 1 < len(rel) else None
                if not r.scattered or pair is None or pair.type != PAIR:
                    fail("%s: ARM_RELOC_HALF_SECTDIFF without its pair" % o.path)
                thumb, upper = bool(r.length & 2), bool(r.length & 1)
                half = half_get(buf, at, thumb)
                other = pair.address & 0xFFFF
                v = (half << 16 | other) if upper else (other << 16 | half)
                a, b = r.value, pair.value
                if not v & 1:
                    v += o.thumb_function_at(a)
                v = (v + (o.moved(a) - a) - (o.moved(b) - b)) & 0xFFFFFFFF
                half_put(buf, at, thumb, v >> 16 if upper else v)
                i += 1
            elif r.type in (SECTDIFF, LOCAL_SECTDIFF):
                pair = rel[i + 1] if i + 1 < len(rel) else None
                if not r.scattered or pair is None or pair.type != PAIR or r.length != 2:
                    fail("%s: a section difference without its pair" % o.path)
                word, = struct.unpack_from("<I", buf, at)
                a, b = r.value, pair.value
                struct.pack_into("<I", buf, at, (word + (o.moved(a) - a) - (o.moved(b) - b)) & 0xFFFFFFFF)
                i += 1
            elif r.type == HALF:
                fail("%s: an absolute MOVW/MOVT at 0x%x: an image that slides needs position-independent "
                     "code" % (o.path, pc_old))
            else:
                fail("%s: relocation type %d is not supported" % (o.path, r.type))
            i += 1

    def fill_pointers(self, key, sec, buf, base):
        """Non-lazy and lazy pointer sections of an object, through the indirect symbols."""
        o = sec.obj
        for k in range(sec.size // 4):
            entry = o.indirect[sec.reserved1 + k]
            at, addr = base + 4 * k, sec.new_addr + 4 * k
            if entry & INDIRECT_SYMBOL_ABS:
                continue
            if entry & INDIRECT_SYMBOL_LOCAL:
                word, = struct.unpack_from("<I", buf, at)
                struct.pack_into("<I", buf, at, o.moved(word & ~1) | (word & 1))
                self.pointer_slot(key, addr)
                continue
            target, imp = self.resolve(o, entry)
            if imp is not None:
                self.pointer_slot(key, addr, import_name=imp, lazy=sec.stype == S_LAZY)
                struct.pack_into("<I", buf, at, 0)
            else:
                struct.pack_into("<I", buf, at, target)
                self.pointer_slot(key, addr)

    def stub_bytes(self):
        stubs = self.out[("__TEXT", "__stubs")]
        lazy_base = self.out[("__DATA", "__la_symbol_ptr")]["addr"]
        out = bytearray(STUB_SIZE * len(self.stubs))
        for (name, thumb), off in self.stubs.items():
            here = stubs["addr"] + off
            ptr = lazy_base + self.lazy[name]
            if thumb:  # movw/movt ip, ptr - (pc); add ip, pc; ldr.w pc, [ip]; nop
                d = (ptr - (here + 8 + 4)) & 0xFFFFFFFF
                code = bytearray(struct.pack("<HHHHHHHH", 0xF240, 0x0C00, 0xF2C0, 0x0C00, 0x44FC, 0xF8DC, 0xF000,
                                             0xBF00))
                half_put(code, 0, True, d)
                half_put(code, 4, True, d >> 16)
            else:  # ldr ip, [pc, #4]; add ip, pc, ip; ldr pc, [ip]; .word ptr - (pc)
                d = (ptr - (here + 4 + 8)) & 0xFFFFFFFF
                code = struct.pack("<4I", 0xE59FC004, 0xE08FC00C, 0xE59CF000, d)
            out[off:off + STUB_SIZE] = code
        for name, off in self.lazy.items():
            self.lazy_binds.append((2, lazy_base + off - self.data_base, 1, name, 0, 0))
        return bytes(out)

    def segment_bytes(self, keys, seg_base, seg_end):
        buf = bytearray(seg_end - seg_base)
        file_end = seg_base
        for key in keys:
            o = self.out[key]
            if o["stype"] == S_ZEROFILL:
                continue
            for sec in o["pieces"]:
                at = sec.new_addr - seg_base
                buf[at:at + sec.size] = sec.bytes
                if sec.stype in (S_NON_LAZY, S_LAZY):
                    self.fill_pointers(key, sec, buf, at)
                self.relocate(key, sec, buf, at)
            if key == ("__TEXT", "__stubs"):
                at = o["addr"] - seg_base
                s = self.stub_bytes()
                buf[at:at + len(s)] = s
            file_end = o["addr"] + o["size"]
        return bytes(buf[:file_end - seg_base])

    def link(self):
        self.plan_stubs()
        self.layout()
        img = Image(MH_EXECUTE, MH_PIE)
        img.segment("__PAGEZERO", 0, vmsize=TEXT_BASE, prot=0, maxprot=0)
        text = self.segment_bytes(self.text_keys, TEXT_BASE, self.text_end)
        tseg = img.segment("__TEXT", TEXT_BASE, text, vmsize=align(self.text_end - TEXT_BASE, PAGE), prot=5, maxprot=5)
        data = self.segment_bytes(self.data_keys, self.data_base, self.data_end)
        dseg = img.segment("__DATA", self.data_base, data, vmsize=align(max(self.data_end - self.data_base, 4), PAGE),
                           prot=3)
        img.segment("__LINKEDIT", self.data_base + dseg.vmsize, prot=1, maxprot=1)
        for keys, seg in ((self.text_keys, tseg), (self.data_keys, dseg)):
            for key in keys:
                o = self.out[key]
                res1 = 0
                seg.section(key[1], o["addr"], o["size"], o["flags"], res1)
        img.rebases = sorted(set(self.rebases))
        img.binds = self.binds
        img.lazy_binds = self.lazy_binds
        starts, defined = [], []
        for o in self.objs:
            for s in o.symbols:
                if not s.defined:
                    continue
                sec = o.sections[s.sect - 1]
                a = self.symbol_address(o, s)
                if sec.name == "__text":
                    starts.append(a & ~1)
                if s.ntype & N_EXT:
                    img.exports[s.name] = export_plain(a - TEXT_BASE)
                    defined.append((s.name, 0x0F, 1, s.desc & N_ARM_THUMB_DEF, a & ~1))
        img.function_starts = sorted(set(starts))
        img.nlist = sorted(defined)
        if "_main" not in self.globals:
            fail("no _main")
        mo, ms = self.globals["_main"]
        img.main = self.symbol_address(mo, ms) - TEXT_BASE
        img.dylinker = "/usr/lib/dyld"
        img.cryptid = 0
        img.dylibs = [(LC_LOAD_DYLIB, "/usr/lib/libSystem.B.dylib")]
        return img.build()


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    objs = [Obj(p) for p in sys.argv[2:]]
    out = Linker(objs).link()
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
