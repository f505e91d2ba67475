// client-cli's command line (operand parsers, options, messages) and its
// printers (show listing, connection states, port paths).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client-ui/cli-args.h"
#include "client-ui/cli-print.h"

namespace {

// The outcome of one mqcli_parse run: its return code, the captured standard error, the filled
// state, and the argument words read back afterwards. The last shows whether the parser overwrote
// a password in place.
struct Parsed {
    int rc = 0;
    std::string err;
    cli_state st = {};
    std::vector<std::string> argv_after; // the arguments as the process shows them afterwards
};

// Runs the parser on a copy of the words (program name first).
Parsed parse(std::vector<std::string> words)
{
    // The program name carries a directory so the help test can check that only its last component
    // is printed.
    words.insert(words.begin(), "/usr/bin/client-cli");
    // Each word gets its own writable NUL-terminated buffer, because the parser may overwrite
    // argument text. argv ends with a null pointer as a real one does.
    std::vector<std::vector<char>> store;
    for (auto &w : words)
        store.emplace_back(w.begin(), w.end()), store.back().push_back('\0');
    std::vector<char *> argv;
    for (auto &s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    Parsed p;
    testing::internal::CaptureStderr();
    p.rc = mqcli_parse(&p.st, int(words.size()), argv.data());
    p.err = testing::internal::GetCapturedStderr();
    // size() - 1 drops only the terminator and keeps embedded zero bytes, so a blanked password
    // reads back as that many NULs.
    for (auto &s : store)
        p.argv_after.emplace_back(s.data(), s.size() - 1);
    return p;
}

bool is_usage(const std::string &err)
{
    // rfind starting at position 0 works as a prefix test: err must begin with the usage header.
    return err.rfind("Usage:\tclient-cli help\n", 0) == 0;
}

TEST(CliHostPort, Table)
{
    // Without a colon the port defaults to 33000. An empty port, a value above 65535, a sign or
    // trailing letters are all refused with the same message on standard error.
    struct Case {
        const char *in;
        bool ok;
        const char *host;
        uint16_t port;
        const char *err;
    } cases[] = {
        {"server", true, "server", 33000, ""},
        {"server:0", true, "server", 0, ""},
        {"10.0.0.1:65535", true, "10.0.0.1", 65535, ""},
        {"server:", false, "", 0, "TCP port value is invalid\n"},
        {"server:99999", false, "", 0, "TCP port value is invalid\n"},
        {"server:65536", false, "", 0, "TCP port value is invalid\n"},
        {"server:12a", false, "", 0, "TCP port value is invalid\n"},
        {"server:-1", false, "", 0, "TCP port value is invalid\n"},
    };
    for (const Case &c : cases) {
        // host and port start with other values, so a successful parse must overwrite both.
        char host[256] = "x";
        uint16_t port = 1;
        testing::internal::CaptureStderr();
        const bool ok = mqcli_parse_host_port(c.in, host, &port);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.in;
        EXPECT_EQ(ok, c.ok) << c.in;
        if (ok) {
            EXPECT_STREQ(host, c.host) << c.in;
            EXPECT_EQ(port, c.port) << c.in;
        }
    }
    char host[256];
    uint16_t port;
    testing::internal::CaptureStderr();
    // A 256-character host is refused, while 255 characters are accepted even with ":1" behind
    // them. The length limit therefore applies to the host part, not the whole operand.
    EXPECT_FALSE(mqcli_parse_host_port(std::string(256, 'h').c_str(), host, &port));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hostname is too long\n");
    EXPECT_TRUE(mqcli_parse_host_port((std::string(255, 'h') + ":1").c_str(), host, &port));
}

TEST(CliDevice, Table)
{
    // N and V are the values expected in fields the operand does not give: the id when vid:pid is
    // used, and vid, pid and rev when an id is used.
    constexpr uint32_t N = MQCLI_NO_DEVICE;
    constexpr uint16_t V = MQCLI_NO_VALUE;
    // A lone hex number is an id up to fffffffe; ffffffff and nine digits are refused. vid:pid or
    // vid:pid:rev set the id to N. Every part must be non-empty hex without a 0x prefix or spaces,
    // and a vid of ffff is refused.
    struct Case {
        const char *in;
        bool ok;
        uint32_t id;
        uint16_t vid, pid, rev;
    } cases[] = {
        {"12", true, 0x12, V, V, V},
        {"fffffffe", true, 0xfffffffe, V, V, V},
        {"ffffffff", false, 0, 0, 0, 0},
        {"100000000", false, 0, 0, 0, 0},
        {"1234:5678", true, N, 0x1234, 0x5678, V},
        {"1234:5678:0100", true, N, 0x1234, 0x5678, 0x0100},
        {"aBcD:fffe", true, N, 0xabcd, 0xfffe, V},
        {"ffff:1", false, 0, 0, 0, 0},
        {"1:2:3:4", false, 0, 0, 0, 0},
        {"1234:", false, 0, 0, 0, 0},
        {":5678", false, 0, 0, 0, 0},
        {"1234::1", false, 0, 0, 0, 0},
        {"12g4:1", false, 0, 0, 0, 0},
        {"0x12", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
        {"12 ", false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t id;
        uint16_t vid, pid, rev;
        const bool ok = mqcli_parse_device(c.in, &id, &vid, &pid, &rev);
        EXPECT_EQ(ok, c.ok) << c.in;
        if (ok) {
            EXPECT_EQ(id, c.id) << c.in;
            EXPECT_EQ(vid, c.vid) << c.in;
            EXPECT_EQ(pid, c.pid) << c.in;
            EXPECT_EQ(rev, c.rev) << c.in;
        }
    }
}

TEST(CliPortPath, Table)
{
    // bytes is the memory image of the 64-bit path, with the number before the first separator
    // first. '-', '.' and ':' all separate. A part above 255, more than eight parts, an empty part
    // or a stray character fails.
    struct Case {
        const char *in;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"1-2.3", true, {1, 2, 3, 0, 0, 0, 0, 0}},
        {"1:2:3:4:5:6:7:8", true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"255-0", true, {255, 0, 0, 0, 0, 0, 0, 0}},
        {"1-2-3-4-5-6-7-8-9", false, {}},
        {"1-256", false, {}},
        {"1--2", false, {}},
        {"1-2x", false, {}},
        {"", false, {}},
    };
    for (const Case &c : cases) {
        // path starts at 42 so the test sees that a failure writes 0 rather than leaving the old
        // value.
        uint64_t path = 42;
        EXPECT_EQ(mqcli_parse_port_path(c.in, &path), c.ok) << c.in;
        if (c.ok) {
            uint8_t got[8];
            // Copying the value into bytes compares it in memory order, the same order the parser
            // filled.
            std::memcpy(got, &path, 8);
            EXPECT_EQ(std::vector<uint8_t>(got, got + 8), c.bytes) << c.in;
        } else {
            EXPECT_EQ(path, 0u) << c.in;
        }
    }
}

TEST(CliIpPort, Table)
{
    struct Case {
        const char *in;
        bool ok;
        uint32_t ip;
        uint16_t port;
    } cases[] = {
        {":4000", true, 0, 4000},
        {"10.0.0.1", true, 0x0a000001, 33001},
        {"192.168.1.20:80", true, 0xc0a80114, 80},
        {"10.0.0.1:0", false, 0, 0},
        {"10.0.0.1:65536", false, 0, 0},
        {"10.0.0", false, 0, 0},
        {"10.0.0.256", false, 0, 0},
        {"10.0.0.1x", false, 0, 0},
        {":", false, 0, 0},
        {"...", true, 0, 33001}, // numbers without digits read as 0
    };
    for (const Case &c : cases) {
        // ip and port start at 7 so a successful parse must set both.
        uint32_t ip = 7;
        uint16_t port = 7;
        EXPECT_EQ(mqcli_parse_ip_port(c.in, &ip, &port), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(ip, c.ip) << c.in;
            EXPECT_EQ(port, c.port) << c.in;
        }
    }
}

TEST(CliParse, UsageAndHelp)
{
    // rc is -1 for no command and for help in any letter case. It is 1 for unknown words, wrong
    // operand counts, options a subcommand does not take, and -i values of 0, 65536 or 12x. Every
    // case prints the usage text to standard error.
    struct Case {
        std::vector<std::string> words;
        int rc;
    } cases[] = {
        {{}, -1},
        {{"help"}, -1},
        {{"HELP"}, -1},
        {{"frobnicate"}, 1},
        {{"callback", "frobnicate"}, 1},
        {{"callback", "disable", "x"}, 1},
        {{"callback", "enable", "extra"}, 1},
        {{"server", "add"}, 1},
        {{"server", "connect", "a", "b"}, 1},
        {{"server", "rename", "a"}, 1},
        {{"server", "add", "a", "b"}, 1},
        {{"server", "set", "-i", "0", "a"}, 1},
        {{"server", "set", "-i", "65536", "a"}, 1},
        {{"server", "set", "-i", "12x", "a"}, 1},
        {{"device", "connect", "a"}, 1},
        {{"device", "attach", "a", "12"}, 1},
        {{"device", "disconnect", "-p", "pw", "a", "12"}, 1},
        {{"device", "connect", "a", "12", "13"}, 1},
        {{"port", "connect", "a"}, 1},
        {{"port", "plug", "a", "1-2"}, 1},
        {{"import"}, 1},
        {{"export", "a", "b"}, 1},
        {{"ping", "30:"}, 1},
        {{"ping", "30x"}, 1},
        {{"ping"}, 1},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.words);
        std::string line;
        for (auto &w : c.words)
            line += w + " ";
        EXPECT_EQ(p.rc, c.rc) << line;
        EXPECT_TRUE(is_usage(p.err)) << line << "\n" << p.err;
    }
    // The program is named by the last component of its path, everywhere.
    Parsed p = parse({"help"});
    EXPECT_EQ(p.err.find("/usr/bin"), std::string::npos);
    // The help listing names the wait_request subcommand in lower case, although it is parsed in
    // any case.
    EXPECT_NE(p.err.find("\tclient-cli callback wait_request\n"), std::string::npos);
}

TEST(CliParse, MessagesThatEndTheRun)
{
    // err is the exact standard error text. nullptr marks a case whose message only has to contain
    // "' is too long". The callback case must fail while printing nothing.
    struct Case {
        std::vector<std::string> words;
        const char *err;
    } cases[] = {
        {{"server", "add", "h:99999"}, "TCP port value is invalid\n"},
        {{"server", "add", "-p", std::string(256, 'p'), "h"}, "password is too long\n"},
        {{"server", "set", "-h", "h:", "h"}, "TCP port value is invalid\n"},
        {{"device", "connect", "h", "1234:5678"}, "no serial and no rev\n"},
        {{"device", "connect", "-s", "S", "h", "1234:5678:1"}, "serial and rev\n"},
        {{"device", "connect", "h", "1:2:3:4"}, "unable to parse '1:2:3:4'\n"},
        {{"device", "connect", "-s", std::string(256, 's'), "h", "12"}, "serial is too long\n"},
        {{"port", "connect", "h", "1-2-x"}, "unable to parse '1-2-x'\n"},
        {{"import", "/" + std::string(4095, 'f')}, nullptr},
        {{"callback", "enable", "-i", "10.0.0.1:0"}, ""},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.words);
        EXPECT_EQ(p.rc, 1) << c.words[0] << " " << c.words[1];
        if (c.err)
            EXPECT_EQ(p.err, c.err) << c.words[0] << " " << c.words[1];
        else
            EXPECT_NE(p.err.find("' is too long\n"), std::string::npos) << p.err;
    }
}

TEST(CliParse, ServerCommands)
{
    // -a and -p set their flags, and host:4000 splits into host and port. In argv_after the
    // program name is index 0, so the password is index 5.
    Parsed p = parse({"server", "add", "-a", "-p", "secret", "host:4000"});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.st.command, MQCLI_SERVER);
    EXPECT_EQ(p.st.sub, MQCLI_SUB_ADD);
    EXPECT_STREQ(p.st.host, "host");
    EXPECT_EQ(p.st.port, 4000);
    EXPECT_EQ(p.st.auto_flag, 1u);
    EXPECT_EQ(p.st.password_flag, 1u);
    EXPECT_STREQ(p.st.password, "secret");
    // The password no longer shows in the process's arguments.
    EXPECT_EQ(p.argv_after[5], std::string(6, '\0'));

