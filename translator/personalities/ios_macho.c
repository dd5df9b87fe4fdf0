/* Mach-O images: the slice of a thin or fat file, the header and load commands, and the
 * segments mapped into the guest window. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "a32_personalities.h"
#include "a32_runtime_api.h"
#include "a32_ios.h"
#include "ios_internal.h"

int a32_ios_pread_full(int fd, void *buf, size_t len, uint64_t off) {
    uint8_t *p = buf;
    while (len > 0) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= (size_t)n;
        off += (uint64_t)n;
    }
    return 0;
}

uint8_t *a32_ios_read_blob(const ios_image *img, uint64_t off, uint64_t len) {
    if (!img || img->fd < 0 || len == 0 || len > 0x10000000u) return NULL;
    if (off > img->slice_size || len > img->slice_size - off) return NULL;
    uint8_t *buf = malloc((size_t)len + 1);
    if (!buf) return NULL;
    if (a32_ios_pread_full(img->fd, buf, (size_t)len, img->slice_off + off) != 0) {
        free(buf);
        return NULL;
    }
    buf[len] = 0;
    return buf;
}

int a32_ios_rd_uleb(const uint8_t *p, size_t n, size_t *pos, uint64_t *out) { return ios_uleb(p, n, pos, out); }

int a32_ios_rd_sleb(const uint8_t *p, size_t n, size_t *pos, int64_t *out) {
    size_t i = *pos;
    if (i >= n) return 0;
    uint64_t v = 0;
    unsigned shift = 0;
    uint8_t b = 0;
    for (unsigned k = 0; k < 10; k++) {
        if (i >= n) break; /* cut off: the bits read so far */
        b = p[i++];
        if (k == 9 && (b & 0x80)) return 0;
        v |= (uint64_t)(b & 0x7f) << shift;
        shift += 7;
        if (!(b & 0x80)) break;
    }
    if (shift < 64 && (b & 0x40)) v |= ~UINT64_C(0) << shift;
    *pos = i;
    *out = (int64_t)v;
    return 1;
}

void a32_ios_free_image_caches(ios_image *imgs, size_t count) {
    if (!imgs) return;
    for (size_t i = 0; i < count; i++) {
        free(imgs[i].trie);
        free(imgs[i].syms);
        free(imgs[i].strs);
        imgs[i].trie = imgs[i].syms = imgs[i].strs = NULL;
        imgs[i].trie_size = 0;
        imgs[i].trie_tried = imgs[i].syms_tried = 0;
    }
}

static int subtype_rank(uint32_t sub) {
    switch (sub & 0xffffffu) {
    case 6: return 20;
    case 9: return 40;
    case 10: case 12: case 13: return 30;
    case 11: return 50;
    default: return 10;
    }
}

int a32_ios_pick_slice(int fd, uint64_t file_size, uint64_t *out_off, uint64_t *out_size) {
    uint8_t m[8];
    if (a32_ios_pread_full(fd, m, 4, 0) != 0) return -1;
    if (ios_le32(m) == IOS_MH_MAGIC) {
        *out_off = 0;
        *out_size = file_size;
        return file_size > 27 ? 0 : -1;
    }
    if (ios_be32(m) != IOS_FAT_MAGIC) return -1;
    if (a32_ios_pread_full(fd, m, 8, 0) != 0) return -1;
    uint32_t n = ios_be32(m + 4);
    if (n < 1 || n > IOS_FAT_MAX_ARCHS) return -1;
    uint8_t recs[IOS_FAT_MAX_ARCHS * 20];
    if (a32_ios_pread_full(fd, recs, (size_t)n * 20, 8) != 0) return -1;
    int best = -1, best_rank = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *r = recs + 20 * i;
        if (ios_be32(r) != IOS_CPU_ARM) continue;
        int rank = subtype_rank(ios_be32(r + 4));
        if (best < 0 || rank > best_rank) {
            best = (int)i;
            best_rank = rank;
        }
    }
    if (best < 0) return -1;
    uint64_t off = ios_be32(recs + 20 * best + 8), size = ios_be32(recs + 20 * best + 12);
    if (size <= 27 || off > file_size || size > file_size - off) return -1;
    *out_off = off;
    *out_size = size;
    return 0;
}

int ios_peek_header(int fd, uint64_t off, uint32_t *filetype) {
    uint8_t h[28];
    if (a32_ios_pread_full(fd, h, sizeof h, off) != 0) return -1;
    if (ios_le32(h) != IOS_MH_MAGIC || ios_le32(h + 4) != IOS_CPU_ARM) return -1;
    *filetype = ios_le32(h + 12);
    return 0;
}

