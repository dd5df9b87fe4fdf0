"""Writer of 32-bit ARM Mach-O images for the translator's tests.

An Image holds segments with their bytes and sections, the symbols it exports and
imports and the load commands that describe it; build() lays the file out (header and
commands at the start of the first segment, segment contents page aligned, link-edit
data last) and returns its bytes. fat() wraps slices in a fat file.

File layout of one image:
    0       mach header (28 bytes) + load commands
    ...     segment contents, each at a 4 KiB aligned file offset
    end     __LINKEDIT: rebase, bind, weak bind, lazy bind, export trie, function
            starts, symbol table, indirect table, relocations, string table
"""
import struct

MH_MAGIC = 0xFEEDFACE
FAT_MAGIC = 0xCAFEBABE
CPU_ARM = 12
MH_EXECUTE, MH_DYLIB, MH_DYLINKER = 2, 6, 7
MH_PIE = 0x200000
LC_SEGMENT, LC_SYMTAB, LC_UNIXTHREAD, LC_DYSYMTAB = 0x1, 0x2, 0x5, 0xB
LC_LOAD_DYLIB, LC_ID_DYLIB, LC_LOAD_DYLINKER = 0xC, 0xD, 0xE
LC_ENCRYPTION_INFO, LC_FUNCTION_STARTS = 0x21, 0x26
LC_LOAD_WEAK_DYLIB, LC_RPATH, LC_REEXPORT_DYLIB = 0x80000018, 0x8000001C, 0x8000001F
LC_DYLD_INFO_ONLY, LC_MAIN = 0x80000022, 0x80000028
S_NON_LAZY, S_LAZY, S_MOD_INIT = 6, 7, 9
PAGE = 0x1000


def uleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def sleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if (v == 0 and not b & 0x40) or (v == -1 and b & 0x40):
            out.append(b)
            return bytes(out)
        out.append(b | 0x80)


def align(v, a):
    return (v + a - 1) & ~(a - 1)


def cstr_cmd(cmd, s, fixed=b"", min_size=12):
    """A command whose string follows a fixed part (the string offset is at byte 8)."""
    head = 12 + len(fixed)
    body = s.encode() + b"\0"
    size = align(head + len(body), 4)
    return struct.pack("<III", cmd, size, head) + fixed + body.ljust(size - head, b"\0")


def export_trie(entries):
    """entries: {name: (flags, payload bytes)}; a compressed prefix tree."""
    root = {}
    for name, term in entries.items():
        node = root
        for ch in name:
            node = node.setdefault(ch, {})
        node[None] = term

    def compress(node):
        kids = []
        for ch, child in node.items():
            if ch is None:
                continue
            label = ch
            while len(child) == 1 and None not in child:
                (c2, nxt), = child.items()
                label += c2
                child = nxt
            kids.append((label, compress(child)))
        return {"term": node.get(None), "kids": kids}

    tree = compress(root)
    nodes = []

    def flatten(n):
        nodes.append(n)
        for _, k in n["kids"]:
            flatten(k)

    flatten(tree)
    for n in nodes:
        n["off"] = 0
    while True:
        pos, changed = 0, False
        for n in nodes:
            if n["off"] != pos:
                n["off"], changed = pos, True
            pos += len(encode_trie_node(n))
        if not changed:
            break
    return b"".join(encode_trie_node(n) for n in nodes)


def encode_trie_node(n):
    out = bytearray()
    if n["term"] is None:
        out += uleb(0)
    else:
        flags, payload = n["term"]
        t = uleb(flags) + payload
        out += uleb(len(t)) + t
    out.append(len(n["kids"]))
    for label, k in n["kids"]:
        out += label.encode() + b"\0" + uleb(k["off"])
    return bytes(out)


def export_plain(offset, thumb=False):
    return (0, uleb(offset | (1 if thumb else 0)))


def export_reexport(ordinal, imported=""):
    return (0x08, uleb(ordinal) + imported.encode() + b"\0")


class Segment:
    def __init__(self, name, vmaddr, data=b"", vmsize=None, prot=3, maxprot=7, fileoff=None):
        self.name, self.vmaddr, self.data = name, vmaddr, bytearray(data)
        self.vmsize = vmsize if vmsize is not None else align(max(len(data), 1), PAGE)
        self.prot, self.maxprot, self.fileoff = prot, maxprot, fileoff
        self.sections = []  # (sectname, addr, size, type, reserved1)
        self.filesize = None

    def section(self, name, addr, size, stype=0, reserved1=0):
        self.sections.append((name, addr, size, stype, reserved1))


