// A scripted stand-in for the client daemon on the kernel link, for the tests
// of vhcemu's controller and USB core: it opens "/dev/mvlink" through the
// preload library, fetches every request and answers it from a small device
// of its own (descriptors and strings, bulk loop-back, an interrupt endpoint
// fed by the test, isochronous endpoints), or misbehaves on purpose.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hcdlink/hcd-link.h"

namespace vhctest {

// The fake device: vendor class, bulk 0x01/0x81 (loop-back), interrupt IN
// 0x82 (answered by feed()), iso IN 0x83 and iso OUT 0x03 (192 bytes).
inline const std::vector<uint8_t> kDeviceDesc = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09,
                                                 0x12, 0x05, 0x0d, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
inline const std::vector<uint8_t> kConfigDesc = {
    0x09, 0x02, 0x35, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, // configuration 1
    0x09, 0x04, 0x00, 0x00, 0x05, 0xff, 0x00, 0x00, 0x00, // interface 0
    0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00,             // bulk OUT 1
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,             // bulk IN 1
    0x07, 0x05, 0x82, 0x03, 0x08, 0x00, 0x0a,             // interrupt IN 2
    0x07, 0x05, 0x83, 0x01, 0xc0, 0x00, 0x01,             // iso IN 3
    0x07, 0x05, 0x03, 0x01, 0xc0, 0x00, 0x01,             // iso OUT 3
};

// Builds a USB string descriptor: a length byte, type 3, then each char as a two-byte
// little-endian unit with a zero high byte, so only ASCII text comes out right. For example, "F-1"
// gives 8 bytes: 8, 3, 'F', 0, '-', 0, '1', 0.
inline std::vector<uint8_t> string_desc(const std::string &s)
{
    std::vector<uint8_t> d{uint8_t(2 + 2 * s.size()), 3};
    for (char c : s)
        d.push_back(uint8_t(c)), d.push_back(0);
    return d;
}

// Ways to get a completion wrong, one at a time (for the next completion of
// a bulk or isochronous transfer, or of a reset).
enum class Fault {
    none,
    twice,            // completes twice
    other_seq,        // completes a number never issued
    short_data,       // IN: one data byte fewer than the length says
    too_long,         // IN: one byte more than asked for
    out_data,         // OUT: data behind the header
    iso_count,        // iso: one packet fewer
    complete_reset,   // completes a port reset, which takes no completion
};

// One request as read from the link: the header fields as they arrived, and payload with whatever
// followed the header. For control that is the 8-byte setup packet, then OUT data; for bulk OUT it
// is the data; for isochronous it is the iso descriptors first.
struct Fetched {
    uint32_t seq, function, port, pipe, flags, length, iso_count;
    std::vector<uint8_t> payload;
};

// Owns one thread that opens the link, runs queued tasks and fetches requests. held_, fifo_,
// stored_, counter_ and fd_ are touched only on that thread, which is why the public methods that
// need them go through call(); fetched_ and tasks_ are the state shared with the test thread,
// guarded by mu_.
class FakeDaemon {
public:
    // The thread starts here, and the link is opened on it before its first pass over the task
    // queue.
    FakeDaemon() { thread_ = std::thread([this] { run(); }); }
    ~FakeDaemon()
    {
        // run() sees stop_ within a few milliseconds (2 ms sleep or 2 ms poll), so join returns
        // promptly; the link is closed only once the thread is gone.
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool opened()
    {
        // Going through call() makes the answer wait until run() has tried the open, because the
        // open comes before the first task is run.
        return call([this] { return fd_ >= 0 ? 0 : -1; }) == 0;
    }

    // Runs fn on the daemon's thread (the only one that touches the link).
    int call(std::function<int()> fn)
    {
        // packaged_task is move-only while std::function needs a copyable target, hence the
        // shared_ptr. get() blocks until the daemon thread runs the task, so calling call() from
        // inside a task would wait forever.
        auto task = std::make_shared<std::packaged_task<int()>>(std::move(fn));
        auto f = task->get_future();
        {
            std::lock_guard<std::mutex> l(mu_);
            tasks_.push_back([task] { (*task)(); });
        }
        return f.get();
    }

    // 1-based port, or -errno.
    int enable(uint32_t port, uint32_t speed)
    {
        // Port 0 is sent as 0xFFFFFFFF. On success the first word of p after the ioctl is returned
        // one-based, so a written-back 2 gives 3.
        return call([=, this] {
            uint8_t p[HCD_PORT_SIZE];
            hcd_put_u32(p, port ? port - 1 : 0xFFFFFFFF);
            hcd_put_u32(p + 4, speed);
            return ::ioctl(fd_, IOCTL_PORT_ENABLE, p) == 0 ? int(hcd_get_u32(p) + 1) : -errno;
        });
    }
    int disable(uint32_t port)
    {
        return call([=, this] {
            uint8_t p[HCD_PORT_SIZE] = {};
            hcd_put_u32(p, port - 1);
            return ::ioctl(fd_, IOCTL_PORT_DISABLE, p) == 0 ? 0 : -errno;
        });
    }
    // {bus, device number}, or {-errno, 0}.
    std::pair<int, int> address(uint32_t port)
    {
        // r is filled inside the task; call() returns only after the task has run, so reading r
        // afterwards sees the value.
        std::pair<int, int> r;
        call([&, this] {
            uint8_t a[HCD_DEV_ADDR_SIZE] = {};
            hcd_put_u32(a, port - 1);
            // The bus and device number are read from the words at bytes 8 and 12 of the reply.
            if (::ioctl(fd_, IOCTL_GET_DEV_ADDR, a) != 0)
                r = {-errno, 0};
            else
                r = {int(hcd_get_u32(a + 8)), int(hcd_get_u32(a + 12))};
            return 0;
        });
        return r;
    }
    // Completes a held request now (status, IN data).
    int complete_held(uint32_t seq, int32_t status, const std::vector<uint8_t> &data)
    {
        return call([=, this] {
            // Only requests that serve() or control() parked can be found here: bulk IN waiting
            // for data, interrupt IN, and the vendor request that is never answered. The data size
            // becomes the actual length.
            auto it = held_.find(seq);
            if (it == held_.end())
                return -ENOENT;
            Fetched f = it->second;
            held_.erase(it);
            return complete(f, status, data, uint32_t(data.size()));
        });
    }
    // Answers the oldest held interrupt IN request with data.
    int feed(const std::vector<uint8_t> &data)
    {
        return call([=, this] {
            // held_ is ordered by sequence number, so the first interrupt entry found is the one
            // with the lowest number.
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                if (hcd_pipe_type(it->second.pipe) == HCD_PIPE_INTERRUPT) {
                    Fetched f = it->second;
                    held_.erase(it);
                    return complete(f, 0, data, uint32_t(data.size()));
                }
            }
            return -ENOENT;
        });
    }
    int close_link()
    {
        return call([this] {
            // Later loop passes see fd_ < 0 and only run tasks and sleep; the result of close goes
            // back to the caller.
            int r = close(fd_);
            fd_ = -1;
            return r;
        });
    }
    size_t held()
    {
        return size_t(call([this] { return int(held_.size()); }));
    }

