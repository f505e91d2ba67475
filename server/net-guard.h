// Guards of the server's doors: the counts of wrong password answers, and
// (at the end) who gives way at the connection cap.
//
// Password answers (the server password and each device's password) are
// judged per address and per password: each (address, password) pair has
// its own count of wrong answers, its own delay and its own queue. An answer
// whose pair has no count and nothing waiting is judged at once; any other
// waits in the pair's queue. The queue is served one answer at a time: the
// head waits the pair's delay, counted from when its turn began, and is then
// judged. The delay doubles with each wrong answer for the pair, from
// NET_GUARD_FIRST_DELAY_MS up to NET_GUARD_MAX_DELAY_MS; a right answer
// clears the pair's count and nothing else, so a password a peer knows lifts
// no wait on another. The count forgets one wrong answer per
// NET_GUARD_FADE_MS without a new one: a guesser who keeps guessing stays at
// the longest delay, a user's few typos cost nothing a few minutes later.
//
// Memory stays bounded. An address keeps at most NET_GUARD_OWN_TARGETS
// passwords of its own; the passwords it answers beyond those share one
// further count (NET_GUARD_OTHER_PASSWORDS), which a right answer never
// clears, and they stay on it until it is forgotten. At most NET_GUARD_MAX_ADDRESSES addresses without an answer
// waiting are kept: past that, those whose counts are forgotten soonest
// (the smallest delays) are pushed out first. An address with an answer
// waiting is never pushed out; such addresses are bounded by the
// connections, each of which holds a handful of answers at most.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

constexpr unsigned NET_GUARD_FIRST_DELAY_MS = 250;
constexpr unsigned NET_GUARD_MAX_DELAY_MS = 16000;
// Wrong answers counted at most: the count that sets the longest delay.
constexpr unsigned NET_GUARD_MAX_COUNT = 7;
// A count forgets one wrong answer per this time without a new one.
constexpr long long NET_GUARD_FADE_MS = 60000;
// Addresses kept without an answer waiting.
constexpr size_t NET_GUARD_MAX_ADDRESSES = 65536;
// Passwords with a count of their own per address.
constexpr unsigned NET_GUARD_OWN_TARGETS = 4;

// What an answer answers: the server password or a device's password.
using net_guard_target = uint64_t;
constexpr net_guard_target NET_GUARD_SERVER_PASSWORD = uint64_t(1) << 32;
// The count an address's passwords beyond its own ones share.
constexpr net_guard_target NET_GUARD_OTHER_PASSWORDS = uint64_t(2) << 32;
constexpr net_guard_target net_guard_device_password(uint32_t device_id)
{
    return device_id;
}

struct net_guard_queue;

// One answer's place in its pair's queue. The owner keeps it (zeroed before
// first use) and takes it out with net_guard_leave before it goes away.
struct net_guard_turn {
    // Called once the answer's turn has come, with the turn already out of
    // the queue. judge: the owner judges the answer and reports the verdict
    // (net_guard_failure / net_guard_success with counted_as) before
    // returning. !judge: its wait could not be timed (no memory); the owner
    // answers it unjudged.
    void (*turn_came)(net_guard_turn *turn, bool judge);
    void *owner;
    net_guard_queue *queue; // the queue it waits in, nullptr when none
    // Set by net_guard_enter: the count the answer is judged under (its
    // password, or NET_GUARD_OTHER_PASSWORDS).
    net_guard_target counted_as;
};

enum class net_guard_entry {
    judge_now, // judge the answer now and report the verdict
    waiting,   // it waits: turn->turn_came runs when its turn comes
    untimed,   // its wait could not be timed (no memory): answer it unjudged
};
// Asks for the turn of an answer from addr for target.
net_guard_entry net_guard_enter(const std::string &addr, net_guard_target target, net_guard_turn *turn);
// Takes a waiting answer out of its queue, unjudged (nothing when it does
// not wait). When it was the head, the next answer's turn begins.
void net_guard_leave(net_guard_turn *turn);

