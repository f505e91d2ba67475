#include "server/net-guard.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

#include "chan/deferred.h"
#include "runtime/check.h"

struct net_guard_queue {
    std::string addr;
    net_guard_target counted_as;          // the record it belongs to
    std::deque<net_guard_turn *> waiting; // the head first
    int timer;                            // the head's wait, -1 when none
    bool serving;                         // an answer is being answered: the next turn is set after it
};

namespace {

// The count of one password (or of the shared NET_GUARD_OTHER_PASSWORDS) of
// an address.
struct record {
    uint32_t low;          // the target, in two parts
    uint8_t high;
    uint8_t count;         // wrong answers as of `last`
    long long last;        // the last wrong answer, ms
    net_guard_queue *queue; // owned; nullptr when nothing waits

    static record made(net_guard_target t) { return {uint32_t(t), uint8_t(t >> 32), 0, 0, nullptr}; }
    net_guard_target target() const { return net_guard_target(high) << 32 | low; }
};

struct address;
using table_type = std::unordered_map<std::string, address>;
using entry = table_type::value_type;
// Addresses without an answer waiting, by the time their counts are all
// forgotten: the front is pushed out first.
using order_type = std::multimap<long long, entry *>;

struct address {
    std::vector<record> records; // at most NET_GUARD_OWN_TARGETS own ones and the shared one
    unsigned queues = 0;         // records with answers waiting
    bool ordered = false;        // in `order` (exactly when queues == 0)
    order_type::iterator place;
};

table_type table;
order_type order;
net_guard_clock_fn clock_fn;

long long now_ms()
{
    return clock_fn ? clock_fn() : net_guard_now_ms();
}

// The count left at `now`: one wrong answer forgotten per NET_GUARD_FADE_MS
// since the last.
unsigned count_at(const record &r, long long now)
{
    if (r.count == 0)
        return 0;
    const long long faded = now > r.last ? (now - r.last) / NET_GUARD_FADE_MS : 0;
    return faded >= r.count ? 0 : r.count - unsigned(faded);
}

bool live(const record &r, long long now)
{
    return r.queue || count_at(r, now) > 0;
}

// The wait after `count` wrong answers.
unsigned delay_after(unsigned count)
{
    if (count == 0)
        return 0;
    unsigned delay = NET_GUARD_FIRST_DELAY_MS;
    for (unsigned i = 1; i < count && delay < NET_GUARD_MAX_DELAY_MS; i++)
        delay *= 2;
    return std::min(delay, NET_GUARD_MAX_DELAY_MS);
}

// When every count of the address is forgotten: its place in the order
// (the smaller, the smaller its delays).
long long forgotten_at(const address &a)
{
    long long t = 0;
    for (const record &r : a.records)
        if (r.count)
            t = std::max(t, r.last + (long long)r.count * NET_GUARD_FADE_MS);
    return t;
}

void erase_address(entry *e)
{
    if (e->second.ordered)
        order.erase(e->second.place);
    table.erase(table.find(e->first));
}

// Keeps the order to NET_GUARD_MAX_ADDRESSES: the front goes first.
void make_room()
{
    while (order.size() >= NET_GUARD_MAX_ADDRESSES)
        erase_address(order.begin()->second);
}

// Puts the address at its place in the order (none while an answer waits)
// or drops it when nothing of it is left.
void settle(entry *e, long long now)
{
    address &a = e->second;
    if (a.ordered) {
        order.erase(a.place);
        a.ordered = false;
    }
    if (a.queues)
        return;
    if (std::none_of(a.records.begin(), a.records.end(), [now](const record &r) { return live(r, now); })) {
        table.erase(table.find(e->first));
        return;
    }
    make_room();
    a.place = order.emplace(forgotten_at(a), e);
    a.ordered = true;
}

// Forgets a few addresses whose counts are all gone (each address is
// ordered once per change, so this keeps pace).
void drop_forgotten(long long now)
{
    for (int i = 0; i < 64 && !order.empty() && order.begin()->first <= now; i++)
        erase_address(order.begin()->second);
}

record *find_record(address &a, net_guard_target target)
{
    for (record &r : a.records)
        if (r.target() == target)
            return &r;
    return nullptr;
}

// A new record of the address (its vector grows by one: most addresses
// have a single record).
record *add_record(address &a, net_guard_target target)
{
    a.records.reserve(a.records.size() + 1);
    a.records.push_back(record::made(target));
    return &a.records.back();
}

record *shared_record(address &a, bool create)
{
    record *r = find_record(a, NET_GUARD_OTHER_PASSWORDS);
    return !r && create ? add_record(a, NET_GUARD_OTHER_PASSWORDS) : r;
}

// The record that counts the answers for target: its own (made when create
// and one of the address's own places is free), else the shared one. While
// the shared count lasts, no password moves from it to a place of its own
// (that would start it over). *counted_as names it; nullptr when it is not
// there (no count).
record *record_for(address &a, net_guard_target target, long long now, bool create,
                   net_guard_target *counted_as)
{
    if (target == NET_GUARD_OTHER_PASSWORDS) {
        *counted_as = target;
        return shared_record(a, create);
    }
    record *mine = nullptr, *spare = nullptr;
    unsigned own = 0;
    for (record &r : a.records) {
        if (r.target() == NET_GUARD_OTHER_PASSWORDS)
            continue;
        if (live(r, now)) {
            own++;
            if (r.target() == target)
                mine = &r;
        } else if (!spare || r.target() == target) {
            spare = &r;
        }
    }
    if (mine) {
        *counted_as = target;
        return mine;
    }
    record *shared = find_record(a, NET_GUARD_OTHER_PASSWORDS);
    if (own < NET_GUARD_OWN_TARGETS && !(shared && live(*shared, now))) {
        *counted_as = target;
        if (!create)
            return nullptr;
        if (spare) {
            *spare = record::made(target);
            return spare;
        }
        return add_record(a, target);
    }
    *counted_as = NET_GUARD_OTHER_PASSWORDS;
    return !shared && create ? add_record(a, NET_GUARD_OTHER_PASSWORDS) : shared;
}

record *queue_record(net_guard_queue *q, entry **e)
{
    auto it = table.find(q->addr);
    RT_CHECK(it != table.end());
    *e = &*it;
    record *r = find_record(it->second, q->counted_as);
    RT_CHECK(r && r->queue == q);
    return r;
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

// The head's wait: its record's delay from now. false when it cannot be
// timed.
bool start_wait(net_guard_queue *q)
{
    entry *e;
    const unsigned ms = delay_after(count_at(*queue_record(q, &e), now_ms()));
    q->timer = deferred_run(turn_due, {time_t(ms / 1000), suseconds_t(ms % 1000) * 1000}, q);
    return q->timer != -1;
}

void end_queue(net_guard_queue *q)
{
    entry *e;
    record *r = queue_record(q, &e);
    r->queue = nullptr;
    e->second.queues--;
    delete q;
    settle(e, now_ms());
}

// The next head's turn begins; an empty queue goes away. A wait that cannot
// be timed is not skipped: the head is answered unjudged.
void begin_turn(net_guard_queue *q)
{
    while (q->timer == -1 && !q->serving) {
        if (q->waiting.empty()) {
            end_queue(q);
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

net_guard_entry net_guard_enter(const std::string &addr, net_guard_target target, net_guard_turn *turn)
{
    RT_CHECK(turn->queue == nullptr);
    const long long now = now_ms();
    turn->counted_as = target;
    auto it = table.find(addr);
    if (it == table.end())
        return net_guard_entry::judge_now;
    record *r = record_for(it->second, target, now, false, &turn->counted_as);
    if (!r || (!r->queue && count_at(*r, now) == 0))
        return net_guard_entry::judge_now;
    if (!r->queue) {
        auto *q = new net_guard_queue{addr, turn->counted_as, {}, -1, false};
        r->queue = q;
        it->second.queues++;
        settle(&*it, now);
        if (!start_wait(q)) {
            end_queue(q);
            return net_guard_entry::untimed;
        }
    }
    // A queue that holds answers is being served or has its head's wait
    // running: this one waits behind them.
    r->queue->waiting.push_back(turn);
    turn->queue = r->queue;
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
    return long(net_guard_now_ms() / 1000);
}

long long net_guard_now_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

unsigned net_guard_failure(const std::string &addr, net_guard_target counted_as)
{
    const long long now = now_ms();
    drop_forgotten(now);
    auto it = table.try_emplace(addr).first;
    record *r = record_for(it->second, counted_as, now, true, &counted_as);
    r->count = uint8_t(std::min(count_at(*r, now) + 1, NET_GUARD_MAX_COUNT));
    r->last = now;
    const unsigned delay = delay_after(r->count);
    settle(&*it, now);
    return delay;
}

void net_guard_success(const std::string &addr, net_guard_target counted_as)
{
    if (counted_as == NET_GUARD_OTHER_PASSWORDS)
        return;
    auto it = table.find(addr);
    if (it == table.end())
        return;
    if (record *r = find_record(it->second, counted_as))
        r->count = 0;
    settle(&*it, now_ms());
}

unsigned net_guard_delay_ms(const std::string &addr, net_guard_target target)
{
    auto it = table.find(addr);
    if (it == table.end())
        return 0;
    const long long now = now_ms();
    const record *r = record_for(it->second, target, now, false, &target);
    return r ? delay_after(count_at(*r, now)) : 0;
}

net_guard_choice net_guard_gives_way(std::span<const net_guard_place> places, std::string_view newcomer)
{
    // a gives way before b (both may give way).
    auto before = [places](size_t a, size_t b) {
        const net_guard_place &x = places[a], &y = places[b];
        if (x.stage != y.stage)
            return x.stage < y.stage;
        return x.since != y.since ? x.since < y.since : a < b;
    };
    struct share {
        unsigned count = 0;
        size_t first = NET_GUARD_NOBODY; // its connection that gives way first
    };
    std::unordered_map<std::string_view, share> by_address;
    by_address.reserve(places.size() + 1);
    for (size_t i = 0; i < places.size(); i++) {
        share &s = by_address[places[i].address];
        s.count++;
        if (places[i].stage != net_guard_stage::keeps && (s.first == NET_GUARD_NOBODY || before(i, s.first)))
            s.first = i;
    }
    auto stalls = [places](const share &x) { return places[x.first].stage == net_guard_stage::stalled; };
    const auto mine = by_address.find(newcomer);
    const unsigned same = mine == by_address.end() ? 0 : mine->second.count;
    if (mine != by_address.end() && mine->second.first != NET_GUARD_NOBODY && stalls(mine->second))
        return {NET_GUARD_NOBODY, net_guard_reason::own_stalled, same, same};
    auto count_of = [&by_address, places](size_t i) { return by_address.find(places[i].address)->second.count; };
    // The address that gives way: of those with a connection that may, the
    // one with the most connections; of equals, the one whose connection
    // comes first. `may` limits the addresses looked at.
    auto pick = [&](auto may) {
        const share *best = nullptr;
        for (const auto &[addr, s] : by_address) {
            if (s.first == NET_GUARD_NOBODY || !may(s))
                continue;
            if (!best || s.count > best->count || (s.count == best->count && before(s.first, best->first)))
                best = &s;
        }
        return best;
    };
    if (const share *s = pick(stalls))
        return {s->first, net_guard_reason::stalled, s->count, same};
    if (const share *s = pick([same](const share &x) { return x.count > same; }))
        return {s->first, net_guard_reason::busiest, s->count, same};
    size_t idlest = NET_GUARD_NOBODY;
    for (size_t i = 0; i < places.size(); i++)
        if (places[i].stage == net_guard_stage::idle && count_of(i) >= same &&
            (idlest == NET_GUARD_NOBODY || before(i, idlest)))
            idlest = i;
    if (idlest != NET_GUARD_NOBODY)
        return {idlest, net_guard_reason::idle, count_of(idlest), same};
    return {NET_GUARD_NOBODY, net_guard_reason::nobody, 0, same};
}

void net_guard_set_clock(net_guard_clock_fn clock)
{
    clock_fn = clock;
}

net_guard_stats net_guard_stats_now(void)
{
    net_guard_stats s = {table.size(), table.size() - order.size(), 0};
    for (const entry &e : table)
        s.records += e.second.records.size();
    return s;
}

void net_guard_reset(void)
{
    for (auto it = table.begin(); it != table.end();) {
        entry *e = &*it++;
        for (record &r : e->second.records)
            r.count = 0;
        settle(e, now_ms());
    }
}
