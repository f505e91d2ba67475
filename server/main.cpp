// mvtessard: the server daemon. main() reads the command line, checks the
// environment, sets up logging and the libraries, takes the single-instance
// lock and hands over to run(), which sets up the device layer, the network
// service and the control socket, runs the main loop and shuts down in order.
#include "server/main.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "chan/deferred.h"
#include "chan/evt.h"
#include "chan/io-ssl.h"
#include "chan/net.h"
#include "runtime/check.h"
#include "runtime/libssl-wrapper.h"
#include "runtime/log.h"
#include "server/as-user.h"
#include "server/conf-db.h"
#include "server/conf-file.h"
#include "server/conf-limits.h"
#include "server/devmgr.h"
#include "server/devusb.h"
#include "server/libudev.h"
#include "server/libusb.h"
#include "server/net.h"
#include "server/srvglobals.h"
#include "server/ui.h"

// ---------------------------------------------------------------------------
// Settings from the command line.

int server_port = 33000;
char *server_password = nullptr;
char ssl_user_key[SSL_PATH_SIZE];
char ssl_user_cert[SSL_PATH_SIZE];
int ping_timeout = -1;
int ping_interval = -1;
int discovery_enabled = 1;

volatile sig_atomic_t running = 1;
uint32_t device_thread_count = 0;

namespace {

const char LOG_FORMAT[] = "%v: %D: %T: %F: %m%n";
const char DAEMON_NAME[] = "mvtessard";

// How long shutdown waits for the device threads to report their end.
constexpr int DEVICE_THREAD_STOP_LIMIT_S = 10;

void usage(const char *prog)
{
    std::printf("USAGE: %s [OPTIONS]\n", prog);
    static const char *const lines[] = {
        "Options:",
        "\t-d           Run server in daemon mode (non daemon is default)",
        "\t-p PORT      Set the port number (default 33000)",
        "\t-P password  Set the password for client connections",
        "\t-s keyfile:certfile | keycertfile\n\t             Set SSL key/certificate paths ",
        "\t-V FILE      Verify configuration file",
        "\t-i FILE      Import settings from configuration file",
        "\t-e FILE      Export settings to configuration file",
        "\t-K           Allow keyboard sharing by configuration rules without\n"
        "\t             specifying its hardware Id (disallowed is default)",
        "\t-M           Allow mouse sharing by configuration rules without\n"
        "\t             specifying its hardware Id (disallowed is default)",
        "\t-B           Disable discovery notification about the server",
        "\t-t TIMEOUT[:INTERVAL]\n"
        "\t             Set network KeepAlive timeout and tick interval in seconds",
        "\t-v LEVEL\n"
        "\t-v SUBSYS:LEVEL[,SUBSYS:LEVEL[,SUBSYS:LEVEL]]\n"
        "\t             Set debug message output level.\n"
        "\t             Levels: debug, info, warning, error, none.\n"
        "\t             Subsystems: sys, net, usb.",
        "\t-h           Print this help message",
        "Please, see README for details.\n",
    };
    for (const char *l : lines)
        std::printf("%s\n", l);
    std::fflush(stdout);
}

[[noreturn]] void fail_with_usage(const char *prog)
{
    usage(prog);
    std::exit(1);
}

[[noreturn]] void fail(const char *fmt, const char *arg = nullptr)
{
    std::fprintf(stderr, fmt, arg);
    std::exit(1);
}

// A non-empty run of decimal digits and nothing else; false on overflow.
bool parse_decimal(std::string_view s, int &out)
{
    if (s.empty())
        return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        if (v > INT_MAX)
            return false;
    }
    out = int(v);
    return true;
}

void parse_port(const char *arg)
{
    int port = 0;
    if (!parse_decimal(arg, port) || port < 1 || port > 65535)
        fail("Invalid port number: %s\n", arg);
    server_port = port;
}

void parse_keepalive(const char *arg, const char *prog)
{
    std::string_view s(arg);
    if (s.empty()) {
        std::fputs("KeepAlive value is not specified.\n", stderr);
        fail_with_usage(prog);
    }
    size_t colon = s.find(':');
    int timeout = 0, interval = -1;
    bool ok = parse_decimal(s.substr(0, colon), timeout);
    if (ok && colon != std::string_view::npos)
        ok = parse_decimal(s.substr(colon + 1), interval);
    if (!ok) {
        std::fprintf(stderr, "Invalid KeepAlive value: %s\n", arg);
        fail_with_usage(prog);
    }
    if (colon == std::string_view::npos) {
        if (timeout >= 4)
            interval = timeout / 3;
        else if (timeout >= 1)
            interval = 1;
        else
            interval = -1; // left to the settings database
    }
    ping_timeout = timeout;
    ping_interval = interval;
}

