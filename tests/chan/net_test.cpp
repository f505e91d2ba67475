#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "chan/fdchan.h"
#include "chan/net.h"
#include "test-util.h"

namespace {

struct accepted {
    int error;
    int fd;
};
std::vector<accepted> g_accepted;
int readable_calls = 0;

void on_accept(evt *, int error, int fd)
{
    g_accepted.push_back({error, fd});
}

struct connected {
    int calls = 0;
    int error = -1;
    int fd = -1;
};

void on_connect(int error, int fd, void *arg)
{
    auto *c = static_cast<connected *>(arg);
    c->calls++;
    c->error = error;
    c->fd = fd;
}

uint16_t local_port(int fd)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A loopback port on which nothing listens (bound, then released).
uint16_t free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    const uint16_t port = local_port(s);
    close(s);
    return port;
}

// Takes every free descriptor below FD_SETSIZE (or below the process limit,
// when that is lower); the caller closes them.
std::vector<int> fill_descriptors()
{
    std::vector<int> taken;
    for (int i = 0; i < FD_SETSIZE; i++) {
        const int d = dup(0);
        if (d < 0)
            break;
        taken.push_back(d);
        if (d >= FD_SETSIZE - 1)
            break;
    }
    return taken;
}

// The first listener of the process opens the listeners' reserve
// descriptor, which stays open; open it before any test counts descriptors.
int reserve_opened()
{
    evt *e = evt_create();
    const int fd = net_listen_tcp_local(e, 0, on_accept);
    if (fd >= 0)
        close(fd);
    evt_destroy(e);
    return 0;
}

class Net : public ::testing::Test {
protected:
    evt *e = evt_create();
    chantest::captured_log log;
    int fds_before = (reserve_opened(), chantest::count_fds());
    std::string dir = chantest::make_temp_dir();

    void SetUp() override
    {
        g_accepted.clear();
        readable_calls = 0;
        evt_set_logger(e, &log.log);
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        evt_destroy(e);
        chantest::remove_tree(dir);
    }
    void close_listener(int fd)
    {
        evt_del(e, fd, EVT_EVENT_READ);
        close(fd);
    }
    void close_accepted()
    {
        for (auto &a : g_accepted)
            if (a.fd >= 0)
                close(a.fd);
        g_accepted.clear();
    }
    // Connects to the unix socket listener `name`: both ends see the
    // connection without error; both descriptors are closed again.
    void connect_unix_once(int abstract, const std::string &name)
    {
        connected c;
        ASSERT_EQ(net_connect_unix(abstract, e, name.c_str(), on_connect, &c), 0);
        ASSERT_TRUE(chantest::run_until(e, [&] { return c.calls == 1 && g_accepted.size() == 1; }));
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(g_accepted[0].error, 0);
        close(c.fd);
        close_accepted();
    }
};

