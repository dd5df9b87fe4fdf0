#!/usr/bin/env python3
"""Writes the translator's warm-up tables (jit_hint_tables.c) from built 32-bit ARM images.

    gen_hint_tables.py --output <c file> [--main <program>] [--object <shared object>]...

For every image that exists: its file size, its SHA-256 and a list of hint words, each the
offset of a block entry from the image base with bit 0 set for Thumb code. The main image
(the guest effect host) is based at its load base, a shared object at its mapping address
minus the file offset, so its hints are file offsets. Images that do not exist are left
out; with none at all the tables are empty, which turns the warm-up off.

Block entries come from the ELF symbol tables (.symtab and .dynsym, STT_FUNC, bit 0 of the
value for Thumb) and from a scan of each function's code (branch targets, the instruction
after a conditional branch, a call or a system call). Functions are visited breadth first
from the roots (the entry point and main of the program; for a shared object the functions
that the other images import from it, the program's first, or else its exported functions),
following direct calls, so that what runs first comes first in the list: the translator
stops after 8 ms per image.
The output is rewritten only when its content changes.
"""

import argparse
import bisect
import hashlib
import os
import struct
import sys

PT_LOAD = 1
PF_X = 1
SHT_SYMTAB = 2
SHT_DYNSYM = 11
STT_NOTYPE = 0
STT_FUNC = 2
SHN_UNDEF = 0
SHN_LORESERVE = 0xFF00
MAX_FILE_BYTES = 0x800000  # the translator hashes nothing larger
MAX_HINTS = 4096           # per image; far more than 8 ms of translation


class ArmImage:
    """The parts of a 32-bit little-endian ARM ELF file the tables need."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            self.data = f.read()
        self.path = path
        d = self.data
        if len(d) < 52 or d[:6] != b'\x7fELF\x01\x01' or struct.unpack_from('<H', d, 18)[0] != 40:
            raise ValueError(f'{path} is not a 32-bit little-endian ARM ELF file')
        (self.type, _, _, self.entry, phoff, shoff, _, _, phentsize, phnum, shentsize,
         shnum, _) = struct.unpack_from('<HHIIIIIHHHHHH', d, 16)
        self.loads = []
        for i in range(phnum):
            p_type, off, vaddr, _, filesz, memsz, flags, _ = struct.unpack_from('<8I', d, phoff + i * phentsize)
            if p_type == PT_LOAD and memsz:
                self.loads.append((off, vaddr, filesz, memsz, flags))
        self.funcs = {}      # address (without bit 0) -> (thumb, size, name)
        self.by_name = {}    # defined function name -> address
        self.imports = set()  # names of undefined dynamic symbols
        self.exports = []    # addresses (with bit 0) of functions in .dynsym
        self.mapping = []    # (address, 'a' | 't' | 'd') from mapping symbols, sorted
        sections = [struct.unpack_from('<10I', d, shoff + i * shentsize) for i in range(shnum)] if shoff else []
        for sh in sections:
            sh_type, off, size, link, entsize = sh[1], sh[4], sh[5], sh[6], sh[9]
            if sh_type not in (SHT_SYMTAB, SHT_DYNSYM) or entsize != 16 or link >= len(sections):
                continue
            str_off, str_size = sections[link][4], sections[link][5]
            for at in range(off, off + size - 15, 16):
                name_off, value, sym_size, info, _, shndx = struct.unpack_from('<IIIBBH', d, at)
                name = self._string(str_off, str_size, name_off)
                kind = info & 0xF
                if shndx == SHN_UNDEF:
                    if sh_type == SHT_DYNSYM and name and kind in (STT_FUNC, STT_NOTYPE):
                        self.imports.add(name.split('@')[0])
                    continue
                if shndx >= SHN_LORESERVE:
                    continue
                if kind == STT_NOTYPE and name[:2] in ('$a', '$t', '$d') and (len(name) == 2 or name[2] == '.'):
                    self.mapping.append((value, name[1]))
                elif kind == STT_FUNC and value != 0 and self.executable(value & ~1):
                    addr = value & ~1
                    old = self.funcs.get(addr)
                    if not old or (old[1] == 0 and sym_size):
                        self.funcs[addr] = (value & 1, sym_size, name)
                    if name:
                        self.by_name.setdefault(name, addr)
                    if sh_type == SHT_DYNSYM:
                        self.exports.append(value)
        self.mapping.sort()
        self.mapping_at = [at for at, _ in self.mapping]

    def _string(self, table, size, at):
        if at >= size:
            return ''
        end = self.data.find(b'\0', table + at, table + size)
        return self.data[table + at:end if end >= 0 else table + size].decode('latin-1')

    def segment(self, addr):
        for seg in self.loads:
            if seg[1] <= addr < seg[1] + seg[2]:
                return seg
        return None

    def executable(self, addr):
        seg = self.segment(addr)
        return bool(seg and seg[4] & PF_X)

    def file_offset(self, addr):
        off, vaddr = self.segment(addr)[:2]
        return addr - vaddr + off

    def read(self, addr, n):
        at = self.file_offset(addr)
        return self.data[at:at + n]

    def text_range(self):
        """[start, end) over the executable segments, as the translator's loader sees them."""
        xs = [(v, v + m) for _, v, _, m, fl in self.loads if fl & PF_X]
        return (min(s for s, _ in xs), max(e for _, e in xs)) if xs else (0, 0)

    def load_page(self):
        return min(v for _, v, _, _, _ in self.loads) & ~0xFFF if self.loads else 0

    def code_kind(self, addr, thumb):
        """'a', 't' or 'd' at addr by the mapping symbols; the function's own set without them."""
        i = bisect.bisect_right(self.mapping_at, addr)
        return self.mapping[i - 1][1] if i else ('t' if thumb else 'a')


