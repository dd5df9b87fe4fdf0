/* Mach traps of iOS guests (svc 0x80 with a negative r12): a private table of 256 ports
 * with message queues and semaphore counts, the kernel ports answered on the spot, the
 * virtual-memory traps over the guest window, the waits, and the ARM platform calls.
 * Nothing reaches the host's own Mach: names, rights and messages live in this table.
 * Waits are condition waits on the port's condition against CLOCK_MONOTONIC deadlines,
 * sliced at 25 ms so that a pending guest signal or a deadline is seen within a slice. */
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "a32_runtime_api.h"
#include "ios_libsys.h"
#include "ios_synth.h"

#define MACH_PORTS 256u
#define MACH_QUEUE 16u
#define MACH_MSG_MAX 4096u
#define MACH_SLICE_NS 25000000ull

enum { K_TASK = 1, K_HOST = 2, K_THREAD = 3, K_BOOTSTRAP = 4, K_USER = 5, K_TIMER = 7, K_771 = 8 };

enum {
    KERN_SUCCESS = 0, KERN_INVALID_ADDRESS = 1, KERN_PROTECTION_FAILURE = 2, KERN_NO_SPACE = 3,
    KERN_INVALID_ARGUMENT = 4, KERN_FAILURE = 5, KERN_RESOURCE_SHORTAGE = 6, KERN_ABORTED = 14,
    KERN_INVALID_NAME = 15, KERN_INVALID_VALUE = 18, KERN_TERMINATED = 37, KERN_OPERATION_TIMED_OUT = 49,
};

#define SEND_INVALID_DEST 0x10000003u
#define SEND_TOO_SMALL 0x10000008u
#define SEND_NO_BUFFER 0x1000000du
#define RCV_INVALID_NAME 0x10004002u
#define RCV_TIMED_OUT 0x10004003u
#define RCV_TOO_LARGE 0x10004004u
#define RCV_INTERRUPTED 0x10004005u
#define RCV_PORT_DIED 0x10004009u

typedef struct mach_port_slot {
    uint8_t in_use;
    uint32_t name;
    uint32_t kind;
    uint32_t user_refs;
    uint32_t sem_count;
    uint32_t generation;
    a32_guest_ctx *owner;
    pthread_cond_t cond;
    uint8_t cond_ready;
    uint8_t *msgs[MACH_QUEUE];
    uint32_t lens[MACH_QUEUE];
    uint32_t head, tail, count;
} mach_port_slot;

static mach_port_slot g_ports[MACH_PORTS];
static int g_mach_init;
static pthread_mutex_t g_mach_lock = PTHREAD_MUTEX_INITIALIZER;
static uint32_t g_user_next = 4096;

/* ---- clock and guest memory ---------------------------------------------------------------- */

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* Waits on the slot's condition until the earlier of one slice and the deadline (0: none). */
static void slot_wait(mach_port_slot *s, uint64_t deadline) {
    uint64_t until = now_ns() + MACH_SLICE_NS;
    if (deadline && deadline < until) until = deadline;
    struct timespec ts = {(time_t)(until / 1000000000ull), (long)(until % 1000000000ull)};
    pthread_cond_timedwait(&s->cond, &g_mach_lock, &ts);
}

/* Through the guarded copy: another guest thread may unmap the memory meanwhile. */
static int mach_write(a32_guest_ctx *ctx, uint32_t addr, const void *src, uint32_t len) {
    return len == 0 || a32_guest_copyout(ctx, addr, src, len);
}

static void mach_write_u32(a32_guest_ctx *ctx, uint32_t addr, uint32_t v) { (void)mach_write(ctx, addr, &v, 4); }

static uint32_t rd32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

/* ---- the table ----------------------------------------------------------------------------- */

static int cond_make(pthread_cond_t *c) {
    pthread_condattr_t a;
    if (pthread_condattr_init(&a) != 0) return -1;
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
    return rc == 0 ? 0 : -1;
}