// Records a wrong answer from addr counted as counted_as (a turn's); the
// delay in ms that count's next answer waits.
unsigned net_guard_failure(const std::string &addr, net_guard_target counted_as);
// A right answer from addr: the count of its password starts over (the
// shared count of NET_GUARD_OTHER_PASSWORDS stays).
void net_guard_success(const std::string &addr, net_guard_target counted_as);
// The delay in ms an answer from addr for target would wait now: 0 without
// a count.
unsigned net_guard_delay_ms(const std::string &addr, net_guard_target target);
// Monotonic seconds and milliseconds (the connection cap's clock).
long net_guard_now_s(void);
long long net_guard_now_ms(void);

// ---- who gives way at the connection cap -------------------------------------

// At the connection cap a newcomer takes the place of a connection that has
// stalled in its set-up: its peer has sent nothing, or completed no step,
// for longer than a step needs. Such a connection gives way to a newcomer
// from any address, before any other: of the address with the most
// connections that has one, the one stalled the longest. So connections
// that strangers leave half-way cannot keep honest newcomers out, whatever
// the newcomer's address, nor push out anyone that has finished its
// set-up. A newcomer from an address that itself holds a stalled connection
// is refused: its address holds a place it does not use, and were its
// newcomers to push others out, a peer that opens a connection again for
// each one closed would turn every place given to an honest newcomer into
// an endless chain of its own connections pushing out others.
//
// Without one, a newcomer takes the place of a connection of the busiest
// address, the address with the most connections (of any kind) that has
// one that may give way, provided it holds more connections than the
// newcomer's address. Of that address the least advanced connection gives
// way: one that has sent nothing first (the longest silent), then one still
// in set-up (the one whose peer completed a step the longest ago), then one
// in the data phase without a device and unused for a while (the longest
// unused), then one without a device (the least recently used). Of equally
// busy addresses, the one whose connection that gives way comes first in
// that order. So whatever strangers open, from a few addresses or from many,
// a set-up is not the one that gives way while another address holds more
// connections than its own: against one from a quiet address, strangers
// need about as many addresses as there are places. A newcomer from an
// address that holds as many connections as the busiest one pushes out no
// one but a connection without a device unused for a while, of an address
// that holds at least as many connections as its own (the longest unused):
// never one of a quieter address. A connection that holds a device never
// gives way.
enum class net_guard_stage : uint8_t {
    stalled, // in set-up, its peer has completed no step for longer than a step needs
    silent,  // in set-up, has sent nothing
    setup,   // in set-up, has sent something
    idle,    // data phase, no device, none used for a while
    used,    // data phase, no device
    keeps,   // never gives way (holds a device, or is being closed)
};

struct net_guard_place {
    std::string_view address;
    net_guard_stage stage;
    // stalled, setup: when its peer last completed a step (or was
    // accepted); silent: when accepted; idle, used: its last use. Smaller is
    // older; of equals, the one listed first is older.
    long long since;
};

constexpr size_t NET_GUARD_NOBODY = SIZE_MAX;

enum class net_guard_reason : uint8_t {
    nobody,   // none may give way: the newcomer is refused
    own_stalled, // refused: the newcomer's address holds a stalled one
    stalled,  // a stalled one, for a newcomer from any address
    busiest,  // one of the busiest address's, for one from a quieter address
    idle,     // an unused one of an address at least as busy as the newcomer's
};

struct net_guard_choice {
    size_t place;          // the index of the one that gives way, NET_GUARD_NOBODY when none
    net_guard_reason why;
    unsigned its_address;  // connections of its address
    unsigned newcomers;    // connections of the newcomer's address
};

// The connection (of `places`, every client connection but the callback
// ones) that gives way for a newcomer from `newcomer`.
net_guard_choice net_guard_gives_way(std::span<const net_guard_place> places, std::string_view newcomer);

// Tests: the clock of the counts, in monotonic ms (nullptr: the real one).
using net_guard_clock_fn = long long (*)(void);
void net_guard_set_clock(net_guard_clock_fn clock);
// Tests: addresses kept (with and without answers waiting) and their
// password records.
struct net_guard_stats {
    size_t addresses;
    size_t waiting_addresses;
    size_t records;
};
net_guard_stats net_guard_stats_now(void);
// Tests: forgets every count; waiting answers stay queued.
void net_guard_reset(void);
