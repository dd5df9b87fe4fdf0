/*
 * GDB remote stub: one loopback client, packets "$payload#xx" acknowledged with '+',
 * replies sent without waiting for acknowledgements.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "a32_gdb.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "a32_backend.h"
#include "a32_engine.h"
#include "a32_guest_mem.h"
#include "a32_vm32.h"

#define GDB_DEFAULT_PORT 1234
#define READ_BUF 512u
#define PACKET_BUF 4096u
#define MEM_MAX 1024u
#define CPSR_T 0x20u

typedef struct gdb_breakpoint {
    uint32_t addr;
    uint8_t in_use;
} gdb_breakpoint;

static int g_server_sock = -1;
static int g_client_sock = -1;
static unsigned char g_read_buf[READ_BUF];
static size_t g_read_pos;
static size_t g_read_len;
static int g_initial_stop;
static gdb_breakpoint g_breakpoints[A32_GDB_BREAKPOINTS];
/* breakpoints in use: the translator asks about every exit it links, mostly with none set */
static uint32_t g_breakpoints_used;

/* ---- target description ---------------------------------------------------------- */

static char g_target_xml[A32_GDB_TARGET_XML_LEN + 1];

const char *a32_gdb_target_xml(void) {
    if (g_target_xml[0]) return g_target_xml;
    char *p = g_target_xml;
    size_t left = sizeof g_target_xml;
#define XML(...)                                              \
    do {                                                      \
        int n_ = snprintf(p, left, __VA_ARGS__);              \
        if (n_ > 0 && (size_t)n_ < left) {                    \
            p += n_;                                          \
            left -= (size_t)n_;                               \
        }                                                     \
    } while (0)
    XML("<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n");
    XML("<target version=\"1.0\">\n  <architecture>arm</architecture>\n");
    XML("  <feature name=\"org.gnu.gdb.arm.core\">\n");
    for (int i = 0; i < 13; i++)
        XML("    <reg name=\"r%d\" bitsize=\"32\" type=\"uint32\" regnum=\"%d\"/>\n", i, i);
    XML("    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n");
    XML("    <reg name=\"lr\" bitsize=\"32\" type=\"int\" regnum=\"14\"/>\n");
    XML("    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n");
    XML("    <reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\"/>\n");
    XML("  </feature>\n  <feature name=\"org.gnu.gdb.arm.vfp\">\n");
    for (int i = 0; i < 32; i++)
        XML("    <reg name=\"d%d\" bitsize=\"64\" type=\"ieee_double\" regnum=\"%d\"/>\n", i, 26 + i);
    XML("    <reg name=\"fpscr\" bitsize=\"32\" type=\"int\" regnum=\"58\"/>\n");
    XML("  </feature>\n</target>\n");
#undef XML
    return g_target_xml;
}

/* ---- hex helpers ----------------------------------------------------------------- */

static int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static size_t hex_run(const char *s) {
    size_t n = 0;
    while (s[n] && hexval((unsigned char)s[n]) >= 0) n++;
    return n;
}

/* Big-endian hex number (addresses, lengths, register numbers); *end after it. */
static uint64_t parse_hex(const char *s, const char **end) {
    uint64_t v = 0;
    int digits = 0;
    while (hexval((unsigned char)*s) >= 0) {
        if (v >> 60) v = UINT64_MAX; /* saturate: too large for any check */
        else v = (v << 4) | (uint64_t)hexval((unsigned char)*s);
        s++;
        digits++;
    }
    if (end) *end = s;
    (void)digits;
    return v;
}

uint32_t decode_u32_le(const char *hex) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int hi = hexval((unsigned char)hex[2 * i]);
        if (hi < 0) break;
        int lo = hexval((unsigned char)hex[2 * i + 1]);
        if (lo < 0) break;
        v |= (uint32_t)(hi << 4 | lo) << (8 * i);
    }
    return v;
}

static uint64_t decode_u64_le(const char *hex) {
    return (uint64_t)decode_u32_le(hex) | (uint64_t)decode_u32_le(hex + 8) << 32;
}

static char *put_le(char *out, uint64_t v, int bytes) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < bytes; i++) {
        unsigned b = (unsigned)(v >> (8 * i)) & 0xffu;
        *out++ = digits[b >> 4];
        *out++ = digits[b & 15];
    }
    *out = '\0';
    return out;
}

/* ---- wire ------------------------------------------------------------------------ */

