// Daemon options beyond the keep-alive pair: who may change the sharing
// (the administrators' group) and the limits that keep one peer from
// taking the daemon's descriptors, memory or time. The values come from
// the daemon options of the settings ("[daemon options]" of a configuration
// file); an option that is not set keeps its default.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "runtime/limit-log.h"

// Option keys.
#define CONF_OPT_ADMIN_GROUP "admin-group"
#define CONF_OPT_MAX_CONNECTIONS "max-connections"
#define CONF_OPT_MAX_PER_ADDRESS "max-connections-per-address"
#define CONF_OPT_MAX_SETUP_PER_ADDRESS "max-setup-per-address"
#define CONF_OPT_MAX_UI_PER_USER "max-ui-per-user"
#define CONF_OPT_PARTIAL_BUDGET "partial-packet-budget"
#define CONF_OPT_CLIENT_URB_MEMORY "client-urb-memory"
#define CONF_OPT_CLIENT_OUTPUT "client-output-limit"

// Defaults.
constexpr unsigned CONF_MAX_CONNECTIONS_DEFAULT = 512;
constexpr unsigned CONF_MAX_PER_ADDRESS_DEFAULT = 64;
constexpr unsigned CONF_MAX_SETUP_PER_ADDRESS_DEFAULT = 8;
constexpr unsigned CONF_MAX_UI_PER_USER_DEFAULT = 16;
constexpr size_t CONF_PARTIAL_BUDGET_DEFAULT = size_t(256) << 20;
constexpr size_t CONF_CLIENT_URB_MEMORY_DEFAULT = size_t(96) << 20;
constexpr size_t CONF_CLIENT_OUTPUT_DEFAULT = size_t(72) << 20;

// Descriptors kept out of the connection budget: devices (each costs
// several), the control socket, listeners, pipes and the log.
constexpr unsigned CONF_DESCRIPTOR_RESERVE = 256;

struct conf_limits {
    bool admin_group_set;  // an administrators' group is named
    char admin_group[256]; // its name or number as written
    unsigned max_connections;        // client connections in all (TCP)
    unsigned max_per_address;        // client connections from one address
    unsigned max_setup_per_address;  // of those, still in set-up
    unsigned max_ui_per_user;        // control-socket connections of one uid
    size_t partial_budget;           // bytes held in partly received packets, daemon-wide
    size_t client_urb_memory;        // in-flight request memory of one client
    size_t client_output;            // queued output of one client connection that holds a device (net.h)
};

// The limits in force (the defaults until conf_limits_load runs).
extern conf_limits limits;

// The daemon option keys, in the order an export writes them (NULL-ended).
extern const char *const conf_option_keys[];

// True when key names a daemon option.
bool conf_option_known(const char *key);
// True when key is a daemon option and value a valid value for it.
bool conf_option_valid(const char *key, const char *value);

// Reads the limits from the settings' daemon options and puts them in force
// (the request memory cap of the device layer included); the global cap is
// lowered to fit the open-descriptor limit less CONF_DESCRIPTOR_RESERVE.
// Logs what is in force. Called at start-up and after each import.
void conf_limits_load(void);

// The gid of the administrators' group; false when none is set or the
// group does not exist (then only root is an administrator).
bool conf_admin_gid(gid_t *gid);

