/*
 * 32-bit ARM ELF images: validation, segment mapping with pages shared between
 * segments, and the interpreter named by PT_INTERP.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "a32_elf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "a32_backend.h"
#include "a32_engine.h"
#include "a32_guest_mem.h"
#include "a32_paths.h"
#include "a32_vm.h"
#include "a32_vm32.h"

#define EHDR_SIZE 52u
#define PHDR_SIZE 32u
#define PHNUM_MAX 64u
#define PT_LOAD 1u
#define PT_INTERP 3u
#define PT_PHDR 6u
#define PF_X 1u
#define PF_W 2u
#define PF_R 4u
#define ET_EXEC 2u
#define ET_DYN 3u
#define EM_ARM 40u
#define EF_ARM_ABI_FLOAT_SOFT 0x200u
#define EF_ARM_ABI_FLOAT_HARD 0x400u
#define SEG_FLAGS (A32_MAP_PRIVATE | A32_MAP_FIXED)
#define PAGE 0x1000u
#define MIN_ADDR 0x10000u

static uint16_t rd16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t rd32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int pread_full(int fd, void *buf, size_t n, off_t offset) {
    char *p = buf;
    while (n > 0) {
        ssize_t r = pread(fd, p, n, offset);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r;
        n -= (size_t)r;
        offset += r;
    }
    return 0;
}

int a32_open_guest_ro(const a32_guest_ctx *ctx, const char *guest_path) {
    if (!guest_path || !guest_path[0]) return -1;
    if (!ctx) return open(guest_path, O_RDONLY | O_CLOEXEC);
    int fd = a32_path_open(ctx, A32_DIRFD_CWD, guest_path, 1, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        errno = -fd == 36 || -fd == 40 ? ENOENT : -fd;
        return -1;
    }
    return fd;
}

static int overlaps_recorded(const a32_guest_ctx *ctx, uint32_t start, uint32_t end) {
    for (uint64_t i = 0; i < ctx->region_count; i++) {
        const a32_region *r = &ctx->regions[i];
        if (r->start < end && start < r->end) return 1;
    }
    return 0;
}

int protect_and_record_seg(a32_guest_ctx *ctx, uint32_t start, uint32_t end, uint32_t prot,
                           const char *name) {
    int rc;
    a32_vm_lock_acquire();
    a32_vm_sync_from_ctx(ctx); /* adopt the break the loader keeps in the context */
    /* A page shared with the previous segment is recorded again with the union of both
     * protections: its earlier record goes first (the memory stays). */
    if (a32_vm_range_overlaps(start, end)) vm_unmap_regions_locked(start, end);
    rc = a32_vm_record_region_locked(start, end, prot, SEG_FLAGS, name);
    a32_vm_lock_release();
    a32_vm_sync_ctx(ctx);
    if (rc != 0) {
        fprintf(stderr, "tarvo: %s: mprotect failed on [0x%x, 0x%x): %s\n", name, start, end,
                strerror(ENOMEM));
        return -1;
    }
    rc = a32_vm32_protect(ctx, start, (uint64_t)end - start, prot);
    if (rc != 0) {
        fprintf(stderr, "tarvo: %s: mprotect failed on [0x%x, 0x%x): %s\n", name, start, end,
                strerror(-rc));
        return -1;
    }
    return 0;
}

/* Guest protection of a segment: the three low p_flags bits reversed. */
static uint32_t seg_prot(uint32_t p_flags) {
    return ((p_flags & PF_R) ? A32_PROT_READ : 0u) | ((p_flags & PF_W) ? A32_PROT_WRITE : 0u) |
           ((p_flags & PF_X) ? A32_PROT_EXEC : 0u);
}

static int is_thumb_prologue(const unsigned char *p) {
    uint16_t h = rd16(p);
    if ((h >> 8) == 0xb5u) return 1;                          /* PUSH {..., lr} */
    return h == 0xe92du && (rd16(p + 2) & 0x4000u) != 0;      /* PUSH.W {..., lr} */
}

static int is_arm_prologue(const unsigned char *p) {
    uint32_t w = rd32(p);
    return (w >> 16) == 0xe92du && (w & 0x4000u) != 0;         /* STMDB sp!, {..., lr} */
}

/* Entry of a shared object without one (eager translation): the start of its text,
 * in the state most of its functions begin in. Only the bytes that came from the file
 * are looked at (up to scan_hi): the zero fill after them holds no code, and a segment
 * can claim gigabytes of it. */