static uint32_t next_user_name(void) {
    uint32_t n = g_user_next, next = n + 4u;
    g_user_next = next > 4096u ? next : 4096u;
    return n;
}

static void mach_drop_queue_locked(int i) {
    mach_port_slot *s = &g_ports[i];
    for (unsigned k = 0; k < MACH_QUEUE; k++) {
        free(s->msgs[k]);
        s->msgs[k] = NULL;
        s->lens[k] = 0;
    }
    s->head = s->tail = s->count = 0;
}

static int mach_alloc_slot_locked(uint32_t kind, uint32_t name, uint32_t *out_name) {
    for (unsigned i = 0; i < MACH_PORTS; i++) {
        mach_port_slot *s = &g_ports[i];
        if (s->in_use) continue;
        if (!s->cond_ready) {
            if (cond_make(&s->cond) != 0) return -1;
            s->cond_ready = 1;
        }
        mach_drop_queue_locked((int)i);
        s->name = name ? name : next_user_name();
        s->kind = kind;
        s->generation++;
        s->owner = NULL;
        s->in_use = 1;
        s->user_refs = 1;
        s->sem_count = 0;
        if (out_name) *out_name = s->name;
        return (int)i;
    }
    return -1;
}

static void mach_ensure_init(void) {
    pthread_mutex_lock(&g_mach_lock);
    if (!g_mach_init) {
        for (unsigned i = 0; i < MACH_PORTS; i++) g_ports[i].in_use = 0;
        static const uint32_t fixed[4][2] = {{A32_IOS_TASK_PORT, K_TASK}, {A32_IOS_HOST_PORT, K_HOST},
                                             {A32_IOS_BOOTSTRAP_PORT, K_BOOTSTRAP}, {A32_IOS_PORT_771, K_771}};
        for (int k = 0; k < 4; k++) (void)mach_alloc_slot_locked(fixed[k][1], fixed[k][0], NULL);
        g_mach_init = 1;
    }
    pthread_mutex_unlock(&g_mach_lock);
}

void a32_ios_mach_locks(int op) {
    ios_lock_op(&g_mach_lock, op);
    if (op != A32_IOS_LOCKS_RENEW) return;
    for (unsigned i = 0; i < MACH_PORTS; i++)
        if (g_ports[i].cond_ready && cond_make(&g_ports[i].cond) != 0) g_ports[i].cond_ready = 0;
}

void a32_ios_mach_reset_for_tests(void) {
    pthread_mutex_lock(&g_mach_lock);
    for (unsigned i = 0; i < MACH_PORTS; i++) {
        if (g_ports[i].in_use) {
            mach_drop_queue_locked((int)i);
            g_ports[i].in_use = 0;
            g_ports[i].generation++;
            if (g_ports[i].cond_ready) pthread_cond_broadcast(&g_ports[i].cond);
        }
    }
    g_mach_init = 0;
    g_user_next = 4096;
    pthread_mutex_unlock(&g_mach_lock);
}

static int find_locked(uint32_t name) {
    for (unsigned i = 0; i < MACH_PORTS; i++)
        if (g_ports[i].in_use && g_ports[i].name == name) return (int)i;
    return -1;
}

static void destroy_locked(int i) {
    mach_port_slot *s = &g_ports[i];
    mach_drop_queue_locked(i);
    s->generation++;
    s->in_use = 0;
    pthread_cond_broadcast(&s->cond);
}

uint32_t a32_ios_thread_id(a32_guest_ctx *ctx) {
    if (!ctx) return 0;
    if (ctx->tid == 0) {
        uint32_t t = (uint32_t)syscall(SYS_gettid) & 0x3fffffffu;
        ctx->tid = t ? t : (uint32_t)getpid();
    }
    return ctx->tid;
}

