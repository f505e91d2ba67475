// The settings record and the configuration file: every keyword and option,
// valid and invalid, the error codes and messages, import -> export ->
// import round trips, values the file cannot carry, and the export file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/conf.h"
#include "client/dev.h"
#include "client_test_util.h"
#include "runtime/log.h"
#include "testbed/testbed.h"

using namespace client_test;

namespace {

// Log writer for the parser's logger: appends each line to the std::string passed as value and
// ignores the level argument, so one string holds every message in order. Returning 0 reports the
// write as done.
int collect(int, const char *line, void *value)
{
    *static_cast<std::string *>(value) += line;
    return 0;
}

// conf_parse with a logger that collects its lines.
struct Parsed {
    // The settings record conf_parse fills; tests reach the mvsrv_conf through conf.c, *conf and
    // conf->.
    Conf conf;
    // conf_parse's result: 0 when the text was accepted and -1 when a line was refused, as the
    // tests below check.
    int result;
    std::string log;
    // Parses text at construction with a logger of its own, so each Parsed holds one parse's
    // record, result and messages and nothing leaks between cases.
    explicit Parsed(const std::string &text)
    {
        log_ctx l;
        log_init(&l);
        log_set_format(&l, "%m%n");
        log_set_writer(&l, collect, &log);
        // At this level the "parsing OK" line is written as well as the errors; EveryKeywordValid
        // looks for it, and ErrorsTable checks that it is absent.
        log_set_level(&l, LOG_LEVEL_INFO);
        result = conf_parse(text.c_str(), conf.c, &l);
        // The logger lives on the stack, so it is released before the constructor returns; log is
        // complete from then on.
        log_deinit(&l);
    }
};

// One refused text: the 1-based line the parser reports and the CONF_ERR code whose text must
// begin the first message.
struct ErrorCase {
    std::string text;
    int line;
    int code;
};

TEST(ClientConfFile, ErrorsTable)
{
    // 256 characters are one more than the 256-byte host and password buffers hold with their
    // terminator. "/" plus 4095 characters makes a 4096-character path, which the 4096-byte
    // log_file buffer cannot hold.
    const std::string long_text(256, 'x');
    const std::string long_path = "/" + std::string(4095, 'p');
    const std::vector<ErrorCase> cases = {
        {"device", 1, CONF_ERR_DEVICE_WITHOUT_SERVER},
        {"log debug\ndevice", 2, CONF_ERR_DEVICE_WITHOUT_SERVER},
        {"server h\nlog\ndevice", 3, CONF_ERR_DEVICE_WITHOUT_SERVER},
        {"servers h", 1, CONF_ERR_UNKNOWN_SECTION},
        {"LOG debug", 1, CONF_ERR_UNKNOWN_SECTION},
        {"log\nlog", 2, CONF_ERR_REPEATED_SECTION},
        {"ssl\n\nssl require", 3, CONF_ERR_REPEATED_SECTION},
        {"callback *\ncallback *:4000", 2, CONF_ERR_REPEATED_SECTION},
        {"log verbose", 1, CONF_ERR_UNKNOWN_DEFINITION},
        {"log debug info", 1, CONF_ERR_REPEATED_DEFINITION},
        {"log syslog file /var/log/c.log", 1, CONF_ERR_REPEATED_DEFINITION},
        {"log file", 1, CONF_ERR_EMPTY_VALUE},
        {"log file " + long_path, 1, CONF_ERR_TOO_LONG},
        {"ssl key /k", 1, CONF_ERR_KEY_WITHOUT_CERT},
        {"ssl cert /c trusted /t", 1, CONF_ERR_CERT_WITHOUT_KEY},
        {"ssl require require", 1, CONF_ERR_REPEATED_DEFINITION},
        {"ssl checkcn", 1, CONF_ERR_UNKNOWN_DEFINITION},
        {"ssl key /k cert", 1, CONF_ERR_EMPTY_VALUE},
        {"callback", 1, CONF_ERR_EMPTY_VALUE},
        {"callback *:0", 1, CONF_ERR_PARSE},
        {"callback *:65536", 1, CONF_ERR_PARSE},
        {"callback 1.2.3", 1, CONF_ERR_PARSE},
        {"callback 1.2.3.256", 1, CONF_ERR_PARSE},
        {"callback 1.2.3.4:80x", 1, CONF_ERR_PARSE},
        {"callback host", 1, CONF_ERR_PARSE},
        {"callback * confirm yes", 1, CONF_ERR_WRONG_VALUE},
        {"callback * confirm UI script /s", 1, CONF_ERR_REPEATED_DEFINITION},
        {"callback * password", 1, CONF_ERR_EMPTY_VALUE},
        {"callback * password " + long_text, 1, CONF_ERR_TOO_LONG},
        {"callback * port 1", 1, CONF_ERR_UNKNOWN_DEFINITION},
        {"control", 1, CONF_ERR_EMPTY_VALUE},
        {"control group", 1, CONF_ERR_EMPTY_VALUE},
        {"control owner x", 1, CONF_ERR_UNKNOWN_DEFINITION},
        {"control group a group b", 1, CONF_ERR_REPEATED_DEFINITION},
        {"control group a\ncontrol group b", 2, CONF_ERR_REPEATED_SECTION},
        {"server", 1, CONF_ERR_EMPTY_VALUE},
        {"server * auto", 1, CONF_ERR_WRONG_VALUE},
        {"server 0.0.0.0", 1, CONF_ERR_WRONG_VALUE},
        {"server h:4000 callback", 1, CONF_ERR_WRONG_VALUE},
        {"server h:0", 1, CONF_ERR_WRONG_VALUE},
        {"server h:65536", 1, CONF_ERR_WRONG_VALUE},
        {"server h:", 1, CONF_ERR_WRONG_VALUE},
        {"server :33000", 1, CONF_ERR_WRONG_VALUE},
        {"server h:1:2", 1, CONF_ERR_WRONG_VALUE},
        {"server h ssl maybe", 1, CONF_ERR_WRONG_VALUE},
        {"server h auto manual", 1, CONF_ERR_REPEATED_DEFINITION},
        {"server h password a password b", 1, CONF_ERR_REPEATED_DEFINITION},
        {"server h ssl", 1, CONF_ERR_EMPTY_VALUE},
        {"server h bogus", 1, CONF_ERR_UNKNOWN_DEFINITION},
        {"server " + long_text, 1, CONF_ERR_TOO_LONG},
        {"server h password a\x01" "b", 1, CONF_ERR_WRONG_VALUE},
        {"server h\x1b[2J", 1, CONF_ERR_WRONG_VALUE},
        {"server h\nserver h:33000", 2, CONF_ERR_REPEATED_SERVER},
        {"server Host.Example auto\nserver host.example manual", 2, CONF_ERR_REPEATED_SERVER},
        {"server * callback\nserver 0.0.0.0 callback", 2, CONF_ERR_REPEATED_SERVER},
        {"server h\ndevice hwid ffff", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice hwid 1234:5678:0100:1", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice hwid 12345", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice hwid 12g4", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice hwid 1234::0100", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice hwid -1", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice class 1ff", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice class 08:06:50:1", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice port 0", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice port 32", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice port 3\ndevice port 3", 3, CONF_ERR_REPEATED_DEFINITION},
        {"server h\ndevice port 3\nserver g\ndevice port 3\ndevice port 4\ndevice port 3", 6,
         CONF_ERR_REPEATED_DEFINITION},
        {"server h\nserver g\ndevice auto\nserver H:33000", 4, CONF_ERR_REPEATED_SERVER},
        {"server h\ndevice auto manual", 2, CONF_ERR_REPEATED_DEFINITION},
        {"server h\ndevice exec plug", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice exec bob:plug", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice exec " + long_text + ":/bin/plug", 2, CONF_ERR_TOO_LONG},
        {"server h\ndevice serial", 2, CONF_ERR_EMPTY_VALUE},
        {"server h\ndevice password " + long_text, 2, CONF_ERR_TOO_LONG},
        {"server h\ndevice serial " + long_text, 2, CONF_ERR_TOO_LONG},
        {"server h\ndevice exec " + long_path, 2, CONF_ERR_TOO_LONG},
        {"server h\ndevice serial a\x7f", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice name x", 2, CONF_ERR_UNKNOWN_DEFINITION},
        {"server h\ndevice location", 2, CONF_ERR_EMPTY_VALUE},
        {"server h\ndevice location 1-2 location 1-3", 2, CONF_ERR_REPEATED_DEFINITION},
        {"server h\ndevice location 0", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice location 0-0.0", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice location 1-2-3", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice location 1.2", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice location 1-", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice location 1-2..3", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice location 256-1", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice location 1-2.3.4.5.6.7.8.9", 2, CONF_ERR_WRONG_VALUE},
        {"server h\ndevice location 1-0x2", 2, CONF_ERR_WRONG_VALUE},
    };
    // Each case is parsed on its own, with a fresh record and a fresh log.
    for (const auto &c : cases) {
        // Puts the offending text into any failure message; the table has no names of its own.
        SCOPED_TRACE(c.text);
        Parsed p(c.text);
        EXPECT_EQ(p.result, -1);
        // The message is the line number, the code's text and then the line itself; only this
        // prefix is compared, so the echoed line may be masked or escaped.
        const std::string want = "line " + std::to_string(c.line) + ": " + conf_error_text(c.code) + ": ";
        // rfind with position 0 matches only at the start, so the error must be the first message
        // the parser wrote.
        EXPECT_EQ(p.log.rfind(want, 0), 0u) << p.log;
        EXPECT_EQ(p.log.find("parsing OK"), std::string::npos);
    }
}

// A file takes 10,000 server entries, one for each server id, whatever
// their types; the next one is refused, with the line and the reason.
TEST(ClientConfFile, TenThousandServersAtMost)
{
    // The any-host callback entry, then CONF_MAX_SERVERS - 1 named servers with a device line
    // each. With the limit at 10000, as the expected message says, that is 10000 entries on 1 + 2
    // × 9999 = 19999 lines.
    std::string text = "server * callback\n";
    // i starts at 1 because the callback entry already counts as one server.
    for (unsigned i = 1; i < CONF_MAX_SERVERS; i++)
        text += "server h" + std::to_string(i) + " manual\ndevice\n";
    Parsed bound(text);
    EXPECT_EQ(bound.result, 0) << bound.log;
    text += "; one more\nserver last\n";
    Parsed past(text);
    EXPECT_EQ(past.result, -1);
    EXPECT_EQ(past.log, "line 20001: more than 10000 servers: server last\n");
}

TEST(ClientConfFile, ErrorTexts)
{
    // Codes are looked up by number; the tests rely on 1, 6 and 12 being these errors.
    EXPECT_STREQ(conf_error_text(1), "no free memory");
    EXPECT_STREQ(conf_error_text(6), "repeated definition");
    EXPECT_STREQ(conf_error_text(12), "device without a server");
    // A code with no text of its own, such as 99, gets the generic text rather than failing.
    EXPECT_STREQ(conf_error_text(99), "unknown error");
}

// Each text fails for a different reason after a password was given: an unknown option, a bad
// confirm value, a port out of range and a repeated server. The echoed line must show "password
// ***" and never the value.
TEST(ClientConfFile, MessagesNeverShowPasswords)
{
    for (const char *text : {"server h password Secret1 bogus", "callback * password Secret1 confirm no",
                             "server h\ndevice port 40 password Secret1",
                             "server h password Secret1\nserver h password Secret1"}) {
        Parsed p(text);
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.log.find("Secret1"), std::string::npos) << p.log;
        EXPECT_NE(p.log.find("password ***"), std::string::npos) << p.log;
    }
    // Control characters of a line are not written out as they are.
    Parsed p("server h\x1b[2J");
    // The escape byte of the refused line must not reach the log as it is.
    EXPECT_EQ(p.log.find('\x1b'), std::string::npos);
}

// One text using every section and option, with CRLF line ends, a trailing "#" comment, comment
// lines starting with ";" and "#", and a blank line inside a server's rules.
TEST(ClientConfFile, EveryKeywordValid)
{
    Parsed p("; settings\r\n"
             "log info file /var/log/mqtessard.log   # comment\r\n"
             "ssl require key /etc/k.pem cert /etc/c.pem trusted /etc/ca.pem checkCN\r\n"
             "callback 192.168.1.20:4000 password cbpw script /usr/bin/confirm\r\n"
             "server * callback password any\r\n"
             "server srv1.example:34000 manual password pw1 ssl no\r\n"
             "\r\n"
             "# rules of srv1\r\n"
             "device\r\n"
             "device auto hwid 1234:5678:0100 class 08 serial SN1 port 3 password dp exec bob:/usr/local/bin/plug\r\n"
             "device manual hwid 0x12ab class 3:1:2 exec /bin/plug-in\r\n"
             "server srv2:33000 auto ssl require\r\n"
             "server srv3\r\n");
    // ASSERT stops the test here, because the reads below would be meaningless on a failed parse.
    ASSERT_EQ(p.result, 0) << p.log;
    EXPECT_NE(p.log.find("parsing OK"), std::string::npos);
    // The record inside the Conf, read field by field below.
    const mvsrv_conf &c = *p.conf;
    EXPECT_EQ(c.log_level, LOG_LEVEL_INFO);
    EXPECT_EQ(c.log_type, unsigned(CONF_LOG_FILE));
    EXPECT_STREQ(c.log_file, "/var/log/mqtessard.log");
    EXPECT_EQ(c.ssl_require, 1u);
    EXPECT_STREQ(c.ssl_key, "/etc/k.pem");
    EXPECT_STREQ(c.ssl_cert, "/etc/c.pem");
    EXPECT_STREQ(c.ssl_trusted, "/etc/ca.pem");
    EXPECT_EQ(c.ssl_check_cn, 1u);
    EXPECT_EQ(c.cb_ip, 0xC0A80114u);
    EXPECT_EQ(c.cb_port, 4000);
    EXPECT_STREQ(c.cb_passwd, "cbpw");
    EXPECT_EQ(c.cb_confirm_type, unsigned(CONF_CONFIRM_SCRIPT));
    EXPECT_STREQ(c.cb_path, "/usr/bin/confirm");

    // Servers are kept in file order as a singly linked list through next.
    const mvsrv_conf_server *s = c.servers;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, unsigned(CONF_SERVER_CALLBACK));
    // "*" is stored as 0.0.0.0. A callback entry gets no default port, so port stays 0.
    EXPECT_STREQ(s->host, "0.0.0.0");
    EXPECT_EQ(s->port, 0);
    EXPECT_STREQ(s->password, "any");
    s = s->next;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, unsigned(CONF_SERVER_MANUAL));
    EXPECT_STREQ(s->host, "srv1.example");
    EXPECT_EQ(s->port, 34000);
    EXPECT_STREQ(s->password, "pw1");
    EXPECT_EQ(s->ssl, unsigned(CONF_SSL_NO));
    // A bare "device" line is a rule that names nothing: type unset, every id at 0xFFFF, no
    // classes, and the flag for a rule read from a file.
    const mvsrv_conf_device *d = s->devices;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, unsigned(CONF_DEVICE_UNSET));
    EXPECT_EQ(d->vid, 0xFFFF);
    EXPECT_EQ(d->pid, 0xFFFF);
    EXPECT_EQ(d->rev, 0xFFFF);
    EXPECT_EQ(d->flags, CONF_DEVICE_F_TEXT);
    EXPECT_EQ(d->n_cls, 0);
    d = d->next;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, unsigned(CONF_DEVICE_AUTO));
    EXPECT_EQ(d->vid, 0x1234);
    EXPECT_EQ(d->pid, 0x5678);
    EXPECT_EQ(d->rev, 0x0100);
    EXPECT_EQ(d->n_cls, 1);
    // "class 08" sets only the class; subclass and protocol stay 0.
    EXPECT_EQ(d->cls[0].cls, 8);
    EXPECT_EQ(d->cls[0].subcls, 0);
    EXPECT_EQ(d->cls[0].proto, 0);
    EXPECT_STREQ(d->serial.c_str(), "SN1");
    EXPECT_EQ(d->port, 3);
    EXPECT_STREQ(d->password.c_str(), "dp");
    // "exec bob:/usr/local/bin/plug" is split at the colon into the script's user and its path.
    EXPECT_STREQ(d->s_owner.c_str(), "bob");
    EXPECT_STREQ(d->s_path.c_str(), "/usr/local/bin/plug");
    d = d->next;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, unsigned(CONF_DEVICE_MANUAL));
    // "hwid 0x12ab" gives only the vendor; product and release stay 0xFFFF.
    EXPECT_EQ(d->vid, 0x12ab);
    EXPECT_EQ(d->pid, 0xFFFF);
    // "class 3:1:2" gives class, subclass and protocol in that order.
    EXPECT_EQ(d->cls[0].cls, 3);
    EXPECT_EQ(d->cls[0].subcls, 1);
    EXPECT_EQ(d->cls[0].proto, 2);
    // An exec value without a colon leaves the user empty.
    EXPECT_STREQ(d->s_owner.c_str(), "");
    EXPECT_STREQ(d->s_path.c_str(), "/bin/plug-in");
    EXPECT_EQ(d->next, nullptr);
    s = s->next;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, unsigned(CONF_SERVER_AUTO));
    EXPECT_EQ(s->port, 33000);
    EXPECT_EQ(s->ssl, unsigned(CONF_SSL_REQUIRE));
    s = s->next;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, unsigned(CONF_SERVER_UNSET));
    // A server without a port gets 33000, like srv2's explicit one.
    EXPECT_EQ(s->port, 33000);
    EXPECT_EQ(s->next, nullptr);
}