int a32_ios_is_macho_fd(int fd, const char *guest_path, a32_guest_ctx *ctx) {
    int own = -1;
    if (fd < 0) {
        own = fd = a32_open_guest_ro(ctx, guest_path);
        if (fd < 0) return 0;
    }
    int yes = 0;
    struct stat st;
    uint8_t m[8];
    if (fstat(fd, &st) == 0 && a32_ios_pread_full(fd, m, 4, 0) == 0) {
        if (ios_le32(m) == IOS_MH_MAGIC) {
            uint32_t ft;
            yes = ios_peek_header(fd, 0, &ft) == 0 && (ft == 2 || ft == 6 || ft == 7);
        } else if (ios_be32(m) == IOS_FAT_MAGIC && a32_ios_pread_full(fd, m, 8, 0) == 0) {
            uint32_t n = ios_be32(m + 4);
            uint8_t r[20];
            for (uint32_t i = 0; n <= IOS_FAT_MAX_ARCHS && i < n && !yes; i++) {
                if (a32_ios_pread_full(fd, r, 20, 8 + 20 * (uint64_t)i) != 0) break;
                if (ios_be32(r) != IOS_CPU_ARM) continue;
                uint8_t s[4];
                yes = a32_ios_pread_full(fd, s, 4, ios_be32(r + 8)) == 0 && ios_le32(s) == IOS_MH_MAGIC;
            }
        }
    }
    if (own >= 0) close(own);
    return yes;
}

/* ---- load commands ---------------------------------------------------------------------- */

/* A string of a command: its offset at byte 8 lies inside the command and the string ends
 * inside it. Copies at most 255 characters; 0 or -1. */
static int ios_lc_str(const uint8_t *cmd, uint32_t size, char *out, size_t cap) {
    if (size < 12) return -1;
    uint32_t off = ios_le32(cmd + 8);
    if (off >= size) return -1;
    const uint8_t *s = cmd + off;
    const uint8_t *nul = memchr(s, 0, size - off);
    if (!nul) return -1;
    ios_copy_str(out, cap, (const char *)s, (size_t)(nul - s));
    return 0;
}

void ios_copy_str(char *out, size_t cap, const char *s, size_t len) {
    size_t n = len < cap - 1 ? len : cap - 1;
    memcpy(out, s, n);
    out[n] = 0;
}

int ios_seg_is_pagezero(const uint8_t *seg) {
    if (strncmp((const char *)seg + 8, "__PAGEZERO", 16) == 0) return 1;
    return ios_le32(seg + 40) == 0 && ios_le32(seg + 44) == 0 && ios_le32(seg + 36) == 0;
}

/* Thread state: a sequence of (flavor, count, words) filling the command exactly. */
static int ios_parse_thread(const uint8_t *cmd, uint32_t size, ios_load_info *li) {
    if (size == 8) return 0;
    uint32_t pos = 8;
    int got = 0;
    while (pos < size) {
        if (size - pos < 8) return -1;
        uint32_t flavor = ios_le32(cmd + pos), count = ios_le32(cmd + pos + 4);
        pos += 8;
        if (count > 256 || (uint64_t)count * 4 > size - pos) return -1;
        if (!got && flavor == 1 && count >= 17) {
            for (int i = 0; i < 17; i++) li->thread[i] = ios_le32(cmd + pos + 4 * i);
            li->has_thread = 1;
            got = 1;
        }
        pos += count * 4;
    }
    return pos == size ? 0 : -1;
}

static int ios_copy_payload(a32_guest_ctx *ctx, const ios_image *img, uint32_t start, uint64_t fileoff,
                            uint64_t len) {
    if ((uint64_t)start + len > UINT64_C(0x100000000) || fileoff > img->slice_size ||
        len > img->slice_size - fileoff)
        return -2;
    uint8_t buf[8192];
    uint64_t done = 0;
    while (done < len) {
        size_t piece = len - done > sizeof buf ? sizeof buf : (size_t)(len - done);
        if (a32_ios_pread_full(img->fd, buf, piece, img->slice_off + fileoff + done) != 0) return -1;
        memcpy(a32_guest_hva(ctx, start + (uint32_t)done), buf, piece);
        done += piece;
    }
    return 0;
}