uint32_t a32_ios_mach_thread_self_port(a32_guest_ctx *ctx) {
    if (!ctx) return 0;
    mach_ensure_init();
    uint32_t preferred = (a32_ios_thread_id(ctx) & 0xffu) * 4u + 515u;
    pthread_mutex_lock(&g_mach_lock);
    for (unsigned i = 0; i < MACH_PORTS; i++) {
        if (g_ports[i].in_use && g_ports[i].kind == K_THREAD && g_ports[i].owner == ctx) {
            uint32_t n = g_ports[i].name;
            pthread_mutex_unlock(&g_mach_lock);
            return n;
        }
    }
    /* A name already carried by a port (a predefined one such as 771, or another
     * thread's) is never taken twice: the thread gets a user name instead. */
    if (find_locked(preferred) >= 0) preferred = 0;
    uint32_t name = 0;
    int slot = mach_alloc_slot_locked(K_THREAD, preferred, &name);
    if (slot < 0) {
        pthread_mutex_unlock(&g_mach_lock);
        return 0;
    }
    g_ports[slot].owner = ctx;
    pthread_mutex_unlock(&g_mach_lock);
    return name;
}

static int is_thread_port_locked(uint32_t name) {
    for (unsigned i = 0; i < MACH_PORTS; i++)
        if (g_ports[i].in_use && g_ports[i].kind == K_THREAD && g_ports[i].name == name) return 1;
    return 0;
}

/* ---- ports ---------------------------------------------------------------------------------- */

static uint32_t port_allocate(a32_guest_ctx *ctx, uint32_t name_ptr) {
    if (!a32_guest_range_ok(ctx, name_ptr, 4, A32_ACCESS_WRITE)) return KERN_INVALID_ADDRESS;
    uint32_t name = 0;
    pthread_mutex_lock(&g_mach_lock);
    int slot = mach_alloc_slot_locked(K_USER, 0, &name);
    pthread_mutex_unlock(&g_mach_lock);
    if (slot < 0) return KERN_RESOURCE_SHORTAGE;
    return mach_write(ctx, name_ptr, &name, 4) ? KERN_SUCCESS : KERN_INVALID_ADDRESS;
}

static uint32_t port_new(uint32_t kind) {
    uint32_t name = 0;
    pthread_mutex_lock(&g_mach_lock);
    int slot = mach_alloc_slot_locked(kind, 0, &name);
    pthread_mutex_unlock(&g_mach_lock);
    return slot < 0 ? KERN_RESOURCE_SHORTAGE : name;
}

/* destroy (0), deallocate (1), destruct (2), mod refs (3, delta) */
static uint32_t port_release(uint32_t name, int how, int32_t delta) {
    pthread_mutex_lock(&g_mach_lock);
    int i = find_locked(name);
    uint32_t rc = KERN_SUCCESS;
    if (i < 0) {
        rc = how == 2 ? KERN_SUCCESS : KERN_INVALID_NAME;
    } else if (how == 0) {
        destroy_locked(i);
    } else if (how == 3) {
        int64_t sum = (int64_t)g_ports[i].user_refs + (int64_t)delta;
        if (sum <= 0) destroy_locked(i);
        else g_ports[i].user_refs = (uint32_t)sum;
    } else {
        if (g_ports[i].user_refs <= 1) {
            destroy_locked(i);
        } else {
            g_ports[i].user_refs--;
            if (how == 2) pthread_cond_broadcast(&g_ports[i].cond);
        }
    }
    pthread_mutex_unlock(&g_mach_lock);
    return rc;
}

static uint32_t name_check(uint32_t name) {
    if (name == 0 || name == A32_IOS_TASK_PORT || name == A32_IOS_HOST_PORT || name == A32_IOS_BOOTSTRAP_PORT ||
        name == A32_IOS_PORT_771)
        return KERN_SUCCESS;
    pthread_mutex_lock(&g_mach_lock);
    int i = find_locked(name);
    pthread_mutex_unlock(&g_mach_lock);
    return i >= 0 ? KERN_SUCCESS : KERN_INVALID_NAME;
}

/* ---- messages ------------------------------------------------------------------------------- */