    // Command and subcommand match in any letter case. -P and -A clear the password and auto
    // flags, and together with -i and -h every settable field is marked, giving MQCLI_SET_ALL. The
    // old host without a port keeps 33000.
    p = parse({"SERVER", "Set", "-P", "-A", "-i", "70", "-h", "new:5", "old"});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.st.sub, MQCLI_SUB_SET);
    EXPECT_EQ(p.st.set_mask, uint32_t(MQCLI_SET_ALL));
    EXPECT_EQ(p.st.password_flag, 0u);
    EXPECT_EQ(p.st.auto_flag, 0u);
    EXPECT_EQ(p.st.iso_time, 70u);
    EXPECT_STREQ(p.st.new_host, "new");
    EXPECT_EQ(p.st.new_port, 5);
    EXPECT_STREQ(p.st.host, "old");
    EXPECT_EQ(p.st.port, 33000);

    // -p alone marks only the password in set_mask and sets password_flag.
    p = parse({"server", "set", "-p", "pw", "old"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.set_mask, uint32_t(MQCLI_SET_PASSWORD));
    EXPECT_EQ(p.st.password_flag, 1u);

    // -f sets force, and without it force stays 0. A port after the host is accepted here as well.
    p = parse({"server", "remove", "-f", "h"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.sub, MQCLI_SUB_REMOVE);
    EXPECT_EQ(p.st.force, 1u);
    p = parse({"server", "disconnect", "h:1"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.sub, MQCLI_SUB_DISCONNECT);
    EXPECT_EQ(p.st.force, 0u);
    p = parse({"server", "connect", "h"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.sub, MQCLI_SUB_CONNECT);
    EXPECT_STREQ(p.st.host, "h");
}

TEST(CliParse, DeviceCommands)
{
    // An id operand wins over -s: parsing still succeeds, with a warning on standard error.
    Parsed p = parse({"device", "connect", "-s", "ABC", "h", "12"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.err, "serial ignoring when id is using\n");
    EXPECT_EQ(p.st.device_id, 0x12u);

    // vid:pid with -s selects the serial form, leaving device_id at MQCLI_NO_DEVICE and rev unset.
    // The device password is blanked in argv at index 4.
    p = parse({"device", "connect", "-p", "devpw", "-s", "S1", "h", "1209:0d01"});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.st.sub, MQCLI_SUB_CONNECT);
    EXPECT_EQ(p.st.device_id, MQCLI_NO_DEVICE);
    EXPECT_EQ(p.st.vid, 0x1209);
    EXPECT_EQ(p.st.pid, 0x0d01);
    EXPECT_EQ(p.st.rev, MQCLI_NO_VALUE);
    EXPECT_STREQ(p.st.serial, "S1");
    EXPECT_EQ(p.st.device_password_flag, 1u);
    EXPECT_STREQ(p.st.device_password, "devpw");
    EXPECT_EQ(p.argv_after[4], std::string(5, '\0'));

    // With vid:pid:rev no serial is needed, and rev is stored as given.
    p = parse({"device", "disconnect", "h", "1234:5678:0100"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.sub, MQCLI_SUB_DISCONNECT);
    EXPECT_EQ(p.st.rev, 0x0100);
}

TEST(CliParse, OtherCommands)
{
    // 1-2.3 fills the first three bytes with 1, 2 and 3; bytes 0 and 2 are enough to show the
    // order.
    Parsed p = parse({"port", "disconnect", "h", "1-2.3"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.command, MQCLI_PORT);
    uint8_t b[8];
    std::memcpy(b, &p.st.port_path, 8);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[2], 3);

    p = parse({"IMPORT", "/x"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.command, MQCLI_IMPORT);
    EXPECT_STREQ(p.st.path, "/x");
    // Export turns a relative path into one under the current working directory, as getcwd reports
    // it.
    p = parse({"Export", "rel/file.conf"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.command, MQCLI_EXPORT);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(p.st.path), std::string(cwd) + "/rel/file.conf");

    // ping takes timeout[:interval]. Without the interval, ping_interval is 0.
    p = parse({"ping", "30"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.ping_timeout, 30u);
    EXPECT_EQ(p.st.ping_interval, 0u);
    p = parse({"ping", "30:7"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.ping_interval, 7u);

    // -r sets cb_confirm. The callback password goes into the same password field the server
    // commands use, and ":4000" leaves the address 0.
    p = parse({"callback", "enable", "-r", "-p", "cbpw", "-i", ":4000"});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.st.sub, MQCLI_SUB_ENABLE);
    EXPECT_EQ(p.st.cb_confirm, 1u);
    EXPECT_EQ(p.st.cb_password_flag, 1u);
    EXPECT_STREQ(p.st.password, "cbpw");
    EXPECT_EQ(p.st.cb_ipv4, 0u);
    EXPECT_EQ(p.st.cb_port, 4000);
    // Without -i the callback port defaults to 33001.
    p = parse({"callback", "enable"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.cb_port, 33001);
    p = parse({"callback", "WAIT_REQUEST"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.sub, MQCLI_SUB_WAIT_REQUEST);
    // list is taken as show, and words after it do not make the parse fail.
    p = parse({"list", "anything"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.st.command, MQCLI_SHOW);
}

// ---- printers ----------------------------------------------------------------

std::string printed(void (*fn)(FILE *, void *), void *arg)
{
    // open_memstream grows buf as the printer writes. buf and len hold the final text only after
    // fclose, and the buffer is released with free.
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fn(f, arg);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// The two lists mqcli_print_show reads: the configured servers with their devices, and the
// discovered servers.
struct Lists {
    mqusbsrv_ui_devlist servers;
    mqusbsrv_ui_dscvlist discovered;
};

std::string show(Lists &l)
{
    return printed([](FILE *f, void *a) {
        auto *l = static_cast<Lists *>(a);
        mqcli_print_show(f, &l->servers, &l->discovered);
    }, &l);
}

void add_discovered(Lists &l, uint32_t id, const char *host, uint16_t port)
{
    // A discovered server is added by id first, and its host and port are set afterwards.
    mqusbsrv_ui_dscvlist_add_server(&l.discovered, id);
    mqusbsrv_ui_dscv_info di = {};
    std::strcpy(di.host, host);
    di.port = port;
    mqusbsrv_ui_dscvlist_set_server_info(&l.discovered, id, &di);
}

TEST(CliPrint, EmptyListingPrintsNothing)
{
    // Initialised but empty lists print not even the section headers.
    Lists l;
    mqusbsrv_ui_devlist_init(&l.servers);
    mqusbsrv_ui_dscvlist_init(&l.discovered);
    EXPECT_EQ(show(l), "");
}

TEST(CliPrint, Listing)
{
    Lists l;
    mqusbsrv_ui_devlist_init(&l.servers);
    mqusbsrv_ui_dscvlist_init(&l.discovered);
    // One configured server for each connection state, and one for each error code under
    // MVSRV_SERVER_ERROR. The states decide the text printed after each host.
    struct S {
        uint32_t id;
        const char *host;
        uint16_t port;
        uint8_t state, error;
    } servers[] = {
        {1, "10.0.0.1", 33000, MVSRV_SERVER_CONNECTED, 0},
        {2, "a", 1, MVSRV_SERVER_IDLE, 0},
        {3, "b", 2, MVSRV_SERVER_CONNECTING, 0},
        {4, "c", 3, MVSRV_SERVER_HANDSHAKE, 0},
        {5, "d", 4, MVSRV_SERVER_ERROR, MVSRV_ERR_NONE},
        {6, "e", 5, MVSRV_SERVER_ERROR, MVSRV_ERR_RESOLVE},
        {7, "f", 6, MVSRV_SERVER_ERROR, MVSRV_ERR_SERVER_DOWN},
        {8, "g", 7, MVSRV_SERVER_ERROR, MVSRV_ERR_REFUSED},
        {9, "h", 8, MVSRV_SERVER_ERROR, MVSRV_ERR_VERSION},
        {10, "i", 9, MVSRV_SERVER_ERROR, MVSRV_ERR_TIMEOUT},
        {11, "j", 10, MVSRV_SERVER_ERROR, MVSRV_ERR_AUTH},
        {12, "k", 11, MVSRV_SERVER_ERROR, MVSRV_ERR_TLS},
        {13, "l", 12, MVSRV_SERVER_CB_CONFIRM, 0},
    };
    for (const S &s : servers) {
        mqusbsrv_ui_devlist_add_server(&l.servers, s.id, 0);
        server_prop p = {};
        std::strcpy(p.host, s.host);
        p.port = s.port;
        mqusbsrv_ui_devlist_set_server_prop(&l.servers, s.id, &p);
        mqusbsrv_ui_server_state st = {s.state, s.error};
        mqusbsrv_ui_devlist_set_server_state(&l.servers, s.id, &st);
    }
    // Every device goes under server 1 with the same ids, name and holder. Ids print as at least
    // four hex digits, as 0012 and 10017 show. Status 9 prints an empty status field. A zero as
    // the first or second location byte gives "unknown". The serial follows the path only when it
    // is not empty.
    struct D {
        uint32_t id;
        uint8_t status;
        std::vector<uint8_t> location;
        const char *serial;
    } devices[] = {
        {0x12, MQUI_DEVSTATUS_AVAILABLE, {1, 2, 3}, "S1"},
        {0x13, MQUI_DEVSTATUS_CONNECTED, {0, 2}, ""},
        {0x14, MQUI_DEVSTATUS_OCCUPIED, {2, 1}, ""},
        {0x15, MQUI_DEVSTATUS_WAIT_RELEASE, {1, 4, 1, 2, 3, 4, 5, 6}, "X"},
        {0x16, MQUI_DEVSTATUS_WAITING, {1, 0, 3}, ""},
        {0x10017, 9, {3, 7}, ""},
    };
    for (const D &d : devices) {
        mqusbsrv_ui_devlist_add_device(&l.servers, 1, d.id);
        mqusbsrv_ui_device_info i = {};
        i.vid = 0x1209;
        i.pid = 0x0d01;
        i.rev = 0x100;
        std::memcpy(i.location, d.location.data(), d.location.size());
        const uint8_t holder[4] = {10, 213, 0, 9};
        std::memcpy(i.holder, holder, 4); // printed only for busy and waiting-for-release
        std::strcpy(i.serial, d.serial);
        std::strcpy(i.name, "Disk");
        i.status = d.status;
        mqusbsrv_ui_devlist_set_device_info(&l.servers, 1, d.id, &i);
    }
    add_discovered(l, 3, "10.0.0.7", 33000);

    // Each server line ends with a space. Handshake and callback-confirm print no state text, an
    // error with MVSRV_ERR_NONE reads "disconnected", and MVSRV_ERR_TLS reads "connection error".
    EXPECT_EQ(show(l), "Servers:\n"
                       "  10.0.0.1:33000 - connected \n"
                       "    0012 - 1209:0d01:0100 - avail - Disk (1-2.3, S1)\n"
                       "    0013 - 1209:0d01:0100 - conn  - Disk (unknown)\n"
                       "    0014 - 1209:0d01:0100 - busy  - Disk (2-1) - connected by 10.213.0.9\n"
                       "    0015 - 1209:0d01:0100 - wait  - Disk (1-4.1.2.3.4.5.6, X) - connected by 10.213.0.9\n"
                       "    0016 - 1209:0d01:0100 - wait  - Disk (unknown)\n"
                       "    10017 - 1209:0d01:0100 -  - Disk (3-7)\n"
                       "  a:1 - not connected \n"
                       "  b:2 - connection in progress \n"
                       "  c:3 \n"
                       "  d:4 - disconnected \n"
                       "  e:5 - cannot resolve \n"
                       "  f:6 - server is down \n"
                       "  g:7 - connection refused \n"
                       "  h:8 - version mismatch \n"
                       "  i:9 - network timeout \n"
                       "  j:10 - authentication failed \n"
                       "  k:11 - connection error \n"
                       "  l:12 \n"
                       "Discovered servers:\n"
                       "  10.0.0.7:33000\n");
    mqusbsrv_ui_devlist_deinit(&l.servers);
    mqusbsrv_ui_dscvlist_deinit(&l.discovered);
}

TEST(CliPrint, ControlCharactersAndBrokenUtf8FromElsewhereAreEscaped)
{
    Lists l;
    mqusbsrv_ui_devlist_init(&l.servers);
    mqusbsrv_ui_dscvlist_init(&l.discovered);
    mqusbsrv_ui_devlist_add_server(&l.servers, 1, 0);
    server_prop p = {};
    // A configured host, a device name and serial, and a discovered host all carry control bytes
    // or malformed UTF-8. Each such byte is escaped as \xNN, DEL included. \xc2\x9b is escaped as
    // well although it is well-formed, since it encodes a control character. The valid sequence
    // after "Caf" passes unchanged.
    std::strcpy(p.host, "h\x1b]0;x\x07");
    p.port = 1;
    mqusbsrv_ui_devlist_set_server_prop(&l.servers, 1, &p);
    mqusbsrv_ui_devlist_add_device(&l.servers, 1, 2);
    mqusbsrv_ui_device_info i = {};
    std::strcpy(i.name, "Disk\r\x1b[2J\xff\xc3(Caf\xc3\xa9");
    std::strcpy(i.serial, "S\x7f\n\xc2\x9b");
    i.location[0] = 1;
    i.location[1] = 1;
    mqusbsrv_ui_devlist_set_device_info(&l.servers, 1, 2, &i);
    add_discovered(l, 3, "srv\r\n\xed\xa0\x80", 2);
    EXPECT_EQ(show(l), "Servers:\n  h\\x1b]0;x\\x07:1 - not connected \n"
                       "    0002 - 0000:0000:0000 - avail - Disk\\x0d\\x1b[2J\\xff\\xc3(Caf\xc3\xa9 (1-1, "
                       "S\\x7f\\x0a\\xc2\\x9b)\n"
                       "Discovered servers:\n  srv\\x0d\\x0a\\xed\\xa0\\x80:2\n");
    mqusbsrv_ui_devlist_deinit(&l.servers);
    mqusbsrv_ui_dscvlist_deinit(&l.discovered);
}

TEST(CliPrint, ConnectionStates)
{
    // final tells whether waiting can stop. Connecting prints a progress note on the error stream
    // and is not final. Handshake prints nothing and is not final. Callback-confirm is final yet
    // silent. A timeout error reads "internal error" here, unlike the listing.
    struct Case {
        uint8_t state, error;
        const char *out, *err;
        bool final;
    } cases[] = {
        {MVSRV_SERVER_IDLE, 0, "not connected\n", "", true},
        {MVSRV_SERVER_CONNECTING, 0, "", "connecting... ", false},
        {MVSRV_SERVER_HANDSHAKE, 0, "", "", false},
        {MVSRV_SERVER_CONNECTED, 0, "done\n", "", true},
        {MVSRV_SERVER_ERROR, MVSRV_ERR_RESOLVE, "error: cannot resolve\n", "", true},
        {MVSRV_SERVER_ERROR, MVSRV_ERR_SERVER_DOWN, "error: server is down\n", "", true},
        {MVSRV_SERVER_ERROR, MVSRV_ERR_REFUSED, "error: connection refused\n", "", true},
        {MVSRV_SERVER_ERROR, MVSRV_ERR_VERSION, "error: version mismatch\n", "", true},
        {MVSRV_SERVER_ERROR, MVSRV_ERR_AUTH, "error: server authentication is failed\n", "", true},
        {MVSRV_SERVER_ERROR, MVSRV_ERR_TIMEOUT, "error: internal error\n", "", true},
        {MVSRV_SERVER_CB_CONFIRM, 0, "", "", true},
    };
    for (const Case &c : cases) {
        char *ob = nullptr, *eb = nullptr;
        size_t ol = 0, el = 0;
        FILE *o = open_memstream(&ob, &ol), *e = open_memstream(&eb, &el);
        const mqusbsrv_ui_server_state st = {c.state, c.error};
        EXPECT_EQ(mqcli_print_state(o, e, &st), c.final) << int(c.state);
        std::fclose(o);
        std::fclose(e);
        EXPECT_EQ(std::string(ob, ol), c.out) << int(c.state);
        EXPECT_EQ(std::string(eb, el), c.err) << int(c.state);
        std::free(ob);
        std::free(eb);
    }
}

// What device connect says of its own request's verdict.
TEST(CliPrint, ConnectVerdicts)
{
    // The text follows the error code. The state matters only with MVSRV_ERR_NONE: CONNECTED gives
    // "done", and any other state gives "error".
    struct Case {
        uint32_t state, error;
        const char *text;
    } cases[] = {
        {MVSRV_DEVICE_CONNECTED, MVSRV_ERR_NONE, "done\n"},
        {MVSRV_DEVICE_ERROR, MVSRV_ERR_AUTH, "authentication failed\n"},
        {MVSRV_DEVICE_CONNECTING, MVSRV_ERR_REPLACED, "not judged: a newer connect request of yours took its place\n"},
        {MVSRV_DEVICE_ERROR, MVSRV_ERR_TOO_MANY_WAITING, "not judged: too many connect requests wait, try again later\n"},
        // Another request connected it while this one waited: never "done".
        {MVSRV_DEVICE_CONNECTED, MVSRV_ERR_ALREADY, "device is connected already\n"},
        {MVSRV_DEVICE_WAITING, MVSRV_ERR_RENUMBERED,
         "not judged: the device was plugged in again or listed anew, connect it again\n"},
        {MVSRV_DEVICE_WAITING, MVSRV_ERR_BUSY, "device is occupied\n"},
        {MVSRV_DEVICE_WAITING, MVSRV_ERR_GONE, "device is gone\n"},
        {MVSRV_DEVICE_WAITING, MVSRV_ERR_SERVER_DOWN, "the server is not connected\n"},
        {MVSRV_DEVICE_ERROR, MVSRV_ERR_FAILED, "error\n"},
        {MVSRV_DEVICE_ERROR, MVSRV_ERR_NONE, "error\n"},
        {MVSRV_DEVICE_IDLE, MVSRV_ERR_NONE, "error\n"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(mqcli_verdict_text(c.state, c.error), c.text) << c.state << "/" << c.error;
}

} // namespace
