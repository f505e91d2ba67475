// Child processes, isolated test hosts and the usbemu client.
#include "testbed/testbed.h"
#include "testbed/self-path.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <limits.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

// make_env copies the caller's environment from here.
extern char **environ;

namespace testbed {

namespace {

// Milliseconds on the monotonic clock; used for every deadline in this file.
int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// nftw callback; it ignores errors so that the walk goes on past entries it cannot remove.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// The scratch directory is shared by all threads under this lock; scratch_owner lets a forked
// child tell that the path belongs to its parent.
std::mutex scratch_lock;
std::string scratch;
pid_t scratch_owner = 0;

void remove_scratch()
{
    // FTW_DEPTH visits a directory's contents before the directory itself, so each directory is
    // empty by the time it is removed, and FTW_PHYS does not follow symbolic links out of the
    // tree. The pid check keeps a forked child that exits from deleting its parent's directory.
    if (!scratch.empty() && scratch_owner == getpid()) nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Numbers the output logs and sockets so that names in one scratch directory never repeat within a
// process.
std::atomic<int> counter{0};

// Environment: the caller's, with opt.env applied (replacing by name).
std::vector<std::string> make_env(const std::vector<std::string> &extra)
{
    // Each extra entry replaces every entry with the same name, or is appended. Later extras win:
    // extras "A=1" then "A=2" leave "A=2". An entry without '=' never matches and is always
    // appended.
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) env.push_back(*e);
    for (auto &x : extra) {
        std::string name = x.substr(0, x.find('='));
        bool replaced = false;
        for (auto &e : env) {
            if (e.compare(0, name.size() + 1, name + "=") == 0) {
                e = x;
                replaced = true;
            }
        }
        if (!replaced) env.push_back(x);
    }
    return env;
}

ino_t netns_inode(pid_t pid)
{
    struct stat st;
    // pid 0 stands for this process.
    std::string p = pid ? "/proc/" + std::to_string(pid) + "/ns/net" : "/proc/self/ns/net";
    if (stat(p.c_str(), &st) < 0) return 0;
    return st.st_ino;
}

// SIGKILLs every process in the network namespace with inode ns, except
// `spare`. Never touches this process's own namespace. Returns how many
// processes it signalled.
int sweep_netns(ino_t ns, pid_t spare, pid_t spare2)
{
    // A zero inode means the namespace could not be read; together with the check against this
    // process's own namespace, this returns 0 without signalling anyone.
    if (!ns || ns == netns_inode(0)) return 0;
    int killed = 0;
    DIR *d = opendir("/proc");
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // Non-numeric entries such as "self" are skipped, and so are pid 1, both spared pids and
        // this process.
        if (*end || pid <= 1 || pid == spare || pid == spare2 || pid == getpid()) continue;
        if (netns_inode(pid_t(pid)) == ns) {
            kill(pid_t(pid), SIGKILL);
            killed++;
        }
    }
    closedir(d);
    return killed;
}

} // namespace

// ---------------------------------------------------------------------------

std::string bin_dir()
{
    // Otherwise the program's directory without its trailing '/': "/x/bin/" gives "/x/bin", while
    // "" or "/" gives ".".
    if (const char *b = getenv("TESTBED_BIN_DIR"); b && *b) return b;
    std::string d = self_dir();
    return d.size() > 1 ? d.substr(0, d.size() - 1) : ".";
}

std::string build_dir()
{
    // TESTBED_BUILD_REL is relative to the program's directory; if realpath cannot resolve the
    // path, it is returned unresolved.
    std::string rel = self_dir() + TESTBED_BUILD_REL;
    char buf[PATH_MAX];
    return realpath(rel.c_str(), buf) ? std::string(buf) : rel;
}

std::string scratch_dir()
{
    std::lock_guard<std::mutex> g(scratch_lock);
    // A forked child gets a new directory of its own instead of using its parent's.
    if (!scratch.empty() && scratch_owner == getpid()) return scratch;
    // Short and reachable by every test user; the build tree only when that
    // place cannot be made (see TESTBED_SCRATCH_ROOT in CMakeLists.txt).
    std::string root = TESTBED_SCRATCH_ROOT;
    // EEXIST is expected, since every process shares the root; when the root cannot be made, the
    // build tree is used instead.
    if (mkdir(root.c_str(), 0755) < 0 && errno != EEXIST) {
        root = build_dir() + "/testbed-scratch";
        mkdir(root.c_str(), 0755);
    }
    // mkdtemp replaces the XXXXXX; the pid prefix records which process made the directory.
    std::string tmpl = root + "/" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    // On failure, a path that does not exist is returned, so later opens and binds under it fail.
    if (!mkdtemp(buf.data())) return "/nonexistent-scratch";
    chmod(buf.data(), 01777);   // unprivileged test programs may create files and sockets here
    bool first = scratch.empty();
    scratch = buf.data();
    scratch_owner = getpid();
    // The handler is registered only once per process. A forked child that makes its own directory
    // inherits its parent's registration, and remove_scratch then removes the child's directory.
    if (first) atexit(remove_scratch);
    return scratch;
}

