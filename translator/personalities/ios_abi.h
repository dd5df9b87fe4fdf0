/*
 * The Darwin ABI of iOS guests against this host's: every number and record that crosses
 * the boundary between a guest BSD call and the host call serving it. A Linux host keeps
 * its tables in platform/ios_abi_linux.c; a Darwin host shares the guest's values
 * (platform/ios_abi_darwin.c passes them through).
 *
 * Guest values are Darwin's; host values are this host's own <fcntl.h>, <sys/socket.h>
 * and friends. Conversions that can fail return -1 (or a negative Darwin error number
 * where that says so) and never touch memory beyond the sizes given.
 */
#ifndef IOS_ABI_H
#define IOS_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Darwin numbers the personality names itself. */
#define IOS_DARWIN_AT_FDCWD (-2)
#define IOS_DARWIN_AT_EACCESS 0x10u
#define IOS_DARWIN_AT_SYMLINK_NOFOLLOW 0x20u
#define IOS_DARWIN_AT_SYMLINK_FOLLOW 0x40u
#define IOS_DARWIN_AT_REMOVEDIR 0x80u
#define IOS_DARWIN_OPEN_MASK 0x1100f0fu
#define IOS_DARWIN_AF_UNIX 1
#define IOS_DARWIN_AF_INET 2
#define IOS_DARWIN_AF_INET6 30
#define IOS_DARWIN_SOL_SOCKET 0xffff
#define IOS_DARWIN_SCM_RIGHTS 1
#define IOS_DARWIN_MSG_CTRUNC 0x20u
#define IOS_DARWIN_RLIM_INFINITY 0x7fffffffffffffffull
#define IOS_DARWIN_NSIG 32

/* Error numbers: host errno to Darwin (22 for a non-positive value) and back (0 for a
 * non-positive value). */
int a32_ios_host_to_darwin_errno(int err);
int ios_abi_errno_to_host(int darwin_err);

/* open(2) flags after the guest mask; F_GETFL / F_SETFL status bits (0xf on the guest). */
int ios_abi_open_flags(uint32_t darwin_flags);
uint32_t ios_abi_open_flags_to_darwin(int host_flags);
int ios_abi_fl_to_host(uint32_t darwin_fl);
uint32_t ios_abi_fl_to_darwin(int host_fl);

/* *at calls: the directory descriptor (AT_FDCWD) and the flags of each call, already
 * masked to the bits that call serves. */
int ios_abi_at_fd(uint32_t darwin_fd);
int ios_abi_at_flags(uint32_t darwin_flags);

/* fcntl commands other than F_GETPATH (handled by the caller): the host command, or -1. */
int ios_abi_fcntl_cmd(uint32_t darwin_cmd);
/* The five ioctl requests: the host request, or 0 for one not served. */
unsigned long ios_abi_ioctl_request(uint32_t darwin_request);
/* pathconf names: the host name, or -1. */
int ios_abi_pathconf_name(uint32_t darwin_name);
/* Resource limits: the host resource (or -1) and the limit values both ways. */
int ios_abi_rlimit_resource(uint32_t darwin_resource);
uint64_t ios_abi_rlim_to_darwin(uint64_t host_value);
uint64_t ios_abi_rlim_to_host(uint64_t darwin_value);
/* Signal numbers (0 for one the other side lacks) and a wait status with its signal
 * numbers rewritten. */
int ios_abi_signal_to_darwin(int host_sig);
int ios_abi_signal_to_host(int darwin_sig);
uint32_t ios_abi_wait_status(int host_status);
/* The signal information code of a host signal (host number and code) as Darwin says it. */
int ios_abi_si_code_to_darwin(int host_sig, int host_code);

/* The 72-byte usage record (times, then fourteen 32-bit counters) of a host struct
 * rusage; Darwin counts ru_maxrss in bytes. */
void ios_abi_rusage(uint8_t out[72], const void *host_rusage);

