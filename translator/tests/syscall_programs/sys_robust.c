/* A robust mutex whose owner thread exits while holding it: the next locker gets
 * EOWNERDEAD, makes the mutex consistent and can lock it again. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t robust;

static void *lock_and_die(void *arg) {
    (void)arg;
    pthread_mutex_lock(&robust);
    return NULL;
}

int main(void) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&robust, &a);
    pthread_t d;
    pthread_create(&d, NULL, lock_and_die, NULL);
    pthread_join(d, NULL);
    int r = pthread_mutex_lock(&robust);
    printf("robust lock after owner died: %s\n", r == EOWNERDEAD ? "EOWNERDEAD" : "other");
    if (r == EOWNERDEAD) pthread_mutex_consistent(&robust);
    pthread_mutex_unlock(&robust);
    printf("relock=%d\n", pthread_mutex_lock(&robust));
    pthread_mutex_unlock(&robust);
    return r == EOWNERDEAD ? 0 : 1;
}