/* The kernel's answer to a request sent to one of its ports, built into out (60 bytes). */
static uint32_t kernel_reply(const uint8_t *req, uint32_t send_size, uint32_t dest, uint8_t out[60]) {
    memset(out, 0, 60);
    uint32_t id = rd32(req + 20), local = rd32(req + 12);
    wr32(out + 8, local);
    if (id == 3409 && dest != A32_IOS_BOOTSTRAP_PORT) {
        wr32(out + 0, 0x80000000u);
        wr32(out + 4, 40);
        wr32(out + 20, 3509);
        wr32(out + 24, 1);
        wr32(out + 28, send_size >= 36 && rd32(req + 32) == 4 ? A32_IOS_BOOTSTRAP_PORT : 0);
        out[38] = 17;
        return 40;
    }
    wr32(out + 20, id + 100);
    out[28] = 1; /* NDR record: the integer representation byte */
    if (dest == A32_IOS_HOST_PORT) {
        uint32_t cpus = (uint32_t)a32_ios_sysctl_number("hw.ncpu"), avail = (uint32_t)a32_ios_sysctl_number("hw.availcpu");
        uint64_t mem = a32_ios_sysctl_number("hw.memsize");
        const uint32_t info[6] = {5, cpus, avail, mem > 0xffffffffu ? 0xffffffffu : (uint32_t)mem, 12, 9};
        wr32(out + 4, 60);
        for (int k = 0; k < 6; k++) wr32(out + 36 + 4 * k, info[k]);
        return 60;
    }
    wr32(out + 4, 36);
    wr32(out + 32, dest == A32_IOS_BOOTSTRAP_PORT ? KERN_FAILURE : KERN_SUCCESS);
    return 36;
}

/* Appends a copy of len bytes to the slot's queue: 0, or a send failure code. */
static uint32_t enqueue_locked(int i, const uint8_t *msg, uint32_t len) {
    mach_port_slot *s = &g_ports[i];
    if (s->count >= MACH_QUEUE) return SEND_NO_BUFFER;
    uint8_t *copy = malloc(len);
    if (!copy) return SEND_NO_BUFFER;
    memcpy(copy, msg, len);
    s->msgs[s->tail] = copy;
    s->lens[s->tail] = len;
    s->tail = (s->tail + 1u) % MACH_QUEUE;
    s->count++;
    pthread_cond_broadcast(&s->cond);
    return 0;
}

static uint32_t msg_send(a32_guest_ctx *ctx, uint32_t addr, uint32_t size) {
    uint8_t buf[MACH_MSG_MAX];
    if (size < 24 || size > MACH_MSG_MAX || !a32_guest_copyin(ctx, addr, buf, size)) return SEND_TOO_SMALL;
    uint32_t hsize = rd32(buf + 4), len = hsize >= 24 && hsize < size ? hsize : size;
    uint32_t dest = rd32(buf + 8), reply_to = rd32(buf + 12);
    uint32_t rc;
    pthread_mutex_lock(&g_mach_lock);
    if (dest == A32_IOS_TASK_PORT || dest == A32_IOS_HOST_PORT || dest == A32_IOS_BOOTSTRAP_PORT ||
        dest == A32_IOS_PORT_771 || is_thread_port_locked(dest)) {
        uint8_t reply[60];
        uint32_t rlen = kernel_reply(buf, size, dest, reply);
        int r = find_locked(reply_to);
        rc = r < 0 ? SEND_INVALID_DEST : enqueue_locked(r, reply, rlen);
    } else {
        int i = find_locked(dest);
        if (i < 0) {
            rc = SEND_INVALID_DEST;
        } else {
            wr32(buf + 8, reply_to);
            wr32(buf + 12, dest);
            rc = enqueue_locked(i, buf, len);
        }
    }
    pthread_mutex_unlock(&g_mach_lock);
    return rc;
}

/* What ends a wait on a port: 1 when it died (or was taken again), 2 for a pending guest
 * signal, 0 for neither. g_mach_lock held. */