static int write_all(int fd, const void *data, size_t len) {
    const char *p = data;
    while (len > 0) {
        ssize_t w = send(fd, p, len, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        len -= (size_t)w;
    }
    return 0;
}

int send_packet(int fd, const char *payload) {
    char pkt[PACKET_BUF];
    size_t n = strlen(payload);
    if (n > PACKET_BUF - 5) n = PACKET_BUF - 5;
    unsigned sum = 0;
    pkt[0] = '$';
    for (size_t i = 0; i < n; i++) {
        pkt[1 + i] = payload[i];
        sum += (unsigned char)payload[i];
    }
    snprintf(pkt + 1 + n, 4, "#%02x", sum & 0xffu);
    return write_all(fd, pkt, n + 4);
}

static void reply(const char *payload) {
    if (g_client_sock >= 0) send_packet(g_client_sock, payload);
}

/* Next byte from the client, or -1 when the stream ended or failed. */
static int read_byte(void) {
    if (g_read_pos == g_read_len) {
        ssize_t n;
        do {
            n = read(g_client_sock, g_read_buf, READ_BUF);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return -1;
        g_read_pos = 0;
        g_read_len = (size_t)n;
    }
    return g_read_buf[g_read_pos++];
}

/* Payload length (0 = empty packet), or -1 when the connection is gone. */
static int recv_packet(char *pkt) {
    int c;
    for (;;) {
        c = read_byte();
        if (c < 0) return -1;
        if (c == 0x03) {
            reply("S02");
            continue;
        }
        if (c == '$') break;
    }
    size_t n = 0;
    for (;;) {
        c = read_byte();
        if (c < 0) return -1;
        if (c == 0x03) {
            reply("S02");
            continue;
        }
        if (c == '#') break;
        if (n < PACKET_BUF - 1) pkt[n++] = (char)c;
    }
    pkt[n] = '\0';
    for (int i = 0; i < 2; i++)
        if (read_byte() < 0) return -1;
    if (write_all(g_client_sock, "+", 1) != 0) return -1;
    return (int)n;
}

/* ---- connection ------------------------------------------------------------------ */

void gdb_disconnect_client(a32_guest_ctx *ctx) {
    if (g_client_sock >= 0) close(g_client_sock);
    g_client_sock = -1;
    g_read_pos = g_read_len = 0;
    if (ctx) {
        ctx->gdb_attached = 0;
        ctx->single_step = 0;
    }
    memset(g_breakpoints, 0, sizeof g_breakpoints);
    __atomic_store_n(&g_breakpoints_used, 0u, __ATOMIC_RELEASE);
}

int a32_gdb_listen(a32_guest_ctx *ctx, int port) {
    if (!ctx) return -1;
    ctx->gdb_attached = 0;
    ctx->single_step = 0;
    if (port <= 0) port = GDB_DEFAULT_PORT;
    ctx->gdb_port = port;
    g_initial_stop = 0;
    if (port > 65535) {
        fprintf(stderr, "tarvo: failed to bind GDB port %d: %s\n", port, strerror(EINVAL));
        return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fprintf(stderr, "tarvo: failed to create GDB socket: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        fprintf(stderr, "tarvo: setsockopt SO_REUSEADDR failed: %s\n", strerror(errno));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK); /* never another interface */
    if (bind(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
        fprintf(stderr, "tarvo: failed to bind GDB port %d: %s\n", port, strerror(errno));
        close(s);
        return -1;
    }
    if (listen(s, 1) != 0) {
        fprintf(stderr, "tarvo: failed to listen on GDB socket: %s\n", strerror(errno));
        close(s);
        return -1;
    }
    g_server_sock = s;
    fprintf(stderr, "[tarvo] GDB RSP server listening on 127.0.0.1:%d, waiting for connection...\n",
            port);
    return 0;
}

int a32_gdb_accept(a32_guest_ctx *ctx) {
    if (!ctx || g_server_sock < 0) return -1;
    int c;
    do {
        c = accept4(g_server_sock, NULL, NULL, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    if (c < 0) {
        fprintf(stderr, "tarvo: GDB accept failed: %s\n", strerror(errno));
        close(g_server_sock);
        g_server_sock = -1;
        return -1;
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    g_client_sock = c;
    g_read_pos = g_read_len = 0;
    ctx->gdb_attached = 1;
    ctx->single_step = 1; /* stop at the first guest instruction */
    fprintf(stderr, "[tarvo] GDB client connected on 127.0.0.1:%d\n", ctx->gdb_port);
    return 0;
}

int a32_gdb_init(a32_guest_ctx *ctx, int port) {
    if (!ctx) return -1;
    if (port <= 0) {
        /* Nobody asked for a debugger: the stub stays off rather than opening a
         * default port. */
        ctx->gdb_attached = 0;
        ctx->single_step = 0;
        return -1;
    }
    if (a32_gdb_listen(ctx, port) != 0) return -1;
    return a32_gdb_accept(ctx);
}

/* ---- registers and memory -------------------------------------------------------- */

static void normalise_pc(a32_guest_ctx *ctx) {
    uint32_t pc = ctx->regs[15];
    if (pc & 1u) {
        ctx->cpsr |= CPSR_T;
        pc &= ~1u;
    } else if (ctx->cpsr & CPSR_T) {
        pc &= ~1u;
    } else {
        pc &= ~3u;
    }
    ctx->regs[15] = pc;
}

static void reg_read(a32_guest_ctx *ctx, const char *args) {
    char out[20];
    uint64_t n = parse_hex(args, NULL);
    if (n <= 15) put_le(out, ctx->regs[n], 4);
    else if (n == 25) put_le(out, ctx->cpsr, 4);
    else if (n == 58) put_le(out, ctx->fpscr, 4);
    else if (n >= 26 && n <= 57) put_le(out, ctx->vfp_d[n - 26], 8);
    else strcpy(out, "00000000");
    reply(out);
}

static void reg_write(a32_guest_ctx *ctx, const char *args) {
    const char *eq = strchr(args, '=');
    if (!eq) {
        reply("E01");
        return;
    }
    uint64_t n = parse_hex(args, NULL);
    const char *v = eq + 1;
    size_t digits = hex_run(v);
    if (n <= 15 && digits >= 8) {
        ctx->regs[n] = decode_u32_le(v);
        if (n == 15) {
            ctx->it_state = 0;
            normalise_pc(ctx);
        }
    } else if (n == 25 && digits >= 8) {
        ctx->cpsr = decode_u32_le(v);
        normalise_pc(ctx);
    } else if (n >= 26 && n <= 57 && digits >= 16) {
        ctx->vfp_d[n - 26] = decode_u64_le(v);
    } else if (n == 58 && digits >= 8) {
        ctx->fpscr = decode_u32_le(v);
    } else {
        reply("E01");
        return;
    }
    reply("OK");
}

static void regs_all(a32_guest_ctx *ctx) {
    char out[17 * 8 + 1];
    char *p = out;
    for (int i = 0; i < 16; i++) p = put_le(p, ctx->regs[i], 4);
    put_le(p, ctx->cpsr, 4);
    reply(out);
}

static void regs_set_all(a32_guest_ctx *ctx, const char *hex) {
    size_t digits = hex_run(hex);
    if (digits < 128) {
        reply("E01");
        return;
    }
    for (int i = 0; i < 16; i++) ctx->regs[i] = decode_u32_le(hex + 8 * i);
    if (digits >= 136) ctx->cpsr = decode_u32_le(hex + 128);
    ctx->it_state = 0;
    normalise_pc(ctx);
    reply("OK");
}

static void mem_read(a32_guest_ctx *ctx, const char *args) {
    const char *p;
    uint64_t addr = parse_hex(args, &p);
    if (*p != ',') {
        reply("E01");
        return;
    }
    if (addr > 0xffffffffu) {
        reply("E14");
        return;
    }
    uint64_t len = parse_hex(p + 1, NULL);
    if (len > MEM_MAX) len = MEM_MAX;
    if (len > 0 && !a32_guest_range_ok(ctx, (uint32_t)addr, (uint32_t)len, A32_ACCESS_READ)) {
        reply("E14");
        return;
    }
    /* copied first, guarded: a page another guest thread unmaps meanwhile is an error */
    unsigned char src[MEM_MAX];
    if (!a32_guest_copyin_checked(ctx, (uint32_t)addr, src, (size_t)len)) {
        reply("E14");
        return;
    }
    char out[2 * MEM_MAX + 1];
    out[0] = '\0';
    for (uint64_t i = 0; i < len; i++) put_le(out + 2 * i, src[i], 1);
    reply(out);
}

/* Host protection that a guest page gets back after a debugger write. */
static uint32_t page_prot_after_write(a32_guest_ctx *ctx, uint32_t page) {
    for (uint64_t i = 0; i < ctx->region_count; i++) {
        const a32_region *r = &ctx->regions[i];
        if (page >= r->start && page < r->end) {
            if (r->prot & A32_PROT_WRITE) return A32_PROT_READ | A32_PROT_WRITE;
            if (r->prot & (A32_PROT_READ | A32_PROT_EXEC)) return A32_PROT_READ;
            return 0;
        }
    }
    return A32_PROT_READ | A32_PROT_WRITE;
}

static void mem_write(a32_guest_ctx *ctx, const char *args) {
    const char *comma = strchr(args, ',');
    const char *colon = strchr(args, ':');
    if (!comma || !colon || comma > colon) {
        reply("E01");
        return;
    }
    uint64_t addr = parse_hex(args, NULL);
    if (addr > 0xffffffffu) {
        reply("E14");
        return;
    }
    uint64_t len = parse_hex(comma + 1, NULL);
    if (len > MEM_MAX) len = MEM_MAX;
    const char *hex = colon + 1;
    if (hex_run(hex) < 2 * len) {
        reply("E01");
        return;
    }
    if (len == 0) {
        reply("OK");
        return;
    }
    if (addr + len > 0xffff0000u ||
        !a32_guest_range_ok(ctx, (uint32_t)addr, (uint32_t)len, A32_ACCESS_WRITE)) {
        reply("E14");
        return;
    }
    uint32_t first = (uint32_t)addr & ~0xfffu;
    uint32_t last = (uint32_t)(addr + len - 1) & ~0xfffu;
    for (uint32_t pg = first;; pg += 0x1000u) {
        if (a32_backend_protect(a32_guest_hva(ctx, pg), 0x1000u, A32_PROT_READ | A32_PROT_WRITE) != 0) {
            reply("E14");
            return;
        }
        if (pg == last) break;
    }
    unsigned char bytes[MEM_MAX];
    for (uint64_t i = 0; i < len; i++)
        bytes[i] = (unsigned char)(hexval((unsigned char)hex[2 * i]) << 4 | hexval((unsigned char)hex[2 * i + 1]));
    /* guarded, as the read: what was written before a fault stays written */
    const int written = a32_guest_copyout_checked(ctx, (uint32_t)addr, bytes, (size_t)len);
    /* the checked copy let go of what the bytes' executable pages held; a breakpoint may
     * also go where no page is marked executable */
    a32_jit_invalidate_range(ctx, (uint32_t)addr, (uint32_t)(addr + len));
    for (uint32_t pg = first;; pg += 0x1000u) {
        a32_backend_protect(a32_guest_hva(ctx, pg), 0x1000u, page_prot_after_write(ctx, pg));
        if (pg == last) break;
    }
    reply(written ? "OK" : "E14");
}

/* ---- breakpoints ----------------------------------------------------------------- */

int a32_gdb_has_breakpoint(uint32_t pc) {
    if (!__atomic_load_n(&g_breakpoints_used, __ATOMIC_ACQUIRE)) return 0;
    pc &= ~1u;
    for (unsigned i = 0; i < A32_GDB_BREAKPOINTS; i++)
        if (g_breakpoints[i].in_use && g_breakpoints[i].addr == pc) return 1;
    return 0;
}

static void breakpoint(a32_guest_ctx *ctx, const char *pkt, int insert) {
    /* Z0,addr,kind  Z1,addr,kind  (and z for removal) */
    if (pkt[1] != '0' && pkt[1] != '1') {
        reply("");
        return;
    }
    if (pkt[2] != ',') {
        reply("E01");
        return;
    }
    const char *p;
    uint64_t addr = parse_hex(pkt + 3, &p) & ~UINT64_C(1);
    uint64_t kind = 0;
    if (*p == ',') kind = parse_hex(p + 1, NULL);
    if (kind == 0) kind = 4;
    uint32_t a = (uint32_t)addr;
    if (insert) {
        int slot = -1;
        for (unsigned i = 0; i < A32_GDB_BREAKPOINTS; i++)
            if (g_breakpoints[i].in_use && g_breakpoints[i].addr == a) slot = (int)i;
        for (unsigned i = 0; slot < 0 && i < A32_GDB_BREAKPOINTS; i++)
            if (!g_breakpoints[i].in_use) {
                slot = (int)i;
                g_breakpoints[i].addr = a;
                g_breakpoints[i].in_use = 1;
                __atomic_add_fetch(&g_breakpoints_used, 1u, __ATOMIC_ACQ_REL);
            }
        if (slot < 0) {
            reply("E01");
            return;
        }
    } else {
        for (unsigned i = 0; i < A32_GDB_BREAKPOINTS; i++)
            if (g_breakpoints[i].in_use && g_breakpoints[i].addr == a) {
                g_breakpoints[i].in_use = 0;
                __atomic_sub_fetch(&g_breakpoints_used, 1u, __ATOMIC_ACQ_REL);
                break;
            }
    }
    a32_jit_invalidate_range(ctx, a, (uint32_t)(a + kind));
    reply("OK");
}

/* ---- stop loop ------------------------------------------------------------------- */

static void resume_at(a32_guest_ctx *ctx, const char *addr_text, int step) {
    if (addr_text && hexval((unsigned char)*addr_text) >= 0) {
        ctx->it_state = 0;
        ctx->regs[15] = (uint32_t)parse_hex(addr_text, NULL);
        normalise_pc(ctx);
    }
    ctx->single_step = (uint8_t)(step ? 1 : 0);
}

static void xfer_features(const char *args) {
    /* args: "target.xml:off,len" */
    const char *colon = strchr(args, ':');
    const char *comma = colon ? strchr(colon, ',') : NULL;
    if (!comma) {
        reply("E01");
        return;
    }
    uint64_t off = parse_hex(colon + 1, NULL);
    uint64_t len = parse_hex(comma + 1, NULL);
    if (off > A32_GDB_TARGET_XML_LEN - 1 || len == 0) {
        reply("l");
        return;
    }
    uint64_t left = A32_GDB_TARGET_XML_LEN - off;
    uint64_t n = len < left ? len : left;
    char out[A32_GDB_TARGET_XML_LEN + 2];
    out[0] = n == left ? 'l' : 'm';
    memcpy(out + 1, a32_gdb_target_xml() + off, n);
    out[1 + n] = '\0';
    reply(out);
}

int a32_gdb_handle_stop(a32_guest_ctx *ctx, int sig) {
    if (!ctx || g_client_sock < 0) return 0;
    char stop[8];
    snprintf(stop, sizeof stop, "S%02x", (unsigned)sig & 0xffu);
    if (g_initial_stop) reply(stop);
    g_initial_stop = 1;

    static char pkt[PACKET_BUF];
    for (;;) {
        int n = recv_packet(pkt);
        if (n <= 0) {
            gdb_disconnect_client(ctx);
            return 0;
        }
        switch (pkt[0]) {
        case '?':
            reply(stop);
            break;
        case 'g':
            regs_all(ctx);
            break;
        case 'G':
            regs_set_all(ctx, pkt + 1);
            break;
        case 'p':
            reg_read(ctx, pkt + 1);
            break;
        case 'P':
            reg_write(ctx, pkt + 1);
            break;
        case 'm':
            mem_read(ctx, pkt + 1);
            break;
        case 'M':
            mem_write(ctx, pkt + 1);
            break;
        case 'Z':
            breakpoint(ctx, pkt, 1);
            break;
        case 'z':
            breakpoint(ctx, pkt, 0);
            break;
        case 'c':
        case 's':
            resume_at(ctx, pkt + 1, pkt[0] == 's');
            return 0;
        case 'C':
        case 'S': {
            const char *semi = strchr(pkt, ';');
            resume_at(ctx, semi ? semi + 1 : NULL, pkt[0] == 'S');
            return 0;
        }
        case 'v':
            if (strcmp(pkt, "vCont?") == 0) {
                reply("vCont;c;C;s;S");
            } else if (strncmp(pkt, "vCont;", 6) == 0 || strcmp(pkt, "vCont") == 0) {
                if (strstr(pkt, ";s") || strstr(pkt, ";S")) {
                    ctx->single_step = 1;
                    return 0;
                }
                if (strstr(pkt, ";c") || strstr(pkt, ";C")) {
                    ctx->single_step = 0;
                    return 0;
                }
                reply("");
            } else {
                reply("");
            }
            break;
        case 'q':
            if (strncmp(pkt, "qSupported", 10) == 0)
                reply("PacketSize=4000;swbreak+;qXfer:features:read+");
            else if (strncmp(pkt, "qXfer:features:read:", 20) == 0)
                xfer_features(pkt + 20);
            else
                reply("");
            break;
        case 'D':
            reply("OK");
            gdb_disconnect_client(ctx);
            return 0;
        case 'k':
            reply("OK");
            gdb_disconnect_client(ctx);
            if (g_server_sock >= 0) close(g_server_sock);
            g_server_sock = -1;
            _exit(0);
        default:
            reply("");
            break;
        }
    }
}
