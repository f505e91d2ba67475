/* Preloaded in front of umockdev's preload library in every program that
 * usbemu runs.
 *
 * umockdev's preload blocks every signal around its path redirection and
 * keeps the mask it replaced in one variable shared by all threads, written
 * before its lock is taken. Two threads of the program under test that enter
 * it at once can swap masks: a thread that had SIGTERM blocked hands its mask
 * to the main thread, which then never sees SIGTERM again. This shim keeps
 * the replaced mask per thread for exactly that pattern ("block all, save the
 * old mask at P", later "restore the mask stored at P"); every other call
 * goes straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>

typedef int (*sigmask_fn)(int, const sigset_t *, sigset_t *);

enum { DEPTH = 8 };
static __thread sigset_t saved[DEPTH];
static __thread const sigset_t *saved_at[DEPTH];
static __thread int depth;

static int blocks_everything(const sigset_t *set)
{
    sigset_t full;
    sigfillset(&full);
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&full, sig) == 1 && sigismember(set, sig) != 1)
            return 0;
    return 1;
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old)
{
    static sigmask_fn real;
    if (!real)
        real = (sigmask_fn)dlsym(RTLD_NEXT, "pthread_sigmask");
    if (how == SIG_SETMASK && set && old && depth < DEPTH && blocks_everything(set)) {
        int r = real(how, set, &saved[depth]);
        if (r == 0) {
            memcpy(old, &saved[depth], sizeof *old);
            saved_at[depth++] = old;
        }
        return r;
    }
    if (how == SIG_SETMASK && set && !old && depth > 0 && set == saved_at[depth - 1]) {
        depth--;
        return real(how, &saved[depth], NULL);
    }
    return real(how, set, old);
}
