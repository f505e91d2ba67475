// The controller's side of "/dev/mvlink": ports, the request queue, the six
// ioctls, completions matched by sequence number and checked, time-outs.
#include "testbed/vhcemu/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "hcdlink/hcd-link.h"
#include "testbed/vhcemu/util.h"

namespace vhc {

namespace {

// Builds a failed reply: result -1 with the errno value in err and no output bytes. Every ioctl
// error path below returns through it.
IoctlReply fail(int err)
{
    IoctlReply r;
    r.result = -1;
    r.err = err;
    return r;
}

// Cap on the event log. When it is reached, the oldest half is erased in one step, so the log
// drops to 100000 entries and pruning costs are spread over the next 100000 events.
constexpr size_t MAX_EVENTS = 200000;

// Decimal text for sequence numbers, ports and lengths in event and violation strings.
std::string s(uint64_t v)
{
    return std::to_string(v);
}

} // namespace

// Events always go into the log; stderr gets them only when verbose is set.
void Controller::event(const std::string &e)
{
    if (verbose)
        fprintf(stderr, "vhcemu: %s\n", e.c_str());
    // A long run (a benchmark) keeps the newest events only.
    if (events.size() >= MAX_EVENTS)
        events.erase(events.begin(), events.begin() + MAX_EVENTS / 2);
    events.push_back(e);
}

void Controller::violation(const std::string &v)
{
    // Violations are printed whatever verbose says, kept in their own list, and mirrored into the
    // event log so they show in order among the events.
    fprintf(stderr, "vhcemu: violation: %s\n", v.c_str());
    violations.push_back(v);
    event("violation " + v);
}

// ---------------------------------------------------------------------------
// The opener.

int Controller::attach(uint32_t pid, int *fd)
{
    // Only one opener at a time: ENOENT when nothing is loaded, EMLINK while one is already open.
    // A pipe2 failure returns its errno with nothing changed.
    if (!loaded) {
        event("refuse " + s(pid) + " ENOENT");
        return ENOENT;
    }
    if (open()) {
        event("refuse " + s(pid) + " EMLINK");
        return EMLINK;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
        return errno;
    ready_r_ = p[0];
    ready_w_ = p[1];
    // ready_ is reset before update_ready so that requests queued while nobody had the link open
    // make the fresh pipe readable at once.
    ready_ = false;
    pid_ = pid;
    event("open " + s(pid));
    update_ready();
    *fd = ready_r_;
    return 0;
}

// The opener went away: its ports and everything on them are gone, as when
// the module's device is released.
void Controller::detach()
{
    if (!open())
        return;
    event("close " + s(pid_));
    close(ready_r_);
    close(ready_w_);
    ready_r_ = ready_w_ = -1;
    ready_ = false;
    // Each enabled port is disabled in turn, which gives back its requests with -ESHUTDOWN and
    // runs port_disabled.
    for (unsigned p = 0; p < PORT_COUNT; p++)
        if (ports_[p].enabled)
            disable_port(p);
    // Requests queued on ports still enabled cannot exist, but be thorough.
    while (!requests_.empty())
        give_back(requests_.begin()->second, -ESHUTDOWN);
    // Entries left here (for example ones queued for ports that were never enabled) are dropped
    // without any completion.
    queue_.clear();
    pid_ = 0;
}

// Readable exactly while requests wait.
void Controller::update_ready()
{
    // The pipe holds at most one byte, and ready_ records whether it does. If the write or read
    // does not transfer a byte, ready_ keeps its value and the next call tries again. A negative
    // ready_w_ means no opener.
    const bool want = open() && !queue_.empty();
    if (want == ready_ || ready_w_ < 0)
        return;
    if (want) {
        char b = 1;
        if (write(ready_w_, &b, 1) == 1)
            ready_ = true;
    } else {
        char b;
        if (read(ready_r_, &b, 1) == 1)
            ready_ = false;
    }
}

// The daemon took the oldest queued request: a submission is now in flight.
void Controller::take_front()
{
    // Only SUBMIT entries (completes) count as in flight. The fetched flag keeps a request from
    // being counted twice. Cancel and notification entries simply leave the queue. The caller
    // makes sure the queue is not empty.
    const Entry &e = queue_.front();
    if (e.completes) {
        auto it = requests_.find(e.seq);
        if (it != requests_.end() && !it->second.fetched) {
            it->second.fetched = true;
            in_flight_++;
        }
    }
    queue_.pop_front();
    update_ready();
}

// ---------------------------------------------------------------------------
// Requests.

void Controller::finish(uint32_t seq, Ended why)
{
    // ended_ is indexed by sequence number. It grows to at least seq + 1 and at least twice its
    // size, and new slots read as live. Example: size 8 and seq 8 give 16; size 16 and seq 40 give
    // 41.
    if (seq >= ended_.size())
        ended_.resize(std::max<size_t>(seq + 1, ended_.size() * 2), live);
    ended_[seq] = why;
}

// Builds the wire record (header, then payload, with total_length equal to the record size) and
// queues it. Only HCD_URB_SUBMIT creates a Request that waits for a completion. Every other
// function is marked no_completion at once, so a completion sent for it later is diagnosed as
// such.
uint32_t Controller::submit(unsigned port, uint32_t function, uint32_t pipe, uint32_t flags, uint32_t length,
                            uint32_t iso_count, const uint8_t *payload, size_t payload_len, int64_t timeout_ms,
                            DoneFn done)
{
    const uint32_t seq = next_seq_++;
    Entry e;
    e.seq = seq;
    e.completes = function == HCD_URB_SUBMIT;
    e.record.resize(HCD_URB_HDR_SIZE + payload_len);
    uint8_t *h = e.record.data();
    hcd_put_u32(h + HCD_HDR_TOTAL_LENGTH, uint32_t(e.record.size()));
    hcd_put_u32(h + HCD_HDR_SEQ, seq);
    hcd_put_u32(h + HCD_HDR_FUNCTION, function);
    hcd_put_u32(h + HCD_HDR_PORT, port);
    hcd_put_u32(h + HCD_HDR_PIPE, pipe);
    hcd_put_u32(h + HCD_HDR_FLAGS, flags);
    hcd_put_u32(h + HCD_HDR_BUFFER_LENGTH, length);
    hcd_put_u32(h + HCD_HDR_ISO_COUNT, iso_count);
    if (payload_len)
        memcpy(h + HCD_URB_HDR_SIZE, payload, payload_len);
    if (e.completes) {
        Request r;
        r.seq = seq;
        r.port = port;
        r.pipe = pipe;
        r.flags = flags;
        r.length = length;
        r.iso_count = iso_count;
        if (hcd_pipe_type(pipe) == HCD_PIPE_CONTROL)
            r.control_in = payload_len >= 8 ? (payload[0] & 0x80) != 0 : hcd_pipe_in(pipe);
        if (hcd_pipe_type(pipe) == HCD_PIPE_ISOCHRONOUS) {
            // The requested packet descriptors are kept, at most iso_count of them, so that
            // give_back and complete can rebuild offsets and requested lengths.
            const size_t n = std::min<size_t>(payload_len, size_t(iso_count) * HCD_ISO_DESC_SIZE);
            r.iso_req.assign(payload, payload + n);
        }
        // A negative timeout takes the controller default, and zero means no deadline. Example:
        // 500 ms at now 1000 gives a deadline of 1500.
        if (timeout_ms < 0)
            timeout_ms = urb_timeout_ms;
        r.deadline = timeout_ms > 0 ? now_ms() + timeout_ms : 0;
        r.done = std::move(done);
        requests_.emplace(seq, std::move(r));
    } else {
        finish(seq, no_completion);
    }
    queue_.push_back(std::move(e));
    update_ready();
    event("submit " + s(seq));
    return seq;
}

uint32_t Controller::notify(unsigned port, uint32_t function)
{
    // A header-only record that never completes, with no timeout and no callback.
    return submit(port, function, 0, 0, 0, 0, nullptr, 0, 0, nullptr);
}

// Ends a request without a completion from the daemon. in_flight_ goes down only if the request
// was fetched, which mirrors take_front.
void Controller::give_back(Request &r, int32_t status)
{
    const uint32_t seq = r.seq;
    if (r.fetched)
        in_flight_--;
    Done d;
    d.seq = seq;
    d.port = r.port;
    d.pipe = r.pipe;
    d.status = status;
    d.iso_count = r.iso_count;
    if (r.iso_count) {
        d.iso = r.iso_req;
        // Each returned descriptor keeps its requested offset, gets an actual length of 0 (+4) and
        // gets the request's status (+8). The bound on d.iso.size() covers a descriptor list that
        // was cut short.
        for (uint32_t i = 0; i < r.iso_count && (i + 1) * HCD_ISO_DESC_SIZE <= d.iso.size(); i++) {
            hcd_put_u32(d.iso.data() + i * HCD_ISO_DESC_SIZE + 4, 0);
            hcd_put_u32(d.iso.data() + i * HCD_ISO_DESC_SIZE + 8, uint32_t(status));
        }
    }
    // The callback is moved out before the erase, because r lives inside requests_ and the erase
    // destroys it.
    DoneFn done = std::move(r.done);
    requests_.erase(seq);
    // The end reason feeds complete's diagnosis of a late completion: -ETIMEDOUT counts as lost,
    // -ENOENT as cancelled, anything else as given_back.
    finish(seq, status == -ETIMEDOUT ? lost : status == -ENOENT ? cancelled : given_back);
    event("given-back " + s(seq) + " " + std::to_string(status));
    if (done) {
        done(d);
    } else {
        // Without a callback, a header-only record carrying the status waits in completions_ for
        // take_completion.
        Raw raw{seq, std::vector<uint8_t>(HCD_URB_HDR_SIZE)};
        hcd_put_u32(raw.record.data(), HCD_URB_HDR_SIZE);
        hcd_put_u32(raw.record.data() + HCD_HDR_SEQ, seq);
        hcd_put_u32(raw.record.data() + HCD_HDR_STATUS, uint32_t(status));
        completions_.push_back(std::move(raw));
    }
}

bool Controller::take_completion(uint32_t seq, Raw *out)
{
    // Linear search. The first record with this sequence number is moved out and removed.
    for (auto it = completions_.begin(); it != completions_.end(); ++it) {
        if (it->seq == seq) {
            *out = std::move(*it);
            completions_.erase(it);
            return true;
        }
    }
    return false;
}

void Controller::queue_cancel(Request &r, int64_t now)
{
    // A nonzero lost_at means a cancel is already queued, so repeated calls add nothing.
    if (r.lost_at)
        return;
    // If the daemon has not completed the request within CANCEL_GRACE_MS, tick gives it back as
    // lost.
    r.lost_at = now + CANCEL_GRACE_MS;
    Entry e;
    e.seq = r.seq;
    // The cancel entry does not complete, so fetching it leaves in_flight_ alone.
    e.completes = false;
    e.record.resize(HCD_URB_HDR_SIZE);
    uint8_t *h = e.record.data();
    hcd_put_u32(h + HCD_HDR_TOTAL_LENGTH, HCD_URB_HDR_SIZE);
    hcd_put_u32(h + HCD_HDR_SEQ, r.seq);
    hcd_put_u32(h + HCD_HDR_FUNCTION, HCD_URB_CANCEL);
    hcd_put_u32(h + HCD_HDR_PORT, r.port);
    hcd_put_u32(h + HCD_HDR_PIPE, r.pipe);
    queue_.push_back(std::move(e));
    update_ready();
    event("cancel " + s(r.seq));
}

bool Controller::cancel(uint32_t seq)
{
    // An unknown sequence number returns false. A request not yet fetched is pulled from the queue
    // (its SUBMIT entry only) and given back at once with -ENOENT. A fetched one gets a cancel
    // sent to the daemon and stays until the daemon completes it or its grace runs out.
    auto it = requests_.find(seq);
    if (it == requests_.end())
        return false;
    Request &r = it->second;
    if (!r.fetched) {
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                    [seq](const Entry &e) { return e.seq == seq && e.completes; }),
                     queue_.end());
        update_ready();
        give_back(r, -ENOENT);
        return true;
    }
    queue_cancel(r, now_ms());
    return true;
}

