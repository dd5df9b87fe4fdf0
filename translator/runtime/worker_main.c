/* orvex-native-arm-worker entry point. Start-up (options, guest loading and the run)
 * is not built yet: say so and fail, so that no caller mistakes this for a guest run. */
#include <stdio.h>

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    fputs("tarvo: start-up not available yet\n", stderr);
    return 1;
}
