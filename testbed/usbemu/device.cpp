// Emulated USB devices: descriptors and device-side behaviour.
#include "device.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace usbemu {

namespace {

// Appends x low byte first, as the descriptors need: 0x0200 becomes 00 02.
void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

// Reads four bytes as a big-endian number. The SCSI command blocks in msc_command use this order
// for the LBA.
uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Reads four bytes as a little-endian number. The command wrapper fields (signature, tag, length)
// use this order.
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes v low byte first, into the 13-byte status reply that msc_process builds.
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// Writes v high byte first, as the READ CAPACITY reply needs.
void put_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * (3 - i)));
}

// Boot-protocol report descriptors.
const uint8_t kbd_report_desc[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01,
    0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07,
    0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0};
const uint8_t mouse_report_desc[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01,
    0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81,
    0x25, 0x7f, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xc0, 0xc0};

// One row per kind, with the defaults the Device constructor applies when the model leaves them
// unset. name is the text parse_device_model matches before the ':'.
struct KindInfo {
    const char *name;
    Kind kind;
    int speed;
    int pid;
    const char *manufacturer;
    const char *product;
};

// The roothub and remote rows are never chosen by parse_device_model. remote's empty strings and
// zero pid are overwritten by set_remote_descriptors from the real device descriptor.
const KindInfo kinds[] = {
    {"msc", Kind::msc, speed_high, 0x0d01, "Tessar Test", "Emulated Disk"},
    {"kbd", Kind::kbd, speed_low, 0x0d02, "Tessar Test", "Emulated Keyboard"},
    {"mouse", Kind::mouse, speed_low, 0x0d03, "Tessar Test", "Emulated Mouse"},
    {"audio", Kind::audio, speed_full, 0x0d04, "Tessar Test", "Emulated Audio"},
    {"loop", Kind::loop, speed_high, 0x0d05, "Tessar Test", "Emulated Loop-back"},
    {"odd", Kind::odd, speed_full, 0x0d06, "Tessar Test", "Emulated Odd Device"},
    {"hub", Kind::hub, speed_high, 0x0d07, "Tessar Test", "Emulated Hub"},
    {"roothub", Kind::roothub, speed_high, 0x0002, "Linux usbemu", "EHCI Host Controller"},
    {"remote", Kind::remote, speed_high, 0, "", ""},
};

// Linear search. A kind with no row gets the first row, so callers always receive a valid
// reference.
const KindInfo &info(Kind k)
{
    for (auto &i : kinds)
        if (i.kind == k) return i;
    return kinds[0];
}

// Rejects empty text, more than 20 characters (a 64-bit number has at most 20 decimal digits),
// trailing characters, and overflow reported through errno.
bool parse_uint(std::string_view s, int base, uint64_t *out)
{
    if (s.empty() || s.size() > 20) return false;
    std::string t(s);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(t.c_str(), &end, base);
    // strtoull accepts a leading '-' and wraps it to a huge value ("-1" would give the maximum),
    // so the sign is refused explicitly.
    if (errno || *end || t[0] == '-') return false;
    *out = v;
    return true;
}

// A string value: "%HH" stands for the byte HH (so that a value can hold
// ',', ':', '%' and control characters). False on a '%' without two hex
// digits.
bool percent_decode(std::string_view v, std::string *out)
{
    // Decoding example: "a%2Cb" yields "a,b". Text without '%' is copied unchanged.
    out->clear();
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] != '%') {
            *out += v[i];
            continue;
        }
        uint64_t b = 0;
        // Needs two characters after the '%', so "ab%4" fails. The isxdigit checks are needed
        // because parse_uint alone would take a sign or space, as in "%+1".
        if (v.size() - i < 3 || !isxdigit((unsigned char)v[i + 1]) || !isxdigit((unsigned char)v[i + 2]) ||
            !parse_uint(v.substr(i + 1, 2), 16, &b))
            return false;
        *out += char(b);
        // Skips the two hex digits; the loop's own i++ then moves past them.
        i += 2;
    }
    return true;
}

} // namespace

const char *kind_name(Kind k) { return info(k).name; }