static int wait_ended(const mach_port_slot *s, uint32_t gen, const a32_guest_ctx *ctx) {
    if (!s->in_use || s->generation != gen) return 1;
    return a32_ios_signal_interrupts(ctx) ? 2 : 0;
}

static uint32_t msg_receive(a32_guest_ctx *ctx, uint32_t buf, uint32_t rsize, uint32_t name, uint32_t options,
                            uint32_t timeout_ms) {
    pthread_mutex_lock(&g_mach_lock);
    int i = find_locked(name);
    if (i < 0) {
        pthread_mutex_unlock(&g_mach_lock);
        return RCV_INVALID_NAME;
    }
    mach_port_slot *s = &g_ports[i];
    uint32_t gen = s->generation;
    int timed = (options & 0x100u) != 0;
    uint64_t deadline = timed ? now_ns() + (uint64_t)timeout_ms * 1000000ull : 0;
    if (timed && deadline == 0) deadline = 1;
    uint32_t rc = 0;
    static const uint32_t ended[3] = {0, RCV_PORT_DIED, RCV_INTERRUPTED};
    for (;;) {
        if (s->count && s->in_use && s->generation == gen) break;
        if ((rc = ended[wait_ended(s, gen, ctx)]) != 0) break;
        slot_wait(s, deadline);
        if ((rc = ended[wait_ended(s, gen, ctx)]) != 0) break;
        if (timed && now_ns() >= deadline && s->count == 0) {
            rc = RCV_TIMED_OUT;
            break;
        }
    }
    if (rc) {
        pthread_mutex_unlock(&g_mach_lock);
        return rc;
    }
    uint32_t len = s->lens[s->head];
    if (len > rsize) {
        if (options & 0x400u) {
            pthread_mutex_unlock(&g_mach_lock);
            if (rsize >= 24 && a32_guest_range_ok(ctx, buf, 24, A32_ACCESS_WRITE)) mach_write_u32(ctx, buf + 4, len + 8);
            return RCV_TOO_LARGE;
        }
    }
    uint8_t *msg = s->msgs[s->head];
    s->msgs[s->head] = NULL;
    s->lens[s->head] = 0;
    s->head = (s->head + 1u) % MACH_QUEUE;
    s->count--;
    pthread_mutex_unlock(&g_mach_lock);
    if (len > rsize) {
        free(msg);
        return RCV_TOO_LARGE;
    }
    uint32_t total = rsize >= len + 8 ? len + 8 : len;
    if (buf == 0 || !a32_guest_range_ok(ctx, buf, total, A32_ACCESS_WRITE)) {
        free(msg);
        return KERN_INVALID_ADDRESS;
    }
    uint8_t trailer[8];
    wr32(trailer, 0);
    wr32(trailer + 4, 8);
    int ok = mach_write(ctx, buf, msg, len) && (total == len || mach_write(ctx, buf + len, trailer, 8));
    free(msg);
    return ok ? 0 : KERN_INVALID_ADDRESS;
}

static uint32_t mach_msg_trap(a32_guest_ctx *ctx, int overwrite) {
    uint32_t *r = ctx->regs;
    uint32_t options = r[1];
    if (!(options & 3u)) return 0;
    if (options & 1u) {
        uint32_t rc = msg_send(ctx, r[0], r[2]);
        if (rc) return rc;
    }
    if (!(options & 2u)) return 0;
    uint32_t buf = overwrite && r[8] ? r[8] : r[0];
    return msg_receive(ctx, buf, r[3], r[4], options, r[5]);
}

/* ---- semaphores and waits ------------------------------------------------------------------- */

static uint32_t sem_signal(uint32_t name) {
    pthread_mutex_lock(&g_mach_lock);
    int i = find_locked(name);
    if (i >= 0) {
        g_ports[i].sem_count++;
        pthread_cond_broadcast(&g_ports[i].cond);
    }
    pthread_mutex_unlock(&g_mach_lock);
    return i < 0 ? KERN_INVALID_NAME : KERN_SUCCESS;
}

