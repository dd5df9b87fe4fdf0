/* kqueue of iOS guests without the host's own: each kqueue is a host pipe (the guest
 * holds the read end, the write end wakes waiters), registrations live in one table for
 * the process, descriptor readiness comes from host poll and timers from the monotonic
 * clock. Read, write and timer filters. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "a32_runtime_api.h"
#include "ios_bsd.h"
#include "ios_libsys.h"
#include "ios_svc.h"

#define KQ_SLOTS 8
#define KQ_NOTES 32
#define KQ_MAX_CHANGES 256
#define KQ_EMPTY_WAIT_NS 60000000000ull

#define EVFILT_READ_D (-1)
#define EVFILT_WRITE_D (-2)
#define EVFILT_TIMER_D (-7)
#define EV_ADD_D 0x1u
#define EV_DELETE_D 0x2u
#define EV_ENABLE_D 0x4u
#define EV_DISABLE_D 0x8u
#define EV_ONESHOT_D 0x10u
#define EV_CLEAR_D 0x20u
#define EV_RECEIPT_D 0x40u
#define EV_DISPATCH_D 0x80u
#define EV_ERROR_D 0x4000u
#define EV_EOF_D 0x8000u

#define E_NOENT 2
#define E_INTR 4
#define E_BADF 9
#define E_NOMEM 12
#define E_FAULT 14
#define E_INVAL 22

typedef struct kq_note {
    uint8_t in_use, oneshot, disabled, clear, dispatch, fired;
    int16_t filter;
    uint32_t ident;
    uint32_t fflags;
    uint64_t udata;
    uint64_t deadline;
    uint64_t interval;
    uint32_t last_data;
} kq_note;

typedef struct kq_slot {
    uint8_t in_use;
    int32_t kq_fd;
    int32_t wake_fd;
    uint64_t serial; /* which kqueue of the process this is: never reused */
    kq_note notes[KQ_NOTES];
} kq_slot;

static kq_slot g_kq[KQ_SLOTS];
static uint32_t g_kq_mu;
static uint64_t g_kq_serial;

static void kq_lock(void) {
    while (__atomic_exchange_n(&g_kq_mu, 1u, __ATOMIC_ACQUIRE) != 0) sched_yield();
}
static void kq_unlock(void) { __atomic_store_n(&g_kq_mu, 0u, __ATOMIC_RELEASE); }

static uint64_t host_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static uint64_t (*g_now)(void) = host_now;
static int (*g_poll)(struct pollfd *, nfds_t, int) = poll;

void a32_ios_kq_test_set_clock(uint64_t (*now_ns)(void), int (*poll_fn)(struct pollfd *, nfds_t, int)) {
    g_now = now_ns ? now_ns : host_now;
    g_poll = poll_fn ? poll_fn : poll;
}

static uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void a32_ios_kq_atfork_reset(void) { __atomic_store_n(&g_kq_mu, 0u, __ATOMIC_RELEASE); }

void a32_ios_kq_locks(int op) {
    if (op == A32_IOS_LOCKS_TAKE) kq_lock();
    else a32_ios_kq_atfork_reset();
}

static void kq_wake(const kq_slot *s) {
    if (s->wake_fd >= 0) {
        char z = 0;
        ssize_t r = write(s->wake_fd, &z, 1);
        (void)r;
    }
}

void a32_ios_kq_close(int fd) {
    if (fd < 0) return;
    kq_lock();
    for (int i = 0; i < KQ_SLOTS; i++) {
        kq_slot *s = &g_kq[i];
        if (!s->in_use || s->kq_fd != fd) continue;
        if (s->wake_fd >= 0 && s->wake_fd != fd) {
            kq_wake(s);
            close(s->wake_fd);
        }
        memset(s, 0, sizeof *s);
    }
    kq_unlock();
}

