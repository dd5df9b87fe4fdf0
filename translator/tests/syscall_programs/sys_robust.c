/* A robust mutex whose owner thread exits while holding it: a thread already waiting for
 * it (or arriving later) gets EOWNERDEAD, makes it consistent, and the mutex works again. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static pthread_mutex_t robust;
static int held[2], go[2];
static int waiter_result = -1;

static void *owner(void *arg) {
    (void)arg;
    char c = 1;
    pthread_mutex_lock(&robust);
    if (write(held[1], &c, 1) != 1) return NULL;
    if (read(go[0], &c, 1) != 1) return NULL;
    return NULL; /* exits holding the robust mutex */
}

static void *waiter(void *arg) {
    (void)arg;
    waiter_result = pthread_mutex_lock(&robust);
    if (waiter_result == EOWNERDEAD) pthread_mutex_consistent(&robust);
    pthread_mutex_unlock(&robust);
    return NULL;
}

int main(void) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&robust, &a);
    if (pipe(held) != 0 || pipe(go) != 0) return 1;
    pthread_t o, w;
    pthread_create(&o, NULL, owner, NULL);
    char c;
    if (read(held[0], &c, 1) != 1) return 1;
    pthread_create(&w, NULL, waiter, NULL);
    usleep(20000); /* most often the waiter is asleep on the lock by now; either way works */
    if (write(go[1], &c, 1) != 1) return 1;
    pthread_join(o, NULL);
    pthread_join(w, NULL);
    printf("waiter after owner died: %s\n", waiter_result == EOWNERDEAD ? "EOWNERDEAD" : "other");
    printf("relock=%d\n", pthread_mutex_lock(&robust));
    pthread_mutex_unlock(&robust);
    return waiter_result == EOWNERDEAD ? 0 : 1;
}