static void guess_entry(a32_guest_ctx *ctx, a32_load_info *info, uint64_t scan_hi) {
    uint32_t lo = (info->text_lo + 3u) & ~3u;
    const unsigned char *base = a32_guest_hva(ctx, 0);
    unsigned thumb = 0, arm = 0;
    uint64_t checked_page = UINT64_MAX;
    int page_ok = 0;
    for (uint64_t a = lo; a + 4 <= scan_hi; a += 2) {
        /* Segments between the executable ones may be inaccessible: only executable
         * pages are read (a word may reach into the next page). */
        uint64_t page = a & ~(uint64_t)(PAGE - 1u);
        if (page != checked_page) {
            checked_page = page;
            page_ok = a32_vm32_range_prot_ok((uint32_t)page, PAGE, A32_PROT_EXEC);
        }
        if (!page_ok) {
            a = page + PAGE - 2;
            continue;
        }
        if ((a & (PAGE - 1u)) > PAGE - 4 && !a32_vm32_range_prot_ok((uint32_t)a, 4, A32_PROT_EXEC)) continue;
        const unsigned char *p = base + a;
        if (is_thumb_prologue(p)) thumb++;
        if ((a & 3u) == 0 && is_arm_prologue(p)) arm++;
    }
    info->entry = info->text_lo | (arm < thumb ? 1u : 0u);
}

