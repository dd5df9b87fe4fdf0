/* orvex-native-arm-worker: the ARM32 guest runner, with the foreign program personalities'
 * table installed before start-up. */
#include "a32_personality.h"
#include "a32_startup.h"

int main(int argc, char **argv) {
    a32_personalities_install();
    return a32_worker_main(argc, argv);
}
