// Figures measured where the kernel's USB core meets the link: transfers
// repeated with several in flight, each timed from its queueing to the
// daemon's completion.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "hcdlink/hcd-link.h"
#include "testbed/vhcemu/core.h"
#include "testbed/vhcemu/util.h"

namespace vhc {

namespace {

// One run: COUNT transfers like x, INFLIGHT at a time.
struct Phase {
    // The transfer every run of the phase repeats, as parse_xfer built it from "xfer"-like words.
    Xfer x;
    // total is COUNT; inflight caps started minus finished, the number of transfers outstanding at
    // once.
    uint32_t total = 0, inflight = 1;
    bool check = false;      // IN data must be byte i = seed + i
    uint32_t seed = 0;
    // started counts submissions that went through, finished counts completion callbacks, errors
    // counts bad statuses, mismatched IN data and failed submissions.
    uint32_t started = 0, finished = 0, errors = 0;
    uint64_t bytes = 0;
    // Microseconds from now_us: t0 is set when the issuer first runs the phase, t1 once every
    // started transfer has finished.
    int64_t t0 = 0, t1 = 0;
    // One round trip per finished transfer, measured from just before submit to its callback.
    std::vector<int64_t> rtt;
    std::string first_error;
};

// Shared through shared_ptr by the issuer, every completion callback and the wait check, so it
// outlives the command call.
struct Bench {
    std::vector<Phase> phases;
    size_t cur = 0;
    bool over = false;       // given up (time-out): nothing more is started
    bool done = false;
};

// Sorts a copy of the round trips; the median is r[size/2], so with 4 values it is index 2, the
// upper of the middle pair. Rates divide by t1 - t0 and are 0 when that is 0.
std::string figures(const Phase &p)
{
    std::vector<int64_t> r = p.rtt;
    std::sort(r.begin(), r.end());
    int64_t sum = 0;
    for (int64_t v : r)
        sum += v;
    // For example 2,000,000 us gives 2.0 s, and 1000 finished transfers then give per_second
    // 500.0.
    const double secs = double(p.t1 - p.t0) / 1e6;
    char line[512];
    snprintf(line, sizeof line,
             "bench count %u errors %u bytes %llu elapsed_us %lld rtt_avg_us %.1f rtt_min_us %lld "
             "rtt_median_us %lld rtt_max_us %lld per_second %.1f mib_per_second %.2f\n",
             p.finished, p.errors, (unsigned long long)p.bytes, (long long)(p.t1 - p.t0),
             r.empty() ? 0.0 : double(sum) / double(r.size()), (long long)(r.empty() ? 0 : r.front()),
             (long long)(r.empty() ? 0 : r[r.size() / 2]), (long long)(r.empty() ? 0 : r.back()),
             secs > 0 ? double(p.finished) / secs : 0.0, secs > 0 ? double(p.bytes) / secs / 1048576.0 : 0.0);
    std::string s = line;
    if (p.errors)
        s += "first-error " + p.first_error + "\n";
    return s;
}

} // namespace

// bench PORT COUNT INFLIGHT TYPE EP LENGTH [xfer arguments] [check=SEED]
// bench-control PORT N RT R V I L
// bench-bulk PORT EP_OUT EP_IN SIZE COUNT INFLIGHT
CmdResult Core::bench(const std::vector<std::string> &w)
{
    CmdResult res;
    auto b = std::make_shared<Bench>();
    auto usage = [&res, &w]() {
        res.reply = w[0] == "bench-control"  ? "error usage: bench-control PORT N RT R V I L\n"
                    : w[0] == "bench-bulk" ? "error usage: bench-bulk PORT EP_OUT EP_IN SIZE COUNT INFLIGHT\n"
                                           : "error usage: bench PORT COUNT INFLIGHT TYPE EP LENGTH [key=value...]\n";
        return res;
    };
    // Phase from "xfer"-like words.
    auto phase = [this, &res](const std::vector<std::string> &xw, uint32_t total, uint32_t inflight, Phase *p) {
        // Out-of-range counts return false with res.reply still empty, so the caller answers with
        // the usage line; parse errors set the reply instead.
        if (!total || total > 10000000 || !inflight || inflight > 1024)
            return false;
        p->total = total;
        p->inflight = inflight;
        std::vector<std::string> rest;
        for (const std::string &a : xw) {
            // check=SEED is taken out of the words; everything else goes to parse_xfer.
            if (a.compare(0, 6, "check=") == 0) {
                if (!parse_u32(a.substr(6), &p->seed))
                    return false;
                p->check = true;
            } else {
                rest.push_back(a);
            }
        }
        int64_t unused = -1;
        std::string err;
        if (!parse_xfer(rest, &p->x, &unused, &err)) {
            res.reply = "error " + err + "\n";
            return false;
        }
        p->rtt.reserve(total);
        return true;
    };
    uint32_t v[6];
    // Parses n words starting at index from into v[0] onward; v holds at most 6.
    auto numbers = [&w, &v](size_t from, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (!parse_u32(w[from + i], &v[i]))
                return false;
        return true;
    };
    if (w[0] == "bench") {
        Phase p;
        // xw becomes "xfer PORT TYPE EP LENGTH ...", dropping COUNT and INFLIGHT (w[2], w[3])
        // after they land in v[0] and v[1].
        if (w.size() < 7 || !numbers(2, 2))
            return usage();
        std::vector<std::string> xw = {"xfer", w[1]};
        xw.insert(xw.end(), w.begin() + 4, w.end());
        if (!phase(xw, v[0], v[1], &p))
            return res.reply.empty() ? usage() : res;
        b->phases.push_back(std::move(p));
    } else if (w[0] == "bench-control") {
        Phase p;
        // v[0] is N, v[1] to v[5] are RT R V I L, each held to the width of its setup field.
        if (w.size() != 8 || !numbers(2, 6) || v[1] > 0xFF || v[2] > 0xFF || v[3] > 0xFFFF || v[4] > 0xFFFF ||
            v[5] > 0xFFFF)
            return usage();
        // The 16-bit fields go low byte first: V 0x0102 gives bytes 02 01.
        const uint8_t s[8] = {uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3]), uint8_t(v[3] >> 8),
                              uint8_t(v[4]), uint8_t(v[4] >> 8), uint8_t(v[5]), uint8_t(v[5] >> 8)};
        std::vector<std::string> xw = {"xfer", w[1], "control", "0", std::to_string(v[5]), "setup=" + hex(s, 8)};
        // RT bit 7 clear is host-to-device, so the L data bytes are supplied with pattern=0.
        if (!(v[1] & 0x80))
            xw.push_back("pattern=0");
        if (!phase(xw, v[0], 1, &p))
            return res.reply.empty() ? usage() : res;
        b->phases.push_back(std::move(p));
    } else if (w[0] == "bench-bulk") {
        Phase out, in;
        // EP_OUT must have bit 7 clear and EP_IN set; both phases share SIZE, COUNT and INFLIGHT,
        // and the IN phase expects byte i to be i mod 256.
        if (w.size() != 7 || !numbers(2, 5) || (v[0] & 0x80) || !(v[1] & 0x80))
            return usage();
        const std::string size = std::to_string(v[2]);
        if (!phase({"xfer", w[1], "bulk", w[2], size, "pattern=0"}, v[3], v[4], &out) ||
            !phase({"xfer", w[1], "bulk", w[3], size, "check=0"}, v[3], v[4], &in))
            return res.reply.empty() ? usage() : res;
        b->phases.push_back(std::move(out));
        b->phases.push_back(std::move(in));
    } else {
        return usage();
    }

    // Keeps INFLIGHT transfers of the current phase going until it is done
    // or one failed, then starts the next.
    auto issue = std::make_shared<std::function<void()>>();
    *issue = [this, b, issue_weak = std::weak_ptr<std::function<void()>>(issue)]() {
        // Looping lets a phase that just ended start the next one within the same call.
        while (!b->done) {
            Phase &p = b->phases[b->cur];
            if (!p.t0)
                p.t0 = now_us();
            // Tops up to inflight outstanding: with inflight 4, 10 started and 7 finished, one
            // more is started. Stops at the first error or once over is set.
            while (!b->over && !p.errors && p.started < p.total && p.started - p.finished < p.inflight) {
                const int64_t t = now_us();
                std::string e;
                p.started++;
                // Points into phases, which must not grow after issuing starts or this pointer
                // dangles.
                Phase *pp = &p;
                const uint32_t seq = submit(p.x, [pp, t, issue_weak](Done &d) {
                    pp->rtt.push_back(now_us() - t);
                    pp->finished++;
                    std::string bad;
                    if (d.status) {
                        bad = "status " + std::to_string(d.status);
                    } else if (pp->check) {
                        // Only the first actual bytes are checked; data shorter than actual counts
                        // as differing.
                        for (size_t i = 0; i < d.actual && bad.empty(); i++)
                            if (i >= d.data.size() || d.data[i] != uint8_t(pp->seed + i))
                                bad = "data differs at byte " + std::to_string(i);
                    }
                    if (!bad.empty()) {
                        if (!pp->errors)
                            pp->first_error = "request " + std::to_string(d.seq) + " " + bad;
                        pp->errors++;
                    } else {
                        pp->bytes += d.actual;
                    }
                    // Each completion re-enters the issuer so the freed slot is refilled.
                    if (auto next = issue_weak.lock())
                        (*next)();
                }, &e);
                // seq 0 means submit refused the transfer with e; the start is undone and the
                // phase counts an error.
                if (!seq) {
                    p.started--;
                    p.errors++;
                    p.first_error = e;
                }
            }
            // Waits while transfers are outstanding, or while more remain to start with no error;
            // a failed phase ends once its started transfers have all finished.
            if (p.finished != p.started || (p.started < p.total && !p.errors))
                return;
            p.t1 = now_us();
            // An error ends the whole bench, so later phases never run.
            if (p.errors || b->cur + 1 == b->phases.size())
                b->done = true;
            else
                b->cur++;
        }
    };
    (*issue)();
    res.deadline = now_ms() + 600000;
    const std::string kind = w[0];
    // The check owns the issuer, so it lives as long as the command waits.
    res.wait = [b, issue, kind](bool expired) -> std::string {
        if (!b->done && !expired)
            return "";
        b->over = true;
        if (!b->done)
            return "error timed out after " + std::to_string(b->phases[b->cur].finished) + " transfers\n";
        std::string s;
        for (const Phase &p : b->phases)
            s += figures(p);
        if (kind == "bench-control") {
            const Phase &p = b->phases[0];
            s += "control " + std::to_string(p.finished) + " us-total " + std::to_string(p.t1 - p.t0) +
                 " us-each " + std::to_string(p.finished ? (p.t1 - p.t0) / p.finished : 0) + "\n";
        } else if (kind == "bench-bulk") {
            // Both directions together.
            const Phase &o = b->phases[0], &i = b->phases[1];
            const uint64_t bytes = o.bytes + i.bytes;
            // The IN time is added only if that phase ended; 1 MiB each way in 1 s each gives 2
            // MiB over 2 s, 1.00 mib-s.
            const int64_t us = (o.t1 - o.t0) + (i.t1 ? i.t1 - i.t0 : 0);
            char line[128];
            snprintf(line, sizeof line, "bulk bytes %llu us %lld mib-s %.2f\n", (unsigned long long)bytes,
                     (long long)us, us > 0 ? double(bytes) / (double(us) / 1e6) / 1048576.0 : 0.0);
            s += line;
        }
        return s + "ok\n";
    };
    // When every completion came back during the first issue the answer is ready now, and the
    // check is dropped.
    res.reply = res.wait(false);
    if (!res.reply.empty())
        res.wait = nullptr;
    return res;
}

} // namespace vhc
