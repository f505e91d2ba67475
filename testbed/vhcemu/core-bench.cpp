// Figures measured where the kernel's USB core meets the link: a transfer
// repeated with several in flight, each timed from its queueing to the
// daemon's completion.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "testbed/vhcemu/core.h"
#include "testbed/vhcemu/util.h"

namespace vhc {

namespace {

struct Bench {
    uint32_t total = 0, inflight = 1;
    uint32_t started = 0, finished = 0, errors = 0;
    Xfer x;
    uint64_t bytes = 0;
    int64_t t0 = 0, t1 = 0;
    std::vector<int64_t> rtt;
    std::string first_error;
    bool over = false;
    bool check = false;      // IN data must be the pattern from seed
    uint32_t seed = 0;
};

} // namespace

// bench PORT COUNT INFLIGHT TYPE EP LENGTH [xfer arguments] [check=SEED]
CmdResult Core::bench(const std::vector<std::string> &w)
{
    CmdResult res;
    auto b = std::make_shared<Bench>();
    uint32_t port = 0;
    if (w.size() < 7 || !parse_u32(w[1], &port) || !parse_u32(w[2], &b->total) || !parse_u32(w[3], &b->inflight) ||
        !b->total || b->total > 10000000 || !b->inflight || b->inflight > 1024) {
        res.reply = "error usage: bench PORT COUNT INFLIGHT TYPE EP LENGTH [key=value...]\n";
        return res;
    }
    std::vector<std::string> xw = {"xfer", w[1]};
    for (size_t i = 4; i < w.size(); i++) {
        if (w[i].compare(0, 6, "check=") == 0) {
            if (!parse_u32(w[i].substr(6), &b->seed)) {
                res.reply = "error bad check seed\n";
                return res;
            }
            b->check = true;
        } else {
            xw.push_back(w[i]);
        }
    }
    int64_t unused = -1;
    std::string err;
    if (!parse_xfer(xw, &b->x, &unused, &err)) {
        res.reply = "error " + err + "\n";
        return res;
    }
    b->rtt.reserve(b->total);
    // Keeps INFLIGHT transfers going until COUNT are done or one fails.
    auto issue = std::make_shared<std::function<void()>>();
    *issue = [this, b, issue_weak = std::weak_ptr<std::function<void()>>(issue)]() {
        while (!b->over && !b->errors && b->started < b->total && b->started - b->finished < b->inflight) {
            const int64_t t = now_us();
            std::string e;
            b->started++;
            const uint32_t seq = submit(b->x, [b, t, issue_weak](Done &d) {
                b->rtt.push_back(now_us() - t);
                b->finished++;
                std::string bad;
                if (d.status) {
                    bad = "status " + std::to_string(d.status);
                } else if (b->check) {
                    for (size_t i = 0; i < d.actual && bad.empty(); i++)
                        if (i >= d.data.size() || d.data[i] != uint8_t(b->seed + i))
                            bad = "data differs at byte " + std::to_string(i);
                }
                if (!bad.empty()) {
                    if (!b->errors)
                        b->first_error = "request " + std::to_string(d.seq) + " " + bad;
                    b->errors++;
                } else {
                    b->bytes += d.actual;
                }
                if (auto next = issue_weak.lock())
                    (*next)();
            }, &e);
            if (!seq) {
                b->started--;
                b->errors++;
                b->first_error = e;
            }
        }
        if (b->finished == b->started && (b->started == b->total || b->errors) && !b->t1)
            b->t1 = now_us();
    };
    b->t0 = now_us();
    (*issue)();
    res.deadline = now_ms() + 600000;
    // The check owns the issuer, so it lives as long as the command waits.
    res.wait = [b, issue](bool expired) -> std::string {
        if (!b->t1 && !expired)
            return "";
        b->over = true;
        if (!b->t1)
            return "error timed out after " + std::to_string(b->finished) + " transfers\n";
        std::vector<int64_t> r = b->rtt;
        std::sort(r.begin(), r.end());
        const double secs = double(b->t1 - b->t0) / 1e6;
        int64_t sum = 0;
        for (int64_t v : r)
            sum += v;
        char line[512];
        snprintf(line, sizeof line,
                 "bench count %u errors %u bytes %llu elapsed_us %lld rtt_avg_us %.1f rtt_min_us %lld "
                 "rtt_median_us %lld rtt_max_us %lld per_second %.1f mib_per_second %.2f\n",
                 b->finished, b->errors, (unsigned long long)b->bytes, (long long)(b->t1 - b->t0),
                 r.empty() ? 0.0 : double(sum) / double(r.size()), (long long)(r.empty() ? 0 : r.front()),
                 (long long)(r.empty() ? 0 : r[r.size() / 2]), (long long)(r.empty() ? 0 : r.back()),
                 secs > 0 ? double(b->finished) / secs : 0.0,
                 secs > 0 ? double(b->bytes) / secs / 1048576.0 : 0.0);
        std::string s = line;
        if (b->errors)
            s += "first-error " + b->first_error + "\n";
        return s + "ok\n";
    };
    res.reply = res.wait(false);
    if (!res.reply.empty())
        res.wait = nullptr;
    return res;
}

} // namespace vhc
