/* Loading an iOS program: the program image, dyld mode or the built-in loader with its
 * dependency search, initializers, sealing and the entry state. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "a32_personalities.h"
#include "a32_runtime_api.h"
#include "a32_ios.h"
#include "ios_internal.h"

#define IOS_DIR_MAX 1024u

a32_ios_proc *a32_ios_proc_of(a32_guest_ctx *ctx) {
    if (!ctx) return NULL;
    if (!ctx->ios_image) ctx->ios_image = calloc(1, sizeof(a32_ios_proc));
    return ctx->ios_image;
}

typedef struct ios_loader {
    a32_guest_ctx *ctx;
    ios_image *imgs;
    ios_load_info *infos;
    size_t count;
    uint32_t next_base;
    char exe_dir[IOS_DIR_MAX];
} ios_loader;

enum { TRY_NOT_FOUND = -1, TRY_HARD_FAIL = -2 };

static void ios_dir_of(const char *path, char *out) {
    const char *slash = strrchr(path, '/');
    if (!slash) {
        strcpy(out, ".");
        return;
    }
    if (slash == path) {
        strcpy(out, "/");
        return;
    }
    ios_copy_str(out, IOS_DIR_MAX, path, (size_t)(slash - path));
    if (!out[0]) strcpy(out, ".");
}

static const char *ios_env(const a32_guest_ctx *ctx, const char *name) {
    size_t n = strlen(name);
    for (char **e = ctx->envp; e && *e; e++)
        if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
    return NULL;
}

static int ios_open_image(ios_loader *L, ios_image *img, const char *path, int fd) {
    struct stat st;
    img->fd = fd;
    ios_copy_str(img->path, sizeof img->path, path, strlen(path));
    if (fstat(fd, &st) != 0) return -1;
    img->dev = (uint64_t)st.st_dev;
    img->ino = (uint64_t)st.st_ino;
    (void)L;
    return 0;
}

/* Trying a candidate path: an index, TRY_NOT_FOUND or TRY_HARD_FAIL. */
static int ios_try_candidate(ios_loader *L, const char *cand) {
    if (!cand[0]) return TRY_NOT_FOUND;
    for (size_t i = 0; i < L->count; i++) {
        if (L->imgs[i].synthetic) continue;
        if (strcmp(L->imgs[i].path, cand) == 0 || strcmp(L->imgs[i].install_name, cand) == 0) return (int)i;
    }
    if (L->count >= A32_IOS_MAX_IMAGES) {
        fprintf(stderr, "tarvo: too many Mach-O images\n");
        return TRY_HARD_FAIL;
    }
    /* With a sysroot only the guest tree is searched: a load command or a DYLD_ variable
     * must not reach host libraries outside it. The shared /tmp that guest paths reach
     * is outside it too: anyone can write there. */
    const char *root = L->ctx->sysroot;
    if (root && root[0] && cand[0] == '/' && is_passthrough_vpath(root, strlen(root), cand)) return TRY_NOT_FOUND;
    int fd = a32_open_guest_ro(L->ctx, cand);
    if (fd < 0 && !(L->ctx->sysroot && L->ctx->sysroot[0])) fd = open(cand, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return TRY_NOT_FOUND;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return TRY_NOT_FOUND;
    }
    for (size_t i = 0; i < L->count; i++) {
        if (!L->imgs[i].synthetic && L->imgs[i].dev == (uint64_t)st.st_dev && L->imgs[i].ino == (uint64_t)st.st_ino) {
            close(fd);
            return (int)i;
        }
    }
    uint64_t off, size;
    uint32_t ft = 0;
    if (a32_ios_pick_slice(fd, (uint64_t)st.st_size, &off, &size) != 0 || ios_peek_header(fd, off, &ft) != 0 ||
        ft != IOS_MH_DYLIB) {
        close(fd);
        return TRY_NOT_FOUND;
    }
    size_t idx = L->count++;
    ios_image *img = &L->imgs[idx];
    ios_open_image(L, img, cand, fd);
    img->slice_off = off;
    img->slice_size = size;
    if (a32_ios_parse_map(L->ctx, img, &L->infos[idx], &L->next_base) != 0) return TRY_HARD_FAIL;
    return (int)idx;
}

