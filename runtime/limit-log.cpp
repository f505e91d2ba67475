// Warnings at most once a second per kind.
#include "runtime/limit-log.h"

#include <ctime>

bool limit_log_allow(limit_log *l, unsigned *dropped)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const long now = long(ts.tv_sec) + 1; // 0 stays "never"
    if (l->last == now) {
        l->dropped++;
        return false;
    }
    l->last = now;
    *dropped = l->dropped;
    l->dropped = 0;
    return true;
}
