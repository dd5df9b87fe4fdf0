/* Guest mremap: shrink, grow in place or move a mapping, keeping its protection, name,
 * backing and (private mappings) contents. Runs under the VM lock; translated code is
 * invalidated after the lock is released. */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "a32_backend.h"
#include "a32_vm.h"
#include "a32_vm32.h"
#include "a32_vmfile.h"
#include "vm_internal.h"

typedef struct mremap_priv_span {
    int found;
    int fd;
    uint32_t page_offset;
} mremap_priv_span;

static inline uint64_t round4k(uint64_t v) { return (v + 0xfffu) & ~UINT64_C(0xfff); }

int mremap_priv_lookup(uint32_t old_start, uint32_t old_end, int shared_found, uint32_t flags23,
                       mremap_priv_span *out) {
    out->found = 0;
    out->fd = -1;
    out->page_offset = 0;
    if (shared_found || (flags23 & A32_MAP_ANONYMOUS)) return 0;
    int64_t dev = 0, ino = 0;
    uint64_t offset = 0;
    int fd = -1;
    int rc = a32_vmfile_lookup_private_span(old_start, old_end, &dev, &ino, &offset, &fd);
    if (rc < 0) return rc;
    if (rc == 1) {
        out->found = 1;
        out->fd = fd;
        out->page_offset = (uint32_t)(offset / 4096u);
    }
    return rc;
}

int mremap_copy_prefix(a32_guest_ctx *ctx, uint32_t new_addr, uint32_t old_addr, uint32_t len) {
    for (uint64_t off = 0; off < len; off += 4096u) {
        uint32_t src = old_addr + (uint32_t)off, dst = new_addr + (uint32_t)off;
        if (a32_vm32_page_eof_cut(src)) continue;
        if (!(a32_vm32_prot_byte(src) & A32_PROTB_READ)) {
            int rc = a32_backend_protect(a32_vm32_hva(ctx, src), 4096u, A32_PROT_READ | A32_PROT_WRITE);
            if (rc) return rc;
        }
        if (!(a32_vm32_prot_byte(dst) & A32_PROTB_WRITE)) {
            int rc = a32_backend_protect(a32_vm32_hva(ctx, dst), 4096u, A32_PROT_READ | A32_PROT_WRITE);
            if (rc) return rc;
        }
        uint64_t n = len - off < 4096u ? len - off : 4096u;
        memcpy(a32_vm32_hva(ctx, dst), a32_vm32_hva(ctx, src), (size_t)n);
    }
    return 0;
}

/* A shared anonymous region stays anonymous in the table although its new part is
 * mapped from its backing file. */
static void keep_region_flags(uint32_t start, uint64_t end, uint32_t flags) {
    for (uint64_t i = 0; i < g_vm_region_count; i++) {
        a32_region *r = &g_vm_regions[i];
        if (r->start >= start && r->end <= end) r->flags = flags;
    }
    vm_coalesce_locked();
}

static void close_span(mremap_priv_span *span) {
    if (span->fd >= 0) close(span->fd);
    span->fd = -1;
}

