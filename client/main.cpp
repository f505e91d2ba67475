// mqtessard: the client daemon. main() reads the command line, checks the
// user, forks, takes the single-instance lock, detaches, builds the context,
// reads (or imports and exports) the settings, applies them, opens the
// control socket, tells the starting process that it runs and runs the
// event loop.
#include <event2/event.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <string>

#include "client/conf.h"
#include "client/db.h"
#include "client/mvsrv.h"
#include "client/ui.h"
#include "client/urb-cache.h"
#include "runtime/text-escape.h"

namespace {

const char DAEMON_NAME[] = "mqtessard";

void usage(const char *prog)
{
    fprintf(stderr,
            "Usage:\t%s [OPTIONS]\n"
            "Options:\n"
            "\t-D           Run client in non daemon mode (daemon is default).\n"
            "\t-i FILE      Import settings from configuration file.\n"
            "\t-e FILE      Export settings to configuration file.\n"
            "\t-C ALL[:ADDR[:SETUP]]  Bounds of calling-in servers: in all, from\n"
            "\t             one address, from one address still being set up\n"
            "\t             (default 64:8:4).\n"
            "\t-F HOST[:PORT] Forget the remembered certificate of a server\n"
            "\t             (every port of HOST without PORT) and exit.\n"
            "\t-v LEVEL     Set debug message output level.\n"
            "\t             Levels: debug, info, warning, error, none.\n"
            "\t-h           Print this help message.\n"
            "Please, see README for details.\n\n",
            prog);
}

int parse_log_level(const char *text)
{
    static const struct {
        const char *name;
        int level;
    } levels[] = {{"debug", LOG_LEVEL_DEBUG}, {"info", LOG_LEVEL_INFO}, {"warning", LOG_LEVEL_WARNING},
                  {"error", LOG_LEVEL_ERROR}, {"none", LOG_LEVEL_NONE}};
    for (const auto &l : levels)
        if (strcmp(text, l.name) == 0)
            return l.level;
    return -1;
}

// Removes a lock-file path that is not a plain file of ours (a link, a
// directory, another user's file, a file with other names), so that nobody
// can keep the daemon from starting or make it lock a file of their choice.
// 0, or -errno when it cannot be removed.
int remove_foreign_lock(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1)
        return 0;
    if ((S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path)) != 0 && errno != ENOENT)
        return -errno;
    return 0;
}

// The single-instance lock "/tmp/mqtessard.lock": the locked descriptor, or
// a negative errno (-EAGAIN or -EACCES when another instance holds it).
int check_lock()
{
    char path[64];
    snprintf(path, sizeof path, "/tmp/%s.lock", DAEMON_NAME);
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 3; attempt++) {
        if (int res = remove_foreign_lock(path); res < 0)
            return res;
        fd = open(path, flags);
        if (fd < 0 && errno == ENOENT) {
            fd = open(path, flags | O_CREAT | O_EXCL, 0644);
            if (fd >= 0)
                fchmod(fd, 0644);
        }
        if (fd < 0 && errno != ENOENT && errno != EEXIST && errno != ELOOP)
            return -errno;
    }
    if (fd < 0)
        return -EEXIST;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -EPERM;
    }
    if (lockf(fd, F_TLOCK, 0) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

// Points a standard descriptor at /dev/null, so that a socket opened later
// can never take its number and receive stray output.
void redirect_to_null(int target)
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    if (fd != target) {
        dup2(fd, target);
        close(fd);
    }
}

