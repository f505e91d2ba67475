// Sharing rules: score and error bits, matching of devices against the rule
// list (best score wins, ties to the earlier rule), the device's own rule and
// the rule made from a device; and the keyboard / mouse guard of the device
// manager as it applies a matched rule.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "server/conf-rule.h"
#include "server/devmgr.h"
#include "server/devusb.h"
#include "server/srvglobals.h"

namespace {

// A device identity: vid, pid, rev, serial, location and the class table
// (device entry first).
struct Device {
    // The device's own numbers, copied into a dev_info by info(); rev becomes bcd_device.
    uint16_t vid, pid, rev;
    std::string serial;
    uint8_t bus;
    std::vector<uint8_t> ports;
    std::vector<dev_intf> intf;

    // Builds a fresh dev_info from the fields: the serial is copied with snprintf, so it is cut to
    // the size of d.serial, and the ports are copied one by one.
    dev_info info() const
    {
        dev_info d = {};
        d.vid = vid;
        d.pid = pid;
        d.bcd_device = rev;
        std::snprintf(d.serial, sizeof d.serial, "%s", serial.c_str());
        d.bus = bus;
        d.port_count = uint8_t(ports.size());
        for (size_t i = 0; i < ports.size(); i++) d.ports[i] = ports[i];
        d.intf_count = uint32_t(intf.size());
        // The interface table is not copied: d.intf points into this Device's vector, so the
        // dev_info is only usable while the Device lives and its intf is not changed.
        d.intf = const_cast<dev_intf *>(intf.data());
        return d;
    }
};

// Rules written as short texts: "vid=046d pid=c52b serial=X loc=1-4.2
// class=3:1:2 share never postpone name=[a]".
share_rule parse_rule(const std::string &text)
{
    // rule_init first, so any key the text leaves out keeps its "any" value (vid -1, class 0xFFFF
    // and so on).
    share_rule r;
    rule_init(&r);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        // An item without '=' gets an empty value, which is enough for the flag words share and
        // never.
        std::string k = item.substr(0, eq), v = eq == std::string::npos ? "" : item.substr(eq + 1);
        // vid, pid, rev, cls, sub and prot are read as hex, so "vid=46d" is 0x046d; bus and loc
        // are read as decimal.
        if (k == "vid") r.vid = int32_t(std::stoul(v, nullptr, 16));
        else if (k == "pid") r.pid = int32_t(std::stoul(v, nullptr, 16));
        else if (k == "rev") r.rev = int32_t(std::stoul(v, nullptr, 16));
        else if (k == "serial") std::snprintf(r.serial, sizeof r.serial, "%s", v.c_str());
        else if (k == "cls") r.cls = uint16_t(std::stoul(v, nullptr, 16));
        else if (k == "sub") r.subclass = uint16_t(std::stoul(v, nullptr, 16));
        else if (k == "prot") r.protocol = uint16_t(std::stoul(v, nullptr, 16));
        else if (k == "name") std::snprintf(r.name, sizeof r.name, "%s", v.c_str());
        else if (k == "share") r.share_mode = SHARE_MODE_SHARE;
        else if (k == "never") r.share_mode = SHARE_MODE_NEVER;
        else if (k == "bus") r.bus = uint8_t(std::stoul(v));
        else if (k == "loc") {
            // BUS-P.P...
            size_t dash = v.find('-');
            // "loc=3-1.2.3" gives bus 3 here and then ports 1, 2, 3 with port_count 3; without a
            // dash there are no ports.
            r.bus = uint8_t(std::stoul(v.substr(0, dash)));
            std::string rest = dash == std::string::npos ? "" : v.substr(dash + 1);
            size_t p = 0;
            while (p < rest.size()) {
                size_t dot = rest.find('.', p);
                if (dot == std::string::npos) dot = rest.size();
                r.ports[r.port_count++] = uint8_t(std::stoul(rest.substr(p, dot - p)));
                p = dot + 1;
            }
        } else
            ADD_FAILURE() << "bad rule item " << item;
    }
    return r;
}

