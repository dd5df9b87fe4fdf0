/* A Darwin guest for the reference host: its calls go through svc #0x80 with the call
 * number in r12. It writes, fills a page the host makes on demand, changes a protection,
 * runs a second thread and ends with status 7. */
typedef unsigned int u32;

static long host_call(u32 nr, u32 a, u32 b, u32 c) {
    register u32 r0 __asm__("r0") = a;
    register u32 r1 __asm__("r1") = b;
    register u32 r2 __asm__("r2") = c;
    register u32 r12 __asm__("r12") = nr;
    __asm__ volatile("svc #0x80" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r12) : "memory", "cc");
    return (long)r0;
}

static u32 length(const char *s) {
    u32 n = 0;
    while (s[n]) n++;
    return n;
}

static void say(const char *s) { host_call(4, 1, (u32)s, length(s)); }

static void say_hex(const char *label, u32 v) {
    char buf[16];
    say(label);
    for (int i = 0; i < 8; i++) {
        u32 d = (v >> (28 - 4 * i)) & 15u;
        buf[i] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
    }
    buf[8] = '\n';
    buf[9] = 0;
    say(buf);
}

#define ON_DEMAND 0x30000000u
static volatile u32 shared_word;
static u32 thread_stack[1024] __attribute__((aligned(16)));
static u32 table[64];

static void worker(u32 arg) {
    shared_word = arg * 3u;
    say_hex("thread arg ", arg);
    host_call(361, 5, 0, 0);
    for (;;) {
    }
}

int main(void) {
    say("hello from the guest\n");
    u32 sum = 0;
    for (u32 i = 0; i < 64; i++) table[i] = i * i + (sum += i);
    u32 acc = 0;
    for (u32 i = 0; i < 64; i++) acc = (acc << 1 | acc >> 31) ^ table[i];
    say_hex("checksum ", acc);

    volatile u32 *lazy = (volatile u32 *)ON_DEMAND;
    lazy[3] = 0x5a5a1234u;
    say_hex("on demand ", lazy[3]);

    long rc = host_call(74, (u32)table & ~0xfffu, 0x1000, 1);
    say_hex("mprotect ", (u32)rc);
    host_call(74, (u32)table & ~0xfffu, 0x1000, 3);
    table[0] = 1;

    long id = host_call(360, (u32)worker, 14, (u32)&thread_stack[1024]);
    long status = host_call(0x1000, (u32)id, 0, 0);
    say_hex("thread status ", (u32)status);
    say_hex("shared ", shared_word);
    host_call(1, 7, 0, 0);
    for (;;) {
    }
}
