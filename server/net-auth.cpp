/*
 * Keeps one connection's password state for every device: a random key drawn at creation, a table
 * of device records keyed by device id, and a count of the answers now held. net_auth_hold files
 * an answer together with the challenge shown at that moment. net_auth_judge checks it and raises
 * the record's answer count, which feeds the next challenge that net_auth_nonce computes.
 * net_auth_release takes the record out of its guard queue and wipes the answer. The held count
 * must equal the number of records whose held flag is set, so every change of that flag goes
 * through hold or release.
 */
#include "server/net-auth.h"

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "runtime/byteorder.h"
#include "runtime/check.h"
#include "runtime/rnd.h"
#include "server/devmgr.h"
#include "server/devusb.h"

// held counts the records with held set. Records are handed out by address, and they stay valid
// while their map entry exists, because only record_of erases entries.
struct net_auth {
    NetClient *client;
    uint8_t key[NET_CHALLENGE_SIZE];
    unsigned held; // answers held
    std::unordered_map<uint32_t, net_auth_device> devices;
};

namespace {

// A device-manager entry without a device maps to id 0, which then gets a record of its own like
// any other id.
uint32_t id_of(const devmgr_entry *e)
{
    return e->dev ? e->dev->id : 0;
}

// The record of a device, made when missing; records of devices that are
// gone (and hold no answer) are dropped meanwhile, so the table stays as
// small as the server's device list.
net_auth_device &record_of(net_auth *a, uint32_t id)
{
    auto it = a->devices.find(id);
    if (it != a->devices.end())
        return it->second;
    // This sweep runs only when a new record must be inserted. Held records are kept even for a
    // device that is gone, so that a later judge or release can still reach them.
    for (auto r = a->devices.begin(); r != a->devices.end();)
        r = !r->second.held && !devmgr_get_device_by_id(r->first) ? a->devices.erase(r) : std::next(r);
    net_auth_device &r = a->devices[id];
    r.auth = a;
    r.client = a->client;
    r.device_id = id;
    return r;
}

} // namespace

net_auth *net_auth_create(NetClient *client)
{
    // The key starts zeroed and is filled below. If the draw fails, the object is deleted, so a
    // state with an undrawn key is never returned.
    auto *a = new (std::nothrow) net_auth{client, {}, 0, {}};
    if (a && rnd_bytes(a->key, sizeof a->key) != 0) {
        delete a;
        return nullptr;
    }
    return a;
}

void net_auth_destroy(net_auth *auth)
{
    if (!auth)
        return;
    // Each record is released first, so held answers leave their guard queues before the map
    // itself is destroyed.
    for (auto &[id, r] : auth->devices)
        net_auth_release(&r);
    explicit_bzero(auth->key, sizeof auth->key);
    delete auth;
}

void net_auth_nonce(const net_auth *auth, const devmgr_entry *entry, uint8_t out[NET_CHALLENGE_SIZE])
{
    // SHA-1 over the device's nonce, the connection's key, the device id and
    // the number of answers judged: never the same twice, never guessable.
    const uint32_t id = id_of(entry);
    uint8_t mix[NET_CHALLENGE_SIZE + 8];
    std::memcpy(mix, auth->key, NET_CHALLENGE_SIZE);
    rt::put_le32(mix + NET_CHALLENGE_SIZE, id);
    const auto it = auth->devices.find(id);
    // A device with no record mixes in 0, the same value as a record with no answers yet. No
    // record is created here, because the state is const.
    rt::put_le32(mix + NET_CHALLENGE_SIZE + 4, it == auth->devices.end() ? 0 : it->second.answers);
    net_challenge_answer(entry->nonce, std::string_view(reinterpret_cast<const char *>(mix), sizeof mix), out);
    explicit_bzero(mix, sizeof mix);
}

net_auth_device *net_auth_held(net_auth *auth, uint32_t device_id)
{
    const auto it = auth->devices.find(device_id);
    return it != auth->devices.end() && it->second.held ? &it->second : nullptr;
}

unsigned net_auth_held_count(const net_auth *auth)
{
    return auth->held;
}

net_auth_device *net_auth_hold(net_auth *auth, const devmgr_entry *entry,
                               const uint8_t answer[NET_CHALLENGE_SIZE], const net_features &features)
{
    const auto it = auth->devices.find(id_of(entry));
    // Replacing this device's own held answer does not grow the count, so it is allowed even when
    // NET_AUTH_MAX_HELD answers are held.
    const bool replaces = it != auth->devices.end() && it->second.held;
    if (!replaces && auth->held >= NET_AUTH_MAX_HELD)
        return nullptr;
    net_auth_device *r;
    try {
        // record_of may insert into the map, and that can throw on allocation. This is reported as
        // nullptr, the same as hitting the cap.
        r = &record_of(auth, id_of(entry));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (!r->held) {
        r->held = true;
        auth->held++;
    }
    // The challenge is computed before answers changes, so the held answer is later judged against
    // exactly what its sender was shown.
    net_auth_nonce(auth, entry, r->challenge);
    std::memcpy(r->answer, answer, NET_CHALLENGE_SIZE);
    r->features = features;
    return r;
}

bool net_auth_judge(net_auth_device *record, const devmgr_entry *entry)
{
    RT_CHECK(record->held);
    // The password array may be full with no terminator, so its length is capped at the array
    // size.
    const std::string_view password(entry->rule.password, strnlen(entry->rule.password, sizeof entry->rule.password));
    const bool right = net_challenge_check(record->challenge, password, record->answer);
    // The count rises before release, whether or not the answer was right, so the next
    // net_auth_nonce for this device gives a new challenge.
    record->answers++;
    net_auth_release(record);
    return right;
}

void net_auth_release(net_auth_device *record)
{
    // Leaving the queue comes before the held check, so it runs on every release call, even for a
    // record that holds nothing.
    net_guard_leave(&record->turn);
    if (!record->held)
        return;
    record->held = false;
    record->auth->held--;
    explicit_bzero(record->answer, sizeof record->answer);
}
