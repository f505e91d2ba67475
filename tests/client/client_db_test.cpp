// The settings database: tables and columns read back with the sqlite3
// program, encodings (location, classes, callback address), owner-only
// mode, whole rewrites in one transaction, and single rules and servers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/conf.h"
#include "client/db.h"
#include "client_test_util.h"
#include "runtime/log.h"
#include "settings_rules.h"
#include "testbed/testbed.h"

using namespace client_test;
using settings_rules::many_rules;
using settings_rules::seconds_since;

namespace {

int collect(int, const char *line, void *value)
{
    *static_cast<std::string *>(value) += line;
    return 0;
}

class ClientDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testbed::scratch_dir() + "/db-" + std::to_string(++seq_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        path_ = dir_ + "/mqtessar.db";
        db_set_path(path_.c_str());
        log_init(&log_);
        log_set_format(&log_, "%m%n");
        log_set_writer(&log_, collect, &messages_);
        log_set_level(&log_, LOG_LEVEL_DEBUG);
        db_init(&log_);
        daemonize = 1;
    }
    void TearDown() override
    {
        db_init(nullptr);
        db_set_path(nullptr);
        log_deinit(&log_);
    }

    // Runs SQL with the sqlite3 program; its output ("|" between columns).
    std::string sql(const std::string &query)
    {
        std::string out;
        int st = testbed::run({"sqlite3", path_, query}, 10000, &out);
        EXPECT_EQ(testbed::exit_code(st), 0) << query << ": " << out;
        return out;
    }

    // A record from configuration-file text.
    void parse(const std::string &text, mvsrv_conf *c)
    {
        std::string f = dir_ + "/in.conf";
        write_file(f, text);
        ASSERT_EQ(conf_update(f.c_str(), c), 0) << text;
    }

    std::string dir_, path_, messages_;
    log_ctx log_;
    static int seq_;
};
int ClientDb::seq_ = 0;

TEST_F(ClientDb, FreshDatabase)
{
    EXPECT_EQ(mode_of(path_), 0600);
    EXPECT_EQ(sql(".tables"), "devices4  general5  servers3\n");
    EXPECT_EQ(sql("SELECT name FROM pragma_table_info('general5')"),
              "log_level\nlog_type\nlog_file\nssl_require\nssl_trusted\nssl_cert\nssl_key\nssl_check_cn\ncb_ip\n"
              "cb_port\ncb_passwd\ncb_confirm_type\ncb_path\n");
    EXPECT_EQ(sql("SELECT name, type FROM pragma_table_info('servers3')"),
              "server_id|INTEGER\ntype|INTEGER\nname|TEXT\nport|INTEGER\npassword|TEXT\nssl|INTEGER\n");
    EXPECT_EQ(sql("SELECT name FROM pragma_table_info('devices4')"),
              "server_id\ntype\nvid\npid\nrev\nserial\nlocation\nflags\npassword\nname\nn_cls\ncls\nport\n"
              "s_owner\ns_path\n");
    Conf c, fresh;
    c->log_level = 4;
    ASSERT_EQ(db_read_all(c.c), 0);
    EXPECT_EQ(conf_diff(*c, *fresh), "");

    // A database left readable by others is narrowed to its owner.
    chmod(path_.c_str(), 0644);
    ASSERT_EQ(db_read_all(c.c), 0);
    EXPECT_EQ(mode_of(path_), 0600);
}

TEST_F(ClientDb, RewriteAndReadBack)
{
    Conf c;
    parse("log debug file /var/log/mq.log\n"
          "ssl require key /k.pem cert /c.pem trusted /ca.pem checkCN\n"
          "callback 200.1.2.3:4000 password cbpw script /bin/confirm\n"
          "server 0.0.0.0 callback password any\n"
          "server srv1:34000 manual password pw1 ssl no\n"
          "device\n"
          "device auto hwid 1234:5678:0100 class 08:06:50 serial SN1 port 3 password dp exec bob:/bin/plug\n"
          "server srv2 auto ssl require\n",
          c.c);
    c->servers->server_id = 77; // renumbered by the rewrite
    ASSERT_EQ(db_update(c.c), 0) << messages_;
    EXPECT_EQ(c->servers->server_id, 0u);
    EXPECT_EQ(c->servers->next->server_id, 1u);
    EXPECT_EQ(c->servers->next->next->server_id, 2u);

    // The documented columns and encodings, as another program reads them.
    EXPECT_EQ(sql("SELECT * FROM general5"),
              "5|2|/var/log/mq.log|1|/ca.pem|/c.pem|/k.pem|1|" + std::to_string(int32_t(0xC8010203u)) +
                  "|4000|cbpw|2|/bin/confirm\n");
    EXPECT_EQ(sql("SELECT * FROM servers3"),
              "0|3|0.0.0.0|0|any|0\n1|2|srv1|34000|pw1|1\n2|1|srv2|33000||2\n");
    EXPECT_EQ(sql("SELECT * FROM devices4"),
              "1|0|65535|65535|65535||0|1|||0||0||\n"
              "1|1|4660|22136|256|SN1|0|1|dp||1|0x08:0x06:0x50|3|bob|/bin/plug\n");
    EXPECT_EQ(sql("SELECT typeof(cb_ip), typeof(location) FROM general5, devices4 LIMIT 1"),
              "integer|integer\n");

    Conf back;
    ASSERT_EQ(db_read_all(back.c), 0) << messages_;
    EXPECT_EQ(conf_diff(*c, *back), "");
    EXPECT_NE(messages_.find("server found: srv1:34000\n"), std::string::npos) << messages_;
    EXPECT_NE(messages_.find("devices found: 2\n"), std::string::npos) << messages_;
    EXPECT_EQ(messages_.find("device found: "), std::string::npos) << "one line a rule at the dump level only";

    // A second rewrite replaces everything.
    Conf other;
    parse("server only\n", other.c);
    ASSERT_EQ(db_update(other.c), 0);
    EXPECT_EQ(sql("SELECT count(*) FROM devices4; SELECT name FROM servers3; SELECT log_level FROM general5"),
              "0\nonly\n-1\n");
}