// Parses "kind:key=value,key=value", for example "msc:size=1M,port=1.2". On any error it returns
// -EINVAL and sets *err if err is given. *model is written only on success, because all parsing
// goes into the local s. A repeated key replaces the earlier value.
int parse_device_model(std::string_view text, DeviceModel *model, std::string *err)
{
    auto fail = [&](std::string m) {
        if (err) *err = std::move(m);
        return -EINVAL;
    };
    DeviceModel s;
    // Without a ':', find gives npos, so the kind is the whole text and rest stays empty.
    std::string_view kind = text.substr(0, text.find(':'));
    std::string_view rest = text.size() > kind.size() ? text.substr(kind.size() + 1) : "";
    bool found = false;
    for (auto &i : kinds) {
        // roothub and remote exist only as internal kinds and cannot be requested from text.
        if (kind == i.name && i.kind != Kind::roothub && i.kind != Kind::remote) {
            s.kind = i.kind;
            found = true;
        }
    }
    if (!found) return fail("unknown device kind '" + std::string(kind) + "'");
    // Splits on ','. A trailing comma just ends the loop, but an empty pair in the middle (",,")
    // fails for lack of '='.
    while (!rest.empty()) {
        std::string_view kv = rest.substr(0, rest.find(','));
        // When no ',' is left, kv is all of rest and the loop ends after this pair.
        rest = kv.size() < rest.size() ? rest.substr(kv.size() + 1) : "";
        size_t eq = kv.find('=');
        if (eq == std::string_view::npos) return fail("expected key=value, got '" + std::string(kv) + "'");
        std::string_view k = kv.substr(0, eq), v = kv.substr(eq + 1);
        uint64_t n = 0;
        if (k == "id") {
            // An id is 1 to 32 characters of letters, digits, '-' and '_'.
            if (v.empty() || v.size() > 32 ||
                !std::all_of(v.begin(), v.end(), [](char c) { return isalnum((unsigned char)c) || c == '-' || c == '_'; }))
                return fail("bad id '" + std::string(v) + "'");
            s.id = v;
        } else if (k == "bus") {
            // Bus numbers run from 1 to 99.
            if (!parse_uint(v, 10, &n) || n < 1 || n > 99) return fail("bad bus '" + std::string(v) + "'");
            s.bus = int(n);
        } else if (k == "port") {
            // The path is cleared first, so a second port= replaces the first rather than
            // extending it.
            s.ports.clear();
            std::string_view p = v;
            while (true) {
                // Each dotted part must be 1 to 15: "1.4.2" gives {1,4,2}. A trailing dot leaves
                // an empty part, which parse_uint rejects.
                std::string_view part = p.substr(0, p.find('.'));
                if (!parse_uint(part, 10, &n) || n < 1 || n > 15) return fail("bad port path '" + std::string(v) + "'");
                s.ports.push_back(int(n));
                // The last part has no '.' after it, so it spans all that remains.
                if (part.size() == p.size()) break;
                p = p.substr(part.size() + 1);
            }
            // Depth is checked once the whole path is parsed; eight levels fail.
            if (s.ports.size() > 7) return fail("port path deeper than 7 levels");
        } else if (k == "speed") {
            if (v == "low") s.speed = speed_low;
            else if (v == "full") s.speed = speed_full;
            else if (v == "high") s.speed = speed_high;
            else if (v == "super") s.speed = speed_super;
            else return fail("bad speed '" + std::string(v) + "'");
        } else if (k == "vid" || k == "pid") {
            // Accepts hex with or without a "0x" prefix, so "0x1234" and "1234" are the same.
            // Values above 0xffff are refused.
            if (v.starts_with("0x")) v.remove_prefix(2);
            if (!parse_uint(v, 16, &n) || n > 0xffff) return fail("bad " + std::string(k));
            (k == "vid" ? s.vid : s.pid) = int(n);
        } else if (k == "manufacturer" || k == "product" || k == "serial") {
            // The 100-byte limit applies after decoding, so "%41" counts as one byte. The has_
            // flags let an explicit empty value ("serial=") survive the constructor's defaults.
            std::string text;
            if (!percent_decode(v, &text)) return fail("bad %HH in " + std::string(k));
            if (text.size() > 100) return fail(std::string(k) + " too long");
            if (k == "manufacturer") { s.manufacturer = text; s.has_manufacturer = true; }
            if (k == "product") { s.product = text; s.has_product = true; }
            if (k == "serial") { s.serial = text; s.has_serial = true; }
        } else if (k == "size") {
            // K and M are binary multipliers. n is compared against 256M/mul before multiplying,
            // so the product cannot overflow.
            uint64_t mul = 1;
            if (!v.empty() && (v.back() == 'K' || v.back() == 'k')) { mul = 1024; v.remove_suffix(1); }
            else if (!v.empty() && (v.back() == 'M' || v.back() == 'm')) { mul = 1024 * 1024; v.remove_suffix(1); }
            if (!parse_uint(v, 10, &n) || n == 0 || n > (256ull << 20) / mul) return fail("bad size (1 byte .. 256M)");
            // Rounds up to whole 512-byte blocks: "size=1000" gives 1024 and "size=1" gives 512.
            s.size = (n * mul + 511) / 512 * 512;
        } else if (k == "configs") {
            if (!parse_uint(v, 10, &n) || n < 1 || n > 32) return fail("bad configs (1 .. 32)");
            s.configs = int(n);
        } else if (k == "langids") {
            if (v != "0" && v != "1") return fail("bad langids (0 or 1)");
            s.langids = v == "1" ? 1 : 0;
        } else if (k == "idle") {
            if (v != "0" && v != "1") return fail("bad idle (0 or 1)");
            s.idle = v == "1";
        } else {
            return fail("unknown key '" + std::string(k) + "'");
        }
    }
    *model = std::move(s);
    return 0;
}

// Fills the unset model fields from the kind's row before build() runs. This order matters,
// because build_descriptors writes vid, pid, configs and whether a serial exists into the device
// descriptor.
Device::Device(const DeviceModel &model, int devnum) : model_(model), devnum_(devnum)
{
    const KindInfo &ki = info(model_.kind);
    // A speed of 0 means the kind's own default speed.
    speed_ = model_.speed ? model_.speed : ki.speed;
    if (model_.vid < 0) model_.vid = model_.kind == Kind::roothub ? 0x1d6b : 0x1209;
    if (model_.pid < 0) model_.pid = ki.pid;
    if (!model_.has_manufacturer) model_.manufacturer = ki.manufacturer;
    if (!model_.has_product) model_.product = ki.product;
    if (!model_.has_serial && model_.kind != Kind::odd) {
        // Default serial example: an msc on bus 1 at ports {1,2} gets "msc-1-1.2". A root hub's
        // serial names only the bus.
        model_.serial = std::string(ki.name) + "-" + std::to_string(model_.bus) + "-" + port_path();
        if (model_.kind == Kind::roothub) model_.serial = "usbemu.bus" + std::to_string(model_.bus);
    }
    // An odd device never has a serial, even one given in the model.
    if (model_.kind == Kind::odd) model_.serial.clear();
    // The disk starts zeroed, at the rounded size from parse_device_model.
    if (model_.kind == Kind::msc) disk_.assign(model_.size, 0);
    // Remote devices get their descriptors later, from set_remote_descriptors.
    if (model_.kind != Kind::remote) build();
}

// Checks the header: at least 9 bytes, type 2, and a total length equal to the vector's size. It
// then walks the descriptors that follow. An interface descriptor starts a new Alt. An endpoint
// descriptor joins the last Alt. Any other descriptor becomes that Alt's extra bytes. Anything
// before the first interface is dropped.
int Device::parse_config(const std::vector<uint8_t> &cfg, std::vector<Alt> *alts, std::string *err)
{
    if (cfg.size() < 9 || cfg[0] < 9 || cfg[1] != 2 || size_t(cfg[2] | cfg[3] << 8) != cfg.size()) {
        *err = "bad configuration descriptor";
        return -EINVAL;
    }
    alts->clear();
    // off + 2 <= size means a single trailing byte is ignored rather than read.
    for (size_t off = cfg[0]; off + 2 <= cfg.size();) {
        size_t len = cfg[off];
        // A length of 0 or 1 would never advance off, so it is an error, as is a descriptor that
        // runs past the end.
        if (len < 2 || off + len > cfg.size()) {
            *err = "bad descriptor length in a configuration";
            return -EINVAL;
        }
        const uint8_t *d = &cfg[off];
        if (d[1] == 4 && len >= 9) {
            // The interface fields are taken from bytes 2, 3, 5, 6 and 7, that is, number,
            // alternate setting and the three class codes.
            alts->push_back({d[2], d[3], d[5], d[6], d[7], {}, {}});
        } else if (d[1] == 5 && len >= 7 && !alts->empty()) {
            // An endpoint gives its address, attributes, little-endian max packet size and
            // interval. An endpoint before any interface falls through and is dropped.
            alts->back().eps.push_back({d[2], d[3], uint16_t(d[4] | d[5] << 8), d[6]});
        } else if (!alts->empty()) {
            alts->back().extra.insert(alts->back().extra.end(), d, d + len);
        }
        off += len;
    }
    return 0;
}