int ios_va_in_exec_seg(const ios_image *img, uint32_t addr) {
    addr &= ~1u;
    for (uint32_t i = 0; i < img->seg_count; i++) {
        const a32_ios_segment *s = &img->segs[i];
        if (s->reserved || !(s->initprot & A32_PROT_EXEC)) continue;
        uint32_t lo = s->start & ~0xfffu;
        if (addr >= lo && (uint64_t)addr < (uint64_t)lo + s->map_len) return 1;
    }
    return 0;
}

#define BAD_COMMANDS(img) ios_fail_msg("tarvo: %s: no mappable segments\n", (img)->path)

int ios_fail_msg(const char *fmt, const char *path) {
    fprintf(stderr, fmt, path);
    return -1;
}

/* Walks the command table, keeping what the image and the load information need. */
static int ios_walk_commands(const uint8_t *cmds, uint32_t ncmds, uint32_t sizeofcmds, ios_image *img,
                             ios_load_info *li, const uint8_t **segs, uint32_t *nseg) {
    uint32_t pos = 0;
    *nseg = 0;
    for (uint32_t i = 0; i < ncmds; i++) {
        if (sizeofcmds - pos < 8) return BAD_COMMANDS(img);
        const uint8_t *c = cmds + pos;
        uint32_t cmd = ios_le32(c), size = ios_le32(c + 4);
        if (size < 8 || size > sizeofcmds - pos) return BAD_COMMANDS(img);
        switch (cmd) {
        case IOS_LC_SEGMENT:
            if (size < 56 || *nseg >= A32_IOS_MAX_SEGMENTS) return BAD_COMMANDS(img);
            segs[(*nseg)++] = c;
            break;
        case IOS_LC_SYMTAB:
            if (size < 24 || img->has_symtab) return BAD_COMMANDS(img);
            img->has_symtab = 1;
            img->symtab.symoff = ios_le32(c + 8);
            img->symtab.nsyms = ios_le32(c + 12);
            img->symtab.stroff = ios_le32(c + 16);
            img->symtab.strsize = ios_le32(c + 20);
            break;
        case IOS_LC_UNIXTHREAD:
            if (ios_parse_thread(c, size, li) != 0) return BAD_COMMANDS(img);
            break;
        case IOS_LC_DYSYMTAB:
            if (size < 80 || img->has_dysymtab) return BAD_COMMANDS(img);
            img->has_dysymtab = 1;
            memcpy(&img->dysymtab, c + 8, sizeof img->dysymtab); /* 18 little-endian words */
            break;
        case IOS_LC_LOAD_DYLIB: case IOS_LC_LAZY_LOAD_DYLIB: case IOS_LC_LOAD_WEAK_DYLIB:
        case IOS_LC_REEXPORT_DYLIB: case IOS_LC_LOAD_UPWARD_DYLIB:
            if (li->dep_count >= A32_IOS_MAX_DEPS ||
                ios_lc_str(c, size, li->deps[li->dep_count], sizeof li->deps[0]) != 0)
                return BAD_COMMANDS(img);
            li->dep_weak[li->dep_count++] = cmd == IOS_LC_LOAD_WEAK_DYLIB;
            break;
        case IOS_LC_ID_DYLIB:
            if (ios_lc_str(c, size, img->install_name, sizeof img->install_name) != 0)
                return BAD_COMMANDS(img);
            break;
        case IOS_LC_LOAD_DYLINKER:
            if (ios_lc_str(c, size, li->dylinker, sizeof li->dylinker) != 0) return BAD_COMMANDS(img);
            break;
        case IOS_LC_ENCRYPTION_INFO:
            if (size < 20) return BAD_COMMANDS(img);
            if (ios_le32(c + 16) != 0)
                return ios_fail_msg("tarvo: %s: encrypted binary not supported\n", img->path);
            break;
        case IOS_LC_DYLD_INFO: case IOS_LC_DYLD_INFO_ONLY:
            if (size < 48 || img->has_dyld_info) return BAD_COMMANDS(img);
            img->has_dyld_info = 1;
            memcpy(&img->dyld, c + 8, sizeof img->dyld); /* 10 little-endian words */
            break;
        case IOS_LC_FUNCTION_STARTS: {
            if (size < 16) return BAD_COMMANDS(img);
            uint32_t off = ios_le32(c + 8), len = ios_le32(c + 12);
            if ((uint64_t)off + len > img->slice_size) return BAD_COMMANDS(img);
            img->has_func_starts = 1;
            img->func_starts_off = off;
            img->func_starts_size = len;
            break;
        }
        case IOS_LC_RPATH: {
            char tmp[256];
            if (ios_lc_str(c, size, tmp, sizeof tmp) != 0) return BAD_COMMANDS(img);
            if (img->rpath_count < A32_IOS_MAX_RPATHS)
                memcpy(img->rpaths[img->rpath_count++], tmp, sizeof tmp);
            break;
        }
        case IOS_LC_MAIN:
            if (size < 24) return BAD_COMMANDS(img);
            li->has_main = 1;
            li->entry_off = ios_le64(c + 8);
            if (li->entry_off >= img->slice_size) return BAD_COMMANDS(img);
            break;
        default:
            break;
        }
        pos += size;
    }
    return 0;
}

