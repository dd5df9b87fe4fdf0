/* Linking the images of an iOS load: rebasing by the slide, binding imports (opcode
 * streams or the classic tables) and symbol lookup through export tries, symbol tables
 * and the synthetic libSystem. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "a32_runtime_api.h"
#include "a32_ios.h"
#include "ios_internal.h"

#define IOS_MAX_COUNT 0x1000000u
#define IOS_MAX_TRIE_NODES 512u
#define IOS_MAX_REEXPORT_DEPTH 8

typedef struct ios_linker {
    a32_guest_ctx *ctx;
    ios_image *imgs;
    size_t count;
} ios_linker;

typedef struct ios_bind_state {
    uint32_t seg;
    uint64_t off;
    int64_t ordinal;
    uint8_t special;
    uint32_t sym_flags;
    uint8_t has_sym;
    char name[IOS_NAME_MAX + 1];
    int64_t addend;
} ios_bind_state;

/* Guest words may sit at any address: read and write them byte-wise. */
static uint32_t ios_load32(a32_guest_ctx *ctx, uint32_t addr) {
    uint32_t v;
    memcpy(&v, a32_guest_hva(ctx, addr), sizeof v);
    return v;
}
static void ios_store32(a32_guest_ctx *ctx, uint32_t addr, uint32_t v) { memcpy(a32_guest_hva(ctx, addr), &v, sizeof v); }
static void ios_add32(a32_guest_ctx *ctx, uint32_t addr, uint32_t v) { ios_store32(ctx, addr, ios_load32(ctx, addr) + v); }


static int ios_slot(const ios_image *img, uint32_t seg, uint64_t off, uint32_t *addr) {
    if (seg >= img->seg_count) return 0;
    const a32_ios_segment *s = &img->segs[seg];
    if (s->reserved || s->map_len == 0 || off > s->map_len || s->map_len - off < 4) return 0;
    *addr = (s->start & ~0xfffu) + (uint32_t)off;
    return 1;
}

/* A valid 4-byte slot of one image's mapped records. */
static int ios_addr_ok(const ios_image *img, uint64_t addr) {
    for (uint32_t i = 0; i < img->seg_count; i++) {
        const a32_ios_segment *s = &img->segs[i];
        if (s->reserved || s->map_len == 0) continue;
        uint64_t lo = s->start & ~0xfffu;
        if (addr >= lo && addr + 4 <= lo + s->map_len) return 1;
    }
    return 0;
}

static int ios_addr_ok_any(const ios_linker *K, uint64_t addr) {
    for (size_t i = 0; i < K->count; i++)
        if (!K->imgs[i].synthetic && ios_addr_ok(&K->imgs[i], addr)) return 1;
    return 0;
}

/* ---- rebasing ---------------------------------------------------------------------------- */

static int ios_rebase_at(const ios_linker *K, const ios_image *img, uint32_t seg, uint64_t off) {
    uint32_t a;
    if (!ios_slot(img, seg, off, &a)) return -1;
    ios_add32(K->ctx, a, img->slide);
    return 0;
}

static int ios_run_rebase(const ios_linker *K, const ios_image *img, const uint8_t *p, size_t n) {
    uint32_t seg = 0;
    uint64_t off = 0, a, b;
    size_t i = 0;
    while (i < n) {
        uint8_t op = p[i] & 0xf0, imm = p[i] & 0x0f;
        i++;
        switch (op) {
        case 0x00: return 0;
        case 0x10: break;
        case 0x20:
            if (!ios_uleb(p, n, &i, &off)) return -1;
            seg = imm;
            break;
        case 0x30:
            if (!ios_uleb(p, n, &i, &a)) return -1;
            off += a;
            break;
        case 0x40: off += (uint64_t)imm * 4; break;
        case 0x50:
            for (unsigned k = 0; k < imm; k++, off += 4)
                if (ios_rebase_at(K, img, seg, off) != 0) return -1;
            break;
        case 0x60:
            if (!ios_uleb(p, n, &i, &a) || a > IOS_MAX_COUNT) return -1;
            for (uint64_t k = 0; k < a; k++, off += 4)
                if (ios_rebase_at(K, img, seg, off) != 0) return -1;
            break;
        case 0x70:
            if (ios_rebase_at(K, img, seg, off) != 0 || !ios_uleb(p, n, &i, &a)) return -1;
            off += 4 + a;
            break;
        case 0x80:
            if (!ios_uleb(p, n, &i, &a) || a > IOS_MAX_COUNT || !ios_uleb(p, n, &i, &b) ||
                b > UINT32_MAX)
                return -1;
            for (uint64_t k = 0; k < a; k++, off += 4 + b)
                if (ios_rebase_at(K, img, seg, off) != 0) return -1;
            break;
        default: return -1;
        }
    }
    return 0;
}

