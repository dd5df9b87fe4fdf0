/* First library of the corpus: a function and a data word the program imports. */
#include "corpus.h"

static int lib_a_counter = 41;

int lib_a_count(void) { return lib_a_counter; }

int lib_a_twice(int v) {
    lib_a_counter++;
    return __divsi3(v * 4, 2);
}
