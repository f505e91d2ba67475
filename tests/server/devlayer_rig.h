// A small stand-in for the server daemon's main loop, for device-layer tests:
// sets up the loggers, the wake-up pipes, libusb and the libusb event thread,
// and pumps the device manager's watchers, the thread counter and the
// completion pipe. Runs in a process started under usbemu.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "chan/deferred.h"
#include "devlayer_core_stub.h"
#include "server/core-hooks.h"
#include "server/devmgr.h"
#include "server/devusb.h"
#include "server/libusb.h"
#include "server/srvglobals.h"
#include <sys/socket.h>
#include <sys/un.h>

namespace devlayer_test {

// Does its work once per process because of the static flag. Every logger gets the same format,
// stderr writer and level, and an unset or non-numeric DEVLAYER_TEST_LOG gives level 0 through
// atoi.
inline void setup_loggers()
{
    static bool done = false;
    if (done) return;
    done = true;
    const char *lv = getenv("DEVLAYER_TEST_LOG"); // 0..6, default silent
    int level = lv ? atoi(lv) : 0;
    for (log_ctx *l : {&logger, &netlgr, &usblgr}) {
        log_init(l);
        log_set_format(l, "%v: %D: %T: %F: %m%n");
        log_set_writer(l, stderr_writer, nullptr);
        log_set_level(l, level);
    }
}

// thread_count holds the last count read from the devusb counter pipe. completed holds requests in
// the order their wake-up bytes were read. hotplug_fd stays -1 unless a test sets it, and only
// then does pump watch it. running lets stop tear down once.
struct Rig {
    uint32_t thread_count = 0;
    std::deque<urb *> completed;
    int hotplug_fd = -1;
    bool running = false;

    // Steps run in order: pipes, then the default libusb context, then the event thread on it. If
    // a step fails, running stays false, so stop and the destructor skip teardown.
    bool start()
    {
        setup_loggers();
        if (srv_pipes_open() != 0) return false;
        if (libusb_init(nullptr) != 0) return false;
        if (lusb_run() != 0) return false;
        running = true;
        return true;
    }

    // One pass: waits up to ms for any pipe, then serves what is ready.
    void pump(int ms)
    {
        // The order of these entries is fixed because the handlers below index revents by
        // position.
        pollfd fds[5] = {
            {fd_device_list[0], POLLIN, 0}, {fd_device_ready[0], POLLIN, 0},
            {fd_devusb_cnt[0], POLLIN, 0},  {fd_urb_completed[0], POLLIN, 0},
            {hotplug_fd, POLLIN, 0},
        };
        timeval tv;
        // Only a return of 1 shortens the wait to the next deferred timer. For example, with ms=10
        // and tv = 0 s 3500 us, due is 3, so poll waits 3 ms.
        if (deferred_next_timeout(&tv) == 1) {
            int due = int(tv.tv_sec * 1000 + tv.tv_usec / 1000);
            if (due < ms) ms = due;
        }
        // A negative hotplug_fd passes a count of 4, so the fifth entry is never polled. On a
        // timeout or error no handler runs, but deferred_dispatch still does.
        int n = poll(fds, hotplug_fd >= 0 ? 5 : 4, ms);
        if (n > 0) {
            if (fds[0].revents & POLLIN) devmgr_get_device_list_cb(nullptr, fd_device_list[0], 1, nullptr);
            if (fds[1].revents & POLLIN) device_ready_cb(nullptr, fd_device_ready[0], 1, nullptr);
            if (fds[2].revents & POLLIN) {
                uint32_t v;
                // The pipe carries whole uint32 counts; a short read leaves thread_count as it
                // was. Finished threads are joined whenever the pipe is readable.
                if (read(fd_devusb_cnt[0], &v, sizeof v) == sizeof v) thread_count = v;
                dev_join_finished_threads();
            }
            if (fds[3].revents & POLLIN) {
                uint8_t b;
                // Reads one byte and takes one request per pass. With three bytes waiting, the
                // pipe stays readable and three passes take all three.
                if (read(fd_urb_completed[0], &b, 1) == 1) {
                    if (urb *u = dev_urb_get_completed()) completed.push_back(u);
                }
            }
            if (hotplug_fd >= 0 && (fds[4].revents & POLLIN))
                devmgr_hotplug_cb(nullptr, hotplug_fd, 1, nullptr);
        }
        // Runs on every pass, including after a timeout, so a timer that shortened the poll fires
        // here.
        deferred_dispatch();
    }

    // Pumps until pred() holds or timeout_ms passed; returns pred().
    bool until(const std::function<bool()> &pred, int timeout_ms)
    {
        // pred is checked before any pumping, so a condition that is already true returns without
        // a pass. Each pass waits at most 10 ms, so the deadline can be passed by about one pass.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            pump(10);
        }
        return true;
    }

