// Running client-cli inside a test host, its standard output, standard
// error and exit status kept apart.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testbed/testbed.h"

namespace cli_run {

struct CliResult {
    int status = -1;
    std::string out; // standard output
    std::string err; // standard error
};

inline void PrintTo(const CliResult &r, std::ostream *os)
{
    *os << "status " << r.status << "\n--- stdout ---\n" << r.out << "--- stderr ---\n" << r.err;
}

inline std::string cli_path()
{
    return testbed::bin_dir() + "/client-cli";
}

// Runs client-cli with args in the host (its own /tmp holds the daemon's
// socket), with `input` on its standard input.
inline CliResult run_cli(testbed::Host &host, const std::vector<std::string> &args, const std::string &input = "",
                         int uid = -1, int timeout_ms = 30000)
{
    // The two streams go to files of the host's own /tmp, then out one after
    // the other with a separator byte between them.
    std::vector<std::string> argv{"/bin/bash", "-c",
                                  "d=$(mktemp -d); printf %s \"$CLI_INPUT\" | \"$@\" >$d/o 2>$d/e; rc=$?; "
                                  "cat $d/o; printf '\\001'; cat $d/e; rm -r $d; exit $rc",
                                  "bash", cli_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    testbed::SpawnOptions opt;
    opt.env.push_back("CLI_INPUT=" + input);
    opt.cwd = "/";
    if (uid >= 0) {
        opt.uid = uid;
        opt.gid = uid;
    }
    std::string all;
    CliResult r;
    r.status = testbed::exit_code(host.run(argv, timeout_ms, &all, opt));
    const size_t sep = all.find('\001');
    if (sep == std::string::npos) {
        r.err = all;
    } else {
        r.out = all.substr(0, sep);
        r.err = all.substr(sep + 1);
    }
    return r;
}

// The client daemon's control socket answers (bounded).
inline bool wait_control_socket(testbed::Host &host, int seconds = 30)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (run_cli(host, {"show"}).status == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// client-cli runs in the host as `uid`, once for each argument list, one
// after the other; its messages come out with "rc=N" behind each run.
inline std::unique_ptr<testbed::Process> spawn_cli_runs(testbed::Host &host,
                                                        const std::vector<std::vector<std::string>> &runs, int uid)
{
    std::string script;
    for (const std::vector<std::string> &args : runs) {
        script += "\"$CLI\"";
        for (const std::string &a : args)
            script += " '" + a + "'"; // test words: no quotes in them
        script += " 2>&1; echo rc=$?\n";
    }
    testbed::SpawnOptions opt;
    opt.env.push_back("CLI=" + cli_path());
    opt.cwd = "/";
    opt.uid = uid;
    opt.gid = uid;
    return host.spawn({"/bin/bash", "-c", script}, opt);
}

} // namespace cli_run