    std::vector<Fetched> fetched()
    {
        // fetched_ is guarded by mu_ rather than by the thread, so it is read directly and
        // returned as a copy.
        std::lock_guard<std::mutex> l(mu_);
        return fetched_;
    }
    void clear_fetched()
    {
        std::lock_guard<std::mutex> l(mu_);
        fetched_.clear();
    }

    // Leaves the link alone from now on (once this returns, nothing more is
    // fetched until paused is cleared).
    void pause()
    {
        // The flag is set before the no-op task. A fetch already under way finishes before the
        // loop reaches its tasks, and from the pass that runs the no-op onward, the paused check
        // skips fetching.
        paused = true;
        call([] { return 0; });
    }
    // Read on each loop pass; while it is set, tasks still run but nothing is fetched.
    std::atomic<bool> paused{false};
    // When set, a cancel leaves its request held and never completed.
    std::atomic<bool> ignore_cancel{false};
    // Taken by the next complete(); see there for which completions keep it for later.
    std::atomic<Fault> fault{Fault::none};

private:
    void run()
    {
        // A failed open leaves fd_ at -1, and the loop then only runs tasks.
        fd_ = open(HCD_LINK_PATH, O_RDONLY);
        while (!stop_) {
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> l(mu_);
                // Taking the whole queue lets the tasks run without mu_ held, so other threads can
                // keep queuing meanwhile.
                tasks.swap(tasks_);
            }
            for (auto &t : tasks)
                t();
            if (fd_ < 0) {
                usleep(2000);
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            // poll waits at most 2 ms, so tasks and stop_ are seen again soon even when the link
            // is quiet.
            if (paused || poll(&p, 1, 2) != 1)
                continue;
            // Only one request is handled per pass, so queued tasks interleave with fetching.
            fetch_one();
        }
    }