void Controller::set_address(unsigned port, uint32_t devnum)
{
    // Ignored for ports out of range or not enabled.
    if (port >= PORT_COUNT || !ports_[port].enabled)
        return;
    ports_[port].devnum = devnum;
    event("address " + s(port + 1) + " " + s(devnum));
}

void Controller::tick(int64_t now)
{
    // Sequence numbers are collected first because give_back erases from requests_ during the
    // loop. Each one is looked up again because an earlier callback may have changed the map.
    std::vector<uint32_t> expired;
    for (auto &[seq, r] : requests_)
        if ((r.deadline && now >= r.deadline) || (r.lost_at && now >= r.lost_at))
            expired.push_back(seq);
    for (uint32_t seq : expired) {
        auto it = requests_.find(seq);
        if (it == requests_.end())
            continue;
        Request &r = it->second;
        // Grace over after a cancel: a violation, then the request is given back with -ETIMEDOUT.
        if (r.lost_at && now >= r.lost_at) {
            violation("lost " + s(seq) + ": no completion " + s(CANCEL_GRACE_MS) + " ms after its cancel");
            give_back(r, -ETIMEDOUT);
            continue;
        }
        // The deadline is cleared so that the timeout fires once. timed_out makes a later
        // completion from the daemon report -ETIMEDOUT.
        r.deadline = 0;
        r.timed_out = true;
        event("timeout " + s(seq));
        if (!r.fetched) {
            // With the link open, the request should have been fetched, so an expired one that was
            // not is a violation. With the link closed, it simply times out.
            if (open())
                violation("unfetched " + s(seq) + ": the link was readable and the request never fetched");
            queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                        [seq](const Entry &e) { return e.seq == seq && e.completes; }),
                         queue_.end());
            update_ready();
            give_back(r, -ETIMEDOUT);
            continue;
        }
        // A fetched request cannot be withdrawn from the daemon, so it gets a cancel and the grace
        // period.
        queue_cancel(r, now);
    }
}