static int ios_local_relocs(const ios_linker *K, const ios_image *img) {
    uint32_t n = img->dysymtab.nlocrel, off = img->dysymtab.locreloff;
    if (n > 0x2000000u || (uint64_t)off + (uint64_t)n * 8 > img->slice_size)
        return ios_fail_msg("tarvo: %s: bad local reloc table\n", img->path);
    uint8_t *r = a32_ios_read_blob(img, off, (uint64_t)n * 8);
    if (!r) return ios_fail_msg("tarvo: %s: cannot read local relocs\n", img->path);
    int rc = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t w = ios_le32(r + 8 * i);
        if (w & 0x80000000u) continue;
        uint64_t a = (uint64_t)img->header_addr + w;
        int ok = a <= 0xfffffffbu;
        for (uint32_t k = 0; ok && k < img->seg_count; k++) {
            const a32_ios_segment *s = &img->segs[k];
            uint64_t lo = s->start & ~0xfffu;
            if (!s->reserved && s->map_len && a >= lo && a + 4 <= lo + s->map_len) break;
            if (k + 1 == img->seg_count) ok = 0;
        }
        if (!ok || img->seg_count == 0) {
            rc = ios_fail_msg("tarvo: %s: local reloc out of range\n", img->path);
            break;
        }
        ios_add32(K->ctx, (uint32_t)a, img->slide);
    }
    free(r);
    return rc;
}

/* ---- symbol lookup ----------------------------------------------------------------------- */

static const uint8_t *ios_trie(ios_image *img) {
    if (!img->trie_tried) {
        img->trie_tried = 1;
        img->trie = a32_ios_read_blob(img, img->dyld.export_off, img->dyld.export_size);
        img->trie_size = img->trie ? img->dyld.export_size : 0;
    }
    return img->trie;
}

static int ios_load_symbols(ios_image *img) {
    if (!img->syms_tried) {
        img->syms_tried = 1;
        const a32_ios_symtab *t = &img->symtab;
        if (t->nsyms > IOS_MAX_SYMBOLS || t->strsize == 0 || t->strsize > 0x10000000u) return 0;
        img->syms = a32_ios_read_blob(img, t->symoff, (uint64_t)t->nsyms * 12);
        img->strs = a32_ios_read_blob(img, t->stroff, t->strsize);
        if (!img->syms || !img->strs) {
            free(img->syms);
            free(img->strs);
            img->syms = img->strs = NULL;
        }
    }
    return img->syms != NULL;
}

static int ios_trie_lookup(const ios_linker *K, size_t x, const char *name, int depth, uint32_t *out);

uint32_t a32_ios_resolve_in(a32_guest_ctx *ctx, ios_image *imgs, size_t count, size_t x, const char *name,
                            int depth, int *found) {
    *found = 0;
    if (x >= count || depth > IOS_MAX_REEXPORT_DEPTH || !name || !name[0]) return 0;
    ios_image *img = &imgs[x];
    if (img->synthetic) return a32_ios_lookup_synth_sym(ctx, name, found);
    ios_linker K = {ctx, imgs, count};
    uint32_t addr;
    int t = ios_trie_lookup(&K, x, name, depth, &addr);
    if (t > 0) {
        *found = 1;
        return addr;
    }
    if (img->has_symtab && img->symtab.nsyms && ios_load_symbols(img)) {
        for (uint32_t i = 0; i < img->symtab.nsyms; i++) {
            const uint8_t *s = img->syms + 12 * i;
            uint32_t strx = ios_le32(s);
            if ((s[4] & 0xef) != 0x0f || strx >= img->symtab.strsize) continue;
            /* the table carries one extra NUL, so every name ends inside the buffer */
            if (strcmp((const char *)img->strs + strx, name) != 0) continue;
            *found = 1;
            return (ios_le32(s + 8) + img->slide) | ((ios_le16(s + 6) & 0x0008) ? 1u : 0u);
        }
    }
    return a32_ios_lookup_synth_sym(ctx, name, found);
}

