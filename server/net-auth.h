// Device-password challenges and held answers of one connection.
//
// Every connection sees its own challenge (nonce) for each device, derived
// from the device's random nonce, a random key of the connection and the
// number of answers that connection had judged for the device: only the
// connection's own answers renew it, so the answers of other peers never
// make a right answer fail, and an answer (captured or not) never opens the
// device twice nor on another connection.
//
// An answer is judged in its turn (net-guard.h: per address and password).
// Until then it is held here with the challenge the connection had shown
// when it came, so that it is judged against what its sender saw, and with
// the features of its request. A connection holds one answer per device (a
// newer one takes the held one's place in the queue; the held one's request
// is answered as replaced first) and at most NET_AUTH_MAX_HELD in all.
// Main thread only.
#pragma once

#include <cstdint>

#include "proto/wire.h"
#include "server/net-guard.h"

struct NetClient;
struct devmgr_entry;

constexpr unsigned NET_AUTH_MAX_HELD = 8;

struct net_auth;

// What the connection knows of one device's password.
struct net_auth_device {
    net_auth *auth;
    NetClient *client;
    uint32_t device_id;
    uint32_t answers;   // answers judged: each one renews the challenge
    bool held;          // an answer waits for its turn
    uint8_t answer[NET_CHALLENGE_SIZE];
    uint8_t challenge[NET_CHALLENGE_SIZE]; // shown when the held answer came
    net_features features;                 // of the held answer's request
    net_guard_turn turn;                   // its place in the queue of its address and password
};

// The per-connection state with a fresh random key; nullptr when no random
// bytes or no memory could be had.
net_auth *net_auth_create(NetClient *client);
// Drops the held answers (out of their queues) and forgets everything.
void net_auth_destroy(net_auth *auth);

// The challenge the connection is shown for the device.
void net_auth_nonce(const net_auth *auth, const devmgr_entry *entry, uint8_t out[NET_CHALLENGE_SIZE]);

// The answer held for the device, nullptr when none.
net_auth_device *net_auth_held(net_auth *auth, uint32_t device_id);
// Answers held in all.
unsigned net_auth_held_count(const net_auth *auth);
// Holds an answer for the device with the challenge shown now. An answer
// already held for the device is replaced and keeps its place (turn.queue
// stays set). nullptr when NET_AUTH_MAX_HELD answers for other devices are
// held (or memory runs out).
net_auth_device *net_auth_hold(net_auth *auth, const devmgr_entry *entry,
                               const uint8_t answer[NET_CHALLENGE_SIZE], const net_features &features);
// Judges the held answer against its challenge and the device's password,
// lets go of it and renews the challenge. true when it is right.
bool net_auth_judge(net_auth_device *record, const devmgr_entry *entry);
// Lets go of the held answer unjudged.
void net_auth_release(net_auth_device *record);
