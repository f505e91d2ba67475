// vhcemu: plays the virtual USB host controller behind "/dev/mvlink" for a
// command run with the kernel-link preload library, and serves a control
// socket through which tests queue requests, read completions and watch what
// the program did with the link.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "testbed/ctl-client.h"
#include "testbed/self-path.h"
#include "testbed/supervise.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hcdlink/hcd-link.h"
#include "testbed/args.h"
#include "testbed/vhcemu/controller.h"
#include "testbed/vhcemu/core.h"
#include "testbed/vhcemu/link-wire.h"
#include "testbed/vhcemu/util.h"

// AddressSanitizer calls this hook for its default options. Turning off verify_asan_link_order
// keeps it from aborting when another preloaded library comes ahead of its runtime; the child gets
// the same setting through ASAN_OPTIONS in emu_main.
extern "C" const char *__asan_default_options()
{
    return "verify_asan_link_order=0";
}

namespace {

using namespace vhc;

// Printed for bad arguments and help by read_options and ctl_main, which both receive it.
void usage(FILE *f)
{
    fprintf(f, "usage: vhcemu [--control PATH] [--link PATH] [--absent] [--auto-enumerate] [--urb-timeout MS]\n"
               "              [--usbfs] [--timeout SEC] [--verbose] -- COMMAND [ARGS...]\n"
               "       vhcemu ctl PATH COMMAND [ARGS...]\n");
}

// ---------------------------------------------------------------------------
// The controller and the USB core above it.

Controller hc;
// Defined after hc in the same translation unit, so hc is already constructed when core binds its
// reference to it.
Core core(hc);

// One link socket from the preload library. in holds bytes not yet parsed into whole frames.
// holder turns true once this connection has opened the controller; only then may it send IOCTL
// and FETCH, and closing it detaches the controller.
struct LinkConn {
    int sock = -1;
    std::string in;
    bool holder = false;
};

// pass_fd stays -1 when there is no descriptor to hand over; otherwise send_reply attaches it to
// the reply as SCM_RIGHTS.
struct Reply {
    IoctlReply r;
    int pass_fd = -1;
};

// A failed reply carries result -1 and the error code, which fill the i32 result and i32 errno of
// the reply frame.
Reply fail(int err)
{
    Reply r;
    r.r.result = -1;
    r.r.err = err;
    return r;
}

// data is {u32 pid, u32 open flags}, so fewer than 8 bytes is EINVAL even though only the pid is
// read. A zero from attach means success, with fd set to the descriptor passed back to the opener.
Reply do_open(LinkConn &c, const uint8_t *data, size_t len)
{
    if (len < 8)
        return fail(EINVAL);
    int fd = -1;
    const int err = hc.attach(get32(data), &fd);
    if (err)
        return fail(err);
    c.holder = true;
    Reply r;
    r.pass_fd = fd;
    return r;
}

// Writes u32 length (8 plus the out bytes), i32 result, i32 err, then out. Without a descriptor,
// the head and out go out as two iovecs with no copy. With a descriptor, everything is copied into
// one buffer so the descriptor rides with the first sendmsg.
bool send_reply(int sock, const Reply &rep)
{
    const IoctlReply &r = rep.r;
    if (rep.pass_fd < 0) {
        // Head and data in one call, the data from where it lies.
        uint8_t head[12];
        put32(head, uint32_t(8 + r.out.size()));
        put32(head + 4, uint32_t(r.result));
        put32(head + 8, uint32_t(r.err));
        iovec iov[2] = {{head, sizeof head}, {const_cast<uint8_t *>(r.out.data()), r.out.size()}};
        msghdr msg{};
        msg.msg_iov = iov;
        // An empty out sends only the 12-byte head.
        msg.msg_iovlen = r.out.empty() ? 1 : 2;
        ssize_t n;
        do
            n = sendmsg(sock, &msg, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return false;
        // sendmsg may take only part of the message. If the head itself was cut short, finish the
        // head and then send all of out. Otherwise n counts the head plus n-12 bytes of out.
        // Example: with 100 out bytes and n = 40, 28 out bytes went out, and write_full sends the
        // 72 that start at out+28.
        if (size_t(n) < sizeof head)
            return write_full(sock, head + n, sizeof head - size_t(n)) &&
                   write_full(sock, r.out.data(), r.out.size());
        return write_full(sock, r.out.data() + (size_t(n) - sizeof head), r.out.size() - (size_t(n) - sizeof head));
    }
    std::vector<uint8_t> frame(12 + r.out.size());
    put32(frame.data(), uint32_t(8 + r.out.size()));
    put32(frame.data() + 4, uint32_t(r.result));
    put32(frame.data() + 8, uint32_t(r.err));
    if (!r.out.empty())
        memcpy(frame.data() + 12, r.out.data(), r.out.size());
    // Room for exactly one descriptor, zeroed so the unused padding of the control buffer is
    // defined.
    char ctl[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{frame.data(), frame.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &rep.pass_fd, sizeof(int));
    ssize_t n;
    do
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    // The descriptor travelled with the first sendmsg. Any rest of the frame goes as plain bytes
    // with no control data.
    return write_full(sock, frame.data() + n, frame.size() - size_t(n));
}

// Handles every whole frame in c.in. false when the connection must end.
bool serve_link(LinkConn &c)
{
    size_t at = 0;
    bool good = true;
    // Loops while a length word is present. A frame is 4 bytes of length plus len bytes of op and
    // op data.
    while (c.in.size() - at >= 4) {
        const uint8_t *f = reinterpret_cast<const uint8_t *>(c.in.data()) + at;
        const uint32_t len = get32(f);
        // len must at least cover the op word and stay within VHC_MAX_FRAME. Past a bad length the
        // stream cannot be split into frames, so the connection ends.
        if (len < 4 || len > VHC_MAX_FRAME) {
            good = false;
            break;
        }
        // Incomplete frame: leave it in c.in until more bytes arrive.
        if (c.in.size() - at < 4 + size_t(len))
            break;
        const uint8_t *p = f + 4;
        const uint32_t op = get32(p);
        Reply r;
        // OPEN is allowed only before the connection holds the controller. IOCTL and FETCH are
        // allowed only after. IOCTL also needs its request word (len >= 8). Anything else, such as
        // a second OPEN, gets EBADF.
        if (op == VHC_OP_OPEN && !c.holder)
            r = do_open(c, p + 4, len - 4);
        else if (op == VHC_OP_IOCTL && c.holder && len >= 8)
            r.r = hc.ioctl(get32(p + 4), p + 8, len - 8);
        else if (op == VHC_OP_FETCH && c.holder)
            r.r = hc.fetch();
        else
            r = fail(EBADF);
        // The frame counts as consumed before its reply is sent, so the erase below drops it even
        // when sending fails.
        at += 4 + size_t(len);
        if (!send_reply(c.sock, r)) {
            good = false;
            break;
        }
    }
    // Consumed frames are erased once, after the loop, rather than one by one.
    c.in.erase(0, at);
    return good;
}

// Detaches only if this connection opened the controller. sock = -1 marks the entry for removal
// from links in the main loop.
void end_link(LinkConn &c)
{
    if (c.holder)
        hc.detach();
    close(c.sock);
    c.sock = -1;
}

// ---------------------------------------------------------------------------
// Control socket: one command per line; data lines, then "ok" or "error ...".
// A connection may switch to the USB core's binary frames ("binary").

struct CtlConn {
    // id keys ctl_by_id and names this connection to the core as a binary client. out holds bytes
    // the socket has not yet taken. While wait is set, no further lines are run.
    int sock = -1;
    uint64_t id = 0;
    std::string in, out;
    bool binary = false;
    std::function<std::string(bool)> wait;   // a command waiting for its answer
    int64_t deadline = 0;
};

// Lets core.send reach a connection by id. drop_ctl removes the entry when the connection closes.
std::map<uint64_t, CtlConn *> ctl_by_id;

// Queues bytes for a connection and writes what the socket takes now.
bool ctl_write(CtlConn &c, const std::string &s)
{
    // Writes directly only when nothing is already queued, so bytes keep their order. Otherwise
    // the new bytes go behind the queue.
    if (c.out.empty()) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = send(c.sock, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            // The socket is full. The rest is queued, and the main loop polls for POLLOUT while
            // out is non-empty.
            if (n < 0 && errno == EAGAIN)
                break;
            if (n <= 0)
                return false;
            off += size_t(n);
        }
        if (off < s.size())
            c.out.append(s, off, std::string::npos);
    } else {
        c.out += s;
    }
    // Returns false once 512 MiB are queued for a reader that does not keep up; callers then drop
    // the connection.
    return c.out.size() < (512u << 20);
}

// Runs on POLLOUT. EAGAIN leaves the unsent rest queued and still counts as success.
bool ctl_flush(CtlConn &c)
{
    while (!c.out.empty()) {
        ssize_t n = send(c.sock, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        if (n <= 0)
            return false;
        c.out.erase(0, size_t(n));
    }
    return true;
}

// A completion record is an HCD_URB_HDR_SIZE header followed by the payload. Status is printed as
// signed, so negative codes show with a minus sign. The payload in hex is everything after the
// header.
std::string completion_line(const Controller::Raw &c)
{
    const uint8_t *r = c.record.data();
    std::string s = "complete " + std::to_string(c.seq) + " status " +
                    std::to_string(int32_t(hcd_get_u32(r + HCD_HDR_STATUS))) + " length " +
                    std::to_string(hcd_get_u32(r + HCD_HDR_BUFFER_LENGTH));
    s += " payload " + hex(r + HCD_URB_HDR_SIZE, c.record.size() - HCD_URB_HDR_SIZE);
    return s;
}

// Filled in by emu_main and reported by the env command, so a test can start another process
// against this vhcemu.
struct ChildEnv {
    std::string preload, link, control, asan;
} child_env;
// Stays -1 until the child starts. quit signals only a positive pid.
pid_t child_pid = -1;

// Each command returns either a reply now or a check with a deadline. Commands not handled here go
// to core.command before being called unknown.
CmdResult run_command(CtlConn &c, const std::string &line)
{
    CmdResult res;
    const std::vector<std::string> w = split_words(line);
    if (w.empty()) {
        res.reply = "error empty command\n";
        return res;
    }
    const std::string &cmd = w[0];
    auto reply = [&res](const std::string &s) {
        res.reply = s;
        return res;
    };
    // A command that answers once check() has something to say.
    auto wait = [&res](const std::string &ms_text, std::function<std::string(bool)> check) {
        uint32_t ms;
        if (!parse_u32(ms_text, &ms) || ms > 600000) {
            res.reply = "error bad timeout\n";
            return res;
        }
        res.reply = check(false);
        if (res.reply.empty()) {
            res.wait = std::move(check);
            res.deadline = now_ms() + ms;
        }
        return res;
    };
    if (cmd == "status" && w.size() == 1) {
        return reply("loaded " + std::to_string(hc.loaded) + " open " + std::to_string(hc.open()) + " pid " +
                     std::to_string(hc.pid()) + " pending " + std::to_string(hc.queued()) + " in-flight " +
                     std::to_string(hc.in_flight()) + "\nok\n");
    }
    // The load event is logged only on a change, so a repeated load adds none.
    if (cmd == "load" && w.size() == 1) {
        if (!hc.loaded)
            hc.event("load");
        hc.loaded = true;
        return reply("ok\n");
    }
    // Refused while a link is open. The unload event, like load, is logged only on a change.
    if (cmd == "unload" && w.size() == 1) {
        if (hc.open())
            return reply("error busy: the link is open\n");
        if (hc.loaded)
            hc.event("unload");
        hc.loaded = false;
        return reply("ok\n");
    }
    // Ports are listed from 1, and only enabled ones. Bus shows 0 until a device number is
    // assigned.
    if (cmd == "ports" && w.size() == 1) {
        std::string out;
        for (unsigned i = 0; i < PORT_COUNT; i++) {
            const Port &p = hc.port(i);
            if (p.enabled)
                out += "port " + std::to_string(i + 1) + " speed " + std::to_string(p.speed) + " bus " +
                       std::to_string(p.devnum ? BUS_NUMBER : 0) + " dev " + std::to_string(p.devnum) + "\n";
        }
        return reply(out + "ok\n");
    }
    // v holds, in order, the 1-based port, function, pipe, flags, buffer length and iso count.
    if (cmd == "submit" && (w.size() == 7 || w.size() == 8)) {
        // submit PORT FUNCTION PIPE FLAGS LENGTH ISO_COUNT [PAYLOAD_HEX]
        uint32_t v[6];
        for (int i = 0; i < 6; i++)
            if (!parse_u32(w[size_t(i) + 1], &v[i]))
                return reply("error bad number: " + w[size_t(i) + 1] + "\n");
        if (v[0] < 1 || v[0] > PORT_COUNT || !hc.port(v[0] - 1).enabled)
            return reply("error port not enabled\n");
        std::vector<uint8_t> payload;
        if (w.size() == 8 && !unhex(w[7], &payload))
            return reply("error bad payload\n");
        // The header is built only so hcd_request_payload can say how many payload bytes this
        // request must carry. A negative value rejects the arguments.
        uint8_t hdr[HCD_URB_HDR_SIZE] = {};
        hcd_put_u32(hdr + HCD_HDR_FUNCTION, v[1]);
        hcd_put_u32(hdr + HCD_HDR_PIPE, v[2]);
        hcd_put_u32(hdr + HCD_HDR_BUFFER_LENGTH, v[4]);
        hcd_put_u32(hdr + HCD_HDR_ISO_COUNT, v[5]);
        const int64_t want = hcd_request_payload(hdr);
        if (want < 0 || size_t(want) != payload.size())
            return reply("error payload must be " + std::to_string(want) + " bytes\n");
        const uint32_t seq = hc.submit(v[0] - 1, v[1], v[2], v[3], v[4], v[5], payload.data(), payload.size(),
                                       -1, nullptr);
        return reply("seq " + std::to_string(seq) + "\nok\n");
    }
    if (cmd == "completion" && w.size() == 3) {
        uint32_t seq;
        if (!parse_u32(w[1], &seq))
            return reply("error bad arguments\n");
        return wait(w[2], [seq](bool expired) -> std::string {
            Controller::Raw raw;
            if (hc.take_completion(seq, &raw))
                return completion_line(raw) + "\nok\n";
            return expired ? "error timed out\n" : "";
        });
    }
    if (cmd == "report" && w.size() == 1) {
        std::string out;
        for (auto &e : hc.events)
            out += e + "\n";
        return reply(out + "ok\n");
    }
    if (cmd == "clear" && w.size() == 1) {
        hc.events.clear();
        return reply("ok\n");
    }
    if (cmd == "clear-violations" && w.size() == 1) {
        hc.violations.clear();
        return reply("ok\n");
    }
    // All words between the command and the last one form the prefix, and the last word is the
    // timeout. Example: "wait port 1 enabled 200" looks for "port 1 enabled" for 200 ms. Events
    // stay until clear, so one logged earlier also matches.
    if (cmd == "wait" && w.size() >= 3) {
        // wait PREFIX... TIMEOUT_MS: the prefix may have several words.
        std::string prefix;
        for (size_t i = 1; i + 1 < w.size(); i++)
            prefix += (i > 1 ? " " : "") + w[i];
        return wait(w.back(), [prefix](bool expired) -> std::string {
            for (auto &e : hc.events)
                if (e.compare(0, prefix.size(), prefix) == 0)
                    return e + "\nok\n";
            return expired ? "error timed out\n" : "";
        });
    }
    if (cmd == "wait-closed" && w.size() == 2) {
        return wait(w[1], [](bool expired) -> std::string {
            if (!hc.open())
                return "ok\n";
            return expired ? "error timed out\n" : "";
        });
    }
    if (cmd == "env" && w.size() == 1) {
        return reply("LD_PRELOAD=" + child_env.preload + "\nVHCEMU_LINK=" + child_env.link +
                     "\nVHCEMU_CONTROL=" + child_env.control + "\nASAN_OPTIONS=" + child_env.asan + "\nok\n");
    }
    // Only signals the child. The main loop ends once the child has ended.
    if (cmd == "quit" && w.size() == 1) {
        if (child_pid > 0)
            kill(child_pid, SIGTERM);
        return reply("ok\n");
    }
    // Only sets the flag. serve_control writes this "ok" as a line first, then calls bin_open, so
    // frames follow the reply.
    if (cmd == "binary" && w.size() == 1) {
        c.binary = true;
        res.reply = "ok\n";
        return res;
    }
    if (core.command(w, &res))
        return res;
    return reply("error unknown command or wrong arguments: " + cmd + "\n");
}

// Runs the commands of every whole line while no wait is pending, or the
// binary frames of a switched connection. false when the connection must end.
bool serve_control(CtlConn &c)
{
    // Stops while a wait is pending, leaving later lines buffered until the wait is answered. In
    // binary mode, all remaining input goes to the core, including bytes that came after the
    // "binary" line in the same read.
    while (!c.wait) {
        if (c.binary)
            return core.bin_input(c.id, c.in);
        size_t nl = c.in.find('\n');
        // A partial line is kept for the next read unless it grows past 96 MiB.
        if (nl == std::string::npos)
            return c.in.size() <= (96u << 20);
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        // Accepts CRLF line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        CmdResult r = run_command(c, line);
        if (!r.reply.empty() && !ctl_write(c, r.reply))
            return false;
        if (r.reply.empty() && r.wait) {
            c.wait = std::move(r.wait);
            c.deadline = r.deadline;
        }
        if (c.binary)
            core.bin_open(c.id);
    }
    return true;
}

// Reads what is there; false on end of stream or error.
bool read_some(int fd, std::string *buf)
{
    // One recv per wakeup, at most 64 KiB. A return of 0 is end of stream and ends the connection.
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    buf->append(tmp, size_t(n));
    return true;
}

// ---------------------------------------------------------------------------
// vhcemu [options] -- COMMAND...

// --usbfs: COMMAND runs under usbemu's remote model, which shows the devices
// the USB core enumerated as usbfs devices (testbed/README.md, usbemu).
std::vector<std::string> usbfs_command(const std::string &control, char **cmd)
{
    // usbemu is taken from the directory of this program and pointed at vhcemu's control socket,
    // then the command follows.
    std::vector<std::string> v = {testbed::beside_self("usbemu"), "--remote", control, "--"};
    for (; *cmd; cmd++)
        v.push_back(*cmd);
    return v;
}

// Parses options, creates the sockets, starts the child and runs one poll loop until the child
// ends. Returns the child's exit status, or 125 when setup fails.
int emu_main(int argc, char **argv)
{
    std::string control, link;
    bool usbfs = false;
    int timeout = 0;
    int i = 0;
    const testbed::CommonOptions common = {.prog = "vhcemu",
                                           .usage = usage,
                                           .flags = {"--verbose", "--auto-enumerate", "--absent", "--usbfs"},
                                           .timeout = &timeout};
    const int r = testbed::read_options(
        argc, argv, common,
        [&](const std::string &a, const char *v) {
            if (a == "--verbose") {
                hc.verbose = true;
            } else if (a == "--auto-enumerate") {
                // The two settings are switched together: the core enumerates, and
                // hc.address_on_enable is cleared.
                core.auto_enumerate = true;
                hc.address_on_enable = false;
            } else if (a == "--absent") {
                hc.loaded = false;
            } else if (a == "--usbfs") {
                usbfs = true;
            } else if (a == "--control") {
                control = v;
            } else if (a == "--link") {
                link = v;
            } else if (a == "--urb-timeout") {
                uint32_t ms;
                // Capped at 3600000 ms.
                if (!parse_u32(v, &ms) || ms > 3600000) {
                    fprintf(stderr, "vhcemu: bad request time-out\n");
                    return false;
                }
                hc.urb_timeout_ms = ms;
            } else {
                return false;
            }
            return true;
        },
        &i);
    // A non-negative r is an exit code from read_options, for example after help or a bad option.
    // Otherwise i indexes the first word of COMMAND.
    if (r >= 0)
        return r;

    std::string dir;
    // A temporary directory is made only when a socket path is missing; both defaults live inside
    // it and are removed on exit.
    if (control.empty() || link.empty()) {
        const char *t = getenv("TMPDIR");
        if (t && *t)
            mkdir(t, 0755); // the directory may not exist yet
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vhcemu.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        // mkdtemp rewrites the XXXXXX in place, which is why the template is copied into a
        // writable buffer.
        if (!mkdtemp(buf.data())) {
            fprintf(stderr, "vhcemu: cannot create %s: %s\n", tmpl.c_str(), strerror(errno));
            return 125;
        }
        dir = buf.data();
        if (control.empty())
            control = dir + "/control.sock";
        if (link.empty())
            link = dir + "/link.sock";
    }

    testbed::Child child("vhcemu");
    const int sfd = child.fd();
    const int cfd = testbed::listen_unix("vhcemu", control);
    // The link socket is opened only if the control socket succeeded. On failure, the temporary
    // directory is removed.
    const int lfd = cfd < 0 ? -1 : testbed::listen_unix("vhcemu", link);
    if (sfd < 0 || cfd < 0 || lfd < 0) {
        if (!dir.empty())
            rmdir(dir.c_str());
        return 125;
    }
    // Any local program may open the link (the daemon may run as another user
    // in tests of its root check).
    chmod(link.c_str(), 0666);
    if (hc.verbose)
        fprintf(stderr, "vhcemu: control socket %s, link socket %s\n", control.c_str(), link.c_str());

    const char *asan_old = getenv("ASAN_OPTIONS");
    // Appended to any existing ASAN_OPTIONS with a colon, so the caller's settings remain.
    child_env.asan = std::string(asan_old && *asan_old ? std::string(asan_old) + ":" : "") +
                     "verify_asan_link_order=0";
    // The preload library comes first, followed by any LD_PRELOAD the caller had.
    child_env.preload = testbed::beside_self(VHCEMU_PRELOAD_LIB);
    if (const char *old = getenv("LD_PRELOAD"); old && *old)
        child_env.preload += std::string(":") + old;
    child_env.link = link;
    child_env.control = control;
    const auto setup = [&] {
        setenv("LD_PRELOAD", child_env.preload.c_str(), 1);
        setenv(LINK_ENV, link.c_str(), 1);
        setenv("VHCEMU_CONTROL", control.c_str(), 1);
        setenv("ASAN_OPTIONS", child_env.asan.c_str(), 1);
    };
    child.set_timeout(timeout);
    child_pid = usbfs ? child.start(usbfs_command(control, argv + i), setup) : child.start(argv + i, setup);
    if (child_pid < 0)
        return 125;

    std::vector<std::unique_ptr<LinkConn>> links;
    std::vector<std::unique_ptr<CtlConn>> ctls;
    uint64_t next_id = 1;
    // Calling it twice is harmless because sock < 0 returns early. The core's binary client is
    // closed and the id erased before closing, so core.send no longer finds this connection.
    auto drop_ctl = [](CtlConn &c) {
        if (c.sock < 0)
            return;
        if (c.binary)
            core.bin_close(c.id);
        ctl_by_id.erase(c.id);
        close(c.sock);
        c.sock = -1;
    };
    // core.send can run while connections are being served or ticked. Ids whose writes failed are
    // dropped only after those loops.
    std::vector<uint64_t> broken;
    core.send = [&broken](uint64_t id, std::string &&frame) {
        auto it = ctl_by_id.find(id);
        if (it != ctl_by_id.end() && it->second->sock >= 0 && !ctl_write(*it->second, frame))
            broken.push_back(id);
    };
    // Starts true so the first turn checks once whether the child has already ended.
    bool child_changed = true;
    for (;;) {
        // The first three slots are fixed: signal descriptor, control listener, link listener.
        // Links and control connections follow from index 3 in that order.
        std::vector<pollfd> p = {{sfd, POLLIN, 0}, {cfd, POLLIN, 0}, {lfd, POLLIN, 0}};
        for (auto &l : links)
            p.push_back({l->sock, POLLIN, 0});
        for (auto &c : ctls)
            p.push_back({c->sock, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        // Counts taken before accepting, so connections added this turn are not matched against
        // pollfd slots they do not have.
        const size_t nlinks = links.size(), nctls = ctls.size();
        int64_t now = now_ms();
        // The poll timeout is the earliest of the child's tick, the controller's next deadline (0
        // means none) and the deadline of every pending wait.
        int64_t next = now + child.tick(1000);
        if (int64_t t = hc.next_deadline())
            next = std::min(next, t);
        for (auto &c : ctls)
            if (c->wait)
                next = std::min(next, c->deadline);
        // Deadlines already past give a timeout of 0.
        poll(p.data(), p.size(), int(std::max<int64_t>(0, next - now)));
        child.tick(0);
        if ((p[0].revents & POLLIN) && child.on_signal() == SIGCHLD)
            child_changed = true;
        if (p[1].revents & POLLIN) {
            int s = accept4(cfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (s >= 0) {
                auto c = std::make_unique<CtlConn>();
                c->sock = s;
                c->id = next_id++;
                ctl_by_id[c->id] = c.get();
                ctls.push_back(std::move(c));
            }
        }
        if (p[2].revents & POLLIN) {
            int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (s >= 0) {
                auto l = std::make_unique<LinkConn>();
                l->sock = s;
                links.push_back(std::move(l));
            }
        }
        size_t k = 3;
        for (size_t j = 0; j < nlinks; j++, k++) {
            LinkConn &l = *links[j];
            if (p[k].revents & (POLLIN | POLLHUP | POLLERR))
                if (!read_some(l.sock, &l.in) || !serve_link(l))
                    end_link(l);
        }
        for (size_t j = 0; j < nctls; j++, k++) {
            CtlConn &c = *ctls[j];
            if (c.sock < 0)
                continue;
            // Pending output is flushed first. A failed flush drops the connection without reading
            // it.
            if ((p[k].revents & POLLOUT) && !ctl_flush(c))
                drop_ctl(c);
            else if (p[k].revents & (POLLIN | POLLHUP | POLLERR))
                if (!read_some(c.sock, &c.in) || !serve_control(c))
                    drop_ctl(c);
        }
        hc.tick(now_ms());
        // Waiting commands whose answer has come (or whose time is up).
        for (auto &c : ctls) {
            if (c->sock < 0 || !c->wait)
                continue;
            // expired is true once the deadline has passed. A reply clears the wait, and
            // serve_control then runs the lines buffered meanwhile.
            std::string reply = c->wait(now_ms() >= c->deadline);
            if (reply.empty())
                continue;
            c->wait = nullptr;
            if (!ctl_write(*c, reply) || !serve_control(*c))
                drop_ctl(*c);
        }
        for (uint64_t id : broken) {
            auto it = ctl_by_id.find(id);
            if (it != ctl_by_id.end())
                drop_ctl(*it->second);
        }
        broken.clear();
        // Removes connections marked closed this turn, after every loop that indexes them.
        links.erase(std::remove_if(links.begin(), links.end(), [](auto &l) { return l->sock < 0; }),
                    links.end());
        ctls.erase(std::remove_if(ctls.begin(), ctls.end(), [](auto &c) { return c->sock < 0; }), ctls.end());
        // Only when a child changed state (SIGCHLD), not on every turn.
        if (child_changed) {
            child_changed = false;
            if (child.ended())
                break;
        }
    }
    // Detaches any link still open and closes the control connections before the sockets are
    // removed.
    for (auto &l : links)
        end_link(*l);
    for (auto &c : ctls)
        drop_ctl(*c);
    close(cfd);
    close(lfd);
    unlink(control.c_str());
    unlink(link.c_str());
    if (!dir.empty())
        rmdir(dir.c_str());
    return child.exit_status();
}

} // namespace

int main(int argc, char **argv)
{
    // "ctl" as the first argument runs ctl_main instead of the emulator, matching the second usage
    // line.
    if (argc >= 2 && strcmp(argv[1], "ctl") == 0)
        return testbed::ctl_main("vhcemu", argc, argv, usage);
    int r = emu_main(argc, argv);
    fflush(stdout);
    fflush(stderr);
    return r;
}