TEST(ClientConfFile, SmallCases)
{
    {
        // Empty log and ssl sections change nothing; conf_diff returns "" when two records hold
        // the same settings.
        Parsed p("log\nssl");
        ASSERT_EQ(p.result, 0);
        EXPECT_STREQ(conf_diff(*p.conf, *Conf().c).c_str(), "");
    }
    {
        // An all-addresses callback without a port gets address 0 and port 33001.
        Parsed p("callback *");
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.conf->cb_ip, 0u);
        EXPECT_EQ(p.conf->cb_port, 33001);
    }
    {
        Parsed p("log none");
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.conf->log_level, LOG_LEVEL_NONE);
    }
    {
        // After a line other than server or device there is no current
        // server; blank and comment lines keep it.
        Parsed p("server h\n\n; note\n  # note\ndevice port 1\nserver g\ndevice port 1");
        ASSERT_EQ(p.result, 0) << p.log;
    }
    {
        // A location: the bus, then up to seven ports.
        Parsed p("server h\ndevice location 2-1.4\ndevice location 1\ndevice location 0-3\n"
                 "device location 255-1.2.3.4.5.6.7");
        ASSERT_EQ(p.result, 0) << p.log;
        // Rows are padded with zeros, matching how location is stored: the bus, then the ports,
        // then zeros up to 8 bytes.
        const uint8_t want[4][8] = {{2, 1, 4}, {1}, {0, 3}, {255, 1, 2, 3, 4, 5, 6, 7}};
        const mvsrv_conf_device *d = p.conf->servers->devices;
        for (const auto &w : want) {
            ASSERT_NE(d, nullptr);
            // memcmp over all 8 bytes also checks that no stray port follows the given ones.
            EXPECT_EQ(memcmp(d->location, w, 8), 0);
            d = d->next;
        }
    }
}