// A rewrite stores every rule of the record in its order, rules that share
// server, ids, serial and location included (they differ in type, classes,
// password or script): a restart and an export see what the file held.
TEST_F(ClientDb, RewriteKeepsRulesThatShareAnIdentity)
{
    const std::string text = "server srv\n"
                             "device class 03:01:01\n"
                             "device manual class 08:00:50\n"
                             "device hwid 1234:5678 class 03\n"
                             "device hwid 1234:5678 class 08\n"
                             "device manual hwid 1234:5678 serial S1\n"
                             "device auto hwid 1234:5678 serial S1 password pw2\n"
                             "device hwid 1234:5678 serial S1 exec /bin/plug\n"
                             "server other\n"
                             "device class 03:01:01\n";
    Conf c;
    parse(text, c.c);
    ASSERT_EQ(db_update(c.c), 0) << messages_;
    EXPECT_EQ(sql("SELECT count(*) FROM devices4"), "8\n");
    Conf back;
    ASSERT_EQ(db_read_all(back.c), 0) << messages_;
    EXPECT_EQ(conf_diff(*c, *back), "");
    const std::string out = dir_ + "/out.conf";
    ASSERT_EQ(conf_save(out.c_str(), back.c), 0);
    EXPECT_EQ(read_file(out), text);

    // A remembered connect still replaces the rows of its identity.
    auto *r = new mvsrv_conf_device;
    r->vid = 0x1234;
    r->pid = 0x5678;
    r->rev = CONF_ID_ANY;
    r->serial = "S1";
    r->flags = CONF_DEVICE_F_REMEMBERED;
    EXPECT_EQ(db_remember_device(0, r), DB_REMEMBER_STORED);
    delete r;
    EXPECT_EQ(sql("SELECT count(*) FROM devices4 WHERE serial = 'S1'"), "1\n");
    EXPECT_EQ(sql("SELECT count(*) FROM devices4"), "6\n");
}

// A rule's texts at their length limits go through the file and the
// database whole; a longer one that a database holds is read cut to the
// limit, as before.
TEST_F(ClientDb, RuleTextsAtTheirLimitsGoThroughWhole)
{
    const std::string serial(255, 's'), password(255, 'p'), user(255, 'u'), path = "/" + std::string(4094, 'x');
    Conf c;
    parse("server h\ndevice serial " + serial + " password " + password + " exec " + user + ":" + path + "\n", c.c);
    const mvsrv_conf_device *d = c->servers->devices;
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->serial == serial && d->password == password && d->s_owner == user && d->s_path == path);
    ASSERT_EQ(db_update(c.c), 0) << messages_;
    Conf back;
    ASSERT_EQ(db_read_all(back.c), 0) << messages_;
    EXPECT_EQ(conf_diff(*c, *back), "");

    sql("UPDATE devices4 SET serial = serial || 'tail', name = '" + std::string(300, 'n') + "', s_path = s_path || 'yz'");
    Conf cut;
    ASSERT_EQ(db_read_all(cut.c), 0) << messages_;
    d = cut->servers->devices;
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->serial == serial) << d->serial.size();
    EXPECT_TRUE(d->name == std::string(255, 'n')) << d->name.size();
    EXPECT_TRUE(d->s_path == path) << d->s_path.size();
}

TEST_F(ClientDb, LocationsAndClasses)
{
    Conf c;
    parse("server s\n", c.c);
    auto *d = new mvsrv_conf_device;
    d->vid = d->pid = d->rev = CONF_ID_ANY;
    const uint8_t loc[8] = {2, 1, 4, 0, 0, 0, 0, 0};
    memcpy(d->location, loc, 8);
    d->flags = CONF_DEVICE_F_REMEMBERED;
    d->set_classes(2);
    d->cls[0] = {3, 1, 1};
    d->cls[1] = {0xff, 0, 0x7f};
    d->name = "Disk 'quoted'; DROP TABLE devices4";
    c->servers->devices = d;
    auto *e = new mvsrv_conf_device;
    e->vid = e->pid = e->rev = CONF_ID_ANY;
    const uint8_t high[8] = {0xff, 7, 7, 7, 7, 7, 7, 0x80};
    memcpy(e->location, high, 8);
    d->next = e;
    ASSERT_EQ(db_update(c.c), 0) << messages_;
    EXPECT_EQ(db_location_encode(loc), int64_t(0x0201040000000000));
    EXPECT_EQ(sql("SELECT location, cls, name FROM devices4"),
              std::to_string(0x0201040000000000) + "|0x03:0x01:0x01 0xff:0x00:0x7f|Disk 'quoted'; DROP TABLE devices4\n" +
                  std::to_string(int64_t(0xff07070707070780u)) + "||\n");
    Conf back;
    ASSERT_EQ(db_read_all(back.c), 0);
    EXPECT_EQ(conf_diff(*c, *back), "");
}

