// Test helper: a front end on the daemon's control socket (abstract name
// "mvtessarui").
//   daemon_ui_peer reset COUNT   connects and at once closes, COUNT times,
//                                so the daemon writes to peers that are gone
//   daemon_ui_peer hello         connects, prints "hello <hex>" with the
//                                first 8 bytes, sends a device list request
//                                with tag 1 and prints "reply <tag>
//                                <status>" of its response (each wait at
//                                most 3 s)
// Exit status 0 on success, 1 on a failed check, 2 on a usage error.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char NAME[] = "mvtessarui";

int connect_ui()
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, NAME, sizeof NAME - 1);
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + sizeof NAME - 1);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        std::perror("connect");
        close(s);
        return -1;
    }
    return s;
}

// Reads into buf until it holds want bytes, EOF or 3 s pass. Bytes read.
size_t read_some(int s, unsigned char *buf, size_t want)
{
    size_t got = 0;
    while (got < want) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1)
            break;
        ssize_t n = read(s, buf + got, want - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    return got;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "reset") == 0) {
        int count = std::atoi(argv[2]);
        for (int i = 0; i < count && i < 1000; i++) {
            int s = connect_ui();
            if (s < 0)
                return 1;
            close(s);
        }
        std::printf("closed %d\n", count);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "hello") == 0) {
        int s = connect_ui();
        if (s < 0)
            return 1;
        unsigned char buf[8];
        size_t n = read_some(s, buf, sizeof buf);
        std::printf("hello ");
        for (size_t i = 0; i < n; i++)
            std::printf("%02x", buf[i]);
        std::printf("\n");
        // Header {command 1 (list), tag 1, size 0}, host byte order.
        const uint32_t req[3] = {1, 1, 0};
        if (write(s, req, sizeof req) != ssize_t(sizeof req)) {
            close(s);
            return 1;
        }
        unsigned char resp[13];
        size_t got = read_some(s, resp, sizeof resp);
        if (got == sizeof resp) {
            uint32_t tag;
            std::memcpy(&tag, resp + 4, 4);
            std::printf("reply %u %u\n", tag, resp[12]);
        }
        close(s);
        return n == sizeof buf && got == sizeof resp ? 0 : 1;
    }
    std::fprintf(stderr, "usage: %s reset COUNT | hello\n", argv[0]);
    return 2;
}
