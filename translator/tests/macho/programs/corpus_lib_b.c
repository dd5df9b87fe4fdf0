/* Second library of the corpus: an initializer that runs before the program's main. */
#include "corpus.h"

static int ready;

__attribute__((constructor)) static void lib_b_init(void) { ready = lib_a_twice(1) + 100; }

int lib_b_initialised(void) { return ready; }
