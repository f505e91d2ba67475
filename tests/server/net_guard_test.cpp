// The counts of wrong password answers (server/net-guard): per address and
// per password, the delays they set, how they fade, the queue that serves
// one answer at a time, and the bounded table with the order it pushes
// addresses out in; and who gives way at the connection cap. The clock of
// the counts and of the timers is the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <ostream>
#include <string>
#include <vector>

#include "chan/deferred.h"
#include "server/net-guard.h"

namespace {

long long g_ms; // the test's monotonic clock, in ms

long long fake_ms()
{
    return g_ms;
}

int fake_timeval(struct timeval *now)
{
    now->tv_sec = time_t(g_ms / 1000);
    now->tv_usec = suseconds_t(g_ms % 1000) * 1000;
    return 0;
}

constexpr net_guard_target SRV = NET_GUARD_SERVER_PASSWORD;
constexpr net_guard_target D1 = net_guard_device_password(1);
constexpr net_guard_target D2 = net_guard_device_password(2);
constexpr net_guard_target D3 = net_guard_device_password(3);
constexpr net_guard_target D4 = net_guard_device_password(4);
constexpr net_guard_target D5 = net_guard_device_password(5);
constexpr net_guard_target D6 = net_guard_device_password(6);

class NetGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_ms = 1000000;
        deferred_set_clock(fake_timeval);
        deferred_reset_all(0);
        net_guard_set_clock(fake_ms);
        net_guard_reset();
    }
    void TearDown() override
    {
        net_guard_reset();
        deferred_reset_all(0);
        deferred_set_clock(nullptr);
        net_guard_set_clock(nullptr);
    }
};

// One step of a script: at `at` ms from the start, a wrong answer (its
// returned delay checked), a right answer, or a look at the delay.
enum class Op { wrong, right, delay };
struct Step {
    long long at;
    Op op;
    const char *addr;
    net_guard_target target;
    unsigned expect; // the delay returned (wrong) or seen (delay)
};

struct Script {
    const char *name;
    std::vector<Step> steps;
};

void PrintTo(const Script &s, std::ostream *os)
{
    *os << s.name;
}

// The count an answer falls under, as net_guard_enter tells it (an answer
// that would wait is taken out again at once).
net_guard_target counted_as(const std::string &addr, net_guard_target target)
{
    net_guard_turn turn{};
    if (net_guard_enter(addr, target, &turn) == net_guard_entry::waiting)
        net_guard_leave(&turn);
    EXPECT_EQ(turn.queue, nullptr);
    return turn.counted_as;
}

class NetGuardScripts : public NetGuard, public ::testing::WithParamInterface<Script> {};

TEST_P(NetGuardScripts, DelaysFollowTheCounts)
{
    const long long start = g_ms;
    int n = 0;
    for (const Step &s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++n) + " at " + std::to_string(s.at) + " ms");
        g_ms = start + s.at;
        switch (s.op) {
        case Op::wrong:
            EXPECT_EQ(net_guard_failure(s.addr, counted_as(s.addr, s.target)), s.expect);
            break;
        case Op::right:
            net_guard_success(s.addr, counted_as(s.addr, s.target));
            break;
        case Op::delay:
            EXPECT_EQ(net_guard_delay_ms(s.addr, s.target), s.expect);
            break;
        }
    }
}

constexpr long long MIN = 60000;

