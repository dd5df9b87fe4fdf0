/* The corpus program: division helpers (divisor 0, INT_MIN / -1), number conversion,
 * calls into two libraries of ours, an initializer, and the process end through exit
 * with two exit handlers (g runs, then f; status 3), or through _exit(300) (status 44)
 * when started with the argument "quick". */
#include "corpus.h"

static int initialised;
static const char *const words[] = {"alpha", "beta", "gamma"};  /* absolute pointers: rebased */

__attribute__((constructor)) static void corpus_init(void) { initialised = 7; }

static void f(void) { say("f\n"); }
static void g(void) { say("g\n"); }

int main(int argc, char **argv) {
    volatile int zero = 0, minus_one = -1, int_min = (int)0x80000000u;
    say("corpus\n");
    say_num("argc=", argc);
    for (int i = 1; i < argc; i++) {
        say(argv[i]);
        say("\n");
    }
    say_num("initialised=", initialised);
    for (int i = 0; i < 3; i++) {
        say(words[i]);
        say("\n");
    }
    say_num("divsi3 7/2=", __divsi3(7, 2));
    say_num("divsi3 7/0=", __divsi3(7, zero));
    say_num("divsi3 min/-1=", __divsi3(int_min, minus_one));
    say_num("modsi3 min%-1=", __modsi3(int_min, minus_one));
    say_num("udivsi3 100/7=", __udivsi3(100, 7));
    say_num("umodsi3 100%0=", __umodsi3(100, (unsigned)zero));
    say_num("divdi3 -9e12/7=", __divdi3(-9000000000000ll, 7));
    say_num("udivdi3 2^40/0=", (long long)__udivdi3(1ull << 40, (unsigned long long)zero));
    say_num("moddi3 -9e12%7=", __moddi3(-9000000000000ll, 7));
    char *end = 0;
    const char *text = "  -12345xyz";
    say_num("strtol=", strtol(text, &end, 10));
    say_num("consumed=", end - text);
    say_hex("strtol big=", (u32)strtol("99999999999", 0, 10));
    say_hex("strtoul -1=", (u32)strtoul("-1", 0, 10));
    say_hex("strtoul hex=", (u32)strtoul("0xdeadBEEF", 0, 16));
    say_num("lib_a_twice=", lib_a_twice(21));
    say_num("lib_a_count=", lib_a_count());
    say_num("lib_b_initialised=", lib_b_initialised());
    if (argc > 1 && argv[1][0] == 'q') _exit(300);
    atexit(f);
    atexit(g);
    exit(3);
}
