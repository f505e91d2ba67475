/*
 * Shared helpers for the channel tests: a loopback TCP pair built through a short-lived listener,
 * a guard that raises the soft descriptor limit past FD_SETSIZE and restores it, temporary
 * directories made with mkdtemp and removed depth first, and a logger that keeps each formatted
 * line in memory. A captured_log appends lines under its mutex through capture_writer, and
 * contains() searches them under the same mutex. Building any captured_log also touches the static
 * that sets SIGPIPE to be ignored.
 */
#include "test-util.h"

#include <cstring>
#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef CHAN_TEST_TMP
#define CHAN_TEST_TMP "."
#endif

namespace chantest {

namespace {

// Writing to a peer that closed must give EPIPE, not end the test process
// (the daemon ignores SIGPIPE in the same way).
const bool g_sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    // remove() deletes files and empty directories alike; FTW_DEPTH visits a directory's entries
    // before the directory, so it is empty by the time it comes up. A nonzero result ends the
    // walk.
    return remove(path);
}

int capture_writer(int, const char *line, void *value)
{
    auto *c = static_cast<captured_log *>(value);
    // contains() takes the same mutex, so a line is never read while it is being appended.
    std::lock_guard<std::mutex> lock(c->mu);
    c->lines.emplace_back(line);
    return 0;
}

} // namespace

bool tcp_pair(int out[2])
{
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Port 0 lets bind choose a free port, and getsockname writes that port back into sa, which
    // the connect below reuses.
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        if (l >= 0)
            close(l);
        return false;
    }
    out[1] = socket(AF_INET, SOCK_STREAM, 0);
    if (out[1] < 0 || connect(out[1], reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(l);
        if (out[1] >= 0)
            close(out[1]);
        return false;
    }
    // The connection was already queued on the listener, so accept does not wait. The listener is
    // closed either way, leaving only the two ends open.
    out[0] = accept(l, nullptr, nullptr);
    close(l);
    if (out[0] < 0) {
        close(out[1]);
        return false;
    }
    return true;
}

fd_limit_beyond_select::fd_limit_beyond_select()
{
    getrlimit(RLIMIT_NOFILE, &saved_);
    // The hard limit must exceed FD_SETSIZE by more than 10, or the guard changes nothing.
    allowed_ = saved_.rlim_max > FD_SETSIZE + 10;
    if (!allowed_)
        return;
    struct rlimit raised = saved_;
    // With a hard limit between FD_SETSIZE + 11 and FD_SETSIZE + 63, this setrlimit fails and
    // raised_ stays false, so raised() tells the test to stop.
    raised.rlim_cur = FD_SETSIZE + 64;
    raised_ = setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

fd_limit_beyond_select::~fd_limit_beyond_select()
{
    if (raised_)
        setrlimit(RLIMIT_NOFILE, &saved_);
}

std::string make_temp_dir()
{
    mkdir(CHAN_TEST_TMP, 0755); // whichever test comes first makes the root
    std::string tmpl = std::string(CHAN_TEST_TMP) + "/chan-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable copy ending in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return {};
    return buf.data();
}

void remove_tree(const std::string &dir)
{
    if (!dir.empty())
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

captured_log::captured_log()
{
    (void)g_sigpipe_ignored;
    log_init(&log);
    log_set_format(&log, "%v: %F: %m");
    log_set_level(&log, LOG_LEVEL_DEBUG);
    log_set_writer(&log, capture_writer, this);
}

captured_log::~captured_log()
{
    log_deinit(&log);
}

bool captured_log::contains(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mu);
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace chantest
