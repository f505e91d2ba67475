// The USB core's line commands on vhcemu's control socket.
#include <cerrno>

#include "hcdlink/hcd-link.h"
#include "testbed/vhcemu/core.h"
#include "testbed/vhcemu/util.h"

namespace vhc {

namespace {

// Turns a 1-based port number from the command line into a 0-based index: "1" gives 0, while "0"
// and anything above PORT_COUNT are refused and leave *p untouched.
bool parse_port(const std::string &s, unsigned *p)
{
    uint32_t v;
    if (!parse_u32(s, &v) || v < 1 || v > PORT_COUNT)
        return false;
    *p = v - 1;
    return true;
}

// Accepts whole milliseconds from 0 to 600000, so no wait or timeout given here exceeds ten
// minutes; on failure *ms keeps its previous value.
bool parse_ms(const std::string &s, int64_t *ms)
{
    uint32_t v;
    if (!parse_u32(s, &v) || v > 600000)
        return false;
    *ms = v;
    return true;
}

} // namespace

// xfer PORT TYPE EP LENGTH [setup=HEX] [data=HEX] [pattern=SEED] [iso=L,L,...|NxL]
//      [flags=N] [short-not-ok] [timeout=MS] [wait=MS]
bool Core::parse_xfer(const std::vector<std::string> &w, Xfer *x, int64_t *wait_ms, std::string *err)
{
    // w[0] is the command word itself, so the four fixed arguments need at least five words.
    if (w.size() < 5 || !parse_port(w[1], &x->port)) {
        *err = "usage: xfer PORT control|bulk|int|iso EP LENGTH [key=value...]";
        return false;
    }
    static const std::pair<const char *, uint32_t> types[] = {
        {"control", HCD_PIPE_CONTROL}, {"bulk", HCD_PIPE_BULK}, {"int", HCD_PIPE_INTERRUPT},
        {"iso", HCD_PIPE_ISOCHRONOUS}};
    bool known = false;
    for (auto &t : types)
        if (w[2] == t.first)
            x->type = t.second, known = true;
    if (!known) {
        *err = "unknown transfer type " + w[2];
        return false;
    }
    // The endpoint keeps the direction in bit 7 and the number in bits 0-3; any of bits 4-6 set is
    // refused, so 0x81 passes and 0x91 fails.
    if (!parse_u32(w[3], &x->ep) || x->ep > 0xFF || (x->ep & 0x70)) {
        *err = "bad endpoint " + w[3];
        return false;
    }
    // The 32 MiB cap is the same limit that submit checks again.
    if (!parse_u32(w[4], &x->length) || x->length > (32u << 20)) {
        *err = "bad length " + w[4];
        return false;
    }
    bool have_setup = false, have_data = false;
    std::vector<uint32_t> iso;
    for (size_t i = 5; i < w.size(); i++) {
        const std::string &a = w[i];
        const size_t eq = a.find('=');
        // A word without '=' yields the whole word as key and an empty value, which is why the
        // keyed branches also test eq.
        const std::string key = a.substr(0, eq), val = eq == std::string::npos ? "" : a.substr(eq + 1);
        uint32_t v;
        if (a == "short-not-ok") {
            x->flags |= HCD_URB_SHORT_NOT_OK;
        } else if (key == "setup" && eq != std::string::npos) {
            std::vector<uint8_t> b;
            if (!unhex(val, &b) || b.size() != 8) {
                *err = "setup must be 8 bytes";
                return false;
            }
            memcpy(x->setup, b.data(), 8);
            have_setup = true;
        } else if (key == "data" && eq != std::string::npos) {
            if (!unhex(val, &x->data)) {
                *err = "bad data";
                return false;
            }
            have_data = true;
        } else if (key == "pattern" && parse_u32(val, &v)) {
            x->data.resize(x->length);
            for (uint32_t k = 0; k < x->length; k++)
                x->data[k] = uint8_t(v + k);
            have_data = true;
        } else if (key == "iso" && eq != std::string::npos) {
            // Two forms: "NxL" gives N packets of L bytes each, so 4x192 is four packets of 192,
            // while a comma list names each packet length; both stop at 1024 packets.
            const size_t star = val.find('x');
            if (star != std::string::npos) {
                uint32_t n, len;
                if (!parse_u32(val.substr(0, star), &n) || !parse_u32(val.substr(star + 1), &len) || n > 1024) {
                    *err = "bad iso packets";
                    return false;
                }
                iso.assign(n, len);
            } else {
                // The comma list is rewritten with spaces so that split_words can cut it.
                for (const std::string &part : split_words([&] {
                         std::string t = val;
                         for (char &c : t)
                             if (c == ',')
                                 c = ' ';
                         return t;
                     }())) {
                    if (!parse_u32(part, &v) || iso.size() >= 1024) {
                        *err = "bad iso packets";
                        return false;
                    }
                    iso.push_back(v);
                }
            }
        } else if (key == "flags" && parse_u32(val, &v)) {
            // Flags are ORed in, so flags= and short-not-ok combine in either order.
            x->flags |= v;
        } else if (key == "timeout" && parse_ms(val, &x->timeout_ms)) {
        } else if (key == "wait" && parse_ms(val, wait_ms)) {
        } else {
            *err = "bad argument " + a;
            return false;
        }
    }
    // A control transfer cannot be built without its 8 setup bytes.
    if (x->type == HCD_PIPE_CONTROL && !have_setup) {
        *err = "a control transfer needs setup=";
        return false;
    }
    // iso= is parsed for any type but only turned into descriptors here. Packets lie back to back:
    // 3x100 gives offsets 0, 100 and 200, and their sum of 300 must not exceed LENGTH. The sum is
    // 64-bit, so 1024 large lengths cannot wrap it.
    if (x->type == HCD_PIPE_ISOCHRONOUS) {
        uint64_t off = 0;
        // resize zero-fills each record, so only its first two words, offset and length, are
        // written.
        x->iso.resize(iso.size() * HCD_ISO_DESC_SIZE);
        for (size_t k = 0; k < iso.size(); k++) {
            hcd_put_u32(x->iso.data() + k * HCD_ISO_DESC_SIZE, uint32_t(off));
            hcd_put_u32(x->iso.data() + k * HCD_ISO_DESC_SIZE + 4, iso[k]);
            off += iso[k];
        }
        if (off > x->length) {
            *err = "iso packets add up to more than the length";
            return false;
        }
    }
    // A control transfer takes its direction from bit 7 of bmRequestType, every other type from
    // bit 7 of the endpoint.
    const bool in = x->type == HCD_PIPE_CONTROL ? (x->setup[0] & 0x80) != 0 : (x->ep & 0x80) != 0;
    // Only an OUT transfer with nonzero length needs data; whether its size matches LENGTH is left
    // to submit.
    if (!in && !have_data && x->length) {
        *err = "an OUT transfer needs data= or pattern=";
        return false;
    }
    return true;
}

// Every recognised command returns true and carries its outcome, errors included, in out->reply
// (ending in "ok" or "error ...") or in a deferred wait. It returns false only when neither the
// command word nor its word count matches a case.
bool Core::command(const std::vector<std::string> &w, CmdResult *out)
{
    const std::string &cmd = w[0];
    std::string err;
    unsigned p = 0;
    auto error = [out](const std::string &m) {
        out->reply = "error " + m + "\n";
        return true;
    };
    // Extra lines go before the closing "ok", as in "urb 7\nok\n".
    auto ok = [out](const std::string &data = "") {
        out->reply = data + "ok\n";
        return true;
    };
    // Waits for the completion of seq and answers with its lines.
    auto wait_done = [this, out](uint32_t seq, int64_t ms, const std::string &head) {
        // check(false) returns an empty string while the completion is not in reaped_, and
        // check(true) turns that into a timed-out error. A found completion is erased, so a later
        // reap cannot return it again.
        auto check = [this, seq, head](bool expired) -> std::string {
            for (auto it = reaped_.begin(); it != reaped_.end(); ++it) {
                if (it->seq == seq) {
                    std::string s = head + done_lines(*it) + "ok\n";
                    reaped_.erase(it);
                    return s;
                }
            }
            return expired ? head + "error timed out\n" : "";
        };
        // If the completion is already kept, the reply is ready now; otherwise check and a
        // deadline ms from now are handed back in out.
        out->reply = check(false);
        if (out->reply.empty()) {
            out->wait = check;
            out->deadline = now_ms() + ms;
        }
    };

    if (cmd == "auto-enumerate" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        // auto_enumerate and the controller's address_on_enable are always set to opposite values
        // here.
        auto_enumerate = w[1] == "on";
        hc_.address_on_enable = !auto_enumerate;
        return ok();
    }
    if (cmd == "enumerate" && w.size() == 2) {
        if (!parse_port(w[1], &p))
            return error("bad port");
        if (!enumerate(p, &err))
            return error(err);
        return ok();
    }
    // Only enabled ports are listed, one device line each.
    if (cmd == "devices" && w.size() == 1) {
        std::string s;
        for (unsigned i = 0; i < PORT_COUNT; i++)
            if (hc_.port(i).enabled)
                s += device_line(i) + "\n";
        return ok(s);
    }
    if (cmd == "device" && w.size() == 2) {
        if (!parse_port(w[1], &p))
            return error("bad port");
        if (!hc_.port(p).enabled)
            return error("port not enabled");
        // Raw descriptors are shown in hex and strings by their index; the decoded manufacturer,
        // product and serial are shown only when non-empty.
        const UsbDevice &d = dev_[p];
        std::string s = device_line(p) + "\n";
        if (!d.desc.empty())
            s += "descriptor " + hex(d.desc) + "\n";
        for (size_t i = 0; i < d.configs.size(); i++)
            s += "config " + std::to_string(i) + " " + hex(d.configs[i]) + "\n";
        if (!d.langids.empty())
            s += "langids " + hex(d.langids) + "\n";
        for (auto &[idx, raw] : d.strings)
            s += "string " + std::to_string(idx) + " " + hex(raw) + "\n";
        if (!d.manufacturer.empty())
            s += "manufacturer " + d.manufacturer + "\n";
        if (!d.product.empty())
            s += "product " + d.product + "\n";
        if (!d.serial.empty())
            s += "serial " + d.serial + "\n";
        return ok(s);
    }
    if (cmd == "wait-device" && w.size() == 3) {
        // With "any" every port is scanned from the first; otherwise only p is. For "any", p stays
        // 0 and is unused.
        const bool any = w[1] == "any";
        int64_t ms;
        if ((!any && !parse_port(w[1], &p)) || !parse_ms(w[2], &ms))
            return error("usage: wait-device PORT|any TIMEOUT_MS");
        auto check = [this, any, p](bool expired) -> std::string {
            for (unsigned i = any ? 0 : p; i < (any ? PORT_COUNT : p + 1); i++) {
                const UsbDevice &d = dev_[i];
                // A failed enumeration also ends the wait, so the caller sees the failure in the
                // device line instead of a timeout; the lowest ready port wins.
                if (hc_.port(i).enabled && (d.state == UsbDevice::configured || d.state == UsbDevice::failed))
                    return device_line(i) + "\nok\n";
            }
            return expired ? "error timed out\n" : "";
        };
        out->reply = check(false);
        if (out->reply.empty()) {
            out->wait = check;
            out->deadline = now_ms() + ms;
        }
        return true;
    }
    if (cmd == "xfer") {
        Xfer x;
        // -1 marks that no wait= was given: the reply then carries only the request number, to be
        // fetched later with reap.
        int64_t wait_ms = -1;
        if (!parse_xfer(w, &x, &wait_ms, &err))
            return error(err);
        // keep moves the completion into reaped_, where reap or wait_done find it.
        const uint32_t seq = submit(x, [this](Done &d) { keep(d); }, &err);
        if (!seq)
            return error(err);
        // Recording the number lets reap tell a request still in flight from an unknown one; keep
        // removes it again.
        line_pending_.insert(seq);
        const std::string head = "urb " + std::to_string(seq) + "\n";
        if (wait_ms < 0)
            return ok(head);
        wait_done(seq, wait_ms, head);
        return true;
    }
    if (cmd == "control" && (w.size() >= 7 && w.size() <= 9)) {
        // control PORT RT R V I L [DATA_HEX] [timeout=MS]
        uint32_t v[5];
        if (!parse_port(w[1], &p))
            return error("bad port");
        for (int i = 0; i < 5; i++)
            if (!parse_u32(w[size_t(i) + 2], &v[i]) || v[i] > (i < 2 ? 0xFFu : 0xFFFFu))
                return error("bad number " + w[size_t(i) + 2]);
        Xfer x;
        x.port = p;
        x.type = HCD_PIPE_CONTROL;
        const uint8_t setup[8] = {uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[2] >> 8),
                                  uint8_t(v[3]), uint8_t(v[3] >> 8), uint8_t(v[4]), uint8_t(v[4] >> 8)};
        memcpy(x.setup, setup, 8);
        x.length = v[4];
        x.timeout_ms = 5000; // as usb_control_msg is usually called
        // Words after L are either timeout=MS or the data in hex.
        for (size_t i = 7; i < w.size(); i++) {
            if (w[i].compare(0, 8, "timeout=") == 0) {
                if (!parse_ms(w[i].substr(8), &x.timeout_ms))
                    return error("bad timeout");
            } else if (!unhex(w[i], &x.data)) {
                return error("bad data");
            }
        }
        // Direction comes from bit 7 of RT; only OUT data is checked against L.
        if (!(v[0] & 0x80) && x.data.size() != x.length)
            return error("OUT data must be " + std::to_string(x.length) + " bytes");
        const uint32_t seq = submit(x, [this](Done &d) { keep(d); }, &err);
        if (!seq)
            return error(err);
        line_pending_.insert(seq);
        // The wait outlasts the transfer's own timeout: with the default 5000 ms it is 5000 +
        // CANCEL_GRACE_MS + 2000. A timeout of 0 means none, so 60000 ms is assumed instead. The
        // empty head leaves only the done lines before "ok".
        wait_done(seq, (x.timeout_ms ? x.timeout_ms : 60000) + CANCEL_GRACE_MS + 2000, "");
        return true;
    }
    if (cmd == "bench" || cmd == "bench-control" || cmd == "bench-bulk") {
        *out = bench(w);
        return true;
    }
    if (cmd == "reap" && w.size() == 3) {
        int64_t ms;
        if (!parse_ms(w[2], &ms))
            return error("bad timeout");
        *out = reap(w[1], ms);
        return true;
    }
    if (cmd == "cancel" && w.size() == 2) {
        uint32_t seq;
        // A bad numeral and a number the controller does not cancel get the same answer.
        if (!parse_u32(w[1], &seq) || !hc_.cancel(seq))
            return error("no such request");
        return ok();
    }
    if ((cmd == "reset" || cmd == "suspend" || cmd == "resume") && w.size() == 2) {
        if (!parse_port(w[1], &p))
            return error("bad port");
        // resume goes through suspend with on false.
        const bool done = cmd == "reset" ? reset(p, &err) : suspend(p, cmd == "suspend", &err);
        return done ? ok() : error(err);
    }
    if (cmd == "violations" && w.size() == 1) {
        std::string s;
        for (auto &v : hc_.violations)
            s += v + "\n";
        return ok(s);
    }
    // An unknown command, or a known one with the wrong word count, returns false without setting
    // a reply.
    return false;
}

} // namespace vhc
