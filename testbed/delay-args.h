// What the two delaying stand-ins share (tcpdelay, a relay of bytes, and
// tundelay, a forwarder of packets): delays in ms from the command line
// and from a --delay-file read again on SIGHUP, and the signals that stop
// them or reload the delays, taken only while they wait.
#pragma once

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace testbed {

// A delay in ms, 0 to one hour; false when text is not one.
inline bool parse_delay_ms(const char *text, long *out)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (!*text || !end || *end || errno || v < 0 || v > 3600000)
        return false;
    *out = v;
    return true;
}

// The delay options both take: --delay (both ways), --delay-up,
// --delay-down and --delay-file. True when `option` is one of them with a
// good value, stored.
struct delay_options {
    long up_ms = 0, down_ms = 0;
    std::string file;

    bool take(const std::string &option, const char *value)
    {
        long ms = 0;
        if (option == "--delay-file" && *value)
            file = value;
        else if ((option == "--delay" || option == "--delay-up" || option == "--delay-down") &&
                 parse_delay_ms(value, &ms)) {
            if (option != "--delay-down")
                up_ms = ms;
            if (option != "--delay-up")
                down_ms = ms;
        } else
            return false;
        return true;
    }
};

// Reads the delays from path after SIGHUP ("UP DOWN" in ms, or one number
// for both) and says on stdout what came of it: "delay UP DOWN", or "delay
// file unreadable: PATH" (the delays untouched, false).
inline bool reload_delay_file(const std::string &path, long *up, long *down)
{
    char text[64] = {};
    FILE *f = fopen(path.c_str(), "re");
    size_t n = 0;
    if (f) {
        n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
    }
    text[n] = '\0';
    char a[32] = {}, b[32] = {}, extra[2] = {};
    const int words = f ? sscanf(text, "%31s %31s %1s", a, b, extra) : 0;
    long u = 0, d = 0;
    const bool ok = words >= 1 && words <= 2 && parse_delay_ms(a, &u) && (words == 1 || parse_delay_ms(b, &d));
    if (ok) {
        *up = u;
        *down = words == 2 ? d : u;
        printf("delay %ld %ld\n", *up, *down);
    } else {
        printf("delay file unreadable: %s\n", path.c_str());
    }
    fflush(stdout);
    return ok;
}

// Set by SIGTERM and SIGINT, and by SIGHUP when the delays come from a file.
inline volatile sig_atomic_t delay_stop = 0, delay_reload = 0;

// Installs the handlers, ignores SIGPIPE, and blocks the three signals but
// while the caller waits in ppoll() with *waiting, so that none is missed
// between a check of the flags and the wait. Without a delay file SIGHUP
// keeps its default.
inline void catch_delay_signals(bool hup, sigset_t *waiting)
{
    signal(SIGTERM, [](int) { delay_stop = 1; });
    signal(SIGINT, [](int) { delay_stop = 1; });
    if (hup)
        signal(SIGHUP, [](int) { delay_reload = 1; });
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    if (hup)
        sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, waiting);
}

} // namespace testbed