static int ios_try_joined(ios_loader *L, const char *dir, const char *rest) {
    char cand[IOS_DIR_MAX];
    size_t dl = strlen(dir), rl = strlen(rest);
    if (dl + 1 + rl >= sizeof cand) return TRY_NOT_FOUND;
    memcpy(cand, dir, dl);
    cand[dl] = '/';
    memcpy(cand + dl + 1, rest, rl + 1);
    return ios_try_candidate(L, cand);
}

/* Each directory of a ':' list joined with the leaf name. */
static int ios_try_path_list(ios_loader *L, const char *list, const char *leaf) {
    if (!list) return TRY_NOT_FOUND;
    char buf[IOS_DIR_MAX];
    ios_copy_str(buf, sizeof buf, list, strlen(list));
    char *save = NULL;
    for (char *d = strtok_r(buf, ":", &save); d; d = strtok_r(NULL, ":", &save)) {
        int r = ios_try_joined(L, d, leaf);
        if (r != TRY_NOT_FOUND) return r;
    }
    return TRY_NOT_FOUND;
}

static int ios_is_system_library(const char *p) {
    static const char *const names[] = {"/usr/lib/libSystem.B.dylib", "/usr/lib/libSystem.dylib",
                                        "/usr/lib/libgcc_s.1.dylib", "/usr/lib/libcompiler_rt.dylib",
                                        "/usr/lib/dyld"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (strcmp(p, names[i]) == 0) return 1;
    size_t n = strlen(p);
    return strncmp(p, "/usr/lib/system/lib", 19) == 0 && n >= 6 && strcmp(p + n - 6, ".dylib") == 0;
}

/* A run path with @executable_path / @loader_path expanded (loader = the image holding it). */
static void ios_expand_rpath(const ios_loader *L, const char *rp, size_t holder, char *out) {
    char dir[IOS_DIR_MAX];
    const char *rest = NULL;
    if (strncmp(rp, "@executable_path", 16) == 0 && (rp[16] == 0 || rp[16] == '/')) {
        memcpy(dir, L->exe_dir, sizeof dir);
        rest = rp + 16;
    } else if (strncmp(rp, "@loader_path", 12) == 0 && (rp[12] == 0 || rp[12] == '/')) {
        ios_dir_of(L->imgs[holder].path, dir);
        rest = rp + 12;
    } else {
        ios_copy_str(out, IOS_DIR_MAX, rp, strlen(rp));
        return;
    }
    snprintf(out, IOS_DIR_MAX, "%s%s", dir, rest);
}

static int ios_search_rpaths(ios_loader *L, size_t holder, const char *rest) {
    char exp[IOS_DIR_MAX];
    for (uint32_t k = 0; k < L->imgs[holder].rpath_count; k++) {
        ios_expand_rpath(L, L->imgs[holder].rpaths[k], holder, exp);
        int r = ios_try_joined(L, exp, rest);
        if (r != TRY_NOT_FOUND) return r;
    }
    return TRY_NOT_FOUND;
}

/* The image index that satisfies dependency P of image I, -1 for a missing weak one,
 * TRY_HARD_FAIL on failure. */
static int ios_search_dep(ios_loader *L, size_t I, const char *P, int weak) {
    const char *slash = strrchr(P, '/');
    const char *leaf = slash ? slash + 1 : P;
    const char *fallback = ios_env(L->ctx, "DYLD_FALLBACK_LIBRARY_PATH");
    int r = ios_try_path_list(L, ios_env(L->ctx, "DYLD_LIBRARY_PATH"), leaf);
    if (r == TRY_NOT_FOUND) {
        if (strncmp(P, "@executable_path/", 17) == 0) {
            r = ios_try_joined(L, L->exe_dir, P + 17);
        } else if (strncmp(P, "@loader_path/", 13) == 0) {
            char dir[IOS_DIR_MAX];
            ios_dir_of(L->imgs[I].path, dir);
            r = ios_try_joined(L, dir, P + 13);
        } else if (strncmp(P, "@rpath/", 7) == 0) {
            r = ios_search_rpaths(L, I, P + 7);
            if (r == TRY_NOT_FOUND && I != 0) r = ios_search_rpaths(L, 0, P + 7);
            if (r == TRY_NOT_FOUND) r = ios_try_path_list(L, fallback, leaf);
        } else {
            r = ios_try_candidate(L, P);
            if (r == TRY_NOT_FOUND) r = ios_try_path_list(L, fallback, leaf);
        }
    }
    if (r != TRY_NOT_FOUND) return r;
    if (ios_is_system_library(P)) return 1;
    if (weak) return -1;
    fprintf(stderr, "tarvo: cannot find required dylib '%s' for '%s'\n", P, L->imgs[I].path);
    return TRY_HARD_FAIL;
}

uint8_t *ios_reread_commands(const ios_image *img, uint32_t *ncmds, uint32_t *sizeofcmds) {
    uint8_t h[28];
    if (a32_ios_pread_full(img->fd, h, sizeof h, img->slice_off) != 0 || ios_le32(h) != IOS_MH_MAGIC) return NULL;
    *ncmds = ios_le32(h + 16);
    *sizeofcmds = ios_le32(h + 20);
    if (*ncmds > IOS_MAX_NCMDS || *sizeofcmds < 1 || *sizeofcmds > IOS_MAX_SIZEOFCMDS ||
        *sizeofcmds > img->slice_size - 28)
        return NULL;
    uint8_t *cmds = malloc(*sizeofcmds);
    if (cmds && a32_ios_pread_full(img->fd, cmds, *sizeofcmds, img->slice_off + 28) != 0) {
        free(cmds);
        return NULL;
    }
    return cmds;
}

/* Depth-first: an image after all its dependencies. */
static void ios_init_visit(const ios_loader *L, size_t i, uint8_t *seen, size_t *order, size_t *n) {
    seen[i] = 1;
    for (uint32_t d = 0; d < L->imgs[i].dep_count; d++) {
        int32_t j = L->imgs[i].dep_index[d];
        if (j >= 0 && (size_t)j < L->count && !seen[j]) ios_init_visit(L, (size_t)j, seen, order, n);
    }
    order[(*n)++] = i;
}

static int ios_seg_read_contains(const ios_image *img, uint64_t lo, uint64_t hi) {
    for (uint32_t i = 0; i < img->seg_count; i++) {
        const a32_ios_segment *s = &img->segs[i];
        if (s->reserved || s->map_len == 0 || !(s->initprot & A32_PROT_READ)) continue;
        uint64_t a = s->start & ~0xfffu;
        if (lo >= a && hi <= a + s->map_len) return 1;
    }
    return 0;
}

static int ios_collect_image_inits(const ios_loader *L, const ios_image *img, a32_ios_proc *proc) {
    uint32_t ncmds, sizeofcmds;
    uint8_t *cmds = ios_reread_commands(img, &ncmds, &sizeofcmds);
    if (!cmds) return -1;
    int rc = 0;
    uint32_t pos = 0;
    for (uint32_t c = 0; c < ncmds && rc == 0 && sizeofcmds - pos >= 8; c++) {
        const uint8_t *cmd = cmds + pos;
        uint32_t size = ios_le32(cmd + 4);
        if (size < 8 || size > sizeofcmds - pos) break;
        if (ios_le32(cmd) == IOS_LC_SEGMENT && size >= 60) {
            uint32_t nsect = ios_le32(cmd + 48);
            for (uint32_t s = 0; s < nsect && rc == 0; s++) {
                uint64_t so = 56 + 68 * (uint64_t)s;
                if (so + 68 > size) break;
                const uint8_t *sec = cmd + so;
                if ((ios_le32(sec + 56) & 0xff) != 9) continue;
                uint32_t addr = ios_le32(sec + 32), len = ios_le32(sec + 36);
                if (addr & 3) { rc = -1; break; }
                if (len == 0) continue;
                uint64_t lo = (uint64_t)addr + img->slide, hi = lo + len;
                if (lo > UINT32_MAX || hi > UINT64_C(0x100000000) || !ios_seg_read_contains(img, lo, hi)) {
                    rc = -1;
                    break;
                }
                for (uint64_t a = lo; a + 4 <= hi; a += 4) {
                    if (proc->init_count >= A32_IOS_MAX_INITS) { rc = -1; break; }
                    uint32_t w;
                    memcpy(&w, a32_guest_hva(L->ctx, (uint32_t)a), 4);
                    proc->inits[proc->init_count++] = w;
                }
            }
        }
        pos += size;
    }
    free(cmds);
    return rc;
}

static int ios_collect_inits(const ios_loader *L, a32_ios_proc *proc) {
    uint8_t seen[A32_IOS_MAX_IMAGES] = {0};
    size_t order[A32_IOS_MAX_IMAGES], n = 0;
    for (size_t i = 0; i < L->count; i++)
        if (!seen[i]) ios_init_visit(L, i, seen, order, &n);
    proc->init_count = 0;
    for (size_t k = 0; k < n; k++) {
        const ios_image *img = &L->imgs[order[k]];
        if (img->synthetic) continue;
        if (proc->init_count >= A32_IOS_MAX_INITS || ios_collect_image_inits(L, img, proc) != 0) return -1;
    }
    return 0;
}

static int ios_apply_prot(a32_guest_ctx *ctx, const ios_image *imgs, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (imgs[i].synthetic) continue;
        for (uint32_t k = 0; k < imgs[i].seg_count; k++) {
            const a32_ios_segment *s = &imgs[i].segs[k];
            if (s->reserved || s->map_len == 0) continue;
            int rc = a32_vm_mprotect(ctx, s->start & ~0xfffu, s->map_len, s->initprot & 7u);
            if (rc != 0) {
                fprintf(stderr, "tarvo: %s: failed to seal %.16s: %s\n", imgs[i].path, s->name, strerror(-rc));
                return -1;
            }
        }
    }
    return 0;
}