// Validates everything before changing any state, so a failed call leaves the device as it was: an
// 18-byte device descriptor and 1 to 32 configurations that each parse.
int Device::set_remote_descriptors(std::vector<uint8_t> dev_desc, std::vector<std::vector<uint8_t>> configs,
                                   int active, std::string *err)
{
    if (dev_desc.size() != 18 || dev_desc[0] != 18 || dev_desc[1] != 1) {
        *err = "bad device descriptor";
        return -EINVAL;
    }
    if (configs.empty() || configs.size() > 32) {
        *err = "bad number of configurations";
        return -EINVAL;
    }
    std::vector<Alt> alts;
    // parse_config clears alts on each call, so this loop only validates. use_config parses the
    // chosen configuration again.
    for (auto &c : configs)
        if (parse_config(c, &alts, err) < 0) return -EINVAL;
    dev_desc_ = std::move(dev_desc);
    remote_cfgs_ = std::move(configs);
    model_.configs = int(remote_cfgs_.size());
    // vid and pid are read little-endian from bytes 8 to 11 of the device descriptor.
    model_.vid = dev_desc_[8] | dev_desc_[9] << 8;
    model_.pid = dev_desc_[10] | dev_desc_[11] << 8;
    use_config(active);
    return 0;
}

// Remote devices: makes the configuration with that value the active one
// (0: none; the descriptors of the first stand for the device then).
void Device::use_config(int value)
{
    // Starts unconfigured, with the first configuration's descriptor. remote_cfgs_ is never empty
    // here, since set_remote_descriptors requires at least one.
    config_ = 0;
    cfg_desc_ = remote_cfgs_[0];
    alts_.clear();
    for (auto &c : remote_cfgs_) {
        // Byte 5 is the configuration's value. A value with no match, or 0, leaves config_ at 0;
        // for example, active 7 with configurations 1 and 2 gives an unconfigured device.
        if (c[5] == value && value > 0) {
            std::string err;
            // Errors are ignored here, because set_remote_descriptors already parsed every
            // configuration successfully.
            parse_config(c, &alts_, &err);
            cfg_desc_ = c;
            config_ = value;
            break;
        }
    }
    // A new configuration forgets the chosen alternate settings and all halts.
    cur_alt_.clear();
    halted_.clear();
    num_interfaces_ = 0;
    // Interface count is the highest interface number plus one, so interfaces 0 and 2 give 3.
    for (auto &a : alts_) num_interfaces_ = std::max(num_interfaces_, a.num + 1);
}

// Returns the low two attribute bits (the transfer type), or -1 when the endpoint is not in any
// current alternate setting or the device is unconfigured.
int Device::endpoint_type(uint8_t ep, int *maxp) const
{
    const Endpoint *e = endpoint(ep);
    if (!e) return -1;
    if (maxp) *maxp = e->maxp;
    return e->attr & 3;
}

// {1,4,2} gives "1.4.2". No ports give "".
std::string Device::port_path() const
{
    std::string s;
    for (size_t i = 0; i < model_.ports.size(); i++) {
        if (i) s += '.';
        s += std::to_string(model_.ports[i]);
    }
    return s;
}

// Example: a root hub on bus 3 is "usb3", and a device on bus 1 at path 1.4 is "1-1.4".
std::string Device::sysname() const
{
    if (model_.kind == Kind::roothub) return "usb" + std::to_string(model_.bus);
    return std::to_string(model_.bus) + "-" + port_path();
}

void Device::build()
{
    // The bulk max packet size is 1024 at super speed, 512 at high speed and 64 below.
    bool hs = speed_ >= speed_high;
    uint16_t bulk_max = speed_ == speed_super ? 1024 : hs ? 512 : 64;
    // High speed and above give interrupt/iso intervals as exponents.
    auto intv = [&](int ms) -> uint8_t {
        // Below high speed the interval byte is the milliseconds themselves. Otherwise it is the
        // smallest b with 2^(b-1) microframes at least ms*8, capped at 16. For example, intv(10)
        // needs 80 microframes; 2^6 = 64 is too few and 2^7 = 128 suffices, so b = 8, which
        // interval_us turns back into 16000 us.
        if (!hs) return uint8_t(ms);
        int uframes = ms * 8, b = 1;
        while ((1 << (b - 1)) < uframes && b < 16) b++;
        return uint8_t(b);
    };
    switch (model_.kind) {
    case Kind::msc:
        // One interface with a bulk IN (0x81) and a bulk OUT (0x02) endpoint, the pair msc_process
        // serves.
        alts_.push_back({0, 0, 8, 6, 0x50, {}, {{0x81, 2, bulk_max, 0}, {0x02, 2, bulk_max, 0}}});
        build_descriptors(0, 0, 0, 0x0200);
        break;
    case Kind::kbd:
    case Kind::mouse: {
        bool kbd = model_.kind == Kind::kbd;
        if (kbd) hid_report_desc_.assign(std::begin(kbd_report_desc), std::end(kbd_report_desc));
        else hid_report_desc_.assign(std::begin(mouse_report_desc), std::end(mouse_report_desc));
        // The class descriptor ends with the report descriptor's length, appended by put16 so that
        // it follows the table's actual size.
        std::vector<uint8_t> hid = {9, 0x21, 0x11, 0x01, 0, 1, 0x22};
        put16(hid, uint16_t(hid_report_desc_.size()));
        // A single interrupt IN endpoint carrying 8-byte keyboard or 4-byte mouse reports. At the
        // default low speed, intv(10) stays 10, which is 10000 us in interval_us.
        alts_.push_back({0, 0, 3, 1, uint8_t(kbd ? 1 : 2), hid, {{0x81, 3, uint16_t(kbd ? 8 : 4), intv(10)}}});
        build_descriptors(0, 0, 0, 0x0110);
        break;
    }
    case Kind::audio: {
        // Control interface header naming streaming interface 1.
        std::vector<uint8_t> ac = {9, 0x24, 0x01, 0x00, 0x01, 9, 0, 1, 1};
        // Interface 1 has alternate 0 with no endpoints, so streaming needs set_interface(1, 1).
        alts_.push_back({0, 0, 1, 1, 0, ac, {}});
        alts_.push_back({1, 0, 1, 2, 0, {}, {}});
        // AS general + format type I (2 channels, 16 bit, 48 kHz).
        std::vector<uint8_t> as = {7, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00,
                                   11, 0x24, 0x02, 0x01, 2, 2, 16, 1, 0x80, 0xbb, 0x00};
        Alt a{1, 1, 1, 2, 0, as, {{0x83, 0x05, 192, 1}, {0x03, 0x09, 192, 1}}};
        // audio_ep makes build_descriptors write these endpoints as 9 bytes, with two trailing
        // zero bytes.
        a.audio_ep = true;
        alts_.push_back(a);
        build_descriptors(0, 0, 0, 0x0200);
        break;
    }
    case Kind::loop:
        // Interface 0 is a bulk pair feeding the FIFO in loop_process. Interface 1's alternate 1
        // adds an interrupt OUT to the IN. Interface 2 has no endpoints.
        alts_.push_back({0, 0, 0xff, 0, 0, {}, {{0x01, 2, bulk_max, 0}, {0x81, 2, bulk_max, 0}}});
        alts_.push_back({1, 0, 0xff, 1, 0, {}, {{0x82, 3, 8, intv(8)}}});
        alts_.push_back({1, 1, 0xff, 1, 1, {}, {{0x82, 3, 8, intv(8)}, {0x02, 3, 8, intv(8)}}});
        alts_.push_back({2, 0, 0xff, 2, 0, {}, {}});
        build_descriptors(0xff, 0, 0, 0x0200);
        break;
    case Kind::odd:
        alts_.push_back({0, 0, 0xff, 0, 0, {}, {{0x81, 2, bulk_max, 0}, {0x01, 2, bulk_max, 0}}});
        build_descriptors(0xff, 0xff, 0xff, 0x0200);
        break;
    case Kind::hub:
    case Kind::roothub:
        // Hubs expose a single one-byte interrupt IN. At high speed intv(12) needs 96 microframes,
        // giving 8.
        alts_.push_back({0, 0, 9, 0, 0, {}, {{0x81, 3, 1, intv(12)}}});
        build_descriptors(9, 0, uint8_t(hs ? 1 : 0), model_.kind == Kind::roothub ? 0x0200 : 0x0200);
        break;
    case Kind::remote:
        break;
    }
    // Sets num_interfaces_ by the same rule as use_config, so endpoint() and claim() can bound
    // their loops.
    for (auto &a : alts_) num_interfaces_ = std::max(num_interfaces_, a.num + 1);
}

