// Calls the USB device layer makes into the daemon core: a device's state
// broadcast, taking a device from its client and the sharing-rule look-up.
// (Front-end notifications go to the control socket, server/ui.h.)
//
// STAND-INS: core-hooks.cpp gives these the least behaviour the device layer
// needs. The network service (device connect/disconnect and state packets)
// and the settings (sharing rules) replace them; until then they log, keep
// count of their calls (for tests) and match rules from an in-memory list.
#pragma once

#include <cstddef>
#include <cstdint>

struct devmgr_entry;
struct dev_info;
struct fdchan;

// ---- sharing rules ----------------------------------------------------------

enum : uint32_t {
    SHARE_MODE_NONE = 0,
    SHARE_MODE_SHARE = 2,
    SHARE_MODE_NEVER = 3,
    SHARE_MODE_POSTPONE = 0x80,
};

enum : uint32_t {
    RULE_OVERRIDE_NAME = 0x1,
    RULE_OVERRIDE_SERIAL = 0x2,
};

struct share_rule {
    uint32_t id;
    int32_t vid;        // -1 any
    int32_t pid;        // -1 any
    int32_t rev;        // -1 any
    char serial[256];   // empty: any
    uint16_t cls;       // 0xFFFF any
    uint16_t subclass;  // 0xFFFF any
    uint16_t protocol;  // 0xFFFF any
    uint8_t bus;        // 0: no location
    uint8_t ports[7];
    uint8_t port_count;
    char name[512];
    int32_t score;
    uint32_t share_mode;
    int32_t takeaway;
    int32_t intf_mask;  // -1 whole device
    uint32_t override_flags;
    char override_name[127];
    char override_serial[127];
    char password[128];
    int32_t reset_allowed;
    share_rule *next;
    share_rule **prev_next;
};

// The default rule: names nothing, scores 0, shares nothing.
void rule_init(share_rule *rule);
// Copies the best matching rule (or the default rule) into *out.
void conf_find(const dev_info *identity, share_rule *out);

// Stand-in rule list: replaces the rules conf_find matches (copied; the
// scores are computed here). NULL / 0 empties it.
void core_hooks_set_rules(const share_rule *rules, size_t count);

// ---- network service ---------------------------------------------------------

// Takes the device from its client: the stand-in drops the client's
// requests, clears the holder and, with notify, broadcasts the new state.
void net_disconnect_device(devmgr_entry *entry, int send, int notify);
// Broadcasts the device's state to the clients.
void net_device_state_notify(devmgr_entry *entry, int unshared);

// Call counts of the stand-ins (tests read them).
struct core_hooks_stats {
    unsigned disconnects;
    unsigned state_notifies;
};
core_hooks_stats core_hooks_get_stats(void);
void core_hooks_reset_stats(void);
