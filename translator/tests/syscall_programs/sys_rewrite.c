/* Code rewritten in place while other threads run, the way a guest JIT or a loader that
 * patches stubs does it. Functions are "add r0, r0, #k; bx lr", written, flushed from the
 * instruction cache and called.
 *   own      four threads each rewrite a function of their own (all on one page, beside
 *            500 functions kept on other pages) 400 times and call it after each rewrite:
 *            every call must return what was just written
 *   shared   one thread rewrites a function that three others call in a loop: a caller
 *            sees only values that were written, and once the writer says it is done
 *            (after its last flush), each caller's next call returns the last value
 * Prints "<mode> right" and exits 0, or names the first wrong result and exits 1. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

typedef uint32_t (*fn)(uint32_t);

static volatile int g_wrong;
static volatile uint32_t g_wrong_got, g_wrong_want;

static void wrong(uint32_t got, uint32_t want) {
    if (!__atomic_exchange_n(&g_wrong, 1, __ATOMIC_SEQ_CST)) {
        g_wrong_got = got;
        g_wrong_want = want;
    }
}

static void write_add(uint32_t *at, uint32_t k) {
    at[0] = 0xE2800000u | (k & 0xFFu);
    at[1] = 0xE12FFF1Eu;
    __builtin___clear_cache((char *)at, (char *)(at + 2));
}

static uint32_t call(uint32_t *f, uint32_t x) { return ((fn)(uintptr_t)f)(x); }

static void *own_rewriter(void *arg) {
    uint32_t *f = arg;
    for (uint32_t r = 0; r < 400; r++) {
        const uint32_t k = (r * 7u + 1u) & 0xFFu;
        write_add(f, k);
        for (uint32_t i = 0; i < 3; i++) {
            const uint32_t got = call(f, i);
            if (got != i + k) wrong(got, i + k);
        }
    }
    return NULL;
}

static uint32_t *g_shared;
static volatile int g_done;

static void *shared_caller(void *arg) {
    (void)arg;
    for (;;) {
        const int done = __atomic_load_n(&g_done, __ATOMIC_ACQUIRE);
        const uint32_t got = call(g_shared, 1000);
        /* values written: 1000 + 1 .. 1000 + 200, the last 1000 + 200 */
        if (got < 1001 || got > 1200) wrong(got, 1200);
        if (done) {
            if (got != 1200) wrong(got, 1200);
            return NULL;
        }
    }
}

static uint32_t *code(size_t words) {
    void *p = mmap(NULL, words * 4u, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? NULL : p;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    setvbuf(stdout, NULL, _IONBF, 0);
    pthread_t t[4];
    if (!strcmp(argv[1], "own")) {
        uint32_t *kept = code(500u * 1024u);
        uint32_t *page = code(1024u);
        if (!kept || !page) return 2;
        uint32_t sum = 0, want = 0;
        for (uint32_t i = 0; i < 500; i++) {
            write_add(kept + i * 1024u, i);
            sum += call(kept + i * 1024u, 1);
            want += 1u + (i & 0xFFu);
        }
        if (sum != want) wrong(sum, want);
        for (int i = 0; i < 4; i++)
            if (pthread_create(&t[i], NULL, own_rewriter, page + i * 16) != 0) return 2;
        for (int i = 0; i < 4; i++) pthread_join(t[i], NULL);
        for (uint32_t i = 0; i < 500; i += 50) /* the blocks kept still run */
            if (call(kept + i * 1024u, 2) != (i & 0xFFu) + 2u) wrong(call(kept + i * 1024u, 2), (i & 0xFFu) + 2u);
    } else if (!strcmp(argv[1], "shared")) {
        g_shared = code(1024u);
        if (!g_shared) return 2;
        write_add(g_shared, 1);
        for (int i = 0; i < 3; i++)
            if (pthread_create(&t[i], NULL, shared_caller, NULL) != 0) return 2;
        for (uint32_t r = 2; r <= 200; r++) {
            write_add(g_shared, r);
            for (volatile int spin = 0; spin < 2000; spin++) {
            }
        }
        __atomic_store_n(&g_done, 1, __ATOMIC_RELEASE);
        for (int i = 0; i < 3; i++) pthread_join(t[i], NULL);
    } else {
        return 2;
    }
    if (g_wrong) {
        printf("%s wrong: %u instead of %u\n", argv[1], (unsigned)g_wrong_got, (unsigned)g_wrong_want);
        return 1;
    }
    printf("%s right\n", argv[1]);
    return 0;
}
