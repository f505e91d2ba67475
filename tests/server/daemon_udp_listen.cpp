// Test helper: waits for one UDP datagram on a port and prints it in hex.
//   daemon_udp_listen PORT TIMEOUT_MS
// Prints "listening" once bound, then "datagram <hex>" (status 0) or
// "timeout" (status 1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT TIMEOUT_MS\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    int timeout_ms = std::atoi(argv[2]);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        std::perror("socket");
        return 2;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("bind");
        return 2;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) {
        std::printf("timeout\n");
        return 1;
    }
    unsigned char buf[2048];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n < 0) {
        std::perror("recv");
        return 2;
    }
    std::printf("datagram ");
    for (ssize_t i = 0; i < n; i++)
        std::printf("%02x", buf[i]);
    std::printf("\n");
    return 0;
}
