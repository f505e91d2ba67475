// Running client-cli inside a test host, its standard output, standard
// error and exit status kept apart.
#pragma once

#include <string>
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

} // namespace cli_run
