// Device-password challenges of one connection. Every connection sees its
// own challenge (nonce) for each device, derived from the device's random
// nonce, a random key of the connection and the number of answers that
// connection gave for the device: only the connection's own answers renew
// it, so the answers of other peers never make a right answer fail, and an
// answer (captured or not) never opens the device twice nor on another
// connection.
//
// Guessing stays bounded: every wrong answer is refused after the address's
// growing delay (net-guard.h); after NET_AUTH_MAX_FAILURES wrong answers in
// a row for one device, that device's answers on that connection are
// refused unchecked for NET_AUTH_LOCKOUT_S seconds (counted from the
// refusal of the last one), each after the address's delay as a wrong one.
// An answer that comes while the device's previous refusal still waits is
// refused at once, unchecked (the challenge it could answer is not out yet).
// Other devices of the connection are not affected. Main thread only.
#pragma once

#include <cstdint>

#include "proto/wire.h"

struct NetClient;
struct devmgr_entry;

constexpr unsigned NET_AUTH_MAX_FAILURES = 3;
constexpr long NET_AUTH_LOCKOUT_S = 10;

// What the connection knows of one device's password.
struct net_auth_device {
    NetClient *client;
    uint32_t device_id;
    uint32_t answers;    // answers judged: each one renews the challenge
    unsigned failures;   // wrong answers since the last right one or lock-out
    long locked_until;   // monotonic seconds; answers before it are refused unchecked
    int refusal_timer;   // a delayed refusal waits, -1 when none
};

struct net_auth;

// The per-connection state with a fresh random key; nullptr when no random
// bytes or no memory could be had.
net_auth *net_auth_create(NetClient *client);
// Cancels the refusals still waiting and forgets everything.
void net_auth_destroy(net_auth *auth);

// The challenge the connection is shown for the device.
void net_auth_nonce(const net_auth *auth, const devmgr_entry *entry, uint8_t out[NET_CHALLENGE_SIZE]);

enum class net_auth_verdict { right, wrong, locked, waiting };

// Judges an answer to the device's password; a right or wrong answer uses up
// the challenge. locked / waiting: not judged (the device's answers are
// locked out on this connection / its previous refusal still waits).
// *record: the device's record on the connection (nullptr without a state).
net_auth_verdict net_auth_judge(net_auth *auth, const devmgr_entry *entry,
                                const uint8_t answer[NET_CHALLENGE_SIZE], net_auth_device **record);

// A wrong answer's refusal goes out in delay_ms: the lock-out period, when
// one follows, starts then.
void net_auth_refusal_delay(net_auth_device *record, unsigned delay_ms);
