#include "server/net-guard.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <unordered_map>

#include "chan/deferred.h"
#include "runtime/check.h"

struct net_guard_queue {
    std::string addr;
    std::deque<net_guard_turn *> waiting; // the head first
    int timer;                            // the head's wait, -1 when none
    bool serving;                         // an answer is being answered: the next turn is set after it
};

namespace {

struct failures {
    unsigned count;
    long last; // monotonic seconds
};

std::unordered_map<std::string, failures> table;
// Only addresses with answers waiting (or being answered) have a queue.
std::unordered_map<std::string, net_guard_queue> queues;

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

// The wait after count wrong answers in a row.
unsigned delay_after(unsigned count)
{
    if (count == 0)
        return 0;
    unsigned delay = NET_GUARD_FIRST_DELAY_MS;
    for (unsigned i = 1; i < count && delay < NET_GUARD_MAX_DELAY_MS; i++)
        delay *= 2;
    return std::min(delay, NET_GUARD_MAX_DELAY_MS);
}

// Takes the head out of the queue and lets its owner answer it.
void serve_head(net_guard_queue *q, bool judge)
{
    net_guard_turn *t = q->waiting.front();
    q->waiting.pop_front();
    t->queue = nullptr;
    q->serving = true;
    t->turn_came(t, judge);
    q->serving = false;
}

void turn_due(int, void *arg);

// The head's wait: the address's delay from now. false when it cannot be
// timed.
bool start_wait(net_guard_queue *q)
{
    const unsigned ms = net_guard_delay_ms(q->addr);
    q->timer = deferred_run(turn_due, {time_t(ms / 1000), suseconds_t(ms % 1000) * 1000}, q);
    return q->timer != -1;
}

// The next head's turn begins; an empty queue goes away. A wait that cannot
// be timed is not skipped: the head is answered unjudged.
void begin_turn(net_guard_queue *q)
{
    while (q->timer == -1 && !q->serving) {
        if (q->waiting.empty()) {
            const std::string key = q->addr;
            queues.erase(key);
            return;
        }
        if (!start_wait(q))
            serve_head(q, false);
    }
}

void turn_due(int, void *arg)
{
    auto *q = static_cast<net_guard_queue *>(arg);
    q->timer = -1;
    serve_head(q, true);
    begin_turn(q);
}

} // namespace

net_guard_entry net_guard_enter(const std::string &addr, net_guard_turn *turn)
{
    RT_CHECK(turn->queue == nullptr);
    auto it = queues.find(addr);
    if (it == queues.end()) {
        if (net_guard_delay_ms(addr) == 0)
            return net_guard_entry::judge_now;
        it = queues.emplace(addr, net_guard_queue{addr, {}, -1, false}).first;
        if (!start_wait(&it->second)) {
            queues.erase(it);
            return net_guard_entry::untimed;
        }
    }
    // A queue that holds answers is being served or has its head's wait
    // running: this one waits behind them.
    it->second.waiting.push_back(turn);
    turn->queue = &it->second;
    return net_guard_entry::waiting;
}

void net_guard_leave(net_guard_turn *turn)
{
    net_guard_queue *q = turn->queue;
    if (!q)
        return;
    const bool head = q->waiting.front() == turn;
    q->waiting.erase(std::find(q->waiting.begin(), q->waiting.end(), turn));
    turn->queue = nullptr;
    if (head && q->timer != -1) {
        deferred_cancel(q->timer);
        q->timer = -1;
    }
    begin_turn(q);
}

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
    return delay_after(f.count);
}

void net_guard_success(const std::string &addr)
{
    table.erase(addr);
}

unsigned net_guard_delay_ms(const std::string &addr)
{
    const auto it = table.find(addr);
    if (it == table.end() || net_guard_now_s() - it->second.last > NET_GUARD_FORGET_S)
        return 0;
    return delay_after(it->second.count);
}

void net_guard_reset(void)
{
    table.clear();
}
