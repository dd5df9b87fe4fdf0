/* A qemu user-mode plugin that counts the instructions a program executes and the
 * system calls it makes, built against the plugin header of Debian's qemu source package
 * (insn_profile.sh builds and runs it; qemu-user, not the static build, loads plugins).
 *
 *   qemu-aarch64 -plugin ./insn_count_plugin.so,out=FILE[,jit=on][,blocks=FILE2] PROGRAM...
 *
 * Counting is per translated block of qemu: every execution of a block adds its
 * instruction count (a block that leaves early through a fault still counts whole, which
 * is rare enough not to matter here). With jit=on (an AArch64 program that writes code:
 * the worker), executable mappings of memory files (memfd_create) are told apart: the
 * worker's code memory is such a file, mapped executable once for translated code and once
 * for the 4 KiB entry trampoline. Everything else executed is listed per block start
 * address so that the report can name the functions and source files it belongs to.
 *
 * FILE holds lines of the form
 *   total N                       instructions executed
 *   syscalls N                    system calls made
 *   syscall NUMBER N              per call number
 *   start_code ADDR               where qemu loaded the program's code
 *   jit START LENGTH N            instructions executed in one executable memory-file mapping
 *   code ADDR N                   instructions executed in blocks starting at ADDR elsewhere
 * and with blocks=FILE2, FILE2 lists every block inside the jit mappings as
 * "ADDR INSNS EXECUTIONS" (the blocks of translated code, most executed first). */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

enum { max_maps = 64, max_fds = 4096, max_vcpus = 256, max_syscall = 1024, chunk = 4096 };

typedef struct tb_rec {
    uint64_t vaddr;
    uint64_t insns;
    uint64_t execs; /* incremented inline by the translated block */
    int map;        /* index into maps, -1 outside them */
} tb_rec;

typedef struct jit_map {
    uint64_t start, len;
} jit_map;

typedef struct pending_mmap {
    uint64_t len, prot, fd;
    int active;
} pending_mmap;

static const char *g_out_path;
static const char *g_blocks_path;
static int g_track_jit;
static tb_rec **g_chunks;
static size_t g_chunk_count, g_used_in_chunk = chunk;
static size_t g_tb_count;
static jit_map g_maps[max_maps];
static int g_map_count;
static unsigned char g_memfd[max_fds];
static pending_mmap g_pending[max_vcpus];
static uint64_t g_syscalls[max_syscall + 1];

/* aarch64 Linux call numbers */
enum { nr_close = 57, nr_mmap = 222, nr_memfd_create = 279 };

static tb_rec *new_rec(void) {
    if (g_used_in_chunk == chunk) {
        tb_rec **grown = realloc(g_chunks, (g_chunk_count + 1) * sizeof *grown);
        if (!grown) return NULL;
        g_chunks = grown;
        g_chunks[g_chunk_count] = calloc(chunk, sizeof(tb_rec));
        if (!g_chunks[g_chunk_count]) return NULL;
        g_chunk_count++;
        g_used_in_chunk = 0;
    }
    g_tb_count++;
    return &g_chunks[g_chunk_count - 1][g_used_in_chunk++];
}

static tb_rec *rec_at(size_t i) { return &g_chunks[i / chunk][i % chunk]; }

static int map_of(uint64_t vaddr) {
    for (int i = g_map_count - 1; i >= 0; i--)
        if (vaddr - g_maps[i].start < g_maps[i].len) return i;
    return -1;
}

static void on_tb_trans(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    tb_rec *r = new_rec();
    if (!r) return;
    r->vaddr = qemu_plugin_tb_vaddr(tb);
    r->insns = qemu_plugin_tb_n_insns(tb);
    r->map = g_track_jit ? map_of(r->vaddr) : -1;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &r->execs, 1);
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2,
                       uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
    (void)id, (void)a1, (void)a4, (void)a6, (void)a7, (void)a8;
    g_syscalls[num >= 0 && num < max_syscall ? num : max_syscall]++;
    if (!g_track_jit) return;
    pending_mmap *p = &g_pending[vcpu % max_vcpus];
    p->active = 0;
    if (num == nr_mmap) {
        p->len = a2, p->prot = a3, p->fd = a5, p->active = 1;
    } else if (num == nr_close && a1 < max_fds) {
        g_memfd[a1] = 0;
    }
}

