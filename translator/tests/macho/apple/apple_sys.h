/* The C interfaces of the programs built for armv7-apple-ios. The Linux build (the
 * reference, run under qemu-arm) takes them from the C library's headers; the iOS build has
 * no SDK: it is compiled freestanding with these declarations, which name what the synthetic
 * libSystem provides, in Darwin's 32-bit ARM layouts. */
#ifndef APPLE_SYS_H
#define APPLE_SYS_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __APPLE__
typedef struct apple_file FILE;
extern FILE *__stdoutp;
#define stdout __stdoutp
/* the cell the stream is kept in */
#define STDOUT_CELL (&__stdoutp)
int printf(const char *fmt, ...);
int fprintf(FILE *f, const char *fmt, ...);
int snprintf(char *buf, size_t n, const char *fmt, ...);
int vsnprintf(char *buf, size_t n, const char *fmt, va_list ap);
int puts(const char *s);
int fputs(const char *s, FILE *f);
size_t fwrite(const void *p, size_t size, size_t n, FILE *f);
size_t fread(void *p, size_t size, size_t n, FILE *f);
FILE *fopen(const char *path, const char *mode);
int fclose(FILE *f);
int fflush(FILE *f);
void *malloc(size_t n);
void free(void *p);
size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
void *memset(void *d, int c, size_t n);
void *memcpy(void *d, const void *s, size_t n);
long strtol(const char *s, char **end, int base);
unsigned long strtoul(const char *s, char **end, int base);
int atoi(const char *s);
int atexit(void (*fn)(void));
void exit(int status) __attribute__((noreturn));
void _exit(int status) __attribute__((noreturn));
int open(const char *path, int flags, ...);
int close(int fd);
long read(int fd, void *buf, size_t n);
long write(int fd, const void *buf, size_t n);
int unlink(const char *path);
int getpid(void);
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_CREAT 0x200
#define O_TRUNC 0x400
typedef struct { long sig; char opaque[40]; } pthread_mutex_t;
typedef struct apple_pthread *pthread_t;
typedef struct { long sig; char opaque[36]; } pthread_attr_t;
#define PTHREAD_MUTEX_INITIALIZER {0x32AAABA7, {0}}
int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg);
int pthread_join(pthread_t t, void **value);
int pthread_mutex_lock(pthread_mutex_t *m);
int pthread_mutex_unlock(pthread_mutex_t *m);
#else
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#define STDOUT_CELL (&stdout)
#endif

/* apple_files.c: files through stdio and the descriptor calls, in a folder; 0 when all
 * went as expected. */
int files_part(const char *folder);
/* A printf-like routine of the program's own, through vsnprintf. */
int say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