static int ios_map_segment(a32_guest_ctx *ctx, ios_image *img, const uint8_t *c, uint32_t slide) {
    a32_ios_segment *s = &img->segs[img->seg_count++];
    memset(s, 0, sizeof *s);
    memcpy(s->name, c + 8, 16);
    uint32_t vmaddr = ios_le32(c + 24), vmsize = ios_le32(c + 28);
    uint32_t fileoff = ios_le32(c + 32), filesize = ios_le32(c + 36);
    s->maxprot = ios_le32(c + 40);
    s->initprot = ios_le32(c + 44);
    s->fileoff = fileoff;
    s->filesize = filesize;
    if (ios_seg_is_pagezero(c)) {
        s->reserved = 1;
        s->start = vmaddr + slide;
        return 0;
    }
    if (vmsize == 0) {
        s->start = vmaddr + slide;
        return 0;
    }
    if (vmsize < filesize) return ios_fail_msg("tarvo: %s: filesize exceeds vmsize\n", img->path);
    if ((uint64_t)fileoff + filesize > img->slice_size)
        return ios_fail_msg("tarvo: %s: segment outside slice\n", img->path);
    uint64_t start = (uint64_t)vmaddr + slide;
    uint32_t floor = ctx->ios_guest ? 0x1000u : 0x10000u;
    if (start > UINT32_MAX || start < floor || start + vmsize > 0xffff0000u)
        return ios_fail_msg("tarvo: %s: segment out of guest bounds\n", img->path);
    uint64_t plo = start & ~UINT64_C(0xfff), phi = (start + vmsize + 0xfff) & ~UINT64_C(0xfff);
    if (phi <= plo) return ios_fail_msg("tarvo: %s: bad segment range\n", img->path);
    for (uint32_t i = 0; i + 1 < img->seg_count; i++) {
        const a32_ios_segment *o = &img->segs[i];
        if (o->reserved || o->map_len == 0) continue;
        uint64_t olo = o->start & ~0xfffu, ohi = olo + o->map_len;
        if (plo < ohi && olo < phi) return ios_fail_msg("tarvo: %s: overlapping segments\n", img->path);
    }
    int rc = a32_guest_map_anon(ctx, (uint32_t)plo, phi - plo, 1);
    if (rc != 0) {
        fprintf(stderr, "tarvo: %s: failed to map segment: %s\n", img->path, strerror(rc < 0 ? -rc : rc));
        return -1;
    }
    if (a32_vm_record_region(ctx, (uint32_t)plo, (uint32_t)phi, A32_PROT_READ | A32_PROT_WRITE,
                             A32_MAP_PRIVATE | A32_MAP_FIXED, img->path) != 0)
        return ios_fail_msg("tarvo: %s: failed to record segment\n", img->path);
    /* Page-rounded length so that it counts as mapped for later overlap checks. */
    s->start = (uint32_t)start;
    s->map_len = (uint32_t)(phi - plo);
    int cr = ios_copy_payload(ctx, img, (uint32_t)start, fileoff, filesize);
    if (cr == -2) return -1;
    if (cr != 0) return ios_fail_msg("tarvo: %s: short read of segment payload\n", img->path);
    /* The rest up to vmsize is zero already: the mapping is new (the backend zeroes the
     * guest part of a partial host page). Writing zeros would make every page of a huge
     * vmsize resident. */
    if (img->header_addr == 0 && fileoff == 0 && filesize >= 28) img->header_addr = (uint32_t)start;
    return 0;
}

