// Device scripts: the program an administrator names in a device's rule,
// started with "plug" once the controller has addressed the device on its
// virtual port and with "unplug" when it leaves, optionally as another user.
// The daemon never waits for it: the child reaper collects it.
#include "client/dev.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/mvsrv.h"
#include "client/server.h"

namespace {

constexpr const char DEFAULT_PATH[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Standard streams on /dev/null, every other descriptor closed.
void detach_descriptors()
{
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd < 3; fd++)
            if (null != fd)
                dup2(null, fd);
        if (null > 2)
            close(null);
    }
    if (close_range(3, ~0u, 0) != 0) {
        const long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (max > 0 ? max : 1024); fd++)
            close(int(fd));
    }
}

// Executes the script without a shell: a path with a slash as it is, a bare
// name through PATH. Returns only on failure, with errno set.
void exec_script(const char *path, char *const argv[])
{
    if (strchr(path, '/')) {
        execv(path, argv);
        return;
    }
    const char *search = getenv("PATH");
    if (!search || !*search)
        search = DEFAULT_PATH;
    int err = ENOENT;
    for (const char *p = search;;) {
        const char *end = strchrnul(p, ':');
        char candidate[8192];
        const int dir_len = int(end - p);
        const int n = dir_len ? snprintf(candidate, sizeof candidate, "%.*s/%s", dir_len, p, path)
                              : snprintf(candidate, sizeof candidate, "./%s", path);
        if (n > 0 && size_t(n) < sizeof candidate)
            execv(candidate, argv);
        else
            errno = ENAMETOOLONG;
        if (errno != ENOENT && errno != ENOTDIR)
            err = errno;
        if (!*end)
            break;
        p = end + 1;
    }
    errno = err;
}

// The child's side: never returns.
[[noreturn]] void run_child(log_ctx *log, const char *user, const char *path, char *const argv[])
{
    if (user[0]) {
        errno = 0;
        const passwd *pw = getpwnam(user);
        if (!pw) {
            const int err = errno;
            if (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM)
                log_error(log, "unable to run script: user '%s' not found", user);
            else
                log_error(log, "unable to run script: user '%s': %i", user, -err);
            _exit(127);
        }
        const uid_t uid = pw->pw_uid;
        const gid_t gid = pw->pw_gid;
        // The user's own groups, none of the daemon's.
        if (initgroups(user, gid) != 0 || setgid(gid) != 0) {
            log_error(log, "unable to set group '%s': %i", user, -errno);
            _exit(127);
        }
        if (setuid(uid) != 0) {
            log_error(log, "unable to set user '%s': %i", user, -errno);
            _exit(127);
        }
    }
    // The log writers may still hold descriptors: what is said after this
    // point goes where they write, if anywhere.
    detach_descriptors();
    exec_script(path, argv);
    const int err = errno;
    log_error(log, "unable to run script: %i: %s", -err, strerror(err));
    _exit(127);
}

} // namespace

void dev_run_script(mvsrv_device *device, int plug)
{
    if (!device->script_path[0])
        return;
    mvsrv_server *server = device->server;
    if (!server || !server->ctx)
        return;
    log_ctx *log = &server->ctx->logger;
    const char *what = plug ? "plug" : "unplug";
    const char *user = device->script_user;
    log_info(log, "%s%s%s %s %i %i %i", user, user[0] ? ":" : "", device->script_path, what, int(device->busnum),
             int(device->devnum), int(device->port));
    char bus[16], dev[16], port[16];
    snprintf(bus, sizeof bus, "%u", device->busnum);
    snprintf(dev, sizeof dev, "%u", device->devnum);
    snprintf(port, sizeof port, "%u", device->port);
    char plug_word[8];
    snprintf(plug_word, sizeof plug_word, "%s", what);
    char *const argv[] = {device->script_path, plug_word, bus, dev, port, nullptr};
    const pid_t pid = fork();
    if (pid < 0) {
        log_error(log, "unable to fork: %i", -errno);
        return;
    }
    if (pid == 0)
        run_child(log, user, device->script_path, argv);
    log_debug(log, "script pid %i", int(pid));
}