/* Waits on the semaphore wait_name, after signalling signal_name when it is not 0. */
static uint32_t sem_wait(a32_guest_ctx *ctx, uint32_t wait_name, uint32_t signal_name, int timed, uint32_t sec,
                         uint32_t nsec) {
    uint64_t deadline = 0;
    if (timed) {
        if (nsec > 999999999u) return KERN_INVALID_VALUE;
        deadline = now_ns() + (uint64_t)sec * 1000000000ull + nsec;
    }
    pthread_mutex_lock(&g_mach_lock);
    int i = find_locked(wait_name);
    if (i < 0) {
        pthread_mutex_unlock(&g_mach_lock);
        return KERN_INVALID_NAME;
    }
    if (signal_name) {
        int k = find_locked(signal_name);
        if (k < 0) {
            pthread_mutex_unlock(&g_mach_lock);
            return KERN_INVALID_NAME;
        }
        g_ports[k].sem_count++;
        pthread_cond_broadcast(&g_ports[k].cond);
    }
    mach_port_slot *s = &g_ports[i];
    uint32_t gen = s->generation, rc;
    static const uint32_t ended[3] = {0, KERN_TERMINATED, KERN_ABORTED};
    for (;;) {
        if ((rc = ended[wait_ended(s, gen, ctx)]) != 0) break;
        if (s->sem_count > 0) {
            s->sem_count--;
            break;
        }
        slot_wait(s, deadline);
        if ((rc = ended[wait_ended(s, gen, ctx)]) != 0) break;
        if (timed && now_ns() >= deadline && s->sem_count == 0) {
            rc = KERN_OPERATION_TIMED_OUT;
            break;
        }
    }
    pthread_mutex_unlock(&g_mach_lock);
    return rc;
}

static uint32_t wait_until(a32_guest_ctx *ctx, uint64_t deadline) {
    for (uint64_t now = now_ns(); now < deadline; now = now_ns()) {
        if (a32_ios_signal_interrupts(ctx)) return KERN_ABORTED;
        uint64_t left = deadline - now;
        if (left > MACH_SLICE_NS) left = MACH_SLICE_NS;
        struct timespec ts = {(time_t)(left / 1000000000ull), (long)(left % 1000000000ull)};
        nanosleep(&ts, NULL);
    }
    return a32_ios_signal_interrupts(ctx) ? KERN_ABORTED : KERN_SUCCESS;
}

/* ---- virtual memory ------------------------------------------------------------------------- */

static uint32_t map_error(uint32_t v) {
    switch ((int32_t)v) {
    case -12: case -17: case -28: return KERN_NO_SPACE;
    case -22: return KERN_INVALID_ARGUMENT;
    case -13: return KERN_PROTECTION_FAILURE;
    default: return KERN_FAILURE;
    }
}

static uint32_t round_page(uint64_t v) { return (uint32_t)((v + 0xfffu) & ~(uint64_t)0xfffu); }

