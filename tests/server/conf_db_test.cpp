// Settings database: tables and file mode, the stored encoding as the
// sqlite3 program reads it, loading (bad rows skipped), all-or-nothing
// rewrites, the share / unshare rules and the callback-connection rows.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "conf_test_util.h"
#include "server/conf-db.h"
#include "server/devmgr.h"
#include "server/devusb.h"

namespace {

using conf_test::ConfFixture;
using conf_test::read_file;

// Returns the rule by value, starting from whatever rule_init sets and changing only the id and
// the name; snprintf cuts a name that is too long for the field instead of writing past it.
share_rule make_rule(uint32_t id, const char *name)
{
    share_rule r;
    rule_init(&r);
    r.id = id;
    std::snprintf(r.name, sizeof r.name, "%s", name);
    return r;
}

// Puts a heap copy from rule_dup on the global rule_list, so the caller's local rule can go out of
// scope. An ASSERT in a void helper only leaves the helper: the failure is recorded, but the test
// that called it keeps running.
void append(const share_rule &r)
{
    share_rule *copy = rule_dup(&r);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(rule_score(copy), 0u);
    rule_list_append(&rule_list, copy);
}

// Copies every rule by value in list order, so the vector stays valid after rule_list_free. The
// copies' next pointers still point into the list and must not be followed.
std::vector<share_rule> loaded()
{
    std::vector<share_rule> v;
    for (share_rule *r = rule_list.head; r; r = r->next) v.push_back(*r);
    return v;
}

// Keeps only the permission bits (07777 drops the file-type bits). 0xFFFF means the file does not
// exist, a value no mode can take.
unsigned file_mode(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

class ConfDb : public ConfFixture {};

// With no database file, conf_init creates one with the three tables and loads nothing. -1 is what
// conf_get_ping_options gives when no keepalive option is stored.
TEST_F(ConfDb, FreshFileHasTheThreeTablesAndIsOwnerOnly)
{
    conf_init();
    EXPECT_EQ(file_mode(db), 0600u);
    // The .schema output quotes key and interface because they are SQL keywords, so the text must
    // match exactly.
    EXPECT_EQ(sql(".schema\n"),
              "CREATE TABLE tab_opt (\"key\" TEXT, value TEXT);\n"
              "CREATE TABLE tab_dev (id INTEGER, name TEXT, vid INTEGER, pid INTEGER, rev "
              "INTEGER, serial TEXT, location INTEGER, cls INTEGER, subcls INTEGER, prot INTEGER, "
              "flags INTEGER, override_serial TEXT, override_name TEXT, password TEXT, "
              "\"interface\" INTEGER);\n"
              "CREATE TABLE tab_cbc (id INTEGER, prot_id INTEGER, host TEXT, port INTEGER, "
              "message TEXT, passwd TEXT);\n");
    EXPECT_EQ(rule_list.head, nullptr);
    EXPECT_EQ(option_list.head, nullptr);
    // Both start at 0, so the -1 checks show that the call really wrote them.
    int t = 0, i = 0;
    conf_get_ping_options(&t, &i);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(i, -1);
}

TEST_F(ConfDb, ExistingFileAndJournalBecomeOwnerOnly)
{
    // An existing, empty, world-readable file must also be narrowed by conf_init, not only a file
    // it creates itself.
    conf_test::write_file(db, "");
    chmod(db.c_str(), 0644);
    // A journal left behind with a wider mode (SQLite gives the journals it
    // creates the database's own mode).
    conf_test::write_file(db + "-journal", "");
    chmod((db + "-journal").c_str(), 0644);
    conf_init();
    EXPECT_EQ(file_mode(db), 0600u);
    // The journal may be narrowed to 0600 or removed by SQLite. 0xFFFF is file_mode's value for a
    // missing file, so both outcomes pass, and a journal still at 0644 fails.
    unsigned j = file_mode(db + "-journal");
    EXPECT_TRUE(j == 0600u || j == 0xFFFFu) << std::oct << j;
    // A rewrite after loading must not widen the mode again.
    append(make_rule(1, "[a]"));
    ASSERT_EQ(db_init(), 0);
    EXPECT_EQ(file_mode(db), 0600u);
}

TEST_F(ConfDb, StoredEncodingAsSqliteReadsIt)
{
    share_rule any = make_rule(1, "[any]");
    share_rule full = make_rule(2, "[full]");
    full.vid = 0x046d;
    full.pid = 0xc52b;
    full.rev = 0x1201;
    // The quote and the SQL text must come back verbatim and tab_dev must still exist afterwards.
    // A statement built by pasting values into SQL text would not manage both.
    std::snprintf(full.serial, sizeof full.serial, "SER'; DROP TABLE tab_dev; --");
    full.bus = 1;
    full.ports[0] = 4;
    full.ports[1] = 2;
    full.port_count = 2;
    full.cls = 8;
    full.subclass = 6;
    full.protocol = 0x50;
    full.share_mode = SHARE_MODE_SHARE | SHARE_MODE_POSTPONE;
    full.takeaway = 1;
    full.reset_allowed = 0;
    full.override_flags = RULE_OVERRIDE_NAME | RULE_OVERRIDE_SERIAL;
    std::snprintf(full.override_name, sizeof full.override_name, "Disk");
    std::snprintf(full.override_serial, sizeof full.override_serial, "OS");
    std::snprintf(full.password, sizeof full.password, "secret");
    full.intf_mask = 0x5;
    share_rule never = make_rule(3, "[never]");
    never.vid = 0x1209;
    never.share_mode = SHARE_MODE_NEVER;
    // Only the top bit is set: it is stored as 2147483648 and must load back as the same negative
    // int32.
    never.intf_mask = int32_t(0x80000000u);
    append(any);
    append(full);
    append(never);
    ASSERT_EQ(db_init(), 0) << log;

    // Fields that are -1 in memory show as 4294967295, their unsigned 32-bit form. 1133, 50475 and
    // 4609 are 0x046d, 0xc52b and 0x1201.
    EXPECT_EQ(sql(".mode list\nSELECT * FROM tab_dev ORDER BY rowid;\n"),
              // any: vid/pid/rev 0xFFFFFFFF, class 0xFFFF, flags 0x40, whole device
              "1|[any]|4294967295|4294967295|4294967295||0|65535|65535|65535|64||||4294967295\n"
              // bus 1, ports 4.2: 01 04 02 00 00 00 00 00
              "2|[full]|1133|50475|4609|SER'; DROP TABLE tab_dev; --|" +
                  std::to_string(0x0104020000000000ll) +
                  "|8|6|80|127|OS|Disk|secret|5\n"
                  "3|[never]|4617|4294967295|4294967295||0|65535|65535|65535|192||||2147483648\n");

    // The list is emptied before db_read_all, so every field checked below has made the round trip
    // through the file.
    rule_list_free(&rule_list);
    ASSERT_EQ(db_read_all(), 0) << log;
    auto v = loaded();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].vid, -1);
    EXPECT_EQ(v[0].pid, -1);
    EXPECT_EQ(v[0].rev, -1);
    EXPECT_EQ(v[0].cls, 0xFFFF);
    EXPECT_EQ(v[0].intf_mask, -1);
    // Scores are given on loading: 1 for a rule that sets no match field, 511 for [full].
    EXPECT_EQ(v[0].score, 1);
    const share_rule &f = v[1];
    EXPECT_EQ(f.id, 2u);
    EXPECT_STREQ(f.name, "[full]");
    EXPECT_EQ(f.vid, 0x046d);
    EXPECT_EQ(f.pid, 0xc52b);
    EXPECT_EQ(f.rev, 0x1201);
    EXPECT_STREQ(f.serial, full.serial);
    EXPECT_EQ(f.bus, 1);
    ASSERT_EQ(f.port_count, 2);
    EXPECT_EQ(f.ports[0], 4);
    EXPECT_EQ(f.ports[1], 2);
    EXPECT_EQ(f.cls, 8);
    EXPECT_EQ(f.subclass, 6);
    EXPECT_EQ(f.protocol, 0x50);
    EXPECT_EQ(f.share_mode, SHARE_MODE_SHARE | SHARE_MODE_POSTPONE);
    EXPECT_EQ(f.takeaway, 1);
    EXPECT_EQ(f.reset_allowed, 0);
    EXPECT_EQ(f.override_flags, RULE_OVERRIDE_NAME | RULE_OVERRIDE_SERIAL);
    EXPECT_STREQ(f.override_name, "Disk");
    EXPECT_STREQ(f.override_serial, "OS");
    EXPECT_STREQ(f.password, "secret");
    EXPECT_EQ(f.intf_mask, 0x5);
    EXPECT_EQ(f.score, 511);
    EXPECT_EQ(v[2].share_mode, SHARE_MODE_NEVER) << "never share loads back as never share";
    EXPECT_EQ(v[2].intf_mask, int32_t(0x80000000u));
}