def sext(value, bits):
    return value - (1 << bits) if value & (1 << (bits - 1)) else value


def scan_a32(img, start, end):
    """(inner block entries, call targets) of A32 code in [start, end)."""
    blocks, calls = [], []
    for pc in range(start, end - 3, 4):
        if img.code_kind(pc, 0) != 'a':
            continue
        w = struct.unpack('<I', img.read(pc, 4))[0]
        cond = w >> 28
        if (w >> 25) & 7 == 5:
            target = (pc + 8 + 4 * sext(w & 0xFFFFFF, 24)) & 0xFFFFFFFF
            if cond == 0xF:  # BLX immediate: a Thumb function
                calls.append((target + 2 * ((w >> 24) & 1)) | 1)
                blocks.append(pc + 4)
            elif w & (1 << 24):  # BL
                calls.append(target)
                blocks.append(pc + 4)
            else:
                blocks.append(target)
                if cond != 0xE:
                    blocks.append(pc + 4)
        elif (w & 0x0F000000) == 0x0F000000 and cond != 0xF:  # SVC
            blocks.append(pc + 4)
        elif cond < 0xE and ((w & 0x0FFFFFFF) == 0x012FFF1E or (w & 0x0E108000) == 0x08108000):
            blocks.append(pc + 4)  # a conditional return falls through to more code
    return [b for b in blocks if start <= b < end and img.code_kind(b, 0) == 'a'], calls


