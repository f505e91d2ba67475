#include "server/net-guard.h"

#include <ctime>
#include <unordered_map>

namespace {

struct failures {
    unsigned count;
    long last; // monotonic seconds
};

std::unordered_map<std::string, failures> table;

// Keeps the table bounded: stale records first, then the oldest.
void make_room(long now)
{
    if (table.size() < NET_GUARD_MAX_ADDRESSES)
        return;
    for (auto it = table.begin(); it != table.end();)
        it = now - it->second.last > NET_GUARD_FORGET_S ? table.erase(it) : std::next(it);
    while (table.size() >= NET_GUARD_MAX_ADDRESSES) {
        auto oldest = table.begin();
        for (auto it = table.begin(); it != table.end(); ++it)
            if (it->second.last < oldest->second.last)
                oldest = it;
        table.erase(oldest);
    }
}

} // namespace

long net_guard_now_s(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec);
}

unsigned net_guard_failure(const std::string &addr)
{
    const long now = net_guard_now_s();
    auto it = table.find(addr);
    if (it != table.end() && now - it->second.last > NET_GUARD_FORGET_S)
        it->second.count = 0;
    if (it == table.end()) {
        make_room(now);
        it = table.emplace(addr, failures{0, now}).first;
    }
    failures &f = it->second;
    f.last = now;
    if (f.count < 32)
        f.count++;
    unsigned delay = NET_GUARD_FIRST_DELAY_MS;
    for (unsigned i = 1; i < f.count && delay < NET_GUARD_MAX_DELAY_MS; i++)
        delay *= 2;
    return delay < NET_GUARD_MAX_DELAY_MS ? delay : NET_GUARD_MAX_DELAY_MS;
}

void net_guard_success(const std::string &addr)
{
    table.erase(addr);
}

void net_guard_reset(void)
{
    table.clear();
}
