/* sysctl of iOS guests: a fixed identity of the guest's device, whatever the host is;
 * nothing can be set. */
#include <string.h>

#include "a32_runtime_api.h"
#include "ios_bsd.h"
#include "ios_libsys.h"
#include "ios_svc.h"

#define E_PERM 1
#define E_NOENT 2
#define E_NOMEM 12
#define E_FAULT 14
#define E_INVAL 22

typedef struct sysctl_entry {
    const char *name;
    int32_t id[2];
    int type; /* 0 text, 1 and 2 a 32-bit integer, 3 a 64-bit integer */
    uint64_t value;
    const char *text;
} sysctl_entry;

static const sysctl_entry kSysctl[] = {
    {"kern.ostype", {1, 1}, 0, 0, "Darwin"},
    {"kern.osrelease", {1, 2}, 0, 0, "16.7.0"},
    {"kern.version", {1, 4}, 0, 0, "Darwin Kernel Version 19.6.0"},
    {"kern.argmax", {1, 8}, 1, 262144, NULL},
    {"kern.hostname", {1, 10}, 0, 0, "iphone"},
    {"kern.usrstack", {1, 35}, 1, 0xe0000000u, NULL},
    {"kern.osversion", {1, 65}, 0, 0, "14G61"},
    {"kern.osproductversion", {-1, -1}, 0, 0, "10.3.4"},
    {"hw.machine", {6, 1}, 0, 0, "iPhone5,2"},
    {"hw.model", {6, 2}, 0, 0, "N42AP"},
    {"hw.ncpu", {6, 3}, 1, 4, NULL},
    {"hw.byteorder", {6, 4}, 1, 1234, NULL},
    {"hw.pagesize", {6, 7}, 1, 4096, NULL},
    {"hw.cachelinesize", {6, 16}, 1, 64, NULL},
    {"hw.memsize", {6, 24}, 3, 1073741824ull, NULL},
    {"hw.availcpu", {6, 25}, 1, 4, NULL},
    {"hw.logicalcpu", {-1, -1}, 1, 4, NULL},
    {"hw.physicalcpu", {-1, -1}, 1, 4, NULL},
    {"hw.cputype", {-1, -1}, 1, 12, NULL},
    {"hw.cpusubtype", {-1, -1}, 1, 11, NULL},
    {"hw.optional.neon", {-1, -1}, 1, 1, NULL},
};

#define SYSCTL_COUNT (sizeof kSysctl / sizeof kSysctl[0])

static int g_write(a32_guest_ctx *ctx, uint32_t addr, const void *src, uint32_t len) {
    if (len == 0) return 1;
    if (!src || len > 16u * 1024 * 1024) return 0;
    return guest_write(ctx, addr, src, len);
}

/* A guest name of 1 to 127 bytes: the entry, or NULL with *e set. */
static const sysctl_entry *by_name(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, int *e) {
    char name[128];
    if (!guest_read(ctx, addr, name, len)) {
        *e = E_FAULT;
        return NULL;
    }
    name[len] = '\0';
    size_t n = strnlen(name, len);
    for (size_t i = 0; i < SYSCTL_COUNT; i++)
        if (strlen(kSysctl[i].name) == n && memcmp(kSysctl[i].name, name, n) == 0) return &kSysctl[i];
    *e = E_NOENT;
    return NULL;
}