static void kq_create(a32_guest_ctx *ctx) {
    kq_lock();
    kq_slot *free_slot = NULL;
    for (int i = 0; i < KQ_SLOTS && !free_slot; i++) {
        kq_slot *s = &g_kq[i];
        if (!s->in_use) {
            free_slot = s;
        } else if (fcntl(s->kq_fd, F_GETFD) < 0 && errno == EBADF) {
            if (s->wake_fd >= 0) close(s->wake_fd);
            memset(s, 0, sizeof *s);
            free_slot = s;
        }
    }
    if (!free_slot) {
        kq_unlock();
        a32_ios_bsd_err(ctx, E_NOMEM);
        return;
    }
    int p[2];
    if (pipe(p) != 0) {
        int e = errno;
        kq_unlock();
        errno = e;
        ios_fail(ctx);
        return;
    }
    for (int i = 0; i < 2; i++) {
        fcntl(p[i], F_SETFL, fcntl(p[i], F_GETFL) | O_NONBLOCK);
        fcntl(p[i], F_SETFD, FD_CLOEXEC);
    }
    memset(free_slot, 0, sizeof *free_slot);
    free_slot->in_use = 1;
    free_slot->kq_fd = p[0];
    free_slot->wake_fd = p[1];
    free_slot->serial = ++g_kq_serial;
    kq_unlock();
    a32_ios_bsd_ok(ctx, (uint32_t)p[0], 0, 0);
}

static kq_slot *kq_find(int fd) {
    for (int i = 0; i < KQ_SLOTS; i++)
        if (g_kq[i].in_use && g_kq[i].kq_fd == fd) return &g_kq[i];
    return NULL;
}

/* One guest event record, read or written in the form of its size (20, 48 or 72). */
typedef struct kq_event {
    uint64_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    int64_t data;
    uint64_t udata;
} kq_event;

static void ev_read(const uint8_t *p, uint32_t rec, kq_event *e) {
    memset(e, 0, sizeof *e);
    if (rec == 20) {
        uint32_t id, ff, ud;
        int32_t d;
        memcpy(&id, p, 4);
        memcpy(&e->filter, p + 4, 2);
        memcpy(&e->flags, p + 6, 2);
        memcpy(&ff, p + 8, 4);
        memcpy(&d, p + 12, 4);
        memcpy(&ud, p + 16, 4);
        e->ident = id;
        e->fflags = ff;
        e->data = d;
        e->udata = ud;
    } else if (rec == 48) {
        memcpy(&e->ident, p, 8);
        memcpy(&e->filter, p + 8, 2);
        memcpy(&e->flags, p + 10, 2);
        memcpy(&e->fflags, p + 12, 4);
        memcpy(&e->data, p + 16, 8);
        memcpy(&e->udata, p + 24, 8);
    } else {
        memcpy(&e->ident, p, 8);
        memcpy(&e->filter, p + 8, 2);
        memcpy(&e->flags, p + 10, 2);
        memcpy(&e->udata, p + 16, 8);
        memcpy(&e->fflags, p + 24, 4);
        memcpy(&e->data, p + 32, 8);
    }
}

static void ev_write(uint8_t *p, uint32_t rec, const kq_event *e) {
    memset(p, 0, rec);
    if (rec == 20) {
        uint32_t id = (uint32_t)e->ident, ud = (uint32_t)e->udata;
        int32_t d = (int32_t)e->data;
        memcpy(p, &id, 4);
        memcpy(p + 4, &e->filter, 2);
        memcpy(p + 6, &e->flags, 2);
        memcpy(p + 8, &e->fflags, 4);
        memcpy(p + 12, &d, 4);
        memcpy(p + 16, &ud, 4);
    } else if (rec == 48) {
        memcpy(p, &e->ident, 8);
        memcpy(p + 8, &e->filter, 2);
        memcpy(p + 10, &e->flags, 2);
        memcpy(p + 12, &e->fflags, 4);
        memcpy(p + 16, &e->data, 8);
        memcpy(p + 24, &e->udata, 8);
    } else {
        memcpy(p, &e->ident, 8);
        memcpy(p + 8, &e->filter, 2);
        memcpy(p + 10, &e->flags, 2);
        memcpy(p + 16, &e->udata, 8);
        memcpy(p + 24, &e->fflags, 4);
        memcpy(p + 32, &e->data, 8);
    }
}