int load_elf32_image(a32_guest_ctx *ctx, int fd, uint32_t base, const char *name,
                     a32_load_info *info) {
    unsigned char eh[EHDR_SIZE];
    if (!ctx || !info) return -1;
    if (!name) name = "[guest]";
    memset(info, 0, sizeof *info);
    if (pread_full(fd, eh, sizeof eh, 0) != 0) {
        fprintf(stderr, "tarvo: %s: failed to read ELF header\n", name);
        return -1;
    }
    if (eh[0] != 0x7f || eh[1] != 'E' || eh[2] != 'L' || eh[3] != 'F') {
        fprintf(stderr, "tarvo: %s: not an ELF file\n", name);
        return -1;
    }
    uint16_t e_type = rd16(eh + 16), e_machine = rd16(eh + 18);
    if (eh[4] != 1 || eh[5] != 1 || e_machine != EM_ARM) {
        fprintf(stderr, "tarvo: %s: not a 32-bit little-endian ARM ELF\n", name);
        return -1;
    }
    uint32_t e_entry = rd32(eh + 24), e_phoff = rd32(eh + 28), e_flags = rd32(eh + 36);
    uint16_t e_phentsize = rd16(eh + 42), e_phnum = rd16(eh + 44);
    if ((e_flags >> 24) != 5u) {
        fprintf(stderr, "tarvo: %s: unsupported ARM EABI version (e_flags 0x%x)\n", name, e_flags);
        return -1;
    }
    if ((e_flags & EF_ARM_ABI_FLOAT_SOFT) && (e_flags & EF_ARM_ABI_FLOAT_HARD)) {
        fprintf(stderr, "tarvo: %s: conflicting float ABI flags (e_flags 0x%x)\n", name, e_flags);
        return -1;
    }
    if (e_type != ET_EXEC && e_type != ET_DYN) {
        fprintf(stderr, "tarvo: %s: unsupported ELF type %u\n", name, (unsigned)e_type);
        return -1;
    }
    if (e_phentsize != PHDR_SIZE || e_phnum < 1 || e_phnum > PHNUM_MAX) {
        fprintf(stderr, "tarvo: %s: invalid program header table\n", name);
        return -1;
    }
    unsigned char ph[PHNUM_MAX * PHDR_SIZE];
    if (pread_full(fd, ph, (size_t)e_phnum * PHDR_SIZE, e_phoff) != 0) {
        fprintf(stderr, "tarvo: %s: failed to read program headers\n", name);
        return -1;
    }

    uint64_t lowest = UINT64_MAX;
    for (unsigned i = 0; i < e_phnum; i++) {
        const unsigned char *p = ph + i * PHDR_SIZE;
        if (rd32(p) == PT_LOAD && rd32(p + 20) != 0 && rd32(p + 8) < lowest) lowest = rd32(p + 8);
    }
    if (lowest == UINT64_MAX) {
        fprintf(stderr, "tarvo: %s: no PT_LOAD segments\n", name);
        return -1;
    }
    uint32_t bias = (e_type == ET_DYN && lowest < MIN_ADDR) ? base : 0u;

    uint64_t entry = 0;
    int entry_zero = e_entry == 0;
    if (entry_zero) {
        if (!(e_type == ET_DYN && ctx->aot)) {
            fprintf(stderr, "tarvo: %s: missing entry point (e_entry == 0)\n", name);
            return -1;
        }
    } else {
        entry = (uint64_t)e_entry + bias;
        if (entry < MIN_ADDR || entry >= 0xffff0000u) {
            fprintf(stderr, "tarvo: %s: entry point 0x%llx out of guest bounds\n", name,
                    (unsigned long long)entry);
            return -1;
        }
    }
    info->entry = (uint32_t)entry;
    info->phent = e_phentsize;
    info->phnum = e_phnum;
    info->load_base = bias + ((uint32_t)lowest & ~(PAGE - 1u));
    if (!entry_zero && (info->entry & 3u) == 2u) {
        fprintf(stderr, "tarvo: %s: misaligned A32 entry point 0x%x\n", name, info->entry);
        return -1;
    }

    for (unsigned i = 0; i < e_phnum; i++) {
        const unsigned char *p = ph + i * PHDR_SIZE;
        uint32_t type = rd32(p), off = rd32(p + 4), vaddr = rd32(p + 8), filesz = rd32(p + 16);
        if (type == PT_INTERP) {
            if (filesz < 1 || filesz > A32_INTERP_PATH_MAX - 1) {
                fprintf(stderr, "tarvo: %s: invalid PT_INTERP filesz %u\n", name, filesz);
                return -1;
            }
            if (pread_full(fd, info->interp_path, filesz, off) != 0) return -1;
            info->interp_path[filesz] = '\0';
            if (info->interp_path[0] == '\0') return -1;
        } else if (type == PT_PHDR) {
            uint64_t at = (uint64_t)vaddr + bias;
            if (at + (uint64_t)e_phnum * PHDR_SIZE <= 0xffff0000u) info->phdr = (uint32_t)at;
        }
    }

    uint32_t entry_addr = (info->entry & 1u) ? (info->entry & ~1u) : (info->entry & ~3u);
    uint32_t entry_len = (info->entry & 1u) ? 2u : 4u;
    int entry_ok = 0, phdr_confirmed = 0;
    uint32_t phdr_candidate = 0;
    uint64_t prev_end = 0; /* E */
    uint32_t mapped = 0;   /* M */
    uint32_t mapped_prot = 0; /* P */
    uint64_t text_file_hi = 0; /* end of the file bytes of the executable segments */
    uint64_t table_lo = e_phoff, table_hi = (uint64_t)e_phoff + (uint64_t)e_phnum * PHDR_SIZE;

    for (unsigned i = 0; i < e_phnum; i++) {
        const unsigned char *p = ph + i * PHDR_SIZE;
        uint32_t type = rd32(p), off = rd32(p + 4), vaddr = rd32(p + 8);
        uint32_t filesz = rd32(p + 16), memsz = rd32(p + 20), flags = rd32(p + 24);
        if (type != PT_LOAD || memsz == 0) continue;
        if (filesz > memsz) {
            fprintf(stderr, "tarvo: %s: invalid segment filesz (0x%x) > memsz (0x%x)\n", name, filesz,
                    memsz);
            return -1;
        }
        uint64_t start = (uint64_t)vaddr + bias, end = start + memsz;
        if (start > 0xfffeffffu || end > 0xffff0000u) {
            fprintf(stderr, "tarvo: %s: segment [0x%llx, 0x%llx) out of guest bounds\n", name,
                    (unsigned long long)start, (unsigned long long)end);
            return -1;
        }
        if (start < prev_end) {
            fprintf(stderr, "tarvo: %s: overlapping or out-of-order PT_LOAD segment at 0x%x\n", name,
                    (uint32_t)start);
            return -1;
        }
        if ((flags & PF_X) && !entry_zero && entry_addr >= start && (uint64_t)entry_addr + entry_len <= end)
            entry_ok = 1;
        uint32_t page_start = (uint32_t)start & ~(PAGE - 1u);
        uint64_t page_end = (end + PAGE - 1u) & ~(uint64_t)(PAGE - 1u);
        if (start < MIN_ADDR || page_end > 0xffff0000u) {
            fprintf(stderr, "tarvo: %s: segment [0x%x, 0x%llx) out of guest bounds\n", name,
                    page_start, (unsigned long long)page_end);
            return -1;
        }
        uint32_t pend = (uint32_t)page_end;
        uint32_t from = page_start > mapped ? page_start : mapped;
        if (from < pend && overlaps_recorded(ctx, from, pend)) {
            fprintf(stderr, "tarvo: %s: segment [0x%x, 0x%x) overlaps existing region\n", name, from, pend);
            return -1;
        }
        int shared_first = page_start < mapped;
        uint32_t shared_end = from < pend ? from : pend;
        if (shared_first) {
            int rc = a32_backend_protect(a32_guest_hva(ctx, page_start), shared_end - page_start,
                                         A32_PROT_READ | A32_PROT_WRITE);
            if (rc != 0) {
                fprintf(stderr, "tarvo: %s: mprotect RW failed on shared page [0x%x, 0x%x): %s\n", name,
                        page_start, shared_end, strerror(-rc));
                return -1;
            }
        }
        if (from < pend) {
            void *out = NULL;
            int rc = a32_backend_map_anon(a32_guest_hva(ctx, from), pend - from,
                                          A32_PROT_READ | A32_PROT_WRITE, 1, 1, 0, &out);
            if (rc != 0) {
                fprintf(stderr, "tarvo: %s: failed to map segment [0x%x, 0x%x): %s\n", name, from, pend,
                        strerror(-rc));
                return -1;
            }
        }
        if (filesz != 0) {
            uint32_t inpage = (uint32_t)start - page_start;
            int rc;
            if (inpage != 0 && mapped <= page_start && off >= inpage)
                rc = pread_full(fd, a32_guest_hva(ctx, page_start), (size_t)filesz + inpage, off - inpage);
            else
                rc = pread_full(fd, a32_guest_hva(ctx, (uint32_t)start), filesz, off);
            if (rc != 0) {
                fprintf(stderr, "tarvo: %s: failed to read segment payload\n", name);
                return -1;
            }
        }
        if (memsz > filesz) {
            /* Pages past the one holding the end of the file bytes are fresh anonymous
             * memory and already zero; touching them would commit a large bss. */
            uint64_t zero_from = start + filesz;
            uint64_t zero_to = (zero_from + PAGE - 1u) & ~(uint64_t)(PAGE - 1u);
            if (zero_to > end) zero_to = end;
            if (zero_to > zero_from) memset(a32_guest_hva(ctx, (uint32_t)zero_from), 0, zero_to - zero_from);
        }

        uint32_t prot = seg_prot(flags);
        if (shared_first) {
            mapped_prot |= prot;
            if (protect_and_record_seg(ctx, page_start, shared_end, mapped_prot, name) != 0) return -1;
        }
        if (from < pend) {
            if (protect_and_record_seg(ctx, from, pend, prot, name) != 0) return -1;
            mapped = pend;
            mapped_prot = prot;
        }
        if (flags & PF_X) {
            if (info->text_lo == 0 || (uint32_t)start < info->text_lo) info->text_lo = (uint32_t)start;
            if ((uint32_t)end > info->text_hi) info->text_hi = (uint32_t)end;
            if (start + filesz > text_file_hi) text_file_hi = start + filesz;
        }
        if (pend > info->mapped_end) info->mapped_end = pend;
        prev_end = end;

        if (info->phdr && info->phdr >= start && info->phdr < start + filesz) phdr_confirmed = 1;
        if (!phdr_candidate && filesz != 0 && table_lo >= off && table_hi <= (uint64_t)off + filesz)
            phdr_candidate = (uint32_t)(start + (table_lo - off));
    }
    if (!phdr_confirmed) info->phdr = phdr_candidate;

    if (entry_zero) {
        if (info->text_lo >= MIN_ADDR && info->text_lo < info->text_hi) guess_entry(ctx, info, text_file_hi);
        return 0;
    }
    if (!entry_ok) {
        fprintf(stderr, "tarvo: %s: entry point 0x%x is not within any PT_LOAD segment\n", name,
                info->entry);
        return -1;
    }
    return 0;
}