int a32_ios_parse_map(a32_guest_ctx *ctx, ios_image *img, ios_load_info *li, uint32_t *next_lib_base) {
    uint8_t h[28];
    if (a32_ios_pread_full(img->fd, h, sizeof h, img->slice_off) != 0)
        return ios_fail_msg("tarvo: %s: cannot read mach header\n", img->path);
    if (ios_le32(h) != IOS_MH_MAGIC || ios_le32(h + 4) != IOS_CPU_ARM)
        return ios_fail_msg("tarvo: %s: not an ARM32 Mach-O slice\n", img->path);
    uint32_t filetype = ios_le32(h + 12), ncmds = ios_le32(h + 16), sizeofcmds = ios_le32(h + 20);
    uint32_t flags = ios_le32(h + 24);
    if (filetype != IOS_MH_EXECUTE && filetype != IOS_MH_DYLIB && filetype != IOS_MH_DYLINKER) {
        fprintf(stderr, "tarvo: %s: unsupported Mach-O filetype %u\n", img->path, filetype);
        return -1;
    }
    if (ncmds < 1 || ncmds > IOS_MAX_NCMDS || sizeofcmds < 1 || sizeofcmds > IOS_MAX_SIZEOFCMDS)
        return ios_fail_msg("tarvo: %s: bad load command table\n", img->path);
    if (img->slice_size < 28 || sizeofcmds > img->slice_size - 28)
        return ios_fail_msg("tarvo: %s: load commands exceed slice\n", img->path);
    uint8_t *cmds = malloc(sizeofcmds);
    if (!cmds || a32_ios_pread_full(img->fd, cmds, sizeofcmds, img->slice_off + 28) != 0) {
        free(cmds);
        return ios_fail_msg("tarvo: %s: cannot read load commands\n", img->path);
    }
    const uint8_t *segs[A32_IOS_MAX_SEGMENTS];
    uint32_t nseg = 0;
    int rc = ios_walk_commands(cmds, ncmds, sizeofcmds, img, li, segs, &nseg);
    if (rc != 0) goto out;

    uint64_t lo = UINT64_MAX, hi = 0;
    for (uint32_t i = 0; i < nseg; i++) {
        uint32_t vmsize = ios_le32(segs[i] + 28);
        if (vmsize == 0 || ios_seg_is_pagezero(segs[i])) continue;
        uint64_t s = ios_le32(segs[i] + 24);
        if (s < lo) lo = s;
        if (s + vmsize > hi) hi = s + vmsize;
    }
    if (lo == UINT64_MAX || hi == 0 || hi > UINT64_C(0x100000000)) {
        rc = BAD_COMMANDS(img);
        goto out;
    }
    uint32_t slide = 0;
    if (filetype == IOS_MH_DYLIB) {
        uint64_t base = *next_lib_base;
        if (base < lo) {
            rc = ios_fail_msg("tarvo: %s: dylib base collision\n", img->path);
            goto out;
        }
        uint64_t size = (hi - lo + 0xfff) & ~UINT64_C(0xfff);
        if (base + size > A32_IOS_DYLIB_LIMIT) {
            rc = ios_fail_msg("tarvo: %s: out of dylib address space\n", img->path);
            goto out;
        }
        slide = (uint32_t)(base - lo);
        *next_lib_base = (uint32_t)(base + size + A32_IOS_DYLIB_GAP);
    } else if (filetype == IOS_MH_EXECUTE) {
        if (lo < 0x1000 || ((flags & IOS_MH_PIE) && lo < 0x4000)) slide = (uint32_t)(0x4000 - lo);
    } else if (lo == 0) {
        slide = A32_IOS_DYLINKER_BASE;
    }
    img->seg_count = 0;
    for (uint32_t i = 0; i < nseg; i++) {
        rc = ios_map_segment(ctx, img, segs[i], slide);
        if (rc != 0) goto out;
    }
    img->filetype = filetype;
    img->slide = slide;
    if (li->has_main) {
        if (img->header_addr == 0) {
            rc = ios_fail_msg("tarvo: %s: LC_MAIN without header mapping\n", img->path);
            goto out;
        }
        if (!ios_va_in_exec_seg(img, img->header_addr + (uint32_t)li->entry_off)) {
            rc = ios_fail_msg("tarvo: %s: LC_MAIN entry outside executable segment\n", img->path);
            goto out;
        }
    }
    if (li->has_thread && !ios_va_in_exec_seg(img, li->thread[15] + slide))
        rc = ios_fail_msg("tarvo: %s: LC_UNIXTHREAD pc outside executable segment\n", img->path);
out:
    free(cmds);
    return rc;
}