static void sysc_emit(a32_guest_ctx *ctx, const sysctl_entry *ent, uint32_t old, uint32_t oldlenp) {
    uint8_t v[64];
    uint32_t size;
    if (ent->type == 3) {
        memcpy(v, &ent->value, 8);
        size = 8;
    } else if (ent->type != 0) {
        uint32_t w = (uint32_t)ent->value;
        memcpy(v, &w, 4);
        size = 4;
    } else {
        size_t n = strlen(ent->text) + 1;
        size = n > 64 ? 64 : (uint32_t)n;
        memcpy(v, ent->text, size);
        v[size - 1] = '\0';
    }
    if (!oldlenp) {
        if (old) a32_ios_bsd_err(ctx, E_FAULT);
        else a32_ios_bsd_ok(ctx, 0, 0, 0);
        return;
    }
    uint32_t have;
    if (!guest_read(ctx, oldlenp, &have, 4)) {
        a32_ios_bsd_err(ctx, E_FAULT);
        return;
    }
    if (!old) {
        if (!g_write(ctx, oldlenp, &size, 4)) a32_ios_bsd_err(ctx, E_FAULT);
        else a32_ios_bsd_ok(ctx, 0, 0, 0);
        return;
    }
    if (have < size) {
        if (!g_write(ctx, old, v, have) || !g_write(ctx, oldlenp, &size, 4)) a32_ios_bsd_err(ctx, E_FAULT);
        else a32_ios_bsd_err(ctx, E_NOMEM);
        return;
    }
    if (!g_write(ctx, old, v, size) || !g_write(ctx, oldlenp, &size, 4)) a32_ios_bsd_err(ctx, E_FAULT);
    else a32_ios_bsd_ok(ctx, 0, 0, 0);
}

void do_sysctl(a32_guest_ctx *ctx, const uint32_t *a) {
    if (a[1] < 2 || a[1] > 8) {
        a32_ios_bsd_err(ctx, E_INVAL);
        return;
    }
    int32_t id[8];
    if (!guest_read(ctx, a[0], id, a[1] * 4u)) {
        a32_ios_bsd_err(ctx, E_FAULT);
        return;
    }
    if (id[0] == 0 && id[1] == 3) { /* the identifier of a name */
        if (a[5] < 1 || a[5] > 127 || !a[3]) {
            a32_ios_bsd_err(ctx, E_INVAL);
            return;
        }
        int e = 0;
        const sysctl_entry *ent = by_name(ctx, a[4], a[5], &e);
        uint32_t have;
        if (!ent && e == E_FAULT) {
            a32_ios_bsd_err(ctx, E_FAULT);
            return;
        }
        if (!guest_read(ctx, a[3], &have, 4)) {
            a32_ios_bsd_err(ctx, E_FAULT);
            return;
        }
        if (!ent || ent->id[0] == -1) {
            a32_ios_bsd_err(ctx, E_NOENT);
            return;
        }
        uint32_t eight = 8;
        if (!a[2]) {
            if (!g_write(ctx, a[3], &eight, 4)) a32_ios_bsd_err(ctx, E_FAULT);
            else a32_ios_bsd_ok(ctx, 0, 0, 0);
            return;
        }
        uint32_t n = have >= 8 ? 8 : have;
        if (!g_write(ctx, a[2], ent->id, n) || !g_write(ctx, a[3], &eight, 4)) a32_ios_bsd_err(ctx, E_FAULT);
        else if (n < 8) a32_ios_bsd_err(ctx, E_NOMEM);
        else a32_ios_bsd_ok(ctx, 0, 0, 0);
        return;
    }
    for (size_t i = 0; i < SYSCTL_COUNT; i++) {
        if (kSysctl[i].id[0] != id[0] || kSysctl[i].id[1] != id[1]) continue;
        if (a[4]) a32_ios_bsd_err(ctx, E_PERM);
        else sysc_emit(ctx, &kSysctl[i], a[2], a[3]);
        return;
    }
    a32_ios_bsd_err(ctx, E_NOENT);
}

void do_sysctlbyname(a32_guest_ctx *ctx, const uint32_t *a) {
    if (!a[0] || a[1] < 1 || a[1] > 127) {
        a32_ios_bsd_err(ctx, E_INVAL);
        return;
    }
    int e = 0;
    const sysctl_entry *ent = by_name(ctx, a[0], a[1], &e);
    if (!ent) a32_ios_bsd_err(ctx, e);
    else if (a[4]) a32_ios_bsd_err(ctx, E_PERM);
    else sysc_emit(ctx, ent, a[2], a[3]);
}

uint64_t a32_ios_sysctl_number(const char *name) {
    for (size_t i = 0; i < SYSCTL_COUNT; i++)
        if (kSysctl[i].type != 0 && strcmp(kSysctl[i].name, name) == 0) return kSysctl[i].value;
    return 0;
}