static void ios_refine_text_and_fn_starts(a32_guest_ctx *ctx, const ios_image *img, uint32_t tlo, uint32_t thi) {
    if (!img->has_func_starts || img->func_starts_size == 0) return;
    uint8_t *data = a32_ios_read_blob(img, img->func_starts_off, img->func_starts_size);
    if (!data) return;
    uint32_t *list = malloc(sizeof(uint32_t) * 1024);
    size_t cap = 1024, n = 0, pos = 0;
    uint64_t addr = img->header_addr;
    while (list && pos < img->func_starts_size && n < A32_IOS_MAX_FUNC_STARTS) {
        uint64_t delta;
        if (!a32_ios_rd_uleb(data, img->func_starts_size, &pos, &delta)) break;
        if (delta == 0) continue;
        addr += delta;
        uint64_t a = addr & ~UINT64_C(1);
        if (a < tlo || a >= thi) continue;
        if (n == cap) {
            uint32_t *grown = realloc(list, sizeof(uint32_t) * cap * 2);
            if (!grown) break;
            list = grown;
            cap *= 2;
        }
        list[n++] = (uint32_t)addr;
    }
    free(data);
    if (n == 0) {
        free(list);
        return;
    }
    free(ctx->ios_func_starts);
    ctx->ios_func_starts = list;
    ctx->ios_func_start_count = n;
}