void Device::build_descriptors(uint8_t cls, uint8_t sub, uint8_t proto, uint16_t bcd_usb)
{
    // Super speed always reports version 0x0300, whatever the kind passed.
    if (speed_ == speed_super) bcd_usb = 0x0300;
    dev_desc_ = {18, 1};
    put16(dev_desc_, bcd_usb);
    // The endpoint 0 packet size is 9 at super speed (an exponent: 2^9 = 512), 8 at low speed and
    // 64 otherwise.
    dev_desc_.insert(dev_desc_.end(), {cls, sub, proto, uint8_t(speed_ == speed_super ? 9 : speed_ == speed_low ? 8 : 64)});
    put16(dev_desc_, uint16_t(model_.vid));
    put16(dev_desc_, uint16_t(model_.pid));
    put16(dev_desc_, 0x0100);
    // The string indexes 1, 2 and 3 match string_or_empty. The serial index is 0 when there is no
    // serial, so hosts never ask for it. This brings the descriptor to 18 bytes.
    dev_desc_.insert(dev_desc_.end(), {1, 2, uint8_t(model_.serial.empty() ? 0 : 3), uint8_t(model_.configs)});

    std::vector<uint8_t> body;
    for (auto &a : alts_) {
        // Each interface descriptor is followed by its class-specific extra bytes, then its
        // endpoints, in alts_ order.
        body.insert(body.end(), {9, 4, a.num, a.alt, uint8_t(a.eps.size()), a.cls, a.sub, a.proto, 0});
        body.insert(body.end(), a.extra.begin(), a.extra.end());
        for (auto &e : a.eps) {
            body.insert(body.end(), {uint8_t(a.audio_ep ? 9 : 7), 5, e.addr, e.attr});
            put16(body, e.maxp);
            body.push_back(e.interval);
            if (a.audio_ep) body.insert(body.end(), {0, 0});
        }
    }
    int nif = 0;
    for (auto &a : alts_) nif = std::max(nif, a.num + 1);
    cfg_desc_ = {9, 2};
    // The total length covers the header and body. For an msc this is 9 + 9 + 7 + 7 = 32.
    put16(cfg_desc_, uint16_t(9 + body.size()));
    // The configuration value is written as 1 here; config_descriptor_at overwrites byte 5 for
    // each index.
    cfg_desc_.insert(cfg_desc_.end(), {uint8_t(nif), 1, 0, uint8_t(model_.kind == Kind::roothub ? 0xe0 : 0x80), 50});
    cfg_desc_.insert(cfg_desc_.end(), body.begin(), body.end());
}

std::vector<uint8_t> Device::config_descriptor_at(int i) const
{
    // vector::at throws for an index past the remote configurations.
    if (model_.kind == Kind::remote) return remote_cfgs_.at(size_t(i));
    std::vector<uint8_t> c = cfg_desc_;
    // Local devices repeat one body under each value: configs=3 gives identical configurations
    // numbered 1, 2 and 3.
    c[5] = uint8_t(i + 1);
    return c;
}

// The device descriptor followed by every configuration, in index order.
std::vector<uint8_t> Device::descriptors() const
{
    std::vector<uint8_t> v = dev_desc_;
    for (int i = 0; i < model_.configs; i++) {
        std::vector<uint8_t> c = config_descriptor_at(i);
        v.insert(v.end(), c.begin(), c.end());
    }
    return v;
}

std::string Device::string_or_empty(int index) const
{
    switch (index) {
    case 1: return model_.manufacturer;
    case 2: return model_.product;
    case 3: return model_.serial;
    }
    return "";
}

void Device::event(std::string line)
{
    // Keeps at most 100000 lines; later events are dropped without notice.
    if (events_.size() < 100000) events_.push_back(std::move(line));
}

const Device::Alt *Device::current_alt(int intf) const
{
    auto it = cur_alt_.find(intf);
    // An interface with no SET_INTERFACE yet uses alternate 0. The result is nullptr if the
    // interface has no such setting.
    int alt = it == cur_alt_.end() ? 0 : it->second;
    for (auto &a : alts_)
        if (a.num == intf && a.alt == alt) return &a;
    return nullptr;
}

const Device::Endpoint *Device::endpoint(uint8_t ep) const
{
    // Only endpoints of the current alternate settings count. For example, the loop device's 0x02
    // exists only after set_interface(1, 1).
    if (config_ == 0) return nullptr;
    for (int i = 0; i < num_interfaces_; i++) {
        const Alt *a = current_alt(i);
        if (!a) continue;
        for (auto &e : a->eps)
            if (e.addr == ep) return &e;
    }
    return nullptr;
}