/* poll(2) event bits. */
uint16_t ios_abi_poll_events_to_host(uint16_t darwin_events);
uint16_t ios_abi_poll_events_to_darwin(uint16_t host_events);

/* msync flags (MS_ASYNC, MS_INVALIDATE, MS_SYNC after the guest mask 0x13). */
int ios_abi_msync_flags(uint32_t darwin_flags);

/* File status as both sides fill it in, the host's answer gathered in one record. */
typedef struct ios_host_stat {
    uint64_t dev, ino, rdev, size, blocks;
    uint32_t mode, nlink, uid, gid, blksize, flags, gen;
    int64_t atime, mtime, ctime, btime;
    uint32_t atime_ns, mtime_ns, ctime_ns, btime_ns;
} ios_host_stat;

/* The host path of an open descriptor, and of the running translator: 0, or -1 with
 * errno (ENAMETOOLONG when it does not fit). */
int ios_abi_fd_path(int fd, char *out, size_t cap);
int ios_abi_self_path(char *out, size_t cap);
/* A name by which the host reaches the object open on fd (name NULL), or the entry name in
 * the directory open on fd, through the descriptor rather than a path the host looks up
 * again: 0, or -1 when it does not fit. */
int ios_abi_fd_name(int fd, const char *name, char *out, size_t cap);

/* A device number in Darwin's encoding (major in the top byte, minor below). */
uint64_t ios_abi_dev(uint32_t major_no, uint32_t minor_no);

/* stat, lstat, fstat and fstatat on the host: 0, or -1 with errno. path NULL: fd alone;
 * else fstatat(fd, path, flags) with host AT_* flags. Birth time 0 where not known. */
int ios_abi_stat(int fd, const char *path, int host_at_flags, ios_host_stat *out);

#define IOS_STATFS64_SIZE 2168u
/* The 2168-byte file-system record of a path (fd ignored) or of a descriptor (path
 * NULL): 0, or -1 with errno. */
int ios_abi_statfs64(const char *path, int fd, uint8_t out[IOS_STATFS64_SIZE]);

/* Address families and socket-level options: the host value, or -1 when not served. */
int ios_abi_family_to_host(int darwin_family);
int ios_abi_family_to_darwin(int host_family);
int ios_abi_sockopt_level(int darwin_level);
int ios_abi_sockopt_name(int darwin_level, int darwin_name);
/* MSG_* bits of the guest mask 0x800ff to the host and the host's returned flags back. */
int ios_abi_msg_flags_to_host(uint32_t darwin_flags);
uint32_t ios_abi_msg_flags_to_darwin(int host_flags);

/* A guest socket address (byte 0 length, byte 1 family, then the family's bytes; len
 * bytes given) into a host one of at most host_cap bytes: the host length, or -1. The
 * family must have been checked. */
int ios_abi_sockaddr_to_host(const uint8_t *guest, uint32_t len, void *host, size_t host_cap);
/* A host address of host_len bytes into its guest form (at most 128 bytes): the guest
 * length (0 for host_len 0), or -1 for a length the guest cannot take. */
int ios_abi_sockaddr_to_guest(const void *host, size_t host_len, uint8_t out[128]);

/* Control messages. To the host: guest records (at most 256 bytes) copied in order while
 * each is whole (length at least the header, inside the area); the host length, or -1
 * when a record's level and type have no counterpart on the host (the send is refused).
 * To the guest: host records copied while they fit into guest_cap; those that do not, and
 * every record after them, are dropped with *truncated set; records without a Darwin
 * counterpart are left out; the descriptors that dropped rights records carried are
 * closed on the host; the guest length. */
long ios_abi_cmsg_to_host(const uint8_t *guest, uint32_t guest_len, uint8_t *host, size_t host_cap);
uint32_t ios_abi_cmsg_to_guest(const uint8_t *host, size_t host_len, uint8_t *guest, uint32_t guest_cap,
                               int *truncated);
/* Host control room for a guest area of the given length. */
size_t ios_abi_cmsg_host_room(uint32_t guest_len);

#ifdef __cplusplus
}
#endif

#endif