int exit_code(int status)
{
    // Negative values, the -errno results of run, pass through unchanged. Exit 3 gives 3, SIGKILL
    // gives 137, and a stopped status gives -1.
    if (status < 0) return status;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// ---------------------------------------------------------------------------
// Processes

struct HostNs {
    pid_t holder = -1;
    int lifeline = -1;      // write end; the holder sweeps and exits on EOF
    pid_t init = -1;        // the host's init (pid 1 inside), as seen from here
    // The order matches the types table in spawn_in, and an entry of -1 is skipped there;
    // Host::link relies on this to enter only the network namespace.
    int fds[4] = {-1, -1, -1, -1};   // net, mnt, uts, ipc
    int pid_fd = -1;        // the host's PID namespace
    // These identify the host's processes in /proc: the net inode for sweep_netns and the pid
    // inode for outer_pid.
    ino_t net_inode = 0, pid_inode = 0;
    std::string name;
    std::vector<std::string> env;    // TSHOST_* and TMPDIR for everything run inside
};

namespace {

// fork(), the child entering the PID namespace pid_fd (-1: our own). Only
// the calling thread's namespace for children changes, and only for this
// fork.
pid_t fork_into(int pid_fd)
{
    // setns with CLONE_NEWPID changes where later children of the calling thread go; switching
    // back right after fork limits the change to this one fork. The lock keeps threads from
    // overlapping between the two switches. own is opened once and kept open.
    if (pid_fd < 0) return fork();
    static std::mutex lock;
    static const int own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    std::lock_guard<std::mutex> g(lock);
    if (own < 0 || setns(pid_fd, CLONE_NEWPID) < 0) return -1;
    pid_t pid = fork();
    int e = errno;
    // The child (pid 0) does not switch back, since it already lives in the host's PID namespace;
    // a failed fork (-1) still switches back.
    if (pid != 0 && setns(own, CLONE_NEWPID) < 0) abort();   // would put every later child in the host
    errno = e;
    return pid;
}

} // namespace

std::unique_ptr<Process> spawn_in(const HostNs *ns, const std::vector<std::string> &argv, const SpawnOptions &opt)
{
    if (argv.empty()) return nullptr;
    std::vector<std::string> extra;
    // The host's variables come first, so in make_env opt.env overrides TSHOST_* and TMPDIR.
    if (ns) extra = ns->env;
    extra.insert(extra.end(), opt.env.begin(), opt.env.end());
    std::vector<std::string> env = make_env(extra);
    std::vector<char *> envp, args;
    for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // PATH lookup before fork (execvpe is not async-signal-safe).
    std::string path_env;
    for (auto &e : env)
        if (e.rfind("PATH=", 0) == 0) path_env = e.substr(5);
    if (path_env.empty()) path_env = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    std::string exe = argv[0];
    if (exe.find('/') == std::string::npos) {
        // /usr/sbin and /sbin are searched after PATH, so tools such as ip are found even with a
        // PATH that lacks them. If no candidate is executable, exe stays argv[0], and execve's
        // failure is reported through the error pipe.
        std::string p = path_env + ":/usr/sbin:/sbin";
        size_t i = 0;
        // Using <= lets the element after the last ':' be tried as well.
        while (i <= p.size()) {
            size_t j = p.find(':', i);
            if (j == std::string::npos) j = p.size();
            std::string cand = p.substr(i, j - i) + "/" + argv[0];
            if (access(cand.c_str(), X_OK) == 0) {
                exe = cand;
                break;
            }
            i = j + 1;
        }
    }
    char cwdbuf[4096];
    // The working directory is computed before fork; if getcwd fails, it falls back to /.
    std::string cwd = opt.cwd.empty() ? (getcwd(cwdbuf, sizeof cwdbuf) ? cwdbuf : "/") : opt.cwd;

    std::unique_ptr<Process> p(new Process);
    int outfd = -1;
    if (opt.capture) {
        // The log stays in the scratch directory after the process ends, so output() can still
        // read it.
        p->out_path_ = scratch_dir() + "/out-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".log";
        outfd = open(p->out_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
        if (outfd < 0) return nullptr;
    }
    int errpipe[2];
    // Because the pipe is close-on-exec, a successful execve closes the write end and the parent
    // reads EOF; a failure at or before exec writes the child's errno instead.
    if (pipe2(errpipe, O_CLOEXEC) < 0) {
        if (outfd >= 0) close(outfd);
        return nullptr;
    }
    pid_t parent = getpid();
    pid_t pid = fork_into(ns ? ns->pid_fd : -1);
    if (pid == 0) {
        auto die = [&](int e) {
            ssize_t n = write(errpipe[1], &e, sizeof e);
            (void)n;
            _exit(127);
        };
        // A process group of its own lets stop and the destructor kill the whole tree with
        // kill(-pid); interactive children stay in the caller's group.
        if (!opt.interactive) setpgid(0, 0);
        if (ns) {
            static const int types[4] = {CLONE_NEWNET, CLONE_NEWNS, CLONE_NEWUTS, CLONE_NEWIPC};
            // Namespaces are entered net, mnt, uts, ipc, before chdir, so the working directory is
            // resolved inside the host's mounts.
            for (int i = 0; i < 4; i++)
                if (ns->fds[i] >= 0 && setns(ns->fds[i], types[i]) < 0) die(errno);
        }
        // If the directory does not exist in the host's mount namespace, the child runs in /
        // instead.
        if (chdir(cwd.c_str()) < 0 && chdir("/") < 0) die(errno);
        if (!opt.interactive) {
            int devnull = open("/dev/null", O_RDONLY);
            if (devnull >= 0) dup2(devnull, 0);
        }
        if (outfd >= 0) {
            dup2(outfd, 1);
            dup2(outfd, 2);
        }
        // Supplementary groups are dropped and the gid is set before setuid, because after setuid
        // the process may lack the right to change them. The gid defaults to the uid.
        if (opt.uid >= 0) {
            gid_t gid = gid_t(opt.gid >= 0 ? opt.gid : opt.uid);
            if (setgroups(0, nullptr) < 0 || setgid(gid) < 0 || setuid(uid_t(opt.uid)) < 0) die(errno);
        }
        // The child is killed when its parent thread ends; the getppid check below covers a parent
        // that ended before this took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Inside a host the parent (outside its PID namespace) shows as 0.
        if (getppid() != (ns && ns->pid_fd >= 0 ? 0 : parent)) _exit(127);
        // Clears any mask inherited from the caller, such as the one Child sets, so the program
        // starts with no signals blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve(exe.c_str(), args.data(), envp.data());
        die(errno);
    }
    close(errpipe[1]);
    if (outfd >= 0) close(outfd);
    if (pid < 0) {
        close(errpipe[0]);
        return nullptr;
    }
    // setpgid is called from both sides so that the group exists before either side goes on,
    // whichever runs first.
    if (!opt.interactive) setpgid(pid, pid);
    int child_errno = 0;
    ssize_t n;
    // Blocks until exec succeeds (EOF, n is 0) or the child reports an errno (n is sizeof int).
    do n = read(errpipe[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    close(errpipe[0]);
    p->pid_ = pid;
    // A pidfd lets wait() sleep until the process exits; if pidfd_open fails, it is -1 and wait
    // falls back to checking every 2 ms.
    p->pidfd_ = int(syscall(SYS_pidfd_open, pid, 0));
    if (n == sizeof child_errno) {
        // Reaps the child, which has exited 127, and returns null with the child's errno for
        // run_proc to report.
        p->wait(5000);
        errno = child_errno;
        return nullptr;
    }
    return p;
}

Process::~Process()
{
    if (pid_ > 0 && !done_) {
        // The group first, then the pid itself, which also covers an interactive child that does
        // not lead a group.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        wait(5000);
    }
    if (pidfd_ >= 0) close(pidfd_);
}

bool Process::wait(int timeout_ms, int *status)
{
    // Returns false only on timeout. A waitpid error other than EINTR, such as ECHILD, counts as
    // ended with status -1. Each poll lasts at most 1 s, so waitpid is retried regularly.
    int64_t end = now_ms() + timeout_ms;
    while (!done_) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            done_ = true;
            status_ = st;
            break;
        }
        if (r < 0 && errno != EINTR) {
            done_ = true;
            status_ = -1;
            break;
        }
        int64_t left = end - now_ms();
        if (left <= 0) return false;
        if (pidfd_ >= 0) {
            pollfd pfd{pidfd_, POLLIN, 0};
            poll(&pfd, 1, int(std::min<int64_t>(left, 1000)));
        } else {
            usleep(2000);
        }
    }
    if (status) *status = status_;
    return true;
}

bool Process::running()
{
    // wait(0) checks once and reaps if the process has ended, so calling running() also records
    // the status.
    return !wait(0);
}

void Process::signal(int sig)
{
    if (!done_ && pid_ > 0) kill(pid_, sig);
}

// SIGTERM goes to the pid only; after timeout_ms, SIGKILL goes to the group and the pid. Returns
// the raw wait status, the one already stored if the process had ended, or -1.
int Process::stop(int timeout_ms)
{
    if (!done_) {
        kill(pid_, SIGTERM);
        if (!wait(timeout_ms)) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            wait(5000);
        }
    }
    return status_;
}

std::string Process::output() const
{
    return out_path_.empty() ? std::string() : read_file(out_path_);
}

// Rereads the whole log every 5 ms. Without capture, output() is empty, so only the deadline ends
// the loop.
bool Process::wait_output(const std::string &text, int timeout_ms)
{
    int64_t end = now_ms() + timeout_ms;
    while (true) {
        if (output().find(text) != std::string::npos) return true;
        if (now_ms() >= end) return false;
        usleep(5000);
    }
}

std::unique_ptr<Process> spawn(const std::vector<std::string> &argv, const SpawnOptions &opt)
{
    return spawn_in(nullptr, argv, opt);
}

namespace {

int run_proc(std::unique_ptr<Process> p, int timeout_ms, std::string *output)
{
    // errno was zeroed by the caller, then set by spawn_in (for example the child's ENOENT), and
    // is returned negated; if no errno was recorded, the result is -ENOENT.
    if (!p) return errno ? -errno : -ENOENT;
    int status = 0;
    bool done = p->wait(timeout_ms, &status);
    // On timeout the process is stopped, but its partial output is still returned.
    if (!done) p->stop(1000);
    if (output) *output = p->output();
    return done ? status : -ETIMEDOUT;
}

} // namespace

int run(const std::vector<std::string> &argv, int timeout_ms, std::string *output, const SpawnOptions &opt)
{
    errno = 0;
    return run_proc(spawn(argv, opt), timeout_ms, output);
}

// ---------------------------------------------------------------------------
// Hosts

namespace {

// Runs in the forked holder: becomes the host. Reports "ok" or an error
// text on `ready`, then waits for EOF on `lifeline`, kills everything in the
// host and exits.
// Creates dir and its missing parents (mode 0755).
bool make_dirs(const std::string &dir)
{
    // Creates every prefix that ends before a '/', then the whole path: "/tmp/a/b" makes "/tmp",
    // "/tmp/a" and "/tmp/a/b". Starting at 1 skips the empty prefix before the leading '/'.
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST) return false;
    }
    return true;
}