void parse_ssl(const char *arg, const char *prog)
{
    std::string_view s(arg);
    if (s.empty()) {
        std::fputs("SSL key/certificate path is not specified.\n", stderr);
        fail_with_usage(prog);
    }
    size_t colon = s.find(':');
    std::string_view key = s.substr(0, colon);
    std::string_view cert = colon == std::string_view::npos ? key : s.substr(colon + 1);
    struct stat st;

    if (key.size() >= SSL_PATH_SIZE)
        fail("SSL key file name is too long.\n");
    if (key.empty())
        fail("SSL key file is not specified.\n");
    std::memcpy(ssl_user_key, key.data(), key.size());
    ssl_user_key[key.size()] = '\0';
    if (stat(ssl_user_key, &st) != 0)
        fail("failed to get SSL key file: %s\n", std::strerror(errno));

    if (cert.size() >= SSL_PATH_SIZE)
        fail("SSL certificate file name is too long.\n");
    if (cert.empty())
        fail("SSL certificate file is not specified.\n");
    std::memcpy(ssl_user_cert, cert.data(), cert.size());
    ssl_user_cert[cert.size()] = '\0';
    if (stat(ssl_user_cert, &st) != 0)
        fail("failed to get SSL certificate file: %s\n", std::strerror(errno));
}

void parse_hotplug(const char *arg)
{
    static const struct {
        const char *name;
        int bits;
    } sources[] = {
        {"udev", HOTPLUG_UDEV},
        {"usbfs", HOTPLUG_USBFS},
        {"rescan", HOTPLUG_RESCAN},
        {"none", 0},
    };
    for (const auto &src : sources) {
        if (std::strcmp(arg, src.name) == 0) {
            hotplug_notifiers = src.bits;
            return;
        }
    }
    fail("Invalid hotplug notifier: %s\n", arg);
}

int level_by_name(std::string_view name)
{
    static const struct {
        const char *name;
        int level;
    } levels[] = {
        {"debug", LOG_LEVEL_DEBUG}, {"info", LOG_LEVEL_INFO},
        {"warning", LOG_LEVEL_WARNING}, {"error", LOG_LEVEL_ERROR},
        {"none", LOG_LEVEL_NONE},
    };
    for (const auto &l : levels)
        if (name == l.name)
            return l.level;
    return -1;
}