    void fetch_one()
    {
        uint8_t hdr[HCD_URB_HDR_SIZE];
        // On failure the request is neither recorded nor answered.
        if (::ioctl(fd_, IOCTL_GET_URB_HDR, hdr) < 0)
            return;
        Fetched f;
        f.seq = hcd_get_u32(hdr + HCD_HDR_SEQ);
        f.function = hcd_get_u32(hdr + HCD_HDR_FUNCTION);
        f.port = hcd_get_u32(hdr + HCD_HDR_PORT);
        f.pipe = hcd_get_u32(hdr + HCD_HDR_PIPE);
        f.flags = hcd_get_u32(hdr + HCD_HDR_FLAGS);
        f.length = hcd_get_u32(hdr + HCD_HDR_BUFFER_LENGTH);
        f.iso_count = hcd_get_u32(hdr + HCD_HDR_ISO_COUNT);
        // Requests with no payload need no second ioctl.
        const int64_t payload = hcd_request_payload(hdr);
        if (payload > 0) {
            std::vector<uint8_t> buf(HCD_URB_HDR_SIZE + size_t(payload));
            // The buffer's first word gives the ioctl its total size, for example HCD_URB_HDR_SIZE
            // + 8 for an 8-byte payload; only the part after the header is kept.
            hcd_put_u32(buf.data(), uint32_t(buf.size()));
            if (::ioctl(fd_, IOCTL_GET_URB_BUF, buf.data()) < 0)
                return;
            f.payload.assign(buf.begin() + HCD_URB_HDR_SIZE, buf.end());
        }
        {
            std::lock_guard<std::mutex> l(mu_);
            // Recorded before serving, so a test sees every fetched request, including cancels,
            // resets and ones that get held.
            fetched_.push_back(f);
        }
        serve(f);
    }

    int complete(const Fetched &f, int32_t status, const std::vector<uint8_t> &data, uint32_t actual,
                 const std::vector<uint8_t> &iso = {}, uint32_t iso_count = 0)
    {
        // exchange takes the fault and clears it in one step; for control transfers the check
        // below puts most faults back.
        Fault fl = fault.exchange(Fault::none);
        std::vector<uint8_t> d = data;
        uint32_t seq = f.seq;
        const bool in = hcd_pipe_in(f.pipe);
        const bool bulk_like = hcd_pipe_type(f.pipe) != HCD_PIPE_CONTROL;
        // Control completions are hit only by twice and other_seq; any other fault is stored again
        // for the next completion on a non-control pipe.
        if (!bulk_like && fl != Fault::twice && fl != Fault::other_seq) {
            fault = fl; // kept for a later transfer
            fl = Fault::none;
        }
        switch (fl) {
        // For example, sequence 7 is answered as 100007.
        case Fault::other_seq: seq += 100000; break;
        case Fault::short_data: if (!d.empty()) d.pop_back(); break;
        // The header claims the requested length + 1 along with one extra zero byte, so a 512-byte
        // IN is reported as 513.
        case Fault::too_long: d.push_back(0), actual = f.length + 1; break;
        case Fault::out_data: if (!in) d.assign(4, 0xAA); break;
        // The count in the header drops by one, which also cuts the last descriptor in the record
        // below while the data stays whole.
        case Fault::iso_count: if (iso_count) iso_count--; break;
        default: break;
        }
        // The record is the header, then the first iso_count iso descriptors, then the data, with
        // the total size in the first word. For example, 2 descriptors and 10 data bytes give
        // HCD_URB_HDR_SIZE + 2*HCD_ISO_DESC_SIZE + 10.
        std::vector<uint8_t> rec(HCD_URB_HDR_SIZE);
        rec.insert(rec.end(), iso.begin(), iso.begin() + std::min<size_t>(iso.size(), iso_count * HCD_ISO_DESC_SIZE));
        rec.insert(rec.end(), d.begin(), d.end());
        hcd_put_u32(rec.data(), uint32_t(rec.size()));
        hcd_put_u32(rec.data() + HCD_HDR_SEQ, seq);
        hcd_put_u32(rec.data() + HCD_HDR_STATUS, uint32_t(status));
        // The length field carries actual, not d's size: OUT completions report actual with no
        // data, and short_data leaves actual one above the bytes sent.
        hcd_put_u32(rec.data() + HCD_HDR_BUFFER_LENGTH, actual);
        hcd_put_u32(rec.data() + HCD_HDR_ISO_COUNT, iso_count);
        int r = ::ioctl(fd_, IOCTL_COMPLETE, rec.data());
        // The same record is sent a second time; only the first result is reported.
        if (fl == Fault::twice)
            ::ioctl(fd_, IOCTL_COMPLETE, rec.data());
        return r < 0 ? -errno : 0;
    }

