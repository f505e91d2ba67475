// Deferred actions: one-shot timers of the server daemon's main thread.
// A callback runs once its delay has passed, inside deferred_dispatch().
// Time is measured on the monotonic clock, so changing the wall clock
// neither fires nor stalls pending actions.
#pragma once

#include <sys/time.h>

using deferred_fn = void (*)(int id, void *arg);

struct deferred_action {
    int id;
    deferred_action *next;
    deferred_action **prev_next;
    deferred_fn cb;
    struct timeval due; // monotonic clock, tv_usec in 0..999999
    void *arg;
    unsigned long long seq; // creation order
};

// Schedules cb(id, arg) at now + delay. Returns the new id (>= 0), or -1 when
// memory runs out, the clock cannot be read or no id is free.
int deferred_run(deferred_fn cb, struct timeval delay, void *arg);
// Removes a pending action without running it. 0, or -1 when none has that id.
int deferred_cancel(int id);
// The action now falls due at now + delay. 0, or -1 when none has that id
// (or the clock failed; the action is then removed).
int deferred_reset_delay(int id, struct timeval delay);
// 0 with *out untouched when nothing is pending; -1 when the clock fails;
// otherwise *out := time left until the earliest action ({0,0} if passed), 1.
int deferred_next_timeout(struct timeval *out);
// Runs every due action. 0, or -1 when the clock cannot be read.
int deferred_dispatch(void);

// Test support: the clock the module reads (monotonic by default). Passing
// NULL restores the real clock. Returns 0 on success, -1 on failure.
using deferred_clock_fn = int (*)(struct timeval *now);
void deferred_set_clock(deferred_clock_fn clock);
// Test support: forgets every pending action (frees them) and resets the id
// counter to last_id.
void deferred_reset_all(int last_id);
// Test support: sets the last id given out, keeping pending actions.
void deferred_set_last_id(int last_id);