int64_t Controller::next_deadline() const
{
    // Returns the earliest nonzero deadline or lost_at, or 0 when there is none. Example: {0,1500}
    // and {1200,0} give 1200.
    int64_t next = 0;
    for (auto &[seq, r] : requests_) {
        for (int64_t t : {r.deadline, r.lost_at})
            if (t && (!next || t < next))
                next = t;
    }
    return next;
}

void Controller::disable_port(unsigned p)
{
    // Resets the port to its default state, which also clears its device number.
    ports_[p] = {};
    // What waits on the port leaves the queue; what the daemon holds is given
    // back too (the device is gone): -ESHUTDOWN, as for a disconnect.
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [p](const Entry &e) {
                                    // Every queued entry for the port goes, of any kind, cancels
                                    // included.
                                    return hcd_get_u32(e.record.data() + HCD_HDR_PORT) == p;
                                }),
                 queue_.end());
    update_ready();
    // Collected first, since give_back erases from requests_. Fetched requests are given back as
    // well, so a late completion for one of them is a violation.
    std::vector<uint32_t> of_port;
    for (auto &[seq, r] : requests_)
        if (r.port == p)
            of_port.push_back(seq);
    event("disable " + s(p + 1));
    for (uint32_t seq : of_port) {
        auto it = requests_.find(seq);
        if (it != requests_.end())
            give_back(it->second, -ESHUTDOWN);
    }
    // Runs only after the queue and requests are cleaned up, so the callback sees the port empty.
    if (port_disabled)
        port_disabled(p);
}