/* vm allocate (is_map 0) and vm map (is_map 1). */
static uint32_t vm_allocate(a32_guest_ctx *ctx, uint32_t ptr, uint64_t size, uint32_t flags, uint64_t mask,
                            uint32_t prot, int is_map) {
    if (!a32_guest_range_ok(ctx, ptr, 8, A32_ACCESS_RW)) return KERN_INVALID_ADDRESS;
    if (size == 0) return KERN_SUCCESS;
    if (size > 0xf0000000u) return KERN_NO_SPACE;
    uint32_t size32 = (uint32_t)size, result;
    uint64_t m12 = mask & 0xfffff000u;
    if (flags & 1u) {
        uint32_t len = round_page(size32);
        if (len == 0) return KERN_NO_SPACE;
        if (is_map && m12) {
            uint64_t m = mask;
            for (int b = 1; b < 64; b <<= 1) m |= m >> b;
            if (m >> 31) return KERN_NO_SPACE;
            m |= 0xfffu;
            uint64_t total = m + len - 0xfffu;
            if (total > 0xf0000000u) return KERN_NO_SPACE;
            uint32_t got = a32_vm_mmap2(ctx, 0, (uint32_t)total, prot, 0x22, -1, 0);
            if (a32_is_err(got)) return map_error(got);
            uint32_t aligned = (uint32_t)((got + m) & ~m);
            if (aligned > got) (void)a32_vm_munmap(ctx, got, aligned - got);
            uint64_t end = (uint64_t)got + total, tail = (uint64_t)aligned + len;
            if (end > tail) (void)a32_vm_munmap(ctx, (uint32_t)tail, (uint32_t)(end - tail));
            result = aligned;
        } else {
            result = a32_vm_mmap2(ctx, 0, len, prot, 0x22, -1, 0);
        }
    } else {
        uint64_t addr;
        if (!guest_read(ctx, ptr, &addr, 8)) return KERN_INVALID_ADDRESS;
        if (addr > 0xffffffffu) return KERN_INVALID_ADDRESS;
        if (addr > 0xfffeffffu || addr < 4096 || size > 0xffff0000u - addr) return KERN_NO_SPACE;
        uint32_t start = (uint32_t)addr & ~0xfffu;
        uint32_t end = round_page(addr + size32);
        if (is_map && ((addr & m12) || end == start)) return KERN_NO_SPACE;
        uint32_t len = end - start;
        if (len == 0) return KERN_NO_SPACE;
        result = a32_vm_mmap2(ctx, start, len, prot, (flags & 0x4000u) ? 0x32u : 0x100022u, -1, 0);
    }
    if (a32_is_err(result)) return map_error(result);
    uint64_t out = result;
    return mach_write(ctx, ptr, &out, 8) ? KERN_SUCCESS : KERN_INVALID_ADDRESS;
}

/* The page range of [addr, addr + size): 0 when empty. */
static uint32_t vm_range(uint32_t addr, uint64_t size, uint32_t *start) {
    *start = addr & ~0xfffu;
    uint64_t end = size > 0xffff0000u - (uint64_t)addr ? 0xffff0000u : (((uint64_t)addr + size + 0xfffu) & ~0xfffull);
    if (end > 0xffffffffu) end = 0;
    return end > *start ? (uint32_t)(end - *start) : 0;
}

static uint32_t vm_deallocate(a32_guest_ctx *ctx, uint32_t lo, uint32_t hi, uint64_t size) {
    if (size == 0) return KERN_SUCCESS;
    if (hi != 0 || lo > 0xfffeffffu) return KERN_INVALID_ADDRESS;
    uint32_t start, len = vm_range(lo, size, &start);
    if (len == 0) return KERN_SUCCESS;
    return a32_vm_munmap(ctx, start, len) != 0 ? KERN_INVALID_ADDRESS : KERN_SUCCESS;
}

static uint32_t vm_protect(a32_guest_ctx *ctx, uint32_t lo, uint32_t hi, uint64_t size, uint32_t prot) {
    if (size == 0) return KERN_SUCCESS;
    if (hi != 0) return KERN_INVALID_ADDRESS;
    if (lo > 0xfffeffffu) return KERN_PROTECTION_FAILURE;
    uint32_t start, len = vm_range(lo, size, &start);
    if (len == 0) return KERN_SUCCESS;
    return a32_vm_mprotect(ctx, start, len, prot & 7u) != 0 ? KERN_PROTECTION_FAILURE : KERN_SUCCESS;
}

/* ---- the dispatcher --------------------------------------------------------------------------- */

static uint64_t pair(uint32_t lo, uint32_t hi) { return (uint64_t)lo | (uint64_t)hi << 32; }

static void clear_cache_of(void *range) {
    char **r = range;
    __builtin___clear_cache(r[0], r[1]);
}

static void arm_cache_invalidate(a32_guest_ctx *ctx, uint32_t addr, uint32_t len) {
    if (len == 0) return;
    uint64_t end = (uint64_t)addr + len;
    a32_engine_invalidate(ctx, addr, end > 0xffffffffu ? 0xffffffffu : (uint32_t)end);
    if (a32_guest_range_ok(ctx, addr, len, A32_ACCESS_READ)) {
        /* guarded: the cache operations fault on a page another thread unmapped meanwhile */
        char *p = a32_guest_hva(ctx, addr);
        char *range[2] = {p, p + len};
        (void)a32_guest_guarded(ctx, clear_cache_of, range);
    }
}