// The directories under /tmp that stay visible inside a host at their own
// paths: the build tree, the source tree and the caller's working directory
// (a checkout under /tmp builds and tests like any other). Nested ones are
// covered by their parent.
std::vector<std::string> kept_under_tmp()
{
    // Sorting puts a parent before its children, so "/tmp/x" and "/tmp/x/build" keep only
    // "/tmp/x"; the k + "/" test keeps "/tmp/xy" from counting as under "/tmp/x".
    std::vector<std::string> cand;
    char buf[PATH_MAX];
    for (const std::string &p : {build_dir(), std::string(TESTBED_SOURCE_DIR)})
        if (realpath(p.c_str(), buf)) cand.push_back(buf);
    if (getcwd(buf, sizeof buf)) cand.push_back(buf);
    std::sort(cand.begin(), cand.end());
    std::vector<std::string> kept;
    for (const std::string &p : cand) {
        // Only paths strictly below /tmp are kept.
        if (p.rfind("/tmp/", 0) != 0 || p.size() <= 5) continue;
        bool covered = false;
        for (const std::string &k : kept)
            if (p == k || p.rfind(k + "/", 0) == 0) covered = true;
        if (!covered) kept.push_back(p);
    }
    return kept;
}

// The host's init (pid 1 of its PID namespace, in its other namespaces):
// mounts the namespace's own /proc, reports "ok" (or an error text) on
// `report`, then reaps whatever ends up its child (orphans of the host) and
// passes SIGTERM, SIGINT, SIGHUP and SIGQUIT on to every process of the
// host. Exits on EOF on `lifeline`; the kernel then kills everything left in
// the host.
[[noreturn]] void init_main(int report, int lifeline)
{
    auto fail = [&](const char *what) {
        char msg[256];
        int n = snprintf(msg, sizeof msg, "%s: %s", what, strerror(errno));
        ssize_t w = write(report, msg, size_t(n));
        (void)w;
        _exit(1);
    };
    // Mounted by the first process of the new PID namespace, so this /proc lists that namespace's
    // processes.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) fail("proc on /proc");
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) fail("signalfd");
    // Exactly the two bytes that holder_main checks for with n == 2.
    if (write(report, "ok", 2) != 2) _exit(1);
    close(report);
    pollfd pfd[2] = {{lifeline, POLLIN, 0}, {sfd, POLLIN, 0}};
    while (true) {
        if (poll(pfd, 2, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        if (pfd[0].revents) {
            char c;
            ssize_t n = read(lifeline, &c, 1);
            // EOF or a real error means the Host's write end is gone: either the Host closed it or
            // its process ended.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) _exit(0);
        }
        if (pfd[1].revents & POLLIN) {
            signalfd_siginfo si;
            if (read(sfd, &si, sizeof si) != sizeof si) continue;
            if (si.ssi_signo == SIGCHLD) {
                // Reaps every child that has ended, since several SIGCHLD may merge into one
                // signalfd read.
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
            } else {
                // kill(-1) sent by init reaches every process it may signal except itself, which
                // here means the host's processes.
                kill(-1, int(si.ssi_signo));   // everyone in the host but init
            }
        }
    }
}

[[noreturn]] void holder_main(int ready, int lifeline, const std::string &name, const std::vector<std::string> &keep)
{
    // Keep nothing of the parent's open files (other hosts' lifelines!).
    int r = fcntl(ready, F_DUPFD, 1000), l = fcntl(lifeline, F_DUPFD, 1000);
    // The descriptors are first copied to high numbers, so that dup2 onto 3 and 4 cannot overwrite
    // one with the other (for example when ready is 4); close_range then closes everything from 5
    // up.
    if (r < 0 || l < 0 || dup2(r, 3) < 0 || dup2(l, 4) < 0) _exit(1);
    ready = 3;
    lifeline = 4;
    syscall(SYS_close_range, 5u, ~0u, 0u);
    auto fail = [&](const char *what) {
        char msg[256];
        int n = snprintf(msg, sizeof msg, "%s: %s", what, strerror(errno));
        ssize_t w = write(ready, msg, size_t(n));
        (void)w;
        _exit(1);
    };
    // CLONE_NEWPID does not move the holder itself; its next child becomes pid 1 of the new
    // namespace.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID) < 0) fail("unshare");
    // Private propagation keeps the mounts below from appearing in the caller's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) fail("make / private");
    // Held open across the new /tmp, then bound back at their own paths.
    std::vector<int> keep_fds;
    for (const std::string &k : keep) {
        // O_PATH descriptors opened before the tmpfs covers /tmp still reach the original
        // directories; binding /proc/self/fd/N puts them back at the same paths on the new /tmp.
        int fd = open(k.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) fail(k.c_str());
        keep_fds.push_back(fd);
    }
    if (mount("tshost", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") < 0) fail("tmpfs on /tmp");
    for (size_t i = 0; i < keep.size(); i++) {
        std::string from = "/proc/self/fd/" + std::to_string(keep_fds[i]);
        if (!make_dirs(keep[i]) || mount(from.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
            fail(keep[i].c_str());
        close(keep_fds[i]);
    }
    // Upper and work directories of the /etc overlay live on a tmpfs that
    // is detached again once the overlay holds it.
    if (mkdir("/tmp/.tshost-etc", 0700) < 0) fail("mkdir");
    if (mount("tshost-etc", "/tmp/.tshost-etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") < 0) fail("tmpfs for /etc");
    if (mkdir("/tmp/.tshost-etc/upper", 0755) < 0 || mkdir("/tmp/.tshost-etc/work", 0755) < 0) fail("mkdir");
    // The overlay makes /etc writable inside the host; writes go to the upper directory and leave
    // the real /etc unchanged.
    if (mount("overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=/tmp/.tshost-etc/upper,workdir=/tmp/.tshost-etc/work") < 0)
        fail("overlay on /etc");
    // With MNT_DETACH the overlay keeps using its upper and work directories while their mount
    // point disappears from /tmp.
    if (umount2("/tmp/.tshost-etc", MNT_DETACH) < 0) fail("detach");
    rmdir("/tmp/.tshost-etc");
    // resolv.conf may be a link into /run: replace it, never write through it.
    unlink("/etc/resolv.conf");
    int fd = open("/etc/resolv.conf", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) fail("resolv.conf");
    const char resolv[] = "nameserver 127.0.0.1\n";
    // sizeof - 1 leaves out the terminating NUL.
    if (write(fd, resolv, sizeof resolv - 1) < 0) fail("resolv.conf");
    close(fd);
    unlink("/etc/hosts");
    fd = open("/etc/hosts", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) fail("hosts");
    // The host's name resolves to loopback inside the host.
    std::string hosts = "127.0.0.1\tlocalhost " + name + "\n::1\tlocalhost ip6-localhost\n";
    if (write(fd, hosts.data(), hosts.size()) < 0) fail("hosts");
    close(fd);
    if (sethostname(name.c_str(), name.size()) < 0) fail("sethostname");
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0) fail("lo flags");
    // A new network namespace starts with lo down.
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) fail("lo up");
    close(s);

    // The host's init: the first process of its PID namespace.
    int rep[2];
    if (pipe2(rep, O_CLOEXEC) < 0) fail("pipe");
    // The first fork after unshare, so init is pid 1 inside the host.
    pid_t init = fork();
    if (init < 0) fail("fork init");
    if (init == 0) {
        // init keeps the lifeline and leaves the ready pipe to the holder; the holder then closes
        // its own copy of the lifeline, so only init watches it.
        close(rep[0]);
        close(ready);
        init_main(rep[1], lifeline);
    }
    close(rep[1]);
    close(lifeline);
    char msg[256];
    ssize_t n;
    do n = read(rep[0], msg, sizeof msg);
    while (n < 0 && errno == EINTR);
    // Anything other than exactly "ok" is init's error text, which is passed on to create.
    if (n != 2 || memcmp(msg, "ok", 2) != 0) {
        ssize_t w = write(ready, msg, size_t(n > 0 ? n : 0));
        (void)w;
        _exit(1);
    }
    // init's pid as fork returned it, that is, as seen outside the host; create parses it.
    std::string ok = "ok " + std::to_string(init);
    if (write(ready, ok.data(), ok.size()) != ssize_t(ok.size())) _exit(1);
    close(ready);
    // Stays until the host ends: init ends when the lifeline closes.
    while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
}

} // namespace

std::unique_ptr<Host> Host::create(const HostOptions &opt, std::string *err)
{
    auto fail = [&](const std::string &m) -> std::unique_ptr<Host> {
        if (err) *err = m;
        return nullptr;
    };
    // An empty name, or one longer than 60 characters, is refused before anything is forked.
    if (opt.name.empty() || opt.name.size() > 60) return fail("bad host name");
    // Computed before fork, so the caller's working directory is among the kept paths.
    const std::vector<std::string> keep = kept_under_tmp();
    int ready[2], life[2];
    if (pipe2(ready, O_CLOEXEC) < 0) return fail("pipe");
    if (pipe2(life, O_CLOEXEC) < 0) {
        close(ready[0]);
        close(ready[1]);
        return fail("pipe");
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(life[1]);
        holder_main(ready[1], life[0], opt.name, keep);
    }
    close(ready[1]);
    close(life[0]);
    if (pid < 0) {
        close(ready[0]);
        close(life[1]);
        return fail("fork");
    }
    char msg[300];
    ssize_t n = -1;
    pollfd pfd{ready[0], POLLIN, 0};
    // The whole set-up gets 10 s; after EINTR, poll is given the remaining time.
    int64_t end = now_ms() + 10000;
    while (true) {
        int r = poll(&pfd, 1, int(std::max<int64_t>(0, end - now_ms())));
        if (r > 0) {
            // A single read, which leaves one byte free for the terminator added below.
            n = read(ready[0], msg, sizeof msg - 1);
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (r == 0 || errno != EINTR) {
            kill(pid, SIGKILL);   // set-up hangs: give up
            break;
        }
    }
    close(ready[0]);
    pid_t init = -1;
    // Success is "ok PID": "ok 4321" sets init to 4321. Anything else, including a short read, is
    // treated as an error text.
    if (n > 3 && memcmp(msg, "ok ", 3) == 0) {
        msg[n] = 0;
        init = pid_t(atoi(msg + 3));
    }
    if (init <= 0) {
        // Closing the lifeline lets init exit and the holder after it; waitpid then reaps the
        // holder.
        close(life[1]);
        waitpid(pid, nullptr, 0);
        return fail(n > 0 ? std::string(msg, size_t(n)) : "host set-up failed");
    }
    std::unique_ptr<Host> h(new Host);
    h->ns_ = std::make_unique<HostNs>();
    HostNs &ns = *h->ns_;
    ns.holder = pid;
    ns.init = init;
    ns.lifeline = life[1];
    ns.name = opt.name;
    static const char *names[4] = {"net", "mnt", "uts", "ipc"};
    for (int i = 0; i < 4; i++) {
        // The holder's net, mnt, uts and ipc namespaces are the host's. Its own PID namespace is
        // not, so pid_for_children is used to name the host's.
        std::string p = "/proc/" + std::to_string(pid) + "/ns/" + names[i];
        ns.fds[i] = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        // On failure the partly built Host is destroyed, and its destructor closes the lifeline
        // and reaps the holder.
        if (ns.fds[i] < 0) return fail("open " + p);
    }
    std::string p = "/proc/" + std::to_string(pid) + "/ns/pid_for_children";
    ns.pid_fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (ns.pid_fd < 0 || fstat(ns.pid_fd, &st) < 0) return fail("open " + p);
    ns.pid_inode = st.st_ino;
    ns.net_inode = netns_inode(pid);
    // A zero inode, or one equal to this process's, would make kill_all sweep nothing, so creation
    // fails instead.
    if (!ns.net_inode || ns.net_inode == netns_inode(0)) return fail("host has no network namespace of its own");
    ns.env = {"TSHOST_NAME=" + opt.name, "TMPDIR=/tmp"};
    return h;
}

Host::~Host()
{
    if (!ns_) return;
    // Kills the host's processes first, then closes the lifeline and waits up to 3 s for the
    // holder before using SIGKILL.
    kill_all();
    close(ns_->lifeline);   // the holder sweeps once more and exits
    int64_t end = now_ms() + 3000;
    while (waitpid(ns_->holder, nullptr, WNOHANG) == 0) {
        if (now_ms() > end) {
            kill(ns_->holder, SIGKILL);
            waitpid(ns_->holder, nullptr, 0);
            break;
        }
        usleep(2000);
    }
    for (int fd : ns_->fds)
        if (fd >= 0) close(fd);
    if (ns_->pid_fd >= 0) close(ns_->pid_fd);
}

int Host::kill_all()
{
    int total = 0;
    // Sweeps again while anything was killed, up to 100 rounds 10 ms apart, so that processes
    // forked during a sweep are caught. The holder and init are spared; they end through the
    // lifeline.
    for (int i = 0; i < 100; i++) {
        int n = sweep_netns(ns_->net_inode, ns_->holder, ns_->init);
        total += n;
        if (n == 0) break;
        // Our own children stay as zombies (no netns) until their Process
        // reaps them; others vanish once dead.
        usleep(10000);
    }
    return total;
}

pid_t Host::holder() const { return ns_->holder; }

// Scans /proc for a process in the host's PID namespace whose last NSpid field equals inner:
// "NSpid:\t4321\t7" with inner 7 gives 4321. Returns -1 if there is none.
pid_t Host::outer_pid(pid_t inner) const
{
    DIR *d = opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        struct stat st;
        std::string dir = "/proc/" + std::string(e->d_name);
        // The ns/pid inode names the namespace a process belongs to, and it matches pid_inode
        // taken from pid_for_children.
        if (stat((dir + "/ns/pid").c_str(), &st) < 0 || st.st_ino != ns_->pid_inode) continue;
        // "NSpid:\t<here>\t...\t<inside>": the last number is the pid inside.
        std::string status = read_file(dir + "/status");
        size_t at = status.find("NSpid:");
        if (at == std::string::npos) continue;
        size_t eol = status.find('\n', at);
        std::string line = status.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        size_t last = line.find_last_of(" \t");
        if (last != std::string::npos && atol(line.c_str() + last + 1) == inner) {
            found = pid_t(pid);
            break;
        }
    }
    closedir(d);
    return found;
}
const std::string &Host::name() const { return ns_->name; }

std::unique_ptr<Process> Host::spawn(const std::vector<std::string> &argv, const SpawnOptions &opt)
{
    return spawn_in(ns_.get(), argv, opt);
}

int Host::run(const std::vector<std::string> &argv, int timeout_ms, std::string *output, const SpawnOptions &opt)
{
    errno = 0;
    return run_proc(spawn(argv, opt), timeout_ms, output);
}

namespace {

// The addresses of a link's two ends and its broadcast in "A.B.C.D/P" (P
// from 16 to 29), with "/P"; false with *why set.
struct Subnet {
    std::string a, b, broadcast, prefix;
};

bool parse_subnet(const std::string &subnet, Subnet *out, std::string *why)
{
    size_t slash = subnet.find('/');
    if (slash == std::string::npos) {
        *why = "subnet must be A.B.C.D/P";
        return false;
    }
    in_addr base;
    if (inet_pton(AF_INET, subnet.substr(0, slash).c_str(), &base) != 1) {
        *why = "bad subnet address";
        return false;
    }
    char *end;
    long prefix = strtol(subnet.c_str() + slash + 1, &end, 10);
    if (*end || prefix < 16 || prefix > 29) {
        *why = "prefix must be 16..29";
        return false;
    }
    // Because the prefix is limited to 16..29, the shift is always between 3 and 16.
    uint32_t mask = ~uint32_t(0) << (32 - prefix);
    uint32_t net = ntohl(base.s_addr) & mask;
    auto fmt = [](uint32_t v) {
        in_addr x{htonl(v)};
        char b[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &x, b, sizeof b);
        return std::string(b);
    };
    *out = {fmt(net + 1), fmt(net + 2), fmt(net | ~mask), "/" + std::to_string(prefix)};
    return true;
}

} // namespace

int Host::link(Host &a, Host &b, const std::string &subnet, std::string *err)
{
    auto fail = [&](const std::string &m) {
        if (err) *err = m;
        return -EINVAL;
    };
    Subnet sn;
    std::string why;
    if (!parse_subnet(subnet, &sn, &why)) return fail(why);
    std::string out;
    // Run in a's network only: b's holder is named by its pid as seen here.
    HostNs a_net;
    // Only fds[0] is set, so the ip command joins a's network and nothing else. Both ends are
    // named tb0, and the peer end is created directly in b's network namespace.
    a_net.fds[0] = a.ns_->fds[0];
    errno = 0;
    int r = run_proc(spawn_in(&a_net, {"ip", "link", "add", "tb0", "type", "veth", "peer", "name", "tb0", "netns",
                                       std::to_string(b.holder())}, {}),
                     5000, &out);
    // exit_code passes negative run results through, so a spawn failure or a timeout also fails
    // here, along with the captured output.
    if (exit_code(r) != 0) return fail("ip link add: " + out);
    return join(a, b, subnet, err);
}

std::unique_ptr<Process> Host::link_delayed(Host &a, Host &b, const LinkDelay &delay, const std::string &subnet,
                                            std::string *err)
{
    auto fail = [&](const std::string &m) {
        if (err) *err = m;
        return nullptr;
    };
    Subnet sn;
    std::string why;
    if (!parse_subnet(subnet, &sn, &why)) return fail(why);
    char loss[32];
    snprintf(loss, sizeof loss, "%.6f", delay.loss);
    std::vector<std::string> argv = {bin_dir() + "/tundelay",
                                     "--netns", "/proc/" + std::to_string(a.holder()) + "/ns/net",
                                     "--netns", "/proc/" + std::to_string(b.holder()) + "/ns/net",
                                     "--delay-up", std::to_string(delay.up_ms),
                                     "--delay-down", std::to_string(delay.down_ms),
                                     "--loss", loss};
    if (!delay.delay_file.empty()) {
        argv.push_back("--delay-file");
        argv.push_back(delay.delay_file);
    }
    if (delay.queue > 0) {
        argv.push_back("--queue");
        argv.push_back(std::to_string(delay.queue));
    }
    if (delay.rate > 0) {
        argv.push_back("--rate");
        argv.push_back(std::to_string(delay.rate));
    }
    if (delay.buffer_ms > 0) {
        argv.push_back("--buffer");
        argv.push_back(std::to_string(delay.buffer_ms));
    }
    // tundelay runs outside both hosts and opens their network namespaces by path. join then
    // configures tb0 in each host once tundelay prints "ready".
    auto forwarder = testbed::spawn(argv);
    if (!forwarder) return fail("tundelay cannot start");
    if (!forwarder->wait_output("ready\n", 10000)) return fail("tundelay: " + forwarder->output());
    // Returning null destroys the forwarder, which kills it; err has already been set by join.
    if (join(a, b, subnet, err) != 0) return nullptr;
    return forwarder;
}

int Host::join(Host &a, Host &b, const std::string &subnet, std::string *err)
{
    auto fail = [&](const std::string &m) {
        if (err) *err = m;
        return -EINVAL;
    };
    Subnet sn;
    std::string why, out;
    if (!parse_subnet(subnet, &sn, &why)) return fail(why);
    // In each host, the address (with the explicit broadcast) is added, the link is brought up and
    // a default route through tb0 is set, in that order.
    for (auto [h, ip] : {std::pair<Host *, std::string>{&a, sn.a}, {&b, sn.b}}) {
        for (auto &cmd : std::vector<std::vector<std::string>>{
                 {"ip", "addr", "add", ip + sn.prefix, "broadcast", sn.broadcast, "dev", "tb0"},
                 {"ip", "link", "set", "tb0", "up"},
                 {"ip", "route", "add", "default", "dev", "tb0"}}) {
            int r = h->run(cmd, 5000, &out);
            if (exit_code(r) != 0) return fail(cmd[1] + ": " + out);
        }
    }
    a.addr_ = sn.a;
    a.peer_ = sn.b;
    b.addr_ = sn.b;
    b.peer_ = sn.a;
    a.broadcast_ = b.broadcast_ = sn.broadcast;
    for (Host *h : {&a, &b}) {
        // Appended to the host's environment, so only processes spawned from now on see these
        // variables.
        h->ns_->env.push_back("TSHOST_ADDR=" + h->addr_);
        h->ns_->env.push_back("TSHOST_PEER=" + h->peer_);
        h->ns_->env.push_back("TSHOST_BROADCAST=" + sn.broadcast);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// usbemu

int EmuControl::command(const std::string &line, std::vector<std::string> *reply, int timeout_ms)
{
    // Each command uses a new connection: one line goes out, and the reply is read until a final
    // line.
    if (reply) reply->clear();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path_.size() >= sizeof sa.sun_path) return -ENAMETOOLONG;
    memcpy(sa.sun_path, path_.c_str(), path_.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    std::string msg = line + "\n";
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) {
        close(fd);
        return -EIO;
    }
    int64_t end = now_ms() + timeout_ms;
    std::string buf;
    // bytes before scanned were already searched, so each read's data is searched for '\n' only
    // once.
    size_t scanned = 0; // the start of buf holds no line end this far
    int result = -ETIMEDOUT;
    while (true) {
        size_t nl;
        bool finished = false;
        // A reply line may be tens of MiB (a completion's data): each read
        // is searched once, not the whole line again.
        while ((nl = buf.find('\n', scanned)) != std::string::npos) {
            std::string l = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            scanned = 0;
            // A reply ends with "ok" or a line starting with "error"; the lines before it are
            // data. Lines "a", "b", "ok" give reply {"a", "b"} and 0.
            if (l == "ok") {
                result = 0;
                finished = true;
                break;
            }
            if (l.rfind("error", 0) == 0) {
                // "error TEXT" adds TEXT to the reply and gives -EPROTO.
                if (reply) reply->push_back(l.size() > 6 ? l.substr(6) : "");
                result = -EPROTO;
                finished = true;
                break;
            }
            if (reply) reply->push_back(l);
        }
        if (finished) break;
        scanned = buf.size();
        int64_t left = end - now_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or EINTR loops back, and the time check above ends the wait.
        if (poll(&p, 1, int(left)) <= 0) continue;
        char tmp[65536];
        ssize_t n = read(fd, tmp, sizeof tmp);
        // If the peer closes before sending "ok" or "error", the result is -ECONNRESET, even when
        // data lines were collected.
        if (n <= 0) {
            result = -ECONNRESET;
            break;
        }
        buf.append(tmp, size_t(n));
    }
    close(fd);
    return result;
}

int EmuControl::plug(const std::string &model, std::string *id)
{
    std::vector<std::string> r;
    int e = command("plug " + model, &r);
    if (e == 0 && id && !r.empty()) {
        std::istringstream ss(r[0]);
        std::string word;
        // The second word of the first reply line is taken as the id: a first line "dev 3" sets
        // *id to "3".
        ss >> word >> *id;
    }
    return e;
}

int EmuControl::unplug(const std::string &id, bool surprise)
{
    return command("unplug " + id + (surprise ? " surprise" : ""), nullptr, 10000);
}

std::vector<std::string> EmuControl::report(const std::string &id)
{
    std::vector<std::string> r;
    if (command("report " + id, &r) != 0) r.clear();
    return r;
}

int EmuControl::wait_event(const std::string &id, const std::string &prefix, int timeout_ms, std::string *line)
{
    std::vector<std::string> r;
    // The socket wait gets 5 s more than the emulator's own wait, so the emulator's answer can
    // arrive first.
    int e = command("wait " + id + " " + prefix + " " + std::to_string(timeout_ms), &r, timeout_ms + 5000);
    if (e == 0 && line && !r.empty()) *line = r[0];
    return e;
}

std::unique_ptr<Emulator> Emulator::start(const EmuOptions &opt, const std::vector<std::string> &argv,
                                          std::string *err)
{
    auto fail = [&](const std::string &m) -> std::unique_ptr<Emulator> {
        if (err) *err = m;
        return nullptr;
    };
    std::string sock = scratch_dir() + "/emu-" + std::to_string(++counter) + ".sock";
    std::unique_ptr<Emulator> emu(new Emulator(sock));
    emu->host_ = opt.host;
    // Without argv, COMMAND is a sleep 5 s longer than usbemu's own time limit, so that limit ends
    // the run first.
    std::vector<std::string> cmd = {bin_dir() + "/usbemu", "--control", sock, "--timeout", std::to_string(opt.timeout_s)};
    for (auto &d : opt.devices) {
        cmd.push_back("--device");
        cmd.push_back(d);
    }
    cmd.push_back("--");
    if (argv.empty()) {
        cmd.insert(cmd.end(), {"sleep", std::to_string(opt.timeout_s + 5)});
    } else {
        cmd.insert(cmd.end(), argv.begin(), argv.end());
    }
    SpawnOptions so = opt.spawn;
    // Outside a host, TMPDIR points into the scratch directory; inside a host, the host's
    // TMPDIR=/tmp applies.
    if (!opt.host) so.env.push_back("TMPDIR=" + scratch_dir());
    emu->proc_ = opt.host ? opt.host->spawn(cmd, so) : testbed::spawn(cmd, so);
    if (!emu->proc_) return fail("cannot start usbemu: " + std::string(strerror(errno)));
    int64_t end = now_ms() + 10000;
    std::vector<std::string> r;
    while (true) {
        // "env" also serves as the readiness check: it is retried until the socket answers, the
        // process exits, or 10 s pass. The reply lines are kept as the environment for later
        // spawns.
        if (emu->ctl_.command("env", &r, 2000) == 0) break;
        if (!emu->proc_->running() || now_ms() > end) {
            std::string out = emu->proc_->output();
            return fail("usbemu did not come up: " + out);
        }
        usleep(5000);
    }
    emu->env_ = r;
    return emu;
}

Emulator::~Emulator()
{
    // Asks usbemu to quit first, waits up to 5 s, and only then stops it.
    if (proc_ && proc_->running()) {
        ctl_.command("quit", nullptr, 2000);
        if (!proc_->wait(5000)) proc_->stop(1000);
    }
}

std::unique_ptr<Process> Emulator::spawn(const std::vector<std::string> &argv, SpawnOptions opt)
{
    // The emulator's variables are put first, so opt.env can override them in make_env.
    opt.env.insert(opt.env.begin(), env_.begin(), env_.end());
    return host_ ? host_->spawn(argv, opt) : testbed::spawn(argv, opt);
}

int Emulator::run(const std::vector<std::string> &argv, int timeout_ms, std::string *output, SpawnOptions opt)
{
    errno = 0;
    return run_proc(spawn(argv, std::move(opt)), timeout_ms, output);
}

} // namespace testbed