/* Adds or updates a registration from a change: 0 or the Darwin error. */
static int kq_set(kq_note *n, const kq_event *c, uint64_t now) {
    uint64_t period = 0;
    if (c->filter == EVFILT_TIMER_D) {
        if (c->fflags & 0x18u) return E_INVAL;
        uint32_t unit = c->fflags & 7u;
        uint64_t mul;
        switch (unit) {
        case 0: mul = 1000000ull; break;
        case 1: mul = 1000000000ull; break;
        case 2: mul = 1000ull; break;
        case 4: mul = 1ull; break;
        default: return E_INVAL;
        }
        if (c->data >= 1) period = (uint64_t)c->data > UINT64_MAX / mul ? UINT64_MAX : (uint64_t)c->data * mul;
    }
    n->in_use = 1;
    n->ident = (uint32_t)c->ident;
    n->filter = c->filter;
    n->fflags = c->fflags;
    n->udata = c->udata;
    n->disabled = (c->flags & EV_DISABLE_D) && !(c->flags & EV_ENABLE_D);
    n->oneshot = (c->flags & EV_ONESHOT_D) != 0;
    n->clear = (c->flags & EV_CLEAR_D) != 0;
    n->dispatch = (c->flags & EV_DISPATCH_D) != 0;
    n->fired = 0;
    n->last_data = 0;
    if (c->filter == EVFILT_TIMER_D) {
        n->interval = n->oneshot ? 0 : period;
        n->deadline = sat_add(now, period);
    }
    return 0;
}

static int kq_apply(kq_slot *s, const kq_event *c) {
    if (c->filter != EVFILT_READ_D && c->filter != EVFILT_WRITE_D && c->filter != EVFILT_TIMER_D) return E_INVAL;
    kq_note *found = NULL, *free_note = NULL;
    for (int i = 0; i < KQ_NOTES; i++) {
        kq_note *n = &s->notes[i];
        if (n->in_use && n->filter == c->filter && n->ident == (uint32_t)c->ident) {
            found = n;
            break;
        }
        if (!n->in_use && !free_note) free_note = n;
    }
    if (found) {
        if (c->flags & EV_DELETE_D) {
            memset(found, 0, sizeof *found);
            kq_wake(s);
            return 0;
        }
        if (c->flags & EV_ADD_D) {
            int e = kq_set(found, c, g_now());
            if (!e) kq_wake(s);
            return e;
        }
        if (c->flags & EV_DISABLE_D) found->disabled = 1;
        if (c->flags & EV_ENABLE_D) {
            found->disabled = 0;
            found->fired = 0;
            found->last_data = 0;
        }
        kq_wake(s);
        return 0;
    }
    if (!(c->flags & EV_ADD_D) || (c->flags & EV_DELETE_D)) return E_NOENT;
    if (!free_note) return E_NOMEM;
    int e = kq_set(free_note, c, g_now());
    if (e) memset(free_note, 0, sizeof *free_note);
    else kq_wake(s);
    return e;
}

/* 1 when ready; data, end-of-file and bad-descriptor out. */
static int kq_knote_ready(const kq_note *n, uint64_t now, int64_t *data, int *eof, int *bad) {
    *data = 0;
    *eof = 0;
    *bad = 0;
    if (n->filter == EVFILT_TIMER_D) {
        if (now < n->deadline) return 0;
        *data = 1;
        return 1;
    }
    struct pollfd p = {(int)n->ident, (short)(n->filter == EVFILT_READ_D ? POLLIN : POLLOUT), 0};
    int r = poll(&p, 1, 0);
    if (r < 0 || (p.revents & POLLNVAL)) {
        *bad = 1;
        return 1;
    }
    if (p.revents & (POLLERR | POLLHUP)) {
        *eof = 1;
        if (n->filter == EVFILT_WRITE_D) *data = 1;
    } else if (p.revents & p.events) {
        *data = 1;
    } else {
        return 0;
    }
    if (n->filter == EVFILT_READ_D) {
        int avail = 0;
        if (ioctl((int)n->ident, FIONREAD, &avail) == 0 && avail > 0) *data = avail;
    }
    return 1;
}