static void on_syscall_ret(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, int64_t ret) {
    (void)id;
    if (!g_track_jit || ret < 0) return;
    if (num == nr_memfd_create && ret < max_fds) {
        g_memfd[ret] = 1;
        return;
    }
    pending_mmap *p = &g_pending[vcpu % max_vcpus];
    if (num != nr_mmap || !p->active) return;
    p->active = 0;
    /* executable views of memory files: the worker's code memory */
    if (!(p->prot & 4) || p->fd >= max_fds || !g_memfd[p->fd]) return;
    for (int i = 0; i < g_map_count; i++)
        if (g_maps[i].start == (uint64_t)ret) return; /* the same view mapped again (fork) */
    if (g_map_count < max_maps) g_maps[g_map_count++] = (jit_map){(uint64_t)ret, p->len};
}

static int by_vaddr(const void *a, const void *b) {
    const tb_rec *x = *(tb_rec *const *)a, *y = *(tb_rec *const *)b;
    return x->vaddr < y->vaddr ? -1 : x->vaddr > y->vaddr;
}

static int by_count_desc(const void *a, const void *b) {
    const tb_rec *x = *(tb_rec *const *)a, *y = *(tb_rec *const *)b;
    uint64_t cx = x->insns * x->execs, cy = y->insns * y->execs;
    return cx > cy ? -1 : cx < cy;
}

static void on_atexit(qemu_plugin_id_t id, void *data) {
    (void)id, (void)data;
    FILE *f = fopen(g_out_path, "w");
    if (!f) {
        fprintf(stderr, "insn_count_plugin: cannot write %s\n", g_out_path);
        return;
    }
    tb_rec **all = malloc((g_tb_count ? g_tb_count : 1) * sizeof *all);
    if (!all) {
        fclose(f);
        return;
    }
    uint64_t total = 0, calls = 0, per_map[max_maps] = {0};
    size_t n_other = 0;
    for (size_t i = 0; i < g_tb_count; i++) {
        tb_rec *r = rec_at(i);
        uint64_t c = r->insns * r->execs;
        total += c;
        if (r->map >= 0) per_map[r->map] += c;
        else if (c) all[n_other++] = r;
    }
    for (int i = 0; i <= max_syscall; i++) calls += g_syscalls[i];
    fprintf(f, "total %" PRIu64 "\nsyscalls %" PRIu64 "\n", total, calls);
    for (int i = 0; i <= max_syscall; i++)
        if (g_syscalls[i]) fprintf(f, "syscall %d %" PRIu64 "\n", i, g_syscalls[i]);
    fprintf(f, "start_code 0x%" PRIx64 "\n", qemu_plugin_start_code());
    for (int i = 0; i < g_map_count; i++)
        fprintf(f, "jit 0x%" PRIx64 " %" PRIu64 " %" PRIu64 "\n", g_maps[i].start, g_maps[i].len, per_map[i]);
    qsort(all, n_other, sizeof *all, by_vaddr);
    for (size_t i = 0; i < n_other;) {
        uint64_t v = all[i]->vaddr, c = 0;
        for (; i < n_other && all[i]->vaddr == v; i++) c += all[i]->insns * all[i]->execs;
        fprintf(f, "code 0x%" PRIx64 " %" PRIu64 "\n", v, c);
    }
    fclose(f);
    if (g_blocks_path) {
        size_t n = 0;
        for (size_t i = 0; i < g_tb_count; i++)
            if (rec_at(i)->map >= 0 && rec_at(i)->execs) all[n++] = rec_at(i);
        qsort(all, n, sizeof *all, by_count_desc);
        FILE *b = fopen(g_blocks_path, "w");
        for (size_t i = 0; b && i < n; i++)
            fprintf(b, "0x%" PRIx64 " %" PRIu64 " %" PRIu64 "\n", all[i]->vaddr, all[i]->insns, all[i]->execs);
        if (b) fclose(b);
    }
    free(all);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv) {
    if (info->system_emulation) {
        fprintf(stderr, "insn_count_plugin: user-mode emulation only\n");
        return -1;
    }
    for (int i = 0; i < argc; i++) {
        if (!strncmp(argv[i], "out=", 4)) g_out_path = argv[i] + 4;
        else if (!strncmp(argv[i], "blocks=", 7)) g_blocks_path = argv[i] + 7;
        else if (!strcmp(argv[i], "jit=on")) g_track_jit = !strcmp(info->target_name, "aarch64");
        else {
            fprintf(stderr, "insn_count_plugin: unknown argument '%s'\n", argv[i]);
            return -1;
        }
    }
    if (!g_out_path) {
        fprintf(stderr, "insn_count_plugin: out=FILE is required\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_tb_trans);
    qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
    qemu_plugin_register_vcpu_syscall_ret_cb(id, on_syscall_ret);
    qemu_plugin_register_atexit_cb(id, on_atexit, NULL);
    return 0;
}