    // Rescans until `count` devices are active (libusb may see a new device
    // only after its own hot-plug thread has taken the uevent).
    bool scan_until(int count, int timeout_ms = 5000)
    {
        // Each round rescans and then waits up to 300 ms; a 5000 ms timeout allows about 16
        // rounds. The test is equality, so more devices than count also fails.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            devices_rescan();
            if (until([&] { return devmgr_get_device_count() == count; }, 300)) {
                // Let stragglers settle: nothing more may arrive.
                return true;
            }
        }
        return devmgr_get_device_count() == count;
    }

    devmgr_entry *find(uint16_t vid, uint16_t pid)
    {
        struct Q { uint16_t v, p; devmgr_entry *e; } q{vid, pid, nullptr};
        // The callback gets its state through the void pointer rather than captures. When several
        // entries share vid and pid, the last one visited wins; with no match the result stays
        // nullptr.
        devmgr_map_devices([](devmgr_entry *e, void *a) {
            auto *q = static_cast<Q *>(a);
            if (e->dev->info.vid == q->v && e->dev->info.pid == q->p) q->e = e;
        }, &q);
        return q.e;
    }

    // Takes the next completion (pumping up to timeout_ms), or NULL.
    urb *take(int timeout_ms = 3000)
    {
        // A request taken here leaves the queue, so stop no longer frees it.
        until([&] { return !completed.empty(); }, timeout_ms);
        if (completed.empty()) return nullptr;
        urb *u = completed.front();
        completed.pop_front();
        return u;
    }

    // Devices are stopped, unshared and freed first. Pumping then runs until the counter reports
    // no threads, which also gathers late completions. Both queues are freed before the event
    // thread and libusb stop, and the pipes close only after the last pump. The result says
    // whether all threads ended, but teardown continues either way. A second call returns true.
    bool stop()
    {
        if (!running) return true;
        running = false;
        devmgr_stop();
        unshare_all_devices();
        devices_free_all();
        bool ended = until([&] { return thread_count == 0; }, 10000);
        while (!completed.empty()) {
            dev_urb_free(completed.front());
            completed.pop_front();
        }
        while (urb *u = dev_urb_get_completed()) dev_urb_free(u);
        lusb_stop();
        libusb_exit(nullptr);
        srv_pipes_close();
        deferred_reset_all(0);
        return ended;
    }

    // Tears down even when a failed assertion leaves the test early; the result is dropped.
    ~Rig() { stop(); }
};

// A request record filled for the device layer.
inline urb *make_urb(uint32_t device, uint32_t seq, uint16_t function, uint32_t pipe,
                     uint32_t flags, uint32_t length, const std::vector<uint8_t> &out = {},
                     const uint8_t *setup = nullptr)
{
    // Room is sized from out for OUT data and from length for the reply. A refused allocation
    // gives nullptr. setup must point to at least 8 bytes.
    urb *u = dev_urb_alloc(uint32_t(out.size()), length);
    if (!u) return nullptr;
    u->requested_length = length;
    u->data_length = uint32_t(out.size());
    u->hdr.device_id = device;
    u->hdr.seq = seq;
    u->hdr.function = function;
    u->hdr.transfer_flags = flags;
    u->hdr.pipe = pipe;
    u->hdr.transfer_length = length;
    if (setup) memcpy(u->hdr.setup, setup, 8);
    if (!out.empty()) memcpy(u->data, out.data(), out.size());
    return u;
}

// Client of usbemu's control socket: one command per connection, the reply
// is data lines and a final "ok" or "error ..." line.
class EmuClient {
public:
    explicit EmuClient(std::string path) : path_(std::move(path)) {}

    // Returns 0 on "ok". Returns -EPROTO on a line starting with "error", and that line is also
    // added to reply. Socket and connect failures return -errno, and a path too long returns
    // -ENAMETOOLONG. A short send, or EOF or a recv error before the final line, returns -EIO; a
    // deadline or poll failure returns -ETIMEDOUT. Lines before the final one go to reply when it
    // is given.
    int command(const std::string &line, std::vector<std::string> *reply = nullptr,
                int timeout_ms = 5000)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -errno;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path must fit together with its terminating NUL, so at most sizeof sun_path minus
        // one characters.
        if (path_.size() >= sizeof a.sun_path) { close(fd); return -ENAMETOOLONG; }
        memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
            int e = -errno;
            close(fd);
            return e;
        }
        std::string msg = line + "\n";
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) {
            close(fd);
            return -EIO;
        }
        std::string buf;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int result = -ETIMEDOUT;
        for (;;) {
            size_t nl;
            bool done = false;
            // Complete lines already buffered are handled before waiting again; a partial line
            // stays in buf until its newline arrives. Anything after the final line is ignored.
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (l == "ok") { result = 0; done = true; break; }
                if (l.rfind("error", 0) == 0) {
                    if (reply) reply->push_back(l);
                    result = -EPROTO;
                    done = true;
                    break;
                }
                if (reply) reply->push_back(l);
            }
            if (done) break;
            // The remaining time is recomputed each round, so the total wait over several recv
            // calls stays within timeout_ms.
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now()).count());
            if (left <= 0) break;
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char chunk[512];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) { result = -EIO; break; }
            buf.append(chunk, size_t(n));
        }
        close(fd);
        return result;
    }

    // "plug MODEL" answers "id NAME bus B dev D port P syspath PATH".
    int plug(const std::string &model, std::string *id = nullptr)
    {
        std::vector<std::string> reply;
        int r = command("plug " + model, &reply);
        // id becomes the first word after "id ". For example, "id e3 bus 1 dev 4 ..." gives "e3".
        // id is set only when the first reply line starts with "id ".
        if (r == 0 && id && !reply.empty() && reply[0].rfind("id ", 0) == 0) {
            std::string rest = reply[0].substr(3);
            *id = rest.substr(0, rest.find(' '));
        }
        return r;
    }
    int unplug(const std::string &id, bool surprise = false)
    {
        return command("unplug " + id + (surprise ? " surprise" : ""));
    }
    std::vector<std::string> report(const std::string &id)
    {
        // Failures are dropped: the caller gets the data lines, plus the error line if there was
        // one.
        std::vector<std::string> lines;
        command("report " + id, &lines);
        return lines;
    }

private:
    std::string path_;
};

inline EmuClient &emu()
{
    // One client per process, built on the first call from USBEMU_CONTROL; an unset variable
    // leaves the path empty.
    static EmuClient c(getenv("USBEMU_CONTROL") ? getenv("USBEMU_CONTROL") : "");
    return c;
}

} // namespace devlayer_test
