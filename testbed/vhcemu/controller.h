// The virtual host controller that vhcemu plays: its ports, the queue of
// requests the daemon fetches through "/dev/mvlink", the requests in flight
// and the checks on the completions that come back.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vhc {

constexpr unsigned PORT_COUNT = 31;
constexpr uint32_t BUS_NUMBER = 9;
// After a cancel the daemon has this long to complete the request.
constexpr int64_t CANCEL_GRACE_MS = 5000;

// A request handed back to the USB core.
struct Done {
    uint32_t seq = 0;
    uint32_t port = 0;          // 0-based
    uint32_t pipe = 0;
    int32_t status = 0;
    uint32_t actual = 0;        // bytes transferred (iso: as the completion says)
    uint32_t iso_count = 0;
    // iso_count records {offset in the request's buffer, actual length,
    // status}, 12 bytes each.
    std::vector<uint8_t> iso;
    // IN data; control: whatever came back; iso IN: the request's whole
    // buffer with each packet at its own offset.
    std::vector<uint8_t> data;
    bool from_daemon = false;   // false: the controller gave the request back
};

using DoneFn = std::function<void(Done &)>;

struct Port {
    bool enabled = false;
    uint32_t speed = 0;
    uint32_t devnum = 0;        // 0 until addressed
};

// The reply of one ioctl on the link.
struct IoctlReply {
    int32_t result = 0;
    int32_t err = 0;
    std::vector<uint8_t> out;
};

class Controller {
public:
    bool loaded = true;
    // Without a USB core managing the ports a port counts as addressed once
    // enabled; with one it is addressed by SET_ADDRESS.
    bool address_on_enable = true;
    int64_t urb_timeout_ms = 10000;

    // Called when the daemon enables or disables a port (0-based).
    std::function<void(unsigned)> port_enabled, port_disabled;

    // The opener of the link. Returns 0 and the descriptor to pass, or an
    // errno value.
    int attach(uint32_t pid, int *fd);
    void detach();
    bool open() const { return ready_r_ >= 0; }
    uint32_t pid() const { return pid_; }

    IoctlReply ioctl(uint32_t request, const uint8_t *data, size_t len);
    // IOCTL_GET_URB_HDR and IOCTL_GET_URB_BUF in one: the oldest request
    // whole, taken. A request longer than any record is answered with its
    // header alone and left queued, as GET_URB_HDR leaves it.
    IoctlReply fetch();

    // Queues a request on an enabled port (0-based). payload is what follows
    // the header. timeout_ms < 0: the default. done is called exactly once
    // (empty: the completion is kept for take_completion()). Returns the
    // sequence number.
    uint32_t submit(unsigned port, uint32_t function, uint32_t pipe, uint32_t flags, uint32_t length,
                    uint32_t iso_count, const uint8_t *payload, size_t payload_len, int64_t timeout_ms,
                    DoneFn done);
    // A request the link finishes by itself (reset, suspend, resume).
    uint32_t notify(unsigned port, uint32_t function);
    // Cancels seq: a waiting one is given back at once with -ENOENT, one the
    // daemon holds gets a cancel request. False when seq is not pending.
    bool cancel(uint32_t seq);
    // SET_ADDRESS, finished by the controller itself.
    void set_address(unsigned port, uint32_t devnum);
    uint32_t next_devnum() { return next_devnum_++; }

    // Time-outs.
    void tick(int64_t now);
    int64_t next_deadline() const;   // 0: none

    bool pending(uint32_t seq) const { return requests_.count(seq) != 0; }
    size_t queued() const { return queue_.size(); }
    size_t in_flight() const { return in_flight_; }
    const Port &port(unsigned p) const { return ports_[p]; }

    // Completions of requests queued without a callback ("submit").
    struct Raw {
        uint32_t seq;
        std::vector<uint8_t> record;
    };
    bool take_completion(uint32_t seq, Raw *out);

    void event(const std::string &e);
    void violation(const std::string &v);
    std::vector<std::string> events;
    std::vector<std::string> violations;
    bool verbose = false;

private:
    struct Request {
        uint32_t seq = 0, port = 0, pipe = 0, flags = 0, length = 0, iso_count = 0;
        bool control_in = false;
        std::vector<uint8_t> iso_req;   // the request's descriptors
        bool fetched = false;
        bool timed_out = false;
        int64_t deadline = 0;           // time-out; 0 none
        int64_t lost_at = 0;            // once cancelled
        DoneFn done;
    };
    struct Entry {
        uint32_t seq;
        bool completes;                 // a submission: a completion is due
        std::vector<uint8_t> record;
    };
    enum Ended : uint8_t { live = 0, completed, given_back, lost, no_completion, cancelled };

    void update_ready();
    void take_front();
    void give_back(Request &r, int32_t status);
    void finish(uint32_t seq, Ended why);
    void disable_port(unsigned p);
    IoctlReply complete(const uint8_t *data, size_t len);
    std::string check(const Request &r, const uint8_t *rec, size_t len) const;
    void queue_cancel(Request &r, int64_t now);

    Port ports_[PORT_COUNT];
    uint32_t next_devnum_ = 2;
    uint32_t next_seq_ = 1;
    std::deque<Entry> queue_;
    std::map<uint32_t, Request> requests_;
    size_t in_flight_ = 0;
    std::vector<uint8_t> ended_;        // by seq
    std::deque<Raw> completions_;
    int ready_r_ = -1, ready_w_ = -1;
    bool ready_ = false;
    uint32_t pid_ = 0;
};

} // namespace vhc