// ---------------------------------------------------------------------------
// Completions.

// What is wrong with a completion of r, or "".
std::string Controller::check(const Request &r, const uint8_t *rec, size_t len) const
{
    // Returns the first problem found. The caller guarantees that len covers the header, so
    // payload cannot underflow.
    const uint32_t function = hcd_get_u32(rec + HCD_HDR_FUNCTION);
    const int32_t status = int32_t(hcd_get_u32(rec + HCD_HDR_STATUS));
    const uint32_t actual = hcd_get_u32(rec + HCD_HDR_BUFFER_LENGTH);
    const uint32_t iso_count = hcd_get_u32(rec + HCD_HDR_ISO_COUNT);
    const uint64_t payload = len - HCD_URB_HDR_SIZE;
    if (function != HCD_URB_SUBMIT)
        return "function " + s(function);
    // A status must be 0 or a negative errno in -4095..-1.
    if (status > 0 || status < -4095)
        return "status " + std::to_string(status);
    if (actual > r.length)
        return "length " + s(actual) + " above the requested " + s(r.length);
    const bool in = hcd_pipe_in(r.pipe);
    switch (hcd_pipe_type(r.pipe)) {
    // Control transfers may carry up to the requested length in either direction. For IN, the data
    // must match actual exactly.
    case HCD_PIPE_CONTROL:
        if (iso_count)
            return "iso count " + s(iso_count) + " on a control transfer";
        if (payload > r.length)
            return "data " + s(payload) + " above the requested " + s(r.length);
        if (r.control_in && payload != actual)
            return "data " + s(payload) + " but length " + s(actual);
        break;
    case HCD_PIPE_BULK:
    case HCD_PIPE_INTERRUPT:
        if (iso_count)
            return "iso count " + s(iso_count) + " on a bulk/interrupt transfer";
        // IN data must match actual, and OUT completions carry no data.
        if (in ? payload != actual : payload != 0)
            return "data " + s(payload) + " but length " + s(actual) + (in ? "" : " (OUT)");
        break;
    case HCD_PIPE_ISOCHRONOUS: {
        if (iso_count != r.iso_count)
            return "iso count " + s(iso_count) + ", requested " + s(r.iso_count);
        // The record holds iso_count descriptors (offset, length +4, status +8) followed by the
        // packed data.
        const uint64_t descs = uint64_t(iso_count) * HCD_ISO_DESC_SIZE;
        if (payload < descs)
            return "iso record of " + s(payload) + " bytes for " + s(iso_count) + " packets";
        const uint64_t data = payload - descs;
        if (in ? data != actual : data != 0)
            return "iso data " + s(data) + " but length " + s(actual) + (in ? "" : " (OUT)");
        for (uint32_t i = 0; i < iso_count; i++) {
            const uint8_t *d = rec + HCD_URB_HDR_SIZE + size_t(i) * HCD_ISO_DESC_SIZE;
            const uint64_t off = hcd_get_u32(d), plen = hcd_get_u32(d + 4);
            const int32_t pst = int32_t(hcd_get_u32(d + 8));
            const uint32_t want = hcd_get_u32(r.iso_req.data() + size_t(i) * HCD_ISO_DESC_SIZE + 4);
            if (plen > want)
                return "iso packet " + s(i) + " length " + s(plen) + " above the requested " + s(want);
            if (pst > 0 || pst < -4095)
                return "iso packet " + s(i) + " status " + std::to_string(pst);
            // Offsets count from the start of the data. Example: with 100 data bytes, a packet at
            // 96 of length 8 fails.
            if (in && off + plen > data)
                return "iso packet " + s(i) + " at " + s(off) + "+" + s(plen) + " beyond the data";
        }
        break;
    }
    }
    return "";
}