/* 1 found (out set), 0 not found in the trie (a re-export that resolved nowhere too). */
static int ios_trie_lookup(const ios_linker *K, size_t x, const char *name, int depth, uint32_t *out) {
    ios_image *img = &K->imgs[x];
    if (!img->has_dyld_info || img->dyld.export_size == 0) return 0;
    const uint8_t *t = ios_trie(img);
    if (!t) return 0;
    size_t n = img->trie_size, node = 0;
    const char *rest = name;
    for (unsigned visited = 0; visited < IOS_MAX_TRIE_NODES; visited++) {
        size_t p = node;
        uint64_t term;
        if (!ios_uleb(t, n, &p, &term)) return 0;
        if (term != 0 && *rest == 0) {
            uint64_t flags, v, v2;
            if (!ios_uleb(t, n, &p, &flags)) return 0;
            if (flags & 0x08) {
                uint64_t ord;
                if (!ios_uleb(t, n, &p, &ord)) return 0;
                const uint8_t *nul = memchr(t + p, 0, n - p);
                if (!nul || (size_t)(nul - (t + p)) > IOS_NAME_MAX) return 0;
                const char *imported = *(const char *)(t + p) ? (const char *)(t + p) : name;
                int f = 0;
                uint32_t a;
                if (ord >= 1 && ord <= img->dep_count && img->dep_index[ord - 1] >= 0)
                    a = a32_ios_resolve_in(K->ctx, K->imgs, K->count, (size_t)img->dep_index[ord - 1], imported,
                                           depth + 1, &f);
                else
                    a = a32_ios_lookup_synth_sym(K->ctx, imported, &f);
                *out = a;
                return f ? 1 : 0;
            }
            if (flags & 0x10) {
                if (!ios_uleb(t, n, &p, &v) || !ios_uleb(t, n, &p, &v2)) return 0;
            } else if (!ios_uleb(t, n, &p, &v)) {
                return 0;
            }
            *out = (flags & 3) == 2 ? (uint32_t)v : img->header_addr + (uint32_t)v;
            return 1;
        }
        if (term >= n - p) return 0;
        p += term;
        uint64_t children;
        if (!ios_uleb(t, n, &p, &children) || children == 0) return 0;
        size_t next = 0;
        size_t used = 0;
        for (uint64_t c = 0; c < children && !next; c++) {
            /* The label up to its NUL, compared with the rest of the name on the way. */
            size_t len = 0;
            int match = 1;
            while (p + len < n && t[p + len]) {
                if (match && (unsigned char)rest[len] != t[p + len]) match = 0;
                len++;
            }
            if (p + len >= n) return 0;
            p += len + 1;
            uint64_t child;
            if (!ios_uleb(t, n, &p, &child)) return 0;
            if (match && child < n) {
                next = (size_t)child;
                used = len;
                if (next == 0) return 0; /* back to the root: a loop */
            }
        }
        if (!next) return 0;
        rest += used;
        node = next;
    }
    return 0;
}

/* ---- binding ----------------------------------------------------------------------------- */

static uint32_t ios_flat_lookup(const ios_linker *K, const char *name, int *found) {
    for (size_t i = 0; i < K->count; i++) {
        uint32_t a = a32_ios_resolve_in(K->ctx, K->imgs, K->count, i, name, 0, found);
        if (*found) return a;
    }
    return a32_ios_lookup_synth_sym(K->ctx, name, found);
}

