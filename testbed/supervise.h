// What the stand-ins that run a command (usbemu, vhcemu, tshost) share: the
// option loop before "-- COMMAND", the control socket's listener, and the
// child that runs COMMAND (started with signals forwarded to it, a time
// limit, reaped, its exit status passed on). Each program keeps its own
// options, environment and event sources.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testbed {

// The options every stand-in reads the same way.
struct CommonOptions {
    const char *prog;                                     // for messages
    void (*usage)(FILE *);
    std::vector<std::string> flags;                       // options without a value
    int *timeout = nullptr;                               // --timeout SEC, when given
    std::vector<std::string> timeout_names = {"--timeout"};
};

// Options before "-- COMMAND [ARGS...]". -h/--help prints the usage on
// stdout; the time limit is checked here ("PROG: bad timeout"); `take(option,
// value)` gets every other option with its value (null for a flag) and
// returns false for an unknown option or a bad value (after printing why,
// or not: the usage follows). Returns -1 with *command set to COMMAND's
// index, or the exit status: 0 after --help, 125 for bad usage.
int read_options(int argc, char **argv, const CommonOptions &common,
                 const std::function<bool(const std::string &option, const char *value)> &take, int *command);

// A stream socket listening at path, bound under a temporary name and
// renamed once listening (the path never names a socket that refuses
// connections). -1 after printing why on stderr ("PROG: ...").
int listen_unix(const char *prog, const std::string &path);

// Runs COMMAND as the child of a stand-in. Construct before any thread
// starts: SIGCHLD, SIGINT, SIGTERM and SIGHUP are blocked and read through
// fd(); SIGPIPE is ignored.
class Child {
public:
    explicit Child(const char *prog);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    int fd() const { return sfd_; }   // poll for POLLIN, then call on_signal()
    // Starts argv; `setup` runs in the child before exec (its environment).
    // -1 after printing why.
    pid_t start(char **argv, const std::function<void()> &setup = {});
    pid_t start(const std::vector<std::string> &argv, const std::function<void()> &setup = {});
    pid_t pid() const { return pid_; }
    // Limits the child's run to seconds (0: none): then SIGTERM, and SIGKILL
    // two seconds later.
    void set_timeout(int seconds);
    // Reads one signal: SIGINT, SIGTERM and SIGHUP go on to the child.
    // Returns the signal (SIGCHLD: the child may have ended), 0 for none.
    int on_signal();
    // Acts on the time limit; returns the most milliseconds to wait before
    // calling it again (at most max_ms).
    int tick(int max_ms);
    // True once the child has ended (reaped).
    bool ended();
    // The stand-in's exit status: the child's (128+signal when killed), or
    // 124 after the time limit.
    int exit_status() const;

private:
    const char *prog_;
    int sfd_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false, timed_out_ = false;
    int timeout_s_ = 0;
    int64_t deadline_ = 0, kill_at_ = 0;
    std::string name_;
};

} // namespace testbed
