// Helpers of the mvtessard end-to-end tests: run the daemon inside an
// isolated test host, with or without emulated USB devices, and look at its
// output, exit status and log.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "tests/common/test_files.h"
#include "testbed/testbed.h"

namespace daemon_test {

inline std::string daemon_path()
{
    return testbed::bin_dir() + "/mvtessard";
}

using test_files::read_file;
using test_files::write_file;

// Polls `get` until `pred` holds or timeout_ms passes. Returns the last value.
template <class Get, class Pred>
bool wait_until(Get get, Pred pred, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred(get()))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Position of each needle in text, searched one after the other; npos for the
// first one missing (and all after it).
inline std::vector<size_t> find_in_order(const std::string &text,
                                         const std::vector<std::string> &needles)
{
    std::vector<size_t> pos;
    size_t from = 0;
    for (const auto &n : needles) {
        size_t p = from == std::string::npos ? std::string::npos : text.find(n, from);
        pos.push_back(p);
        from = p == std::string::npos ? p : p + n.size();
    }
    return pos;
}

inline int exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The daemon running under usbemu inside a host.
class RunningDaemon {
public:
    static std::unique_ptr<RunningDaemon> start(testbed::Host &host,
                                                const std::vector<std::string> &args,
                                                const std::vector<std::string> &devices = {},
                                                std::string *err = nullptr)
    {
        testbed::EmuOptions opt;
        opt.devices = devices;
        opt.host = &host;
        std::vector<std::string> argv{daemon_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto emu = testbed::Emulator::start(opt, argv, err);
        if (!emu)
            return nullptr;
        auto d = std::unique_ptr<RunningDaemon>(new RunningDaemon);
        d->host_ = &host;
        d->emu_ = std::move(emu);
        return d;
    }

    // The daemon straight in the host, without the emulator (no USB devices,
    // and nothing of the emulator's own in the process).
    static std::unique_ptr<RunningDaemon> start_plain(testbed::Host &host,
                                                      const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{daemon_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = host.spawn(argv);
        if (!p)
            return nullptr;
        auto d = std::unique_ptr<RunningDaemon>(new RunningDaemon);
        d->host_ = &host;
        d->plain_ = std::move(p);
        return d;
    }

    testbed::Emulator &emu() { return *emu_; }
    testbed::Process &process() { return emu_ ? emu_->process() : *plain_; }
    std::string output() { return process().output(); }

    bool wait_output(const std::string &needle, int timeout_ms)
    {
        return wait_until([this] { return output(); },
                          [&](const std::string &o) { return o.find(needle) != std::string::npos; },
                          timeout_ms);
    }

    // The daemon's own process id, from its start-up debug line (needs -v
    // with sys at debug).
    int daemon_pid()
    {
        // The daemon prints its pid inside the host (own PID namespace).
        const int inner = daemon_pid_in_host();
        return inner > 0 ? host_->outer_pid(inner) : -1;
    }

    // The same pid as programs inside the daemon's host see it (for a
    // command run there), or -1.
    int daemon_pid_in_host()
    {
        std::string o = output();
        size_t p = o.find("mvtessard pid ");
        if (p == std::string::npos)
            return -1;
        return std::atoi(o.c_str() + p + 14);
    }

    // usbemu forwards SIGINT and SIGTERM to the daemon.
    void signal(int sig) { process().signal(sig); }

    // Waits for the end; the daemon's exit code (usbemu passes it on), or -1
    // on time-out.
    int wait_exit(int timeout_ms)
    {
        int status = 0;
        if (!process().wait(timeout_ms, &status))
            return -1;
        return exit_code(status);
    }

private:
    RunningDaemon() = default;
    std::unique_ptr<testbed::Emulator> emu_;
    std::unique_ptr<testbed::Process> plain_;
    testbed::Host *host_ = nullptr;
};

// The descriptors the daemon reported as left at its end (the text in
// parentheses of each, e.g. "/dev/null" or "socket:[123] unix"); empty when
// none were left. *found is false when the line is missing.
inline std::vector<std::string> descriptors_left(const std::string &out, bool *found)
{
    std::vector<std::string> left;
    const std::string tag = "descriptors left:";
    size_t p = out.find(tag);
    *found = p != std::string::npos;
    if (!*found)
        return left;
    size_t end = out.find('\n', p);
    std::string line = out.substr(p + tag.size(), end - p - tag.size());
    for (size_t o = 0; (o = line.find('(', o)) != std::string::npos;) {
        size_t c = line.find(')', o);
        if (c == std::string::npos)
            break;
        left.push_back(line.substr(o + 1, c - o - 1));
        o = c;
    }
    return left;
}

} // namespace daemon_test