// Parses LEVEL or SUBSYS:LEVEL[,...] into the levels of sys, net and usb.
// NULL means no -v. false when the argument is invalid.
bool parse_log_levels(const char *arg, int levels[3])
{
    int named[3] = {-1, -1, -1};
    int def = LOG_LEVEL_ERROR;
    if (arg) {
        std::string_view rest(arg);
        for (;;) {
            size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            size_t colon = item.find(':');
            if (colon == std::string_view::npos) {
                def = level_by_name(item);
                if (def < 0)
                    return false;
            } else {
                std::string_view sub = item.substr(0, colon);
                int lvl = level_by_name(item.substr(colon + 1));
                int idx = sub == "sys" ? 0 : sub == "net" ? 1 : sub == "usb" ? 2 : -1;
                if (idx < 0 || lvl < 0)
                    return false;
                named[idx] = lvl;
            }
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    for (int i = 0; i < 3; i++)
        levels[i] = named[i] >= 0 ? named[i] : def;
    return true;
}

void init_logger(log_ctx *log, const char *format, int level)
{
    log_init(log);
    log_set_format(log, format);
    log_set_writer(log, stderr_writer, nullptr);
    log_set_level(log, level);
}

// The three loggers, and the channel layer's logger when the network level
// is debug. -1 when the -v argument is invalid.
int setup_logging(const char *levels_arg, const char *format)
{
    int levels[3];
    log_init(&logger);
    log_init(&netlgr);
    log_init(&usblgr);
    for (log_ctx *l : {&logger, &netlgr, &usblgr}) {
        log_set_format(l, format);
        log_set_writer(l, stderr_writer, nullptr);
    }
    if (!parse_log_levels(levels_arg, levels))
        return -1;
    log_set_level(&logger, levels[0]);
    log_set_level(&netlgr, levels[1]);
    log_set_level(&usblgr, levels[2]);
    if (levels[1] == LOG_LEVEL_DEBUG) {
        init_logger(&fdchanlgr, format, LOG_LEVEL_DEBUG);
        evt_set_logger(nullptr, &fdchanlgr);
        ssl_set_logger(&fdchanlgr);
    }
    return 0;
}

void print_banner()
{
    // __DATE__ is "Mmm dd yyyy" with the day padded by a space.
    static const char build_date[] = __DATE__;
    char month[4] = {};
    int day = 0, year = 0;
    std::sscanf(build_date, "%3s %d %d", month, &day, &year);
    std::fprintf(stderr, "%s version: %s\n", MVTESSARD_PRODUCT, MVTESSARD_VERSION);
    std::fprintf(stderr, "Build time: %s %d %d %s\n\n", month, day, year, __TIME__);
    std::fputs("This software uses the libusb 1.0 library.\n"
               "The components of libusb are distributed under the terms of the GNU\n"
               "General Public License (GPL) and the GNU Lesser General Public License\n"
               "(LGPL). Updated versions of libusb and its source code can be obtained\n"
               "from the libusb project's home page: https://libusb.info\n"
               "\n",
               stderr);
}

// The lock file lies in a directory every user can write. Only a regular
// file owned by the daemon's own user (root) is trusted; anything else at the
// path (another user's file, a link, a directory, a socket) is moved away and
// replaced, so that no local user can keep the daemon from starting.
bool lock_trusted(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Whether path still names the file open on fd.
bool lock_names(const char *path, int fd)
{
    struct stat a, b;
    return lstat(path, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Locks the whole file for this open file description (not for the
// process): the lock then survives the fork of -d and is held for as long
// as the descriptor stays open. It conflicts with a record lock (lockf) that
// another program takes on the file.
bool lock_whole_file(int fd)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Creates the lock file, locked, and publishes it only when nothing is at the
// path (link() is exclusive). The descriptor; -2 when something appeared at
// the path meanwhile; -1 after a message.
int create_lock(const char *path)
{
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "Unable to create lock file %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0644 & ~mask);
    int res = lock_whole_file(fd) ? link(tmp.c_str(), path) : -1;
    const int err = errno;
    unlink(tmp.c_str());
    if (res == 0)
        return fd;
    close(fd);
    if (err == EEXIST)
        return -2;
    std::fprintf(stderr, "Unable to create lock file %s: %s\n", path, std::strerror(err));
    return -1;
}

// Moves an untrusted entry away from the lock path (into a fresh directory
// of our own). A trusted file that another daemon published meanwhile is put
// back. false when nothing could be moved.
bool move_lock_aside(const char *path)
{
    std::string dir = std::string(path) + ".untrusted.XXXXXX";
    if (!mkdtemp(dir.data()))
        return false;
    const std::string moved = dir + "/lock";
    if (rename(path, moved.c_str()) != 0) {
        const int err = errno;
        rmdir(dir.c_str());
        errno = err;
        return err == ENOENT;
    }
    struct stat st = {};
    const bool found = lstat(moved.c_str(), &st) == 0;
    const bool is_dir = found && S_ISDIR(st.st_mode);
    if (found && !is_dir && lock_trusted(st))
        link(moved.c_str(), path); // fails when yet another file is there
    if (!is_dir) {
        unlink(moved.c_str());
        rmdir(dir.c_str());
    }
    return true;
}

// Opens and locks "/tmp/mvtessard.lock". The descriptor, or -1 after the
// message has been printed.
int check_lock()
{
    char path[PATH_MAX];
    int res = std::snprintf(path, sizeof path, "/tmp/%s.lock", DAEMON_NAME);
    RT_CHECK(res > 0);
    RT_CHECK(res < PATH_MAX);

    // Never follow a link planted at the lock path; never block on a FIFO.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 10; attempt++) {
        int fd = open(path, flags);
        if (fd < 0 && errno == ENOENT) {
            fd = create_lock(path);
            if (fd >= 0 || fd == -1)
                return fd;
            continue;
        }
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && lock_trusted(st)) {
            if (!lock_whole_file(fd)) {
                close(fd);
                std::fputs("Only one program instance is allowed!\n", stderr);
                return -1;
            }
            if (lock_names(path, fd))
                return fd;
            close(fd); // replaced meanwhile: try the new one
            continue;
        }
        if (fd >= 0)
            close(fd);
        std::fprintf(stderr, "Lock file %s is not a regular file of this user; replacing it.\n",
                     path);
        if (!move_lock_aside(path)) {
            std::fprintf(stderr, "Unable to replace lock file %s: %s\n", path,
                         std::strerror(errno));
            return -1;
        }
    }
    std::fprintf(stderr, "Unable to take lock file %s\n", path);
    return -1;
}

// Points a standard descriptor at /dev/null, so that a socket opened later
// can never take its number and receive stray output.
void redirect_to_null(int target)
{
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        close(target);
        return;
    }
    if (fd != target) {
        dup2(fd, target); // dup2 clears FD_CLOEXEC on the target
        close(fd);
    } else {
        fcntl(fd, F_SETFD, 0);
    }
}

} // namespace

void on_signal(int)
{
    running = 0;
}

// ---------------------------------------------------------------------------
// Run phase.

namespace {

evt *devusb_counter_evt = nullptr;
unsigned counter_updates = 0; // count updates taken in so far

// Logs a set-up failure on the general logger and ends the process.
#define RUN_FATAL(...)                                                        \
    do {                                                                      \
        log_error(&logger, __VA_ARGS__);                                      \
        std::exit(1);                                                         \
    } while (0)

// A wake-up pipe. The write end is non-blocking: a device thread must never
// block on it while it holds a lock.
int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until every device thread has reported its end on fd_devusb_cnt, at
// most DEVICE_THREAD_STOP_LIMIT_S. true when none is left.
bool wait_for_device_threads()
{
    // Take in every count already written (a thread started just before the
    // stop may not have been counted yet), so the wait starts from the
    // latest value.
    for (int i = 0; i < 10000; i++) {
        unsigned before = counter_updates;
        struct timeval zero = {0, 0};
        evt_dispatch_timeout(devusb_counter_evt, &zero);
        if (counter_updates == before)
            break;
    }
    log_debug(&logger, "waiting for %u device threads", device_thread_count);
    const int64_t deadline = monotonic_ms() + DEVICE_THREAD_STOP_LIMIT_S * 1000;
    while (device_thread_count != 0) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            log_error(&logger, "%u device threads did not end within %d s; leaving without them",
                      device_thread_count, DEVICE_THREAD_STOP_LIMIT_S);
            return false;
        }
        struct timeval tv = {time_t(left / 1000), suseconds_t((left % 1000) * 1000)};
        evt_dispatch_timeout(devusb_counter_evt, &tv);
    }
    return true;
}

// The usbfs device list file as a hot-plug source. poll() reports a plain
// file readable at all times, so the file is not watched by the loop: once a
// period its content is read again and compared with the last one, and a
// change counts as one hot-plug notification.
constexpr timeval USBFS_POLL_PERIOD = {1, 0};
constexpr size_t USBFS_MAX_SIZE = 1 << 20;

struct usbfs_source {
    int fd = -1;
    int timer = -1;
    std::string content;
};

usbfs_source usbfs;

// The whole file from its start (at most USBFS_MAX_SIZE bytes).
std::string usbfs_read(int fd)
{
    std::string text;
    char buf[4096];
    while (text.size() < USBFS_MAX_SIZE) {
        ssize_t n = pread(fd, buf, sizeof buf, off_t(text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    return text;
}

void usbfs_poll_cb(int, void *)
{
    usbfs.timer = -1;
    std::string now = usbfs_read(usbfs.fd);
    if (now != usbfs.content) {
        usbfs.content = std::move(now);
        log_debug(&usblgr, "usbfs device list changed");
        devmgr_hotplug_cb(evt_instance(nullptr), usbfs.fd, EVT_EVENT_READ, nullptr);
    }
    usbfs.timer = deferred_run(usbfs_poll_cb, USBFS_POLL_PERIOD, nullptr);
    if (usbfs.timer == -1)
        log_error(&usblgr, "unable to set timer");
}

// Opens the usbfs device list file and starts watching it. false when the
// file cannot be opened.
bool usbfs_open()
{
    usbfs.fd = open("/proc/bus/usb/devices", O_RDONLY | O_CLOEXEC);
    if (usbfs.fd < 0)
        return false;
    usbfs.content = usbfs_read(usbfs.fd);
    usbfs.timer = deferred_run(usbfs_poll_cb, USBFS_POLL_PERIOD, nullptr);
    if (usbfs.timer == -1)
        log_error(&usblgr, "unable to set timer");
    return true;
}

void usbfs_close()
{
    if (usbfs.timer != -1)
        deferred_cancel(usbfs.timer);
    usbfs.timer = -1;
    if (usbfs.fd >= 0)
        close(usbfs.fd);
    usbfs.fd = -1;
    usbfs.content.clear();
}

// Whether a thread of this process is ending or gone. pthread_join returns
// once the thread has let go of the address space, but the kernel lists it
// under /proc/self/task until it has finished exiting, which on a busy
// machine can be a moment later; by then it carries the exiting flag.
bool thread_exiting(const char *tid)
{
    std::string path = std::string("/proc/self/task/") + tid + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return true;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags ..."; comm may
    // hold spaces and parentheses, so start after the last ')'.
    const char *p = std::strrchr(buf, ')');
    unsigned long flags = 0;
    if (!p || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1)
        return false;
    const unsigned long PF_EXITING_FLAG = 0x4;
    return flags & PF_EXITING_FLAG;
}

// Threads of this process still running (the main thread included); -1
// when unknown.
int count_threads()
{
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.' && !thread_exiting(e->d_name))
            n++;
    closedir(dir);
    return n;
}

// Descriptors open in this process, ascending.
std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return fds;
    const int own = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// For a socket: its family, and a UNIX socket's own name ("@" for an
// abstract one); "" for anything else.
std::string describe_socket(int fd)
{
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0)
        return "";
    switch (domain) {
    case AF_INET:
        return " inet";
    case AF_INET6:
        return " inet6";
    case AF_NETLINK:
        return " netlink";
    case AF_UNIX: {
        sockaddr_un a = {};
        socklen_t alen = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0 ||
            alen <= offsetof(sockaddr_un, sun_path))
            return " unix";
        size_t n = alen - offsetof(sockaddr_un, sun_path);
        if (a.sun_path[0] == '\0')
            return " unix @" + std::string(a.sun_path + 1, n - 1);
        return " unix " + std::string(a.sun_path, strnlen(a.sun_path, n));
    }
    default:
        return " family " + std::to_string(domain);
    }
}

// Logs the descriptors that are open now but were not in `before`.
void log_descriptors_left(const std::vector<int> &before)
{
    std::string left;
    for (int fd : open_descriptors()) {
        if (std::binary_search(before.begin(), before.end(), fd))
            continue;
        char link[64], target[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        left += " " + std::to_string(fd) + " (" + target + describe_socket(fd) + ")";
    }
    log_debug(&logger, "descriptors left:%s", left.empty() ? " none" : left.c_str());
}

} // namespace

void devusb_counter_cb(evt *, int fd, unsigned, void *)
{
    uint8_t buf[4];
    ssize_t n;
    do
        n = read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof buf)) {
        log_error(&logger, "unable to read the device thread count: %zd, errno=%d", n, errno);
        return;
    }
    std::memcpy(&device_thread_count, buf, sizeof buf);
    counter_updates++;
    // Threads counted out so far are ending: join them, so none is left
    // behind once the count is 0.
    dev_join_finished_threads();
    log_debug(&logger, "%u devices available", device_thread_count);
}