TEST_F(ClientDb, DamagedRows)
{
    Conf c;
    parse("server s\n", c.c);
    ASSERT_EQ(db_update(c.c), 0);
    // A rule whose server is gone, and one that says it has two classes but
    // holds one.
    sql("INSERT INTO devices4 VALUES (9, 0, 1, 2, 3, '', 0, 1, '', '', 0, '', 0, '', '');"
        "INSERT INTO devices4 VALUES (0, 0, 1, 2, 3, 'S', 0, 1, '', '', 2, '0x08:0x06:0x50', 0, '', '');");
    messages_.clear();
    Conf back;
    ASSERT_EQ(db_read_all(back.c), 0);
    EXPECT_NE(messages_.find("device without server: 9\n"), std::string::npos) << messages_;
    EXPECT_NE(messages_.find("number of classes: 2/1\n"), std::string::npos) << messages_;
    ASSERT_NE(back->servers, nullptr);
    const mvsrv_conf_device *d = back->servers->devices;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->next, nullptr);
    EXPECT_EQ(d->n_cls, 2);
    EXPECT_EQ(d->cls[0].proto, 0x50);
    EXPECT_EQ(d->cls[1].cls, 0);

    // Values out of range, and a table of another shape, fail the read.
    sql("UPDATE servers3 SET port = 70000");
    EXPECT_EQ(db_read_all(back.c), -1);
    EXPECT_EQ(back->servers, nullptr);
    sql("UPDATE servers3 SET port = 1; ALTER TABLE general5 ADD COLUMN extra INTEGER; INSERT INTO general5 "
        "(log_level) VALUES (2)");
    messages_.clear();
    EXPECT_EQ(db_read_all(back.c), -1);
    EXPECT_NE(messages_.find("wrong general column number: 14"), std::string::npos) << messages_;
}

