/* orvex-native-arm-worker: the ARM32 guest runner. */
#include "a32_startup.h"

int main(int argc, char **argv) { return a32_worker_main(argc, argv); }