    void serve(const Fetched &f)
    {
        // A cancel carries the sequence number of the request it drops; the cancel itself gets no
        // completion.
        if (f.function == HCD_URB_CANCEL) {
            auto it = held_.find(f.seq);
            if (it != held_.end() && !ignore_cancel) {
                Fetched h = it->second;
                held_.erase(it);
                complete(h, -EPROTO, {}, 0);   // as the daemon maps a cancelled request
            }
            return;
        }
        if (f.function != HCD_URB_SUBMIT) {
            // A reset is answered only under complete_reset; the fault is cleared first, so
            // complete() runs with none.
            if (f.function == HCD_URB_RESET && fault == Fault::complete_reset) {
                fault = Fault::none;
                complete(f, 0, {}, 0);
            }
            return;
        }
        // The endpoint address comes from the pipe: the number from bits 15-18 and the direction
        // bit 0x80 kept in place, so endpoint 1 with the IN bit gives 0x81.
        const uint32_t ep = ((f.pipe >> 15) & 0x0F) | (f.pipe & 0x80);
        switch (hcd_pipe_type(f.pipe)) {
        case HCD_PIPE_CONTROL:
            return control(f);
        case HCD_PIPE_BULK:
            if (ep == 0x01) {
                fifo_.insert(fifo_.end(), f.payload.begin(), f.payload.end());
                // OUT data goes into the loop-back queue and is reported as fully written, with
                // actual equal to the requested length.
                complete(f, 0, {}, f.length);
                drain();
            } else if (ep == 0x81) {
                held_[f.seq] = f;
                drain();
            } else {
                complete(f, -EPIPE, {}, 0);
            }
            return;
        case HCD_PIPE_INTERRUPT:
            // Interrupt requests on any endpoint wait for feed(), complete_held() or a cancel.
            held_[f.seq] = f;
            return;
        case HCD_PIPE_ISOCHRONOUS: {
            std::vector<uint8_t> iso, data;
            uint32_t off = 0;
            for (uint32_t k = 0; k < f.iso_count; k++) {
                // The requested length of packet k is the second word of its descriptor in the
                // payload.
                const uint32_t want = hcd_get_u32(f.payload.data() + k * HCD_ISO_DESC_SIZE + 4);
                uint32_t n = want;
                if (ep & 0x80) {
                    n = std::min<uint32_t>(want, 192);
                    // After capping at 192, IN packets are shortened by 0, 8, 16 and 24 bytes in
                    // turn, so asking 192 each time gives 192, 184, 176, 168, 192 and so on. OUT
                    // packets report the full requested length and send no data.
                    n = n > 8 * (k % 4) ? n - 8 * (k % 4) : 0;
                    for (uint32_t b = 0; b < n; b++)
                        data.push_back(uint8_t(counter_++));
                }
                uint8_t d[HCD_ISO_DESC_SIZE];
                // The descriptor sent back holds the packet's offset in data, its length and
                // status 0; packets are packed back to back, so off ends as the total.
                hcd_put_u32(d, off);
                hcd_put_u32(d + 4, n);
                hcd_put_u32(d + 8, 0);
                iso.insert(iso.end(), d, d + HCD_ISO_DESC_SIZE);
                off += n;
            }
            complete(f, 0, data, off, iso, f.iso_count);
            return;
        }
        }
    }