TEST_F(ClientDb, FailedRewriteLeavesTheOldSettings)
{
    Conf old;
    parse("log warning\nserver alpha\ndevice hwid 1234\n", old.c);
    ASSERT_EQ(db_update(old.c), 0);
    const std::string before = sql("SELECT * FROM general5; SELECT * FROM servers3; SELECT * FROM devices4");

    // Fails after the general row and the servers are written.
    sql("CREATE TRIGGER fail BEFORE INSERT ON devices4 BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
    Conf next;
    parse("log debug\nserver beta\nserver gamma\ndevice hwid 5678\n", next.c);
    next->servers->server_id = 5;
    next->servers->next->server_id = 6;
    messages_.clear();
    EXPECT_EQ(db_update(next.c), -1);
    EXPECT_NE(messages_.find("unable to insert: forced failure"), std::string::npos) << messages_;
    EXPECT_EQ(sql("SELECT * FROM general5; SELECT * FROM servers3; SELECT * FROM devices4"), before);
    EXPECT_EQ(next->servers->server_id, 5u); // ids stay as they were
    EXPECT_FALSE(exists(path_ + "-journal"));

    // Also when the failure comes with the general row.
    sql("DROP TRIGGER fail; CREATE TRIGGER fail BEFORE INSERT ON general5 BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_EQ(db_update(next.c), -1);
    EXPECT_EQ(db_update_general(next.c), -1);
    EXPECT_EQ(sql("SELECT * FROM general5; SELECT * FROM servers3; SELECT * FROM devices4"), before);

    // A database that cannot be opened.
    db_set_path((dir_ + "/no/such/dir/db").c_str());
    messages_.clear();
    EXPECT_EQ(db_update(next.c), -1);
    EXPECT_EQ(db_read_all(next.c), -1);
    EXPECT_NE(messages_.find("unable to open '" + dir_ + "/no/such/dir/db': "), std::string::npos) << messages_;
}

// The control group lives in a table of its own, made when first needed.
TEST_F(ClientDb, ControlGroupKeptBesideTheGeneralSettings)
{
    Conf c, back;
    snprintf(c->ui_group, sizeof c->ui_group, "%s", "mqusers");
    ASSERT_EQ(db_update(c.c), 0);
    ASSERT_EQ(db_read_all(back.c), 0);
    EXPECT_STREQ(back->ui_group, "mqusers");
    c->ui_group[0] = 0;
    ASSERT_EQ(db_update_general(c.c), 0);
    ASSERT_EQ(db_read_all(back.c), 0);
    EXPECT_STREQ(back->ui_group, "");
    EXPECT_EQ(sql("SELECT count(*) FROM control1"), "0\n");
}

// A device rule for 1209:pid rev 0100 with that serial and those flags.
mvsrv_conf_device rule(uint16_t pid, const char *serial, uint32_t flags)
{
    mvsrv_conf_device d{};
    d.vid = 0x1209;
    d.pid = pid;
    d.rev = 0x0100;
    d.serial = serial;
    d.flags = flags;
    return d;
}

// An import's settings stored aside leave the database as it was until they
// are taken; taken, they replace its contents as a rewrite does (users'
// rules and their owners gone, the control group replaced, the servers
// numbered), and the certificates remembered meanwhile stay. A taking that
// fails keeps the old contents.
TEST_F(ClientDb, SettingsStoredAsideReplaceTheContentsOnlyWhenTaken)
{
    const std::string tables = "SELECT * FROM general5; SELECT * FROM servers3; SELECT * FROM devices4; "
                               "SELECT count(*) FROM rule_owners; SELECT * FROM control1";
    auto old_contents = [&] {
        Conf old;
        parse("log warning\nserver alpha\ndevice hwid 1234\n", old.c);
        snprintf(old->ui_group, sizeof old->ui_group, "%s", "oldgroup");
        ASSERT_EQ(db_update(old.c), 0) << messages_;
        mvsrv_conf_device user = rule(0x0d02, "USER", CONF_DEVICE_F_REMEMBERED);
        user.owner = 1000;
        ASSERT_EQ(db_remember_device(0, &user), DB_REMEMBER_STORED) << messages_;
    };
    const std::string text = "log debug\nserver beta\ndevice hwid 5678 serial B password bpw\n"
                             "server gamma:34000 manual\ndevice auto hwid 1209:0d01 location 1-2\n";
    old_contents();
    ASSERT_EQ(db_cert_set("beta", 33000, std::string(64, 'a').c_str()), 0);
    Conf reference;
    parse(text, reference.c);
    ASSERT_EQ(db_update(reference.c), 0) << messages_;
    const std::string rewritten = sql(tables);

    old_contents();
    const std::string before = sql(tables);
    Conf next;
    parse(text, next.c);
    next->servers->server_id = 7;
    db_staged *staged = db_stage(next.c);
    ASSERT_NE(staged, nullptr) << messages_;
    EXPECT_EQ(sql(tables), before) << "nothing changes before the settings are taken";
    EXPECT_EQ(next->servers->server_id, 7u);
    ASSERT_EQ(db_take_staged(staged, next.c), 0) << messages_;
    EXPECT_EQ(sql(tables), rewritten);
    EXPECT_EQ(next->servers->server_id, 0u);
    EXPECT_EQ(next->servers->next->server_id, 1u);
    std::string fingerprint;
    EXPECT_EQ(db_cert_get("beta", 33000, &fingerprint), 1);
    EXPECT_EQ(fingerprint, std::string(64, 'a'));
    Conf back;
    ASSERT_EQ(db_read_all(back.c), 0) << messages_;
    EXPECT_EQ(conf_diff(*next, *back), "");

    // A failure while they are copied in keeps the old contents.
    old_contents();
    const std::string kept = sql(tables);
    sql("CREATE TRIGGER fail BEFORE INSERT ON devices4 BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
    Conf failing;
    parse(text, failing.c);
    staged = db_stage(failing.c);
    ASSERT_NE(staged, nullptr) << messages_;
    messages_.clear();
    EXPECT_EQ(db_take_staged(staged, failing.c), -1);
    EXPECT_NE(messages_.find("forced failure"), std::string::npos) << messages_;
    EXPECT_EQ(sql(tables), kept);
    EXPECT_FALSE(exists(path_ + "-journal"));
}

TEST_F(ClientDb, SingleServersAndRules)
{
    Conf c;
    parse("server a\nserver b\n", c.c);
    ASSERT_EQ(db_update(c.c), 0);

    mvsrv_conf_server e{};
    e.server_id = 1;
    e.type = CONF_SERVER_AUTO;
    snprintf(e.host, sizeof e.host, "b2");
    e.port = 4000;
    ASSERT_EQ(db_insert_server(&e), 0);
    EXPECT_EQ(sql("SELECT server_id, name, port FROM servers3"), "0|a|33000\n1|b2|4000\n");

    // Remembering the same device twice leaves one row; forgetting it
    // removes every rule of that server with the same ids and serial.
    mvsrv_conf_device d = rule(0x0d01, "msc-1-2", CONF_DEVICE_F_REMEMBERED);
    ASSERT_EQ(db_insert_device(1, &d), 0);
    ASSERT_EQ(db_insert_device(1, &d), 0);
    ASSERT_EQ(db_insert_device(0, &d), 0);
    EXPECT_EQ(sql("SELECT server_id, serial, flags FROM devices4"), "1|msc-1-2|2\n0|msc-1-2|2\n");
    mvsrv_conf_device gone = d;
    gone.flags = 0;
    ASSERT_EQ(db_delete_device(1, &gone), 0);
    EXPECT_EQ(sql("SELECT server_id FROM devices4"), "0\n");

    // Without a serial the location decides.
    mvsrv_conf_device p{};
    p.vid = p.pid = p.rev = CONF_ID_ANY;
    p.location[0] = 1;
    p.location[1] = 3;
    ASSERT_EQ(db_insert_device(1, &p), 0);
    p.location[1] = 4;
    ASSERT_EQ(db_insert_device(1, &p), 0);
    ASSERT_EQ(db_delete_device(1, &p), 0);
    EXPECT_EQ(sql("SELECT server_id, location FROM devices4 ORDER BY server_id"),
              "0|0\n1|" + std::to_string(0x0103000000000000) + "\n");

    ASSERT_EQ(db_delete_server(0), 0);
    EXPECT_EQ(sql("SELECT server_id FROM servers3; SELECT server_id FROM devices4"), "1\n1\n");
}

// A server just added goes under an id no entry holds: it never replaces an
// entry (a calling-in entry included) nor takes its rules; rules no entry
// holds (a calling-in server's remembered connects, left under its id) go
// rather than becoming the new server's.
TEST_F(ClientDb, AServerAddedTakesNoEntrysPlaceNorRules)
{
    Conf c;
    parse("server * callback\ndevice hwid 1209:0e02\nserver a manual\n", c.c);
    ASSERT_EQ(db_update(c.c), 0);
    mvsrv_conf_device left = rule(0x0d01, "msc-1-2", CONF_DEVICE_F_REMEMBERED);
    ASSERT_EQ(db_insert_device(5, &left), 0);
    const std::string before = sql("SELECT * FROM servers3; SELECT * FROM devices4");

    mvsrv_conf_server e{};
    e.type = CONF_SERVER_AUTO;
    snprintf(e.host, sizeof e.host, "b");
    e.port = 33000;
    for (uint32_t held : {0u, 1u}) {
        e.server_id = held;
        messages_.clear();
        EXPECT_EQ(db_insert_new_server(&e), 1) << held;
        EXPECT_NE(messages_.find("server id " + std::to_string(held) + " is another server's: b:33000 not stored"),
                  std::string::npos)
            << messages_;
        EXPECT_EQ(sql("SELECT * FROM servers3; SELECT * FROM devices4"), before);
    }
    e.server_id = 5;
    ASSERT_EQ(db_insert_new_server(&e), 0);
    EXPECT_EQ(sql("SELECT server_id, type, name FROM servers3; SELECT server_id, vid, pid FROM devices4"),
              "0|3|0.0.0.0\n1|2|a\n5|1|b\n0|4617|3586\n");
}

// An edited entry takes its host, port and password from the edit and keeps
// what the edit does not carry: the stored entry's type and its own TLS
// setting when the stored entry is of the edit's kind (calling-in or
// dialled), and the rules of its id. Without a stored entry, or over one of
// the other kind, the edit goes in as it is.
TEST_F(ClientDb, AnEditKeepsTheStoredTypeAndTlsSetting)
{
    struct Case {
        std::string stored; // the entry under id 1 ("" for none)
        uint32_t edit_type;
        std::string kept; // type|ssl of id 1 after the edit
    } cases[] = {
        {"server a ssl require", CONF_SERVER_AUTO, "0|2"},
        {"server a auto ssl no", CONF_SERVER_AUTO, "1|1"},
        {"server a manual", CONF_SERVER_AUTO, "2|0"},
        {"server a manual ssl require", CONF_SERVER_AUTO, "2|2"},
        {"server * callback ssl no", CONF_SERVER_CALLBACK, "3|1"},
        {"server * callback ssl no", CONF_SERVER_AUTO, "1|0"},
        {"server a manual ssl no", CONF_SERVER_CALLBACK, "3|0"},
        {"", CONF_SERVER_AUTO, "1|0"},
        {"", CONF_SERVER_CALLBACK, "3|0"},
    };
    for (const Case &c : cases) {
        Conf conf;
        parse("server z manual\n" + (c.stored.empty() ? "" : c.stored + "\ndevice hwid 1209:0d01\n"), conf.c);
        ASSERT_EQ(db_update(conf.c), 0) << messages_;
        const std::string rules = sql("SELECT * FROM devices4");

        mvsrv_conf_server e{};
        e.server_id = 1;
        e.type = c.edit_type;
        snprintf(e.host, sizeof e.host, "b");
        e.port = 4000;
        snprintf(e.password, sizeof e.password, "pw");
        ASSERT_EQ(db_edit_server(&e), 0) << messages_;
        EXPECT_EQ(sql("SELECT server_id, name, port, password, type, ssl FROM servers3 ORDER BY server_id"),
                  "0|z|33000||2|0\n1|b|4000|pw|" + c.kept + "\n")
            << c.stored << " edited as type " << c.edit_type;
        EXPECT_EQ(sql("SELECT * FROM devices4"), rules) << c.stored;
    }
}

// Whose rules the connects and disconnects of root (owner 0) and of
// ordinary users (their uids) store and forget: each row of the table runs
// against a server holding a settings-file rule, root's remembered rule and
// user 1000's remembered rule, each naming its own device; the rows of
// devices4 with their owners are read back after it.
TEST_F(ClientDb, RulesChangeOnlyForTheirOwners)
{
    constexpr uint32_t kUser = 1000, kOther = 2000;
    auto setup = [&] {
        Conf c;
        parse("server a\ndevice hwid 1209:0d05:0100 serial FILE password filepw\n", c.c);
        ASSERT_EQ(db_update(c.c), 0);
        mvsrv_conf_device root = rule(0x0d01, "ROOT", CONF_DEVICE_F_REMEMBERED);
        root.password = "rootpw";
        ASSERT_EQ(db_remember_device(0, &root), DB_REMEMBER_STORED);
        mvsrv_conf_device user = rule(0x0d02, "USER", CONF_DEVICE_F_REMEMBERED);
        user.owner = kUser;
        user.password = "userpw";
        ASSERT_EQ(db_remember_device(0, &user), DB_REMEMBER_STORED);
    };
    // serial|password|flags|owner of every rule, in row order.
    auto listing = [](const mvsrv_conf_device *list) {
        std::string r;
        for (const mvsrv_conf_device *d = list; d; d = d->next)
            r += std::string(d->serial) + "|" + d->password + "|" + std::to_string(d->flags) + "|" +
                 std::to_string(d->owner) + "\n";
        return r;
    };
    auto rows = [&] {
        mvsrv_conf_device *list = nullptr;
        EXPECT_EQ(db_read_rules(0, &list), 0) << messages_;
        const std::string r = listing(list);
        db_free_rules(list);
        return r;
    };
    const std::string all = "FILE|filepw|1|0\nROOT|rootpw|2|0\nUSER|userpw|2|1000\n";
    enum Op { REMEMBER, FORGET, CLEAR_PASSWORD };
    struct Case {
        const char *what;
        Op op;
        const char *serial;
        uint16_t pid;
        uint32_t owner;
        int result; // of db_remember_device; 0 for the others
        std::string left;
    } cases[] = {
        {"a user's connect of the file rule's device", REMEMBER, "FILE", 0x0d05, kUser, DB_REMEMBER_TAKEN, all},
        {"a user's connect of root's device", REMEMBER, "ROOT", 0x0d01, kUser, DB_REMEMBER_TAKEN, all},
        {"another user's connect of the user's device", REMEMBER, "USER", 0x0d02, kOther, DB_REMEMBER_TAKEN, all},
        {"the user's own connect again", REMEMBER, "USER", 0x0d02, kUser, DB_REMEMBER_STORED,
         "FILE|filepw|1|0\nROOT|rootpw|2|0\nUSER||2|1000\n"},
        {"a user's new device", REMEMBER, "NEW", 0x0d03, kUser, DB_REMEMBER_STORED, all + "NEW||2|1000\n"},
        {"root's connect of the user's device", REMEMBER, "USER", 0x0d02, 0, DB_REMEMBER_STORED,
         "FILE|filepw|1|0\nROOT|rootpw|2|0\nUSER||2|0\n"},
        {"a user's disconnect of the file rule's device", FORGET, "FILE", 0x0d05, kUser, 0, all},
        {"a user's disconnect of root's device", FORGET, "ROOT", 0x0d01, kUser, 0, all},
        {"another user's disconnect of the user's device", FORGET, "USER", 0x0d02, kOther, 0, all},
        {"the user's own disconnect", FORGET, "USER", 0x0d02, kUser, 0, "FILE|filepw|1|0\nROOT|rootpw|2|0\n"},
        {"root's disconnect of the file rule's device", FORGET, "FILE", 0x0d05, 0, 0,
         "ROOT|rootpw|2|0\nUSER|userpw|2|1000\n"},
        {"root's disconnect of the user's device", FORGET, "USER", 0x0d02, 0, 0, "FILE|filepw|1|0\nROOT|rootpw|2|0\n"},
        {"a password refused to a user, file rule", CLEAR_PASSWORD, "FILE", 0x0d05, kUser, 0, all},
        {"a password refused to root, file rule", CLEAR_PASSWORD, "FILE", 0x0d05, 0, 0, all},
        {"a password refused to a user, root's rule", CLEAR_PASSWORD, "ROOT", 0x0d01, kUser, 0, all},
        {"a password refused to another user, the user's rule", CLEAR_PASSWORD, "USER", 0x0d02, kOther, 0, all},
        {"a password refused to root, root's rule", CLEAR_PASSWORD, "ROOT", 0x0d01, 0, 0,
         "FILE|filepw|1|0\nROOT||2|0\nUSER|userpw|2|1000\n"},
        {"a password refused to the user, the user's rule", CLEAR_PASSWORD, "USER", 0x0d02, kUser, 0,
         "FILE|filepw|1|0\nROOT|rootpw|2|0\nUSER||2|1000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setup();
        ASSERT_EQ(rows(), all);
        mvsrv_conf_device r = rule(c.pid, c.serial, CONF_DEVICE_F_REMEMBERED);
        r.owner = c.owner;
        int res = 0;
        switch (c.op) {
        case REMEMBER:
            res = db_remember_device(0, &r);
            break;
        case FORGET:
            res = db_forget_device(0, &r, c.owner);
            break;
        case CLEAR_PASSWORD:
            // The password the rule holds.
            r.password = c.pid == 0x0d05 ? "filepw" : c.pid == 0x0d01 ? "rootpw" : "userpw";
            res = db_clear_device_password(0, &r);
            break;
        }
        EXPECT_EQ(res, c.result);
        EXPECT_EQ(rows(), c.left);
        // A restart reads the same.
        Conf back;
        ASSERT_EQ(db_read_all(back.c), 0);
        EXPECT_EQ(listing(back->servers->devices), c.left);
    }
}

// Storing what is stored already writes nothing: the file stays byte for
// byte; a change does write it.
TEST_F(ClientDb, TheSameRuleAgainWritesNothing)
{
    Conf c;
    parse("server a\ndevice hwid 1209:0d05:0100 serial FILE\n", c.c);
    ASSERT_EQ(db_update(c.c), 0);
    mvsrv_conf_device root = rule(0x0d01, "ROOT", CONF_DEVICE_F_REMEMBERED);
    mvsrv_conf_device user = rule(0x0d02, "USER", CONF_DEVICE_F_REMEMBERED);
    user.owner = 1000;
    ASSERT_EQ(db_remember_device(0, &root), DB_REMEMBER_STORED);
    ASSERT_EQ(db_remember_device(0, &user), DB_REMEMBER_STORED);
    const std::string before = read_file(path_);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(db_remember_device(0, &root), DB_REMEMBER_SAME);
    EXPECT_EQ(db_remember_device(0, &user), DB_REMEMBER_SAME);
    mvsrv_conf_device file = rule(0x0d05, "FILE", CONF_DEVICE_F_REMEMBERED);
    file.owner = 1000;
    EXPECT_EQ(db_remember_device(0, &file), DB_REMEMBER_TAKEN);
    EXPECT_EQ(db_forget_device(0, &file, 1000), 0);
    EXPECT_EQ(db_forget_device(0, &root, 1000), 0);
    EXPECT_TRUE(read_file(path_) == before) << "the settings file changed";
    root.password = "pw";
    EXPECT_EQ(db_remember_device(0, &root), DB_REMEMBER_STORED);
    EXPECT_FALSE(read_file(path_) == before);
}

// One user's rules are bounded per server: the oldest go for new ones; other
// users' rules, the administrator's and those of other servers stay. Port
// rules count the same.
TEST_F(ClientDb, AUsersRulesAreBoundedPerServer)
{
    Conf c;
    parse("server a\nserver b\ndevice hwid 1209:0d05\n", c.c);
    ASSERT_EQ(db_update(c.c), 0);
    auto port = [](uint8_t bus, uint8_t p, uint32_t owner) {
        mvsrv_conf_device r{};
        r.vid = r.pid = r.rev = CONF_ID_ANY;
        r.location[0] = bus;
        r.location[1] = p;
        r.flags = CONF_DEVICE_F_REMEMBERED;
        r.owner = owner;
        return r;
    };
    for (uint8_t i = 1; i <= 3; i++) {
        mvsrv_conf_device other = port(2, i, 2000), admin = port(3, i, 0), there = port(1, i, 1000);
        ASSERT_EQ(db_remember_device(0, &other), DB_REMEMBER_STORED);
        ASSERT_EQ(db_remember_device(0, &admin), DB_REMEMBER_STORED);
        ASSERT_EQ(db_remember_device(1, &there), DB_REMEMBER_STORED);
    }
    mvsrv_conf_device dev = rule(0x0d01, "S", CONF_DEVICE_F_REMEMBERED);
    dev.owner = 1000;
    ASSERT_EQ(db_remember_device(0, &dev), DB_REMEMBER_STORED);
    for (int i = 1; i <= 200; i++) {
        mvsrv_conf_device r = port(1, uint8_t(i), 1000);
        ASSERT_EQ(db_remember_device(0, &r), DB_REMEMBER_STORED) << i;
    }
    // The 16 newest of the user's: ports 185 to 200 of bus 1.
    EXPECT_EQ(sql("SELECT count(*) FROM devices4 WHERE server_id = 0 AND location / 72057594037927936 = 1"),
              std::to_string(DB_USER_RULES_MAX) + "\n");
    EXPECT_EQ(sql("SELECT min((location / 281474976710656) % 256) FROM devices4 WHERE server_id = 0 AND "
                  "location / 72057594037927936 = 1"),
              std::to_string(200 - DB_USER_RULES_MAX + 1) + "\n");
    EXPECT_EQ(sql("SELECT count(*) FROM devices4 WHERE serial = 'S'"), "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM rule_owners"), std::to_string(DB_USER_RULES_MAX + 3 + 3) + "\n");
    // The others' rules stay: user 2000's, root's, the file's, and user
    // 1000's on the other server.
    EXPECT_EQ(sql("SELECT count(*) FROM devices4 WHERE location / 72057594037927936 IN (2, 3) OR vid = 4617 OR "
                  "server_id = 1"),
              "10\n");
    Conf back;
    ASSERT_EQ(db_read_all(back.c), 0);
    size_t users = 0;
    for (const mvsrv_conf_server *sv = back->servers; sv; sv = sv->next)
        for (const mvsrv_conf_device *d = sv->devices; d; d = d->next)
            users += d->owner == 1000;
    EXPECT_EQ(users, DB_USER_RULES_MAX + 3);

    // A rewrite stores the owners its record holds (an imported file holds
    // none); removing a server takes its rules' owners too.
    ASSERT_EQ(db_update(back.c), 0);
    Conf again;
    ASSERT_EQ(db_read_all(again.c), 0);
    EXPECT_EQ(conf_diff(*back, *again), "");
    ASSERT_EQ(db_delete_server(0), 0);
    EXPECT_EQ(sql("SELECT count(*) FROM rule_owners WHERE server_id = 0"), "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM rule_owners WHERE server_id = 1"), "3\n");
}

// Passwords are any text but a NUL byte: the server's, a rule's and the
// callback password, each of the longest length with every other byte
// value (blanks, ";", "#", line breaks, bytes that are not UTF-8), come
// back from the database as stored.
TEST_F(ClientDb, PasswordsOfEveryByteComeBackAsStored)
{
    Conf c;
    parse("callback *:4000\nserver srv\ndevice hwid 1234:5678\n", c.c);
    std::string every;
    for (int b = 1; b < 256; b++)
        every += char(b);
    ASSERT_EQ(every.size(), sizeof c->cb_passwd - 1);
    std::string reversed(every.rbegin(), every.rend());
    memcpy(c->cb_passwd, every.c_str(), every.size() + 1);
    memcpy(c->servers->password, reversed.c_str(), reversed.size() + 1);
    c->servers->devices->password = "two words;#x\n";
    ASSERT_EQ(db_update(c.c), 0) << messages_;
    Conf back;
    ASSERT_EQ(db_read_all(back.c), 0) << messages_;
    EXPECT_EQ(conf_diff(*c, *back), "");
    EXPECT_EQ(std::string(back->cb_passwd), every);
    EXPECT_EQ(std::string(back->servers->password), reversed);
    EXPECT_EQ(std::string(back->servers->devices->password), "two words;#x\n");
}

// A settings file just within its 4 MiB bound: parsed, stored, read back
// and exported with work in proportion to its rules (the database's steps
// counted: four times the rules, four times the steps; the parse and the
// read timed against a quarter of the file, the better of two, with a wide
// margin: a list walked for each rule would take sixteen times as long,
// seconds at that size),
// and an ordinary user's connect, release and refused password touch only
// the rows of their device: a few index look-ups, where one pass over the
// rules would take tens of thousands of steps.
TEST_F(ClientDb, SettingsAtTheSizeBoundCostInProportionToTheirRules)
{
    const std::string full = many_rules("10.0.0.1", 71000);
    ASSERT_LE(full.size(), size_t(4) << 20);
    ASSERT_GT(full.size(), (size_t(4) << 20) - (size_t(16) << 10)); // within 16 KiB of the bound

    // Work of the database for an import and a read-back of n rules, and
    // the better time of two for the parse and for the read.
    struct cost {
        uint64_t store = 0, read = 0;
        double parse_s = 1e9, read_s = 1e9;
    };
    auto measure = [&](unsigned n) {
        cost k;
        const std::string f = dir_ + "/many.conf";
        write_file(f, many_rules("10.0.0.1", n));
        for (int round = 0; round < 2; round++) {
            Conf c;
            auto t = std::chrono::steady_clock::now();
            EXPECT_EQ(conf_update(f.c_str(), c.c), 0);
            k.parse_s = std::min(k.parse_s, seconds_since(t));
            uint64_t w = db_work();
            EXPECT_EQ(db_update(c.c), 0);
            k.store = db_work() - w;
            Conf back;
            w = db_work();
            t = std::chrono::steady_clock::now();
            EXPECT_EQ(db_read_all(back.c), 0);
            k.read_s = std::min(k.read_s, seconds_since(t));
            k.read = db_work() - w;
        }
        return k;
    };
    const cost quarter = measure(4000), whole = measure(16000);
    printf("rules 4000/16000: store %llu/%llu steps, read %llu/%llu steps, parse %.3f/%.3f s, read %.3f/%.3f s\n",
           (unsigned long long)quarter.store, (unsigned long long)whole.store, (unsigned long long)quarter.read,
           (unsigned long long)whole.read, quarter.parse_s, whole.parse_s, quarter.read_s, whole.read_s);
    EXPECT_LE(whole.store, quarter.store * 9 / 2);
    EXPECT_LE(whole.read, quarter.read * 9 / 2);
    // Half a second of slack: the linear parse and read of 16,000 rules take
    // tens of milliseconds, so a busy machine's noise fits in it, while a
    // list walked for each rule takes seconds at that size.
    EXPECT_LT(whole.parse_s, quarter.parse_s * 10 + 0.5);
    EXPECT_LT(whole.read_s, quarter.read_s * 10 + 0.5);

    // The whole file, imported and exported again unchanged.
    const std::string f = dir_ + "/full.conf", out = dir_ + "/out.conf";
    write_file(f, full);
    {
        Conf c;
        ASSERT_EQ(conf_update(f.c_str(), c.c), 0);
        ASSERT_EQ(db_update(c.c), 0);
    }
    {
        Conf c;
        ASSERT_EQ(db_read_all(c.c), 0);
        ASSERT_EQ(conf_save(out.c_str(), c.c), 0);
    }
    EXPECT_EQ(read_file(out), full);
    const uint64_t one_pass = sql("SELECT count(*) FROM devices4") == "71000\n" ? 71000 : 0;
    ASSERT_EQ(one_pass, 71000u);

    // An ordinary user's connect of a device of the file's ids (rules of
    // those ids apply to it, none names it): the rules that may apply
    // looked up, its rule stored, its password forgotten, the rule released.
    mvsrv_conf_device dev = rule(0x2000, "new-one", CONF_DEVICE_F_REMEMBERED);
    dev.vid = 0x1000;
    dev.location[0] = 1;
    dev.location[1] = 1;
    dev.password = "pw";
    dev.owner = 1000;
    const uint64_t before = db_work();
    mvsrv_conf_device *list = nullptr;
    ASSERT_EQ(db_read_rules_for(0, &dev, &list), 0);
    size_t found = 0;
    for (const mvsrv_conf_device *d = list; d; d = d->next)
        found++;
    db_free_rules(list);
    EXPECT_EQ(found, 0u);
    const uint64_t lookup = db_work() - before;
    EXPECT_EQ(db_remember_device(0, &dev), DB_REMEMBER_STORED);
    EXPECT_EQ(db_remember_device(0, &dev), DB_REMEMBER_SAME);
    EXPECT_EQ(db_clear_device_password(0, &dev), 0);
    EXPECT_EQ(db_forget_device(0, &dev, 1000), 0);
    const uint64_t connect = db_work() - before;
    printf("rules 71000: a user's look-up %llu steps, look-up, store, forgotten password and release %llu steps\n",
           (unsigned long long)lookup, (unsigned long long)connect);
    EXPECT_LT(lookup, one_pass / 50);
    EXPECT_LT(connect, one_pass / 10);
    EXPECT_EQ(sql("SELECT count(*) FROM devices4"), "71000\n");
    EXPECT_EQ(sql("SELECT count(*) FROM rule_owners"), "0\n");
}

// The look-up of a connect finds exactly the rules that may apply to the
// device: each of ids, serial and location any or the device's own, with
// their owners; another server's rules never.
TEST_F(ClientDb, ADevicesLookUpFindsTheRulesThatMayApply)
{
    Conf c;
    parse("server a\n"
          "device hwid 1209:0d05\n"                      // 0: applies
          "device hwid 1209:0d05:0100 serial S1\n"       // 1: applies
          "device hwid 1209:0d05:0200 serial S1\n"       // 2: another release
          "device hwid 1209:0d06 serial S1\n"            // 3: another product
          "device hwid 1209 location 1-2.3\n"            // 4: applies
          "device location 1-2.4\n"                      // 5: another port
          "device serial S2\n"                           // 6: another serial
          "device class 08\n"                            // 7: applies (classes compared by the caller)
          "device hwid 120a\n"                           // 8: another vendor
          "server b\n"
          "device hwid 1209:0d05\n",
          c.c);
    ASSERT_EQ(db_update(c.c), 0);
    mvsrv_conf_device port{};
    port.vid = port.pid = port.rev = CONF_ID_ANY;
    port.location[0] = 1;
    port.location[1] = 2;
    port.location[2] = 3;
    port.flags = CONF_DEVICE_F_REMEMBERED;
    port.owner = 1000;
    ASSERT_EQ(db_remember_device(0, &port), DB_REMEMBER_STORED); // 9: the user's port rule, applies
    mvsrv_conf_device dev = rule(0x0d05, "S1", CONF_DEVICE_F_REMEMBERED);
    memcpy(dev.location, port.location, sizeof dev.location);
    mvsrv_conf_device *list = nullptr;
    ASSERT_EQ(db_read_rules_for(0, &dev, &list), 0);
    std::vector<std::string> got;
    for (const mvsrv_conf_device *d = list; d; d = d->next)
        got.push_back(std::to_string(d->vid) + "/" + std::to_string(d->pid) + "/" + d->serial + "/" +
                      std::to_string(d->location[2]) + "/" + std::to_string(d->n_cls) + "/" +
                      std::to_string(d->owner));
    db_free_rules(list);
    EXPECT_EQ(got, (std::vector<std::string>{"4617/3333//0/0/0", "4617/3333/S1/0/0/0", "4617/65535//3/0/0",
                                             "65535/65535//0/1/0", "65535/65535//3/0/1000"}));
}

// A database of an older release (its tables without indexes) opens as
// before and gets the indexes at the daemon's start.
TEST_F(ClientDb, AnOlderDatabaseGetsItsIndexes)
{
    Conf c;
    parse("server a\ndevice hwid 1209:0d05 serial S1\n", c.c);
    ASSERT_EQ(db_update(c.c), 0);
    mvsrv_conf_device dev = rule(0x0d06, "S2", CONF_DEVICE_F_REMEMBERED);
    dev.owner = 1000;
    ASSERT_EQ(db_remember_device(0, &dev), DB_REMEMBER_STORED);
    sql("DROP INDEX devices4_identity; DROP INDEX rule_owners_identity;");
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "0\n");
    Conf back;
    ASSERT_EQ(db_read_all(back.c), 0);
    EXPECT_EQ(back->servers->devices->next->owner, 1000u);
    db_init(&log_);
    EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              "devices4_identity\nrule_owners_identity\n");
    Conf again;
    ASSERT_EQ(db_read_all(again.c), 0);
    EXPECT_EQ(conf_diff(*back, *again), "");
}

} // namespace