static void ios_fill_info(a32_guest_ctx *ctx, const ios_image *img, a32_load_info *info) {
    uint32_t hi = 0, tlo = UINT32_MAX, thi = 0, xlo = UINT32_MAX, xhi = 0;
    for (uint32_t k = 0; k < img->seg_count; k++) {
        const a32_ios_segment *s = &img->segs[k];
        if (s->reserved || s->map_len == 0) continue;
        uint32_t a = s->start & ~0xfffu;
        if (a + s->map_len > hi) hi = a + s->map_len;
        if (strncmp(s->name, "__TEXT", 16) != 0) continue;
        if (a < tlo) tlo = a;
        if (a + s->map_len > thi) thi = a + s->map_len;
        if (s->initprot & A32_PROT_EXEC) {
            if (s->start < xlo) xlo = s->start;
            if (s->start + s->map_len > xhi) xhi = s->start + s->map_len;
        }
    }
    if (xhi) {
        tlo = xlo;
        thi = xhi;
    }
    if (tlo == UINT32_MAX) tlo = 0;
    info->mapped_end = hi;
    info->text_lo = tlo;
    info->text_hi = thi;
    info->load_base = img->slide;
    ios_refine_text_and_fn_starts(ctx, img, tlo, thi);
}

static int ios_dyld_mode(ios_loader *L, a32_ios_proc *proc, a32_load_info *info) {
    ios_image *dy = &L->imgs[1];
    ios_load_info *dli = &L->infos[1];
    L->count = 2;
    if (a32_ios_parse_map(L->ctx, dy, dli, &L->next_base) != 0) return -1;
    if (!dli->has_thread) {
        fprintf(stderr, "tarvo: dyld has no entry thread state\n");
        return -1;
    }
    a32_guest_ctx *ctx = L->ctx;
    for (int r = 0; r < 13; r++) ctx->regs[r] = dli->thread[r];
    ctx->regs[14] = dli->thread[14];
    if (ios_apply_prot(ctx, L->imgs, 2) != 0) return -1;
    uint32_t pc = dli->thread[15] + dy->slide;
    if ((pc & 1) || (dli->thread[16] & 0x20)) pc |= 1;
    proc->dyld_mode = 1;
    proc->start_through_trampoline = 0;
    proc->init_count = 0;
    proc->main_header = L->imgs[0].header_addr;
    proc->entry = 0;
    ctx->image_base = L->imgs[0].header_addr;
    ctx->entry = pc;
    info->entry = pc;
    ios_fill_info(ctx, &L->imgs[0], info);
    return 0;
}

