// The kernel-link stand-in seen from a program: this test runs under vhcemu
// (with the preload library) and drives "/dev/mvlink" as the client daemon
// does, while it plays the USB core through vhcemu's control socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hcdlink/hcd-link.h"
#include "testbed/testbed.h"

namespace {

testbed::EmuControl &control()
{
    static testbed::EmuControl ctl(getenv("VHCEMU_CONTROL") ? getenv("VHCEMU_CONTROL") : "");
    return ctl;
}

std::vector<std::string> cmd(const std::string &line)
{
    std::vector<std::string> r;
    EXPECT_EQ(control().command(line, &r), 0) << line << ": " << (r.empty() ? "" : r.back());
    return r;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The link, closed at the end of a test.
struct Link {
    int fd = open(HCD_LINK_PATH, O_RDONLY);
    ~Link()
    {
        if (fd >= 0)
            close(fd);
    }
};

class ClientLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getenv("VHCEMU_CONTROL"), nullptr) << "run under vhcemu";
        cmd("load");
        cmd("clear");
    }
};

TEST_F(ClientLink, OpenAndClose)
{
    {
        Link l;
        ASSERT_GE(l.fd, 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(fstat(l.fd, &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)); // a real descriptor an event loop can watch
        EXPECT_FALSE(readable(l.fd));
        EXPECT_EQ(fcntl(l.fd, F_GETFD) & FD_CLOEXEC, 0);

        // One opener at a time, by any of the open calls.
        errno = 0;
        EXPECT_EQ(open(HCD_LINK_PATH, O_RDONLY), -1);
        EXPECT_EQ(errno, EMLINK);
        errno = 0;
        EXPECT_EQ(openat(AT_FDCWD, HCD_LINK_PATH, O_RDWR | O_CLOEXEC), -1);
        EXPECT_EQ(errno, EMLINK);
        auto st_line = cmd("status");
        ASSERT_EQ(st_line.size(), 1u);
        EXPECT_EQ(st_line[0].rfind("loaded 1 open 1 pid " + std::to_string(getpid()) + " ", 0), 0u) << st_line[0];

        // No unloading while it is open.
        std::vector<std::string> r;
        EXPECT_EQ(control().command("unload", &r), -EPROTO);
    }
    ASSERT_EQ(control().command("wait-closed 5000"), 0);
    auto rep = cmd("report");
    ASSERT_EQ(rep.size(), 4u);
    EXPECT_EQ(rep[0], "open " + std::to_string(getpid()));
    EXPECT_EQ(rep[1], "refuse " + std::to_string(getpid()) + " EMLINK");
    EXPECT_EQ(rep[3], "close " + std::to_string(getpid()));

    // O_CLOEXEC is honoured; the link opens again once closed.
    int fd = open(HCD_LINK_PATH, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(close(fd), 0);
    ASSERT_EQ(control().command("wait-closed 5000"), 0);

    // Without a controller, as without the kernel module: ENOENT.
    cmd("unload");
    errno = 0;
    EXPECT_EQ(open(HCD_LINK_PATH, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    cmd("load");
}

TEST_F(ClientLink, EverythingElsePassesThrough)
{
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    int n = -1;
    EXPECT_EQ(ioctl(p[0], FIONREAD, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(close(p[0]), 0);
    EXPECT_EQ(close(p[1]), 0);
    EXPECT_EQ(close(fd), 0);
    errno = 0;
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(open("/dev/mvlink2", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(cmd("report").empty());
}

TEST_F(ClientLink, PortsAndRequests)
{
    Link l;
    ASSERT_GE(l.fd, 0);
    errno = 0;
    EXPECT_EQ(ioctl(l.fd, _IOC(_IOC_READ, 'h', 9, 4), nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    uint8_t hdr[HCD_URB_HDR_SIZE];
    errno = 0;
    EXPECT_EQ(ioctl(l.fd, IOCTL_GET_URB_HDR, hdr), -1);
    EXPECT_EQ(errno, EINVAL);

    // Port 0 lets the controller choose; a chosen port is taken.
    uint8_t port[HCD_PORT_SIZE];
    hcd_put_u32(port, 0xFFFFFFFF);
    hcd_put_u32(port + 4, HCD_SPEED_HIGH);
    ASSERT_EQ(ioctl(l.fd, IOCTL_PORT_ENABLE, port), 0);
    EXPECT_EQ(hcd_get_u32(port), 0u);
    hcd_put_u32(port, 4);
    hcd_put_u32(port + 4, HCD_SPEED_FULL);
    ASSERT_EQ(ioctl(l.fd, IOCTL_PORT_ENABLE, port), 0);
    EXPECT_EQ(hcd_get_u32(port), 4u);
    errno = 0;
    EXPECT_EQ(ioctl(l.fd, IOCTL_PORT_ENABLE, port), -1);
    EXPECT_EQ(errno, EBUSY);
    auto ports = cmd("ports");
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0], "port 1 speed 3 bus 9 dev 2");
    EXPECT_EQ(ports[1], "port 5 speed 2 bus 9 dev 3");
    uint8_t addr[HCD_DEV_ADDR_SIZE] = {};
    hcd_put_u32(addr, 4);
    hcd_put_u32(addr + 4, HCD_SPEED_FULL);
    ASSERT_EQ(ioctl(l.fd, IOCTL_GET_DEV_ADDR, addr), 0);
    EXPECT_EQ(hcd_get_u32(addr + 8), 9u);
    EXPECT_EQ(hcd_get_u32(addr + 12), 3u);

    // A control IN request of 64 bytes: header, then 8 + 64 bytes.
    auto r = cmd("submit 1 0 0x80000080 0 64 0 8006000100004000" + std::string(128, '0'));
    ASSERT_EQ(r.size(), 1u);
    const uint32_t seq = uint32_t(std::stoul(r[0].substr(4)));
    // A bulk IN request behind it: the header is all of it.
    r = cmd("submit 1 0 0xC0008080 0 512 0");
    const uint32_t bulk_seq = uint32_t(std::stoul(r[0].substr(4)));
    EXPECT_TRUE(readable(l.fd));

    ASSERT_EQ(ioctl(l.fd, IOCTL_GET_URB_HDR, hdr), 0);
    EXPECT_EQ(hcd_get_u32(hdr + HCD_HDR_SEQ), seq);
    EXPECT_EQ(hcd_get_u32(hdr + HCD_HDR_PORT), 0u);
    EXPECT_EQ(hcd_get_u32(hdr + HCD_HDR_TOTAL_LENGTH), 36u + 8 + 64);
    ASSERT_EQ(hcd_request_payload(hdr), 72);
    std::vector<uint8_t> buf(36 + 72);
    hcd_put_u32(buf.data(), 36 + 71);
    errno = 0;
    EXPECT_EQ(ioctl(l.fd, IOCTL_GET_URB_BUF, buf.data()), -1);
    EXPECT_EQ(errno, ERANGE);
    hcd_put_u32(buf.data(), 36 + 72);
    ASSERT_EQ(ioctl(l.fd, IOCTL_GET_URB_BUF, buf.data()), 0);
    EXPECT_EQ(hcd_get_u32(buf.data()), 36u + 72);
    EXPECT_EQ(buf[36], 0x80);
    EXPECT_EQ(buf[37], 0x06);
    EXPECT_TRUE(readable(l.fd)); // the bulk request still waits

    ASSERT_EQ(ioctl(l.fd, IOCTL_GET_URB_HDR, hdr), 0);
    EXPECT_EQ(hcd_get_u32(hdr + HCD_HDR_SEQ), bulk_seq);
    EXPECT_EQ(hcd_request_payload(hdr), 0);
    EXPECT_FALSE(readable(l.fd)); // taken with its header

    // Completions, matched by sequence number.
    std::vector<uint8_t> done(36 + 4);
    hcd_put_u32(done.data(), 40);
    hcd_put_u32(done.data() + HCD_HDR_SEQ, seq);
    hcd_put_u32(done.data() + HCD_HDR_BUFFER_LENGTH, 4);
    done[36] = 0x12, done[37] = 0x01, done[38] = 0x00, done[39] = 0x02;
    ASSERT_EQ(ioctl(l.fd, IOCTL_COMPLETE, done.data()), 0);
    r = cmd("completion " + std::to_string(seq) + " 5000");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], "complete " + std::to_string(seq) + " status 0 length 4 payload 12010002");
    errno = 0;
    EXPECT_EQ(ioctl(l.fd, IOCTL_COMPLETE, done.data()), -1); // not in flight any more
    EXPECT_EQ(errno, EINVAL);
    hcd_put_u32(done.data(), 40);
    hcd_put_u32(done.data() + HCD_HDR_SEQ, bulk_seq);
    hcd_put_u32(done.data() + HCD_HDR_STATUS, uint32_t(-32));
    hcd_put_u32(done.data() + HCD_HDR_BUFFER_LENGTH, 0);
    hcd_put_u32(done.data(), 36);
    ASSERT_EQ(ioctl(l.fd, IOCTL_COMPLETE, done.data()), 0);
    r = cmd("completion " + std::to_string(bulk_seq) + " 5000");
    EXPECT_EQ(r[0], "complete " + std::to_string(bulk_seq) + " status -32 length 0 payload ");

    // A disabled port drops its waiting requests.
    cmd("submit 5 0 0xC0008080 0 64 0");
    EXPECT_TRUE(readable(l.fd));
    hcd_put_u32(port, 4);
    ASSERT_EQ(ioctl(l.fd, IOCTL_PORT_DISABLE, port), 0);
    EXPECT_FALSE(readable(l.fd));
    errno = 0;
    EXPECT_EQ(ioctl(l.fd, IOCTL_PORT_DISABLE, port), -1);
    EXPECT_EQ(errno, EINVAL);
    hcd_put_u32(port, 0);
    EXPECT_EQ(ioctl(l.fd, IOCTL_PORT_DISABLE, port), 0);
}

} // namespace