def scan_t32(img, start, end):
    """(inner block entries with bit 0, call targets) of Thumb code in [start, end)."""
    blocks, calls = [], []
    pc = start
    while pc + 2 <= end:
        if img.code_kind(pc, 1) != 't':
            pc += 2
            continue
        hw = struct.unpack('<H', img.read(pc, 2))[0]
        if hw >> 11 in (0x1D, 0x1E, 0x1F) and pc + 4 <= end:
            hw2 = struct.unpack('<H', img.read(pc + 2, 2))[0]
            if hw >> 11 == 0x1E and hw2 & 0x8000:
                s, j1, j2 = (hw >> 10) & 1, (hw2 >> 13) & 1, (hw2 >> 11) & 1
                op = hw2 & 0xD000
                if op == 0x8000 and ((hw >> 6) & 0xE) != 0xE:  # B<cond>.W
                    imm = s << 20 | j2 << 19 | j1 << 18 | (hw & 0x3F) << 12 | (hw2 & 0x7FF) << 1
                    blocks += [pc + 4 + sext(imm, 21), pc + 4]
                else:
                    i1, i2 = 1 ^ j1 ^ s, 1 ^ j2 ^ s
                    imm = sext(s << 24 | i1 << 23 | i2 << 22 | (hw & 0x3FF) << 12 | (hw2 & 0x7FF) << 1, 25)
                    if op == 0x9000:  # B.W
                        blocks.append(pc + 4 + imm)
                    elif op == 0xD000:  # BL
                        calls.append((pc + 4 + imm) | 1)
                        blocks.append(pc + 4)
                    elif op == 0xC000:  # BLX: an A32 function
                        calls.append(((pc + 4) & ~3) + imm)
                        blocks.append(pc + 4)
            pc += 4
            continue
        if 0xD000 <= hw <= 0xDDFF:  # B<cond>
            blocks += [pc + 4 + 2 * sext(hw & 0xFF, 8), pc + 2]
        elif 0xE000 <= hw <= 0xE7FF:  # B
            blocks.append(pc + 4 + 2 * sext(hw & 0x7FF, 11))
        elif hw & 0xF500 == 0xB100:  # CBZ, CBNZ
            blocks += [pc + 4 + (((hw >> 9) & 1) << 6 | ((hw >> 3) & 0x1F) << 1), pc + 2]
        elif hw >> 8 == 0xDF:  # SVC
            blocks.append(pc + 2)
        pc += 2
    return [b | 1 for b in blocks if start <= b < end and img.code_kind(b, 1) == 't'], calls


def block_entries(img, roots, shared_object):
    """Hint words of img: functions breadth first from roots along direct calls, each
    followed by the blocks inside it, then every other function the same way."""
    base = 0 if shared_object else img.load_page()
    words, seen_words, seen_funcs = [], set(), set()

    def emit(addr_t):
        addr, thumb = addr_t & ~1, addr_t & 1
        if not img.executable(addr) or addr & (1 if thumb else 3):
            return
        offset = img.file_offset(addr) if shared_object else addr - base
        word = offset | thumb
        if word not in seen_words and len(words) < MAX_HINTS:
            seen_words.add(word)
            words.append(word)

    def visit(queue):
        while queue and len(words) < MAX_HINTS:
            f = queue.pop(0)
            if f in seen_funcs:
                continue
            seen_funcs.add(f)
            emit(f)
            addr = f & ~1
            known = img.funcs.get(addr)
            size = known[1] if known and known[0] == (f & 1) else 0
            if size == 0:
                continue
            inner, calls = (scan_t32 if f & 1 else scan_a32)(img, addr, addr + size)
            for b in inner:
                emit(b)
            queue += [c for c in calls if c not in seen_funcs and img.executable(c & ~1)]

    for r in roots:  # every root's entry block before any block inside them
        emit(r)
    visit(list(roots))
    visit([a | t for a, (t, _, _) in sorted(img.funcs.items())])
    return words