IoctlReply Controller::complete(const uint8_t *data, size_t len)
{
    // The record must cover a header, and its total_length must equal the bytes received.
    if (len < HCD_URB_HDR_SIZE || hcd_get_u32(data) != len) {
        violation("complete: record of " + s(len) + " bytes, total_length " +
                  s(len >= 4 ? hcd_get_u32(data) : 0));
        return fail(EINVAL);
    }
    const uint32_t seq = hcd_get_u32(data + HCD_HDR_SEQ);
    auto it = requests_.find(seq);
    // Sequence numbers are issued below next_seq_, and 0 is never a valid one. Numbers beyond
    // ended_ read as live and are reported as unknown.
    if (it == requests_.end() || !it->second.fetched) {
        std::string why;
        if (it != requests_.end())
            why = "not fetched yet";
        else if (seq == 0 || seq >= next_seq_)
            why = "never issued";
        else {
            switch (seq < ended_.size() ? Ended(ended_[seq]) : live) {
            case completed: why = "repeated"; break;
            case given_back: why = "after its port was disabled or the link closed"; break;
            case lost: why = "after it was given up"; break;
            case no_completion: why = "for a request that takes none"; break;
            case cancelled: why = "after it was cancelled before being fetched"; break;
            default: why = "unknown"; break;
            }
        }
        event("complete " + s(seq) + " unknown");
        violation("complete " + s(seq) + ": " + why);
        return fail(EINVAL);
    }
    Request &r = it->second;
    const std::string bad = check(r, data, len);
    const int32_t status = int32_t(hcd_get_u32(data + HCD_HDR_STATUS));
    const uint32_t actual = hcd_get_u32(data + HCD_HDR_BUFFER_LENGTH);
    event("complete " + s(seq) + " " + std::to_string(status) + " " + s(actual));
    if (!bad.empty()) {
        violation("complete " + s(seq) + ": " + bad);
        // A malformed completion still ends the request (-EPROTO to its owner). Marking it
        // completed makes a retry read as repeated. The daemon gets EINVAL.
        give_back(r, -EPROTO);
        finish(seq, completed);
        return fail(EINVAL);
    }
    // This request is known to be fetched here, so the decrement matches take_front.
    in_flight_--;
    if (!r.done) {
        // A request queued by hand: its completion waits to be taken whole.
        requests_.erase(it);
        finish(seq, completed);
        completions_.push_back({seq, std::vector<uint8_t>(data, data + len)});
        return {};
    }
    Done d;
    d.seq = seq;
    d.port = r.port;
    d.pipe = r.pipe;
    // A completion that arrives after a timeout keeps -ETIMEDOUT for the owner.
    d.status = r.timed_out ? -ETIMEDOUT : status;
    d.actual = actual;
    d.from_daemon = true;
    const uint8_t *payload = data + HCD_URB_HDR_SIZE;
    const size_t plen = len - HCD_URB_HDR_SIZE;
    if (hcd_pipe_type(r.pipe) == HCD_PIPE_ISOCHRONOUS) {
        d.iso_count = r.iso_count;
        d.iso.resize(size_t(r.iso_count) * HCD_ISO_DESC_SIZE);
        const size_t descs = d.iso.size();
        if (hcd_pipe_in(r.pipe))
            d.data.assign(r.length, 0);
        for (uint32_t i = 0; i < r.iso_count; i++) {
            const uint8_t *c = payload + size_t(i) * HCD_ISO_DESC_SIZE;
            uint8_t *o = d.iso.data() + size_t(i) * HCD_ISO_DESC_SIZE;
            const uint32_t req_off = hcd_get_u32(r.iso_req.data() + size_t(i) * HCD_ISO_DESC_SIZE);
            const uint32_t n = hcd_get_u32(c + 4);
            // Descriptors go back with the request's own offsets and the daemon's lengths and
            // statuses.
            hcd_put_u32(o, req_off);
            hcd_put_u32(o + 4, n);
            hcd_put_u32(o + 8, hcd_get_u32(c + 8));
            // Packets land at their own offsets in the request's buffer.
            if (hcd_pipe_in(r.pipe) && uint64_t(req_off) + n <= r.length)
                memcpy(d.data.data() + req_off, payload + descs + hcd_get_u32(c), n);
        }
    } else if (r.control_in || hcd_pipe_in(r.pipe) || hcd_pipe_type(r.pipe) == HCD_PIPE_CONTROL) {
        // Control transfers in either direction and IN pipes return the payload. OUT bulk and
        // interrupt have none, as check already required.
        d.data.assign(payload, payload + plen);
    }
    DoneFn done = std::move(r.done);
    requests_.erase(it);
    finish(seq, completed);
    // The callback runs after all bookkeeping, so it sees the request gone and may submit new
    // ones.
    done(d);
    return {};
}

