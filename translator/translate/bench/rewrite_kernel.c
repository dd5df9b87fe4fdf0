/* Code rewritten in place, the way a guest JIT, a self-patching effect or a loader that
 * rewrites stubs does it: each of THREADS threads owns one small function on a page of
 * its own and, ROUNDS times, rewrites it (a new immediate), flushes the instruction cache
 * over it and calls it 8 times. Before that, KEPT functions on other pages are called
 * 8 times each (past the first visits, which the engine interprets), so that the
 * translator holds that many blocks no rewrite touches; with
 * ADJACENT = 1 they fill the pages just before the rewritten ones (whose functions begin
 * their pages), else a mapping of their own. With one thread the main thread rewrites, and
 * the process never has a second one.
 *
 *   rewrite_kernel ROUNDS [THREADS [KEPT [ADJACENT]]]
 *
 * Prints the sum of the results; exit 0 when every call returned what was written. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

typedef uint32_t (*fn)(uint32_t);

static unsigned rounds;
static int bad;

static uint32_t *code_pages(size_t words) {
    void *p = mmap(NULL, words * 4u, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("mmap");
        exit(2);
    }
    return p;
}

/* add r0, r0, #k ; bx lr */
static void write_add(uint32_t *at, uint32_t k) {
    at[0] = 0xE2800000u | (k & 0xFFu);
    at[1] = 0xE12FFF1Eu;
    __builtin___clear_cache((char *)at, (char *)(at + 2));
}

static void *rewriter(void *arg) {
    uint32_t *f = arg;
    uint64_t sum = 0;
    for (unsigned r = 0; r < rounds; r++) {
        const uint32_t k = (r * 7u + 1u) & 0xFFu;
        write_add(f, k);
        for (uint32_t i = 0; i < 8; i++) {
            const uint32_t got = ((fn)(uintptr_t)f)(i);
            if (got != i + k) __atomic_store_n(&bad, 1, __ATOMIC_RELAXED);
            sum += got;
        }
    }
    return (void *)(uintptr_t)sum;
}

int main(int argc, char **argv) {
    rounds = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 0) : 1000u;
    unsigned threads = argc > 2 ? (unsigned)strtoul(argv[2], NULL, 0) : 1u;
    const unsigned kept = argc > 3 ? (unsigned)strtoul(argv[3], NULL, 0) : 0u;
    const int adjacent = argc > 4 && strtoul(argv[4], NULL, 0) == 1;
    if (threads < 1) threads = 1;
    if (threads > 64) threads = 64;

    const size_t kept_words = ((size_t)kept * 2u + 1023u) & ~(size_t)1023u; /* whole pages */
    uint32_t *area = code_pages((adjacent ? kept_words : 0) + (size_t)threads * 1024u);
    uint32_t *pages = adjacent ? area + kept_words : area; /* a 4 KiB page each */
    uint64_t sum = 0;
    if (kept) {
        uint32_t *k = adjacent ? pages - (size_t)kept * 2u : code_pages((size_t)kept * 2u);
        for (unsigned i = 0; i < kept; i++) {
            k[2 * i] = 0xE2800000u | (i & 0xFFu);
            k[2 * i + 1] = 0xE12FFF1Eu;
        }
        __builtin___clear_cache((char *)k, (char *)(k + 2u * kept));
        for (unsigned round = 0; round < 8; round++)
            for (unsigned i = 0; i < kept; i++) sum += ((fn)(uintptr_t)(k + 2 * i))(1);
    }

    if (threads == 1) { /* a process of one thread */
        sum += (uint64_t)(uintptr_t)rewriter(pages);
        printf("%llu\n", (unsigned long long)sum);
        return bad;
    }
    pthread_t t[64];
    for (unsigned i = 0; i < threads; i++)
        if (pthread_create(&t[i], NULL, rewriter, pages + (size_t)i * 1024u) != 0) {
            perror("pthread_create");
            return 2;
        }
    for (unsigned i = 0; i < threads; i++) {
        void *r = NULL;
        pthread_join(t[i], &r);
        sum += (uint64_t)(uintptr_t)r;
    }
    printf("%llu\n", (unsigned long long)sum);
    return bad;
}