static int ios_builtin(ios_loader *L, a32_ios_proc *proc, a32_load_info *info) {
    a32_guest_ctx *ctx = L->ctx;
    ios_image *syn = &L->imgs[1];
    syn->synthetic = 1;
    strcpy(syn->path, A32_IOS_SYNTH_PATH);
    strcpy(syn->install_name, A32_IOS_SYNTH_PATH);
    L->count = 2;
    ios_dir_of(L->imgs[0].path, L->exe_dir);
    for (size_t i = 0; i < L->count; i++) {
        if (L->imgs[i].synthetic) continue;
        const ios_load_info *li = &L->infos[i];
        for (uint32_t d = 0; d < li->dep_count; d++) {
            int r = ios_search_dep(L, i, li->deps[d], li->dep_weak[d]);
            if (r == TRY_HARD_FAIL) return -1;
            L->imgs[i].dep_index[d] = r;
            L->imgs[i].dep_weak[d] = li->dep_weak[d];
            L->imgs[i].dep_count = d + 1;
        }
    }
    int linked = a32_ios_bind_all(ctx, L->imgs, L->count);
    a32_ios_free_image_caches(L->imgs, L->count);
    if (linked != 0 || ios_collect_inits(L, proc) != 0 || ios_apply_prot(ctx, L->imgs, L->count) != 0) return -1;

    const ios_image *prog = &L->imgs[0];
    const ios_load_info *pli = &L->infos[0];
    ios_fill_info(ctx, prog, info);
    proc->dyld_mode = 0;
    proc->main_header = prog->header_addr;
    ctx->image_base = prog->header_addr;
    ctx->brk_base = ctx->brk_cur = (info->mapped_end + 0xfffu) & ~0xfffu;
    if (pli->has_main) {
        uint32_t e = prog->header_addr + (uint32_t)pli->entry_off;
        if (pli->entry_off >= prog->slice_size || !ios_va_in_exec_seg(prog, e)) return -1;
        proc->entry = e;
        proc->start_through_trampoline = 1;
        ctx->entry = A32_IOS_INIT_TRAMPOLINE;
        info->entry = e;
    } else if (pli->has_thread) {
        for (int r = 0; r < 13; r++) ctx->regs[r] = pli->thread[r];
        ctx->regs[14] = pli->thread[14];
        uint32_t pc = pli->thread[15], e = pc + prog->slide;
        if (((pc ^ prog->slide) & 1) || (pli->thread[16] & 0x20)) e |= 1;
        if (!ios_va_in_exec_seg(prog, e)) return -1;
        proc->entry = e;
        if (proc->init_count > 0) {
            proc->start_through_trampoline = 1;
            ctx->entry = A32_IOS_INIT_TRAMPOLINE;
            info->entry = 0;
        } else {
            proc->start_through_trampoline = 0;
            ctx->entry = e;
            info->entry = e;
        }
    } else {
        proc->entry = 0;
        proc->start_through_trampoline = 0;
        ctx->entry = 0;
        info->entry = 0;
    }
    return 0;
}