int run(void)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);

    if (evthread_use_pthreads() != 0)
        RUN_FATAL("failed to initialize event threads");
    srv_libevent_logging();
    // Every open device takes several descriptors (its node, its event loop).
    if (int e = srv_raise_descriptor_limit(); e != 0)
        log_warning(&logger, "unable to raise the open descriptor limit: %s", std::strerror(-e));
    conf_limits_load();
    int usb_init;
    {
        // libusb starts threads of its own here: keep the stop signals off them.
        srv_stop_signals_blocked blocked;
        usb_init = libusb_init(nullptr);
    }
    if (usb_init != 0)
        RUN_FATAL("failed to initialize libusb-1.0 library");

    if (srv_pipe_open(fd_devusb_cnt) != 0)
        RUN_FATAL("unable to create a pipe");
    devusb_counter_evt = evt_create();
    if (!devusb_counter_evt)
        RUN_FATAL("unable to create an event");
    evt_add(devusb_counter_evt, fd_devusb_cnt[0], EVT_EVENT_READ, devusb_counter_cb, nullptr);
    // The main loop watches the count as well, in its own wait: the private
    // instance serves the shutdown's wait for the device threads.
    evt_add(nullptr, fd_devusb_cnt[0], EVT_EVENT_READ, devusb_counter_cb, nullptr);

    if (srv_pipe_open(fd_device_list) != 0)
        RUN_FATAL("unable to create a pipe");
    evt_add(nullptr, fd_device_list[0], EVT_EVENT_READ, devmgr_get_device_list_cb, nullptr);
    if (srv_pipe_open(fd_device_ready) != 0)
        RUN_FATAL("unable to create a pipe");
    evt_add(nullptr, fd_device_ready[0], EVT_EVENT_READ, device_ready_cb, nullptr);
    if (srv_pipe_open(fd_urb_completed) != 0)
        RUN_FATAL("unable to create a pipe");
    evt_add(nullptr, fd_urb_completed[0], EVT_EVENT_READ, net_handle_completed_urbs_cb, nullptr);

    int hotplug_fd = -1;
    if (hotplug_notifiers & HOTPLUG_UDEV) {
        log_info(&usblgr, "using libudev for hotplug notifications");
        hotplug_fd = udev_open();
        if (hotplug_fd < 0)
            hotplug_fd = -1;
    }
    bool by_usbfs = false;
    if (hotplug_fd < 0 && (hotplug_notifiers & HOTPLUG_USBFS)) {
        log_info(&usblgr, "using usbfs for hotplug notifications");
        by_usbfs = usbfs_open();
        if (by_usbfs)
            hotplug_fd = usbfs.fd;
    }
    if (hotplug_fd >= 0) {
        // The usbfs file is polled by usbfs_poll_cb instead.
        if (!by_usbfs)
            evt_add(nullptr, hotplug_fd, EVT_EVENT_READ, devmgr_hotplug_cb, nullptr);
    } else if (hotplug_notifiers & HOTPLUG_RESCAN) {
        log_info(&logger, "hotplug without notifications");
        devmgr_rescan_by_tmr();
    } else if (hotplug_notifiers & (HOTPLUG_UDEV | HOTPLUG_USBFS)) {
        // The source asked for is missing here: new devices must still be
        // found.
        log_warning(&logger, "no hotplug notifications available, falling back to a periodic rescan");
        devmgr_rescan_by_tmr();
    } else {
        log_warning(&logger, "no hotplug detection");
    }

    log_debug(&logger, "%s is running at port %d", MVTESSARD_PRODUCT, server_port);

    const int listen_fd = net_listen_tcp(nullptr, uint16_t(server_port), net_accept_cb);
    if (listen_fd < 0)
        RUN_FATAL("failed to create listening socket");

    int res = ui_init();
    if (res == -EADDRINUSE)
        RUN_FATAL("probably the daemon is already running");
    if (res != 0)
        std::exit(1);

    if (lusb_run() != 0)
        RUN_FATAL("unable to create usb thread");

    devices_rescan();

    discovery_state discovery;
    discovery_state_init(&discovery);
    if (discovery_enabled) {
        discovery.timer = deferred_run(send_discovery_pkt, {0, 0}, &discovery);
        if (discovery.timer == -1)
            log_error(&logger, "failed to set deferred discovery message");
    }

    log_debug(&logger, "entering the main loop");
    while (running) {
        struct timeval wait = {0, 300000}, next;
        if (deferred_next_timeout(&next) == 1 && timercmp(&next, &wait, <))
            wait = next;
        evt_dispatch_timeout(nullptr, &wait);
        deferred_dispatch();
        close_dead_clients();
    }

    log_info(&logger, "stopping");
    log_debug(&logger, "closing client connections");
    net_close_all();
    log_debug(&logger, "stopping the device manager");
    devmgr_stop();
    evt_del(nullptr, fd_devusb_cnt[0], EVT_EVENT_READ);
    log_debug(&logger, "unsharing all devices");
    unshare_all_devices();
    log_debug(&logger, "releasing all devices");
    devices_free_all();
    bool threads_done = wait_for_device_threads();
    log_debug(&logger, "stopping the libusb event thread");
    lusb_stop();
    log_debug(&logger, "closing the discovery socket");
    discovery_close(&discovery);
    log_debug(&logger, "closing the control socket");
    ui_deinit();
    log_debug(&logger, "ending the imports and exports of front ends' users");
    as_user_shutdown();
    if (!threads_done) {
        // A device thread may still be inside libusb or libudev: keep both.
        log_debug(&logger, "stopped with device threads left");
        return 1;
    }
    if (hotplug_fd >= 0) {
        if (by_usbfs) {
            log_debug(&logger, "closing the usbfs device list");
            usbfs_close();
        } else {
            evt_del(nullptr, hotplug_fd, EVT_EVENT_READ);
        }
        log_debug(&logger, "releasing libudev");
        udev_close();
    }
    log_debug(&logger, "releasing libusb");
    libusb_exit(nullptr);

    // Every writer of the wake-up pipes has ended: release the pipes, the
    // count watcher and the TCP listener.
    log_debug(&logger, "closing the listening socket and the wake-up pipes");
    evt_del(nullptr, listen_fd, EVT_EVENT_READ);
    close(listen_fd);
    evt_del(nullptr, fd_device_list[0], EVT_EVENT_READ);
    evt_del(nullptr, fd_device_ready[0], EVT_EVENT_READ);
    evt_del(nullptr, fd_urb_completed[0], EVT_EVENT_READ);
    evt_destroy(devusb_counter_evt);
    devusb_counter_evt = nullptr;
    srv_pipes_close();
    log_debug(&logger, "stopped, %d threads left", count_threads());
    return 0;
}

