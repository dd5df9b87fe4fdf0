/*
 * File-backed guest mappings: makes the host mapping of each guest mmap (called with
 * the VM lock held), remembers which guest ranges come from which file (private spans,
 * shared maps, file sizes), cuts pages past the end of a file and follows size changes.
 * Guarded by g_vmfile_lock (a mutex, taken inside the VM lock, never the other way).
 */
#ifndef A32_VMFILE_H
#define A32_VMFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define A32_VMFILE_SPANS 1024u
#define A32_VMFILE_SHARED 1024u
#define A32_VMFILE_INODES 512u

/* Flags of a32_vmfile_map_commit. */
#define A32_VMFILE_SHARED_FLAG 0x1u
#define A32_VMFILE_PRIVATE_FLAG 0x2u
#define A32_VMFILE_ANON_FLAG 0x1000u

int a32_vmfile_map_commit(void *host_addr, uint64_t len, uint32_t host_prot, int fd,
                          uint64_t offset, uint32_t flags, int stage, void **out);
int a32_vmfile_check_record(uint32_t start, int shared);
int a32_vmfile_check_replace(uint32_t start, uint32_t end, int shared);
int a32_vmfile_preflight_unmap(uint32_t start, uint32_t end);
int a32_vmfile_unmap_shared(uint32_t start, uint32_t end);
int a32_vmfile_record_shared(uint32_t start, uint32_t end, int fd, uint32_t page_offset);
int a32_vmfile_lookup_shared(uint32_t guest_addr, int *out_fd, uint32_t *out_page_offset);
int a32_vmfile_grow_shared(int fd, uint32_t page_offset, uint64_t new_len);
int a32_vmfile_lookup_private_span(uint32_t start, uint32_t end, int64_t *out_dev,
                                   int64_t *out_ino, uint64_t *out_offset, int *out_fd);
int a32_vmfile_coalesce_private(uint32_t start, uint32_t end);
int a32_vmfile_can_coalesce(uint32_t addr_a, uint32_t addr_b);
int a32_vmfile_populate_if_private(void *host_addr, int fd, uint64_t offset, uint64_t len,
                                   uint32_t flags, uint32_t host_prot);
int a32_vmfile_populate_private(void *host_addr, int fd, uint64_t offset, uint64_t len);
int a32_vmfile_sync_fd(int fd);
int a32_vmfile_sync_path(const char *host_path);
uint64_t a32_vmfile_eof_keep(uint64_t len, uint64_t offset, int64_t size);
void a32_vmfile_promote_range(uint32_t start, uint64_t end, int read, int write);
void a32_vmfile_promote_cow(uint32_t guest_addr, int read, int write);
int a32_vmfile_map_staged(void *host_addr, uint64_t len);
void a32_vmfile_fork_child_reset(void);

/* Tables in use (diagnostics and tests). */
uint32_t a32_vmfile_shared_count(void);
uint32_t a32_vmfile_span_count(void);
/* Test support: forgets every record (closing their descriptors). */
void a32_vmfile_reset_for_tests(void);

#ifdef __cplusplus
}
#endif

#endif
