// Sharing rules: the rule record, its defaults, its score and the matching
// of a device against the rule list. A rule says whether and how a local USB
// device is shared; the device manager applies the best matching rule to
// each device. Rules come from the settings database, an imported
// configuration file and the share / unshare commands of the front ends.
//
// Everything here runs on the main thread; the rule list has no lock.
#pragma once

#include <cstdint>

struct dev_info;

enum : uint32_t {
    SHARE_MODE_NONE = 0,  // only withdraws the shared state
    SHARE_MODE_SHARE = 2,
    SHARE_MODE_NEVER = 3, // disconnects the client and unshares
    SHARE_MODE_MASK = 0x7f,
    SHARE_MODE_POSTPONE = 0x80, // claim / reset only when a client connects
};

enum : uint32_t {
    RULE_OVERRIDE_NAME = 0x1,
    RULE_OVERRIDE_SERIAL = 0x2,
};

// Error bits of rule_score: a field set without the fields it refines.
enum : uint32_t {
    RULE_ERR_PID_WITHOUT_VID = 0x1,
    RULE_ERR_REV_WITHOUT_PID = 0x2,
    RULE_ERR_SUBCLASS_WITHOUT_CLASS = 0x4,
    RULE_ERR_PROTOCOL_WITHOUT_SUBCLASS = 0x8,
};

constexpr int RULE_MAX_PORTS = 7;
constexpr int RULE_SERIAL_SIZE = 256;
constexpr int RULE_NAME_SIZE = 512;
constexpr int RULE_OVERRIDE_SIZE = 127;
constexpr int RULE_PASSWORD_SIZE = 128;

struct share_rule {
    uint32_t id;        // 1 and up in the list; 0 in the default rule
    int32_t vid;        // -1 any
    int32_t pid;        // -1 any
    int32_t rev;        // -1 any (bcdDevice)
    char serial[RULE_SERIAL_SIZE]; // empty: any
    uint16_t cls;       // 0xFFFF any
    uint16_t subclass;  // 0xFFFF any
    uint16_t protocol;  // 0xFFFF any
    uint8_t bus;        // 0: no location
    uint8_t ports[RULE_MAX_PORTS];
    uint8_t port_count; // 0: no location
    char name[RULE_NAME_SIZE]; // section header, brackets included
    int32_t score;
    uint32_t share_mode;
    int32_t takeaway;
    int32_t intf_mask;  // -1 whole device, else bit n = interface n
    uint32_t override_flags;
    char override_name[RULE_OVERRIDE_SIZE];
    char override_serial[RULE_OVERRIDE_SIZE];
    char password[RULE_PASSWORD_SIZE];
    int32_t reset_allowed;
    share_rule *next;
    share_rule **prev_next; // the pointer that points to this rule
};

// A list of rules that owns its members, in the order they were added.
struct share_rule_list {
    share_rule *head;
    share_rule *tail;
};

// The daemon's rules, in load / import / creation order (the tie-break of
// matching).
extern share_rule_list rule_list;

// Appends a rule allocated with new; the list owns it from then on.
void rule_list_append(share_rule_list *list, share_rule *rule);
// Frees every rule of the list and leaves it empty.
void rule_list_free(share_rule_list *list);
// Moves every rule of `from` to `to` (emptied first); `from` ends empty.
void rule_list_move(share_rule_list *to, share_rule_list *from);
// A copy of the rule allocated with new (not linked), or NULL.
share_rule *rule_dup(const share_rule *rule);

// The default rule: names nothing, scores 0, shares nothing.
void rule_init(share_rule *rule);
// Stores the rule's score and returns its error bits (0: valid).
uint32_t rule_score(share_rule *rule);
// Copies the best matching rule of rule_list into *out, or the default rule
// when none matches. Ties go to the earlier rule.
void conf_find(const dev_info *device, share_rule *out);
// True when the rule is this very device's own rule: it names the device by
// serial or location, and by vid, pid and rev.
bool rule_names_device(const share_rule *rule, const dev_info *device);
// Makes the rule name the device: vid, pid, rev, and the serial or, for a
// device without one, its location.
void rule_from_device(share_rule *rule, const dev_info *device);
// The lowest id of 1 or more that no rule of rule_list carries; 0 when every
// value is taken.
uint32_t rule_free_id(void);
// Partial tests of matching: 0 match, 1 no match, -1 not applicable.
int rule_location_match(const dev_info *device, const share_rule *rule);
int rule_class_match(const dev_info *device, const share_rule *rule);
