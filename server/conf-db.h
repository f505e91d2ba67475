// Server settings database "/etc/mvtessar.db" (SQLite): the daemon options
// (tab_opt), the sharing rules (tab_dev) and the outgoing callback
// connections (tab_cbc). conf_init loads all three at start-up; afterwards
// the database is only written. Every operation opens the database and
// closes it again; every statement binds its values; every rewrite runs in
// one transaction, so a failure leaves the previous rows. The file and its
// journal are readable and writable by their owner only (they hold
// passwords).
//
// Write operations return 0 or a negative errno (-EIO when SQLite fails,
// -ENOMEM); a failure is logged and, unless said otherwise, leaves the
// in-memory settings unchanged.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "server/conf-rule.h"

struct devmgr_entry;

#define CONF_DB_PATH "/etc/mvtessar.db"

// The database file; CONF_DB_PATH unless a test points it elsewhere.
extern const char *conf_db_file;

// Flags column of tab_dev.
enum : uint32_t {
    DEV_FLAG_SHARE = 0x01,
    DEV_FLAG_POSTPONE = 0x02,
    DEV_FLAG_TAKEAWAY = 0x04,
    DEV_FLAG_NO_RESET = 0x08,
    DEV_FLAG_OVERRIDE_NAME = 0x10,
    DEV_FLAG_OVERRIDE_SERIAL = 0x20,
    DEV_FLAG_INTERFACE_MASK = 0x40,
    // "never share": stored so that the mode loads back as it was (readers
    // that do not know the bit load such a rule as not shared).
    DEV_FLAG_NEVER = 0x80,
};

constexpr int OPTION_TEXT_SIZE = 512;

// A daemon option as written in a configuration file.
struct daemon_option {
    char key[OPTION_TEXT_SIZE];
    char value[OPTION_TEXT_SIZE];
    daemon_option *next;
};

struct daemon_option_list {
    daemon_option *head;
};

// The daemon options: newest row first after loading, file order after an
// import.
extern daemon_option_list option_list;

// Pushes a copy of key and value (each cut to 511 bytes) at the head.
// 0, or -ENOMEM.
int option_list_push(daemon_option_list *list, const char *key, const char *value);
void option_list_free(daemon_option_list *list);
// Moves every option of `from` to `to` (emptied first).
void option_list_move(daemon_option_list *to, daemon_option_list *from);

// Reads a non-negative integer written in decimal, 0x hexadecimal or
// 0-prefixed octal that makes up the whole text (no sign). false when the
// text is not such a number or the value passes `max`.
bool conf_parse_number(const char *text, uint64_t max, uint64_t *out);

// Start-up: creates the missing tables and loads the options, the rules and
// the callback connections. A bad row is skipped with a warning naming it.
void conf_init(void);

// Keep-alive options in seconds, -1 when not set (either pointer may be
// NULL).
void conf_get_ping_options(int *timeout, int *interval);

// Loaders (conf_init runs them). A bad row is skipped with a warning.
int db_read_all(void);
int db_opt_read_all(void);
int db_cbc_read_all(void);

// Rewrites tab_dev from rule_list / tab_opt from option_list, in one
// transaction each.
int db_init(void);
int db_opt_init(void);
int db_insert(const share_rule *rule);
int db_delete(uint32_t id);
int db_opt_insert(const char *key, const char *value);
int db_opt_delete(const char *key);

// Replaces tab_opt and tab_dev with the given lists in one transaction (the
// import of a configuration file).
int db_replace_settings(const daemon_option_list *options, const share_rule_list *rules);

// The front ends' share and unshare commands: makes the new share mode of
// the entry permanent (the entry's current postpone bit kept). The device
// gets a rule of its own, named by serial or location, when its applied
// rule is a generic one. On a failed write nothing changes.
int conf_db_share(devmgr_entry *entry);
int conf_db_unshare(devmgr_entry *entry);
int conf_db_share_mode(devmgr_entry *entry, uint32_t share_mode);

// Callback connections (tab_cbc).
int conf_db_cbc_add(uint32_t id, const char *host, uint16_t port, const char *message,
                    const char *password);
int conf_db_cbc_remove(uint32_t id);
int conf_db_cbc_set_prot_id(uint32_t id, int32_t prot_id);

// Location code: bus in the most significant byte, then the ports.
uint64_t conf_location_encode(uint8_t bus, const uint8_t ports[7], uint8_t port_count);
void conf_location_decode(uint64_t code, uint8_t *bus, uint8_t ports[7], uint8_t *port_count);
uint32_t rule_db_flags(const share_rule *rule);
