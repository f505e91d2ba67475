#include "server/net-auth.h"

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "chan/deferred.h"
#include "runtime/byteorder.h"
#include "runtime/rnd.h"
#include "server/devmgr.h"
#include "server/devusb.h"
#include "server/net-guard.h"

struct net_auth {
    NetClient *client;
    uint8_t key[NET_CHALLENGE_SIZE];
    std::unordered_map<uint32_t, net_auth_device> devices;
};

namespace {

uint32_t id_of(const devmgr_entry *e)
{
    return e->dev ? e->dev->id : 0;
}

// The record of a device, made when missing; records of devices that are
// gone (and wait for nothing) are dropped meanwhile, so the table stays as
// small as the server's device list.
net_auth_device &record_of(net_auth *a, uint32_t id)
{
    auto it = a->devices.find(id);
    if (it != a->devices.end())
        return it->second;
    for (auto r = a->devices.begin(); r != a->devices.end();)
        r = r->second.refusal_timer == -1 && !devmgr_get_device_by_id(r->first) ? a->devices.erase(r)
                                                                                : std::next(r);
    return a->devices.emplace(id, net_auth_device{a->client, id, 0, 0, 0, -1}).first->second;
}

} // namespace

net_auth *net_auth_create(NetClient *client)
{
    auto *a = new (std::nothrow) net_auth{client, {}, {}};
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
    for (auto &[id, r] : auth->devices)
        if (r.refusal_timer != -1)
            deferred_cancel(r.refusal_timer);
    explicit_bzero(auth->key, sizeof auth->key);
    delete auth;
}

void net_auth_nonce(const net_auth *auth, const devmgr_entry *entry, uint8_t out[NET_CHALLENGE_SIZE])
{
    // SHA-1 over the device's nonce, the connection's key, the device id and
    // the number of answers given: never the same twice, never guessable.
    const uint32_t id = id_of(entry);
    uint8_t mix[NET_CHALLENGE_SIZE + 8];
    std::memcpy(mix, auth->key, NET_CHALLENGE_SIZE);
    rt::put_le32(mix + NET_CHALLENGE_SIZE, id);
    const auto it = auth->devices.find(id);
    rt::put_le32(mix + NET_CHALLENGE_SIZE + 4, it == auth->devices.end() ? 0 : it->second.answers);
    net_challenge_answer(entry->nonce, std::string_view(reinterpret_cast<const char *>(mix), sizeof mix), out);
    explicit_bzero(mix, sizeof mix);
}

net_auth_verdict net_auth_judge(net_auth *auth, const devmgr_entry *entry,
                                const uint8_t answer[NET_CHALLENGE_SIZE], net_auth_device **record)
{
    *record = nullptr;
    if (!auth)
        return net_auth_verdict::waiting;
    net_auth_device &r = record_of(auth, id_of(entry));
    *record = &r;
    if (r.refusal_timer != -1)
        return net_auth_verdict::waiting;
    if (net_guard_now_s() < r.locked_until)
        return net_auth_verdict::locked;
    uint8_t nonce[NET_CHALLENGE_SIZE];
    net_auth_nonce(auth, entry, nonce);
    const std::string_view password(entry->rule.password, strnlen(entry->rule.password, sizeof entry->rule.password));
    const bool right = net_challenge_check(nonce, password, answer);
    r.answers++;
    if (right) {
        r.failures = 0;
        return net_auth_verdict::right;
    }
    r.failures++;
    return net_auth_verdict::wrong;
}

void net_auth_refusal_delay(net_auth_device *record, unsigned delay_ms)
{
    if (record->failures < NET_AUTH_MAX_FAILURES)
        return;
    record->failures = 0;
    record->locked_until = net_guard_now_s() + long((delay_ms + 999) / 1000) + NET_AUTH_LOCKOUT_S;
}