/* One scan of the registrations: the count of events written. */
static uint32_t kq_scan(kq_slot *s, uint8_t *out, uint32_t room, uint32_t rec) {
    uint32_t w = 0;
    uint64_t now = g_now();
    for (int i = 0; i < KQ_NOTES && w < room; i++) {
        kq_note *n = &s->notes[i];
        if (!n->in_use || n->disabled) continue;
        int64_t data;
        int eof, bad;
        int ready = kq_knote_ready(n, now, &data, &eof, &bad);
        kq_event e = {n->ident, n->filter, 0, n->fflags, data, n->udata};
        if (bad) {
            e.flags = EV_ERROR_D;
            e.data = E_BADF;
            ev_write(out + (size_t)w++ * rec, rec, &e);
            continue;
        }
        if (!ready) {
            if (n->clear && n->filter != EVFILT_TIMER_D) {
                n->fired = 0;
                n->last_data = 0;
            }
            continue;
        }
        int drop = 0;
        if (n->filter == EVFILT_TIMER_D) {
            n->deadline = sat_add(now, n->interval);
            drop = n->interval == 0;
        } else {
            if (n->clear && n->fired && !eof && (uint32_t)data == n->last_data) continue;
            drop = n->oneshot;
            if (n->clear && !drop && !eof) {
                n->fired = 1;
                n->last_data = (uint32_t)data;
            }
        }
        if (eof) e.flags = EV_EOF_D;
        ev_write(out + (size_t)w++ * rec, rec, &e);
        if (drop) memset(n, 0, sizeof *n);
        else if (n->dispatch) n->disabled = 1;
    }
    return w;
}

/* The gathered events to the guest's buffer: their count, or EFAULT when it went away. */
static void kq_events_out(a32_guest_ctx *ctx, uint32_t events, const uint8_t *out, uint32_t n, uint32_t rec) {
    if (a32_guest_copyout(ctx, events, out, (size_t)n * rec)) a32_ios_bsd_ok(ctx, n, 0, 0);
    else a32_ios_bsd_err(ctx, E_FAULT);
}

static void kq_do_kevent(a32_guest_ctx *ctx, int kq, uint32_t changes, uint32_t nchanges, uint32_t events,
                         uint32_t nevents, int has_limit, uint64_t limit, uint32_t rec) {
    kq_lock();
    kq_slot *s = kq_find(kq);
    if (!s) {
        kq_unlock();
        a32_ios_bsd_err(ctx, E_BADF);
        return;
    }
    if (nchanges > KQ_MAX_CHANGES || nevents > KQ_MAX_CHANGES) {
        kq_unlock();
        a32_ios_bsd_err(ctx, E_INVAL);
        return;
    }
    /* The changes are read into a copy and the events are gathered in one, written to the
     * guest only at the end, through the guarded copy: another guest thread may unmap either
     * buffer, also while the lock is free for the host's poll. A buffer that is gone then
     * fails the call with EFAULT, as the kernel's copy out does. */
    uint8_t in[KQ_MAX_CHANGES * 72u], out[KQ_MAX_CHANGES * 72u];
    if ((nchanges && !a32_guest_copyin(ctx, changes, in, (size_t)nchanges * rec)) ||
        (nevents && !a32_guest_range_ok(ctx, events, nevents * rec, A32_ACCESS_WRITE))) {
        kq_unlock();
        a32_ios_bsd_err(ctx, E_FAULT);
        return;
    }
    uint32_t written = 0;
    for (uint32_t i = 0; i < nchanges; i++) {
        kq_event c;
        ev_read(in + (size_t)i * rec, rec, &c);
        int e = kq_apply(s, &c);
        if ((e || (c.flags & EV_RECEIPT_D)) && written < nevents) {
            kq_event r = {c.ident, c.filter, (uint16_t)(EV_ERROR_D | (c.flags & EV_RECEIPT_D)), 0, e, c.udata};
            ev_write(out + (size_t)written++ * rec, rec, &r);
        }
    }
    if (written) {
        kq_unlock();
        kq_events_out(ctx, events, out, written, rec);
        return;
    }
    if (nevents == 0) {
        kq_unlock();
        a32_ios_bsd_ok(ctx, 0, 0, 0);
        return;
    }
    const uint64_t serial = s->serial;
    uint64_t start = g_now();
    uint64_t deadline = has_limit ? sat_add(start, limit) : 0;
    for (;;) {
        written = kq_scan(s, out, nevents, rec);
        if (written) {
            kq_unlock();
            kq_events_out(ctx, events, out, written, rec);
            return;
        }
        uint64_t now = g_now();
        if (has_limit && now >= deadline) {
            kq_unlock();
            a32_ios_bsd_ok(ctx, 0, 0, 0);
            return;
        }
        int any = 0, timer_due = 0;
        uint64_t wait = has_limit ? deadline - now : UINT64_MAX;
        for (int i = 0; i < KQ_NOTES; i++) {
            const kq_note *n = &s->notes[i];
            if (!n->in_use || n->disabled) continue;
            any = 1;
            if (n->filter == EVFILT_TIMER_D) {
                if (n->deadline <= now) timer_due = 1;
                else if (n->deadline - now < wait) wait = n->deadline - now;
            }
        }
        if (timer_due) continue;
        if (!has_limit && !any) {
            uint64_t gone = now - start;
            if (gone >= KQ_EMPTY_WAIT_NS) {
                kq_unlock();
                a32_ios_bsd_ok(ctx, 0, 0, 0);
                return;
            }
            wait = KQ_EMPTY_WAIT_NS - gone;
        }
        struct pollfd pf[1 + KQ_NOTES];
        nfds_t np = 0;
        pf[np++] = (struct pollfd){kq, POLLIN, 0};
        for (int i = 0; i < KQ_NOTES; i++) {
            const kq_note *n = &s->notes[i];
            if (!n->in_use || n->disabled || n->filter == EVFILT_TIMER_D) continue;
            if (n->clear && n->fired) {
                int64_t d;
                int eof, bad;
                if (kq_knote_ready(n, now, &d, &eof, &bad) && !eof && !bad && (uint32_t)d == n->last_data) continue;
            }
            pf[np++] = (struct pollfd){(int)n->ident, (short)(n->filter == EVFILT_READ_D ? POLLIN : POLLOUT), 0};
        }
        int ms = wait == UINT64_MAX ? 60000 : (int)((wait + 999999u) / 1000000u > 60000 ? 60000 : (wait + 999999u) / 1000000u);
        kq_unlock();
        int pr = g_poll(pf, np, ms);
        int pe = errno;
        kq_lock();
        /* While the lock was free another thread may have closed this kqueue and the
         * number may name another descriptor now: the slot is looked up again, and only
         * the same kqueue's wake pipe is drained (under the lock, so it cannot go away). */
        s = kq_find(kq);
        if (!s || s->serial != serial) {
            kq_unlock();
            a32_ios_bsd_err(ctx, E_BADF);
            return;
        }
        if (pr > 0 && (pf[0].revents & POLLIN)) {
            char drain[64];
            while (read(kq, drain, sizeof drain) > 0) {
            }
        }
        if (pr < 0 && pe == EINTR) {
            kq_unlock();
            a32_ios_bsd_err(ctx, E_INTR);
            return;
        }
    }
}

