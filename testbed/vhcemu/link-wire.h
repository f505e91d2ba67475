// Frames between the kernel-link preload library (in the program under test)
// and vhcemu, which plays the virtual host controller. One stream socket per
// opener; host byte order (both ends run on the same machine).
//
//   request:  u32 length of what follows, u32 op, op data
//   reply:    u32 length of what follows, i32 result, i32 errno, out bytes
//
// VHC_OP_OPEN carries {u32 pid, u32 open flags}; a successful reply passes
// the descriptor the opener gets (readable while requests are pending) as
// SCM_RIGHTS. VHC_OP_IOCTL carries {u32 request, in bytes}. VHC_OP_FETCH
// carries nothing: the reply holds the oldest request whole (its header and
// what follows), taken as GET_URB_HDR and GET_URB_BUF together take it, so
// that the two ioctls of a fetch cost one exchange.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vhc {

enum : uint32_t {
    VHC_OP_OPEN = 1,
    VHC_OP_IOCTL = 2,
    VHC_OP_FETCH = 3,
};

// No frame is larger (a request record with its data, a completion).
constexpr uint32_t VHC_MAX_FRAME = 64u << 20;

// Environment variable that names the link socket of the running vhcemu.
constexpr const char *LINK_ENV = "VHCEMU_LINK";

inline void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
inline uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Writes all of buf; false on failure (errno set).
inline bool write_full(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// Reads exactly len bytes; false on failure or end of stream.
inline bool read_full(int fd, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    while (len) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ECONNRESET;
            return false;
        }
        p += n;
        len -= size_t(n);
    }
    return true;
}

} // namespace vhc
