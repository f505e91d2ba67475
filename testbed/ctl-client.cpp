/*
 * Sends one command line over a UNIX stream socket and relays the reply. ctl_main joins the words
 * after the socket path into that line and hands it to ctl_send. ctl_send connects, writes the
 * line with a newline, then reads reply lines and prints each one on stdout. It stops at "ok" (0)
 * or at a line starting with "error" (1, on stderr); any socket failure or early close gives 2.
 */
#include "testbed/ctl-client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testbed {

int ctl_send(const char *prog, const char *path, const std::string &line)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL in sun_path; a longer one returns 2 without a
    // message.
    if (strlen(path) >= sizeof sa.sun_path)
        return 2;
    strcpy(sa.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        fprintf(stderr, "%s: cannot reach %s: %s\n", prog, path, strerror(errno));
        return 2;
    }
    // Each read blocks at most 660 s; a timed-out read fails with an errno other than EINTR, so
    // the loop below returns 2.
    timeval tv{660, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string out = line + "\n";
    for (size_t off = 0; off < out.size();) {
        ssize_t n = write(fd, out.data() + off, out.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 2;
        off += size_t(n);
    }
    std::string buf;
    while (true) {
        size_t nl;
        // Buffered lines are handled before reading more, so one line split over reads, or several
        // lines in one read, both work.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string l = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (l == "ok")
                return 0;
            if (l.rfind("error", 0) == 0) {
                fprintf(stderr, "%s: %s\n", prog, l.c_str());
                return 1;
            }
            printf("%s\n", l.c_str());
        }
        char tmp[4096];
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "%s: connection closed\n", prog);
            return 2;
        }
        buf.append(tmp, size_t(n));
    }
}

int ctl_main(const char *prog, int argc, char **argv, void (*usage)(FILE *))
{
    if (argc < 4) {
        usage(stderr);
        return 2;
    }
    std::string line;
    // argv[1] is the subcommand and argv[2] the path: "prog ctl /s plug 3" sends "plug 3".
    for (int i = 3; i < argc; i++)
        line += (i > 3 ? " " : "") + std::string(argv[i]);
    return ctl_send(prog, argv[2], line);
}

} // namespace testbed