static int ios_bind_once(const ios_linker *K, size_t x, const ios_bind_state *b, int weak_stream) {
    const ios_image *img = &K->imgs[x];
    uint32_t slot;
    if (!ios_slot(img, b->seg, b->off, &slot)) return ios_fail_msg("tarvo: %s: bind slot out of range\n", img->path);
    if (!b->has_sym) return ios_fail_msg("tarvo: %s: bind without symbol\n", img->path);
    if (weak_stream && (b->sym_flags & 0x08)) return 0;
    int weak_import = weak_stream || (b->sym_flags & 0x01);
    int flat = 0;
    int64_t target = -1;
    if (b->special) {
        switch (b->ordinal) {
        case 0: target = (int64_t)x; break;
        case -1: target = 0; break;
        case -2: flat = 1; break;
        case -3: flat = 1; weak_import = 1; break;
        default: goto bad;
        }
    } else if (b->ordinal == 0) {
        target = (int64_t)x;
    } else if (b->ordinal >= 1 && b->ordinal <= (int64_t)A32_IOS_MAX_DEPS && b->ordinal <= (int64_t)img->dep_count) {
        target = img->dep_index[b->ordinal - 1];
        if (target < 0) {
            ios_store32(K->ctx, slot, 0);
            return 0;
        }
    } else {
        goto bad;
    }
    int found = 0;
    uint32_t a;
    if (flat || weak_stream) {
        a = ios_flat_lookup(K, b->name, &found);
    } else {
        if ((size_t)target >= K->count) goto bad;
        a = a32_ios_resolve_in(K->ctx, K->imgs, K->count, (size_t)target, b->name, 0, &found);
    }
    if (found) {
        ios_store32(K->ctx, slot, a + (uint32_t)(uint64_t)b->addend); /* the low 32 bits, no overflow */
        return 0;
    }
    if (weak_import) {
        ios_store32(K->ctx, slot, 0);
        return 0;
    }
    fprintf(stderr, "tarvo: %s: cannot resolve '%s'\n", img->path, b->name);
    return -1;
bad:
    fprintf(stderr, "tarvo: %s: bad bind ordinal for '%s'\n", img->path, b->name);
    return -1;
}

#define BAD_BIND() ios_fail_msg("tarvo: %s: bad bind opcodes\n", K->imgs[x].path)

static int ios_run_bind_stream(const ios_linker *K, size_t x, const uint8_t *p, size_t n, int lazy, int weak) {
    ios_bind_state b;
    memset(&b, 0, sizeof b);
    size_t i = 0;
    uint64_t a, c;
    int64_t s;
    while (i < n) {
        uint8_t op = p[i] & 0xf0, imm = p[i] & 0x0f;
        i++;
        switch (op) {
        case 0x00:
            if (!lazy) return 0;
            break;
        case 0x10: b.ordinal = imm; b.special = 0; break;
        case 0x20:
            if (!ios_uleb(p, n, &i, &a)) return BAD_BIND();
            b.ordinal = (int64_t)a;
            b.special = 0;
            break;
        case 0x30:
            b.ordinal = imm == 0 ? 0 : (int64_t)(int8_t)(0xf0 | imm);
            b.special = 1;
            break;
        case 0x40: {
            const uint8_t *nul = memchr(p + i, 0, n - i);
            if (!nul || (size_t)(nul - (p + i)) > IOS_NAME_MAX) return BAD_BIND();
            size_t len = (size_t)(nul - (p + i));
            memcpy(b.name, p + i, len);
            b.name[len] = 0;
            b.sym_flags = imm;
            b.has_sym = 1;
            i += len + 1;
            break;
        }
        case 0x50: break;
        case 0x60:
            if (!a32_ios_rd_sleb(p, n, &i, &s)) return BAD_BIND();
            b.addend = s;
            break;
        case 0x70:
            if (!ios_uleb(p, n, &i, &a)) return BAD_BIND();
            b.seg = imm;
            b.off = a;
            break;
        case 0x80:
            if (!ios_uleb(p, n, &i, &a)) return BAD_BIND();
            b.off += a;
            break;
        case 0x90:
            if (ios_bind_once(K, x, &b, weak) != 0) return -1;
            b.off += 4;
            break;
        case 0xa0:
            if (!ios_uleb(p, n, &i, &a)) return BAD_BIND();
            if (ios_bind_once(K, x, &b, weak) != 0) return -1;
            b.off += a + 4;
            break;
        case 0xb0:
            if (ios_bind_once(K, x, &b, weak) != 0) return -1;
            b.off += (uint64_t)imm * 4 + 4;
            break;
        case 0xc0:
            if (!ios_uleb(p, n, &i, &c) || c > IOS_MAX_COUNT || !ios_uleb(p, n, &i, &a))
                return BAD_BIND();
            for (uint64_t k = 0; k < c; k++, b.off += a + 4)
                if (ios_bind_once(K, x, &b, weak) != 0) return -1;
            break;
        default: return BAD_BIND();
        }
    }
    return 0;
}