uint32_t a32_vm_mremap(a32_guest_ctx *ctx, uint32_t old_addr, uint32_t old_len, uint32_t new_len, uint32_t flags,
                       uint32_t new_addr) {
    if (!ctx || (old_addr & 0xfffu) || old_len == 0 || new_len == 0 || flags > 3u || flags == A32_MREMAP_FIXED)
        return (uint32_t)-EINVAL;
    const uint32_t min_addr = a32_vm_min_addr(ctx);
    const uint64_t olen = round4k(old_len);
    const uint64_t old_end = (uint64_t)old_addr + olen;
    if (old_addr < min_addr || old_end > A32_VM_MAP_LIMIT) return (uint32_t)-EINVAL;
    const uint64_t nlen = round4k(new_len);
    if (nlen > A32_VM_MAP_LIMIT) return (uint32_t)-ENOMEM;

    a32_vm_lock_acquire();
    a32_vm_sync_from_ctx(ctx);
    uint32_t prot = 0, rflags = 0;
    char name[A32_REGION_NAME_MAX];
    if (!a32_vm_mapped_range(old_addr, old_end, &prot, &rflags, name, sizeof name)) {
        a32_vm_lock_release();
        return (uint32_t)-EFAULT;
    }
    if (!name[0]) strcpy(name, "[mmap]");
    const uint32_t kind = rflags & 0x23u;
    const int shared = (kind & A32_MAP_SHARED) != 0;

    int shared_fd = -1;
    uint32_t shared_pgoff = 0;
    int shared_found = shared && a32_vmfile_lookup_shared(old_addr, &shared_fd, &shared_pgoff);
    mremap_priv_span span = {0, -1, 0};
    if (!shared) {
        int rc = mremap_priv_lookup(old_addr, (uint32_t)old_end, shared_found, kind, &span);
        if (rc < 0) {
            a32_vm_lock_release();
            return (uint32_t)rc;
        }
    }
    uint32_t new_flags;
    if (shared_found)
        new_flags = kind & (A32_MAP_SHARED | A32_MAP_PRIVATE);
    else if (span.found)
        new_flags = A32_MAP_PRIVATE;
    else
        new_flags = shared ? (A32_MAP_SHARED | A32_MAP_ANONYMOUS) : (A32_MAP_PRIVATE | A32_MAP_ANONYMOUS);
    if (shared_found && (kind & A32_MAP_ANONYMOUS) && nlen > olen) {
        int rc = a32_vmfile_grow_shared(shared_fd, shared_pgoff, nlen);
        if (rc) {
            a32_vm_lock_release();
            return (uint32_t)rc;
        }
    }
    const int backing_fd = shared_found ? shared_fd : span.fd;
    const uint32_t backing_pgoff = shared_found ? shared_pgoff : span.page_offset;
    const int file_backed = shared_found || span.found;

    if (flags & A32_MREMAP_FIXED) {
        uint64_t nend = (uint64_t)new_addr + nlen;
        if ((new_addr & 0xfffu) || new_addr < min_addr || nend > A32_VM_MAP_LIMIT ||
            (new_addr < old_end && nend > old_addr)) {
            close_span(&span);
            a32_vm_lock_release();
            return (uint32_t)-EINVAL;
        }
    } else {
        if (nlen == olen) {
            close_span(&span);
            a32_vm_lock_release();
            return old_addr;
        }
        if (nlen < olen) {
            int rc = a32_vm_unmap_locked(ctx, (uint32_t)(old_addr + nlen), (uint32_t)(olen - nlen));
            close_span(&span);
            a32_vm_sync_to_ctx(ctx);
            a32_vm_lock_release();
            if (rc) return (uint32_t)rc;
            a32_vm_invalidate_jit(ctx, (uint32_t)(old_addr + nlen), old_end);
            return old_addr;
        }
        const uint64_t grown_end = (uint64_t)old_addr + nlen;
        if (grown_end <= A32_VM_MAP_LIMIT && !a32_vm_range_overlaps((uint32_t)old_end, grown_end)) {
            uint32_t ext_flags = new_flags | A32_MAP_FIXED;
            uint32_t r = a32_vm_mmap_locked(ctx, (uint32_t)old_end, (uint32_t)(nlen - olen), prot, ext_flags,
                                            file_backed ? backing_fd : -1,
                                            file_backed ? backing_pgoff + (uint32_t)(olen / 4096u) : 0, name);
            if (!a32_is_err(r)) {
                if (shared_found) {
                    /* One record for the whole range in place of the old one and the
                     * extension's own. Where it cannot be made (its cut past the end of
                     * the file failed), the call fails: the extension goes again and
                     * the old range keeps a record of its own. */
                    a32_vmfile_unmap_shared((uint32_t)old_end, (uint32_t)grown_end);
                    int rc = a32_vmfile_record_shared(old_addr, (uint32_t)grown_end, shared_fd, shared_pgoff);
                    if (rc) {
                        (void)a32_vm_unmap_locked(ctx, (uint32_t)old_end, (uint32_t)(nlen - olen));
                        (void)a32_vmfile_record_shared(old_addr, (uint32_t)old_end, shared_fd, shared_pgoff);
                        close_span(&span);
                        a32_vm_sync_to_ctx(ctx);
                        a32_vm_lock_release();
                        return (uint32_t)rc;
                    }
                } else if (span.found) {
                    a32_vmfile_coalesce_private(old_addr, (uint32_t)grown_end);
                }
                keep_region_flags((uint32_t)old_end, grown_end, shared_found ? rflags : ext_flags & ~A32_MAP_FIXED);
                close_span(&span);
                a32_vm_note_grown(old_addr, (uint32_t)grown_end);
                a32_vm_sync_to_ctx(ctx);
                a32_vm_lock_release();
                if (prot & A32_PROT_EXEC) a32_vm_invalidate_jit(ctx, (uint32_t)old_end, grown_end);
                return old_addr;
            }
        }
        if (!(flags & A32_MREMAP_MAYMOVE)) {
            close_span(&span);
            a32_vm_lock_release();
            return (uint32_t)-ENOMEM;
        }
    }

    /* Move: map the new range, copy, then drop the old one. */
    const uint32_t map_prot = shared_found ? prot : (A32_PROT_READ | A32_PROT_WRITE);
    const uint32_t map_flags = new_flags | ((flags & A32_MREMAP_FIXED) ? A32_MAP_FIXED : 0);
    const uint32_t dest = a32_vm_mmap_locked(ctx, (flags & A32_MREMAP_FIXED) ? new_addr : 0, (uint32_t)nlen,
                                             map_prot, map_flags, file_backed ? backing_fd : -1,
                                             file_backed ? backing_pgoff : 0, name);
    if (a32_is_err(dest)) {
        close_span(&span);
        a32_vm_sync_to_ctx(ctx);
        a32_vm_lock_release();
        return dest;
    }
    int opened_old = 0;
    int rc = 0;
    if (!shared_found && !(prot & A32_PROT_READ)) {
        rc = a32_backend_protect(a32_vm32_hva(ctx, old_addr), olen, A32_PROT_READ);
        opened_old = rc == 0;
    }
    if (rc == 0 && !shared_found) {
        rc = mremap_copy_prefix(ctx, dest, old_addr, (uint32_t)(olen < nlen ? olen : nlen));
        if (rc == 0 && prot != (A32_PROT_READ | A32_PROT_WRITE))
            rc = a32_vm_protect_locked(ctx, dest, (uint32_t)nlen, prot);
    }
    if (rc) {
        if (opened_old) a32_vm32_protect(ctx, old_addr, olen, prot);
        a32_vm_unmap_locked(ctx, dest, (uint32_t)nlen);
        close_span(&span);
        a32_vm_sync_to_ctx(ctx);
        a32_vm_lock_release();
        return (uint32_t)rc;
    }
    close_span(&span);
    rc = a32_vm_unmap_locked(ctx, old_addr, (uint32_t)olen);
    if (rc) {
        if (opened_old) a32_vm32_protect(ctx, old_addr, olen, prot);
        a32_vm_unmap_locked(ctx, dest, (uint32_t)nlen);
        a32_vm_sync_to_ctx(ctx);
        a32_vm_lock_release();
        return (uint32_t)rc;
    }
    if (shared_found) keep_region_flags(dest, (uint64_t)dest + nlen, rflags);
    a32_vm_sync_to_ctx(ctx);
    a32_vm_lock_release();
    a32_vm_invalidate_jit(ctx, old_addr, old_end);
    if ((flags & A32_MREMAP_FIXED) || (prot & A32_PROT_EXEC)) a32_vm_invalidate_jit(ctx, dest, (uint64_t)dest + nlen);
    return dest;
}
