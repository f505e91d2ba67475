/*
 * Implements the pieces shared by the programs that run a command: the option loop up to "--
 * COMMAND", a Unix stream listener published only once it listens, and Child, which forks and
 * execs COMMAND under supervision. Child's constructor blocks SIGCHLD, SIGINT, SIGTERM and SIGHUP
 * and turns them into reads on a signalfd. The caller polls fd(), calls on_signal() to forward
 * signals, uses tick() both to enforce the time limit and to get its next poll timeout, and calls
 * ended() to reap. exit_status() then turns the outcome into the program's own exit code.
 * set_timeout may come before or after start: start arms the deadline from timeout_s_, while
 * set_timeout arms it at once only when a child already runs.
 */
#include "testbed/supervise.h"
#include "testbed/args.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace testbed {

namespace {

// Milliseconds on the monotonic clock, which wall-clock changes do not move; for example 3 s and
// 250000000 ns gives 3250.
int64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The constructor blocks this set and the forked child unblocks the same set, so both sides must
// use this one function.
sigset_t child_signals()
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&mask, sig);
    return mask;
}

} // namespace

int read_options(int argc, char **argv, const CommonOptions &common,
                 const std::function<bool(const std::string &, const char *)> &take, int *command)
{
    auto listed = [](const std::vector<std::string> &names, const std::string &a) {
        return std::find(names.begin(), names.end(), a) != names.end();
    };
    int i = 1;
    for (; i < argc; i++) {
        const std::string a = argv[i];
        // Everything after "--" is COMMAND; i is moved to its first word.
        if (a == "--") {
            i++;
            break;
        }
        if (a == "-h" || a == "--help") {
            common.usage(stdout);
            return 0;
        }
        const bool flag = listed(common.flags, a);
        // An option that is not a flag needs a following word, so a valued option given as the
        // last argument ends here with 125.
        if (!flag && i + 1 >= argc) {
            common.usage(stderr);
            return 125;
        }
        const char *value = flag ? nullptr : argv[++i];
        // The time limit is handled here only when the caller supplied somewhere to store it;
        // otherwise "--timeout" reaches take like any other option.
        if (common.timeout && listed(common.timeout_names, a)) {
            if (!parse_timeout_arg(value, common.timeout)) {
                fprintf(stderr, "%s: bad timeout '%s'\n", common.prog, value);
                return 125;
            }
        } else if (!take(a, value)) {
            common.usage(stderr);
            return 125;
        }
    }
    // COMMAND must follow "--": without "--" the loop uses up every argument, and "prog --" leaves
    // i equal to argc, so both end in 125.
    if (i >= argc) {
        common.usage(stderr);
        return 125;
    }
    *command = i;
    return -1;
}