/* Dyld mode: the program names a dynamic linker that exists under the sysroot as an ARM
 * MH_DYLINKER. Its descriptor is left in image 1 on success. */
static int ios_peek_dylinker(ios_loader *L, const char *path) {
    if (!path[0] || !L->ctx->sysroot || !L->ctx->sysroot[0]) return 0;
    int fd = a32_open_guest_ro(L->ctx, path);
    if (fd < 0) return 0;
    struct stat st;
    uint64_t off, size;
    uint32_t ft = 0;
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || a32_ios_pick_slice(fd, (uint64_t)st.st_size, &off, &size) != 0 ||
        ios_peek_header(fd, off, &ft) != 0 || ft != IOS_MH_DYLINKER) {
        close(fd);
        return 0;
    }
    ios_image *img = &L->imgs[1];
    ios_open_image(L, img, path, fd);
    img->slice_off = off;
    img->slice_size = size;
    return 1;
}

int a32_ios_load(a32_guest_ctx *ctx, int fd, const char *path, void *load_info) {
    a32_load_info *info = load_info;
    if (!ctx || !path || !info) return -1;
    memset(info, 0, sizeof *info);
    a32_ios_proc *proc = a32_ios_proc_of(ctx);
    ios_loader L = {.ctx = ctx, .next_base = A32_IOS_FIRST_DYLIB_BASE};
    L.imgs = calloc(A32_IOS_MAX_IMAGES, sizeof *L.imgs);
    L.infos = calloc(A32_IOS_MAX_IMAGES, sizeof *L.infos);
    int rc = -1;
    if (!proc || !L.imgs || !L.infos) goto done;
    memset(proc, 0, sizeof *proc);
    for (size_t i = 0; i < A32_IOS_MAX_IMAGES; i++) L.imgs[i].fd = -1;
    if (fd < 0) {
        fd = a32_open_guest_ro(ctx, path);
        if (fd < 0) {
            fprintf(stderr, "tarvo: cannot open '%s': %s\n", path, strerror(errno));
            goto done;
        }
    } else {
        fd = fcntl(fd, F_DUPFD_CLOEXEC, 0); /* the caller keeps its own descriptor */
        if (fd < 0) goto done;
    }
    struct stat st;
    int se = fstat(fd, &st) == 0 ? 0 : errno;
    if (se == 0 && st.st_size <= 0) se = EINVAL;
    ios_image *prog = &L.imgs[0];
    ios_open_image(&L, prog, path, fd);
    L.count = 1;
    if (se != 0) {
        fprintf(stderr, "tarvo: cannot stat '%s': %s\n", path, strerror(se));
        goto done;
    }
    if (a32_ios_pick_slice(fd, (uint64_t)st.st_size, &prog->slice_off, &prog->slice_size) != 0) {
        fprintf(stderr, "tarvo: '%s' is not an ARM32 Mach-O\n", path);
        goto done;
    }
    if (a32_ios_parse_map(ctx, prog, &L.infos[0], &L.next_base) != 0) goto done;
    if (ios_peek_dylinker(&L, L.infos[0].dylinker))
        rc = ios_dyld_mode(&L, proc, info);
    else
        rc = ios_builtin(&L, proc, info);
done:
    if (L.imgs) {
        a32_ios_free_image_caches(L.imgs, A32_IOS_MAX_IMAGES);
        for (size_t i = 0; i < A32_IOS_MAX_IMAGES; i++)
            if (L.imgs[i].fd >= 0) close(L.imgs[i].fd);
    }
    free(L.imgs);
    free(L.infos);
    return rc;
}
