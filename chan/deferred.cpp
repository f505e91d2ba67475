/*
 * Keeps one-shot timed callbacks on an unsorted doubly linked list headed by g_head, each with a
 * unique id, a due time read from a replaceable clock and a creation sequence number. deferred_run
 * allocates an action and links it at the head. Cancel and reset find an action by linear search,
 * next_timeout scans for the earliest due time, and dispatch runs and frees the actions that are
 * due. All state is file-global with no locking.
 */
#include "chan/deferred.h"

#include <climits>
#include <cstdlib>
#include <ctime>

namespace {

// Each node's prev_next points at whichever pointer refers to it (g_head or the previous node's
// next), so unlinking needs no walk.
deferred_action *g_head = nullptr;
int g_last_id = 0;
unsigned long long g_seq = 0; // creation order of actions

int monotonic_now(struct timeval *now)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

deferred_clock_fn g_clock = monotonic_now;

void add_delay(struct timeval *due, const struct timeval &now, const struct timeval &delay)
{
    due->tv_sec = now.tv_sec + delay.tv_sec;
    due->tv_usec = now.tv_usec + delay.tv_usec;
    // The caller's microseconds may exceed one second (by any amount);
    // normalise fully so a due time never holds 1000000 microseconds or more.
    due->tv_sec += due->tv_usec / 1000000;
    // Example: now {5, 900000} plus delay {0, 2300000} gives 3200000 microseconds, so the result
    // is {8, 200000}; a negative sum such as -200000 becomes {sec - 1, 800000}.
    due->tv_usec %= 1000000;
    if (due->tv_usec < 0) {
        due->tv_usec += 1000000;
        due->tv_sec--;
    }
}

bool not_later(const struct timeval &a, const struct timeval &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec <= b.tv_usec);
}

deferred_action *find(int id)
{
    for (deferred_action *a = g_head; a; a = a->next)
        if (a->id == id)
            return a;
    return nullptr;
}

void unlink_action(deferred_action *a)
{
    *a->prev_next = a->next;
    if (a->next)
        a->next->prev_next = a->prev_next;
    a->next = nullptr;
    a->prev_next = nullptr;
}

void insert_head(deferred_action *a)
{
    a->next = g_head;
    if (g_head)
        g_head->prev_next = &a->next;
    g_head = a;
    a->prev_next = &g_head;
}

int next_id(int id)
{
    // Wraps from INT_MAX to 0, so ids stay non-negative.
    return id == INT_MAX ? 0 : id + 1;
}

} // namespace

int deferred_run(deferred_fn cb, struct timeval delay, void *arg)
{
    int candidate = next_id(g_last_id);
    // Probes forward from the last id, skipping ids still pending, and fails once the probe comes
    // back round to g_last_id.
    while (find(candidate)) {
        candidate = next_id(candidate);
        if (candidate == g_last_id)
            return -1;
    }
    struct timeval now;
    if (g_clock(&now) != 0)
        return -1;
    auto *a = static_cast<deferred_action *>(calloc(1, sizeof(deferred_action)));
    if (!a)
        return -1;
    a->id = candidate;
    a->cb = cb;
    a->arg = arg;
    // Lets deferred_dispatch tell apart the actions that existed when it began.
    a->seq = g_seq++;
    add_delay(&a->due, now, delay);
    insert_head(a);
    g_last_id = candidate;
    return candidate;
}

int deferred_cancel(int id)
{
    deferred_action *a = find(id);
    if (!a)
        return -1;
    unlink_action(a);
    free(a);
    return 0;
}

int deferred_reset_delay(int id, struct timeval delay)
{
    deferred_action *a = find(id);
    if (!a)
        return -1;
    struct timeval now;
    if (g_clock(&now) != 0) {
        unlink_action(a);
        free(a);
        return -1;
    }
    add_delay(&a->due, now, delay);
    return 0;
}

int deferred_next_timeout(struct timeval *out)
{
    if (!g_head)
        return 0;
    struct timeval now;
    if (g_clock(&now) != 0)
        return -1;
    const deferred_action *earliest = g_head;
    for (const deferred_action *a = g_head->next; a; a = a->next)
        if (!not_later(earliest->due, a->due))
            earliest = a;
    if (not_later(earliest->due, now)) {
        out->tv_sec = 0;
        out->tv_usec = 0;
    } else {
        out->tv_sec = earliest->due.tv_sec - now.tv_sec;
        // Borrow example: due {10, 100000} minus now {9, 900000} gives {1, -800000}, which becomes
        // {0, 200000}.
        out->tv_usec = earliest->due.tv_usec - now.tv_usec;
        if (out->tv_usec < 0) {
            out->tv_usec += 1000000;
            out->tv_sec--;
        }
    }
    return 1;
}

int deferred_dispatch(void)
{
    struct timeval now;
    if (g_clock(&now) != 0)
        return -1;
    // Only actions that were pending when the dispatch began may run: those
    // that callbacks add now wait for the next dispatch, even with a zero
    // delay. After each callback the walk starts again from the head, so an
    // action that a callback cancelled (and freed) is never touched.
    const unsigned long long limit = g_seq;
    for (;;) {
        deferred_action *a = g_head;
        // Skips the actions created after the dispatch began and those not yet due.
        while (a && (a->seq >= limit || !not_later(a->due, now)))
            a = a->next;
        if (!a)
            break;
        // Unlinked before the callback, so if the callback cancels or resets its own id, it finds
        // nothing and gets -1.
        unlink_action(a);
        a->cb(a->id, a->arg);
        free(a);
    }
    return 0;
}

void deferred_set_clock(deferred_clock_fn clock)
{
    // NULL restores monotonic_now.
    g_clock = clock ? clock : monotonic_now;
}

void deferred_reset_all(int last_id)
{
    while (g_head) {
        deferred_action *a = g_head;
        unlink_action(a);
        free(a);
    }
    // The next deferred_run starts probing from the id after last_id.
    g_last_id = last_id;
}

void deferred_set_last_id(int last_id)
{
    g_last_id = last_id;
}
