/* Host generic timer on AArch64: the guest's CNTFRQ and CNTVCT read the host's. */
#include <stdint.h>

uint64_t a32_host_counter_frequency(void);
uint64_t a32_host_virtual_counter(void);

uint64_t a32_host_counter_frequency(void) {
    uint64_t v;
    __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(v));
    return v;
}

uint64_t a32_host_virtual_counter(void) {
    uint64_t v;
    __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(v) : : "memory");
    return v;
}