class Image:
    def __init__(self, filetype=MH_EXECUTE, flags=0, cpusubtype=9):
        self.filetype, self.flags, self.cpusubtype = filetype, flags, cpusubtype
        self.segments = []
        self.dylibs = []       # (cmd, path)
        self.rpaths = []
        self.id_name = None
        self.dylinker = None
        self.main = None       # entry offset from the header
        self.thread = None     # 17 words
        self.cryptid = None
        self.dyld_info = True
        self.rebases = []      # (segment index, offset)
        self.binds = []        # (seg, off, ordinal, name, flags, addend); ordinal <= 0: special
        self.lazy_binds = []
        self.weak_binds = []
        self.exports = {}      # name -> (flags, payload)
        self.nlist = []        # (name, type, sect, desc, value)
        self.indirect = []     # u32 entries
        self.local_relocs = []  # address words
        self.extern_relocs = []  # (address word, symbol number, info byte)
        self.function_starts = None  # list of addresses
        self.extra_commands = []  # raw bytes appended to the table
        self.raw = {}          # stream overrides: "rebase", "bind", "lazy", "weak", "trie"
        self.symtab = None     # forced (symoff, nsyms, stroff, strsize)

    def segment(self, *a, **k):
        s = Segment(*a, **k)
        self.segments.append(s)
        return s

    # -- link-edit streams ------------------------------------------------------------
    def rebase_stream(self):
        if "rebase" in self.raw:
            return self.raw["rebase"]
        out = bytearray(b"\x11")  # SET_TYPE_IMM pointer
        for seg, off in self.rebases:
            out += bytes([0x20 | seg]) + uleb(off) + b"\x51"
        return bytes(out + b"\0") if self.rebases else b""

    def bind_stream(self, binds, lazy=False, key=None):
        if key in self.raw:
            return self.raw[key]
        out = bytearray()
        last_addend = 0
        for seg, off, ordinal, name, flags, addend in binds:
            if ordinal > 0:
                out += bytes([0x10 | ordinal]) if ordinal < 16 else b"\x20" + uleb(ordinal)
            else:
                out.append(0x30 | (ordinal & 0xF))
            out += bytes([0x40 | flags]) + name.encode() + b"\0"
            if addend != last_addend or lazy:
                out += b"\x60" + sleb(addend)
                last_addend = addend
            out += bytes([0x70 | seg]) + uleb(off) + b"\x90"
            if lazy:
                out += b"\0"
        if binds and not lazy:
            out += b"\0"
        return bytes(out)

    def trie(self):
        if "trie" in self.raw:
            return self.raw["trie"]
        return export_trie(self.exports) if self.exports else b""

    def func_starts(self, base):
        if self.function_starts is None:
            return b""
        out, prev = bytearray(), base
        for a in self.function_starts:
            out += uleb(a - prev)
            prev = a
        return bytes(out + b"\0")

    # -- layout -----------------------------------------------------------------------
    def commands(self, le):
        """Load commands given the link-edit offsets le."""
        cmds = []
        for s in self.segments:
            body = struct.pack("<16sIIIIIIII", s.name.encode(), s.vmaddr, s.vmsize, s.fileoff,
                               s.filesize, s.maxprot, s.prot, len(s.sections), 0)
            for name, addr, size, stype, res1 in s.sections:
                # the file offset of a section with bytes in the segment's file part (tools
                # that read sections need it; the loader maps whole segments)
                inside = stype & 0xFF != 1 and s.filesize and s.vmaddr <= addr and addr + size <= s.vmaddr + s.filesize
                off = s.fileoff + (addr - s.vmaddr) if inside else 0
                body += struct.pack("<16s16sIIIIIIIII", name.encode(), s.name.encode(), addr, size,
                                    off, 2, 0, 0, stype, res1, 0)
            cmds.append(struct.pack("<II", LC_SEGMENT, 8 + len(body)) + body)
        if self.id_name is not None:
            cmds.append(cstr_cmd(LC_ID_DYLIB, self.id_name, struct.pack("<III", 2, 0x10000, 0x10000)))
        if self.dylinker is not None:
            cmds.append(cstr_cmd(LC_LOAD_DYLINKER, self.dylinker))
        for cmd, path in self.dylibs:
            cmds.append(cstr_cmd(cmd, path, struct.pack("<III", 2, 0x10000, 0x10000)))
        for r in self.rpaths:
            cmds.append(cstr_cmd(LC_RPATH, r))
        if self.dyld_info:
            cmds.append(struct.pack("<12I", LC_DYLD_INFO_ONLY, 48, *le["dyld"]))
        cmds.append(struct.pack("<6I", LC_SYMTAB, 24, *le["symtab"]))
        cmds.append(struct.pack("<20I", LC_DYSYMTAB, 80, *le["dysymtab"]))
        if self.function_starts is not None:
            cmds.append(struct.pack("<4I", LC_FUNCTION_STARTS, 16, *le["fstarts"]))
        if self.cryptid is not None:
            cmds.append(struct.pack("<5I", LC_ENCRYPTION_INFO, 20, 0, 0, self.cryptid))
        if self.main is not None:
            cmds.append(struct.pack("<IIQQ", LC_MAIN, 24, self.main, 0))
        if self.thread is not None:
            cmds.append(struct.pack("<4I", LC_UNIXTHREAD, 16 + 68, 1, 17) + struct.pack("<17I", *self.thread))
        cmds.extend(self.extra_commands)
        return cmds

    def build(self):
        zero = {"dyld": [0] * 10, "symtab": [0] * 4, "dysymtab": [0] * 18, "fstarts": [0, 0]}
        for s in self.segments:
            s.fileoff, s.filesize = (s.fileoff if s.fileoff is not None else 0), len(s.data)
        head = 28 + sum(len(c) for c in self.commands(zero))
        # Segment contents: the first segment with bytes starts at file offset 0 (it holds
        # the header); later ones on page boundaries.
        pos, first = 0, True
        for s in self.segments:
            if s.name == "__PAGEZERO" or (not s.data and s.prot == 0):
                s.fileoff, s.filesize = 0, 0
                continue
            if s.name == "__LINKEDIT":
                continue
            s.fileoff = 0 if first else align(pos, PAGE)
            if first:
                if len(s.data) < head:
                    s.data.extend(bytes(head - len(s.data)))
                if any(s.data[:head]):
                    raise ValueError("%s: contents overlap the load commands" % s.name)
                first = False
            s.filesize = len(s.data)
            pos = s.fileoff + s.filesize
        le_off = align(pos, PAGE)
        blob = bytearray()

        def put(b):
            if not b:
                return 0, 0
            off = le_off + len(blob)
            blob.extend(b)
            blob.extend(bytes(align(len(blob), 4) - len(blob)))
            return off, len(b)

        dyld = []
        for b in (self.rebase_stream(), self.bind_stream(self.binds, key="bind"),
                  self.bind_stream(self.weak_binds, key="weak"),
                  self.bind_stream(self.lazy_binds, lazy=True, key="lazy"), self.trie()):
            dyld.extend(put(b))
        text = next((s for s in self.segments if s.fileoff == 0 and s.filesize), None)
        fstarts = list(put(self.func_starts(text.vmaddr if text else 0)))
        strtab = bytearray(b"\0")
        syms = bytearray()
        for name, ntype, sect, desc, value in self.nlist:
            syms += struct.pack("<IBBHI", len(strtab), ntype, sect, desc, value)
            strtab += name.encode() + b"\0"
        symoff, _ = put(bytes(syms))
        indoff, _ = put(struct.pack("<%dI" % len(self.indirect), *self.indirect))
        locoff, _ = put(b"".join(struct.pack("<II", a, 0x0c000000) for a in self.local_relocs))
        extoff, _ = put(b"".join(struct.pack("<II", a, sym | info << 24) for a, sym, info in self.extern_relocs))
        stroff, strsize = put(bytes(strtab)) if self.nlist else (0, 0)
        symtab = self.symtab or [symoff, len(self.nlist), stroff, strsize]
        dysymtab = [0] * 18
        dysymtab[12], dysymtab[13] = indoff, len(self.indirect)
        dysymtab[14], dysymtab[15] = extoff, len(self.extern_relocs)
        dysymtab[16], dysymtab[17] = locoff, len(self.local_relocs)
        linkedit = next((s for s in self.segments if s.name == "__LINKEDIT"), None)
        if linkedit is not None:
            linkedit.fileoff, linkedit.filesize = le_off, len(blob)
            linkedit.vmsize = max(linkedit.vmsize, align(len(blob), PAGE))
        le = {"dyld": dyld, "symtab": symtab, "dysymtab": dysymtab, "fstarts": fstarts}
        cmds = self.commands(le)
        sizeofcmds = sum(len(c) for c in cmds)
        out = bytearray(le_off + len(blob))
        for s in self.segments:
            if s.filesize and s.name != "__LINKEDIT":
                out[s.fileoff:s.fileoff + s.filesize] = s.data
        out[0:28] = struct.pack("<7I", MH_MAGIC, CPU_ARM, self.cpusubtype, self.filetype, len(cmds),
                                sizeofcmds, self.flags)
        out[28:28 + sizeofcmds] = b"".join(cmds)
        out[le_off:] = blob
        return bytes(out)


def fat(slices):
    """slices: [(cputype, cpusubtype, bytes)]; each slice on a 4 KiB boundary."""
    pos = align(8 + 20 * len(slices), PAGE)
    recs, offs = bytearray(), []
    for cpu, sub, data in slices:
        recs += struct.pack(">5I", cpu, sub, pos, len(data), 12)
        offs.append(pos)
        pos = align(pos + len(data), PAGE)
    out = bytearray(struct.pack(">II", FAT_MAGIC, len(slices)) + recs)
    for (_, _, data), off in zip(slices, offs):
        out += bytes(off - len(out)) + data
    return bytes(out)