bool Device::find_endpoint(uint8_t ep, int *intf, int *attr) const
{
    // The same search as endpoint(), also reporting the interface number and the transfer type
    // bits.
    if (config_ == 0) return false;
    for (int i = 0; i < num_interfaces_; i++) {
        const Alt *a = current_alt(i);
        if (!a) continue;
        for (auto &e : a->eps) {
            if (e.addr == ep) {
                if (intf) *intf = i;
                if (attr) *attr = e.attr & 3;
                return true;
            }
        }
    }
    return false;
}

int64_t Device::interval_us(const Endpoint &e) const
{
    // b is clamped to 1..16. High speed and above: 125 us << (b-1), so b = 8 gives 16000.
    // Full-speed isochronous: 1 ms << (b-1). Otherwise b milliseconds, so 10 gives 10000 us.
    int b = std::clamp<int>(e.interval, 1, 16);
    if (speed_ >= speed_high) return 125ll << (b - 1);
    if ((e.attr & 3) == 1) return 1000ll << (b - 1);   // full-speed isochronous
    return 1000ll * b;
}

int Device::claim(int intf)
{
    // Needs a configuration and an existing interface. Claiming again succeeds and logs again.
    if (intf < 0 || intf >= num_interfaces_ || config_ == 0) return -EINVAL;
    claimed_[intf] = true;
    event("claim " + std::to_string(intf));
    return 0;
}

int Device::release(int intf)
{
    // Releasing an interface that is not claimed is an error.
    if (intf < 0 || intf >= num_interfaces_) return -EINVAL;
    if (!claimed_[intf]) return -EINVAL;
    claimed_[intf] = false;
    event("release " + std::to_string(intf));
    return 0;
}

void Device::release_all()
{
    // Drops every claim without logging, which also unblocks set_configuration.
    claimed_.clear();
}

int Device::set_interface(int intf, int alt)
{
    // The pair (intf, alt) must exist among alts_. Halts are kept.
    bool found = false;
    for (auto &a : alts_)
        if (a.num == intf && a.alt == alt) found = true;
    if (!found || config_ == 0) return -EINVAL;
    cur_alt_[intf] = alt;
    event("setintf " + std::to_string(intf) + " " + std::to_string(alt));
    return 0;
}

int Device::set_configuration(int value)
{
    if (model_.kind == Kind::remote) {
        // Remote: any value <= 0 or a listed configuration value is accepted. -1 means
        // unconfigure, and claims are not checked.
        bool known = value <= 0;
        for (auto &c : remote_cfgs_) known = known || c[5] == value;
        if (!known || value < -1) return -EINVAL;
        use_config(value < 0 ? 0 : value);
        event("setconfig " + std::to_string(config_));
        return 0;
    }
    // Local: 0 to configs, with -1 meaning 0. It fails with -EBUSY while any interface is claimed.
    if (value < -1 || value > model_.configs) return -EINVAL;
    for (auto &c : claimed_)
        if (c.second) return -EBUSY;
    config_ = value < 0 ? 0 : value;
    cur_alt_.clear();
    halted_.clear();
    event("setconfig " + std::to_string(config_));
    return 0;
}

int Device::clear_halt(uint8_t ep)
{
    // Only endpoints of the current setting can be cleared; otherwise -ENOENT.
    if (!endpoint(ep)) return -ENOENT;
    halted_[ep] = false;
    char b[32];
    snprintf(b, sizeof b, "clearhalt 0x%02x", ep);
    event(b);
    return 0;
}

void Device::reset()
{
    // Clears alternates, halts, the storage protocol state, the loop FIFO and the isochronous
    // schedule. config_ and claims remain.
    event("reset");
    cur_alt_.clear();
    halted_.clear();
    msc_state_ = MscState::cbw;
    fifo_.clear();
    iso_next_us_.clear();
}

int Device::read_disk(uint64_t off, size_t len, std::vector<uint8_t> *out) const
{
    if (model_.kind != Kind::msc) return -ENOTTY;
    // Written so that off + len cannot overflow: off is checked first, then len against what
    // remains.
    if (off > disk_.size() || len > disk_.size() - off) return -EINVAL;
    out->assign(disk_.begin() + long(off), disk_.begin() + long(off + len));
    return 0;
}

// ---------------------------------------------------------------------------
// Control requests

int Device::control(const uint8_t setup[8], std::span<uint8_t> data)
{
    // Bits 5 and 6 of the request type select standard, class or vendor handling. The remaining
    // value stalls.
    switch ((setup[0] >> 5) & 3) {
    case 0: return std_request(setup, data);
    case 1: return class_request(setup, data);
    case 2: return vendor_request(setup, data);
    }
    return -EPIPE;
}

int Device::string_descriptor(int index, std::span<uint8_t> data) const
{
    std::vector<uint8_t> d;
    if (index == 0) {
        // Index 0 lists one language id, or none when langids is 0.
        d = model_.langids ? std::vector<uint8_t>{4, 3, 0x09, 0x04} : std::vector<uint8_t>{2, 3};
    } else {
        // Index 3 stalls when there is no serial, consistent with the device descriptor's serial
        // index of 0.
        if (index > 3 || (index == 3 && model_.serial.empty())) return -EPIPE;
        if (index == 2 && model_.kind == Kind::odd) return -EPIPE;   // unreadable product string
        std::string s = string_or_empty(index);
        // Each byte is widened to 16 bits: "ab" gives {6, 3, 'a', 0, 'b', 0}. The 100-byte limit
        // keeps the length byte within 202.
        d = {uint8_t(2 + 2 * s.size()), 3};
        for (char c : s) put16(d, uint8_t(c));
    }
    // The reply is cut to the host's buffer, and the copied count is returned.
    size_t n = std::min(d.size(), data.size());
    std::copy_n(d.begin(), n, data.begin());
    return int(n);
}

