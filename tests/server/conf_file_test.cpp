// Configuration files as fixtures: every key valid and invalid with its
// warning, the lexer's edge cases, import (all or nothing, database
// included), export (escaping, refusals, owner-only, atomic replacement) and
// the round trip import -> export -> import.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "conf_test_util.h"
#include "server/conf-file.h"
#include "server/conf-limits.h"

namespace {

using conf_test::read_file;
using conf_test::write_file;

// Each helper writes its text to a fixed file under the fixture's dir, clears the fixture's log
// and then calls one library entry point, so each check sees only that call's warnings.
class ConfFile : public conf_test::ConfFixture {
protected:
    // Verifies `text` as a file; the warnings logged go to `log`.
    int verify(const std::string &text, unsigned *warnings = nullptr)
    {
        // VerifyTable builds its expected stdout header from this exact path, so renaming the file
        // breaks that comparison.
        std::string path = dir + "/test.conf";
        write_file(path, text);
        log.clear();
        // conftest prints its verification header and, on success, "Syntax OK" to stdout.
        // Capturing stdout lets VerifyTable compare that text exactly instead of letting it reach
        // the terminal.
        testing::internal::CaptureStdout();
        int r = conftest(path.c_str(), warnings);
        stdout_text = testing::internal::GetCapturedStdout();
        return r;
    }
    // The result is whatever conf_update returns: 0, -1 for a file that fails verification, or a
    // negative errno when the file cannot be read.
    int import(const std::string &text)
    {
        std::string path = dir + "/import.conf";
        write_file(path, text);
        log.clear();
        return conf_update(path.c_str());
    }
    // The file is read back whatever conf_save returned. After a refused export, the caller
    // therefore sees the earlier contents, which the refusal tests rely on.
    std::string do_export(int *res = nullptr)
    {
        std::string path = dir + "/export.conf";
        int r = conf_save(path.c_str());
        if (res) *res = r;
        return read_file(path);
    }
    std::string stdout_text;
};

// An import or export for a user (as-user.h), run through the main loop
// until its end and the child's reaping (bounded); with as NULL, the
// daemon's own. The result; 1 when it did not end.
int run_file_work(bool import, const std::string &path, const as_user_identity *as)
{
    // With no identity, the work runs at once in this process with the daemon's own rights. No
    // main loop or child is involved.
    if (!as)
        return import ? conf_update(path.c_str()) : conf_save(path.c_str());
    // result starts at 1, so a callback that never runs leaves 1, the documented "did not end"
    // value. calls counts callbacks so that a repeated one is caught.
    struct end {
        int calls = 0;
        int result = 1;
    } e;
    // A lambda with no captures converts to the plain function type conf_file_done. All state
    // therefore travels through the void pointer, here &e.
    const conf_file_done done = [](void *arg, int r) {
        auto *x = static_cast<end *>(arg);
        x->calls++;
        x->result = r;
    };
    conf_file_task *task = nullptr;
    const int r = import ? conf_import_as(path.c_str(), *as, done, &e, &task)
                         : conf_export_as(path.c_str(), *as, done, &e, &task);
    // A nonzero return means the task never started, so no callback will come. It is returned
    // directly rather than waiting for the loop's bound to run out.
    if (r != 0)
        return r;
    // Both the callback and the reaping of every child are awaited, so no child outlives this case
    // and disturbs the next one. The 30000 bound keeps a stuck child from hanging the test.
    conf_test::run_loop_until([&] { return e.calls > 0 && as_user_children() == 0; }, 30000);
    // Exactly one callback must fire; a second would count calls up to 2.
    EXPECT_EQ(e.calls, 1);
    EXPECT_EQ(as_user_children(), 0u);
    return e.result;
}

// Every setting of the rule list in one text, for comparisons.
std::string describe_rules()
{
    // Builds one line per rule in list order, then one line per option, so two snapshots taken
    // before and after an operation can be compared as plain strings.
    std::string out;
    for (const share_rule *r = rule_list.head; r; r = r->next) {
        // The buffer is sized for the longest fields. snprintf cuts an overlong line rather than
        // writing past the buffer, and such a cut would show as a mismatch.
        char buf[2048];
        // Every field is printed, including all seven port slots and the password, so any change
        // to any setting changes the string. intf_mask is cast to unsigned to match %x.
        std::snprintf(buf, sizeof buf,
                      "%u %s vid=%d pid=%d rev=%d serial=[%s] cls=%x/%x/%x loc=%u:%u:%u.%u.%u.%u.%u.%u.%u "
                      "mode=%x take=%d mask=%x ovr=%x oname=[%s] oserial=[%s] pw=[%s] reset=%d score=%d\n",
                      r->id, r->name, r->vid, r->pid, r->rev, r->serial, r->cls, r->subclass,
                      r->protocol, r->bus, r->port_count, r->ports[0], r->ports[1], r->ports[2],
                      r->ports[3], r->ports[4], r->ports[5], r->ports[6], r->share_mode,
                      r->takeaway, unsigned(r->intf_mask), r->override_flags, r->override_name,
                      r->override_serial, r->password, r->reset_allowed, r->score);
        out += buf;
    }
    // Options follow all rules, each as "option key=value". ImportSetsEveryField splits the
    // snapshot at the first "option " on the strength of this order.
    for (const daemon_option *o = option_list.head; o; o = o->next)
        out += std::string("option ") + o->key + "=" + o->value + "\n";
    return out;
}

// (file, result, warnings that must appear in order). Sections are named so
// that the warning's line number can be checked.
TEST_F(ConfFile, VerifyTable)
{
    // Each case gives a label, the file text, the expected return, and warning substrings that
    // must occur in the log in that order. Their count must also equal the reported warning count.
    // For example, in "line of 512 bytes" the second line is 7 bytes of "serial=" plus 505 x's,
    // which is refused, while 504 x's (511 bytes) pass. The NUL case passes its length 15
    // explicitly, so the embedded NUL is kept.
    struct Case {
        const char *what;
        std::string text;
        int result;
        std::vector<std::string> warnings;
    } cases[] = {
        {"comments and blanks", "; comment\n\n   # another\n\t\n", 0, {}},
        {"daemon options", "[daemon options]\nkeepalive-timeout = 0x1e\nKEEPALIVE-INTERVAL=010\n", 0, {}},
        {"CR LF line ends", "[daemon options]\r\nkeepalive-timeout=30\r\n[a]\r\nhwid=046d:c52b\r\n", 0, {}},
        {"a full section",
         "[dev]\nhwid=046d:C52B:0x1201\nserial=\"AB C\"\nport=1-4.2\nclass-code=08:06:50\n"
         "share=TRUE\npostpone=false\ntakeaway=true\noverride-serial=X\noverride-name=\"\"\n"
         "password=pw\nno-reset=true\n",
         0, {}},
        {"capitalised header is a device section", "[Daemon Options]\nkeepalive-timeout=5\n", -1,
         {"2: Invalid option: keepalive-timeout=5"}},
        {"repeated option across sections",
         "[daemon options]\nkeepalive-timeout=5\n[daemon options]\nkeepalive-timeout=6\n", -1,
         {"4: Repeated definition of option: keepalive-timeout=6"}},
        {"unknown option", "[daemon options]\ncolour=5\n", -1, {"2: Invalid option: colour=5"}},
        {"option not a number", "[daemon options]\nkeepalive-interval=-5\n", -1,
         {"2: Failed to parse numeric value '-5': keepalive-interval=-5"}},
        {"option too large", "[daemon options]\nkeepalive-interval=99999999999\n", -1,
         {"Failed to parse numeric value '99999999999'"}},
        {"limits and the administrators' group",
         "[daemon options]\nadmin-group=users\nmax-connections=100\npartial-packet-budget=0x4000000\n",
         0, {}},
        {"group name with a space", "[daemon options]\nadmin-group=a b\n", -1,
         {"2: Invalid group name 'a b': admin-group=a b"}},
        {"byte limit below 1 MiB", "[daemon options]\npartial-packet-budget=1000\n", -1,
         {"Failed to parse numeric value '1000'"}},
        {"no connections at all", "[daemon options]\nmax-connections=0\n", -1,
         {"Failed to parse numeric value '0'"}},
        {"data before any section", "hwid=046d\n", -1,
         {"1: There is a data before section declaration: hwid=046d"}},
        {"no =", "[a]\nhwid\n", -1, {"2:  '=' expected: hwid"}},
        {"two =", "[a]\nserial=a=b\n", -1, {"2: Too many '=': serial=a=b"}},
        {"no name", "[a]\n = 5\n", -1, {"2: There is no property name:  = 5"}},
        {"no value", "[a]\nserial= \"\" \n", -1, {"2: There is no property value"}},
        {"comment cuts the value", "[a]\nserial=abc;def\nhwid=1 # x\n", 0, {}},
        {"trailing symbols", "[a] x\n", -1, {"1: Trailing symbols after section declaration: [a] x"}},
        {"no ]", "[a\n", -1, {"1: There is no trailing symbol ']' in section declaration: [a"}},
        {"hwid with an empty part", "[a]\nhwid=046d::0100\n", -1,
         {"2: Wrong definition of hardware id: hwid=046d::0100"}},
        {"hwid too large", "[a]\nhwid=10000\n", -1, {"Wrong definition of hardware id"}},
        {"hwid with a sign", "[a]\nhwid=+46d\n", -1, {"Wrong definition of hardware id"}},
        {"hwid with four parts", "[a]\nhwid=1:2:3:4\n", -1, {"Wrong definition of hardware id"}},
        {"hwid twice", "[a]\nhwid=1\nhwid=2\n", -1, {"3: Repeated definition of hardware id"}},
        {"serial twice", "[a]\nserial=1\nserial=2\n", -1, {"3: Repeated definition of 'serial'"}},
        {"class-code twice", "[a]\nclass-code=8\nclass-code=9\n", -1,
         {"3: Repeated definition of class code"}},
        {"class-code too large", "[a]\nclass-code=100\n", -1, {"Wrong definition of 'class-code'"}},
        {"class after class-code", "[a]\nclass-code=8\nclass=8\n", -1,
         {"3: Obsolete option 'class'", "3: Wrong usage of 'class' with 'class-code' option"}},
        {"class-code after class", "[a]\nclass=8\nclass-code=8\n", -1,
         {"2: Obsolete option 'class'",
          "3: Repeated definition of class. Previously defined with obsolete option 'class'"}},
        {"class-code after subclass", "[a]\nsubclass=6\nclass-code=8\n", -1,
         {"2: Obsolete option 'subclass'",
          "3: Repeated definition of subclass. Previously defined with obsolete option 'subclass'",
          "2: Subclass is specified without Class"}},
        {"class twice", "[a]\nclass=8\nclass=9\n", -1,
         {"2: Obsolete option 'class'", "3: Obsolete option 'class'",
          "3: Repeated definition of 'class'"}},
        {"class 256", "[a]\nclass=256\n", -1,
         {"Obsolete option 'class'", "Failed to parse numeric value '256'"}},
        {"obsolete keys alone warn", "[a]\nclass=8\nsubclass=6\nprotocol=0x50\n", 0,
         {"Obsolete option 'class'", "Obsolete option 'subclass'", "Obsolete option 'protocol'"}},
        {"subclass without class", "[a]\nhwid=1\nsubclass=6\n", -1,
         {"3: Obsolete option 'subclass': subclass=6",
          "3: Subclass is specified without Class: subclass=6"}},
        {"protocol without subclass", "[a]\nclass=3\n\nprotocol=1\n", -1,
         {"2: Obsolete option 'class'", "4: Obsolete option 'protocol'",
          "4: Protocol is specified without Subclass: protocol=1"}},
        {"port, dots only", "[a]\nport=1.4.2\n", 0, {}},
        {"port, seven ports", "[a]\nport=1-2.3.4.5.6.7.8\n", 0, {}},
        {"port, eight ports", "[a]\nport=1-2.3.4.5.6.7.8.9\n", -1, {"2: Port value is too long"}},
        {"port 255", "[a]\nport=1-255\n", -1, {"2: Port value is invalid"}},
        {"port 0", "[a]\nport=1-0\n", -1, {"Port value is invalid"}},
        {"port, bad separator", "[a]\nport=1:2\n", -1, {"Port value is invalid"}},
        {"port, trailing separator", "[a]\nport=1-\n", -1, {"Port value is invalid"}},
        {"port twice", "[a]\nport=1-2\nport=1-3\n", -1, {"3: Repeated definition of 'port'"}},
        {"share twice", "[a]\nshare=true\nshare=true\n", -1, {"3: Repeated definition of 'share'"}},
        {"share not a boolean", "[a]\nshare=yes\n", -1, {"2: Failed to parse boolean value 'yes'"}},
        {"same interface twice", "[a]\nshare-interface=0\nshare-interface=0x0\n", -1,
         {"3: Repeated definition of the same interface"}},
        {"interface 32", "[a]\nshare-interface=32\n", -1, {"Failed to parse numeric value '32'"}},
        {"share-interface then share=true", "[a]\nshare-interface=1\nshare=true\n", 0, {}},
        {"share=false then share-interface", "[a]\nshare=false\nshare-interface=1\n", -1,
         {"3: Wrong usage of 'share-interface' with 'share' option"}},
        {"share-interface then share=false", "[a]\nshare-interface=1\nshare=false\n", -1,
         {"3: Wrong usage of 'share' with 'share-interface' option"}},
        {"postpone twice", "[a]\npostpone=true\npostpone=false\n", -1,
         {"Repeated definition of 'postpone'"}},
        {"takeaway twice", "[a]\ntakeaway=true\ntakeaway=true\n", -1,
         {"Repeated definition of 'takeaway'"}},
        {"no-reset twice", "[a]\nno-reset=false\nno-reset=true\n", -1,
         {"Repeated definition of 'reset'"}},
        {"no-reset not a boolean", "[a]\nno-reset=1\n", -1, {"Failed to parse boolean value '1'"}},
        {"override-serial of 126 bytes", "[a]\noverride-serial=" + std::string(126, 's') + "\n", 0, {}},
        {"override-serial of 127 bytes", "[a]\noverride-serial=" + std::string(127, 's') + "\n", -1,
         {"2: Property value is too long, maximum length is 126 bytes"}},
        {"override-name twice", "[a]\noverride-name=\"\"\noverride-name=x\n", -1,
         {"3: Repeated definition of 'override-name'"}},
        {"password of 128 bytes", "[a]\npassword=" + std::string(128, 'p') + "\n", -1,
         {"2: Password value is too long, maximum length is 127 bytes: password=(hidden)"}},
        {"password twice", "[a]\npassword=first\npassword=second\n", -1,
         {"3: Repeated definition of 'password': password=(hidden)"}},
        {"unknown key", "[a]\ncolour=red\n", -1, {"2: Invalid option: colour=red"}},
        {"line of 511 bytes", "[a]\nserial=" + std::string(511 - 7, 'x') + "\n", 0, {}},
        {"line of 512 bytes fails the file",
         "[a]\nserial=" + std::string(512 - 7, 'x') + "\nhwid=1\n", -1,
         {"2: String is too long, maximum length is 512 bytes"}},
        {"NUL in a value", std::string("[a]\nserial=a\0b\n", 15), -1,
         {"2: Property value holds a NUL byte: serial=a...\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starting at 99 means a conftest that never wrote the count fails the size check, instead
        // of passing by matching zero.
        unsigned warnings = 99;
        EXPECT_EQ(verify(c.text, &warnings), c.result) << log;
        EXPECT_EQ(warnings, c.warnings.size()) << log;
        // Each search resumes where the previous warning was found, so the listed warnings must
        // appear in that order.
        size_t from = 0;
        for (const auto &w : c.warnings) {
            size_t p = log.find(w, from);
            EXPECT_NE(p, std::string::npos) << "missing '" << w << "' in\n" << log;
            if (p != std::string::npos) from = p;
        }
        // "second" is the password from the "password twice" case. The log must show
        // password=(hidden) instead, and this is checked after every case.
        EXPECT_EQ(log.find("second"), std::string::npos) << "a password in the log";
        std::string head = "Verification of configuration file: " + dir + "/test.conf\n";
        // The header naming the file is printed for every file; "Syntax OK" follows only when
        // verification returned 0.
        EXPECT_EQ(stdout_text, c.result == 0 ? head + "Syntax OK\n" : head);
    }
    // Verifying alone never leaves anything staged: after all cases both import lists are still
    // empty.
    EXPECT_EQ(import_rules.head, nullptr);
    EXPECT_EQ(import_options.head, nullptr);
}

// A warning's line as the log shows it (escaped there, once) and as a
// front end gets it (escaped by the daemon): a NUL byte, a typed escape and
// a line separator each read as what they are.
TEST_F(ConfFile, WarningLinesEscapedOnce)
{
    // The explicit length 22 keeps the embedded NUL. It counts "[a]\n" (4), "serial=" (7), "a",
    // NUL, "b", the four typed characters \x1b, the three bytes of U+2028, and "\n".
    EXPECT_EQ(verify(std::string("[a]\nserial=a\0b\\x1b\xe2\x80\xa8\n", 22)), -1);
    // The log line cuts the value at the NUL and shows "a...", while the diagnostic below carries
    // the whole value escaped.
    EXPECT_NE(log.find("2: Property value holds a NUL byte: serial=a...\n"), std::string::npos) << log;
    ASSERT_EQ(conf_diagnostics().size(), 1u);
    EXPECT_EQ(conf_diagnostics()[0], "2: Property value holds a NUL byte: serial=a\\x00b\\\\x1b\\u{2028}");
    // Without a NUL, the log line and the diagnostic carry the same escaped text.
    EXPECT_EQ(verify("[a]\ncolour=\\x1b\xe2\x80\xa8\n"), -1);
    EXPECT_NE(log.find("2: Invalid option: colour=\\\\x1b\\u{2028}\n"), std::string::npos) << log;
    ASSERT_EQ(conf_diagnostics().size(), 1u);
    EXPECT_EQ(conf_diagnostics()[0], "2: Invalid option: colour=\\\\x1b\\u{2028}");

    // A file's name in the reasons a read failed: escaped once too.
    const std::string odd = dir + "/a\\x1b\xe2\x80\xa8";
    const std::string shown = dir + "/a\\\\x1b\\u{2028}";
    // A directory with that name makes conf_update fail before any parsing, with -EISDIR and a
    // "not a regular file" reason.
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    log.clear();
    EXPECT_EQ(conf_update(odd.c_str()), -EISDIR);
    EXPECT_NE(log.find("failed to read configuration file: " + shown + " is not a regular file\n"), std::string::npos)
        << log;
    ASSERT_EQ(conf_diagnostics().size(), 1u);
    EXPECT_EQ(conf_diagnostics()[0], "failed to read configuration file: " + shown + " is not a regular file");
    log.clear();
    // A missing file below that directory gives -2. The open failure names the escaped path,
    // followed by the system's reason.
    EXPECT_EQ(conf_update((odd + "/missing").c_str()), -2);
    EXPECT_NE(log.find("failed to open configuration file " + shown + "/missing: "), std::string::npos) << log;
}

TEST_F(ConfFile, ImportSetsEveryField)
{
    // The file covers a quoted serial with inner quotes, a bus-dash port, a class-code triple, a
    // capitalised boolean, an empty quoted override-name, share-interface given twice, the
    // obsolete class key, and a section with no keys at all.
    ASSERT_EQ(import("[daemon options]\nkeepalive-timeout=30\nkeepalive-interval=0x0a\n\n"
                     "[dev one]\nhwid=046d:c52b:1201\nserial=\"  \"AB\" C \" \nport=1-4.2\n"
                     "class-code=08:06:50\nshare=true\npostpone=TRUE\ntakeaway=true\n"
                     "override-serial=OS\noverride-name=\"\"\npassword=pw\nno-reset=true\n"
                     "[two]\nhwid=1209\nshare-interface=3\nshare-interface=0\nport=3\n"
                     "[three]\nshare=false\nclass=255\n"
                     "[four]\n"),
              0)
        << log;
    // The hex hwid 046d:c52b:1201 gives vid 1133, pid 50475 and rev 4609; 1209 gives 4617. Unset
    // ids print -1 and unset class parts ffff. class-code 08:06:50 prints as 8/6/50 because %x
    // shows the hex values. share-interface 3 and 0 set bits 3 and 0, giving mask 9. The serial
    // loses its outer quotes and the spaces just inside them, but keeps its inner quotes.
    EXPECT_EQ(describe_rules(),
              "1 [dev one] vid=1133 pid=50475 rev=4609 serial=[\"AB\" C] cls=8/6/50 "
              "loc=1:2:4.2.0.0.0.0.0 mode=82 take=1 mask=ffffffff ovr=3 oname=[] oserial=[OS] "
              "pw=[pw] reset=0 score=511\n"
              "2 [two] vid=4617 pid=-1 rev=-1 serial=[] cls=ffff/ffff/ffff loc=3:0:0.0.0.0.0.0.0 "
              "mode=2 take=0 mask=9 ovr=0 oname=[] oserial=[] pw=[] reset=1 score=65\n"
              "3 [three] vid=-1 pid=-1 rev=-1 serial=[] cls=ff/ffff/ffff loc=0:0:0.0.0.0.0.0.0 "
              "mode=3 take=0 mask=ffffffff ovr=0 oname=[] oserial=[] pw=[] reset=1 score=9\n"
              "4 [four] vid=-1 pid=-1 rev=-1 serial=[] cls=ffff/ffff/ffff loc=0:0:0.0.0.0.0.0.0 "
              "mode=0 take=0 mask=ffffffff ovr=0 oname=[] oserial=[] pw=[] reset=1 score=1\n"
              "option keepalive-timeout=30\n"
              "option keepalive-interval=0x0a\n");
    int t, i;
    // Option values are stored as written ("0x0a"). conf_get_ping_options parses them, so 0x0a
    // reads as 10.
    conf_get_ping_options(&t, &i);
    EXPECT_EQ(t, 30);
    EXPECT_EQ(i, 10);
    // ... and the database holds the same.
    EXPECT_EQ(sql("SELECT id, name FROM tab_dev ORDER BY rowid;\n"),
              "1|[dev one]\n2|[two]\n3|[three]\n4|[four]\n");
    EXPECT_EQ(sql("SELECT * FROM tab_opt ORDER BY rowid;\n"),
              "keepalive-timeout|30\nkeepalive-interval|0x0a\n");
    // Both in-memory lists are dropped and rebuilt from the database by conf_init. The rules
    // return identical; only the options come back in reverse order.
    std::string before = describe_rules();
    rule_list_free(&rule_list);
    option_list_free(&option_list);
    conf_init();
    // Options load newest row first.
    EXPECT_EQ(describe_rules(), before.substr(0, before.find("option ")) +
                                    "option keepalive-interval=0x0a\noption keepalive-timeout=30\n");
}

// An import or export for a user (a front end's administrator who is not
// root) reaches exactly what that user's own identity reaches: user, group
// and the supplementary groups given, none of this process's groups or
// capabilities. A refusal for rights is -EACCES, a missing file -2.
TEST_F(ConfFile, ImportAndExportWithTheUsersOwnRightsOnly)
{
    // Taking on user 65534's identity needs root, so other runs skip the test.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take on another user's identity";
    // The test directory is opened to everyone so that user 65534 can reach the files in it.
    // Otherwise every case would fail on the directory rather than on the file's own rights.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string good = "[daemon options]\nkeepalive-timeout=30\n[a]\nhwid=1209\n";
    // Owner, group and mode are chosen so that each case differs in a single right.
    // root-group.conf is readable only by root's group, everyone.conf by all, users.conf by group
    // 100, and mine.conf only by 65534.
    struct File {
        const char *name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } files[] = {
        {"root-group.conf", 0640, 0, 0},   {"everyone.conf", 0644, 0, 0}, {"users.conf", 0640, 0, 100},
        {"mine.conf", 0600, 65534, 65534},
    };
    for (const File &f : files) {
        const std::string path = dir + "/" + f.name;
        write_file(path, good);
        ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
        ASSERT_EQ(chown(path.c_str(), f.uid, f.gid), 0);
    }
    for (const char *sub : {"/root-dir", "/closed"})
        ASSERT_EQ(mkdir((dir + sub).c_str(), sub[1] == 'r' ? 0770 : 0700), 0);
    write_file(dir + "/closed/inside.conf", good);
    ASSERT_EQ(chmod((dir + "/closed/inside.conf").c_str(), 0644), 0);
    // The directory owned by 65534 is the one place where that user may create an export. It also
    // serves as the "a directory" import case.
    ASSERT_EQ(mkdir((dir + "/nobody").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir + "/nobody").c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);

    // nobody has no supplementary groups; nobody_users adds group 100, which is what users.conf
    // needs.
    const as_user_identity nobody = {65534, 65534, {}};
    const as_user_identity nobody_users = {65534, 65534, {65534, 100}};
    struct Case {
        const char *what;
        const char *name;
        const as_user_identity *as;
        int result;
    } imports[] = {
        {"a file only root's group reads", "root-group.conf", &nobody, -EACCES},
        {"the same with another supplementary group", "root-group.conf", &nobody_users, -EACCES},
        {"a file everyone reads", "everyone.conf", &nobody, 0},
        {"a file of the user's own", "mine.conf", &nobody, 0},
        {"a file of a supplementary group, without it", "users.conf", &nobody, -EACCES},
        {"a file of a supplementary group, with it", "users.conf", &nobody_users, 0},
        {"in a directory the user cannot enter", "closed/inside.conf", &nobody, -EACCES},
        {"a missing file", "missing.conf", &nobody, -2},
        {"a FIFO", "fifo", &nobody, -EINVAL},
        {"a directory", "nobody", &nobody, -EISDIR},
        {"root's own file with the daemon's rights", "root-group.conf", nullptr, 0},
    };
    // Each import is checked by its result. Whether accepted or refused, no import may copy the
    // file's content, hwid=1209, into the log.
    for (const Case &c : imports) {
        SCOPED_TRACE(c.what);
        log.clear();
        EXPECT_EQ(run_file_work(true, dir + "/" + c.name, c.as), c.result) << log;
        EXPECT_EQ(log.find("hwid=1209"), std::string::npos) << log;
    }
    // After a refused import there is exactly one diagnostic, naming the path and the system's
    // text for EACCES.
    const std::string refused = dir + "/root-group.conf";
    run_file_work(true, refused, &nobody);
    ASSERT_EQ(conf_diagnostics().size(), 1u);
    EXPECT_EQ(conf_diagnostics()[0], "failed to open configuration file " + refused + ": Permission denied");

    // Exports reuse the Case layout. Writing over everyone.conf is refused because root owns both
    // that file and the test directory.
    Case exports[] = {
        {"into a directory only root's group writes", "root-dir/out.conf", &nobody, -EACCES},
        {"into a directory the user cannot enter", "closed/out.conf", &nobody, -EACCES},
        {"into a missing directory", "none/out.conf", &nobody, -2},
        {"into the user's own directory", "nobody/out.conf", &nobody, 0},
        {"over a file of root's", "everyone.conf", &nobody, -EACCES},
    };
    for (const Case &c : exports) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_file_work(false, dir + "/" + c.name, c.as), c.result) << log;
    }
    struct stat st;
    // The one successful export produced a file owned by 65534 with owner-only mode 0600.
    ASSERT_EQ(stat((dir + "/nobody/out.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The refused export over everyone.conf must leave its contents untouched.
    EXPECT_EQ(read_file(dir + "/everyone.conf"), good) << "left as it was";
    // No temporary file left behind.
    const std::pair<const char *, size_t> entries[] = {{"/root-dir", 0}, {"/closed", 1}, {"/nobody", 1}};
    for (const auto &[sub, want] : entries) {
        std::error_code ec;
        size_t n = 0;
        // Taking the error_code form means a directory that cannot be listed leaves n at 0 instead
        // of throwing.
        for (auto it = std::filesystem::directory_iterator(dir + sub, ec); !ec && it != std::filesystem::end(it);
             ++it)
            n++;
        EXPECT_EQ(n, want) << sub;
    }
    // Root is not a user to run as: the daemon's own rights are NULL.
    const as_user_identity root = {0, 0, {}};
    // Passing an identity of uid 0 is refused with -EIO. Only a null identity selects the daemon's
    // own rights.
    EXPECT_EQ(run_file_work(true, dir + "/everyone.conf", &root), -EIO);
}

// Imports for users end on the main loop, each in its own child: two at
// once are each put in force whole when their file has arrived, one after
// the other; one whose requester went away puts nothing in force; a file
// past the bound is refused with its reason.
TEST_F(ConfFile, UsersImportsAppliedOneAfterTheOther)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take on another user's identity";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // Three files each hold one section named after the file, and all are readable by everyone.
    const char *const names[3] = {"a", "b", "c"};
    for (const char *n : names) {
        write_file(dir + "/" + n + ".conf", std::string("[") + n + "]\nhwid=1209\n");
        ASSERT_EQ(chmod((dir + "/" + n + ".conf").c_str(), 0644), 0);
    }
    const as_user_identity nobody = {65534, 65534, {}};
    // rules records the list in force at the moment the callback ran. This shows that each import
    // was applied whole and on its own.
    struct end {
        int calls = 0;
        int result = 1;
        std::string rules; // in force when it ended
    } ends[3];
    const conf_file_done done = [](void *arg, int r) {
        auto *e = static_cast<end *>(arg);
        e->calls++;
        e->result = r;
        e->rules = describe_rules();
    };
    // The tasks start null; each conf_import_as fills its slot so the task can be cancelled later.
    conf_file_task *tasks[3] = {};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(conf_import_as((dir + "/" + names[i] + ".conf").c_str(), nobody, done, &ends[i], &tasks[i]), 0);
    // c is cancelled before the loop runs, so its callback never fires and its section never comes
    // into force.
    conf_file_cancel(tasks[2]);
    // The test waits for the callbacks of a and b and for every child to be reaped. ASSERT stops
    // the test if the bound runs out, so the later checks never read unfinished state.
    ASSERT_TRUE(conf_test::run_loop_until(
        [&] { return ends[0].calls && ends[1].calls && as_user_children() == 0; }, 30000))
        << log;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(ends[i].calls, 1);
        EXPECT_EQ(ends[i].result, 0) << log;
        // rfind at position 0 tests for a prefix: the list in force at the end starts with rule 1
        // of this file's section. The other file's section is absent, so each import replaced the
        // whole list rather than adding to it.
        EXPECT_EQ(ends[i].rules.rfind(std::string("1 [") + names[i] + "]", 0), 0u) << ends[i].rules;
        EXPECT_EQ(ends[i].rules.find(std::string("[") + names[1 - i] + "]"), std::string::npos) << ends[i].rules;
    }
    EXPECT_EQ(ends[2].calls, 0);
    const std::string now = describe_rules();
    // The final list equals whichever of the two imports ended last.
    EXPECT_TRUE(now == ends[0].rules || now == ends[1].rules) << now;
    EXPECT_EQ(now.find("[c]"), std::string::npos) << now;

    const std::string big = dir + "/big.conf";
    // (16u << 20) + 1 is 16777217 bytes, one more than the bound in the message. The content is
    // all comment characters, so only the size causes the refusal.
    write_file(big, std::string((16u << 20) + 1, '#'));
    ASSERT_EQ(chmod(big.c_str(), 0644), 0);
    EXPECT_EQ(run_file_work(true, big, &nobody), -EFBIG);
    ASSERT_EQ(conf_diagnostics().size(), 1u);
    EXPECT_EQ(conf_diagnostics()[0], "failed to read configuration file " + big + ": larger than 16777216 bytes");
    // The refused import changes nothing in force.
    EXPECT_EQ(describe_rules(), now);
}

TEST_F(ConfFile, ImportIsAllOrNothing)
{
    ASSERT_EQ(import("[daemon options]\nkeepalive-timeout=30\n[old]\nhwid=1\n"), 0) << log;
    const std::string before = describe_rules();

    // The second section's hwid=zz fails the whole file with -1, so the valid [new] section is not
    // applied either.
    EXPECT_EQ(import("[new]\nhwid=2\n[bad]\nhwid=zz\n"), -1);
    EXPECT_EQ(describe_rules(), before);
    // A missing file (-2) and a directory (-EISDIR) both fail before parsing, and neither touches
    // the rules.
    EXPECT_EQ(conf_update((dir + "/missing.conf").c_str()), -2);
    EXPECT_NE(log.find("failed to open configuration file"), std::string::npos) << log;
    EXPECT_EQ(conf_update(dir.c_str()), -EISDIR);
    EXPECT_EQ(describe_rules(), before);

    // The database refuses the new rules: the import fails, nothing changes.
    sql("CREATE TRIGGER boom BEFORE INSERT ON tab_dev WHEN NEW.name = '[third]' "
        "BEGIN SELECT RAISE(ABORT, 'full'); END;\n");
    // The trigger aborts the third insert after two rows have been written. The import fails, yet
    // memory and both tables hold only the old contents, so the database write is undone as a
    // whole.
    EXPECT_NE(import("[first]\nhwid=1\n[second]\nhwid=2\n[third]\nhwid=3\n"), 0);
    EXPECT_EQ(describe_rules(), before);
    EXPECT_EQ(sql("SELECT name FROM tab_dev;\n"), "[old]\n");
    EXPECT_EQ(sql("SELECT * FROM tab_opt;\n"), "keepalive-timeout|30\n");

    // A file of comments only removes every rule and option.
    EXPECT_EQ(import("# nothing\n"), 0);
    // A file of comments alone succeeds and empties both lists and both tables.
    EXPECT_EQ(describe_rules(), "");
    EXPECT_EQ(sql("SELECT count(*) FROM tab_dev;\nSELECT count(*) FROM tab_opt;\n"), "0\n0\n");
}

TEST_F(ConfFile, ExportWritesTheDocumentedForm)
{
    // The input uses loose forms on purpose: uppercase and 0x hex, hwids with fewer digits, a port
    // with dots only, share-interface out of order, and the obsolete class key.
    ASSERT_EQ(import("[daemon options]\nkeepalive-interval=010\nkeepalive-timeout=30\n"
                     "[disk]\nhwid=46D:0xC52B\nclass-code=8:6:0x50\nport=1.4.2\nshare=true\n"
                     "[hid]\nhwid=1209:d02:100\nshare-interface=2\nshare-interface=0\npostpone=true\n"
                     "[never]\nserial=S1\nshare=false\ntakeaway=true\nno-reset=true\n"
                     "[none]\nclass=3\n"),
              0)
        << log;
    int r = 1;
    std::string text = do_export(&r);
    EXPECT_EQ(r, 0) << log;
    // The export normalises these forms. The two keepalive options are written timeout first,
    // though the input gave interval first, and their values stay as typed (010). hwid parts
    // become four lowercase hex digits, the port gains a bus dash, and class-code parts become two
    // digits. share-interface is sorted and written as 0x00, and the serial is quoted. postpone,
    // takeaway and no-reset are written for every section, and each section ends with a blank
    // line.
    EXPECT_EQ(text,
              "[daemon options]\nkeepalive-timeout=30\nkeepalive-interval=010\n\n"
              "[disk]\nhwid=046d:c52b\nport=1-4.2\nclass-code=08:06:50\nshare=true\n"
              "postpone=false\ntakeaway=false\nno-reset=false\n\n"
              "[hid]\nhwid=1209:0d02:0100\nshare-interface=0x00\nshare-interface=0x02\n"
              "postpone=true\ntakeaway=false\nno-reset=false\n\n"
              "[never]\nserial=\"S1\"\nshare=false\npostpone=false\ntakeaway=true\nno-reset=true\n\n"
              "[none]\nclass-code=03\npostpone=false\ntakeaway=false\nno-reset=false\n\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "/export.conf").c_str(), &st), 0);
    // Exports are owner-only, mode 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The limits and the administrators' group come from the daemon options,
// are written back by an export and fall back to their defaults when unset.
TEST_F(ConfFile, LimitsFromTheDaemonOptions)
{
    // 0x2000000 is 33554432 bytes, which is 32 << 20 and matches the check below.
    ASSERT_EQ(import("[daemon options]\nmax-ui-per-user=3\nadmin-group=root\n"
                     "client-output-limit=0x2000000\nmax-connections=100\n"),
              0)
        << log;
    // Limits are read from the options only when conf_limits_load runs, so it must follow each
    // import.
    conf_limits_load();
    EXPECT_EQ(limits.max_connections, 100u);
    EXPECT_EQ(limits.max_ui_per_user, 3u);
    EXPECT_EQ(limits.client_output, size_t(32) << 20);
    // Keys that are not given keep their defaults.
    EXPECT_EQ(limits.max_per_address, CONF_MAX_PER_ADDRESS_DEFAULT);
    EXPECT_EQ(limits.partial_budget, CONF_PARTIAL_BUDGET_DEFAULT);
    gid_t gid = 1234;
    // The gid starts at 1234, so reading 0 shows that "root" was resolved and written.
    ASSERT_TRUE(conf_admin_gid(&gid));
    EXPECT_EQ(gid, 0u);
    int r = 1;
    // The export writes these keys in its own fixed order: max-ui-per-user came first in the input
    // but follows max-connections here.
    EXPECT_EQ(do_export(&r),
              "[daemon options]\nadmin-group=root\nmax-connections=100\nmax-ui-per-user=3\n"
              "client-output-limit=0x2000000\n\n");
    EXPECT_EQ(r, 0) << log;

    // After importing a file without these keys and reloading, the group is unset and the limits
    // return to their defaults.
    ASSERT_EQ(import("[daemon options]\nkeepalive-timeout=5\n"), 0) << log;
    conf_limits_load();
    EXPECT_FALSE(conf_admin_gid(&gid));
    EXPECT_EQ(limits.max_connections, CONF_MAX_CONNECTIONS_DEFAULT);
    EXPECT_EQ(limits.client_output, CONF_CLIENT_OUTPUT_DEFAULT);
}

// import -> export -> import gives the same settings; export again gives the
// same file. Values that the format cannot hold as they are come back too.
TEST_F(ConfFile, RoundTrip)
{
    // The input includes quotes inside a quoted serial, a semicolon inside quotes that is not a
    // comment, an escape in the password, backslashes in override-serial, two sections both named
    // [c], and a section name containing a tab.
    ASSERT_EQ(import("[daemon options]\nkeepalive-timeout=45\n"
                     "[a]\nhwid=1209:0d05:0200\nserial=\"\"quoted\" ; not a comment\"\n"
                     "share-interface=31\npostpone=true\noverride-name=\"\"\npassword=\"p\\x23w\"\n"
                     "[b]\nport=2-1.2.3.4.5.6.7\nclass-code=ff:00\nshare=false\nno-reset=true\n"
                     "[c]\nclass=8\nsubclass=6\nprotocol=80\ntakeaway=true\n"
                     "[c]\noverride-serial=\"\\\\server\\share\"\n"
                     "[with\ttab]\n"),
              0)
        << log;
    // class, subclass and protocol are still accepted, each with an "Obsolete option" warning.
    EXPECT_NE(log.find("Obsolete option"), std::string::npos);
    // Settings no file states directly: set in memory, as the share command
    // or a device would.
    share_rule *a = rule_list.head;
    // Newline, CR, bracket, tab, '=', '#', backslash, control bytes and trailing spaces cannot
    // stand bare in a value. The export must escape them so that they come back unchanged.
    std::snprintf(a->serial, sizeof a->serial, "line1\nline2\r[evil]\t=x#y\\z \x01\x7f end ");
    std::snprintf(a->password, sizeof a->password, " pass;word ");
    std::snprintf(a->override_serial, sizeof a->override_serial, "\"");
    // Setting the flag makes the override serial count as set, so it is written and compared.
    a->override_flags |= RULE_OVERRIDE_SERIAL;
    ASSERT_EQ(db_init(), 0);
    const std::string first = describe_rules();

    int r = 1;
    std::string text = do_export(&r);
    ASSERT_EQ(r, 0) << log;
    size_t lines = 0;
    // The newlines of the export are counted here and checked against the lower bound at the end.
    for (char ch : text) lines += ch == '\n';
    // The newline and CR in the serial must be escaped, so no line of the export begins a section
    // [evil] and no CR appears.
    EXPECT_EQ(text.find("\n[evil]"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;

    // Importing the export must restore every setting, including those set only in memory. A
    // second export must then match the first byte for byte.
    ASSERT_EQ(conf_update((dir + "/export.conf").c_str()), 0) << log << text;
    EXPECT_EQ(describe_rules(), first) << text;
    std::string again = do_export(&r);
    EXPECT_EQ(again, text);
    EXPECT_GT(lines, 20u);
}

TEST_F(ConfFile, ExportRefusesWhatCannotComeBack)
{
    const std::string target = dir + "/export.conf";
    // The earlier content shows whether a refused export left the target untouched.
    write_file(target, "previous content\n");
    struct Case {
        const char *what;
        void (*change)(share_rule *r);
    } cases[] = {
        {"name that is no header", [](share_rule *r) { std::snprintf(r->name, sizeof r->name, "plain"); }},
        {"name with a line break", [](share_rule *r) { std::snprintf(r->name, sizeof r->name, "[a\n[b]"); }},
        {"name of the daemon options",
         [](share_rule *r) { std::snprintf(r->name, sizeof r->name, "[daemon options]"); }},
        {"serial too long once escaped",
         [](share_rule *r) {
             // The raw serial of 200 newlines fits the field, but once escaped the line grows too
             // long to be read back.
             std::memset(r->serial, '\n', 200);
             r->serial[200] = '\0';
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty list holding a single rule with id 1, so the refusal
        // message must name "rule 1".
        rule_list_free(&rule_list);
        share_rule rule;
        // rule_init supplies the defaults and "[ok]" is a valid name, so the change function is
        // the only thing that breaks the rule.
        rule_init(&rule);
        rule.id = 1;
        std::snprintf(rule.name, sizeof rule.name, "[ok]");
        c.change(&rule);
        rule_list_append(&rule_list, rule_dup(&rule));
        log.clear();
        // The refusal returns -1 before the target is replaced, which leaves the previous content
        // in place.
        EXPECT_EQ(conf_save(target.c_str()), -1);
        EXPECT_NE(log.find("rule 1"), std::string::npos) << log;
        EXPECT_EQ(read_file(target), "previous content\n");
    }
    // An option value that is not a number.
    rule_list_free(&rule_list);
    // An option value containing a line break and a section header is refused the same way, and
    // the target is left as it was.
    ASSERT_EQ(option_list_push(&option_list, "keepalive-timeout", "5\n[x]"), 0);
    EXPECT_EQ(conf_save(target.c_str()), -1);
    EXPECT_EQ(read_file(target), "previous content\n");
    // A directory that does not exist.
    option_list_free(&option_list);
    // An export into a missing directory returns -ENOENT.
    EXPECT_EQ(conf_save((dir + "/no/such.conf").c_str()), -ENOENT);
    // No temporary file left behind.
    std::string files = conf_test::run("ls -A '" + dir + "'");
    EXPECT_EQ(files.find("export.conf."), std::string::npos) << files;
    EXPECT_EQ(files.find("such"), std::string::npos) << files;
}

} // namespace