// Replaces the global rule_list with the given texts, giving them ids 1, 2, 3... in list order, so
// a test can tell which rule matched by its id.
void set_rules(const std::vector<std::string> &texts)
{
    // Clears the previous test's rules first; otherwise they would stay in the list and could win
    // the match.
    rule_list_free(&rule_list);
    uint32_t id = 1;
    for (const auto &t : texts) {
        share_rule parsed = parse_rule(t);
        // The list keeps the heap copy from rule_dup, not the local parsed rule.
        share_rule *copy = rule_dup(&parsed);
        ASSERT_NE(copy, nullptr);
        copy->id = id++;
        // rule_score returns the error bits and stores the score in the rule; every table rule
        // must come back with no error bits.
        EXPECT_EQ(rule_score(copy), 0u) << t;
        rule_list_append(&rule_list, copy);
    }
}

// MSC: serial MSC-1 at location 1-2, with mass-storage class 8/6/0x50 on interface 0 only; the
// 0xFFFF entry is the device's own class entry.
const Device MSC = {0x1209, 0x0d01, 0x0100, "MSC-1", 1, {2},
                    {{0xFFFF, 0, 0, 0}, {0, 8, 6, 0x50}}};
// KBD: no serial, location 1-4.2, and a class 3/1/1 interface.
const Device KBD = {0x1209, 0x0d02, 0x0100, "", 1, {4, 2},
                    {{0xFFFF, 0, 0, 0}, {0, 3, 1, 1}}};
// MOUSE: class 3/1/2 at 2-1; it differs from KBD by protocol only.
const Device MOUSE = {0x1209, 0x0d03, 0x0100, "", 2, {1},
                      {{0xFFFF, 0, 0, 0}, {0, 3, 1, 2}}};
// LOOP carries the vendor class 0xff on the device entry and on both interfaces.
const Device LOOP = {0x1209, 0x0d05, 0x0200, "L1", 1, {3},
                     {{0xFFFF, 0xff, 0, 0}, {0, 0xff, 0, 0}, {1, 0xff, 0, 0}}};
// HUBBED has only the device entry, class 9, and a three-port location 3-1.2.3.
const Device HUBBED = {0x046d, 0xc52b, 0x1201, "", 3, {1, 2, 3}, {{0xFFFF, 9, 0, 0}}};
// BARE has no serial, no location (bus 0, no ports) and no class table.
const Device BARE = {0x1234, 0x5678, 0x0001, "", 0, {}, {}};

TEST(ConfRule, DefaultRule)
{
    share_rule r;
    // Filling with 0x5a first shows that rule_init writes each checked field and does not rely on
    // prior zeroes.
    std::memset(&r, 0x5a, sizeof r);
    rule_init(&r);
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(r.vid, -1);
    EXPECT_EQ(r.pid, -1);
    EXPECT_EQ(r.rev, -1);
    EXPECT_EQ(r.cls, 0xFFFF);
    EXPECT_EQ(r.subclass, 0xFFFF);
    EXPECT_EQ(r.protocol, 0xFFFF);
    EXPECT_EQ(r.intf_mask, -1);
    EXPECT_EQ(r.reset_allowed, 1);
    EXPECT_EQ(r.share_mode, SHARE_MODE_NONE);
    EXPECT_EQ(r.serial[0], 0);
    EXPECT_EQ(r.name[0], 0);
    // score stays 0 until rule_score runs; an all-"any" rule then scores 1.
    EXPECT_EQ(r.score, 0);
    EXPECT_EQ(rule_score(&r), 0u);
    EXPECT_EQ(r.score, 1);
}