TEST_F(ConfDb, RowsWrittenByHandDecode)
{
    conf_init();
    // Flags 0x01|0x02 without the interface-mask flag: the interface column
    // is one interface number. A location with a 0 inside ends the path.
    sql("INSERT INTO tab_dev VALUES (4, '[h]', 4660, 22136, 4294967295, NULL, " +
        std::to_string(0x0203000500000000ll) + ", 65535, 65535, 65535, 3, NULL, NULL, NULL, 3);\n"
        "INSERT INTO tab_dev VALUES (5, '[i]', 1, 2, 3, '', 0, 65535, 65535, 65535, 0, '', '', "
        "'', 35);\n");
    rule_list_free(&rule_list);
    ASSERT_EQ(db_read_all(), 0) << log;
    auto v = loaded();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].share_mode, SHARE_MODE_SHARE | SHARE_MODE_POSTPONE);
    EXPECT_EQ(v[0].intf_mask, 0x8);
    EXPECT_EQ(v[0].bus, 2);
    EXPECT_EQ(v[0].port_count, 1);
    EXPECT_EQ(v[0].ports[0], 3);
    EXPECT_STREQ(v[0].serial, "");
    EXPECT_EQ(v[1].share_mode, SHARE_MODE_NONE);
    EXPECT_EQ(v[1].intf_mask, 0x8) << "interface 35 is 35 & 31";
    EXPECT_EQ(v[1].reset_allowed, 1);
}