    // Bulk IN requests take what the OUT side left, in order.
    void drain()
    {
        // Held requests are walked in sequence-number order until the queue is empty. For example,
        // 10 queued bytes and held INs of 4 and 512 bytes complete with 4 and then 6 bytes.
        for (auto it = held_.begin(); it != held_.end() && !fifo_.empty();) {
            const Fetched &h = it->second;
            // Interrupt and held control requests stay where they are.
            if (hcd_pipe_type(h.pipe) != HCD_PIPE_BULK) {
                ++it;
                continue;
            }
            const size_t n = std::min<size_t>(h.length, fifo_.size());
            std::vector<uint8_t> d(fifo_.begin(), fifo_.begin() + long(n));
            fifo_.erase(fifo_.begin(), fifo_.begin() + long(n));
            Fetched f = h;
            // h refers into the node erased here, so it is copied first; erase returns the next
            // entry, which keeps the loop going.
            it = held_.erase(it);
            complete(f, 0, d, uint32_t(n));
        }
    }

    void control(const Fetched &f)
    {
        // The payload starts with the 8-byte setup packet, whose fields are little-endian.
        const uint8_t *s = f.payload.data();
        const uint8_t rt = s[0], req = s[1];
        const uint16_t value = uint16_t(s[2] | s[3] << 8), index = uint16_t(s[4] | s[5] << 8);
        const uint16_t len = uint16_t(s[6] | s[7] << 8);
        // answer cuts a reply to the wLength the host asked for; a shorter reply is sent as it is.
        auto answer = [&](const std::vector<uint8_t> &d) {
            std::vector<uint8_t> out(d.begin(), d.begin() + long(std::min<size_t>(len, d.size())));
            complete(f, 0, out, uint32_t(out.size()));
        };
        // Standard GET_DESCRIPTOR: the high byte of wValue is the descriptor type and the low byte
        // its index.
        if (rt == 0x80 && req == 6) {
            const uint8_t type = uint8_t(value >> 8), idx = uint8_t(value);
            if (type == 1)
                return answer(kDeviceDesc);
            if (type == 2 && idx == 0)
                return answer(kConfigDesc);
            // String 0 lists the supported language IDs.
            if (type == 3 && idx == 0)
                return answer({4, 3, 0x09, 0x04});
            // Strings 1-3 are given only for the one language listed in string 0; other indexes,
            // types or languages stall with -EPIPE.
            if (type == 3 && index == 0x0409 && idx >= 1 && idx <= 3)
                return answer(string_desc(idx == 1 ? "Tessar Test" : idx == 2 ? "Fake Loop" : "F-1"));
            return (void)complete(f, -EPIPE, {}, 0);
        }
        // SET_CONFIGURATION and SET_INTERFACE are accepted without keeping any state.
        if ((rt == 0x00 && req == 9) || (rt == 0x01 && req == 11))
            return (void)complete(f, 0, {}, 0);
        if (rt == 0x40 && req == 0x01) {   // store
            // Everything after the setup packet replaces what was stored before.
            stored_ = std::vector<uint8_t>(f.payload.begin() + 8, f.payload.end());
            return (void)complete(f, 0, {}, f.length);
        }
        if (rt == 0xc0 && req == 0x02)     // fetch stored
            return answer(stored_);
        if (rt == 0xc0 && req == 0x04) {   // never answers
            // Held until complete_held() or a cancel; drain() skips it because it is not bulk.
            held_[f.seq] = f;
            return;
        }
        complete(f, -EPIPE, {}, 0);
    }

    // Opened and closed only on the daemon thread, apart from the destructor after join.
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::deque<std::function<void()>> tasks_;
    std::vector<Fetched> fetched_;
    // Keyed by sequence number and touched only on the daemon thread.
    std::map<uint32_t, Fetched> held_;
    // fifo_ holds bulk OUT bytes not yet taken by an IN; stored_ holds the last vendor store.
    std::vector<uint8_t> fifo_, stored_;
    // The source of iso IN data; it wraps at 256 and carries on across transfers.
    uint8_t counter_ = 0;
};

} // namespace vhctest