TEST(ConfRule, ScoreAndErrorBits)
{
    // The table shows the weights: 1 base, serial 256, location 128, vid 64, pid 32, rev 16, class
    // 8, subclass 4, protocol 2, so everything set gives 511. A field with an error bit, such as a
    // pid without a vid, adds nothing.
    struct Case {
        const char *rule;
        int32_t score;
        uint32_t err;
    } cases[] = {
        {"", 1, 0},
        {"serial=X", 257, 0},
        {"loc=1-2", 129, 0},
        {"bus=1", 1, 0}, // a bus without ports is no location
        {"vid=46d", 65, 0},
        {"vid=46d pid=c52b", 97, 0},
        {"vid=46d pid=c52b rev=100", 113, 0},
        {"cls=8", 9, 0},
        {"cls=8 sub=6", 13, 0},
        {"cls=8 sub=6 prot=50", 15, 0},
        {"serial=X loc=1-2.3 vid=1 pid=2 rev=3 cls=8 sub=6 prot=50", 511, 0},
        {"pid=c52b", 1, RULE_ERR_PID_WITHOUT_VID},
        {"vid=46d rev=100", 65, RULE_ERR_REV_WITHOUT_PID},
        {"rev=100", 1, RULE_ERR_REV_WITHOUT_PID},
        {"sub=6", 1, RULE_ERR_SUBCLASS_WITHOUT_CLASS},
        {"cls=8 prot=50", 9, RULE_ERR_PROTOCOL_WITHOUT_SUBCLASS},
        {"sub=6 prot=50", 1, RULE_ERR_SUBCLASS_WITHOUT_CLASS | RULE_ERR_PROTOCOL_WITHOUT_SUBCLASS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        share_rule r = parse_rule(c.rule);
        EXPECT_EQ(rule_score(&r), c.err);
        EXPECT_EQ(r.score, c.score);
    }
}

// Which rule of a list a device gets: the rule's id (0: the default rule).
TEST(ConfRule, FindTable)
{
    // Each case loads its rules, looks up its device, and expects the id of the rule that was
    // picked, or 0 when none matched.
    struct Case {
        const char *what;
        std::vector<std::string> rules;
        Device device;
        uint32_t id;
    } cases[] = {
        {"empty list", {}, MSC, 0},
        {"any-values rule matches everything", {""}, MSC, 1},
        {"tie goes to the first", {"cls=8 name=[a]", "cls=8 name=[b]"}, MSC, 1},
        {"later higher score wins over a tie", {"cls=8", "cls=8", "vid=1209"}, MSC, 3},
        {"vid:pid (97) beats class (9)", {"cls=8", "vid=1209 pid=d01"}, MSC, 2},
        {"serial (257) beats vid:pid:rev (113)", {"vid=1209 pid=d01 rev=100", "serial=MSC-1"}, MSC, 2},
        {"serial differs", {"serial=MSC-2"}, MSC, 0},
        {"serial compared whole", {"serial=MSC"}, MSC, 0},
        {"rule serial, device without one", {"serial=X"}, KBD, 0},
        {"wrong vid", {"vid=1234"}, MSC, 0},
        {"wrong pid", {"vid=1209 pid=d02"}, MSC, 0},
        {"wrong rev", {"vid=1209 pid=d01 rev=101"}, MSC, 0},
        {"class on an interface", {"cls=8"}, MSC, 1},
        {"class triple on an interface", {"cls=8 sub=6 prot=50"}, MSC, 1},
        {"class triple, wrong protocol", {"cls=8 sub=6 prot=62"}, MSC, 0},
        {"class with any subclass, protocol given", {"cls=3 sub=1 prot=2"}, MOUSE, 1},
        {"keyboard protocol is not a mouse", {"cls=3 sub=1 prot=2"}, KBD, 0},
        {"vendor class on the device entry", {"cls=ff"}, LOOP, 1},
        {"class 0 matches nothing", {"cls=0"}, MSC, 0},
        {"class rule, device without a class table", {"cls=8"}, BARE, 0},
        {"hub class on the device entry", {"cls=9"}, HUBBED, 1},
        {"location 1-2", {"loc=1-2"}, MSC, 1},
        {"location on another bus", {"loc=2-2"}, MSC, 0},
        {"location, other port", {"loc=1-3"}, MSC, 0},
        {"deep path", {"loc=3-1.2.3"}, HUBBED, 1},
        {"rule path longer than the device's", {"loc=1-2.5"}, MSC, 1},
        {"rule path shorter than the device's", {"loc=3-1.2"}, HUBBED, 0},
        {"device without a location", {"loc=1-2"}, BARE, 0},
        {"bus without ports is no location", {"bus=2"}, MSC, 1},
        {"location (129) beats vid (65)", {"vid=1209", "loc=1-2"}, MSC, 2},
        {"serial and location both needed", {"serial=MSC-1 loc=1-3"}, MSC, 0},
        {"best among several", {"cls=ff", "vid=1209 pid=d05", "serial=L1", "vid=1209"}, LOOP, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_rules(c.rules);
        dev_info d = c.device.info();
        share_rule out;
        // Filling with 0x5a shows that conf_find writes the whole output rule, including the two
        // list links, which must come back null.
        std::memset(&out, 0x5a, sizeof out);
        conf_find(&d, &out);
        EXPECT_EQ(out.id, c.id);
        EXPECT_EQ(out.next, nullptr);
        EXPECT_EQ(out.prev_next, nullptr);
        // With no match, out is the initialized default rule, with score 0 because it was never
        // scored.
        if (c.id == 0) {
            EXPECT_EQ(out.score, 0);
            EXPECT_EQ(out.share_mode, SHARE_MODE_NONE);
            EXPECT_EQ(out.intf_mask, -1);
            EXPECT_EQ(out.reset_allowed, 1);
        }
    }
    // Leaves the global list empty for the tests that follow.
    set_rules({});
}

TEST(ConfRule, FindCopiesTheWholeRule)
{
    set_rules({"vid=1209 pid=d01 share name=[disk]"});
    // The head is edited after set_rules to set fields the short text cannot set (postpone,
    // password, interface mask); conf_find must copy them too.
    rule_list.head->share_mode |= SHARE_MODE_POSTPONE;
    std::snprintf(rule_list.head->password, sizeof rule_list.head->password, "pw");
    rule_list.head->intf_mask = 0x5;
    dev_info d = MSC.info();
    share_rule out;
    conf_find(&d, &out);
    EXPECT_STREQ(out.name, "[disk]");
    EXPECT_EQ(out.share_mode, SHARE_MODE_SHARE | SHARE_MODE_POSTPONE);
    EXPECT_STREQ(out.password, "pw");
    EXPECT_EQ(out.intf_mask, 0x5);
    // 97 = 1 + vid 64 + pid 32.
    EXPECT_EQ(out.score, 97);
    set_rules({});
}

TEST(ConfRule, NamesDevice)
{
    // In the table, a rule names its device only when vid, pid and rev are all given and match,
    // and a serial or a location also matches; a class, if given, must match as well.
    struct Case {
        const char *rule;
        Device device;
        bool own;
    } cases[] = {
        {"vid=1209 pid=d01 rev=100", MSC, false}, // neither serial nor location
        {"serial=MSC-1 vid=1209 pid=d01 rev=100", MSC, true},
        {"serial=MSC-1 vid=1209 pid=d01", MSC, false}, // rev any
        {"serial=MSC-1", MSC, false},
        {"serial=MSC-2 vid=1209 pid=d01 rev=100", MSC, false},
        {"loc=1-4.2 vid=1209 pid=d02 rev=100", KBD, true},
        {"loc=1-4.3 vid=1209 pid=d02 rev=100", KBD, false},
        {"loc=1-4.2 vid=1209 pid=d02 rev=100 cls=3", KBD, true},
        {"loc=1-4.2 vid=1209 pid=d02 rev=100 cls=8", KBD, false},
        {"serial=MSC-1 vid=1209 pid=d01 rev=100 cls=8", BARE, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        share_rule r = parse_rule(c.rule);
        dev_info d = c.device.info();
        EXPECT_EQ(rule_names_device(&r, &d), c.own);
    }
}

TEST(ConfRule, FromDevice)
{
    // With a serial: the serial, no location; other fields kept.
    share_rule r = parse_rule("cls=8 loc=5-1 share name=[x]");
    // A field rule_from_device must leave alone.
    r.intf_mask = 2;
    dev_info d = MSC.info();
    // Overwrites vid, pid, rev and the serial or location from the device; class, share mode, name
    // and interface mask stay as they were.
    rule_from_device(&r, &d);
    EXPECT_EQ(r.vid, 0x1209);
    EXPECT_EQ(r.pid, 0x0d01);
    EXPECT_EQ(r.rev, 0x0100);
    EXPECT_STREQ(r.serial, "MSC-1");
    // The device has a serial, so the rule's old location 5-1 is cleared.
    EXPECT_EQ(r.bus, 0);
    EXPECT_EQ(r.port_count, 0);
    EXPECT_EQ(r.cls, 8);
    EXPECT_EQ(r.intf_mask, 2);
    EXPECT_EQ(r.share_mode, SHARE_MODE_SHARE);
    EXPECT_STREQ(r.name, "[x]");
    EXPECT_TRUE(rule_names_device(&r, &d));

    // Without a serial: the location.
    r = parse_rule("serial=OLD");
    d = KBD.info();
    rule_from_device(&r, &d);
    EXPECT_STREQ(r.serial, "");
    EXPECT_EQ(r.bus, 1);
    ASSERT_EQ(r.port_count, 2);
    EXPECT_EQ(r.ports[0], 4);
    EXPECT_EQ(r.ports[1], 2);
    EXPECT_TRUE(rule_names_device(&r, &d));
    EXPECT_EQ(rule_score(&r), 0u);
    // 241: base 1, location 128, vid 64, pid 32, rev 16; there is no serial and no class.
    EXPECT_EQ(r.score, 1 + 128 + 64 + 32 + 16);
}

TEST(ConfRule, FreeId)
{
    set_rules({});
    EXPECT_EQ(rule_free_id(), 1u);
    set_rules({"", "", ""}); // ids 1, 2, 3
    EXPECT_EQ(rule_free_id(), 4u);
    rule_list.head->next->id = 7; // 1, 7, 3
    EXPECT_EQ(rule_free_id(), 2u);
    rule_list.head->id = 2; // 2, 7, 3
    EXPECT_EQ(rule_free_id(), 1u);
    set_rules({});
}

// The device manager does not share a keyboard or a mouse by a rule without
// vid and pid unless -K / -M allow it (the whole path runs on emulated
// devices in the device layer's tests; here the guard's decision).
TEST(ConfRule, KeyboardAndMouseGuard)
{
    // guarded is what is_hid must return: true for a keyboard unless K is set, and for a mouse
    // unless M is set; a flag for the other kind does not help.
    struct Case {
        const char *what;
        const Device *device;
        int K, M;
        bool guarded;
    } cases[] = {
        {"keyboard", &KBD, 0, 0, true},
        {"keyboard, -K", &KBD, 1, 0, false},
        {"keyboard, -M only", &KBD, 0, 1, true},
        {"mouse", &MOUSE, 0, 0, true},
        {"mouse, -M", &MOUSE, 0, 1, false},
        {"mouse, -K only", &MOUSE, 1, 0, true},
        {"mass storage", &MSC, 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the info part of the dev is filled in, since that is all the guard reads in these
        // cases.
        dev fake = {};
        fake.info = c.device->info();
        devmgr_entry e = {};
        e.dev = &fake;
        autoshare_keyboard = c.K;
        autoshare_mouse = c.M;
        EXPECT_EQ(is_hid(&e), c.guarded);
    }
    autoshare_keyboard = 0;
    autoshare_mouse = 0;
}

TEST(ConfRule, ListKeepsOrderAndLinks)
{
    set_rules({"name=[a]", "name=[b]", "name=[c]"});
    std::string names;
    share_rule **link = &rule_list.head;
    for (share_rule *r = rule_list.head; r; r = r->next) {
        EXPECT_EQ(r->prev_next, link);
        link = &r->next;
        names += r->name;
    }
    EXPECT_EQ(names, "[a][b][c]");
    EXPECT_STREQ(rule_list.tail->name, "[c]");
    share_rule_list other = {nullptr, nullptr};
    // Moves the nodes to other, leaves the source head null and repoints the first node's
    // prev_next at other.head.
    rule_list_move(&other, &rule_list);
    EXPECT_EQ(rule_list.head, nullptr);
    EXPECT_EQ(other.head->prev_next, &other.head);
    // After freeing, head and tail must both be null.
    rule_list_free(&other);
    EXPECT_EQ(other.head, nullptr);
    EXPECT_EQ(other.tail, nullptr);
}

} // namespace