int Device::std_request(const uint8_t *setup, std::span<uint8_t> data)
{
    uint8_t rt = setup[0], req = setup[1];
    uint16_t value = uint16_t(setup[2] | setup[3] << 8), index = uint16_t(setup[4] | setup[5] << 8);
    // Every reply is truncated to the data length the host asked for.
    auto reply = [&](const std::vector<uint8_t> &v) {
        size_t n = std::min(v.size(), data.size());
        std::copy_n(v.begin(), n, data.begin());
        return int(n);
    };
    switch (req) {
    case 0x00: // GET_STATUS
        if (!(rt & 0x80)) return -EPIPE;
        // Recipient 2 is an endpoint. Its status reports 1 while halted.
        if ((rt & 0x1f) == 2) return reply({uint8_t(halted_[uint8_t(index)] ? 1 : 0), 0});
        return reply({uint8_t((rt & 0x1f) == 0 ? 0 : 0), 0});
    case 0x01: // CLEAR_FEATURE
        // Clearing a halt on an unknown endpoint stalls. Features on other recipients are accepted
        // and ignored.
        if ((rt & 0x1f) == 2 && value == 0) {
            if (!endpoint(uint8_t(index))) return -EPIPE;
            halted_[uint8_t(index)] = false;
        }
        return 0;
    case 0x03: // SET_FEATURE
        // Sets a halt for any endpoint number, whether or not it exists. process() then fails
        // transfers to it with -EPIPE.
        if ((rt & 0x1f) == 2 && value == 0) halted_[uint8_t(index)] = true;
        return 0;
    case 0x06: // GET_DESCRIPTOR
        if (!(rt & 0x80)) return -EPIPE;
        if ((rt & 0x1f) == 1) {
            // For an interface recipient, only the report descriptor of interface 0 is served, and
            // only on HID kinds.
            if ((value >> 8) == 0x22 && !hid_report_desc_.empty() && index == 0) return reply(hid_report_desc_);
            return -EPIPE;
        }
        switch (value >> 8) {
        case 1: return reply(dev_desc_);
        // The low byte is a 0-based index, so value 0x0200 returns the configuration with value 1.
        case 2: return (value & 0xff) < model_.configs ? reply(config_descriptor_at(value & 0xff)) : -EPIPE;
        case 3: return string_descriptor(value & 0xff, data);
        case 6: // device qualifier, high-speed capable devices only
            // Only at exactly high speed. The class bytes are copied from device descriptor bytes
            // 4 to 6.
            if (speed_ != speed_high) return -EPIPE;
            return reply({10, 6, 0x00, 0x02, dev_desc_[4], dev_desc_[5], dev_desc_[6], 64, 1, 0});
        }
        return -EPIPE;
    case 0x08: // GET_CONFIGURATION
        return reply({uint8_t(config_)});
    case 0x09: // SET_CONFIGURATION
        // Any refusal from set_configuration or set_interface becomes a stall.
        return set_configuration(value) < 0 ? -EPIPE : 0;
    case 0x0a: { // GET_INTERFACE
        if (index >= num_interfaces_) return -EPIPE;
        auto it = cur_alt_.find(index);
        return reply({uint8_t(it == cur_alt_.end() ? 0 : it->second)});
    }
    case 0x0b: // SET_INTERFACE
        return set_interface(index, value) < 0 ? -EPIPE : 0;
    }
    return -EPIPE;
}

int Device::class_request(const uint8_t *setup, std::span<uint8_t> data)
{
    uint8_t rt = setup[0], req = setup[1];
    auto zeros = [&](size_t n) {
        n = std::min(n, data.size());
        std::fill_n(data.begin(), n, 0);
        return int(n);
    };
    switch (model_.kind) {
    case Kind::msc:
        // A storage reset returns the protocol to waiting for a command; a pending data phase is
        // abandoned.
        if (rt == 0x21 && req == 0xff) {
            event("bot-reset");
            msc_state_ = MscState::cbw;
            return 0;
        }
        // Answers with one zero byte.
        if (rt == 0xa1 && req == 0xfe) return zeros(1);
        return -EPIPE;
    case Kind::kbd:
    case Kind::mouse:
        // GET_REPORT answers zeros the size of the kind's report. GET_PROTOCOL answers the byte 1.
        if (rt == 0xa1 && req == 0x01) return zeros(model_.kind == Kind::kbd ? 8 : 4); // GET_REPORT
        if (rt == 0xa1 && req == 0x02) return zeros(1);                               // GET_IDLE
        if (rt == 0xa1 && req == 0x03) {                                              // GET_PROTOCOL
            if (!data.empty()) data[0] = 1;
            return data.empty() ? 0 : 1;
        }
        // Host-to-device HID requests are accepted whole, and their data is ignored.
        if (rt == 0x21 && (req == 0x09 || req == 0x0a || req == 0x0b)) return int(data.size());
        return -EPIPE;
    case Kind::audio:
        // Audio accepts any OUT request and answers any IN request with zeros.
        return (rt & 0x80) ? zeros(data.size()) : int(data.size());
    case Kind::hub:
    case Kind::roothub:
        if (rt == 0xa0 && req == 0x06) { // hub descriptor: 4 ports
            std::vector<uint8_t> d = {9, 0x29, 4, 0x09, 0, 1, 0, 0, 0xff};
            size_t n = std::min(d.size(), data.size());
            std::copy_n(d.begin(), n, data.begin());
            return int(n);
        }
        // Other hub IN requests answer at most 4 zero bytes. OUT requests are accepted.
        if ((rt & 0x80)) return zeros(std::min<size_t>(data.size(), 4));
        return 0;
    default:
        return -EPIPE;
    }
}

int Device::vendor_request(const uint8_t *setup, std::span<uint8_t> data)
{
    // Only loop and odd devices take vendor requests.
    if (model_.kind != Kind::loop && model_.kind != Kind::odd) return -EPIPE;
    uint8_t rt = setup[0], req = setup[1];
    uint16_t value = uint16_t(setup[2] | setup[3] << 8);
    if (req == 0x0f) return -EPIPE;
    // -EINPROGRESS is returned as is, so the caller decides how such a request behaves.
    if (req == 0x04 && (rt & 0x80)) return -EINPROGRESS;
    // Stores at most 256 bytes but reports the whole data as taken. Request 0x02 reads the stored
    // bytes back.
    if (req == 0x01 && !(rt & 0x80)) {
        size_t n = std::min<size_t>(data.size(), 256);
        stored_.assign(data.begin(), data.begin() + long(n));
        return int(data.size());
    }
    if (req == 0x02 && (rt & 0x80)) {
        size_t n = std::min(stored_.size(), data.size());
        std::copy_n(stored_.begin(), n, data.begin());
        return int(n);
    }
    if (req == 0x03 && (rt & 0x80)) {
        // Pattern example: value 0x10 with 3 bytes gives 10 11 12, wrapping past 0xff.
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(value + i);
        return int(data.size());
    }
    return -EPIPE;
}

// ---------------------------------------------------------------------------
// Data endpoints

bool Device::process(Transfer &t, int64_t now)
{
    // Returns true when the transfer is done, with status and actual set. It returns false when
    // the transfer must wait, with wake_us left 0 unless a handler names a time to retry.
    t.wake_us = 0;
    // A halted endpoint fails every transfer before the kind's handler sees it.
    if (halted_[t.ep]) {
        t.status = -EPIPE;
        t.actual = 0;
        return true;
    }
    switch (model_.kind) {
    case Kind::msc: return msc_process(t);
    case Kind::kbd:
    case Kind::mouse: return hid_process(t, now);
    case Kind::audio: return iso_process(t, now);
    case Kind::loop:
    case Kind::odd: return loop_process(t, now);
    case Kind::hub:
    case Kind::roothub:
    case Kind::remote:   // its transfers go to its USB core (usbfs.cpp)
        return false; // no port changes ever
    }
    return false;
}