static int ios_bind_image(const ios_linker *K, size_t x) {
    const ios_image *img = &K->imgs[x];
    struct {
        uint32_t off, size;
        int lazy, weak;
        const char *unreadable;
    } streams[3] = {
        {img->dyld.bind_off, img->dyld.bind_size, 0, 0, "tarvo: %s: cannot read bind opcodes\n"},
        {img->dyld.lazy_bind_off, img->dyld.lazy_bind_size, 1, 0, "tarvo: %s: cannot read lazy bind opcodes\n"},
        {img->dyld.weak_bind_off, img->dyld.weak_bind_size, 0, 1, "tarvo: %s: cannot read weak bind opcodes\n"},
    };
    for (int k = 0; k < 3; k++) {
        if (streams[k].size == 0) continue;
        uint8_t *p = a32_ios_read_blob(img, streams[k].off, streams[k].size);
        if (!p) return ios_fail_msg(streams[k].unreadable, img->path);
        int rc = ios_run_bind_stream(K, x, p, streams[k].size, streams[k].lazy, streams[k].weak);
        free(p);
        if (rc != 0) return -1;
    }
    return 0;
}

/* ---- classic tables ---------------------------------------------------------------------- */

static const char *ios_sym_name(const ios_image *img, uint32_t symno) {
    if (symno >= img->symtab.nsyms) return NULL;
    uint32_t strx = ios_le32(img->syms + 12 * symno);
    if (strx >= img->symtab.strsize) return NULL;
    return (const char *)img->strs + strx;
}

static int ios_classic_pointers(const ios_linker *K, size_t x) {
    ios_image *img = &K->imgs[x];
    uint32_t nind = img->dysymtab.nindirectsyms;
    if (img->symtab.nsyms > IOS_MAX_SYMBOLS || nind > 0x4000000u ||
        (uint64_t)img->symtab.symoff + (uint64_t)img->symtab.nsyms * 12 > img->slice_size ||
        (uint64_t)img->dysymtab.indirectsymoff + (uint64_t)nind * 4 > img->slice_size)
        return -1;
    if (!ios_load_symbols(img)) return -1;
    uint8_t *ind = a32_ios_read_blob(img, img->dysymtab.indirectsymoff, (uint64_t)nind * 4);
    uint32_t ncmds, sizeofcmds;
    uint8_t *cmds = ind ? ios_reread_commands(img, &ncmds, &sizeofcmds) : NULL;
    int rc = cmds ? 0 : -1;
    for (uint32_t c = 0, pos = 0; rc == 0 && c < ncmds && sizeofcmds - pos >= 8; c++) {
        const uint8_t *cmd = cmds + pos;
        uint32_t size = ios_le32(cmd + 4);
        if (size < 8 || size > sizeofcmds - pos) break;
        pos += size;
        if (ios_le32(cmd) != IOS_LC_SEGMENT || size < 60) continue;
        for (uint32_t sct = 0; rc == 0 && sct < ios_le32(cmd + 48); sct++) {
            uint64_t so = 56 + 68 * (uint64_t)sct;
            if (so + 68 > size) break;
            const uint8_t *sec = cmd + so;
            uint32_t type = ios_le32(sec + 56) & 0xfe;
            if (type != 6) continue; /* 6 and 7: non-lazy and lazy pointers */
            uint32_t addr = ios_le32(sec + 32), len = ios_le32(sec + 36), first = ios_le32(sec + 60);
            if ((uint64_t)addr + len > UINT64_C(0x100000000) || len / 4 > nind) { rc = -1; break; }
            for (uint32_t i = 0; (uint64_t)4 * i + 4 <= len; i++) {
                uint64_t idx = (uint64_t)first + i;
                if (idx >= nind) continue;
                uint64_t slot = (uint64_t)addr + 4 * i + img->slide;
                uint32_t e = ios_le32(ind + 4 * idx);
                if ((e & 0xc0000000u) == 0xc0000000u) continue;
                if (!ios_addr_ok(img, slot) && !ios_addr_ok_any(K, slot)) { rc = -1; break; }
                slot &= 0xffffffffu;
                if (e & 0x80000000u) {
                    ios_add32(K->ctx, (uint32_t)slot, img->slide);
                    continue;
                }
                const char *name = (e & 0x40000000u) ? NULL : ios_sym_name(img, e);
                if (!name) continue;
                int found = 0;
                uint32_t a = a32_ios_resolve_in(K->ctx, K->imgs, K->count, x, name, 0, &found);
                for (size_t o = 0; !found && o < K->count; o++)
                    if (o != x) a = a32_ios_resolve_in(K->ctx, K->imgs, K->count, o, name, 0, &found);
                if (found) ios_store32(K->ctx, (uint32_t)slot, a);
            }
        }
    }
    free(cmds);
    free(ind);
    return rc;
}