int listen_unix(const char *prog, const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The length check uses the longer temporary name, because that is the name that gets bound.
    const std::string tmp = path + ".new";
    if (tmp.size() >= sizeof sa.sun_path) {
        fprintf(stderr, "%s: socket path too long: %s\n", prog, path.c_str());
        return -1;
    }
    // sa was zero-filled and the check above leaves at least one spare byte, so sun_path stays
    // NUL-terminated.
    memcpy(sa.sun_path, tmp.c_str(), tmp.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "%s: socket: %s\n", prog, strerror(errno));
        return -1;
    }
    // Removes a leftover temporary name from an earlier run, which would otherwise make bind fail.
    unlink(tmp.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, 16) < 0 ||
        rename(tmp.c_str(), path.c_str()) < 0) {
        fprintf(stderr, "%s: socket %s: %s\n", prog, path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

Child::Child(const char *prog) : prog_(prog)
{
    const sigset_t mask = child_signals();
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    // With SIGPIPE ignored, writing to a peer that has gone away returns EPIPE instead of ending
    // the program.
    signal(SIGPIPE, SIG_IGN);
    sfd_ = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sfd_ < 0)
        fprintf(stderr, "%s: signalfd: %s\n", prog, strerror(errno));
}

// done_ prevents signalling a pid that has already been reaped and may have been reused; a child
// that is still running is killed and reaped, so it does not outlive the object.
Child::~Child()
{
    if (pid_ > 0 && !done_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (sfd_ >= 0)
        close(sfd_);
}

pid_t Child::start(char **argv, const std::function<void()> &setup)
{
    name_ = argv[0];
    pid_ = fork();
    if (pid_ == 0) {
        // The child inherits the blocked mask and the ignored SIGPIPE; both are undone before exec
        // so that COMMAND gets the usual signal behaviour.
        const sigset_t mask = child_signals();
        sigprocmask(SIG_UNBLOCK, &mask, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (setup)
            setup();
        // execvp searches PATH; if it returns, the child exits 127, and exit_status passes that
        // on.
        execvp(argv[0], argv);
        fprintf(stderr, "%s: cannot run %s: %s\n", prog_, argv[0], strerror(errno));
        _exit(127);
    }
    // When set_timeout was called before start, the deadline is counted from this moment.
    if (pid_ < 0)
        fprintf(stderr, "%s: fork: %s\n", prog_, strerror(errno));
    else if (timeout_s_)
        deadline_ = mono_ms() + int64_t(timeout_s_) * 1000;
    return pid_;
}

// The char pointers point into argv's strings, which stay alive for the whole call; exec copies
// them in the child.
pid_t Child::start(const std::vector<std::string> &argv, const std::function<void()> &setup)
{
    std::vector<char *> a;
    for (const std::string &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    return start(a.data(), setup);
}

void Child::set_timeout(int seconds)
{
    timeout_s_ = seconds;
    // Before start (pid_ is -1) only the seconds are stored and start arms the deadline; with a
    // running child the limit counts from now; 0 clears it.
    deadline_ = seconds && pid_ > 0 ? mono_ms() + int64_t(seconds) * 1000 : 0;
}

int Child::on_signal()
{
    signalfd_siginfo si;
    // A short or failed read, for example when no signal is pending, returns 0.
    if (read(sfd_, &si, sizeof si) != sizeof si)
        return 0;
    // SIGCHLD is only reported back; the caller follows it with ended().
    if (si.ssi_signo != SIGCHLD && pid_ > 0 && !done_)
        kill(pid_, int(si.ssi_signo));
    return int(si.ssi_signo);
}

int Child::tick(int max_ms)
{
    if (pid_ <= 0 || done_)
        return max_ms;
    const int64_t now = mono_ms();
    // timed_out_ makes SIGTERM go out only once. Example: with timeout 5, SIGTERM goes out at the
    // first tick at or after 5000 ms, and SIGKILL follows at or after 7000 ms.
    if (deadline_ && !timed_out_ && now >= deadline_) {
        fprintf(stderr, "%s: time-out after %d s, stopping %s\n", prog_, timeout_s_, name_.c_str());
        timed_out_ = true;
        kill(pid_, SIGTERM);
        kill_at_ = now + 2000;
    }
    if (kill_at_ && now >= kill_at_) {
        kill(pid_, SIGKILL);
        kill_at_ = 0;
    }
    int64_t next = now + max_ms;
    // Once the limit has fired, only kill_at_ shortens the wait; for example, with kill_at_ 300 ms
    // away and max_ms 1000, the result is 300.
    if (deadline_ && !timed_out_)
        next = std::min(next, deadline_);
    if (kill_at_)
        next = std::min(next, kill_at_);
    return int(std::max<int64_t>(0, next - now));
}

bool Child::ended()
{
    // WNOHANG means this never blocks; status_ is written only when the child is actually reaped.
    if (!done_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_)
        done_ = true;
    return done_;
}

int Child::exit_status() const
{
    // The time-out result wins over however the child ended, which is usually by the SIGTERM sent
    // in tick.
    if (timed_out_)
        return 124;
    if (WIFSIGNALED(status_))
        return 128 + WTERMSIG(status_);
    return WEXITSTATUS(status_);
}

} // namespace testbed
