// tshost: runs a command as an isolated test host (own mount, network, UTS
// and IPC namespaces; private /tmp; copy-on-write /etc), optionally linked to
// a second host running a peer command.
#include "testbed/args.h"
#include "testbed/supervise.h"
#include "testbed/testbed.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Pid of the interactive command while it is waited for, -1 otherwise; atomic because the signal
// handler reads it.
std::atomic<pid_t> main_pid{-1};

// Passes SIGINT, SIGTERM and SIGHUP to the command instead of ending tshost, so main still stops
// the processes and releases the hosts. Signals arriving while no command is waited for are
// dropped.
void forward(int sig)
{
    pid_t p = main_pid.load();
    if (p > 0) kill(p, sig);
}

void usage(FILE *f)
{
    fprintf(f, "usage: tshost [--name NAME] [--user USER|UID] [--timeout SEC] [--peer SHELL-COMMAND]\n"
               "              [--subnet A.B.C.0/P] -- COMMAND [ARGS...]\n");
}

} // namespace

int main(int argc, char **argv)
{
    std::string name = "tshost", peer_cmd, subnet = "10.213.0.0/24";
    int uid = -1, gid = -1, timeout = 0;
    int i = 0;
    const int r = testbed::read_options(
        argc, argv, {.prog = "tshost", .usage = usage, .flags = {}, .timeout = &timeout},
        [&](const std::string &a, const char *v) {
            if (a == "--name") {
                name = v;
            } else if (a == "--peer") {
                peer_cmd = v;
            } else if (a == "--subnet") {
                subnet = v;
            } else if (a == "--user") {
                char *end;
                long n = strtol(v, &end, 10);
                // A number is taken as a uid even without a passwd entry, with a gid equal to it
                // unless the entry supplies one; anything else is looked up as a name.
                if (*v && !*end && n >= 0 && n < 0x7fffffff) {
                    uid = gid = int(n);
                    if (passwd *pw = getpwuid(uid_t(n))) gid = int(pw->pw_gid);
                } else if (passwd *pw = getpwnam(v)) {
                    uid = int(pw->pw_uid);
                    gid = int(pw->pw_gid);
                } else {
                    fprintf(stderr, "tshost: no user '%s'\n", v);
                    return false;
                }
            } else {
                return false;
            }
            return true;
        },
        &i);
    // A non-negative result is tshost's exit status (usage or a bad option); otherwise i indexes
    // the first word of COMMAND.
    if (r >= 0) return r;
    std::vector<std::string> cmd(argv + i, argv + argc);

    struct sigaction sa{};
    sa.sa_handler = forward;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    std::string err;
    testbed::HostOptions ho;
    ho.name = name;
    auto host = testbed::Host::create(ho, &err);
    if (!host) {
        fprintf(stderr, "tshost: cannot set up host: %s\n", err.c_str());
        return 125;
    }
    std::unique_ptr<testbed::Host> peer;
    std::unique_ptr<testbed::Process> peer_proc;
    testbed::SpawnOptions so;
    so.capture = false;
    so.uid = uid;
    so.gid = gid;
    if (!peer_cmd.empty()) {
        // The peer host reuses the same options under a suffixed name.
        ho.name = name + "-peer";
        peer = testbed::Host::create(ho, &err);
        if (!peer) {
            fprintf(stderr, "tshost: cannot set up peer host: %s\n", err.c_str());
            return 125;
        }
        if (testbed::Host::link(*host, *peer, subnet, &err) < 0) {
            fprintf(stderr, "tshost: cannot link the hosts: %s\n", err.c_str());
            return 125;
        }
        peer_proc = peer->spawn({"/bin/sh", "-c", peer_cmd}, so);
        if (!peer_proc) {
            fprintf(stderr, "tshost: cannot start the peer command: %s\n", strerror(errno));
            return 125;
        }
    }
    // Only the main command is interactive; the peer was spawned before this is set.
    so.interactive = true;
    auto proc = host->spawn(cmd, so);
    if (!proc) {
        fprintf(stderr, "tshost: cannot run %s: %s\n", cmd[0].c_str(), strerror(errno));
        return 127;
    }
    main_pid = proc->pid();
    int status = 0;
    // Without --timeout the wait is bounded at one day.
    bool done = proc->wait(timeout ? timeout * 1000 : 86400 * 1000, &status);
    main_pid = -1;
    if (!done) {
        fprintf(stderr, "tshost: time-out after %d s\n", timeout);
        proc->stop(2000);
    }
    if (peer_proc) peer_proc->stop(2000);
    // Processes are released before their hosts, the peer host before the main one.
    proc.reset();
    peer_proc.reset();
    peer.reset();
    host.reset();
    // 124 after a time-out, otherwise the command's exit code; 125 marks a setup failure and 127 a
    // command that could not start.
    return done ? testbed::exit_code(status) : 124;
}