static int ios_extern_relocs(const ios_linker *K, size_t x) {
    ios_image *img = &K->imgs[x];
    uint32_t n = img->dysymtab.nextrel;
    if (n > 0x2000000u || (uint64_t)img->dysymtab.extreloff + (uint64_t)n * 8 > img->slice_size ||
        img->symtab.nsyms > IOS_MAX_SYMBOLS ||
        (uint64_t)img->symtab.symoff + (uint64_t)img->symtab.nsyms * 12 > img->slice_size)
        return -1;
    if (!ios_load_symbols(img)) return -1;
    uint8_t *r = a32_ios_read_blob(img, img->dysymtab.extreloff, (uint64_t)n * 8);
    if (!r) return -1;
    int rc = 0;
    for (uint32_t i = 0; i < n && rc == 0; i++) {
        uint32_t w = ios_le32(r + 8 * i), info = ios_le32(r + 8 * i + 4);
        uint32_t symno = info & 0xffffffu;
        if ((w & 0x80000000u) || (info >> 24) != 0x0c || symno >= img->symtab.nsyms) continue;
        uint64_t slot = (uint64_t)w + img->slide;
        int ok = 0;
        for (uint32_t k = 0; k < img->seg_count && !ok; k++) {
            const a32_ios_segment *s = &img->segs[k];
            uint64_t lo = s->start & ~0xfffu;
            ok = !s->reserved && s->map_len && (s->initprot & A32_PROT_WRITE) && slot >= lo &&
                 slot + 4 <= lo + s->map_len;
        }
        const char *name = ios_sym_name(img, symno);
        if (!ok || !name) { rc = -1; break; }
        int found = 0;
        uint32_t a = 0;
        for (size_t o = 0; !found && o < K->count; o++) a = a32_ios_resolve_in(K->ctx, K->imgs, K->count, o, name, 0, &found);
        if (found)
            ios_add32(K->ctx, (uint32_t)slot, a);
        else if (!(ios_le16(img->syms + 12 * symno + 6) & 0x40))
            rc = -1;
    }
    free(r);
    return rc;
}

int a32_ios_bind_all(a32_guest_ctx *ctx, ios_image *imgs, size_t count) {
    if (!ctx || !imgs || count < 1 || count > A32_IOS_MAX_IMAGES) return -1;
    ios_linker K = {ctx, imgs, count};
    for (size_t x = 0; x < count; x++) {
        ios_image *img = &imgs[x];
        if (img->synthetic || img->slide == 0) continue;
        if (img->has_dyld_info && img->dyld.rebase_size) {
            uint8_t *p = a32_ios_read_blob(img, img->dyld.rebase_off, img->dyld.rebase_size);
            if (!p) return ios_fail_msg("tarvo: %s: cannot read rebase opcodes\n", img->path);
            int rc = ios_run_rebase(&K, img, p, img->dyld.rebase_size);
            free(p);
            if (rc != 0) return ios_fail_msg("tarvo: %s: bad rebase opcodes\n", img->path);
        } else if (img->has_dysymtab && img->dysymtab.nlocrel) {
            if (ios_local_relocs(&K, img) != 0) return -1;
        }
    }
    for (size_t x = 0; x < count; x++)
        if (!imgs[x].synthetic && imgs[x].has_dyld_info && ios_bind_image(&K, x) != 0) return -1;
    for (size_t x = 0; x < count; x++) {
        ios_image *img = &imgs[x];
        if (img->synthetic || img->has_dyld_info) continue;
        int tables = img->has_symtab && img->symtab.nsyms && img->symtab.strsize && img->has_dysymtab;
        if (tables && img->dysymtab.nindirectsyms && ios_classic_pointers(&K, x) != 0) return -1;
        if (tables && img->dysymtab.nextrel && ios_extern_relocs(&K, x) != 0) return -1;
    }
    return 0;
}
