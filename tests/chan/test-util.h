// Helpers shared by the channel-layer tests.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "chan/evt.h"
#include "runtime/log.h"

namespace chantest {

// Descriptors open in this process.
inline int count_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *de = readdir(d))
        if (de->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1; // the directory's own descriptor
}

// A connected loopback TCP pair: out[0] the accepted side, out[1] the
// connecting side. False (nothing left open) on failure.
bool tcp_pair(int out[2]);

// Raises the soft descriptor limit past FD_SETSIZE for the guard's lifetime,
// so that descriptors select() cannot watch can be opened; the old limit
// comes back at the end. allowed() is false when the hard limit is too low
// (nothing is changed then); raised() tells whether the limit was raised.
class fd_limit_beyond_select {
public:
    fd_limit_beyond_select();
    ~fd_limit_beyond_select();
    fd_limit_beyond_select(const fd_limit_beyond_select &) = delete;
    fd_limit_beyond_select &operator=(const fd_limit_beyond_select &) = delete;
    bool allowed() const { return allowed_; }
    bool raised() const { return raised_; }

private:
    struct rlimit saved_ {};
    bool allowed_ = false;
    bool raised_ = false;
};

// A fresh directory under the build tree.
std::string make_temp_dir();
void remove_tree(const std::string &dir);

// A logger whose lines are kept in memory.
struct captured_log {
    log_ctx log{};
    std::mutex mu;
    std::vector<std::string> lines;

    captured_log();
    ~captured_log();
    bool contains(const std::string &text);
};

// Dispatches e until pred() holds or the time limit passes; each pass waits
// at most 20 ms. Returns pred().
template <typename Pred>
bool run_until(evt *e, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        const struct timeval tv = {0, 20000};
        evt_dispatch_timeout(e, &tv);
    }
}

} // namespace chantest