int main(int argc, char **argv)
{
    // What the process was started with, so that shutdown can tell what it
    // failed to release.
    const std::vector<int> inherited_fds = open_descriptors();
    const char *prog = argc > 0 && argv[0] ? argv[0] : DAEMON_NAME;
    const char *levels_arg = nullptr;
    const char *conf_file = nullptr;   // -V and -i
    const char *export_file = nullptr; // -e
    bool detach = false, verify = false, import = false, do_export = false;

    ping_interval = -1;
    ping_timeout = -1;

    int opt;
    // '+': stop at the first argument that is not an option (POSIX).
    while ((opt = getopt(argc, argv, "+dp:P:V:i:e:Bs:KMt:n:v:h")) != -1) {
        switch (opt) {
        case 'd':
            detach = true;
            break;
        case 'p':
            parse_port(optarg);
            break;
        case 'P': {
            if (!*optarg) {
                std::fputs("Server password cannot be empty.\n", stderr);
                fail_with_usage(prog);
            }
            // Keep a copy and wipe the argument, so the password does not
            // stay readable in the process's command line.
            char *copy = strdup(optarg);
            if (!copy)
                fail("Out of memory.\n");
            std::free(server_password);
            server_password = copy;
            std::memset(optarg, 0, std::strlen(optarg));
            break;
        }
        case 'V':
        case 'i':
        case 'e':
            if (opt == 'V' && import)
                fail("Either 'Verify' or 'Import' configuration file is allowed.\n");
            if (opt == 'V' && do_export)
                fail("Either 'Verify' or 'Export' configuration file is allowed.\n");
            if (opt == 'i' && verify)
                fail("Either 'Verify' or 'Import' configuration file is allowed.\n");
            if (opt == 'e' && verify)
                fail("Either 'Verify' or 'Export' configuration file is allowed.\n");
            if (!*optarg) {
                std::fputs("Configuration file name cannot be empty.\n", stderr);
                fail_with_usage(prog);
            }
            if (opt == 'e') {
                do_export = true;
                export_file = optarg;
            } else {
                (opt == 'V' ? verify : import) = true;
                conf_file = optarg;
            }
            break;
        case 'B':
            discovery_enabled = 0;
            break;
        case 's':
            parse_ssl(optarg, prog);
            break;
        case 'K':
            autoshare_keyboard = 1;
            break;
        case 'M':
            autoshare_mouse = 1;
            break;
        case 't':
            parse_keepalive(optarg, prog);
            break;
        case 'n':
            parse_hotplug(optarg);
            break;
        case 'v':
            levels_arg = optarg;
            break;
        case 'h':
            usage(prog);
            return 0;
        default:
            // getopt has reported the unknown option or the missing argument.
            fail_with_usage(prog);
        }
    }
    if (optind < argc) {
        std::printf("Unknown argument: %s\n\n", argv[optind]);
        return 1;
    }

    if (verify) {
        setup_logging("debug", "%m%n");
        // The exit status agrees with the verdict: 0 ("Syntax OK") when the
        // file would import, its warnings printed all the same.
        return conftest(conf_file) == 0 ? 0 : 1;
    }

    if (geteuid() != 0) {
        std::puts("The program requires root permissions!");
        return 1;
    }

    if (detach)
        levels_arg = "none";
    if (setup_logging(levels_arg, LOG_FORMAT) != 0) {
        std::printf("Invalid log level: %s\n\n", levels_arg);
        usage(prog);
        return 1;
    }
    log_debug(&logger, "%s pid %d", DAEMON_NAME, int(getpid()));
    log_debug(&logger,
              "port %d, keep-alive timeout %d, interval %d, discovery %s, hotplug 0x%x, "
              "autoshare keyboard %d, mouse %d, password %s",
              server_port, ping_timeout, ping_interval, discovery_enabled ? "on" : "off",
              unsigned(hotplug_notifiers), autoshare_keyboard, autoshare_mouse,
              server_password ? "set" : "none");

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the signal must interrupt the wait
    // SIGHUP and SIGQUIT stop the daemon in the same order as SIGTERM.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);

    print_banner();

    struct stat st;
    if (stat(ssl_user_key, &st) != 0)
        ssl_user_key[0] = '\0';
    if (stat(ssl_user_cert, &st) != 0)
        ssl_user_cert[0] = '\0';
    if (ssl_user_key[0] && ssl_user_cert[0])
        std::fprintf(stderr, "SSL support enabled.\nSSL key: '%s'\nSSL certificate: '%s'\n\n",
                     ssl_user_key, ssl_user_cert);
    else
        std::fputs("There is no SSL key or certificate.\n\n", stderr);

    if (open_ssl_lib() != 0) {
        std::fputs("\nUnable to find libssl!\n", stderr);
        return 1;
    }
    if (open_crypto_lib() != 0) {
        std::fputs("\nUnable to find libcrypto!\n", stderr);
        return 1;
    }

    // The instance lock comes before the settings are read or written: an
    // import or export while another daemon runs would change that daemon's
    // settings under it (or export what it no longer enforces).
    int lock_fd = check_lock();
    if (lock_fd < 0)
        return 1;

    conf_init();
    // Export first: with -e and -i the exported file holds the settings from
    // before the import.
    if (do_export && conf_save(export_file) != 0) {
        for (const std::string &d : conf_diagnostics())
            std::fprintf(stderr, "%s\n", d.c_str());
        std::fputs("\nCan't export configuration!\n\n", stderr);
        return 1;
    }
    if (import) {
        int res = conf_update(conf_file);
        if (res == -2) {
            std::fputs("\nConfiguration file not found!\n\n", stderr);
            return 1;
        }
        if (res != 0) {
            // The file's own lines first, as -V shows them.
            for (const std::string &d : conf_diagnostics())
                std::fprintf(stderr, "%s\n", d.c_str());
            std::fputs("\nCan't import configuration file!\n\n", stderr);
            return 1;
        }
    }

    if (detach) {
        if (daemon(0, 1) != 0) {
            std::fprintf(stderr, "Failed to daemonize: %d\n", errno);
            return 1;
        }
        redirect_to_null(STDIN_FILENO);
        redirect_to_null(STDOUT_FILENO);
    }

    if (detach) {
        std::fputs("Forking to background...\n", stderr);
        std::fflush(stderr);
        redirect_to_null(STDERR_FILENO);
    }

    unsigned long version = SSLeay();
    if (version != 0)
        log_info(&logger, "SSL version 0x%08lx", version);

    fdchan_io_ssl_init();
    int res = run();
    fdchan_io_ssl_deinit();
    close(lock_fd);
    if (res != 0) {
        // Device threads are still alive: leave without running global
        // destructors and library clean-up underneath them.
        std::fflush(nullptr);
        _exit(1);
    }
    std::free(server_password);
    server_password = nullptr;
    log_descriptors_left(inherited_fds);
    return 0;
}