int a32_elf_load(a32_guest_ctx *ctx, int fd, const char *path, a32_load_info *info) {
    if (!ctx || !info) return -1;
    memset(info, 0, sizeof *info);
    if (fd < 0) {
        if (!path) return -1;
        fd = a32_open_guest_ro(ctx, path);
        if (fd < 0) {
            fprintf(stderr, "tarvo: cannot open '%s': %s\n", path, strerror(errno));
            return -1;
        }
    }
    if (load_elf32_image(ctx, fd, A32_ELF_DYN_BIAS, path ? path : "[guest]", info) != 0) {
        close(fd);
        return -1;
    }
    a32_prepare_sealed_host_hints(ctx, &fd, info);
    close(fd);

    ctx->image_base = info->load_base;
    ctx->entry = info->entry;
    ctx->brk_base = ctx->brk_cur = (info->mapped_end + PAGE - 1u) & ~(PAGE - 1u);
    if (info->interp_path[0] == '\0') return 0;

    int ifd = a32_open_guest_ro(ctx, info->interp_path);
    if (ifd < 0) {
        fprintf(stderr, "tarvo: cannot open interpreter '%s': %s\n", info->interp_path, strerror(errno));
        return -1;
    }
    a32_load_info interp;
    uint32_t ibase = ctx->brk_base <= A32_ELF_INTERP_BASE ? A32_ELF_INTERP_BASE : ctx->brk_base;
    int rc = load_elf32_image(ctx, ifd, ibase, info->interp_path, &interp);
    close(ifd);
    if (rc != 0) return -1;
    info->interp_base = ctx->interp_base = interp.load_base;
    ctx->entry = interp.entry;
    if (ctx->brk_base >= interp.load_base) {
        uint32_t past = (interp.mapped_end + PAGE - 1u) & ~(PAGE - 1u);
        if (past > ctx->brk_base) ctx->brk_base = ctx->brk_cur = past;
    }
    return 0;
}
