// The hub driver's part of the USB core: a device on a freshly enabled port
// is enumerated as Linux does it (port reset, device descriptor 8 then 18
// bytes with the address set between them, each configuration 9 bytes then
// whole, the language table and the strings, SET_CONFIGURATION), and checked
// again after a reset.
#include <cerrno>

#include "hcdlink/hcd-link.h"
#include "testbed/vhcemu/core-wire.h"
#include "testbed/vhcemu/core.h"
#include "testbed/vhcemu/util.h"

namespace vhc {

namespace {

constexpr unsigned MAX_CONFIGS = 8;   // as Linux reads at most

// d[0] is the descriptor's bLength, clamped to the bytes present. After the two header bytes, each
// 16-bit little-endian unit becomes one to three UTF-8 bytes on its own, so E9 00 gives C3 A9. An
// odd trailing byte is dropped by the i + 1 < n test.
std::string utf16_to_utf8(const std::vector<uint8_t> &d)
{
    std::string out;
    const size_t n = d.size() >= 2 ? std::min<size_t>(d[0], d.size()) : 0;
    for (size_t i = 2; i + 1 < n; i += 2) {
        unsigned c = d[i] | unsigned(d[i + 1]) << 8;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

const char *state_name(UsbDevice::State s)
{
    switch (s) {
    case UsbDevice::absent: return "absent";
    case UsbDevice::enumerating: return "enumerating";
    case UsbDevice::configured: return "configured";
    case UsbDevice::failed: return "failed";
    case UsbDevice::suspended: return "suspended";
    }
    // "?" covers a value outside the enumerators.
    return "?";
}

// Appends a host-order u32 length and then the bytes, the {u32 len, bytes} form of the CORE_DEVICE
// frame.
void put_blob(std::string &f, const void *p, size_t n)
{
    uint8_t w[4];
    core_put32(w, uint32_t(n));
    f.append(reinterpret_cast<const char *>(w), 4);
    f.append(static_cast<const char *>(p), n);
}

} // namespace

Core::Core(Controller &hc) : hc_(hc)
{
    // The controller reports port changes through these callbacks, which capture this.
    hc_.port_enabled = [this](unsigned p) { port_enabled(p); };
    hc_.port_disabled = [this](unsigned p) { port_disabled(p); };
}

void Core::port_enabled(unsigned p)
{
    UsbDevice &d = dev_[p];
    // The whole per-port record is cleared for the new attachment, but the generation counts on,
    // so completions from the previous attachment fail the generation tests in control and submit.
    const uint64_t gen = d.generation + 1;
    d = UsbDevice();
    d.generation = gen;
    d.speed = hc_.port(p).speed;
    d.devnum = hc_.port(p).devnum;
    if (auto_enumerate)
        enum_begin(p, false);
}

void Core::port_disabled(unsigned p)
{
    UsbDevice &d = dev_[p];
    // A record in any state but absent, or holding a descriptor, counts as a device; only then are
    // binary clients told it is gone.
    const bool was = d.state != UsbDevice::absent || !d.desc.empty();
    // Waiting binary resets are answered with -ESHUTDOWN before the record, with their tags, is
    // wiped.
    reset_answer(p, -ESHUTDOWN);
    const uint64_t gen = d.generation + 1;
    d = UsbDevice();
    d.generation = gen;
    if (was)
        gone(p);
}

// Tells the binary clients that the device on p is gone.
void Core::gone(unsigned p)
{
    // 12 bytes: length word 8 (op and port), CORE_GONE, and the 1-based port.
    std::string f(12, '\0');
    uint8_t *q = reinterpret_cast<uint8_t *>(f.data());
    core_put32(q, 8);
    core_put32(q + 4, CORE_GONE);
    core_put32(q + 8, p + 1);
    for (uint64_t c : bin_clients_)
        send(c, std::string(f));
}

// Answers the binary resets waiting on p.
void Core::reset_answer(unsigned p, int32_t status)
{
    // reset_tags and reset_clients are parallel: entry i is the tag client i sent. Clients no
    // longer in bin_clients_ are skipped, and both lists are emptied either way.
    UsbDevice &d = dev_[p];
    Done done;
    done.status = status;
    for (size_t i = 0; i < d.reset_tags.size(); i++)
        if (bin_clients_.count(d.reset_clients[i]))
            send(d.reset_clients[i], core_complete_frame(d.reset_tags[i], done));
    d.reset_tags.clear();
    d.reset_clients.clear();
}

bool Core::enumerate(unsigned p, std::string *err)
{
    if (p >= PORT_COUNT || !hc_.port(p).enabled) {
        *err = "port not enabled";
        return false;
    }
    // A second run is refused while one is going; a configured or failed device may be enumerated
    // again.
    if (dev_[p].state == UsbDevice::enumerating) {
        *err = "already enumerating";
        return false;
    }
    enum_begin(p, false);
    return true;
}

// One control transfer of the enumeration; next runs only while this
// enumeration of this attachment is still going.
void Core::control(unsigned p, uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint16_t len,
                   const std::vector<uint8_t> &out, Step next)
{
    Xfer x;
    x.port = p;
    x.type = HCD_PIPE_CONTROL;
    // The endpoint is 0 with the direction bit of bmRequestType.
    x.ep = rt & 0x80;
    x.length = len;
    x.setup[0] = rt;
    x.setup[1] = req;
    x.setup[2] = uint8_t(value), x.setup[3] = uint8_t(value >> 8);
    x.setup[4] = uint8_t(index), x.setup[5] = uint8_t(index >> 8);
    x.setup[6] = uint8_t(len), x.setup[7] = uint8_t(len >> 8);
    x.data = out;
    // The generation at submit time ties the step to this run. enum_begin and port changes raise
    // it, so a late completion of an abandoned run is dropped, as is any completion after
    // enum_fail or enum_done has left the enumerating state.
    const uint64_t gen = dev_[p].generation;
    std::string err;
    uint32_t seq = submit(x, [this, p, gen, next](Done &d) {
        UsbDevice &dev = dev_[p];
        if (dev.generation != gen || dev.state != UsbDevice::enumerating)
            return;
        next(dev, d);
    }, &err);
    // A refused submission fails the enumeration at once, with -EINVAL.
    if (!seq)
        enum_fail(p, "submit: " + err, -EINVAL);
}

void Core::enum_begin(unsigned p, bool verify)
{
    UsbDevice &d = dev_[p];
    // Raising the generation drops any steps still in flight from an earlier run on this port.
    d.generation++;
    d.state = UsbDevice::enumerating;
    d.verifying = verify;
    d.failure.clear();
    hc_.event((verify ? "verify " : "enumerate ") + std::to_string(p + 1));
    // The port reset the hub driver does first; the controller finishes it.
    hc_.notify(p, HCD_URB_RESET);
    // A first enumeration starts from address 0 even if the port had a number; a verification
    // keeps the device's address.
    if (!verify && hc_.port(p).devnum)
        hc_.set_address(p, 0);
    enum_device8(p);
}

void Core::enum_device8(unsigned p)
{
    // GET_DESCRIPTOR (bmRequestType 0x80, bRequest 6) for the device descriptor, type 1 in the
    // high byte of wValue, only 8 bytes; byte 7 is bMaxPacketSize0. A transfer that succeeds with
    // a short or wrong descriptor is reported as -EPROTO.
    control(p, 0x80, 6, 0x0100, 0, 8, {}, [this, p](UsbDevice &d, Done &r) {
        if (r.status || r.data.size() < 8 || r.data[1] != 1)
            return enum_fail(p, "device descriptor (8)", r.status ? r.status : -EPROTO);
        d.ep0 = r.data[7];
        // SET_ADDRESS: finished by the controller, as a virtual host
        // controller does; the device keeps its number over a reset.
        if (!d.devnum)
            d.devnum = hc_.next_devnum();
        hc_.set_address(p, d.devnum);
        enum_device18(p);
    });
}

void Core::enum_device18(unsigned p)
{
    control(p, 0x80, 6, 0x0100, 0, 18, {}, [this, p](UsbDevice &d, Done &r) {
        if (r.status || r.data.size() != 18 || r.data[0] != 18 || r.data[1] != 1)
            return enum_fail(p, "device descriptor (18)", r.status ? r.status : -EPROTO);
        // On a verification a changed descriptor is only reported as an event; the new one is kept
        // and the steps go on.
        if (d.verifying && d.desc != r.data)
            hc_.event("reset-changed " + std::to_string(p + 1) + " device");
        d.desc = r.data;
        // A fresh shared vector collects the configurations across the asynchronous steps.
        enum_config(p, 0, std::make_shared<std::vector<std::vector<uint8_t>>>());
    });
}

// The configurations read so far travel with the steps.
void Core::enum_config(unsigned p, unsigned index, std::shared_ptr<std::vector<std::vector<uint8_t>>> got)
{
    UsbDevice &dev = dev_[p];
    // Byte 17 is bNumConfigurations, capped at MAX_CONFIGS. With 2 configurations this takes four
    // transfers: a 9-byte header, then the whole set, for each.
    const unsigned count = std::min<unsigned>(dev.desc[17], MAX_CONFIGS);
    if (index >= count) {
        // A verification compares with the configurations read before, then skips the strings and
        // goes straight to restoring the configuration.
        if (dev.verifying && dev.configs != *got)
            hc_.event("reset-changed " + std::to_string(p + 1) + " configuration");
        dev.configs = *got;
        if (dev.verifying)
            return enum_set_config(p);
        return enum_langids(p);
    }
    // wValue 0x0200 | index asks for configuration descriptor number index.
    control(p, 0x80, 6, uint16_t(0x0200 | index), 0, 9, {}, [this, p, index, got](UsbDevice &, Done &r) {
        if (r.status || r.data.size() != 9 || r.data[1] != 2)
            return enum_fail(p, "configuration " + std::to_string(index) + " (9)",
                             r.status ? r.status : -EPROTO);
        // Bytes 2-3 are wTotalLength; a value below 9 could not even hold the header just read.
        const uint16_t total = uint16_t(r.data[2] | r.data[3] << 8);
        if (total < 9)
            return enum_fail(p, "configuration " + std::to_string(index) + " total length", -EPROTO);
        control(p, 0x80, 6, uint16_t(0x0200 | index), 0, total, {},
                [this, p, index, got, total](UsbDevice &, Done &r2) {
                    if (r2.status || r2.data.size() < 9 || r2.data[1] != 2)
                        return enum_fail(p, "configuration " + std::to_string(index),
                                         r2.status ? r2.status : -EPROTO);
                    // A whole read whose size differs from wTotalLength is only noted as an event
                    // and kept.
                    if (r2.data.size() != total)
                        hc_.event("short-config " + std::to_string(p + 1) + " " + std::to_string(index));
                    got->push_back(r2.data);
                    enum_config(p, index + 1, got);
                });
    });
}

void Core::enum_langids(unsigned p)
{
    UsbDevice &dev = dev_[p];
    // Descriptor bytes 14, 15 and 16 are iManufacturer, iProduct and iSerialNumber; zero means no
    // string.
    std::vector<uint8_t> idx;
    // Linux caches product, manufacturer and serial, in this order.
    for (int i : {15, 14, 16})
        if (dev.desc[size_t(i)])
            idx.push_back(dev.desc[size_t(i)]);
    // Without any string index the language table is not read at all.
    if (idx.empty())
        return enum_set_config(p);
    // String descriptor 0, asked for with 255 bytes, is the language table.
    control(p, 0x80, 6, 0x0300, 0, 255, {}, [this, p, idx](UsbDevice &d, Done &r) {
        // A missing or empty table only means no strings.
        if (!r.status)
            d.langids = r.data;
        // The table is stored whenever the transfer succeeded, even if unusable. Under 4 bytes or
        // not of type 3, it gives no language and the strings are skipped.
        if (r.status || r.data.size() < 4 || r.data[1] != 3) {
            hc_.event("no-langid " + std::to_string(p + 1));
            return enum_set_config(p);
        }
        // The first language ID, bytes 2-3, is used for every string read.
        d.langid = uint16_t(r.data[2] | r.data[3] << 8);
        enum_strings(p, idx);
    });
}

// Strings are read one at a time in the order of left; a failed read only raises an event, and the
// next one follows.
void Core::enum_strings(unsigned p, std::vector<uint8_t> left)
{
    if (left.empty())
        return enum_set_config(p);
    const uint8_t index = left.front();
    left.erase(left.begin());
    control(p, 0x80, 6, uint16_t(0x0300 | index), dev_[p].langid, 255, {},
            [this, p, index, left](UsbDevice &d, Done &r) {
                if (!r.status && r.data.size() >= 2 && r.data[1] == 3) {
                    d.strings[index] = r.data;
                    const std::string text = utf16_to_utf8(r.data);
                    // One index may name several fields, and each read sets every field with that
                    // index; an index listed twice is read twice.
                    if (index == d.desc[14])
                        d.manufacturer = text;
                    if (index == d.desc[15])
                        d.product = text;
                    if (index == d.desc[16])
                        d.serial = text;
                } else {
                    hc_.event("no-string " + std::to_string(p + 1) + " " + std::to_string(index));
                }
                enum_strings(p, left);
            });
}

void Core::enum_set_config(unsigned p)
{
    UsbDevice &dev = dev_[p];
    uint32_t value = 0;
    // A verification restores the configuration active before the reset, as tracked by observe. A
    // first enumeration picks bConfigurationValue, byte 5, of the first configuration. Value 0
    // ends the run without SET_CONFIGURATION.
    if (dev.verifying)
        value = dev.config;
    else if (!dev.configs.empty())
        value = dev.configs[0][5];
    if (!value)
        return enum_done(p);
    // After a reset the interfaces get their alternate settings back.
    std::vector<std::pair<uint8_t, uint8_t>> alts;
    // The alternate settings are copied now because observe clears dev.alts once the
    // SET_CONFIGURATION below succeeds; each SET_INTERFACE then records its setting again. Setting
    // 0 is skipped, as every interface is left at it after SET_CONFIGURATION.
    if (dev.verifying)
        for (auto &[iface, alt] : dev.alts)
            if (alt)
                alts.emplace_back(iface, alt);
    // SET_CONFIGURATION: bmRequestType 0x00, bRequest 9, the value in wValue, no data.
    control(p, 0x00, 9, uint16_t(value), 0, 0, {}, [this, p, value, alts](UsbDevice &d, Done &r) {
        if (r.status)
            return enum_fail(p, "set configuration " + std::to_string(value), r.status);
        d.config = value;
        enum_alts(p, alts);
    });
}

void Core::enum_alts(unsigned p, std::vector<std::pair<uint8_t, uint8_t>> left)
{
    if (left.empty())
        return enum_done(p);
    const auto [iface, alt] = left.front();
    left.erase(left.begin());
    // SET_INTERFACE: bmRequestType 0x01 (interface recipient), bRequest 11, the setting in wValue,
    // the interface in wIndex.
    control(p, 0x01, 11, alt, iface, 0, {}, [this, p, iface, alt, left](UsbDevice &, Done &r) {
        if (r.status)
            return enum_fail(p, "set interface " + std::to_string(iface) + " " + std::to_string(alt), r.status);
        enum_alts(p, left);
    });
}

void Core::enum_fail(unsigned p, const std::string &step, int32_t status)
{
    UsbDevice &d = dev_[p];
    // Leaving the enumerating state makes control drop any further completion of this run.
    d.state = UsbDevice::failed;
    d.failure = step;
    hc_.event("enum-failed " + std::to_string(p + 1) + " " + std::to_string(status) + " " + step);
    // Waiting binary resets get the status, or -EIO when it is 0.
    reset_answer(p, status ? status : -EIO);
    // A device that fails its re-check after a reset is gone for its users.
    if (d.verifying)
        gone(p);
    d.verifying = false;
}

void Core::enum_done(unsigned p)
{
    UsbDevice &d = dev_[p];
    d.state = UsbDevice::configured;
    hc_.event(std::string(d.verifying ? "verified " : "enumerated ") + std::to_string(p + 1));
    // Waiting resets succeed, and every binary client gets its own copy of the device's
    // CORE_DEVICE frame.
    reset_answer(p, 0);
    d.verifying = false;
    const std::string f = device_frame(p);
    for (uint64_t c : bin_clients_)
        send(c, std::string(f));
}

std::string Core::device_line(unsigned p) const
{
    const UsbDevice &d = dev_[p];
    // The bus is BUS_NUMBER only while the device has an address, otherwise 0; the failing step is
    // appended only for a failed device.
    return "device " + std::to_string(p + 1) + " state " + state_name(d.state) + " bus " +
           std::to_string(d.devnum ? BUS_NUMBER : 0) + " dev " + std::to_string(d.devnum) + " speed " +
           std::to_string(d.speed) + " config " + std::to_string(d.config) +
           (d.state == UsbDevice::failed ? " failed " + d.failure : "");
}

std::string Core::device_frame(unsigned p) const
{
    const UsbDevice &d = dev_[p];
    // Nine words: length, op, port, speed, bus, dev, config, desc_len and n_configs. The length
    // word is filled last with the size minus its own 4 bytes.
    std::string f(4 + 4 * 8, '\0');
    uint8_t *q = reinterpret_cast<uint8_t *>(f.data());
    core_put32(q + 4, CORE_DEVICE);
    core_put32(q + 8, p + 1);
    core_put32(q + 12, d.speed);
    core_put32(q + 16, d.devnum ? BUS_NUMBER : 0);
    core_put32(q + 20, d.devnum);
    core_put32(q + 24, d.config);
    core_put32(q + 28, uint32_t(d.desc.size()));
    core_put32(q + 32, uint32_t(d.configs.size()));
    f.append(reinterpret_cast<const char *>(d.desc.data()), d.desc.size());
    for (auto &c : d.configs)
        put_blob(f, c.data(), c.size());
    // The three texts are always sent, empty ones with length 0.
    for (const std::string *t : {&d.manufacturer, &d.product, &d.serial})
        put_blob(f, t->data(), t->size());
    core_put32(reinterpret_cast<uint8_t *>(f.data()), uint32_t(f.size() - 4));
    return f;
}

} // namespace vhc