// The group allowed to change the settings through the control socket.
TEST(ClientConfFile, ControlGroup)
{
    // The group name is stored in ui_group as written.
    Parsed p("control group wheel");
    ASSERT_EQ(p.result, 0) << p.log;
    EXPECT_STREQ(p.conf->ui_group, "wheel");
    // A colon in the group is refused, since ":" ends a value in the file.
    EXPECT_EQ(Parsed("control group a:b").result, -1);
    // A fresh record has no group.
    EXPECT_STREQ(Conf().c->ui_group, "");
}

// ---------------------------------------------------------------------------
// Import and export of files.

class ClientConfFiles : public ::testing::Test {
protected:
    // Each test gets a new directory, named by a counter, so its files never meet those of another
    // test. mkdir fails if the directory exists, and ASSERT stops the test then.
    void SetUp() override
    {
        dir_ = testbed::scratch_dir() + "/conf-" + std::to_string(++seq_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        daemonize = 0; // messages to standard error
    }
    // Builds the full name of a file inside this test's directory.
    std::string path(const std::string &name) { return dir_ + "/" + name; }
    std::string dir_;
    // Counts directories over the whole run; it is not reset between tests.
    static int seq_;
};
int ClientConfFiles::seq_ = 0;

const char FIXTURE[] =
    "log debug file /var/log/mq.log\n"
    "ssl require key /k.pem cert /c.pem trusted /ca.pem checkCN\n"
    "callback 10.0.0.1:4000 password cbpw confirm UI\n"
    "server 0.0.0.0 callback password any\n"
    "server srv1:34000 manual password pw1 ssl no\n"
    "device\n"
    "device auto hwid 1234:5678:0100 class 08:00:50 serial SN1 port 3 password dp exec bob:/usr/local/bin/plug\n"
    "device manual hwid 12ab class 03:01 exec /bin/plug-in\n"
    "server srv2 auto ssl require\n"
    "server srv3\n";

// Import, export, import again: both records must match, the export must equal the fixture, and
// the file mode must be 0600.
TEST_F(ClientConfFiles, RoundTripIsIdentical)
{
    write_file(path("in.conf"), FIXTURE);
    Conf first, second, third;
    // conf_update reads a file into a record; conf_save writes a record to a file; both return 0
    // on success.
    ASSERT_EQ(conf_update(path("in.conf").c_str(), first.c), 0);
    ASSERT_EQ(conf_save(path("out.conf").c_str(), first.c), 0);
    ASSERT_EQ(conf_update(path("out.conf").c_str(), second.c), 0);
    EXPECT_EQ(conf_diff(*first, *second), "");
    // The fixture is written in the export's own form, so the export is the
    // fixture itself.
    EXPECT_EQ(read_file(path("out.conf")), FIXTURE);
    EXPECT_EQ(mode_of(path("out.conf")), 0600);

    // Exporting over an existing file replaces it whole; no temporary is left.
    write_file(path("old.conf"), std::string(10000, '#'));
    // Starting at 0644 shows that the export sets the mode itself instead of keeping the old one.
    chmod(path("old.conf").c_str(), 0644);
    ASSERT_EQ(conf_save(path("old.conf").c_str(), second.c), 0);
    EXPECT_EQ(read_file(path("old.conf")), FIXTURE);
    EXPECT_EQ(mode_of(path("old.conf")), 0600);
    ASSERT_EQ(conf_update(path("old.conf").c_str(), third.c), 0);
    EXPECT_EQ(conf_diff(*first, *third), "");
    std::string ls;
    // A listing of the whole directory, hidden names included, proves that no temporary file
    // remains from either export.
    testbed::run({"ls", "-a", dir_}, 5000, &ls);
    EXPECT_EQ(ls, ".\n..\nin.conf\nold.conf\nout.conf\n");
}

TEST_F(ClientConfFiles, ControlGroupRoundTrip)
{
    // The control group line comes before the server lines, both on import and in the export.
    write_file(path("in.conf"), "control group mqusers\nserver h1\n");
    Conf first, second;
    ASSERT_EQ(conf_update(path("in.conf").c_str(), first.c), 0);
    ASSERT_EQ(conf_save(path("out.conf").c_str(), first.c), 0);
    EXPECT_EQ(read_file(path("out.conf")), "control group mqusers\nserver h1\n");
    ASSERT_EQ(conf_update(path("out.conf").c_str(), second.c), 0);
    EXPECT_STREQ(second->ui_group, "mqusers");
}

// A fresh record has no servers and callback port 0. It exports to an empty file, and that file
// imports back to an equal record.
TEST_F(ClientConfFiles, ExportOfAnEmptyRecordIsEmptyAndImportsAgain)
{
    Conf c;
    ASSERT_EQ(conf_save(path("empty.conf").c_str(), c.c), 0);
    EXPECT_EQ(read_file(path("empty.conf")), "");
    EXPECT_EQ(c->servers, nullptr);
    EXPECT_EQ(c->cb_port, 0);
    Conf back;
    EXPECT_EQ(conf_update(path("empty.conf").c_str(), back.c), 0);
    EXPECT_EQ(conf_diff(*back, *c), "");
}

// Records that only a database could hold are exported here. The level is written without a type,
// and a callback on address 0 is written as "*" with its port. The rule's name "Remembered Disk"
// is not written. A rule whose first class triple is all zero is written without classes. Location
// bytes 3, 0, 7 become "3-0.7", because a zero before a set port is kept.
TEST_F(ClientConfFiles, ExportForms)
{
    // Values a database can hold: a level without a type, a callback on
    // every address, a rule remembered by a port connect command (only a
    // location), a rule with a vendor id alone whose first class triple is
    // any, one whose first triple sets only a subclass and protocol.
    Conf c;
    c->log_level = LOG_LEVEL_WARNING;
    c->cb_port = 33001;
    // calloc zeroes the entry: empty host and password, no devices, no next.
    auto *s = static_cast<mvsrv_conf_server *>(calloc(1, sizeof(mvsrv_conf_server)));
    snprintf(s->host, sizeof s->host, "srv");
    s->port = 33000;
    s->type = CONF_SERVER_AUTO;
    c->servers = s;
    auto *d = new mvsrv_conf_device;
    // CONF_ID_ANY marks each id as unset; a rule with all three unset and a location is written as
    // "device location 2-1".
    d->vid = d->pid = d->rev = CONF_ID_ANY;
    d->location[0] = 2;
    d->location[1] = 1;
    d->flags = CONF_DEVICE_F_REMEMBERED;
    d->name = "Remembered Disk";
    s->devices = d;
    auto *e = new mvsrv_conf_device;
    // A vendor alone is written as four hex digits, "0abc", without product or release.
    e->vid = 0x0abc;
    e->pid = e->rev = CONF_ID_ANY;
    e->set_classes(2);
    e->cls[0] = {0, 0, 0};
    e->cls[1] = {9, 0, 0};
    d->next = e;
    auto *f = new mvsrv_conf_device;
    f->vid = f->pid = f->rev = CONF_ID_ANY;
    f->set_classes(1);
    f->cls[0] = {0, 6, 0x50};
    f->location[0] = 3;
    f->location[2] = 7;
    e->next = f;
    ASSERT_EQ(conf_save(path("forms.conf").c_str(), c.c), 0);
    EXPECT_EQ(read_file(path("forms.conf")),
              "log warning\n"
              "callback *:33001\n"
              "server srv auto\n"
              "device location 2-1\n"
              "device hwid 0abc\n"
              "device class 00:06:50 location 3-0.7\n");
}

// The rules a database holds after device and port connect commands, and
// some from a file: exported and imported again, each device a server may
// report is matched by the same rule with the same score, and a second
// export is the same text.
TEST_F(ClientConfFiles, ExportImportKeepsEveryMatch)
{
    // Builds one remembered rule from ids, serial, location bytes, class triples and type, as the
    // database would hold it.
    auto rule = [](uint16_t vid, uint16_t pid, uint16_t rev, const char *serial, std::vector<uint8_t> loc,
                   std::vector<mvsrv_conf_class> cls, uint32_t type = CONF_DEVICE_UNSET) {
        auto *d = new mvsrv_conf_device;
        d->type = type;
        d->vid = vid;
        d->pid = pid;
        d->rev = rev;
        d->serial = serial;
        std::copy(loc.begin(), loc.end(), d->location);
        d->set_classes(uint8_t(cls.size()));
        for (size_t i = 0; i < cls.size(); i++)
            d->cls[i] = cls[i];
        d->flags = CONF_DEVICE_F_REMEMBERED;
        return d;
    };
    // The value a rule uses for an id that matches anything.
    const uint16_t ANY = CONF_ID_ANY;
    std::vector<mvsrv_conf_device *> rules = {
        // A stick connected by a front end: its device-level classes (any)
        // first, then its interface's.
        rule(0x1209, 0x0d01, 0x0100, "msc-1-1", {1, 1}, {{0, 0, 0}, {8, 6, 0x50}}),
        // A port connected by a front end.
        rule(ANY, ANY, ANY, "", {1, 3}, {}),
        // A device without a serial, its hub's device class first.
        rule(0x1209, 0x0d05, 0x0100, "", {1, 2, 4}, {{9, 0, 1}, {9, 0, 0}}),
        // From a file: a manual class rule and an auto vendor rule.
        rule(ANY, ANY, ANY, "", {}, {{3, 1, 0}}, CONF_DEVICE_MANUAL),
        rule(0x1209, ANY, ANY, "", {}, {}, CONF_DEVICE_AUTO),
    };
    Conf c;
    auto *s = static_cast<mvsrv_conf_server *>(calloc(1, sizeof(mvsrv_conf_server)));
    snprintf(s->host, sizeof s->host, "srv");
    s->port = 33000;
    s->type = CONF_SERVER_AUTO;
    c->servers = s;
    // Walks the vector backwards and pushes each rule on the front, so the list ends up in vector
    // order and a rule's position equals its index.
    for (size_t i = rules.size(); i-- > 0;) {
        rules[i]->next = s->devices;
        s->devices = rules[i];
    }

    // A device as a server reports it: ids, serial, location bytes and its class triples flattened
    // three bytes at a time.
    struct Dev {
        uint16_t vid, pid, rev;
        const char *serial;
        std::vector<uint8_t> loc;
        std::vector<uint8_t> cls;
    } devs[] = {
        {0x1209, 0x0d01, 0x0100, "msc-1-1", {1, 1}, {0, 0, 0, 8, 6, 0x50}},
        {0x1209, 0x0d01, 0x0100, "msc-1-1", {1, 5}, {0, 0, 0, 8, 6, 0x50}},  // the stick elsewhere
        {0x1209, 0x0d02, 0x0100, "kbd-1-3", {1, 3}, {0, 0, 0, 3, 1, 1}},     // at the connected port
        {0x1209, 0x0d02, 0x0100, "kbd-1-6", {1, 6}, {0, 0, 0, 3, 1, 1}},
        {0x1209, 0x0d05, 0x0100, "", {1, 2, 4}, {9, 0, 1, 9, 0, 0}},
        {0x0bda, 0x0001, 0x0001, "", {1, 7}, {3, 1, 2}},                      // another vendor's keyboard
        {0x0bda, 0x0002, 0x0001, "", {2, 1}, {0, 6, 0x50, 8, 6, 0x50}},
    };
    // The rule each device gets (its position, -1 for none) and its score.
    auto matches = [&](const mvsrv_conf *conf) {
        // One entry per device: the index of the rule that wins and its score.
        std::vector<std::pair<int, uint32_t>> out;
        for (const Dev &dv : devs) {
            mvsrv_dev_info info{};
            info.vid = dv.vid;
            info.pid = dv.pid;
            info.rev = dv.rev;
            std::copy(dv.loc.begin(), dv.loc.end(), info.location);
            std::vector<uint8_t> cls = dv.cls;
            // Three bytes per triple, so six bytes are two triples.
            info.n_classes = uint8_t(cls.size() / 3);
            // info points into local copies kept alive until the rule scan ends.
            info.classes = cls.data();
            std::string serial = dv.serial;
            info.serial = serial.data();
            int best = -1, k = 0;
            uint32_t best_score = 0;
            // Keeps the first rule with the highest score among those that apply; a later rule
            // with an equal score does not replace it. A rule that applies with score 0 is never
            // chosen.
            for (const mvsrv_conf_device *r = conf->servers->devices; r; r = r->next, k++) {
                const uint32_t score = mvsrv_device_rule_score(r);
                if (mvsrv_device_rule_applies(r, &info) && score > best_score) {
                    best = k;
                    best_score = score;
                }
            }
            out.push_back({best, best_score});
        }
        return out;
    };
    const auto before = matches(c.c);
    // Each device is matched as a rule meant it: the stick and the port by
    // their own rules, the other devices not by the port's.
    EXPECT_EQ(before[0], std::make_pair(0, 256u + 128 + 64 + 32 + 16 + 1));
    // At 1-5 the stick no longer matches rule 0's location, so only the vendor rule, index 4,
    // applies.
    EXPECT_EQ(before[1].first, 4);
    // The keyboard at the remembered port 1-3 takes the port rule 1, with score 129, rather than
    // the vendor rule.
    EXPECT_EQ(before[2], std::make_pair(1, 128u + 1));
    // The same keyboard model at 1-6 is not taken by the port rule and falls to the vendor rule.
    EXPECT_EQ(before[3].first, 4);
    EXPECT_EQ(before[4].first, 2);
    // The other vendor's keyboard is caught only by the manual class rule 3.
    EXPECT_EQ(before[5].first, 3);
    // The last device matches no rule at all.
    EXPECT_EQ(before[6].first, -1);

    ASSERT_EQ(conf_save(path("first.conf").c_str(), c.c), 0);
    Conf back;
    ASSERT_EQ(conf_update(path("first.conf").c_str(), back.c), 0);
    // Rule positions and scores must survive the trip through the file; the file's text is printed
    // when they do not.
    EXPECT_EQ(matches(back.c), before) << read_file(path("first.conf"));
    ASSERT_EQ(conf_save(path("second.conf").c_str(), back.c), 0);
    // Exporting the imported record again must give the same text, so a second round changes
    // nothing.
    EXPECT_EQ(read_file(path("second.conf")), read_file(path("first.conf")));
    // As the text shows, rule 0 is written without its classes, rule 2 with only its first triple,
    // and the manual rule with "03:01", protocol 0 left off.
    EXPECT_EQ(read_file(path("first.conf")),
              "server srv auto\n"
              "device hwid 1209:0d01:0100 serial msc-1-1 location 1-1\n"
              "device location 1-3\n"
              "device hwid 1209:0d05:0100 class 09:00:01 location 1-2.4\n"
              "device manual class 03:01\n"
              "device auto hwid 1209\n");
}

// A log, TLS, callback or control group value the file cannot carry fails
// the export, with the reason (a callback password is not such a value:
// see below).
TEST_F(ClientConfFiles, GeneralValuesTheFileCannotCarryFailTheExport)
{
    // One value the file cannot carry: a label, a function that puts it into the record, and the
    // exact reason expected in the report.
    struct Case {
        const char *what;
        void (*set)(mvsrv_conf *);
        const char *reason;
    };
    const Case cases[] = {
        {"log file with a blank", [](mvsrv_conf *c) { snprintf(c->log_file, 4096, "/var/my log"); },
         "the log file \"/var/my log\" holds a blank, which the file cannot carry"},
        {"control group with a colon", [](mvsrv_conf *c) { snprintf(c->ui_group, 256, "a:b"); },
         "the control group \"a:b\" holds \":\", which ends the value, which the file cannot carry"},
        {"ssl key without a certificate", [](mvsrv_conf *c) { snprintf(c->ssl_key, 4096, "/k.pem"); },
         "an ssl key and certificate go together: one of them is missing, which the file cannot carry"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The callback password gives a value that must never show up in the report or on standard
        // error.
        write_file(path("good.conf"), "callback * password Secret9\nserver srv\n");
        Conf c;
        ASSERT_EQ(conf_update(path("good.conf").c_str(), c.c), 0);
        k.set(c.c);
        // SetUp set daemonize to 0, so conf_save's messages go to standard error, which is
        // captured here.
        testing::internal::CaptureStderr();
        conf_save_report report;
        // For these values the whole export fails with -1 and the reason in report.reason.
        EXPECT_EQ(conf_save(path("bad.conf").c_str(), c.c, &report), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(report.reason, k.reason);
        EXPECT_NE(err.find("cannot carry"), std::string::npos) << err;
        EXPECT_EQ(err.find("Secret9"), std::string::npos) << err;
        EXPECT_EQ(report.reason.find("Secret9"), std::string::npos);
        // A failed export creates no file.
        EXPECT_FALSE(exists(path("bad.conf")));
    }
}

// A callback password the file cannot carry leaves the callback line out
// (without its password the line would let every calling-in server in),
// named without the password's value; the rest is written.
TEST_F(ClientConfFiles, ACallbackPasswordTheFileCannotCarryLeavesTheCallbackLineOut)
{
    write_file(path("good.conf"), "callback *:4000 password Secret9 confirm UI\nserver srv\n");
    // A blank with ";" and "#", a lone ";", and a control byte, each stored as the callback
    // password after a good import.
    for (const char *pw : {"two words;#x", "a;b", "x\x01y"}) {
        SCOPED_TRACE(pw);
        Conf c;
        ASSERT_EQ(conf_update(path("good.conf").c_str(), c.c), 0);
        snprintf(c.c->cb_passwd, sizeof c.c->cb_passwd, "%s", pw);
        conf_save_report report;
        // The export still succeeds: the callback line goes into left_out and no reason is set.
        ASSERT_EQ(conf_save(path("out.conf").c_str(), c.c, &report), 0);
        EXPECT_EQ(report.reason, "");
        ASSERT_EQ(report.left_out.size(), 1u);
        // The entry names the line as it would be written, with the password masked, followed by
        // why it was left out.
        EXPECT_EQ(report.left_out[0].rfind("callback *:4000 password *** confirm UI: its password holds ", 0), 0u)
            << report.left_out[0];
        EXPECT_EQ(report.left_out[0].find(pw), std::string::npos) << report.left_out[0];
        // Only the server line is written; the callback section is absent.
        EXPECT_EQ(read_file(path("out.conf")), "server srv\n");
    }
}

// A server entry or a device rule holding a value the file cannot carry
// is left out (a server entry with its rules) and named with the reason;
// a server password the file cannot carry is left out alone (the server's
// line is written without it); everything else is written, and the file
// imports again. A password is never shown.
TEST_F(ClientConfFiles, EntriesTheFileCannotCarryAreLeftOut)
{
    // A server with a password and two rules. The first rule is the one most cases damage; the
    // second shows that the rest is still written.
    const std::string good = "server srv password Secret9\n"
                             "device hwid 1234:5678 serial SN1 password Dev9 exec /bin/plug\n"
                             "device hwid 1234:5679\n";
    // Pieces of the expected output: the server line, the untouched second rule, and the text that
    // names a rule's server in reports.
    const std::string server_line = "server srv password Secret9\n";
    const std::string second_rule = "device hwid 1234:5679\n";
    const std::string of_server = " of server srv password ***: ";
    struct Case {
        const char *what;
        void (*set)(mvsrv_conf *);
        std::string written, left_out;
    };
    // Three outcomes appear below. A bad rule is left out alone, and written is the server line
    // plus the second rule. A bad host, a port of 0 or the any host without callback leaves out
    // the server with its rules, so written is "". A bad server password drops only that password.
    // Reports name a rule with all three ids, "1234:5678:ffff", while the file writes only those
    // that are set.
    const Case cases[] = {
        {"serial with a blank", [](mvsrv_conf *c) { c->servers->devices->serial = "A B"; },
         server_line + second_rule,
         "device hwid 1234:5678:ffff serial \"A B\" password *** exec /bin/plug" + of_server +
             "its serial holds a blank"},
        {"serial with ;", [](mvsrv_conf *c) { c->servers->devices->serial = "A;B"; },
         server_line + second_rule,
         "device hwid 1234:5678:ffff serial \"A;B\" password *** exec /bin/plug" + of_server +
             "its serial holds \";\", which starts a comment"},
        {"serial with #", [](mvsrv_conf *c) { c->servers->devices->serial = "#1"; },
         server_line + second_rule, "its serial holds \"#\", which starts a comment"},
        {"serial with a control byte", [](mvsrv_conf *c) { c->servers->devices->serial = "A\x1b"; },
         server_line + second_rule, "its serial holds a control character"},
        {"serial with a line break",
         [](mvsrv_conf *c) { c->servers->devices->serial = "x\nserver evil"; },
         server_line + second_rule, "its serial holds a line break"},
        {"password with a tab", [](mvsrv_conf *c) { c->servers->devices->password = "a\tb"; },
         server_line + second_rule, "its password holds a blank"},
        {"script path with a colon", [](mvsrv_conf *c) { c->servers->devices->s_path = "/a:b"; },
         server_line + second_rule, "its script path holds \":\", which ends the value"},
        {"script user with a colon", [](mvsrv_conf *c) { c->servers->devices->s_owner = "a:b"; },
         server_line + second_rule, "its script user holds \":\", which ends the value"},
        {"relative script path", [](mvsrv_conf *c) { c->servers->devices->s_path = "plug"; },
         server_line + second_rule, "its script path does not begin with \"/\""},
        {"a product under any vendor", [](mvsrv_conf *c) { c->servers->devices->vid = CONF_ID_ANY; },
         server_line + second_rule,
         "device hwid ffff:5678:ffff serial SN1 password *** exec /bin/plug" + of_server +
             "its ids name a product or release under any vendor or product (ffff), which the file cannot write"},
        {"a release under any product",
         [](mvsrv_conf *c) {
             // Product any with a release set: the file has no way to write a release without a
             // product.
             c->servers->devices->pid = CONF_ID_ANY;
             c->servers->devices->rev = 0x0100;
         },
         server_line + second_rule, "hwid 1234:ffff:0100"},
        {"virtual port out of range", [](mvsrv_conf *c) { c->servers->devices->port = 32; },
         server_line + second_rule, "its virtual port 32 is not one of 1 to 31"},
        {"virtual port of an earlier rule",
         [](mvsrv_conf *c) { c->servers->devices->port = c->servers->devices->next->port = 3; },
         server_line + "device hwid 1234:5678 serial SN1 port 3 password Dev9 exec /bin/plug\n",
         "device hwid 1234:5679:ffff port 3 of server srv password ***: its virtual port 3 is named by an "
         "earlier rule of the server"},
        {"host with a colon", [](mvsrv_conf *c) { snprintf(c->servers->host, 256, "fe80::1"); }, "",
         "server \"fe80::1\" password *** with its 2 rules: its host holds \":\", which ends the value"},
        {"host with a control character", [](mvsrv_conf *c) { snprintf(c->servers->host, 256, "a\x01"); }, "",
         "its host holds a control character"},
        {"device password with a blank, ; and #",
         [](mvsrv_conf *c) { c->servers->devices->password = "two words;#x"; },
         server_line + second_rule,
         "device hwid 1234:5678:ffff serial SN1 password *** exec /bin/plug" + of_server +
             "its password holds a blank"},
        {"device password with #", [](mvsrv_conf *c) { c->servers->devices->password = "x#y"; },
         server_line + second_rule, "its password holds \"#\", which starts a comment"},
        // The server's line without its password: its rules stay.
        {"server password with a blank, ; and #",
         [](mvsrv_conf *c) { snprintf(c->servers->password, 256, "two words;#x"); },
         "server srv\ndevice hwid 1234:5678 serial SN1 password Dev9 exec /bin/plug\n" + second_rule,
         "the password of server srv: it holds a blank; the server is written without it"},
        {"server password with a line break",
         [](mvsrv_conf *c) { snprintf(c->servers->password, 256, "x\nserver evil"); },
         "server srv\ndevice hwid 1234:5678 serial SN1 password Dev9 exec /bin/plug\n" + second_rule,
         "the password of server srv: it holds a line break; the server is written without it"},
        {"server password with ;", [](mvsrv_conf *c) { snprintf(c->servers->password, 256, "a;b"); },
         "server srv\ndevice hwid 1234:5678 serial SN1 password Dev9 exec /bin/plug\n" + second_rule,
         "the password of server srv: it holds \";\", which starts a comment; the server is written without it"},
        {"port 0", [](mvsrv_conf *c) { c->servers->port = 0; }, "",
         "server srv:0 password *** with its 2 rules: its port is 0"},
        {"any host without callback", [](mvsrv_conf *c) { snprintf(c->servers->host, 256, "0.0.0.0"); }, "",
         "any host (0.0.0.0) is for servers that call in only"},
    };
    // Each case starts from a fresh import of the good file, so only the one change differs.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        write_file(path("good.conf"), good);
        Conf c;
        ASSERT_EQ(conf_update(path("good.conf").c_str(), c.c), 0);
        k.set(c.c);
        conf_save_report report;
        // The export succeeds: it leaves out exactly one item, with no overall reason.
        EXPECT_EQ(conf_save(path("out.conf").c_str(), c.c, &report), 0);
        EXPECT_EQ(report.reason, "");
        ASSERT_EQ(report.left_out.size(), 1u);
        EXPECT_NE(report.left_out[0].find(k.left_out), std::string::npos) << report.left_out[0];
        // Neither the server password nor the rule password may appear in the report.
        EXPECT_EQ(report.left_out[0].find("Secret9"), std::string::npos) << report.left_out[0];
        EXPECT_EQ(report.left_out[0].find("Dev9"), std::string::npos) << report.left_out[0];
        EXPECT_EQ(read_file(path("out.conf")), k.written);
        Conf back;
        // Whatever is written must import again without error.
        EXPECT_EQ(conf_update(path("out.conf").c_str(), back.c), 0) << read_file(path("out.conf"));
    }

    // A second server with the host and port of an earlier one (letter case
    // aside) is left out with its rule.
    Parsed p("server srv\nserver other:4000\ndevice\n");
    ASSERT_EQ(p.result, 0) << p.log;
    // The second server becomes "SRV" on the default port, the same as "srv" once letter case is
    // ignored.
    snprintf(p.conf->servers->next->host, 256, "SRV");
    p.conf->servers->next->port = CONF_DEFAULT_SERVER_PORT;
    conf_save_report report;
    ASSERT_EQ(conf_save(path("dup.conf").c_str(), p.conf.c, &report), 0);
    // The second entry and its bare device rule are left out; only the first server is written.
    EXPECT_EQ(read_file(path("dup.conf")), "server srv\n");
    EXPECT_EQ(report.left_out, std::vector<std::string>{
                                   "server SRV with its 1 rule: an earlier server entry has the same host and port"});

    // A server's password and a rule's password, neither carried: the rule
    // is named under the server as the file writes it.
    write_file(path("good.conf"), good);
    Conf both;
    ASSERT_EQ(conf_update(path("good.conf").c_str(), both.c), 0);
    // Both passwords hold values the file cannot carry. The server's is dropped from its line and
    // the rule is left out, giving two report entries with the server's first.
    snprintf(both.c->servers->password, 256, "s p");
    both.c->servers->devices->password = "d#p";
    conf_save_report rep;
    ASSERT_EQ(conf_save(path("both.conf").c_str(), both.c, &rep), 0);
    EXPECT_EQ(read_file(path("both.conf")), "server srv\n" + second_rule);
    // Because the server is written without its password, the rule is named "of server srv" with
    // no "password ***".
    EXPECT_EQ(rep.left_out,
              (std::vector<std::string>{
                  "the password of server srv: it holds a blank; the server is written without it",
                  "device hwid 1234:5678:ffff serial SN1 password *** exec /bin/plug of server srv: its password "
                  "holds \"#\", which starts a comment"}));
}

TEST_F(ClientConfFiles, ImportResults)
{
    Conf c;
    // A missing file is not an error here: conf_update returns 2 rather than -1.
    EXPECT_EQ(conf_update(path("missing.conf").c_str(), c.c), 2);

    testing::internal::CaptureStderr();
    // Each failure below returns -1 and writes its message to the captured standard error.
    EXPECT_EQ(conf_update(dir_.c_str(), c.c), -1); // a directory cannot be read
    // The length of 11 keeps the NUL and the bytes after it; a plain literal would stop the string
    // at the NUL.
    write_file(path("nul.conf"), std::string("server a\0b\n", 11));
    EXPECT_EQ(conf_update(path("nul.conf").c_str(), c.c), -1);
    write_file(path("bad.conf"), "log debug\nlog info\n");
    EXPECT_EQ(conf_update(path("bad.conf").c_str(), c.c), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" - failed to read configuration file: "), std::string::npos) << err;
    EXPECT_NE(err.find(" - configuration file holds a NUL byte"), std::string::npos) << err;
    EXPECT_NE(err.find(" - line 2: repeated section: log info\n"), std::string::npos) << err;

    // Files that are read to their end whatever their size says: each
    // refused with its message and the reason for the user.
    write_file(path("huge.conf"), "server h\n" + std::string(4 << 20, '#'));
    write_file(path("nul3.conf"), std::string("server a\n\ndevice\0\n", 17));
    // A file that is refused, with the message on standard error and the start of the reason
    // returned to the caller.
    struct Refused {
        std::string file, message, reason;
    } refused[] = {
        {"/proc/self/status", " - line 1: unknown section: Name:", "line 1: unknown section: Name:"},
        {"/proc/self/mem", " - failed to read configuration file: Input/output error\n", "Input/output error"},
        {path("huge.conf"), " - configuration file is too large: more than 4194304 bytes\n",
         "larger than 4194304 bytes"},
        {path("nul3.conf"), " - configuration file holds a NUL byte (line 3)\n", "line 3 holds a NUL byte"},
        {path("bad.conf"), " - line 2: repeated section: log info\n", "line 2: repeated section: log info"},
        {dir_, "is not a regular file", "not a regular file"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.file);
        testing::internal::CaptureStderr();
        std::string reason;
        EXPECT_EQ(conf_update(r.file.c_str(), c.c, &reason), -1);
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        // Only the start of the reason is compared, since some reasons go on with details such as
        // the line itself.
        EXPECT_EQ(reason.rfind(r.reason, 0), 0u) << reason;
    }

    // A file without a setting line is the settings without anything in
    // them: an empty one (the export of no settings), one of comments and
    // blank lines.
    write_file(path("empty.conf"), "");
    write_file(path("comments.conf"), "; nothing\n\n   # here\r\n");
    write_file(path("full.conf"), "log debug\ncallback *\ncontrol group g\nserver a\ndevice\n");
    for (const char *name : {"empty.conf", "comments.conf"}) {
        SCOPED_TRACE(name);
        // The full settings are loaded before each case, so the reset below is visible.
        ASSERT_EQ(conf_update(path("full.conf").c_str(), c.c), 0);
        std::string reason;
        EXPECT_EQ(conf_update(path(name).c_str(), c.c, &reason), 0) << reason;
        // Importing a file with no settings leaves the record equal to a fresh one.
        EXPECT_EQ(conf_diff(*c, *Conf()), "");
    }

    // Detached, nothing reaches standard error.
    daemonize = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(conf_update(path("bad.conf").c_str(), c.c), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // An import replaces the record as a whole.
    write_file(path("a.conf"), "callback *\nserver a\n");
    write_file(path("b.conf"), "server b\n");
    ASSERT_EQ(conf_update(path("a.conf").c_str(), c.c), 0);
    ASSERT_EQ(conf_update(path("b.conf").c_str(), c.c), 0);
    // Nothing of a.conf survives: b.conf has no callback, so the port is back to 0 and b is the
    // only server.
    EXPECT_EQ(c->cb_port, 0);
    ASSERT_NE(c->servers, nullptr);
    EXPECT_STREQ(c->servers->host, "b");
    EXPECT_EQ(c->servers->next, nullptr);
}

TEST_F(ClientConfFiles, ExportToAnUnwritablePlace)
{
    Conf c;
    // A failing export returns a negated errno; here the directory does not exist.
    EXPECT_EQ(conf_save(path("no/such/dir.conf").c_str(), c.c), -ENOENT);
}

TEST(ClientConfRecord, ClearLeavesANewRecord)
{
    Parsed p(FIXTURE);
    ASSERT_EQ(p.result, 0) << p.log;
    // conf_clear on a fully parsed record must leave it equal to a new one.
    conf_clear(p.conf.c);
    Conf fresh;
    EXPECT_EQ(conf_diff(*p.conf, *fresh), "");
    EXPECT_EQ(p.conf->servers, nullptr);
    // A new record holds -1 as its log level rather than one of the named levels.
    EXPECT_EQ(fresh->log_level, -1);
}

} // namespace