INSTANTIATE_TEST_SUITE_P(
    Counts, NetGuardScripts,
    ::testing::Values(
        Script{"DoublingUpToTheLongest",
               {{0, Op::wrong, "a", D1, 250},     {1, Op::wrong, "a", D1, 500},
                {2, Op::wrong, "a", D1, 1000},    {3, Op::wrong, "a", D1, 2000},
                {4, Op::wrong, "a", D1, 4000},    {5, Op::wrong, "a", D1, 8000},
                {6, Op::wrong, "a", D1, 16000},   {7, Op::wrong, "a", D1, 16000},
                {8, Op::delay, "a", D1, 16000}}},
        // Each password of an address has its own count; other addresses
        // have none.
        Script{"PasswordsAndAddressesApart",
               {{0, Op::wrong, "a", D1, 250},   {1, Op::wrong, "a", D1, 500},  {2, Op::wrong, "a", D1, 1000},
                {3, Op::delay, "a", D2, 0},     {3, Op::delay, "a", SRV, 0},   {3, Op::delay, "b", D1, 0},
                {4, Op::wrong, "a", SRV, 250},  {5, Op::delay, "a", D1, 1000}, {5, Op::delay, "a", D2, 0}}},
        // A right answer clears its own password's count, no other one.
        Script{"RightAnswerClearsItsOwnCountOnly",
               {{0, Op::wrong, "a", D1, 250},  {1, Op::wrong, "a", D1, 500}, {2, Op::wrong, "a", D1, 1000},
                {3, Op::wrong, "a", D2, 250},  {4, Op::wrong, "a", D2, 500}, {5, Op::right, "a", D2, 0},
                {6, Op::delay, "a", D2, 0},    {6, Op::delay, "a", D1, 1000}, {7, Op::right, "a", SRV, 0},
                {8, Op::delay, "a", D1, 1000}, {9, Op::right, "b", D1, 0},   {10, Op::delay, "a", D1, 1000}}},
        // Three typos: forgotten one a minute, none left after three; a
        // new wrong answer counts on what is left and starts the minute
        // over.
        Script{"TyposFadeOneAMinute",
               {{0, Op::wrong, "a", D1, 250},          {300, Op::wrong, "a", D1, 500},
                {900, Op::wrong, "a", D1, 1000},       {900 + MIN - 1, Op::delay, "a", D1, 1000},
                {900 + MIN, Op::delay, "a", D1, 500},  {900 + 2 * MIN, Op::delay, "a", D1, 250},
                {900 + 3 * MIN, Op::delay, "a", D1, 0}, {900 + 3 * MIN, Op::wrong, "a", D1, 250},
                {900 + 4 * MIN - 1, Op::delay, "a", D1, 250}, {900 + 4 * MIN, Op::delay, "a", D1, 0},
                {900 + 5 * MIN, Op::wrong, "a", D1, 250}, {900 + 5 * MIN + 30000, Op::wrong, "a", D1, 500},
                {900 + 6 * MIN + 29999, Op::delay, "a", D1, 500}, {900 + 6 * MIN + 30000, Op::delay, "a", D1, 250}}},
        // A guesser answering once per longest delay stays there; after it
        // stops, its count is gone within NET_GUARD_MAX_COUNT minutes.
        Script{"GuesserStaysAtTheLongest",
               [] {
                   std::vector<Step> s;
                   const unsigned first[] = {250, 500, 1000, 2000, 4000, 8000, 16000};
                   long long t = 0;
                   for (unsigned d : first) {
                       s.push_back({t, Op::wrong, "g", D1, d});
                       t += d;
                   }
                   for (int i = 0; i < 225; i++) { // an hour
                       s.push_back({t, Op::wrong, "g", D1, 16000});
                       t += 16000;
                   }
                   s.push_back({t - 16000 + 6 * MIN, Op::delay, "g", D1, 250});
                   s.push_back({t - 16000 + 7 * MIN, Op::delay, "g", D1, 0});
                   return s;
               }()},
        // Past NET_GUARD_OWN_TARGETS passwords with counts, the others of
        // the address share one count, which no right answer clears, and
        // stay on it (a place of one's own freed meanwhile included) until
        // it is forgotten; then a password whose own count is gone gives
        // its place to another.
        Script{"PasswordsBeyondTheOwnOnesShareACount",
               {{0, Op::wrong, "a", D1, 250},         {0, Op::wrong, "a", D2, 250},
                {0, Op::wrong, "a", D3, 250},         {0, Op::wrong, "a", SRV, 250},
                {1, Op::delay, "a", D4, 0},           {1, Op::wrong, "a", D4, 250},
                {2, Op::delay, "a", D5, 250},         {2, Op::wrong, "a", D5, 500},
                {3, Op::right, "a", D6, 0},           {3, Op::delay, "a", D4, 500},
                {3, Op::delay, "a", D6, 500},         {4, Op::right, "a", D1, 0},
                {5, Op::delay, "a", D1, 500},         {5, Op::delay, "a", D6, 500},
                {6, Op::wrong, "a", D6, 1000},        {7, Op::delay, "a", D4, 1000},
                {7, Op::delay, "a", D2, 250},         {6 + 3 * MIN, Op::delay, "a", D4, 0},
                {6 + 3 * MIN, Op::wrong, "a", D6, 250}, {7 + 3 * MIN, Op::delay, "a", D6, 250},
                {7 + 3 * MIN, Op::delay, "a", D4, 0},   {7 + 3 * MIN, Op::delay, "a", D1, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the queue ---------------------------------------------------------------------

// An answer in the test: its turn and the time its turn came.
struct Answer {
    net_guard_turn turn{};
    std::string addr;
    bool right = false;
    long long judged_at = -1;
    bool judged = false;
};

void judge(Answer *a)
{
    a->judged_at = g_ms;
    a->judged = true;
    if (a->right)
        net_guard_success(a->addr, a->turn.counted_as);
    else
        net_guard_failure(a->addr, a->turn.counted_as);
}

void turn_came(net_guard_turn *t, bool judge_it)
{
    auto *a = static_cast<Answer *>(t->owner);
    ASSERT_TRUE(judge_it);
    judge(a);
}

// Enters an answer; judges it at once when the guard says so.
net_guard_entry enter(Answer *a, const std::string &addr, net_guard_target target, bool right)
{
    a->addr = addr;
    a->right = right;
    a->turn.turn_came = turn_came;
    a->turn.owner = a;
    const net_guard_entry e = net_guard_enter(addr, target, &a->turn);
    if (e == net_guard_entry::judge_now)
        judge(a);
    return e;
}

// Runs the timers up to `until` ms, a millisecond at a time.
void run_until(long long until)
{
    while (g_ms < until) {
        g_ms++;
        deferred_dispatch();
    }
}

TEST_F(NetGuard, AnswersOfOnePasswordAreJudgedOneAtATimeAfterTheirDelays)
{
    const long long t0 = g_ms;
    Answer first, second, third, fourth, other;
    EXPECT_EQ(enter(&first, "a", D1, false), net_guard_entry::judge_now);
    // Two more wrong ones and a right one wait in the queue of (a, D1);
    // another password of the address is judged at once meanwhile.
    EXPECT_EQ(enter(&second, "a", D1, false), net_guard_entry::waiting);
    EXPECT_EQ(enter(&third, "a", D1, false), net_guard_entry::waiting);
    EXPECT_EQ(enter(&fourth, "a", D1, true), net_guard_entry::waiting);
    EXPECT_EQ(enter(&other, "a", D2, false), net_guard_entry::judge_now);
    EXPECT_EQ(net_guard_stats_now().waiting_addresses, 1u);
    run_until(t0 + 5000);
    EXPECT_EQ(second.judged_at - t0, 250);
    EXPECT_EQ(third.judged_at - second.judged_at, 500);
    EXPECT_EQ(fourth.judged_at - third.judged_at, 1000);
    // The right answer started its count over: the next is judged at once.
    Answer fifth;
    EXPECT_EQ(enter(&fifth, "a", D1, true), net_guard_entry::judge_now);
    EXPECT_EQ(net_guard_stats_now().waiting_addresses, 0u);
    EXPECT_EQ(net_guard_delay_ms("a", D2), 250u);
}

TEST_F(NetGuard, AnAnswerLeavingTheHeadStartsTheNextOnesTurn)
{
    const long long t0 = g_ms;
    Answer first, second, third;
    enter(&first, "a", SRV, false);
    EXPECT_EQ(enter(&second, "a", SRV, true), net_guard_entry::waiting);
    EXPECT_EQ(enter(&third, "a", SRV, true), net_guard_entry::waiting);
    run_until(t0 + 100);
    net_guard_leave(&second.turn); // its connection closed
    EXPECT_EQ(second.turn.queue, nullptr);
    run_until(t0 + 1000);
    EXPECT_FALSE(second.judged);
    EXPECT_EQ(third.judged_at - t0, 100 + 250) << "its own full wait from when its turn began";
    net_guard_leave(&third.turn); // not waiting: nothing happens
    EXPECT_EQ(net_guard_stats_now().waiting_addresses, 0u);
}

// ---- the table ---------------------------------------------------------------------

std::string address_of(unsigned i)
{
    char s[32];
    std::snprintf(s, sizeof s, "10.%u.%u.%u", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    return s;
}

void wrong_answers(const std::string &addr, net_guard_target target, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        net_guard_failure(addr, target);
}

// A full table pushes out the addresses with the smallest delays first
// (the ones forgotten soonest), never one with an answer waiting, and stays
// within its size.
TEST_F(NetGuard, FullTablePushesOutTheSmallestDelaysFirstNeverAWaitingOne)
{
    // An address with an answer waiting, whose count is the smallest.
    Answer typo, waiting;
    enter(&typo, "w", D1, false);
    ASSERT_EQ(enter(&waiting, "w", D1, false), net_guard_entry::waiting);
    // Addresses with 7 (the longest delay) and 3 wrong answers; then the
    // table fills with addresses of a single wrong answer, a second later.
    wrong_answers("long", D1, 7);
    wrong_answers("mid", D1, 3);
    g_ms += 1000;
    for (unsigned i = 0; i < NET_GUARD_MAX_ADDRESSES - 2; i++)
        net_guard_failure(address_of(i), D1);
    net_guard_stats s = net_guard_stats_now();
    EXPECT_EQ(s.addresses, NET_GUARD_MAX_ADDRESSES + 1) << "the full table and the waiting one";
    EXPECT_EQ(s.waiting_addresses, 1u);
    // A new address: of the single wrong answers, the oldest goes first.
    g_ms += 1000;
    net_guard_failure("new1", D1);
    EXPECT_EQ(net_guard_delay_ms(address_of(0), D1), 0u);
    EXPECT_EQ(net_guard_delay_ms(address_of(1), D1), 250u);
    // Filled again with addresses of four wrong answers each: all the single
    // ones go, "mid" (3) and "long" (7) stay.
    for (unsigned i = 0; i < NET_GUARD_MAX_ADDRESSES - 2; i++)
        wrong_answers(address_of(100000 + i), D2, 4);
    EXPECT_EQ(net_guard_delay_ms(address_of(NET_GUARD_MAX_ADDRESSES - 3), D1), 0u);
    EXPECT_EQ(net_guard_delay_ms("new1", D1), 0u);
    EXPECT_EQ(net_guard_delay_ms("mid", D1), 1000u);
    // The next new address pushes out "mid", before any with four.
    wrong_answers("new2", D2, 4);
    EXPECT_EQ(net_guard_delay_ms("mid", D1), 0u);
    EXPECT_EQ(net_guard_delay_ms(address_of(100000), D2), 2000u);
    EXPECT_EQ(net_guard_delay_ms("long", D1), 16000u);
    EXPECT_EQ(net_guard_delay_ms("w", D1), 250u) << "an address with an answer waiting stays";
    s = net_guard_stats_now();
    EXPECT_EQ(s.addresses, NET_GUARD_MAX_ADDRESSES + 1);
    EXPECT_EQ(s.waiting_addresses, 1u);
    // Its answer is judged in its turn (wrong), and the address takes its
    // place among the others, pushing one out.
    run_until(g_ms + 300);
    EXPECT_TRUE(waiting.judged);
    EXPECT_EQ(net_guard_delay_ms("w", D1), 500u);
    s = net_guard_stats_now();
    EXPECT_EQ(s.addresses, NET_GUARD_MAX_ADDRESSES);
    EXPECT_EQ(s.waiting_addresses, 0u);
}

// The table's records stay bounded whatever an address answers: its own
// passwords and the shared one.
TEST_F(NetGuard, RecordsPerAddressStayBounded)
{
    for (uint32_t dev = 1; dev <= 50; dev++)
        wrong_answers("a", net_guard_device_password(dev), 2);
    wrong_answers("a", SRV, 2);
    EXPECT_EQ(net_guard_stats_now().records, NET_GUARD_OWN_TARGETS + 1);
    // Forgotten counts leave nothing behind.
    g_ms += NET_GUARD_MAX_COUNT * 60000;
    net_guard_failure("b", D1);
    g_ms += NET_GUARD_MAX_COUNT * 60000;
    net_guard_failure("c", D1);
    EXPECT_EQ(net_guard_stats_now().addresses, 1u);
}

// A guesser rotating over more addresses than the table holds, one wrong
// answer each round: pushing out stays cheap (an ordered index, not a walk
// over the table). Figures only.
TEST_F(NetGuard, RotatingFloodFigures)
{
    const unsigned addresses = NET_GUARD_MAX_ADDRESSES + NET_GUARD_MAX_ADDRESSES / 4;
    const unsigned answers = 4 * addresses;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < answers; i++) {
        if (i % 1000 == 0)
            g_ms += 10;
        net_guard_failure(address_of(i % addresses), D1);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const net_guard_stats st = net_guard_stats_now();
    std::printf("rotating flood: %u wrong answers from %u addresses in %.3f s (%.2f us each), %zu addresses kept\n",
                answers, addresses, s, s * 1e6 / answers, st.addresses);
    EXPECT_EQ(st.addresses, NET_GUARD_MAX_ADDRESSES);
}

// The memory of a full table whose every address has all its records (its
// own passwords and the shared one). Figures only.
TEST_F(NetGuard, FullTableMemoryFigures)
{
    const size_t before = mallinfo2().uordblks;
    for (unsigned i = 0; i < NET_GUARD_MAX_ADDRESSES; i++)
        for (uint32_t dev = 1; dev <= NET_GUARD_OWN_TARGETS + 1; dev++)
            net_guard_failure(address_of(i), net_guard_device_password(dev));
    const size_t used = mallinfo2().uordblks - before;
    const net_guard_stats st = net_guard_stats_now();
    std::printf("full table: %zu addresses, %zu records, %.1f MiB (%zu bytes an address)\n", st.addresses,
                st.records, double(used) / (1 << 20), used / st.addresses);
    EXPECT_EQ(st.records, NET_GUARD_MAX_ADDRESSES * (NET_GUARD_OWN_TARGETS + 1));
}

// ---- who gives way at the connection cap ----

constexpr net_guard_stage STALLED = net_guard_stage::stalled, SILENT = net_guard_stage::silent,
                          SETUP = net_guard_stage::setup, IDLE = net_guard_stage::idle, USED = net_guard_stage::used,
                          KEEPS = net_guard_stage::keeps;
constexpr net_guard_reason NOBODY_WHY = net_guard_reason::nobody, STALLED_ONE = net_guard_reason::stalled,
                           BUSIEST = net_guard_reason::busiest, IDLE_ONE = net_guard_reason::idle;

struct CapCase {
    const char *what;
    std::vector<net_guard_place> places; // oldest first
    const char *newcomer;
    size_t gives_way; // index, or NET_GUARD_NOBODY
    net_guard_reason why;
};

TEST(NetGuardCap, WhoGivesWay)
{
    const size_t NOBODY = NET_GUARD_NOBODY;
    const std::vector<CapCase> cases = {
        {"nobody there", {}, "q", NOBODY, NOBODY_WHY},
        {"one address: its least recently used", {{"a", USED, 7}, {"a", USED, 3}, {"a", USED, 5}}, "q", 1, BUSIEST},
        {"address first: the busiest's used one before another's silent one",
         {{"a", USED, 7}, {"a", USED, 8}, {"a", USED, 9}, {"b", SILENT, 1}, {"b", USED, 2}},
         "q",
         0,
         BUSIEST},
        {"of the address, one that has sent nothing first",
         {{"a", USED, 1}, {"a", IDLE, 0}, {"a", SETUP, 5}, {"a", SILENT, 9}},
         "q",
         3,
         BUSIEST},
        {"then one in set-up", {{"a", USED, 1}, {"a", IDLE, 0}, {"a", SETUP, 5}}, "q", 2, BUSIEST},
        {"then an idle one", {{"a", USED, 1}, {"a", IDLE, 3}}, "q", 1, BUSIEST},
        {"the longest silent", {{"a", SILENT, 4}, {"a", SILENT, 2}, {"a", SILENT, 3}}, "q", 1, BUSIEST},
        {"the set-up whose peer completed a step the longest ago",
         {{"a", SETUP, 9}, {"a", SETUP, 4}, {"a", SETUP, 6}},
         "q",
         1,
         BUSIEST},
        {"of equals, the older", {{"a", USED, 5}, {"a", USED, 5}}, "q", 0, BUSIEST},
        {"equally busy addresses: the least advanced connection of theirs",
         {{"a", USED, 1}, {"a", USED, 2}, {"b", USED, 3}, {"b", SETUP, 4}},
         "q",
         3,
         BUSIEST},
        {"device holders count for their address but never give way",
         {{"a", KEEPS, 0}, {"a", KEEPS, 0}, {"a", USED, 9}, {"b", USED, 1}, {"b", USED, 2}},
         "q",
         2,
         BUSIEST},
        {"an address of holders only: the next busiest",
         {{"a", KEEPS, 0}, {"a", KEEPS, 0}, {"a", KEEPS, 0}, {"b", USED, 1}, {"b", SILENT, 2}},
         "q",
         4,
         BUSIEST},
        {"only to a less busy address", {{"a", USED, 1}, {"a", SILENT, 2}, {"q", USED, 3}}, "q", 1, BUSIEST},
        {"as busy as the busiest: nobody", {{"a", SILENT, 1}, {"a", SETUP, 2}, {"q", USED, 3}, {"q", USED, 4}},
         "q",
         NOBODY,
         NOBODY_WHY},
        {"the busiest itself: nobody", {{"a", SILENT, 1}, {"a", USED, 2}, {"b", USED, 3}}, "a", NOBODY, NOBODY_WHY},
        {"as busy as the busiest: an idle one of an address as busy, the longest unused",
         {{"a", SILENT, 1}, {"a", IDLE, 8}, {"b", IDLE, 9}, {"b", IDLE, 5}, {"q", USED, 3}, {"q", IDLE, 6}},
         "q",
         3,
         IDLE_ONE},
        {"as busy as the busiest: never an idle one of a quieter address",
         {{"a", SILENT, 1}, {"a", USED, 8}, {"b", IDLE, 5}, {"q", USED, 3}, {"q", USED, 4}},
         "q",
         NOBODY,
         NOBODY_WHY},
        {"as busy as the busiest: its own idle one, as busy as itself",
         {{"a", SILENT, 1}, {"a", USED, 8}, {"b", IDLE, 2}, {"q", IDLE, 7}, {"q", KEEPS, 0}},
         "q",
         3,
         IDLE_ONE},
        {"a quiet set-up stays while the busy address has one to give",
         {{"q", SETUP, 50}, {"a", USED, 1}, {"a", USED, 2}, {"f", SILENT, 60}},
         "g",
         1,
         BUSIEST},
        {"a quiet set-up stays when the churn holds places from many addresses",
         {{"q", SETUP, 50}, {"f1", SILENT, 60}, {"f1", SILENT, 61}, {"f2", SETUP, 40}, {"a", USED, 1}},
         "f3",
         1,
         BUSIEST},
        {"as many addresses as places: one that has sent nothing goes before any set-up",
         {{"f1", SETUP, 5}, {"q", SETUP, 50}, {"f2", SILENT, 60}},
         "f3",
         2,
         BUSIEST},
        {"as many addresses as places: then the set-up that progressed the longest ago",
         {{"q", SETUP, 50}, {"f1", SETUP, 5}, {"f2", SETUP, 60}},
         "f3",
         1,
         BUSIEST},
        // Stalled set-ups go first, to anyone.
        {"a stalled one before the busiest address's silent ones",
         {{"a", SILENT, 9}, {"a", SILENT, 8}, {"a", SILENT, 7}, {"s", STALLED, 6}},
         "q",
         3,
         STALLED_ONE},
        {"a stalled one for a newcomer from the busiest address",
         {{"n", KEEPS, 0}, {"n", IDLE, 3}, {"n", USED, 4}, {"s", STALLED, 2}, {"s", SILENT, 5}, {"t", STALLED, 1}},
         "n",
         3,
         STALLED_ONE},
        {"a stalled one before a quiet address's idle one",
         {{"q", IDLE, 1}, {"s", SILENT, 7}, {"s", STALLED, 8}, {"t", SILENT, 9}, {"t", SILENT, 10}},
         "t",
         2,
         STALLED_ONE},
        {"stalled ones: of the busiest address that has one, the longest stalled",
         {{"q", STALLED, 1}, {"s", STALLED, 6}, {"s", STALLED, 4}, {"s", USED, 2}, {"t", STALLED, 3}},
         "z",
         2,
         STALLED_ONE},
        {"the newcomer's own address holds a stalled one: refused",
         {{"s", STALLED, 6}, {"s", USED, 2}, {"t", STALLED, 3}, {"a", USED, 1}, {"a", USED, 4}, {"a", USED, 5}},
         "s",
         NOBODY,
         net_guard_reason::own_stalled},
        {"stalled ones of equally busy addresses: the longest stalled",
         {{"s", STALLED, 6}, {"s", USED, 2}, {"t", STALLED, 3}, {"t", SETUP, 1}},
         "z",
         2,
         STALLED_ONE},
    };
    for (const CapCase &k : cases) {
        const net_guard_choice g = net_guard_gives_way(k.places, k.newcomer);
        EXPECT_EQ(g.place, k.gives_way) << k.what;
        EXPECT_EQ(g.why, k.why) << k.what;
    }
}

// The counts that go with the choice, for the log.
TEST(NetGuardCap, Counts)
{
    const std::vector<net_guard_place> places = {
        {"a", KEEPS, 0}, {"a", USED, 1}, {"a", USED, 2}, {"q", SETUP, 3}, {"b", IDLE, 4}, {"b", USED, 5}};
    net_guard_choice g = net_guard_gives_way(places, "q");
    EXPECT_EQ(g.place, 1u);
    EXPECT_EQ(g.its_address, 3u);
    EXPECT_EQ(g.newcomers, 1u);
    g = net_guard_gives_way(places, "b");
    EXPECT_EQ(g.place, 1u);
    EXPECT_EQ(g.why, BUSIEST);
    EXPECT_EQ(g.its_address, 3u);
    EXPECT_EQ(g.newcomers, 2u);
    g = net_guard_gives_way(places, "a");
    EXPECT_EQ(g.place, NET_GUARD_NOBODY);
    EXPECT_EQ(g.newcomers, 3u);
}

} // namespace