void Device::msc_sense(uint8_t key, uint8_t asc)
{
    sense_key_ = key;
    sense_asc_ = asc;
}

void Device::msc_command(std::span<const uint8_t> cbw)
{
    // The wrapper holds the tag at byte 4, the data length at 8, the direction in bit 7 of byte
    // 12, and the command block from byte 15. msc_process has already checked the 31-byte size.
    msc_tag_ = le32(&cbw[4]);
    uint32_t len = le32(&cbw[8]);
    bool in = cbw[12] & 0x80;
    const uint8_t *cb = &cbw[15];
    uint8_t op = cb[0];
    uint32_t lba = 0, blocks = 0;
    uint64_t nblocks = disk_.size() / 512;
    // Per-command state is reset. The sense data survives until the next command overwrites it.
    msc_in_.clear();
    msc_in_pos_ = 0;
    msc_out_left_ = 0;
    msc_status_ = 0;
    bool out_ok = false;
    auto fail = [&](uint8_t key, uint8_t asc) {
        msc_status_ = 1;
        msc_sense(key, asc);
    };
    switch (op) {
    case 0x00: // TEST UNIT READY
    case 0x1e: // PREVENT ALLOW MEDIUM REMOVAL
        msc_sense(0, 0);
        break;
    case 0x03: { // REQUEST SENSE
        std::vector<uint8_t> s(18, 0);
        s[0] = 0x70;
        s[2] = sense_key_;
        s[7] = 10;
        s[12] = sense_asc_;
        // REQUEST SENSE reports the previous command's sense, then clears it.
        msc_in_ = s;
        msc_sense(0, 0);
        break;
    }
    case 0x12: { // INQUIRY
        std::vector<uint8_t> s = {0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0};
        const char *id = "Tessar  Emulated Disk    1.00";
        s.insert(s.end(), id, id + 28);
        msc_in_ = s;
        msc_sense(0, 0);
        break;
    }
    case 0x25: { // READ CAPACITY(10)
        msc_in_.assign(8, 0);
        // Reports the last block and a 512-byte block size: a 1M disk has 2048 blocks and answers
        // 2047.
        put_be32(&msc_in_[0], uint32_t(nblocks - 1));
        put_be32(&msc_in_[4], 512);
        msc_sense(0, 0);
        break;
    }
    case 0x1a: // MODE SENSE(6)
        msc_in_ = {3, 0, 0, 0};
        msc_sense(0, 0);
        break;
    case 0x28: // READ(10)
    case 0x2a: // WRITE(10)
        // Example: with 2048 blocks, lba 2040 with 16 blocks ends at 2056 and fails. The sum is
        // taken in 64 bits so it cannot wrap.
        lba = be32(&cb[2]);
        blocks = uint32_t(cb[7] << 8 | cb[8]);
        if (uint64_t(lba) + blocks > nblocks) {
            fail(0x05, 0x21);
        } else if (uint64_t(blocks) * 512 != len || (op == 0x28) != in) {
            fail(0x05, 0x24);   // data length does not match the command
        } else if (op == 0x28) {
            msc_in_.assign(disk_.begin() + long(uint64_t(lba) * 512),
                           disk_.begin() + long((uint64_t(lba) + blocks) * 512));
            msc_sense(0, 0);
        } else {
            msc_out_off_ = uint64_t(lba) * 512;
            out_ok = true;
            msc_sense(0, 0);
        }
        break;
    default:
        fail(0x05, 0x20); // ILLEGAL REQUEST, invalid command operation code
        break;
    }
    char b[64];
    snprintf(b, sizeof b, "scsi 0x%02x %u %u", op, lba, blocks);
    event(b);
    // IN data is cut to the host's length, and OUT commands send none. The residue starts at the
    // full length and drops as data moves: REQUEST SENSE with length 252 sends 18 bytes and
    // reports 234 left.
    if (msc_in_.size() > len || !in) msc_in_.resize(in ? len : 0);
    msc_residue_ = len;
    // A command with no data goes straight to status. Otherwise the direction flag picks the data
    // phase.
    if (len == 0) {
        msc_state_ = MscState::csw;
    } else if (in) {
        msc_state_ = MscState::data_in;
    } else {
        msc_state_ = MscState::data_out;
        msc_out_left_ = len;
        // OUT data for a failed or non-write command is still consumed, so the host stays in step,
        // but nothing is written.
        if (!out_ok) msc_out_off_ = UINT64_MAX;   // data is read and dropped
    }
}

bool Device::msc_process(Transfer &t)
{
    bool in = t.ep & 0x80;
    if (!in) {
        if (msc_state_ == MscState::cbw) {
            // A wrapper of the wrong size or signature halts both bulk endpoints, so the host must
            // recover before the next command.
            if (t.buf.size() != 31 || le32(t.buf.data()) != 0x43425355) {
                halted_[t.ep] = true;
                halted_[0x81] = true;
                t.status = -EPIPE;
                t.actual = 0;
                event("bot-error bad-cbw");
                return true;
            }
            msc_command(t.buf);
            t.status = 0;
            t.actual = 31;
            return true;
        }
        if (msc_state_ == MscState::data_out) {
            // At most the remaining count is taken. Extra bytes in the same transfer show as not
            // taken in actual.
            uint32_t n = uint32_t(std::min<size_t>(t.buf.size(), msc_out_left_));
            if (msc_out_off_ != UINT64_MAX) {
                std::copy_n(t.buf.begin(), n, disk_.begin() + long(msc_out_off_));
                msc_out_off_ += n;
            }
            msc_out_left_ -= n;
            msc_residue_ -= n;
            if (msc_out_left_ == 0) msc_state_ = MscState::csw;
            t.status = 0;
            t.actual = int(n);
            return true;
        }
        // An OUT during the IN data or status phase halts this endpoint.
        t.status = -EPIPE;   // OUT while the device wants to send
        t.actual = 0;
        halted_[t.ep] = true;
        event("bot-error unexpected-out");
        return true;
    }
    if (msc_state_ == MscState::data_in) {
        // An empty reply (for example, len > 0 with no data) completes with 0 bytes and moves
        // straight to status.
        size_t n = std::min(t.buf.size(), msc_in_.size() - msc_in_pos_);
        std::copy_n(msc_in_.begin() + long(msc_in_pos_), n, t.buf.begin());
        msc_in_pos_ += n;
        msc_residue_ -= uint32_t(n);
        if (msc_in_pos_ == msc_in_.size()) msc_state_ = MscState::csw;
        t.status = 0;
        t.actual = int(n);
        return true;
    }
    if (msc_state_ == MscState::csw) {
        // The status reply is 13 bytes; a smaller buffer fails without changing the state.
        if (t.buf.size() < 13) {
            t.status = -EOVERFLOW;
            t.actual = 0;
            return true;
        }
        put_le32(&t.buf[0], 0x53425355);
        put_le32(&t.buf[4], msc_tag_);
        put_le32(&t.buf[8], msc_residue_);
        t.buf[12] = msc_status_;
        msc_state_ = MscState::cbw;
        t.status = 0;
        t.actual = 13;
        return true;
    }
    // Also reached by an IN during the OUT data phase.
    return false;   // IN before a command: waits
}

