/*
 * Turns the daemon options held in the settings (option_list) into the limits in force, and checks
 * option values for the parser. conf_option_known and conf_option_valid judge one key and value at
 * a time. conf_limits_load rebuilds every limit from the defaults, takes each valid option, caps
 * the connection count to the open-descriptor limit, then replaces the global limits and passes
 * the request memory cap to the device layer. conf_admin_gid later resolves the stored group name
 * or number.
 */
#include "server/conf-limits.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

#include "runtime/log.h"
#include "server/conf-db.h"
#include "server/devusb.h"
#include "server/srvglobals.h"

// Compiled-in defaults, in the field order of conf_limits; they stay in force until
// conf_limits_load runs.
conf_limits limits = {
    false,
    "",
    CONF_MAX_CONNECTIONS_DEFAULT,
    CONF_MAX_PER_ADDRESS_DEFAULT,
    CONF_MAX_SETUP_PER_ADDRESS_DEFAULT,
    CONF_MAX_UI_PER_USER_DEFAULT,
    CONF_PARTIAL_BUDGET_DEFAULT,
    CONF_CLIENT_URB_MEMORY_DEFAULT,
    CONF_CLIENT_OUTPUT_DEFAULT,
};

// The trailing nullptr ends the walk in conf_option_known.
const char *const conf_option_keys[] = {
    "keepalive-timeout",
    "keepalive-interval",
    CONF_OPT_ADMIN_GROUP,
    CONF_OPT_MAX_CONNECTIONS,
    CONF_OPT_MAX_PER_ADDRESS,
    CONF_OPT_MAX_SETUP_PER_ADDRESS,
    CONF_OPT_MAX_UI_PER_USER,
    CONF_OPT_PARTIAL_BUDGET,
    CONF_OPT_CLIENT_URB_MEMORY,
    CONF_OPT_CLIENT_OUTPUT,
    nullptr,
};

namespace {

struct numeric_option {
    const char *key;
    uint64_t min;
    uint64_t max;
};

// Counts from 1; byte sizes from 1 MiB, so that a typing slip cannot stop
// every transfer. All fit the settings' 31-bit numbers.
constexpr uint64_t MIB = uint64_t(1) << 20;
const numeric_option numeric_options[] = {
    {"keepalive-timeout", 0, INT32_MAX},
    {"keepalive-interval", 0, INT32_MAX},
    {CONF_OPT_MAX_CONNECTIONS, 1, 1000000},
    {CONF_OPT_MAX_PER_ADDRESS, 1, 1000000},
    {CONF_OPT_MAX_SETUP_PER_ADDRESS, 1, 1000000},
    {CONF_OPT_MAX_UI_PER_USER, 1, 1000000},
    {CONF_OPT_PARTIAL_BUDGET, MIB, INT32_MAX},
    {CONF_OPT_CLIENT_URB_MEMORY, MIB, INT32_MAX},
    {CONF_OPT_CLIENT_OUTPUT, MIB, INT32_MAX},
};

// Linear search by key. It returns nullptr for admin-group and for unknown keys, so
// conf_option_valid must test the group first.
const numeric_option *numeric_option_of(const char *key)
{
    for (const numeric_option &o : numeric_options)
        if (std::strcmp(o.key, key) == 0)
            return &o;
    return nullptr;
}

// A group name as the system's tools accept it, or a group number.
bool valid_group(std::string_view v)
{
    // The size bound keeps room for the terminating NUL of limits.admin_group, so at most 255
    // characters pass. A value of digits only is accepted here and may be taken as a number later.
    if (v.empty() || v.size() >= sizeof limits.admin_group || v[0] == '-')
        return false;
    for (char ch : v) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
        if (!ok)
            return false;
    }
    return true;
}

// The empty string is rejected, so conf_admin_gid never converts "" to group 0.
bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

} // namespace

bool conf_option_known(const char *key)
{
    for (const char *const *k = conf_option_keys; *k; k++)
        if (std::strcmp(*k, key) == 0)
            return true;
    return false;
}

// The upper bound is enforced by conf_parse_number and the lower bound here. For example,
// partial-packet-budget "1000" parses but fails v >= MIB (1048576), so it is invalid.
bool conf_option_valid(const char *key, const char *value)
{
    if (std::strcmp(key, CONF_OPT_ADMIN_GROUP) == 0)
        return valid_group(value);
    const numeric_option *o = numeric_option_of(key);
    if (!o)
        return false;
    uint64_t v;
    return conf_parse_number(value, o->max, &v) && v >= o->min;
}

