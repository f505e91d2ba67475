// Wrong passwords from one address are answered later and later: each
// wrong answer (server password or device password) from an address makes
// the next answer to that address wait twice as long, from
// NET_GUARD_FIRST_DELAY_MS up to NET_GUARD_MAX_DELAY_MS; a right answer
// from the address starts it over. The record of an address is forgotten
// NET_GUARD_FORGET_S after its last wrong answer. Main thread only.
#pragma once

#include <string>

constexpr unsigned NET_GUARD_FIRST_DELAY_MS = 250;
constexpr unsigned NET_GUARD_MAX_DELAY_MS = 16000;
constexpr long NET_GUARD_FORGET_S = 900;
// Addresses remembered at most (the oldest are forgotten first).
constexpr size_t NET_GUARD_MAX_ADDRESSES = 4096;

// Records a wrong answer from addr; the delay in ms before answering it.
unsigned net_guard_failure(const std::string &addr);
// A right answer from addr: its record is dropped.
void net_guard_success(const std::string &addr);
// Monotonic seconds, the clock of these records.
long net_guard_now_s(void);
// Forgets everything (tests, shutdown).
void net_guard_reset(void);