// ---------------------------------------------------------------------------
// The six ioctls.

IoctlReply Controller::ioctl(uint32_t request, const uint8_t *data, size_t len)
{
    IoctlReply r;
    switch (request) {
    case IOCTL_PORT_ENABLE: {
        if (len < HCD_PORT_SIZE)
            return fail(EFAULT);
        // Input is the wanted port (0xFFFFFFFF picks the lowest free one) and a speed between LOW
        // and SUPER. The reply echoes the chosen port and speed.
        uint32_t want = hcd_get_u32(data), speed = hcd_get_u32(data + 4);
        if (speed < HCD_SPEED_LOW || speed > HCD_SPEED_SUPER)
            return fail(EINVAL);
        uint32_t chosen = PORT_COUNT;
        if (want == 0xFFFFFFFFu) {
            for (uint32_t i = 0; i < PORT_COUNT && chosen == PORT_COUNT; i++)
                if (!ports_[i].enabled)
                    chosen = i;
            if (chosen == PORT_COUNT)
                return fail(EBUSY);
        } else {
            if (want >= PORT_COUNT)
                return fail(EINVAL);
            if (ports_[want].enabled)
                return fail(EBUSY);
            chosen = want;
        }
        // With address_on_enable, the device number comes from next_devnum_ now. Otherwise it
        // stays 0 until set_address.
        ports_[chosen] = {true, speed, address_on_enable ? next_devnum_++ : 0};
        event("enable " + s(chosen + 1) + " " + s(speed));
        r.out.resize(HCD_PORT_SIZE);
        hcd_put_u32(r.out.data(), chosen);
        hcd_put_u32(r.out.data() + 4, speed);
        if (port_enabled)
            port_enabled(chosen);
        return r;
    }
    case IOCTL_PORT_DISABLE: {
        if (len < HCD_PORT_SIZE)
            return fail(EFAULT);
        uint32_t port = hcd_get_u32(data);
        if (port >= PORT_COUNT || !ports_[port].enabled)
            return fail(EINVAL);
        disable_port(port);
        return r;
    }
    case IOCTL_GET_DEV_ADDR: {
        if (len < HCD_DEV_ADDR_SIZE)
            return fail(EFAULT);
        uint32_t port = hcd_get_u32(data);
        if (port >= PORT_COUNT || !ports_[port].enabled)
            return fail(EINVAL);
        // The input is echoed back, with the bus number filled in at +8 and the device number at
        // +12.
        r.out.assign(data, data + HCD_DEV_ADDR_SIZE);
        // Both numbers stay 0 until the device has its address.
        const uint32_t dev = ports_[port].devnum;
        hcd_put_u32(r.out.data() + 8, dev ? BUS_NUMBER : 0);
        hcd_put_u32(r.out.data() + 12, dev);
        event("addr " + s(port + 1));
        return r;
    }
    case IOCTL_GET_URB_HDR: {
        if (queue_.empty())
            return fail(EINVAL);
        Entry &e = queue_.front();
        // The front entry stays queued unless it is header-only. The daemon then asks GET_URB_BUF
        // for the whole record.
        r.out.assign(e.record.begin(), e.record.begin() + HCD_URB_HDR_SIZE);
        event("hdr " + s(e.seq));
        // A request with nothing behind its header is taken by this fetch.
        if (hcd_request_payload(e.record.data()) == 0) {
            take_front();
        }
        return r;
    }
    case IOCTL_GET_URB_BUF: {
        if (len < 4)
            return fail(EFAULT);
        if (queue_.empty())
            return fail(EINVAL);
        Entry &e = queue_.front();
        // The caller states the total size it expects. A mismatch gives ERANGE and leaves the
        // entry queued.
        if (hcd_get_u32(data) != e.record.size())
            return fail(ERANGE);
        // The whole record is moved out, so the entry must leave the queue right after.
        r.out = std::move(e.record);
        event("buf " + s(e.seq));
        take_front();
        return r;
    }
    case IOCTL_COMPLETE:
        return complete(data, len);
    default:
        // Unknown requests fail with ENOTTY, as for an ioctl the device does not support.
        return fail(ENOTTY);
    }
}

IoctlReply Controller::fetch()
{
    IoctlReply r;
    if (queue_.empty())
        return fail(EINVAL);
    Entry &e = queue_.front();
    event("hdr " + s(e.seq));
    // One-step form of GET_URB_HDR and GET_URB_BUF. A header-only entry is returned and taken. A
    // negative payload returns the header and leaves the entry queued. Otherwise the whole record
    // is returned and taken.
    const int64_t payload = hcd_request_payload(e.record.data());
    if (payload <= 0) {
        r.out.assign(e.record.begin(), e.record.begin() + HCD_URB_HDR_SIZE);
        if (payload == 0)
            take_front();
        return r;
    }
    r.out = std::move(e.record);
    event("buf " + s(e.seq));
    take_front();
    return r;
}

} // namespace vhc