// Starting from the defaults means an option that an import removed returns to its default instead
// of keeping its earlier value.
void conf_limits_load(void)
{
    rlimit rl;
    // 0 stands for no known budget: a getrlimit failure or an unlimited descriptor count skips the
    // cap below.
    const unsigned long descriptor_budget =
        getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 0;
    conf_limits l = {
        false,
        "",
        CONF_MAX_CONNECTIONS_DEFAULT,
        CONF_MAX_PER_ADDRESS_DEFAULT,
        CONF_MAX_SETUP_PER_ADDRESS_DEFAULT,
        CONF_MAX_UI_PER_USER_DEFAULT,
        CONF_PARTIAL_BUDGET_DEFAULT,
        CONF_CLIENT_URB_MEMORY_DEFAULT,
        CONF_CLIENT_OUTPUT_DEFAULT,
    };
    for (const daemon_option *o = option_list.head; o; o = o->next) {
        // An invalid stored value is skipped without a message and its default stays.
        if (!conf_option_valid(o->key, o->value))
            continue;
        if (std::strcmp(o->key, CONF_OPT_ADMIN_GROUP) == 0) {
            l.admin_group_set = true;
            // A valid name is shorter than the field (conf_option_valid).
            const size_t n = strnlen(o->value, sizeof l.admin_group - 1);
            std::memcpy(l.admin_group, o->value, n);
            l.admin_group[n] = '\0';
            continue;
        }
        uint64_t v = 0;
        // The value already passed conf_option_valid, so this parse succeeds within the key's
        // range. INT32_MAX is the largest maximum of any option, so the casts below do not
        // truncate.
        conf_parse_number(o->value, INT32_MAX, &v);
        if (std::strcmp(o->key, CONF_OPT_MAX_CONNECTIONS) == 0)
            l.max_connections = unsigned(v);
        else if (std::strcmp(o->key, CONF_OPT_MAX_PER_ADDRESS) == 0)
            l.max_per_address = unsigned(v);
        else if (std::strcmp(o->key, CONF_OPT_MAX_SETUP_PER_ADDRESS) == 0)
            l.max_setup_per_address = unsigned(v);
        else if (std::strcmp(o->key, CONF_OPT_MAX_UI_PER_USER) == 0)
            l.max_ui_per_user = unsigned(v);
        else if (std::strcmp(o->key, CONF_OPT_PARTIAL_BUDGET) == 0)
            l.partial_budget = size_t(v);
        else if (std::strcmp(o->key, CONF_OPT_CLIENT_URB_MEMORY) == 0)
            l.client_urb_memory = size_t(v);
        else if (std::strcmp(o->key, CONF_OPT_CLIENT_OUTPUT) == 0)
            l.client_output = size_t(v);
    }
    // With 1024 descriptors, room is 1024 - 256 = 768. With 300 (not above 512), room is 150, and
    // the default 512 connections drops to 150 with a warning.
    if (descriptor_budget) {
        // Every connection costs one descriptor: the cap stays below the
        // budget, with a reserve for the devices and the control socket.
        const unsigned long room = descriptor_budget > 2 * CONF_DESCRIPTOR_RESERVE
                                       ? descriptor_budget - CONF_DESCRIPTOR_RESERVE
                                       : descriptor_budget / 2;
        if (l.max_connections > room) {
            log_warning(&logger, "%s %u does not fit %lu open descriptors: %lu in force",
                        CONF_OPT_MAX_CONNECTIONS, l.max_connections, descriptor_budget, room);
            // room is 0 only when the budget is 1 descriptor; a cap of 1 still lets a connection
            // in.
            l.max_connections = unsigned(room ? room : 1);
        }
    }
    // A single struct assignment puts every limit in force together, after the capping.
    limits = l;
    dev_urb_set_client_cap(l.client_urb_memory);
    log_info(&logger,
             "limits: %u connections, %u per address (%u in set-up), %u control connections per "
             "user, %zu bytes of partial packets, %zu bytes of requests and %zu of output per "
             "client; administrators' group: %s",
             l.max_connections, l.max_per_address, l.max_setup_per_address, l.max_ui_per_user,
             l.partial_budget, l.client_urb_memory, l.client_output,
             l.admin_group_set ? l.admin_group : "none");
}

// The name is looked up first, so a group whose name is all digits resolves by name before being
// read as a number.
bool conf_admin_gid(gid_t *gid)
{
    if (!limits.admin_group_set)
        return false;
    group g;
    group *found = nullptr;
    char buf[4096];
    if (getgrnam_r(limits.admin_group, &g, buf, sizeof buf, &found) == 0 && found) {
        *gid = found->gr_gid;
        return true;
    }
    if (all_digits(limits.admin_group)) {
        const unsigned long v = std::strtoul(limits.admin_group, nullptr, 10);
        // strtoul saturates on overflow, so huge values land at or above 0xFFFFFFFF and are
        // refused, together with (gid_t)-1.
        if (v < 0xFFFFFFFFul) {
            *gid = gid_t(v);
            return true;
        }
    }
    return false;
}