/* The time limit at a guest address: 0 with *has and *ns, or the Darwin error. */
static int kq_limit(a32_guest_ctx *ctx, uint32_t addr, int *has, uint64_t *ns) {
    *has = 0;
    *ns = 0;
    if (!addr) return 0;
    int32_t w[2];
    if (!guest_read(ctx, addr, w, 8)) return E_FAULT;
    if (w[0] < 0 || w[1] < 0 || w[1] > 999999999) return E_INVAL;
    *has = 1;
    *ns = (uint64_t)w[0] * 1000000000ull + (uint64_t)w[1];
    return 0;
}

void a32_ios_dispatch_bsd_kevent(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a, uint8_t *handled) {
    if (!handled) return;
    *handled = 0;
    if (!ctx || !a) return;
    int has = 0, e;
    uint64_t ns = 0;
    switch (nr) {
    case 362: kq_create(ctx); break;
    case 363:
        if ((e = kq_limit(ctx, a[5], &has, &ns)) != 0) a32_ios_bsd_err(ctx, e);
        else kq_do_kevent(ctx, (int)a[0], a[1], a[2], a[3], a[4], has, ns, 20);
        break;
    case 369:
        if ((e = kq_limit(ctx, a[6], &has, &ns)) != 0) a32_ios_bsd_err(ctx, e);
        else kq_do_kevent(ctx, (int)a[0], a[1], a[2], a[3], a[4], has, ns, 48);
        break;
    case 374:
        if (a[2] == 0 && a[4] == 0) a32_ios_bsd_ok(ctx, 0, 0, 0);
        else kq_do_kevent(ctx, (int)a[0], a[1], a[2], a[3], a[4], 1, 0, 72);
        break;
    default: return;
    }
    *handled = 1;
}
