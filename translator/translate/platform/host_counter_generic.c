/* Host counter where no generic timer is readable: the monotonic clock in nanoseconds
 * behind a 1 GHz frequency. */
#include <stdint.h>
#include <time.h>

uint64_t a32_host_counter_frequency(void);
uint64_t a32_host_virtual_counter(void);

uint64_t a32_host_counter_frequency(void) { return 1000000000u; }

uint64_t a32_host_virtual_counter(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}