int a32_ios_dispatch_mach_or_arm_trap(a32_guest_ctx *ctx, uint32_t number) {
    if (!ctx) return -1;
    mach_ensure_init();
    uint32_t *r = ctx->regs;
    switch (number) {
    case 0x80000000u: arm_cache_invalidate(ctx, r[0], r[1]); r[0] = 0; return 0;
    case 0x80000001u: ctx->tls = r[0]; r[0] = 0; return 0;
    case 0x80000002u: __atomic_thread_fence(__ATOMIC_SEQ_CST); r[0] = 0; return 0;
    case 0x80000003u: r[0] = ctx->tls; return 0;
    default: break;
    }
    uint32_t rc;
    switch ((int32_t)number) {
    case -10: rc = vm_allocate(ctx, r[1], pair(r[2], r[3]), r[4], 0, 3, 0); break;
    case -12: rc = vm_deallocate(ctx, r[1], r[2], pair(r[3], r[4])); break;
    case -13:
        rc = r[4] == 0 ? KERN_SUCCESS
             : a32_guest_range_ok(ctx, r[4], 4, A32_ACCESS_WRITE) ? (mach_write_u32(ctx, r[4], 0), KERN_SUCCESS)
                                                                  : KERN_INVALID_ADDRESS;
        break;
    case -14: rc = vm_protect(ctx, r[1], r[2], pair(r[3], r[4]), r[6]); break;
    case -15: rc = vm_allocate(ctx, r[1], pair(r[2], r[3]), r[6], pair(r[4], r[5]), r[8] & 7u, 1); break;
    case -16: rc = port_allocate(ctx, r[2]); break;
    case -17: rc = port_release(r[1], 0, 0); break;
    case -18: rc = port_release(r[1], 1, 0); break;
    case -19: rc = port_release(r[1], 3, (int32_t)r[3]); break;
    case -20: case -21: case -22: case -23: case -40: rc = name_check(r[1]); break;
    case -24: rc = port_allocate(ctx, r[4]); break;
    case -25: rc = port_release(r[1], 2, 0); break;
    case -26: rc = port_new(K_USER); break;
    case -27: rc = a32_ios_mach_thread_self_port(ctx); break;
    case -28: rc = A32_IOS_TASK_PORT; break;
    case -29: rc = A32_IOS_HOST_PORT; break;
    case -31: rc = mach_msg_trap(ctx, 0); break;
    case -32: rc = mach_msg_trap(ctx, 1); break;
    case -33: case -34: case -35: rc = sem_signal(r[0] ? r[0] : r[1]); break;
    case -36: rc = sem_wait(ctx, r[0], 0, 0, 0, 0); break;
    case -37: rc = sem_wait(ctx, r[0], r[1], 0, 0, 0); break;
    case -38: rc = sem_wait(ctx, r[0], 0, 1, r[1], r[2]); break;
    case -39: rc = sem_wait(ctx, r[0], r[1], 1, r[2], r[3]); break;
    case -59: case -60: case -61: sched_yield(); rc = 0; break;
    case -89: {
        const uint32_t tb[2] = {1, 1};
        rc = mach_write(ctx, r[0], tb, 8) ? KERN_SUCCESS : KERN_INVALID_ADDRESS;
        break;
    }
    case -90: rc = wait_until(ctx, pair(r[0], r[1])); break;
    case -91: rc = port_new(K_TIMER); break;
    /* No timer ever fires: arming one is refused so that no guest waits for it. */
    case -93: rc = KERN_FAILURE; break;
    case -92: case -94: rc = 0; break;
    default: rc = KERN_FAILURE; break;
    }
    r[0] = rc;
    return 0;
}