// The first half of detaching: forks. The starting process waits until the
// child reports through a pipe that it holds the single-instance lock and
// has started (its control socket is open), and exits with 0 then; when the
// child ends first (another instance runs, the settings cannot be read...)
// it exits with the child's status, never with 0. A lockf() lock belongs to
// one process, so the child that goes on as the daemon takes it itself, and
// nobody is told that the start succeeded before it has. Returns in the
// child the pipe's writing end for report_started(), or -errno.
int fork_and_wait()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -errno;
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        return -err;
    }
    if (pid == 0) {
        close(fds[0]);
        return fds[1];
    }
    close(fds[1]);
    char byte = 0;
    ssize_t n;
    do
        n = read(fds[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1)
        _exit(0);
    int status = 0;
    pid_t res;
    do
        res = waitpid(pid, &status, 0);
    while (res < 0 && errno == EINTR);
    _exit(res == pid && WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

// The second half, in the child that holds the lock: a session of its own,
// "/" as working directory, standard input and output on /dev/null.
// 0 or -errno.
int leave_session()
{
    if (setsid() < 0 || chdir("/") != 0)
        return -errno;
    redirect_to_null(0);
    redirect_to_null(1);
    return 0;
}

// The detached daemon has started: its waiting parent exits with 0.
void report_started(int &fd)
{
    if (fd < 0)
        return;
    const char byte = 0;
    ssize_t n;
    do
        n = write(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    fd = -1;
}

// path made absolute against the working directory ("" for none).
std::string absolute(const char *path)
{
    if (!path)
        return "";
    if (path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// -C ALL[:ADDR[:SETUP]]: one to three numbers 1..10000 separated by ":".
bool parse_call_bounds(const char *text, uint32_t out[3])
{
    const char *p = text;
    for (int i = 0; i < 3; i++) {
        char *end = nullptr;
        if (*p < '0' || *p > '9')
            return false;
        errno = 0;
        const unsigned long v = strtoul(p, &end, 10);
        if (errno || v < 1 || v > 10000)
            return false;
        out[i] = uint32_t(v);
        if (*end == 0)
            return true;
        if (*end != ':')
            return false;
        p = end + 1;
    }
    return false;
}

// -F HOST[:PORT]: the remembered certificate fingerprints of that server
// are removed from the settings database. Exit status 0 when any was.
int forget_certificate(const char *arg)
{
    std::string host = arg;
    int port = -1;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        char *end = nullptr;
        const long p = strtol(host.c_str() + colon + 1, &end, 10);
        if (colon + 1 == host.size() || *end || p < 0 || p > 65535) {
            fprintf(stderr, "Wrong port in '%s'.\n", arg);
            return 1;
        }
        port = int(p);
        host.resize(colon);
    }
    log_ctx log;
    mvsrv_log_setup(&log, " - %m%n", LOG_LEVEL_ERROR);
    log_set_writer(&log, [](int, const char *line, void *) { return fputs(line, stderr) < 0 ? -1 : 0; }, nullptr);
    db_init(&log);
    const int n = db_cert_clear(host.c_str(), port);
    log_deinit(&log);
    if (n < 0)
        return 1;
    if (n == 0) {
        fprintf(stderr, "No certificate is remembered for %s.\n", arg);
        return 1;
    }
    fprintf(stderr, "%d remembered certificate(s) of %s forgotten.\n", n, arg);
    return 0;
}

[[noreturn]] void fail_with_usage(const char *prog)
{
    usage(prog);
    exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argc > 0 && argv[0] ? argv[0] : DAEMON_NAME;
    const char *import_file = nullptr, *export_file = nullptr, *forget = nullptr;
    uint32_t call_bounds[3] = {0, 0, 0}; // 0: the default
    int opt;
    opterr = 1;
    while ((opt = getopt(argc, argv, "hDi:e:v:F:C:")) != -1) {
        switch (opt) {
        case 'D':
            daemonize = 0;
            break;
        case 'i':
        case 'e':
            if (!*optarg) {
                fputs("Configuration file name cannot be empty.\n", stderr);
                fail_with_usage(prog);
            }
            (opt == 'i' ? import_file : export_file) = optarg;
            break;
        case 'F':
            forget = optarg;
            break;
        case 'C':
            if (!parse_call_bounds(optarg, call_bounds)) {
                fprintf(stderr, "Wrong bounds of calling-in servers: '%s'.\n", optarg);
                fail_with_usage(prog);
            }
            break;
        case 'v':
            log_level_option = parse_log_level(optarg);
            if (log_level_option < 0)
                fail_with_usage(prog);
            break;
        default: // -h, an unknown option, a missing argument
            fail_with_usage(prog);
        }
    }
    if (optind < argc)
        fail_with_usage(prog);
    // Detaching changes to "/": names given relative to where the daemon was
    // started are made absolute first.
    const std::string import_path = absolute(import_file), export_path = absolute(export_file);

    if (geteuid() != 0) {
        puts("The program needs root permissions!");
        return 1;
    }

    if (forget)
        return forget_certificate(forget);

    fprintf(stderr, "\n%s version: %s\n", MVSRV_PRODUCT, MVSRV_VERSION);
    fprintf(stderr, "Build time: %s %s\n\n", __DATE__, __TIME__);

    // Another instance is found before anything is read or written and
    // before the start is reported as a success: the detached child takes
    // the lock while the starting process still waits for its word.
    int started_fd = -1;
    if (daemonize) {
        started_fd = fork_and_wait();
        if (started_fd < 0) {
            fprintf(stderr, "failed to daemonize: %d\n", -started_fd);
            return 1;
        }
    }

    const int lock_fd = check_lock();
    if (lock_fd < 0) {
        if (lock_fd == -EAGAIN || lock_fd == -EACCES)
            fputs("Only one program instance is allowed!\n", stderr);
        else
            fprintf(stderr, "Unable to use the lock file /tmp/%s.lock: %s\n", DAEMON_NAME, strerror(-lock_fd));
        return 1;
    }
    if (daemonize) {
        if (const int res = leave_session(); res < 0) {
            fprintf(stderr, "failed to daemonize: %d\n", -res);
            return 1;
        }
        fputs("Forking to background...\n", stderr);
    }

    signal(SIGPIPE, SIG_IGN);

    // Read-ahead can be switched off for diagnosis ("MQTESSARD_READ_AHEAD=off"):
    // every request then travels to the server and back.
    if (const char *ra = getenv("MQTESSARD_READ_AHEAD"); ra && strcmp(ra, "off") == 0)
        mvsrv_cache_set_enabled(false);

    static mvsrv_ctx ctx;
    if (mvsrv_init(&ctx, log_level_option >= 0 ? log_level_option : LOG_LEVEL_ERROR) != 0)
        return 1;
    if (call_bounds[0])
        ctx.cb_max_calls = call_bounds[0];
    if (call_bounds[1])
        ctx.cb_max_calls_per_addr = call_bounds[1];
    if (call_bounds[2])
        ctx.cb_max_pending_per_addr = call_bounds[2];
    auto stop = [lock_fd](int status) {
        mvsrv_deinit(&ctx);
        close(lock_fd);
        exit(status);
    };
    db_init(&ctx.logger);

    if (export_file) {
        if (db_read_all(ctx.conf) != 0) {
            fputs("Unable to read the settings database\n", stderr);
            stop(1);
        }
        conf_save_report report;
        if (conf_save(export_path.c_str(), ctx.conf, &report) != 0) {
            fprintf(stderr, "Unable to save the configuration to file '%s': %s\n", export_file,
                    rt::escape_text(report.reason).c_str());
            stop(1);
        }
        // Entries the file cannot carry: named, and the daemon goes on.
        for (const std::string &t : report.left_out) {
            fprintf(stderr, "Left out of '%s': %s\n", export_file, rt::escape_text(t).c_str());
            log_warning(&ctx.logger, "export to %s: left out %s", export_path.c_str(), t.c_str());
        }
    }
    if (import_file) {
        std::string reason;
        int res = conf_update(import_path.c_str(), ctx.conf, &reason);
        if (res == 2) {
            fprintf(stderr, "Configuration file '%s' not found\n", import_file);
            stop(1);
        }
        if (res != 0) {
            fprintf(stderr, "Unable to import the configuration from file '%s': %s\n", import_file,
                    rt::escape_text(reason).c_str());
            stop(1);
        }
        if (db_update(ctx.conf) != 0) {
            fputs("Unable to store the settings in the database\n", stderr);
            stop(1);
        }
    } else if (db_read_all(ctx.conf) != 0) {
        fputs("Unable to read the settings database\n", stderr);
        stop(1);
    }

    if (mvsrv_apply_config(&ctx) != 0 || mvsrv_ui_create(&ctx) != 0)
        stop(1);

    report_started(started_fd);
    if (daemonize)
        redirect_to_null(2);

    set_zombie_tmr(&ctx);
    log_debug(&ctx.logger, "%s pid %d: running", DAEMON_NAME, int(getpid()));
    event_base_dispatch(ctx.base);
    log_debug(&ctx.logger, "event loop ended");
    mvsrv_deinit(&ctx);
    close(lock_fd);
    return 0;
}
