// Password answers (server password and device passwords) are judged one
// address at a time. An answer from an address that has no recent wrong
// answer and nothing waiting is judged at once; any other answer waits in
// its address's queue. The queue is served one answer at a time: the head
// waits the address's delay, counted from when its turn began, and is then
// judged. The delay doubles with each wrong answer from the address, from
// NET_GUARD_FIRST_DELAY_MS up to NET_GUARD_MAX_DELAY_MS; a right answer
// clears the address's record. So from one address, whatever the number of
// its connections, a guesser gets at most one verdict per delay, and neither
// a fast reply nor a new connection tells it anything sooner.
//
// The record of an address is forgotten NET_GUARD_FORGET_S after its last
// wrong answer. Main thread only.
#pragma once

#include <string>

constexpr unsigned NET_GUARD_FIRST_DELAY_MS = 250;
constexpr unsigned NET_GUARD_MAX_DELAY_MS = 16000;
constexpr long NET_GUARD_FORGET_S = 900;
// Addresses remembered at most (the oldest are forgotten first).
constexpr size_t NET_GUARD_MAX_ADDRESSES = 4096;

struct net_guard_queue;

// One answer's place in its address's queue. The owner keeps it (zeroed
// before first use) and takes it out with net_guard_leave before it goes
// away.
struct net_guard_turn {
    // Called once the answer's turn has come, with the turn already out of
    // the queue. judge: the owner judges the answer and reports the verdict
    // (net_guard_failure / net_guard_success) before returning. !judge: its
    // wait could not be timed (no memory); the owner answers it unjudged.
    void (*turn_came)(net_guard_turn *turn, bool judge);
    void *owner;
    net_guard_queue *queue; // the queue it waits in, nullptr when none
};

enum class net_guard_entry {
    judge_now, // judge the answer now and report the verdict
    waiting,   // it waits: turn->turn_came runs when its turn comes
    untimed,   // its wait could not be timed (no memory): answer it unjudged
};
// Asks for the answer's turn on addr.
net_guard_entry net_guard_enter(const std::string &addr, net_guard_turn *turn);
// Takes a waiting answer out of its queue, unjudged (nothing when it does
// not wait). When it was the head, the next answer's turn begins.
void net_guard_leave(net_guard_turn *turn);

// Records a wrong answer from addr; the delay in ms the address's next
// answer waits.
unsigned net_guard_failure(const std::string &addr);
// A right answer from addr: its record is dropped.
void net_guard_success(const std::string &addr);
// The delay in ms an answer from addr waits now: 0 without recent wrong
// answers.
unsigned net_guard_delay_ms(const std::string &addr);
// Monotonic seconds, the clock of these records.
long net_guard_now_s(void);
// Forgets every record (tests, shutdown); waiting answers stay queued.
void net_guard_reset(void);
