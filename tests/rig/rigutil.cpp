// rigutil: small network probes run inside test hosts by the rig's tests.
//   rigutil udp-recv PORT SECONDS        prints the first datagram received ("got FROM TEXT")
//   rigutil udp-send ADDR PORT TEXT      sends one datagram (broadcast allowed)
//   rigutil abstract-bind NAME SECONDS   binds abstract UNIX socket @NAME, prints "bound", holds it
//   rigutil udp-echo PORT SECONDS        sends every datagram back to its sender for SECONDS
//   rigutil udp-burst ADDR PORT COUNT    sends COUNT numbered datagrams at once to an echo and
//                                        reads what comes back within 2 s after them: prints
//                                        "sent N got M order ok|bad rtt_min_ms A rtt_max_ms B"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int udp_recv(int port, int seconds)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        perror("bind");
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) {
        fprintf(stderr, "rigutil: nothing received\n");
        return 1;
    }
    char buf[512];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 0) return 1;
    buf[n] = 0;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    printf("got %s %s\n", addr, buf);
    return 0;
}

int udp_send(const char *addr, int port, const char *text)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        fprintf(stderr, "rigutil: bad address %s\n", addr);
        return 2;
    }
    if (sendto(s, text, strlen(text), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        perror("sendto");
        return 1;
    }
    printf("sent\n");
    return 0;
}

int abstract_bind(const char *name, int seconds)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    size_t len = strlen(name);
    if (len + 1 > sizeof sa.sun_path) return 2;
    memcpy(sa.sun_path + 1, name, len);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + len)) < 0) {
        perror("bind");
        return 1;
    }
    listen(s, 1);
    printf("bound\n");
    fflush(stdout);
    sleep(unsigned(seconds));
    return 0;
}

int udp_socket(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // Room for a whole burst, so that what a slow reader would miss is not
    // counted as lost on the link.
    const int room = 8 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        perror("bind");
        return -1;
    }
    return s;
}

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int udp_echo(int port, int seconds)
{
    const int s = udp_socket(port);
    if (s < 0) return 1;
    printf("listening\n");
    const int64_t end = now_ns() + int64_t(seconds) * 1000000000;
    for (int64_t now = now_ns(); now < end; now = now_ns()) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, int((end - now) / 1000000) + 1) <= 0) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n > 0) sendto(s, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
    }
    return 0;
}

// Each datagram: its number and the time it was sent (this host's clock,
// which also reads its echo).
int udp_burst(const char *addr, int port, int count)
{
    const int s = udp_socket(0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (s < 0 || inet_pton(AF_INET, addr, &sa.sin_addr) != 1 || count <= 0) return 2;
    for (int i = 0; i < count; i++) {
        int64_t msg[2] = {i, now_ns()};
        if (sendto(s, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
            perror("sendto");
            return 1;
        }
    }
    int got = 0;
    int64_t last = -1, rtt_min = INT64_MAX, rtt_max = 0;
    bool order = true;
    const int64_t end = now_ns() + 2000000000;
    for (int64_t now = now_ns(); now < end && got < count; now = now_ns()) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, int((end - now) / 1000000) + 1) <= 0) continue;
        int64_t msg[2];
        if (recv(s, msg, sizeof msg, 0) != ssize_t(sizeof msg)) continue;
        const int64_t rtt = now_ns() - msg[1];
        rtt_min = std::min(rtt_min, rtt);
        rtt_max = std::max(rtt_max, rtt);
        order = order && msg[0] > last;
        last = msg[0];
        got++;
    }
    printf("sent %d got %d order %s rtt_min_ms %.1f rtt_max_ms %.1f\n", count, got, order ? "ok" : "bad",
           got ? double(rtt_min) / 1e6 : -1.0, got ? double(rtt_max) / 1e6 : -1.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string c = argc > 1 ? argv[1] : "";
    if (c == "udp-recv" && argc == 4) return udp_recv(atoi(argv[2]), atoi(argv[3]));
    if (c == "udp-send" && argc == 5) return udp_send(argv[2], atoi(argv[3]), argv[4]);
    if (c == "abstract-bind" && argc == 4) return abstract_bind(argv[2], atoi(argv[3]));
    if (c == "udp-echo" && argc == 4) return udp_echo(atoi(argv[2]), atoi(argv[3]));
    if (c == "udp-burst" && argc == 5) return udp_burst(argv[2], atoi(argv[3]), atoi(argv[4]));
    fprintf(stderr, "usage: rigutil udp-recv PORT SEC | udp-send ADDR PORT TEXT | abstract-bind NAME SEC | "
                    "udp-echo PORT SEC | udp-burst ADDR PORT COUNT\n");
    return 2;
}