def profile(img, role, images):
    path = img.path
    size = len(img.data)
    if size > MAX_FILE_BYTES:
        print(f'gen_hint_tables: {path} is larger than 8 MiB: no warm-up table for it', file=sys.stderr)
        return None
    shared_object = role == 'object'
    roots = []
    if shared_object:
        # what the program calls first, then the other images, in the order given
        for other in images:
            if other is not img:
                roots += [img.by_name[n] | img.funcs[img.by_name[n]][0] for n in sorted(other.imports)
                          if n in img.by_name]
        if not roots:  # an effect: its exported entry points
            roots = sorted(set(img.exports))
        roots = list(dict.fromkeys(roots))
    else:
        if img.entry:
            roots.append(img.entry)
        if 'main' in img.by_name:
            roots.append(img.by_name['main'] | img.funcs[img.by_name['main']][0])
    text = img.text_range()
    if not shared_object and text[0] != img.load_page():
        print(f'gen_hint_tables: the text of {path} does not start at its load base: '
              'its table will never match', file=sys.stderr)
    return {
        'path': path, 'size': size, 'sha256': hashlib.sha256(img.data).digest(),
        'hints': block_entries(img, roots, shared_object), 'text_length': text[1] - text[0], 'img': img,
    }


def c_profile(p, array):
    if p is None:
        return '{0, {0}, NULL, 0}'
    digest = ', '.join(f'0x{b:02x}' for b in p['sha256'])
    hints = array if p['hints'] else 'NULL'
    return f"{{{p['size']}u, {{{digest}}}, {hints}, {len(p['hints'])}u}}"


def c_array(name, p):
    if not p or not p['hints']:
        return ''
    lines = [f"/* {os.path.basename(p['path'])}: {len(p['hints'])} block entries */",
             f'static const uint32_t {name}[] = {{']
    for i in range(0, len(p['hints']), 8):
        lines.append('    ' + ' '.join(f'0x{w:08x}u,' for w in p['hints'][i:i + 8]))
    lines.append('};\n')
    return '\n'.join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--output', required=True)
    ap.add_argument('--main')
    ap.add_argument('--object', action='append', default=[])
    args = ap.parse_args()

    roles = ([(args.main, 'main')] if args.main else []) + [(o, 'object') for o in args.object]
    images = []
    for path, role in roles:
        if os.path.isfile(path):
            try:
                images.append((ArmImage(path), role))
            except (ValueError, struct.error) as e:
                print(f'gen_hint_tables: {path}: {e}', file=sys.stderr)
                return 1
        else:
            print(f'gen_hint_tables: {path} does not exist: no warm-up table for it', file=sys.stderr)
    all_images = [img for img, _ in images]
    profiles = [(profile(img, role, all_images), role) for img, role in images]
    main_profile = next((p for p, role in profiles if role == 'main' and p), None)
    objects = [p for p, role in profiles if role == 'object' and p]
    objects = [p for i, p in enumerate(objects) if all(q['sha256'] != p['sha256'] for q in objects[:i])]

    out = ['/* Generated by translator/translate/jit/tools/gen_hint_tables.py from the built guest',
           ' * images. Do not edit: the build writes it again whenever an image changes. */',
           '#include <stddef.h>', '', '#include "jit_hints.h"', '']
    if main_profile and main_profile['hints']:
        out.append(c_array('guest_host_hints', main_profile))
    out.append(f'const orvex_hint_profile orvex_guest_host_profile = {c_profile(main_profile, "guest_host_hints")};')
    out.append(f"const uint64_t orvex_guest_host_text_length = {main_profile['text_length'] if main_profile else 0}u;")
    out.append('')
    for i, p in enumerate(objects):
        if p['hints']:
            out.append(c_array(f'object_hints_{i}', p))
    rows = [f'    {c_profile(p, f"object_hints_{i}")}, /* {os.path.basename(p["path"])} */'
            for i, p in enumerate(objects)] or ['    {0, {0}, NULL, 0},']
    out.append('const orvex_hint_profile orvex_hint_profiles[] = {')
    out += rows
    out.append('};')
    out.append(f'const size_t orvex_hint_profile_count = {len(objects)}u;')
    text = '\n'.join(out) + '\n'

    try:
        with open(args.output, encoding='utf-8') as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    staging = f'{args.output}.tmp.{os.getpid()}'
    with open(staging, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(staging, args.output)
    return 0


if __name__ == '__main__':
    sys.exit(main())
