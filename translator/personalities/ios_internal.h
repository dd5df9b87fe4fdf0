/* Shared by the iOS personality's files: Mach-O numbers and byte readers. */
#ifndef IOS_INTERNAL_H
#define IOS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "a32_ios.h"

#define IOS_MH_MAGIC 0xfeedfaceu
#define IOS_FAT_MAGIC 0xcafebabeu
#define IOS_FAT_MAX_ARCHS 32u
#define IOS_CPU_ARM 12u
#define IOS_MH_EXECUTE 2u
#define IOS_MH_DYLIB 6u
#define IOS_MH_DYLINKER 7u
#define IOS_MH_PIE 0x200000u
#define IOS_MAX_NCMDS 512u
#define IOS_MAX_SIZEOFCMDS 0x40000u
#define IOS_MAX_SYMBOLS 22369621u
#define IOS_NAME_MAX 511u

#define IOS_LC_SEGMENT 0x1u
#define IOS_LC_SYMTAB 0x2u
#define IOS_LC_UNIXTHREAD 0x5u
#define IOS_LC_DYSYMTAB 0xbu
#define IOS_LC_LOAD_DYLIB 0xcu
#define IOS_LC_ID_DYLIB 0xdu
#define IOS_LC_LOAD_DYLINKER 0xeu
#define IOS_LC_LAZY_LOAD_DYLIB 0x20u
#define IOS_LC_ENCRYPTION_INFO 0x21u
#define IOS_LC_DYLD_INFO 0x22u
#define IOS_LC_FUNCTION_STARTS 0x26u
#define IOS_LC_LOAD_WEAK_DYLIB 0x80000018u
#define IOS_LC_RPATH 0x8000001cu
#define IOS_LC_REEXPORT_DYLIB 0x8000001fu
#define IOS_LC_DYLD_INFO_ONLY 0x80000022u
#define IOS_LC_LOAD_UPWARD_DYLIB 0x80000023u
#define IOS_LC_MAIN 0x80000028u

static inline uint32_t ios_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint16_t ios_le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static inline uint64_t ios_le64(const uint8_t *p) {
    return (uint64_t)ios_le32(p) | (uint64_t)ios_le32(p + 4) << 32;
}
static inline uint32_t ios_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

/* One unsigned LEB128 number of at most 10 bytes (see a32_ios_rd_uleb); inline for the
 * trie walk and the opcode streams. */
static inline int ios_uleb(const uint8_t *p, size_t n, size_t *pos, uint64_t *out) {
    uint64_t v = 0;
    size_t i = *pos;
    for (unsigned k = 0; k < 10 && i < n; k++) {
        uint8_t b = p[i++];
        if (k == 9 && (b & 0x80)) return 0;
        v |= (uint64_t)(b & 0x7f) << (7 * k);
        if (!(b & 0x80)) {
            *pos = i;
            *out = v;
            return 1;
        }
    }
    return 0;
}

/* Prints fmt with the path as its one %s; returns -1. */
int ios_fail_msg(const char *fmt, const char *path);
void ios_copy_str(char *out, size_t cap, const char *s, size_t len);
int ios_seg_is_pagezero(const uint8_t *seg);
int ios_va_in_exec_seg(const ios_image *img, uint32_t addr);
/* Magic and CPU of the header at the offset; the filetype out. 0 or -1. */
int ios_peek_header(int fd, uint64_t off, uint32_t *filetype);
/* The header and load commands of an image again (for sections). NULL on a bad table. */
uint8_t *ios_reread_commands(const ios_image *img, uint32_t *ncmds, uint32_t *sizeofcmds);

#endif
