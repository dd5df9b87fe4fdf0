/* File I/O: write, seek, read, stat, a shared file mapping kept coherent with read and
 * write calls, truncation and unlinking. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char *what) {
    printf("FAIL %s\n", what);
    return 1;
}

int main(void) {
    char path[] = "/tmp/a32-sys-fileio-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return fail("mkstemp");
    const char text[] = "0123456789abcdef";
    if (write(fd, text, 16) != 16) return fail("write");
    if (lseek(fd, 4, SEEK_SET) != 4) return fail("lseek");
    char buf[32] = {0};
    if (read(fd, buf, 4) != 4 || memcmp(buf, "4567", 4) != 0) return fail("read");
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != 16 || !S_ISREG(st.st_mode)) return fail("fstat");
    printf("size=%lld mode=%o\n", (long long)st.st_size, (unsigned)(st.st_mode & 0777));
    if (ftruncate(fd, 8192) != 0) return fail("ftruncate");
    char *m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return fail("mmap");
    printf("mapped=%.16s\n", m);
    memcpy(m + 4096, "via-mapping", 11);
    if (msync(m, 8192, MS_SYNC) != 0) return fail("msync");
    if (pread(fd, buf, 11, 4096) != 11 || memcmp(buf, "via-mapping", 11) != 0) return fail("pread");
    if (pwrite(fd, "WRITE", 5, 0) != 5) return fail("pwrite");
    printf("mapping sees write: %.5s\n", m);
    munmap(m, 8192);
    char *p = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 4096);
    if (p == MAP_FAILED) return fail("mmap private");
    printf("private=%.11s\n", p);
    munmap(p, 4096);
    close(fd);
    if (stat(path, &st) != 0 || st.st_size != 8192) return fail("stat");
    if (unlink(path) != 0) return fail("unlink");
    if (access(path, F_OK) == 0) return fail("still there");
    FILE *f = fopen("/dev/null", "w");
    if (!f || fputs("x", f) < 0) return fail("/dev/null");
    fclose(f);
    puts("fileio ok");
    return 0;
}