TEST_F(Net, TcpListenAcceptConnectOnLoopback)
{
    const int lfd = net_listen_tcp_local(e, 0, on_accept);
    ASSERT_GE(lfd, 0);
    const std::string port = std::to_string(local_port(lfd));
    connected c;
    ASSERT_EQ(net_connect_tcp(e, "127.0.0.1", port.c_str(), on_connect, &c), 0);
    ASSERT_TRUE(chantest::run_until(e, [&] { return c.calls == 1 && g_accepted.size() == 1; }));
    EXPECT_EQ(c.error, 0);
    ASSERT_GE(c.fd, 0);
    EXPECT_EQ(g_accepted[0].error, 0);
    ASSERT_GE(g_accepted[0].fd, 0);
    EXPECT_TRUE(fcntl(g_accepted[0].fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(c.fd, F_GETFL) & O_NONBLOCK);
    // Peers are logged numerically.
    EXPECT_TRUE(log.contains("Connected peer from 127.0.0.1:")) << ::testing::PrintToString(log.lines);
    // Bytes pass both ways.
    ASSERT_EQ(write(c.fd, "hi", 2), 2);
    char buf[4];
    ASSERT_TRUE(chantest::run_until(e, [&] { return read(g_accepted[0].fd, buf, 4) == 2; }));
    close(c.fd);
    close_accepted();
    close_listener(lfd);
    EXPECT_EQ(chantest::count_fds(), fds_before);
}

TEST_F(Net, TcpPortInUseLeavesNothingOpen)
{
    const int lfd = net_listen_tcp_local(e, 0, on_accept);
    ASSERT_GE(lfd, 0);
    const uint16_t port = local_port(lfd);
    const int open_fds = chantest::count_fds();
    EXPECT_EQ(net_listen_tcp_local(e, port, on_accept), -EADDRINUSE);
    // The wildcard address conflicts with the loopback listener as well.
    EXPECT_EQ(net_listen_tcp(e, port, on_accept), -EADDRINUSE);
    EXPECT_EQ(chantest::count_fds(), open_fds);
    EXPECT_TRUE(log.contains("bind: 98"));
    close_listener(lfd);
}

TEST_F(Net, RefusedConnectReachesTheCallback)
{
    const std::string port = std::to_string(free_port());
    connected c;
    const int rc = net_connect_tcp(e, "127.0.0.1", port.c_str(), on_connect, &c);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(chantest::run_until(e, [&] { return c.calls == 1; }));
    EXPECT_EQ(c.error, ECONNREFUSED);
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(chantest::count_fds(), fds_before);
}

TEST_F(Net, FailedLookupReturnsItsCodeWithoutCallback)
{
    // An unknown service name fails in the local lookup, without any query
    // leaving the machine.
    connected c;
    const int rc = net_connect_tcp(e, "127.0.0.1", "no-such-service-name", on_connect, &c);
    EXPECT_EQ(rc, EAI_SERVICE);
    EXPECT_EQ(c.calls, 0);
    EXPECT_EQ(chantest::count_fds(), fds_before);
    EXPECT_TRUE(log.contains("getaddrinfo: "));
}

TEST_F(Net, AbstractNameLimitsAndAddressInUse)
{
    const std::string base = "chan-test-" + std::to_string(getpid()) + "-";
    const std::string name107 = base + std::string(107 - base.size(), 'a');
    const std::string name108 = name107 + "b";
    EXPECT_EQ(__net_listen_unix(1, e, name108.c_str(), 0, on_accept), -ENAMETOOLONG);
    const int lfd = __net_listen_unix(1, e, name107.c_str(), 0, on_accept);
    ASSERT_GE(lfd, 0);
    const int open_fds = chantest::count_fds();
    EXPECT_EQ(__net_listen_unix(1, e, name107.c_str(), 0, on_accept), -EADDRINUSE);
    EXPECT_EQ(chantest::count_fds(), open_fds);

    // A connect reaches the listener of the same name, the longest too.
    connected c;
    EXPECT_EQ(net_connect_unix(1, e, name108.c_str(), on_connect, &c), ENAMETOOLONG);
    EXPECT_EQ(c.calls, 0);
    ASSERT_NO_FATAL_FAILURE(connect_unix_once(1, name107));
    // A name that is a prefix of a listening one is another name.
    c = {};
    EXPECT_EQ(net_connect_unix(1, e, name107.substr(0, 100).c_str(), on_connect, &c), ECONNREFUSED);
    EXPECT_EQ(c.calls, 0);
    close_listener(lfd);
    EXPECT_EQ(chantest::count_fds(), fds_before);
}

TEST_F(Net, PathNameListenConnectModeAndLimits)
{
    const std::string path = dir + "/sock";
    // A stale file of that name is replaced.
    { FILE *f = fopen(path.c_str(), "w"); ASSERT_TRUE(f); fclose(f); }
    const int lfd = __net_listen_unix(0, e, path.c_str(), 0666, on_accept);
    ASSERT_GE(lfd, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    ASSERT_NO_FATAL_FAILURE(connect_unix_once(0, path));
    close_listener(lfd);

    // 108 bytes of path fit (no NUL counted); 109 do not.
    std::string p108 = dir + "/";
    p108 += std::string(108 - p108.size(), 'p');
    const int lfd108 = __net_listen_unix(0, e, p108.c_str(), 0600, on_accept);
    EXPECT_GE(lfd108, 0);
    if (lfd108 >= 0)
        close_listener(lfd108);
    EXPECT_EQ(__net_listen_unix(0, e, (p108 + "q").c_str(), 0600, on_accept), -ENAMETOOLONG);

    // A path in a directory that does not exist: bind fails, nothing is left.
    const int before = chantest::count_fds();
    EXPECT_EQ(__net_listen_unix(0, e, (dir + "/missing/sock").c_str(), 0600, on_accept), -ENOENT);
    EXPECT_EQ(chantest::count_fds(), before);
    // Connecting to a path where nothing listens fails at once, no callback.
    connected c;
    EXPECT_EQ(net_connect_unix(0, e, (dir + "/nobody").c_str(), on_connect, &c), ENOENT);
    EXPECT_EQ(c.calls, 0);
    EXPECT_EQ(chantest::count_fds(), fds_before);
}

// Descriptors above the range select() had (FD_SETSIZE) are served: an
// accepted connection, a new listener and a new connection all get one.
TEST_F(Net, DescriptorsBeyondSelectAreServed)
{
    chantest::fd_limit_beyond_select limit;
    if (!limit.allowed())
        GTEST_SKIP() << "descriptor limit too low";
    ASSERT_TRUE(limit.raised());

    const std::string name = "chan-test-high-" + std::to_string(getpid());
    const int lfd = __net_listen_unix(1, e, name.c_str(), 0, on_accept);
    ASSERT_GE(lfd, 0);
    connected c;
    ASSERT_EQ(net_connect_unix(1, e, name.c_str(), on_connect, &c), 0);
    ASSERT_EQ(c.calls, 1);

    // Fill every descriptor below FD_SETSIZE so accept() gets a higher one.
    const std::vector<int> filler = fill_descriptors();
    net_listen_unix_cb(e, lfd, EVT_EVENT_READ, reinterpret_cast<void *>(on_accept));
    ASSERT_EQ(g_accepted.size(), 1u);
    EXPECT_EQ(g_accepted[0].error, 0);
    EXPECT_GE(g_accepted[0].fd, FD_SETSIZE);
    // The accepted connection is watched and its data seen.
    ASSERT_EQ(write(c.fd, "x", 1), 1);
    const struct timeval tv = {0, 0};
    evt_add(e, g_accepted[0].fd, EVT_EVENT_READ,
            [](evt *, int, unsigned, void *arg) { ++*static_cast<int *>(arg); }, &readable_calls);
    for (int i = 0; i < 100 && readable_calls == 0; i++) {
        const struct timeval wait = {0, 20000};
        evt_dispatch_timeout(e, &wait);
    }
    EXPECT_EQ(readable_calls, 1);
    evt_del(e, g_accepted[0].fd, EVT_EVENT_READ);
    const int tcp = net_listen_tcp_local(e, 0, on_accept);
    EXPECT_GE(tcp, FD_SETSIZE);
    connected c2;
    EXPECT_EQ(net_connect_unix(1, e, name.c_str(), on_connect, &c2), 0);
    EXPECT_GE(c2.fd, FD_SETSIZE);
    evt_dispatch_timeout(e, &tv);
    for (int d : filler)
        close(d);
    if (tcp >= 0)
        close_listener(tcp);
    close(c2.fd);
    close(c.fd);
    close_accepted();
    close_listener(lfd);
    EXPECT_EQ(chantest::count_fds(), fds_before);
}

TEST_F(Net, OutOfDescriptorsTheListenerDoesNotSpin)
{
    const int lfd = net_listen_tcp_local(e, 0, on_accept);
    ASSERT_GE(lfd, 0);
    const std::string port = std::to_string(local_port(lfd));
    // A blocking client: the connection waits in the listener's backlog.
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(local_port(lfd));
    ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
    const struct timeval limit = {5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // Every descriptor the limit allows is in use.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    struct rlimit lowered = rl;
    lowered.rlim_cur = std::min<rlim_t>(rl.rlim_cur, FD_SETSIZE);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::vector<int> filler = fill_descriptors();
    const struct timeval tv = {0, 0};
    evt_dispatch_timeout(e, &tv);
    ASSERT_EQ(g_accepted.size(), 1u);
    EXPECT_EQ(g_accepted[0].error, EMFILE);
    EXPECT_EQ(g_accepted[0].fd, -1);
    // The connection was taken and closed: the listener is quiet again.
    for (int i = 0; i < 5; i++)
        evt_dispatch_timeout(e, &tv);
    EXPECT_EQ(g_accepted.size(), 1u);
    char byte;
    errno = 0;
    EXPECT_LE(read(client, &byte, 1), 0);
    EXPECT_NE(errno, EAGAIN); // closed by the peer, not timed out

    // With descriptors free again, connections are accepted as before.
    for (int d : filler)
        close(d);
    setrlimit(RLIMIT_NOFILE, &rl);
    g_accepted.clear();
    connected second;
    ASSERT_EQ(net_connect_tcp(e, "127.0.0.1", port.c_str(), on_connect, &second), 0);
    ASSERT_TRUE(chantest::run_until(e, [&] { return second.calls == 1 && g_accepted.size() == 1; }));
    EXPECT_EQ(g_accepted[0].error, 0);
    close(client);
    close(second.fd);
    close_accepted();
    close_listener(lfd);
    EXPECT_EQ(chantest::count_fds(), fds_before);
}

TEST_F(Net, SocketHelpers)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(socket_set_nonblock(s, &log.log), 0);
    EXPECT_EQ(socket_set_options_tcp(s, &log.log), 0);
    EXPECT_EQ(check_connection(s, &log.log), 0);
    close(s);
    EXPECT_EQ(socket_set_nonblock(s, &log.log), EBADF);
    EXPECT_EQ(socket_set_options_tcp(s, &log.log), EBADF);
    EXPECT_EQ(check_connection(s, &log.log), EBADF);
    EXPECT_TRUE(log.contains("fcntl: 9"));
    EXPECT_TRUE(log.contains("setsockopt: 9"));
    EXPECT_TRUE(log.contains("getsockopt: 9"));
    struct sockaddr_in sa;
    ASSERT_EQ(get_address_tcp("127.0.0.1", "33000", &sa, nullptr), 0);
    EXPECT_EQ(ntohs(sa.sin_port), 33000);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), INADDR_LOOPBACK);
}

} // namespace
