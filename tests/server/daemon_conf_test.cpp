// mvtessard with a configuration file, end to end in a test host with
// emulated devices: -i shares exactly the devices the rules select, a
// restart keeps them (settings database), -e writes them back.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_util.h"

using namespace daemon_test;

namespace {

// The rules file has spaced "key = value" pairs, a header with a trailing # remark and no share
// options beyond share/no-reset; the export in EXPORTED shows them normalised.
const char RULES[] = "; rules of the end-to-end test\n"
                     "[daemon options]\n"
                     "keepalive-timeout = 60\n"
                     "\n"
                     "[loop by id]\n"
                     "hwid=1209:0d05\n"
                     "share=true\n"
                     "no-reset=true\n"
                     "[disks]\n"
                     "class-code=08\n"
                     "share=true\n"
                     "[keyboard by class]   # not without -K\n"
                     "class-code=03:01\n"
                     "share=true\n"
                     "[never mouse]\n"
                     "hwid=1209:0d03\n"
                     "share=false\n";

// Expected export: the comment line and the header remark are dropped, "=" loses its spaces, and
// every section gets postpone, takeaway and no-reset written out, false where the rules did not
// set them.
const char EXPORTED[] = "[daemon options]\nkeepalive-timeout=60\n\n"
                        "[loop by id]\nhwid=1209:0d05\nshare=true\npostpone=false\ntakeaway=false\n"
                        "no-reset=true\n\n"
                        "[disks]\nclass-code=08\nshare=true\npostpone=false\ntakeaway=false\n"
                        "no-reset=false\n\n"
                        "[keyboard by class]\nclass-code=03:01\nshare=true\npostpone=false\n"
                        "takeaway=false\nno-reset=false\n\n"
                        "[never mouse]\nhwid=1209:0d03\nshare=false\npostpone=false\n"
                        "takeaway=false\nno-reset=false\n\n";

// One emulated device per rule section, with ids L, D, K and M, which the emulator's events and
// reports are keyed by.
const std::vector<std::string> DEVICES = {"loop:id=L", "msc:id=D", "kbd:id=K", "mouse:id=M"};

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // The search resumes past the whole match, so matches never overlap: "aaaa" with needle "aa"
    // counts 2, not 3.
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) n++;
    return n;
}

bool has_event(const std::vector<std::string> &report, const std::string &prefix)
{
    for (const auto &l : report)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// Waits until the daemon has applied a rule to each of the four devices and
// checks which ones it shared: the loop-back device (claimed, not reset) and
// the disk (reset), not the keyboard (class rule without -K) nor the mouse
// (never).
void expect_shares(RunningDaemon &d)
{
    // Polls the daemon's output for up to 30 s until four "applying: " lines appear; only then are
    // the emulator reports meaningful, since a rule not yet applied would look like "not shared".
    ASSERT_TRUE(wait_until([&] { return d.output(); },
                           [](const std::string &o) { return count(o, "applying: ") >= 4; }, 30000))
        << d.output();
    auto &emu = d.emu().control();
    EXPECT_EQ(emu.wait_event("L", "claim", 10000), 0) << "loop-back device not shared";
    EXPECT_EQ(emu.wait_event("D", "reset", 10000), 0) << "disk not shared";
    // Checked only after L's claim was seen, so a reset that came with the claim would already be
    // in the report.
    EXPECT_FALSE(has_event(emu.report("L"), "reset")) << "no-reset device was reset";
    for (const char *id : {"K", "M"}) {
        SCOPED_TRACE(id);
        auto report = emu.report(id);
        EXPECT_FALSE(has_event(report, "claim"));
        EXPECT_FALSE(has_event(report, "reset"));
    }
    const std::string out = d.output();
    EXPECT_NE(out.find("share device: 1209:0d05"), std::string::npos) << out;
    EXPECT_NE(out.find("share device: 1209:0d01"), std::string::npos) << out;
    // The output must name only the shared hardware ids; 1209:0d03 is the mouse's hwid in RULES.
    EXPECT_EQ(out.find("share device: 1209:0d02"), std::string::npos) << out;
    EXPECT_EQ(out.find("share device: 1209:0d03"), std::string::npos) << out;
}

TEST(DaemonConf, ImportedRulesShareTheSelectedDevicesAcrossRestarts)
{
    std::string err;
    auto host = testbed::Host::create({.name = "server"}, &err);
    ASSERT_NE(host, nullptr) << err;
    // The pid suffix keeps the scratch directories of concurrent test runs apart.
    const std::string dir = testbed::scratch_dir() + "/daemon-conf-" + std::to_string(getpid());
    ASSERT_EQ(host->run({"/bin/mkdir", "-p", dir}, 5000), 0);
    const std::string rules = dir + "/rules.conf", out = dir + "/out.conf";
    write_file(rules, RULES);
    // Removes any earlier export so that step 3 cannot pass on a stale file.
    unlink(out.c_str());
    const std::vector<std::string> logging = {"-B", "-v", "sys:debug,usb:debug"};

    // 1. Import.
    auto args = logging;
    args.insert(args.end(), {"-i", rules});
    auto d = RunningDaemon::start(*host, args, DEVICES, &err);
    ASSERT_NE(d, nullptr) << err;
    expect_shares(*d);
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(20000), 0);
    d.reset();

    std::string db;
    EXPECT_EQ(host->run({"/usr/bin/stat", "-c", "%a", "/etc/mvtessar.db"}, 5000, &db), 0);
    // stat's %a prints the octal permission bits, so "600" means read and write for the owner
    // only.
    EXPECT_EQ(db, "600\n");
    EXPECT_EQ(host->run({"/usr/bin/sqlite3", "/etc/mvtessar.db",
                         "SELECT id, name, flags FROM tab_dev ORDER BY rowid"},
                        5000, &db),
              0);
    // One row per rule section, in file order; the flags column is compared as the daemon stores
    // it.
    EXPECT_EQ(db, "1|[loop by id]|73\n2|[disks]|65\n3|[keyboard by class]|65\n4|[never mouse]|192\n");

    // 2. A restart loads the same rules from the settings database.
    d = RunningDaemon::start(*host, logging, DEVICES, &err);
    ASSERT_NE(d, nullptr) << err;
    expect_shares(*d);
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(20000), 0);
    d.reset();

    // 3. Export writes them back, owner-only.
    args = logging;
    args.insert(args.end(), {"-e", out});
    // No emulated devices are needed; the file is read only after the daemon has exited.
    d = RunningDaemon::start(*host, args, {}, &err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_TRUE(d->wait_output("entering the main loop", 20000)) << d->output();
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(20000), 0);
    EXPECT_EQ(read_file(out), EXPORTED);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode, leaving the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    host->run({"/bin/rm", "-rf", dir}, 5000);
}

} // namespace