// Rows 2 and 3 are dropped while rows 1 and 4 load. The log names each dropped row by row number,
// id and name, and must not show the password of a dropped row. 70000 is above 0xFFFF.
TEST_F(ConfDb, BadRowsAreSkippedAndNamed)
{
    conf_init();
    sql("INSERT INTO tab_dev VALUES (1, '[one]', 1, 2, 4294967295, '', 0, 65535, 65535, 65535, "
        "65, '', '', '', 4294967295);\n"
        "INSERT INTO tab_dev VALUES (2, '[two]', 4294967295, 2, 4294967295, '', 0, 65535, 65535, "
        "65535, 65, '', '', 'hunter2', 4294967295);\n"
        "INSERT INTO tab_dev VALUES (3, '[three]', 70000, 2, 4294967295, '', 0, 65535, 65535, "
        "65535, 65, '', '', '', 4294967295);\n"
        "INSERT INTO tab_dev VALUES (4, '[four]', 5, 6, 4294967295, '', 0, 65535, 65535, 65535, "
        "65, '', '', '', 4294967295);\n"
        "INSERT INTO tab_opt VALUES ('keepalive-timeout', '0x1e');\n"
        "INSERT INTO tab_opt VALUES ('keepalive-interval', '1; DROP');\n"
        "INSERT INTO tab_opt VALUES ('colour', '5');\n");
    rule_list_free(&rule_list);
    option_list_free(&option_list);
    log.clear();
    // The return values are ignored because partial loading is what is being checked.
    db_opt_read_all();
    db_read_all();
    auto v = loaded();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_STREQ(v[0].name, "[one]");
    EXPECT_STREQ(v[1].name, "[four]");
    EXPECT_NE(log.find("row 2, rule 2 [two]: configuration rule error: 0x1"), std::string::npos)
        << log;
    EXPECT_NE(log.find("rule 3 [three]: value out of range"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << "a password in the log";
    int t, i;
    conf_get_ping_options(&t, &i);
    // The option value '0x1e' is read as hex and gives 30. '1; DROP' is refused, so the interval
    // stays -1. The unknown key 'colour' is logged by name.
    EXPECT_EQ(t, 30);
    EXPECT_EQ(i, -1);
    EXPECT_NE(log.find("daemon option 'colour'"), std::string::npos) << log;
}

TEST_F(ConfDb, WrongColumnCountStopsLoading)
{
    // The table is made with two columns before conf_init runs, so loading gives up on the whole
    // table rather than on single rows, and logs the column count.
    sql("CREATE TABLE tab_dev (id INTEGER, name TEXT);\n"
        "INSERT INTO tab_dev VALUES (1, '[x]');\n");
    conf_init();
    EXPECT_EQ(rule_list.head, nullptr);
    EXPECT_NE(log.find("wrong column number: 2"), std::string::npos) << log;
}

// A failure in the middle of a rewrite (a trigger that raises on the third
// insert) leaves the old rows and is reported.
TEST_F(ConfDb, FailedRewriteKeepsTheOldRows)
{
    conf_init();
    append(make_rule(1, "[old1]"));
    append(make_rule(2, "[old2]"));
    ASSERT_EQ(db_init(), 0);
    ASSERT_EQ(option_list_push(&option_list, "keepalive-timeout", "9"), 0);
    ASSERT_EQ(db_opt_init(), 0);
    // The trigger fires only for id 3, so the inserts of ids 1 and 2 succeed first. Seeing the old
    // rows afterwards shows the delete and the inserts are rolled back together.
    sql("CREATE TRIGGER boom BEFORE INSERT ON tab_dev WHEN NEW.id = 3 "
        "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;\n");

    rule_list_free(&rule_list);
    append(make_rule(1, "[new1]"));
    append(make_rule(2, "[new2]"));
    append(make_rule(3, "[new3]"));
    EXPECT_NE(db_init(), 0);
    EXPECT_NE(log.find("unable to insert: forced failure"), std::string::npos) << log;
    EXPECT_EQ(sql("SELECT name FROM tab_dev ORDER BY rowid;\n"), "[old1]\n[old2]\n");

    // The import's rewrite of both tables is one transaction too.
    daemon_option_list opts = {nullptr};
    ASSERT_EQ(option_list_push(&opts, "keepalive-timeout", "60"), 0);
    EXPECT_NE(db_replace_settings(&opts, &rule_list), 0);
    option_list_free(&opts);
    EXPECT_EQ(sql("SELECT name FROM tab_dev ORDER BY rowid;\n"), "[old1]\n[old2]\n");
    EXPECT_EQ(sql("SELECT value FROM tab_opt;\n"), "9\n");
}

TEST_F(ConfDb, UnwritableDatabaseIsReported)
{
    // The directory does not exist, so opening fails both for writing and for loading.
    conf_db_file = "/nonexistent-dir/mvtessar.db";
    append(make_rule(1, "[a]"));
    EXPECT_NE(db_init(), 0);
    EXPECT_NE(log.find("unable to open '/nonexistent-dir/mvtessar.db'"), std::string::npos) << log;
    conf_init(); // logs and leaves everything empty
    EXPECT_EQ(rule_list.head, nullptr);
}

TEST_F(ConfDb, PingOptions)
{
    // Rows are pushed last first so that the list ends up in the order written. "017" is octal and
    // gives 15, "0x10" gives 16. A negative value, trailing text and a value past int range are
    // refused and give -1. For a repeated key, the later row counts.
    struct Case {
        std::vector<std::pair<const char *, const char *>> rows; // list order
        int timeout, interval;
    } cases[] = {
        {{}, -1, -1},
        {{{"keepalive-timeout", "45"}, {"keepalive-interval", "017"}}, 45, 15},
        {{{"keepalive-timeout", "0x10"}}, 16, -1},
        {{{"keepalive-timeout", "-5"}, {"keepalive-interval", "5s"}}, -1, -1},
        {{{"keepalive-timeout", "1"}, {"keepalive-timeout", "2"}}, 2, -1}, // the last one counts
        {{{"keepalive-interval", "99999999999"}}, -1, -1},
    };
    for (const auto &c : cases) {
        option_list_free(&option_list);
        for (auto it = c.rows.rbegin(); it != c.rows.rend(); ++it)
            ASSERT_EQ(option_list_push(&option_list, it->first, it->second), 0);
        int t = 0, i = 0;
        conf_get_ping_options(&t, &i);
        EXPECT_EQ(t, c.timeout);
        EXPECT_EQ(i, c.interval);
        // Null output pointers must be accepted, with nothing written.
        conf_get_ping_options(nullptr, nullptr);
    }
}

// The share and unshare commands: a device shared by a generic rule gets a
// rule of its own; sharing again only rewrites that rule's row.
TEST_F(ConfDb, ShareModeMakesTheDevicesOwnRule)
{
    conf_init();
    share_rule generic = make_rule(1, "[disks]");
    generic.cls = 8;
    // In the database this generic rule has flags 66; the shared device's own rule gets 67.
    generic.share_mode = SHARE_MODE_NONE | SHARE_MODE_POSTPONE;
    append(generic);
    ASSERT_EQ(db_init(), 0);

    // The device's second interface has class 8, so conf_find matches the class-8 rule [disks] (id
    // 1).
    dev_intf intf[] = {{0xFFFF, 0, 0, 0}, {0, 8, 6, 0x50}};
    dev fake = {};
    fake.info.vid = 0x1209;
    fake.info.pid = 0x0d01;
    fake.info.bcd_device = 0x0100;
    fake.info.bus = 1;
    fake.info.ports[0] = 2;
    fake.info.port_count = 1;
    std::snprintf(fake.info.serial, sizeof fake.info.serial, "MSC-1");
    fake.info.intf = intf;
    fake.info.intf_count = 2;
    devmgr_entry e = {};
    e.dev = &fake;
    conf_find(&fake.info, &e.rule);
    ASSERT_EQ(e.rule.id, 1u);
    // The password and interface mask set on the entry's copy of the rule are carried into the new
    // row ('pw' and 2).
    std::snprintf(e.rule.password, sizeof e.rule.password, "pw");
    e.rule.intf_mask = 2;

    // Sharing through a generic rule adds rule 2, "[section 2]", matched on the device's own vid
    // 4617 (0x1209), pid 3329 (0x0d01) and rev 256 (0x0100). With a serial present, the location
    // column stays 0.
    ASSERT_EQ(conf_db_share(&e), 0) << log;
    EXPECT_EQ(e.rule.id, 2u);
    EXPECT_STREQ(e.rule.name, "[section 2]");
    EXPECT_EQ(e.rule.share_mode, SHARE_MODE_SHARE | SHARE_MODE_POSTPONE);
    EXPECT_EQ(sql("SELECT id, name, vid, pid, rev, serial, location, cls, flags, password, "
                  "\"interface\" FROM tab_dev ORDER BY rowid;\n"),
              "1|[disks]|4294967295|4294967295|4294967295||0|8|66||4294967295\n"
              "2|[section 2]|4617|3329|256|MSC-1|0|8|67|pw|2\n");
    auto v = loaded();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_STREQ(v[1].serial, "MSC-1");

    // Unshare: the device's own rule now; only its row changes.
    ASSERT_EQ(conf_db_unshare(&e), 0) << log;
    EXPECT_EQ(e.rule.id, 2u);
    EXPECT_EQ(e.rule.share_mode, SHARE_MODE_POSTPONE);
    EXPECT_EQ(rule_list.tail->share_mode, SHARE_MODE_POSTPONE);
    EXPECT_EQ(rule_list.head->next, rule_list.tail) << "no third rule";
    EXPECT_EQ(sql("SELECT id, flags FROM tab_dev ORDER BY id;\n"), "1|66\n2|66\n");

    // A failed write changes nothing in memory.
    sql("CREATE TRIGGER boom BEFORE INSERT ON tab_dev BEGIN SELECT RAISE(ABORT, 'no'); END;\n");
    EXPECT_NE(conf_db_share(&e), 0);
    EXPECT_EQ(e.rule.share_mode, SHARE_MODE_POSTPONE);
    EXPECT_EQ(rule_list.tail->share_mode, SHARE_MODE_POSTPONE);
    EXPECT_EQ(sql("SELECT id, flags FROM tab_dev ORDER BY id;\n"), "1|66\n2|66\n");

    // A device without a serial is named by its location.
    fake.info.serial[0] = '\0';
    conf_find(&fake.info, &e.rule);
    ASSERT_EQ(e.rule.id, 1u);
    sql("DROP TRIGGER boom;\n");
    ASSERT_EQ(conf_db_share(&e), 0) << log;
    EXPECT_EQ(e.rule.id, 3u);
    EXPECT_EQ(sql("SELECT location FROM tab_dev WHERE id = 3;\n"),
              std::to_string(0x0102000000000000ll) + "\n");
}

TEST_F(ConfDb, CallbackConnectionRows)
{
    conf_init();
    // prot_id is stored as -1 until set. The password with a quote is stored as written.
    ASSERT_EQ(conf_db_cbc_add(7, "client.example", 33000, "", "pw'--"), 0);
    ASSERT_EQ(conf_db_cbc_add(8, "10.0.0.2", 33001, "", ""), 0);
    EXPECT_EQ(sql("SELECT * FROM tab_cbc ORDER BY rowid;\n"),
              "7|-1|client.example|33000||pw'--\n8|-1|10.0.0.2|33001||\n");
    ASSERT_EQ(conf_db_cbc_set_prot_id(7, 12), 0);
    ASSERT_EQ(conf_db_cbc_remove(8), 0);
    EXPECT_EQ(sql("SELECT id, prot_id FROM tab_cbc;\n"), "7|12\n");
    log.clear();
    // Loading logs each connection with its prot_id in parentheses, so the 12 set above must
    // appear.
    ASSERT_EQ(db_cbc_read_all(), 0);
    EXPECT_NE(log.find("callback connection 7 (12) to client.example:33000"), std::string::npos)
        << log;
}

TEST_F(ConfDb, LocationCode)
{
    // The bus goes in the top byte and each port in the next byte down, in order. With zero ports
    // only the bus byte is set.
    uint8_t ports[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(conf_location_encode(0xfe, ports, 7), 0xfe01020304050607ull);
    EXPECT_EQ(conf_location_encode(1, ports, 0), 0x0100000000000000ull);
    // out starts uninitialised; only the first n entries are written and compared.
    uint8_t bus, out[7], n;
    conf_location_decode(0xfe01020304050607ull, &bus, out, &n);
    EXPECT_EQ(bus, 0xfe);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(std::memcmp(out, ports, 7), 0);
    // A location of 0 decodes to bus 0 and no ports, because the first port byte is already 0.
    conf_location_decode(0, &bus, out, &n);
    EXPECT_EQ(bus, 0);
    EXPECT_EQ(n, 0);
}

} // namespace