bool Device::hid_process(Transfer &t, int64_t now)
{
    const Endpoint *e = endpoint(t.ep);
    // OUT transfers and unknown endpoints stall. actual is left as it was.
    if (!e || !(t.ep & 0x80)) {
        t.status = -EPIPE;
        return true;
    }
    // At most one report per endpoint interval. wake_us tells the caller when to retry.
    if (now < hid_next_us_) {
        t.wake_us = hid_next_us_;
        return false;
    }
    std::vector<uint8_t> r;
    if (!hid_queue_.empty()) {
        r = std::move(hid_queue_.front());
        hid_queue_.pop_front();
    } else if (model_.idle) {
        return false; // nobody types: the request waits, as on a real keyboard
    } else if (model_.kind == Kind::kbd) {
        r.assign(8, 0);
        // Even steps press one of 26 codes from 0x04 upward, and odd steps send all zeros: seq 0
        // gives 0x04, seq 1 a release, seq 2 gives 0x05, and seq 52 returns to 0x04.
        if (hid_seq_ % 2 == 0) r[2] = uint8_t(0x04 + (hid_seq_ / 2) % 26);   // 'a'.. then release
        hid_seq_++;
    } else {
        // Mouse steps move x by 1 to 5 and y by 0, -1 or -2: seq 4 gives x = 5 and y = 0xff (-1).
        r = {0, uint8_t(1 + hid_seq_ % 5), uint8_t(-int(hid_seq_ % 3)), 0};
        hid_seq_++;
    }

    hid_next_us_ = now + interval_us(*e);
    size_t n = std::min(r.size(), t.buf.size());
    std::copy_n(r.begin(), n, t.buf.begin());
    t.status = 0;
    t.actual = int(n);
    return true;
}

bool Device::iso_process(Transfer &t, int64_t now)
{
    const Endpoint *e = endpoint(t.ep);
    if (!e) {
        t.status = -EPIPE;
        return true;
    }
    // A transfer is scheduled once, on first sight: after the endpoint's previous transfer ends,
    // plus one interval per packet. At high speed with interval 1, 8 packets take 1000 us.
    if (t.not_before_us == 0) {
        int64_t start = std::max(now, iso_next_us_[t.ep]);
        t.not_before_us = start + interval_us(*e) * int64_t(std::max<size_t>(t.iso_len.size(), 1));
        iso_next_us_[t.ep] = t.not_before_us;
        // 0 marks an unscheduled transfer, so a computed time of 0 is stored as 1.
        if (t.not_before_us == 0) t.not_before_us = 1;
    }
    if (now < t.not_before_us) {
        t.wake_us = t.not_before_us;
        return false;
    }
    t.iso_actual.assign(t.iso_len.size(), 0);
    size_t off = 0;
    int total = 0;
    for (size_t k = 0; k < t.iso_len.size(); k++) {
        int want = t.iso_len[k];
        // A packet that would run past the buffer is cut to what remains.
        if (off + size_t(std::max(want, 0)) > t.buf.size()) want = int(t.buf.size() - off);
        int got = want;
        if (t.ep & 0x80) {
            // IN packets shrink by 8 bytes in a cycle of four: with maxp 192 they carry 192, 184,
            // 176, 168, then repeat. Their bytes count up from a running frame number.
            got = std::max(0, std::min<int>(want, e->maxp) - 8 * int(k % 4));
            for (int i = 0; i < got; i++) t.buf[off + size_t(i)] = uint8_t(iso_frame_ + i);
        }
        iso_frame_++;
        t.iso_actual[k] = got;
        total += got;
        // off advances by the requested length, not by what was sent, so each packet keeps its own
        // place in the buffer.
        off += size_t(std::max(t.iso_len[k], 0));
    }
    t.status = 0;
    t.actual = total;
    return true;
}

bool Device::loop_process(Transfer &t, int64_t now)
{
    const Endpoint *e = endpoint(t.ep);
    if (!e) {
        t.status = -EPIPE;
        return true;
    }
    // Interrupt OUT data is accepted and dropped. Interrupt IN returns an 8-byte little-endian
    // counter once per interval: the second report reads 01 00 00 00 00 00 00 00.
    if ((e->attr & 3) == 3) {   // interrupt endpoints of interface 1
        if (!(t.ep & 0x80)) {
            t.status = 0;
            t.actual = int(t.buf.size());
            return true;
        }
        if (now < int_next_us_) {
            t.wake_us = int_next_us_;
            return false;
        }
        int_next_us_ = now + interval_us(*e);
        uint8_t c[8];
        for (int i = 0; i < 8; i++) c[i] = uint8_t(int_counter_ >> (8 * i));
        int_counter_++;
        size_t n = std::min<size_t>(8, t.buf.size());
        std::copy_n(c, n, t.buf.begin());
        t.status = 0;
        t.actual = int(n);
        return true;
    }
    if (!(t.ep & 0x80)) {
        // Bulk OUT waits while the FIFO would exceed 8 MiB. An empty FIFO takes any size, so one
        // large transfer cannot block forever.
        if (fifo_.size() + t.buf.size() > (8u << 20) && !fifo_.empty()) return false;   // flow control
        fifo_.insert(fifo_.end(), t.buf.begin(), t.buf.end());
        t.status = 0;
        t.actual = int(t.buf.size());
        return true;
    }
    // An empty bulk IN completes at once. Any other IN waits until OUT data arrives.
    if (fifo_.empty()) return t.buf.empty() ? (t.status = 0, t.actual = 0, true) : false;
    size_t n = std::min(fifo_.size(), t.buf.size());
    std::copy_n(fifo_.begin(), n, t.buf.begin());
    // Data leaves in the order it came, and a partial read leaves the rest for the next IN.
    fifo_.erase(fifo_.begin(), fifo_.begin() + long(n));
    t.status = 0;
    t.actual = int(n);
    return true;
}

} // namespace usbemu
