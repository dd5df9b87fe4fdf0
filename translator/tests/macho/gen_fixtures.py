#!/usr/bin/env python3
"""Writes the Mach-O fixtures of the iOS loader tests into a folder:

    <out>/<name>/...        images of the loader tests (one folder per scenario)
    <out>/hostile/<case>/app  one malformed image (and the libraries it needs) per case
    <out>/hostile.txt       case<TAB>loader's line<TAB>worker's line, "{dir}" standing for
                            the case's folder (the worker's differs where the image is
                            not taken for Mach-O and the ELF loader refuses it)
    <out>/seeds/            whole images for the fuzz targets' seed corpora

Usage: gen_fixtures.py <out>
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from macho import *  # noqa: E402,F403

CODE = 0x800           # code of the first segment (after the commands)
THUMB_RET = b"\x00\x20\x70\x47"  # movs r0, #0; bx lr


def text_bytes(size=0x1000):
    data = bytearray(size)
    data[size - 0x1000 + CODE:size - 0x1000 + CODE + 4] = THUMB_RET
    return data


def exe(base=0x1000, pie=True, pagezero=True, data_words=(), sub=9, text_pages=1):
    """A program: page zero, __TEXT (code at CODE of its last page), __DATA, __LINKEDIT."""
    img = Image(MH_EXECUTE, MH_PIE if pie else 0, cpusubtype=sub)
    if pagezero:
        img.segment("__PAGEZERO", 0, vmsize=base, prot=0, maxprot=0)
    text = 0x1000 * text_pages
    img.segment("__TEXT", base, text_bytes(text), prot=5, maxprot=5)
    img.segment("__DATA", base + text, struct.pack("<%dI" % len(data_words), *data_words).ljust(0x1000, b"\0"),
                prot=3)
    img.segment("__LINKEDIT", base + text + 0x1000, prot=1, maxprot=1)
    img.main = text - 0x1000 + CODE + 1  # Thumb: the entry offset carries bit 0
    return img


def dylib(name, base=0, data_words=()):
    img = Image(MH_DYLIB)
    img.id_name = name
    img.segment("__TEXT", base, text_bytes(), prot=5, maxprot=5)
    img.segment("__DATA", base + 0x1000, struct.pack("<%dI" % len(data_words), *data_words).ljust(0x1000, b"\0"),
                prot=3)
    img.segment("__LINKEDIT", base + 0x2000, prot=1, maxprot=1)
    return img


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, (bytes, bytearray)) else data.build())


# ---- scenarios -----------------------------------------------------------------------

def slices(out):
    a, b = exe(data_words=[9]).build(), exe(data_words=[11]).build()
    write(out + "/fat/sub9_sub11", fat([(CPU_ARM, 9, a), (CPU_ARM, 11, b)]))
    write(out + "/fat/sub9_sub9", fat([(CPU_ARM, 9, exe(data_words=[1]).build()),
                                       (CPU_ARM, 9, exe(data_words=[2]).build())]))
    write(out + "/fat/cpu7_only", fat([(7, 3, a)]))


def slides(out):
    pie = exe(data_words=[0x1000 + CODE | 1])
    pie.rebases = [(2, 0)]  # segment 2 (__DATA), offset 0
    pie.function_starts = [0x1000 + CODE, 0x1000 + CODE + 2, 0x1000 + 0x2000]  # the last one is outside text
    write(out + "/slide/pie_at_1000", pie)
    fixed = exe(pie=False, data_words=[0x1000 + CODE | 1])
    fixed.rebases = [(2, 0)]
    write(out + "/slide/fixed_at_1000", fixed)
    write(out + "/slide/at_zero", exe(base=0, pie=False, pagezero=False))
    # __DATA of three pages with one page of file bytes: the rest reads zero
    bss = exe(pie=False, data_words=[0x11111111])
    bss.segments[2].vmsize = 0x3000
    bss.segments[3].vmaddr = 0x5000
    write(out + "/slide/bss", bss)


def two_dylibs(out):
    """A program and two libraries of its own, bound through every stream."""
    one = dylib("@executable_path/libone.dylib", data_words=[0x1234])
    one.exports = {"_one_func": export_plain(CODE, thumb=True), "_one_data": export_plain(0x1000)}
    two = dylib("@executable_path/libtwo.dylib", data_words=[0, 0x5678])
    two.dylibs = [(LC_LOAD_DYLIB, "/usr/lib/libSystem.B.dylib")]
    two.nlist = [("_two_thumb", 0x0F, 1, 0x0008, CODE), ("_two_data", 0x0F, 2, 0, 0x1004)]
    two.binds = [(1, 0, 1, "_strlen", 0, 0)]  # libtwo's first data word: libSystem's _strlen
    app = exe()
    app.dylibs = [(LC_LOAD_DYLIB, "@executable_path/libone.dylib"),
                  (LC_LOAD_DYLIB, "@executable_path/libtwo.dylib"),
                  (LC_LOAD_DYLIB, "/usr/lib/libSystem.B.dylib"),
                  (LC_LOAD_WEAK_DYLIB, "@executable_path/libabsent.dylib"),
                  (LC_LOAD_DYLIB, "/usr/lib/system/libsystem_c.dylib")]  # the synthetic libSystem, no file
    app.binds = [(2, 0x00, 1, "_one_func", 0, 0), (2, 0x04, 2, "_two_thumb", 0, 0),
                 (2, 0x08, 2, "_two_data", 0, 8), (2, 0x0c, 3, "___udivdi3", 0, 0),
                 (2, 0x10, 3, "_optind", 0, 0), (2, 0x14, 4, "_gone", 0, 0),
                 (2, 0x18, 1, "_not_anywhere", 1, 0), (2, 0x1c, -2, "_one_data", 0, 0),
                 (2, 0x34, 5, "_memcpy", 0, 0), (2, 0x38, 3, "_malloc", 0, 0x7fffffffffffffff),
                 (2, 0x3c, 3, "_free", 0, -0x8000000000000000)]
    app.lazy_binds = [(2, 0x20, 3, "_strlen", 0, 0), (2, 0x24, 3, "_free", 0, 0),
                      (2, 0x28, -1, "_main_sym", 0, 0)]
    app.weak_binds = [(2, 0x2c, 0, "_one_data", 0, 0), (2, 0x30, 0, "_kept", 8, 0)]
    app.exports = {"_main_sym": export_plain(CODE, thumb=True)}
    app.segments[2].data[0x30:0x34] = struct.pack("<I", 0xabcdef01)
    write(out + "/two/app", app)
    write(out + "/two/libone.dylib", one)
    write(out + "/two/libtwo.dylib", two)


def dyld(out):
    app = exe()
    app.dylinker = "/usr/lib/dyld"
    app.dylibs = [(LC_LOAD_DYLIB, "/usr/lib/libnot_in_tree.dylib")]
    write(out + "/dyld/root/bin/app", app)
    ld = Image(MH_DYLINKER)
    ld.segment("__TEXT", 0, text_bytes(), prot=5, maxprot=5)
    ld.segment("__LINKEDIT", 0x1000, prot=1, maxprot=1)
    ld.thread = [0x100 + r for r in range(13)] + [0, 0xe0, CODE | 1, 0x20]
    write(out + "/dyld/root/usr/lib/dyld", ld)


def search(out):
    """bin/app -> @rpath/libA (run paths: A's own first, then the program's) -> @rpath/libC."""
    d = out + "/search"
    app = exe()
    app.rpaths = ["@executable_path/../rp_exe"]
    app.dylibs = [(LC_LOAD_DYLIB, "@rpath/libA.dylib"), (LC_LOAD_DYLIB, "@rpath/libF.dylib")]
    write(d + "/bin/app", app)
    a = dylib("@rpath/libA.dylib")
    a.rpaths = ["@loader_path/a_rp"]
    a.dylibs = [(LC_LOAD_DYLIB, "@rpath/libC.dylib")]
    a.binds = [(1, 0, 1, "_marker", 0, 0)]
    write(d + "/rp_exe/libA.dylib", a)
    for folder, mark in (("rp_exe/a_rp", 1), ("rp_exe", 2), ("env", 3)):
        c = dylib("@rpath/libC.dylib", data_words=[mark])
        c.exports = {"_marker": export_plain(0x1000)}
        write(d + "/" + folder + "/libC.dylib", c)
    write(d + "/fallback/libF.dylib", dylib("@rpath/libF.dylib"))
    # The same library by two paths: a folder and a symbolic link to it.
    s = exe()
    s.dylibs = [(LC_LOAD_DYLIB, "@executable_path/lib/libS.dylib"),
                (LC_LOAD_DYLIB, "@executable_path/link/libS.dylib")]
    s.binds = [(2, 0, 1, "_s", 0, 0), (2, 4, 2, "_s", 0, 0)]
    write(d + "/twice/app", s)
    lib = dylib("/opt/libS.dylib")
    lib.exports = {"_s": export_plain(0x1000)}
    write(d + "/twice/lib/libS.dylib", lib)
    link = d + "/twice/link"
    if os.path.lexists(link):
        os.remove(link)
    os.symlink("lib", link)


def confine(out):
    """A program in a guest tree that names a library outside it by its host path."""
    outside = os.path.abspath(out) + "/two/libone.dylib"
    app = exe()
    app.dylibs = [(LC_LOAD_DYLIB, outside)]
    write(out + "/confine/root/bin/app", app)
    write(out + "/confine/root/usr/lib/placeholder", b"")
    # A library under the host's shared /tmp: the test puts its own directory of the same
    # length in place of the X's.
    tmp = exe()
    tmp.dylibs = [(LC_LOAD_DYLIB, "/tmp/a32-test-XXXXXX/libone.dylib")]
    write(out + "/confine/tmp_dependency_app", tmp)


def with_inits(count, base=0x1000):
    app = exe()
    words = [0x1000 + CODE + 2 * i | 1 for i in range(count)]
    data = app.segments[2]
    data.data[0:4 * count] = struct.pack("<%dI" % count, *words)
    data.section("__mod_init_func", base + 0x1000, 4 * count, S_MOD_INIT)
    app.rebases = [(2, 4 * i) for i in range(count)]
    return app


def inits(out):
    for n in (110, 111, 256, 257):
        write(out + "/inits/app_%d" % n, with_inits(n))
    t = with_inits(0)
    t.main = None
    t.thread = [0] * 15 + [0x1000 + CODE | 1, 0x20]
    write(out + "/inits/thread_no_inits", t)


def classic(out):
    """No dyld information: local relocations, indirect pointers and external relocations."""
    app = exe(data_words=[0x1000 + CODE, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x100])
    app.dyld_info = False
    app.local_relocs = [0x1000]          # from the header: __DATA word 0
    data = app.segments[2]
    data.section("__nl_symbol_ptr", 0x2004, 16, S_NON_LAZY, 0)
    app.nlist = [("_strlen", 0x01, 0, 0, 0), ("_nowhere", 0x01, 0, 0, 0), ("_free", 0x01, 0, 0, 0),
                 ("_local_thumb", 0x0F, 1, 0x0008, 0x1000 + CODE)]
    app.indirect = [0x80000000, 0xC0000000, 0, 1]  # local, absolute, _strlen, _nowhere
    app.extern_relocs = [(0x2014, 2, 0x0c), (0x2014, 2, 0x0d)]  # _free added once, the 0x0d record passed over
    write(out + "/classic/app", app)


def reexports(out):
    for depth in (8, 9):
        d = out + "/reexport_%d" % depth
        app = exe()
        app.dylibs = [(LC_LOAD_DYLIB, "@executable_path/r1.dylib")]
        app.binds = [(2, 0, 1, "_deep", 0, 0)]
        write(d + "/app", app)
        for i in range(1, depth + 2):
            lib = dylib("@executable_path/r%d.dylib" % i, data_words=[i])
            if i <= depth:
                lib.dylibs = [(LC_REEXPORT_DYLIB, "@executable_path/r%d.dylib" % (i + 1))]
                lib.exports = {"_deep": export_reexport(1)}
            else:
                lib.exports = {"_deep": export_plain(0x1000)}
            write(d + "/r%d.dylib" % i, lib)


def tables(out):
    """A program whose library exports 5000 names, with 32 libraries and 20000 binds."""
    d = out + "/bench"
    app = exe(text_pages=2)
    n_libs, n_binds = 32, 20000
    app.segments[2].data = bytearray(4 * n_binds)
    app.segments[2].vmsize = align(4 * n_binds, PAGE)
    app.segments[3].vmaddr = 0x3000 + app.segments[2].vmsize
    app.dylibs = [(LC_LOAD_DYLIB, "@executable_path/lib%02d.dylib" % i) for i in range(n_libs)]
    names = ["_sym_%04d" % i for i in range(5000)]
    app.binds = [(2, 4 * i, 1 + i % n_libs, names[(i * 7) % len(names)], 0, 0) for i in range(n_binds)]
    write(d + "/app", app)
    for i in range(n_libs):
        lib = dylib("@executable_path/lib%02d.dylib" % i)
        lib.exports = {nm: export_plain(0x1000 + 4 * (k % 1024)) for k, nm in enumerate(names)}
        write(d + "/lib%02d.dylib" % i, lib)


# ---- hostile images ------------------------------------------------------------------

def patch32(data, off, value):
    b = bytearray(data)
    b[off:off + 4] = struct.pack("<I", value)
    return bytes(b)


def cmd_offsets(data):
    ncmds = struct.unpack_from("<I", data, 16)[0]
    pos, out = 28, []
    for _ in range(ncmds):
        out.append((pos, struct.unpack_from("<I", data, pos)[0], struct.unpack_from("<I", data, pos + 4)[0]))
        pos += out[-1][2]
    return out


def find_cmd(data, cmd):
    return next(off for off, c, _ in cmd_offsets(data) if c == cmd)


def trie_chain(edges, terminal=None):
    """An export trie of len(edges) nodes, node i with one child: edges[i] = (label,
    target node); when terminal is given, one more node exporting it ends the chain.
    Offsets take two ULEB bytes, so node i lies at a fixed place."""
    def off2(v):
        assert v < 0x4000
        return bytes([0x80 | (v & 0x7F), v >> 7])
    starts, at = [], 0
    for label, _ in edges:
        starts.append(at)
        at += 5 + len(label)
    starts.append(at)
    out = b"".join(b"\x00\x01" + label.encode() + b"\x00" + off2(starts[target]) for label, target in edges)
    if terminal is not None:
        flags, payload = terminal
        info = uleb(flags) + payload
        out += uleb(len(info)) + info + b"\x00"
    return out


def hostile(out):
    cases = []

    def case(name, line, app, libs=(), worker=None):
        """worker: the worker's line when the image is not taken for Mach-O at all."""
        d = out + "/hostile/" + name
        write(d + "/app", app)
        for lname, lib in libs:
            write(d + "/" + lname, lib)
        cases.append((name, line, worker if worker is not None else line))

    base = exe().build()
    notarm = "tarvo: '{dir}/app' is not an ARM32 Mach-O"
    short_elf = "tarvo: {dir}/app: failed to read ELF header"
    not_elf = "tarvo: {dir}/app: not an ELF file"
    case("truncated_header", notarm, base[:27], worker=short_elf)
    case("truncated_fat_table", notarm, fat([(CPU_ARM, 9, base), (CPU_ARM, 11, base)])[:30], worker=short_elf)
    for i, (off, cmd, size) in enumerate(cmd_offsets(base)):
        case("truncated_command_%d" % i, "tarvo: {dir}/app: load commands exceed slice", base[:off + size // 2])
    case("fat_count_0", notarm, struct.pack(">II", FAT_MAGIC, 0) + base, worker=not_elf)
    case("fat_count_33", notarm, struct.pack(">II", FAT_MAGIC, 33) + bytes(20 * 33) + base, worker=not_elf)
    f = bytearray(fat([(CPU_ARM, 9, base)]))
    f[8 + 12:8 + 16] = struct.pack(">I", len(base) + 1)
    case("slice_past_end", notarm, bytes(f))
    seg = exe()
    seg.segments[2].fileoff = None
    data = seg.build()
    segoff = [o for o, c, _ in cmd_offsets(data) if c == LC_SEGMENT][2]
    case("segment_past_end", "tarvo: {dir}/app: segment outside slice", patch32(data, segoff + 32, len(data)))
    case("filesize_above_vmsize", "tarvo: {dir}/app: filesize exceeds vmsize",
         patch32(data, segoff + 28, 0x10))
    fs = exe()
    fs.function_starts = [0x1800]
    fdata = fs.build()
    case("function_starts_past_end", "tarvo: {dir}/app: no mappable segments",
         patch32(fdata, find_cmd(fdata, LC_FUNCTION_STARTS) + 12, len(fdata)))
    case("ncmds_513", "tarvo: {dir}/app: bad load command table", patch32(base, 16, 513))
    case("sizeofcmds_40001", "tarvo: {dir}/app: bad load command table", patch32(base, 20, 0x40001))
    last = cmd_offsets(base)[-1]
    case("command_past_table", "tarvo: {dir}/app: no mappable segments", patch32(base, last[0] + 4, last[2] + 8))
    ov = exe()
    ov.segments[2].vmaddr = 0x1800
    case("overlapping_segments", "tarvo: {dir}/app: overlapping segments", ov)
    st = exe()
    st.dylibs = [(LC_LOAD_DYLIB, "/usr/lib/libSystem.B.dylib")]
    sdata = bytearray(st.build())
    loff = find_cmd(bytes(sdata), LC_LOAD_DYLIB)
    lsize = struct.unpack_from("<I", sdata, loff + 4)[0]
    sdata[loff + 24:loff + lsize] = b"x" * (lsize - 24)
    case("string_past_command", "tarvo: {dir}/app: no mappable segments", bytes(sdata))
    th = exe()
    th.main = None
    th.extra_commands = [struct.pack("<4I", LC_UNIXTHREAD, 16 + 4 * 257, 1, 257) + bytes(4 * 257)]
    case("thread_count_257", "tarvo: {dir}/app: no mappable segments", th)
    leb = exe(data_words=[0x1800])
    leb.raw["rebase"] = b"\x22" + b"\x80" * 10 + b"\x01" + b"\x51\x00"
    case("leb_11_bytes", "tarvo: {dir}/app: bad rebase opcodes", leb)
    cnt = exe(data_words=[0x1800])
    cnt.raw["rebase"] = b"\x22\x00\x82" + uleb(0x1000001) + b"\x00\x00"
    case("rebase_count_1000001", "tarvo: {dir}/app: bad rebase opcodes", cnt)
    o65 = exe()
    o65.binds = [(2, 0, 65, "_x", 0, 0)]
    case("bind_ordinal_65", "tarvo: {dir}/app: bad bind ordinal for '_x'", o65)
    # A cycle of empty labels between two nodes below the root (an empty label matches
    # any rest of the name, so only the walk's node limit ends it), and a chain whose
    # 513th node is the one exporting the name: both answer only with the limit in place.
    loop = trie_chain([("_", 1), ("", 2), ("", 1)])
    chain = trie_chain([(c, i + 1) for i, c in enumerate("_loop")] + [("", i + 1) for i in range(5, 512)],
                       terminal=export_plain(0x800))
    for name, trie in (("trie_loop", loop), ("trie_513_nodes", chain)):
        app = exe()
        app.dylibs = [(LC_LOAD_DYLIB, "@executable_path/lib.dylib")]
        app.binds = [(2, 0, 1, "_loop", 0, 0)]
        lib = dylib("@executable_path/lib.dylib")
        lib.raw["trie"] = trie
        lib.exports = {"_x": export_plain(0)}
        case(name, "tarvo: {dir}/app: cannot resolve '_loop'", app, [("lib.dylib", lib)])
    many = exe()
    many.dyld_info = False
    many.nlist = [("_strlen", 1, 0, 0, 0)]
    many.indirect = [0]
    many.segments[2].section("__nl_symbol_ptr", 0x2000, 4, S_NON_LAZY, 0)
    mdata = many.build()
    case("symbols_22369622", "", patch32(mdata, find_cmd(mdata, LC_SYMTAB) + 12, 22369622))
    enc = exe()
    enc.cryptid = 1
    case("cryptid_1", "tarvo: {dir}/app: encrypted binary not supported", enc)
    segs17 = exe()
    for i in range(14):
        segs17.segment("__X%d" % i, 0x10000 + 0x1000 * i, prot=3)
    case("segment_17", "tarvo: {dir}/app: no mappable segments", segs17)
    deps65 = exe(text_pages=2)
    deps65.dylibs = [(LC_LOAD_DYLIB, "/usr/lib/libSystem.B.dylib")] * 65
    case("dependency_65", "tarvo: {dir}/app: no mappable segments", deps65)
    col = exe()
    col.dylibs = [(LC_LOAD_DYLIB, "@executable_path/high.dylib")]
    case("dylib_base_collision", "tarvo: {dir}/high.dylib: dylib base collision", col,
         [("high.dylib", dylib("@executable_path/high.dylib", base=0x30000000))])
    miss = exe()
    miss.dylibs = [(LC_LOAD_DYLIB, "/usr/lib/system/libmissing")]
    case("missing_dylib", "tarvo: cannot find required dylib '/usr/lib/system/libmissing' for '{dir}/app'", miss)
    entry = exe()
    entry.main = 0x1800
    case("main_outside_text", "tarvo: {dir}/app: LC_MAIN entry outside executable segment", entry)
    ft = exe().build()
    case("filetype_8", "tarvo: {dir}/app: unsupported Mach-O filetype 8", patch32(ft, 12, 8), worker=not_elf)
    with open(out + "/hostile.txt", "w") as f:
        for name, line, worker in cases:
            f.write("%s\t%s\t%s\n" % (name, line, worker))


def seeds(out):
    write(out + "/seeds/pie", open(out + "/slide/pie_at_1000", "rb").read())
    write(out + "/seeds/fat", open(out + "/fat/sub9_sub11", "rb").read())
    write(out + "/seeds/classic", open(out + "/classic/app", "rb").read())
    write(out + "/seeds/two", open(out + "/two/app", "rb").read())
    write(out + "/seeds/inits", open(out + "/inits/app_110", "rb").read())


def link_seeds(out):
    """The link fuzz target's seeds: its first byte picks the stream (0 rebase, 1 bind, 2
    lazy bind, 3 weak bind, 4 export trie) of an image whose segment 0 is one data page and
    whose ordinal 1 is the synthetic libSystem; the rest is the stream as the writer makes it."""
    img = Image(MH_EXECUTE)
    img.rebases = [(0, 0), (0, 8), (0, 0x100), (0, 0xffc)]
    img.binds = [(0, 0, 1, "_strlen", 0, 0), (0, 4, 1, "_free", 0, 8), (0, 8, 2, "_gone", 0, 0),
                 (0, 12, -1, "_a", 0, 0), (0, 16, 0, "_a", 0, -4)]
    img.lazy_binds = [(0, 0x20, 1, "_strlen", 0, 0), (0, 0x24, 1, "_malloc", 0, 0)]
    img.weak_binds = [(0, 0x30, 0, "_strlen", 0, 0), (0, 0x34, 0, "_a", 0x08, 0)]
    img.exports = {"_a": export_plain(0x10), "_ab": export_plain(0x21, thumb=True),
                   "_abs": (0x02, uleb(0x1234)), "_strlen": export_reexport(1), "_b": export_reexport(1, "_free"),
                   "_gone": export_reexport(2)}
    streams = [img.rebase_stream(), img.bind_stream(img.binds, key="bind"),
               img.bind_stream(img.lazy_binds, lazy=True, key="lazy"), img.bind_stream(img.weak_binds, key="weak"),
               img.trie()]
    for kind, (name, stream) in enumerate(zip(("rebase", "bind", "lazy_bind", "weak_bind", "trie"), streams)):
        write(out + "/link_seeds/" + name, bytes([kind]) + stream)


def main():
    out = sys.argv[1]
    for step in (slices, slides, two_dylibs, dyld, search, confine, inits, classic, reexports, tables, hostile, seeds,
                 link_seeds):
        step(out)
    with open(out + "/.written", "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
