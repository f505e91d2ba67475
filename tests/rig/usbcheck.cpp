// usbcheck: an ordinary libusb program that exercises one device the way
// applications do, printing only what the device answered (never bus or
// device numbers), so that the output of a run against a local device and
// of a run against the same device used remotely can be compared line by
// line. Exit 0 when every step went as a real device makes it go.
//
//   usbcheck describe VID:PID           descriptors, strings, standard requests
//   usbcheck control VID:PID            vendor requests of the loop-back device
//   usbcheck echo VID:PID KIB           bulk echo with transfers in flight
//   usbcheck msc VID:PID KIB            SCSI write then read-back of the disk
//   usbcheck rounds VID:PID SECONDS     checked write/read-back rounds of the disk
//                                       through faults, until SIGTERM (counts errors
//                                       and corrupt reads)
//   usbcheck hid VID:PID COUNT          interrupt IN reports
//   usbcheck iso VID:PID URBS           isochronous IN stream and OUT packets
//   usbcheck cancel VID:PID             cancels in flight and a time-out
//   usbcheck reset VID:PID              device reset, then the device still works
//   usbcheck unplug VID:PID COUNT       transfers in flight while the device goes
//   usbcheck bench VID:PID SECONDS      control round trip and 64 KiB bulk throughput
//   usbcheck hidbench VID:PID SECONDS   interrupt report rate and latency, one read at a time
//   usbcheck hidreset VID:PID COUNT     interrupt reports around a device reset and SET_CONFIGURATION
#include <libusb.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/rig/usb-id.h"

namespace {

libusb_context *ctx = nullptr;

#define CHECK(cond, ...)                                                   \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "usbcheck: line %d: %s: ", __LINE__, #cond);   \
            fprintf(stderr, __VA_ARGS__);                                  \
            fprintf(stderr, "\n");                                         \
            exit(1);                                                       \
        }                                                                  \
    } while (0)

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

uint16_t vid, pid;

// Opens the device, waiting up to 30 s for it to appear (a remote device
// is enumerated first, which takes a while on a busy machine).
libusb_device_handle *open_dev()
{
    for (int i = 0; i < 600; i++) {
        libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, vid, pid);
        if (h) return h;
        usleep(50000);
    }
    CHECK(false, "no device %04x:%04x", vid, pid);
    return nullptr;
}

void claim(libusb_device_handle *h, int intf)
{
    int r = libusb_claim_interface(h, intf);
    CHECK(r == 0, "claim %d: %s", intf, libusb_error_name(r));
}

// Runs the event loop until done is set or the time is up.
void wait_for(const bool &done, double limit_s)
{
    auto t0 = Clock::now();
    while (!done && seconds_since(t0) < limit_s) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
}

const char *status_name(libusb_transfer_status s)
{
    switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return "completed";
    case LIBUSB_TRANSFER_ERROR: return "error";
    case LIBUSB_TRANSFER_TIMED_OUT: return "timed-out";
    case LIBUSB_TRANSFER_CANCELLED: return "cancelled";
    case LIBUSB_TRANSFER_STALL: return "stall";
    case LIBUSB_TRANSFER_NO_DEVICE: return "no-device";
    case LIBUSB_TRANSFER_OVERFLOW: return "overflow";
    }
    return "?";
}

// One asynchronous transfer whose end the caller waits for.
struct Async {
    libusb_transfer *t = nullptr;
    bool done = false;
    static void LIBUSB_CALL cb(libusb_transfer *t) { static_cast<Async *>(t->user_data)->done = true; }
    ~Async()
    {
        if (t) libusb_free_transfer(t);
    }
};

// --- describe -------------------------------------------------------------

int cmd_describe()
{
    libusb_device_handle *h = open_dev();
    libusb_device *d = libusb_get_device(h);
    libusb_device_descriptor dd;
    CHECK(libusb_get_device_descriptor(d, &dd) == 0, "descriptor");
    static const char *speeds[] = {"unknown", "low", "full", "high", "super", "super-plus"};
    int sp = libusb_get_device_speed(d);
    printf("speed %s\n", sp >= 0 && sp <= 5 ? speeds[sp] : "?");
    // The descriptors libusb read at enumeration (sysfs) and the device's own answers.
    uint8_t buf[4096];
    int n = libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, buf, 18);
    CHECK(n == 18, "device descriptor: %d", n);
    printf("device %s\n", hex(buf, 18).c_str());
    CHECK(buf[8] == (dd.idVendor & 0xff) && buf[16] == dd.iSerialNumber, "cached and read descriptors differ");
    n = libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, buf, 8);
    printf("device-8 %s\n", n >= 0 ? hex(buf, size_t(n)).c_str() : libusb_error_name(n));
    for (int i = 0; i < dd.bNumConfigurations; i++) {
        n = libusb_get_descriptor(h, LIBUSB_DT_CONFIG, uint8_t(i), buf, 9);
        CHECK(n == 9, "config %d head: %d", i, n);
        int total = buf[2] | buf[3] << 8;
        n = libusb_get_descriptor(h, LIBUSB_DT_CONFIG, uint8_t(i), buf, sizeof buf);
        CHECK(n == total, "config %d: %d of %d", i, n, total);
        printf("config %d %s\n", i, hex(buf, size_t(n)).c_str());
        libusb_config_descriptor *cfg;
        CHECK(libusb_get_config_descriptor(d, uint8_t(i), &cfg) == 0, "cached config %d", i);
        CHECK(cfg->wTotalLength == total, "cached config %d length %d", i, cfg->wTotalLength);
        libusb_free_config_descriptor(cfg);
    }
    n = libusb_get_descriptor(h, LIBUSB_DT_STRING, 0, buf, 255);
    printf("langids %s\n", n >= 0 ? hex(buf, size_t(n)).c_str() : libusb_error_name(n));
    for (uint8_t idx : {dd.iManufacturer, dd.iProduct, dd.iSerialNumber}) {
        if (!idx) continue;
        unsigned char s[256];
        n = libusb_get_string_descriptor_ascii(h, idx, s, sizeof s);
        printf("string %u %s\n", idx, n >= 0 ? std::string(reinterpret_cast<char *>(s), size_t(n)).c_str()
                                            : libusb_error_name(n));
    }
    n = libusb_get_descriptor(h, 6, 0, buf, 10);   // device qualifier
    printf("qualifier %s\n", n >= 0 ? hex(buf, size_t(n)).c_str() : libusb_error_name(n));
    n = libusb_control_transfer(h, 0x80, LIBUSB_REQUEST_GET_STATUS, 0, 0, buf, 2, 1000);
    printf("status %s\n", n >= 0 ? hex(buf, size_t(n)).c_str() : libusb_error_name(n));
    n = libusb_control_transfer(h, 0x80, LIBUSB_REQUEST_GET_CONFIGURATION, 0, 0, buf, 1, 1000);
    printf("configuration %s\n", n >= 0 ? hex(buf, size_t(n)).c_str() : libusb_error_name(n));
    int cfgval = -1;
    CHECK(libusb_get_configuration(h, &cfgval) == 0, "get configuration");
    printf("active %d\n", cfgval);
    n = libusb_control_transfer(h, 0x80, 0x33, 0, 0, buf, 4, 1000);   // no such request
    printf("unknown-request %s\n", n >= 0 ? hex(buf, size_t(n)).c_str() : libusb_error_name(n));
    libusb_close(h);
    return 0;
}

// --- vendor control requests of the loop-back device ------------------------

int cmd_control()
{
    libusb_device_handle *h = open_dev();
    uint8_t data[1024];
    for (int i = 0; i < 200; i++) data[i] = uint8_t(i * 3 + 1);
    int n = libusb_control_transfer(h, 0x40, 0x01, 0, 0, data, 200, 1000);
    printf("store %d\n", n);
    uint8_t back[256];
    n = libusb_control_transfer(h, 0xc0, 0x02, 0, 0, back, sizeof back, 1000);
    printf("read-back %d %s\n", n, n == 200 && memcmp(back, data, 200) == 0 ? "equal" : "differs");
    for (int len : {0, 1, 64, 255, 256, 1024}) {
        n = libusb_control_transfer(h, 0xc0, 0x03, 0x1234, 0, data, uint16_t(len), 1000);
        bool ok = n == len;
        for (int i = 0; ok && i < n; i++) ok = data[i] == uint8_t(0x34 + i);
        printf("pattern %d: %d %s\n", len, n, ok ? "ok" : "wrong");
    }
    n = libusb_control_transfer(h, 0xc0, 0x0f, 0, 0, data, 8, 1000);
    printf("stall %s\n", n >= 0 ? "no" : libusb_error_name(n));
    n = libusb_control_transfer(h, 0xc0, 0x03, 7, 0, data, 4, 1000);
    printf("after-stall %d %s\n", n, n == 4 ? hex(data, 4).c_str() : "");
    n = libusb_control_transfer(h, 0x41, 0x0f, 0, 1, nullptr, 0, 1000);   // to an interface, stalls too
    printf("interface-stall %s\n", n >= 0 ? "no" : libusb_error_name(n));
    // The configuration set again (a light reset of the device's state).
    n = libusb_set_configuration(h, 1);
    int cfg = -1;
    libusb_get_configuration(h, &cfg);
    printf("set-configuration %s active %d\n", libusb_error_name(n), cfg);
    n = libusb_set_configuration(h, 7);
    printf("set-configuration-7 %s\n", libusb_error_name(n));
    // Halts cleared on the bulk endpoints, and on one the settings lack.
    claim(h, 0);
    printf("clear-halt %s %s %s\n", libusb_error_name(libusb_clear_halt(h, 0x81)),
           libusb_error_name(libusb_clear_halt(h, 0x01)), libusb_error_name(libusb_clear_halt(h, 0x85)));
    n = libusb_set_configuration(h, 1);
    printf("set-configuration-claimed %s\n", libusb_error_name(n));
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

// --- bulk echo on the loop-back device ---------------------------------------

uint8_t pattern_byte(uint64_t i) { return uint8_t(i * 7 + (i >> 9)); }

struct Echo {
    libusb_device_handle *h = nullptr;
    uint64_t total = 0, sent = 0, received = 0, queued_out = 0;
    size_t chunk = 65536;
    int depth = 4;
    bool bad = false;
    bool stopping = false;   // what is cancelled at the end is no failure
    std::string error;
    std::vector<libusb_transfer *> outs, ins;
    int active = 0;
    bool done = false;

    static void LIBUSB_CALL out_cb(libusb_transfer *t)
    {
        auto *e = static_cast<Echo *>(t->user_data);
        e->active--;
        if (e->stopping) return;
        if (t->status != LIBUSB_TRANSFER_COMPLETED || t->actual_length != t->length) {
            e->fail(std::string("out ") + status_name(t->status));
            return;
        }
        e->sent += uint64_t(t->actual_length);
        e->next_out(t);
    }
    static void LIBUSB_CALL in_cb(libusb_transfer *t)
    {
        auto *e = static_cast<Echo *>(t->user_data);
        e->active--;
        if (e->stopping) return;
        if (t->status != LIBUSB_TRANSFER_COMPLETED) {
            e->fail(std::string("in ") + status_name(t->status));
            return;
        }
        for (int i = 0; i < t->actual_length; i++)
            if (t->buffer[i] != pattern_byte(e->received + uint64_t(i))) {
                e->fail("data differs at " + std::to_string(e->received + uint64_t(i)));
                return;
            }
        e->received += uint64_t(t->actual_length);
        if (e->received >= e->total) e->done = true;
        else e->next_in(t);
    }
    void fail(const std::string &why)
    {
        if (!bad) error = why;
        bad = true;
        done = true;
    }
    void next_out(libusb_transfer *t)
    {
        if (queued_out >= total || bad) return;
        size_t n = size_t(std::min<uint64_t>(chunk, total - queued_out));
        for (size_t i = 0; i < n; i++) t->buffer[i] = pattern_byte(queued_out + i);
        t->length = int(n);
        queued_out += n;
        if (libusb_submit_transfer(t) == 0) active++;
        else fail("submit out");
    }
    void next_in(libusb_transfer *t)
    {
        if (bad) return;
        t->length = int(chunk);
        if (libusb_submit_transfer(t) == 0) active++;
        else fail("submit in");
    }
    // Keeps depth OUT and depth IN transfers of chunk bytes in flight.
    void run(double limit_s)
    {
        for (int i = 0; i < depth; i++) {
            libusb_transfer *o = libusb_alloc_transfer(0), *in = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(o, h, 0x01, new uint8_t[chunk], int(chunk), out_cb, this, 10000);
            libusb_fill_bulk_transfer(in, h, 0x81, new uint8_t[chunk], int(chunk), in_cb, this, 10000);
            outs.push_back(o);
            ins.push_back(in);
        }
        for (auto *t : ins) next_in(t);
        for (auto *t : outs) next_out(t);
        auto t0 = Clock::now();
        while (!done && seconds_since(t0) < limit_s) {
            timeval tv{0, 100000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        // Whatever is still in flight (reads beyond the end) is cancelled.
        stopping = true;
        for (auto *t : ins) libusb_cancel_transfer(t);
        for (auto *t : outs) libusb_cancel_transfer(t);
        while (active > 0 && seconds_since(t0) < limit_s + 5) {
            timeval tv{0, 100000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        for (auto *t : ins) {
            delete[] t->buffer;
            libusb_free_transfer(t);
        }
        for (auto *t : outs) {
            delete[] t->buffer;
            libusb_free_transfer(t);
        }
    }
};

int cmd_echo(int kib)
{
    libusb_device_handle *h = open_dev();
    claim(h, 0);
    // A short transfer: 1000 bytes written, read with a larger buffer.
    uint8_t out[1000], in[2048];
    for (int i = 0; i < 1000; i++) out[i] = uint8_t(i ^ 0x5a);
    int got = 0, r = libusb_bulk_transfer(h, 0x01, out, sizeof out, &got, 2000);
    CHECK(r == 0 && got == 1000, "write: %s", libusb_error_name(r));
    r = libusb_bulk_transfer(h, 0x81, in, sizeof in, &got, 2000);
    printf("short %s %d %s\n", libusb_error_name(r), got, got == 1000 && memcmp(in, out, 1000) == 0 ? "equal" : "differs");
    Echo e;
    e.h = h;
    e.total = uint64_t(kib) * 1024;
    e.run(60);
    CHECK(!e.bad, "echo: %s", e.error.c_str());
    CHECK(e.received >= e.total, "echo: %llu of %llu bytes", (unsigned long long)e.received,
          (unsigned long long)e.total);
    printf("echo %llu bytes equal\n", (unsigned long long)e.total);
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

// --- mass storage -------------------------------------------------------------

struct Msc {
    libusb_device_handle *h;
    uint32_t tag = 1;

    int command(const std::vector<uint8_t> &cb, bool in, uint8_t *data, uint32_t len, uint8_t *status)
    {
        uint8_t cbw[31] = {0x55, 0x53, 0x42, 0x43};
        memcpy(cbw + 4, &tag, 4);
        memcpy(cbw + 8, &len, 4);
        cbw[12] = in ? 0x80 : 0;
        cbw[14] = uint8_t(cb.size());
        memcpy(cbw + 15, cb.data(), cb.size());
        int got = 0;
        int r = libusb_bulk_transfer(h, 0x02, cbw, 31, &got, 5000);
        if (r) return r;
        if (len) {
            r = libusb_bulk_transfer(h, in ? 0x81 : 0x02, data, int(len), &got, 10000);
            if (r) return r;
            if (!in && uint32_t(got) != len) return LIBUSB_ERROR_IO;   // a failed read sends less
        }
        uint8_t csw[13];
        r = libusb_bulk_transfer(h, 0x81, csw, 13, &got, 5000);
        if (r) return r;
        uint32_t t;
        memcpy(&t, csw + 4, 4);
        if (got != 13 || memcmp(csw, "USBS", 4) != 0 || t != tag) return LIBUSB_ERROR_IO;
        tag++;
        *status = csw[12];
        return 0;
    }
    std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t blocks)
    {
        return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                uint8_t(blocks >> 8), uint8_t(blocks), 0};
    }
};

int cmd_msc(int kib)
{
    libusb_device_handle *h = open_dev();
    claim(h, 0);
    uint8_t maxlun = 0xff;
    int n = libusb_control_transfer(h, 0xa1, 0xfe, 0, 0, &maxlun, 1, 1000);
    printf("max-lun %d %u\n", n, maxlun);
    Msc m{h};
    uint8_t st = 0xff;
    uint8_t inq[36];
    CHECK(m.command({0x12, 0, 0, 0, 36, 0}, true, inq, 36, &st) == 0 && st == 0, "inquiry");
    printf("inquiry '%.8s' '%.16s'\n", &inq[8], &inq[16]);
    uint8_t cap[8];
    CHECK(m.command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, cap, 8, &st) == 0 && st == 0, "read capacity");
    uint32_t blocks = (uint32_t(cap[0]) << 24 | cap[1] << 16 | cap[2] << 8 | cap[3]) + 1;
    printf("capacity %u\n", blocks);
    uint32_t want = uint32_t(kib) * 2;
    CHECK(want <= blocks, "disk of %u blocks is smaller than %d KiB", blocks, kib);
    std::vector<uint8_t> chunk(65536);
    for (uint32_t lba = 0; lba < want; lba += 128) {
        uint16_t nb = uint16_t(std::min<uint32_t>(128, want - lba));
        for (size_t i = 0; i < size_t(nb) * 512; i++) chunk[i] = pattern_byte(uint64_t(lba) * 512 + i);
        int r = m.command(m.rw10(0x2a, lba, nb), false, chunk.data(), uint32_t(nb) * 512, &st);
        CHECK(r == 0 && st == 0, "write(10) at %u: %s status %u", lba, libusb_error_name(r), st);
    }
    for (uint32_t lba = 0; lba < want; lba += 128) {
        uint16_t nb = uint16_t(std::min<uint32_t>(128, want - lba));
        int r = m.command(m.rw10(0x28, lba, nb), true, chunk.data(), uint32_t(nb) * 512, &st);
        CHECK(r == 0 && st == 0, "read(10) at %u: %s status %u", lba, libusb_error_name(r), st);
        for (size_t i = 0; i < size_t(nb) * 512; i++)
            CHECK(chunk[i] == pattern_byte(uint64_t(lba) * 512 + i), "read-back differs at block %u", lba);
    }
    printf("write-read %d KiB equal\n", kib);
    // Out of range: failed status, then REQUEST SENSE tells why.
    uint8_t blk[512], sense[18];
    CHECK(m.command(m.rw10(0x28, blocks, 1), true, blk, 512, &st) == 0, "read out of range");
    printf("out-of-range status %u\n", st);
    CHECK(m.command({0x03, 0, 0, 0, 18, 0}, true, sense, 18, &st) == 0 && st == 0, "request sense");
    printf("sense key %x asc %02x\n", sense[2] & 0xf, sense[12]);
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

// --- rounds of checked data under faults -------------------------------------------

volatile sig_atomic_t g_stop_rounds = 0;
void on_stop_rounds(int) { g_stop_rounds = 1; }

// Opens the device (waiting up to limit_s for it to appear), claims the
// mass-storage interface and brings the Bulk-Only protocol back in step
// (reset, halts cleared). Null when the device does not come or refuses.
libusb_device_handle *open_msc_again(double limit_s)
{
    auto t0 = Clock::now();
    while (!g_stop_rounds && seconds_since(t0) < limit_s) {
        libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, vid, pid);
        if (h) {
            if (libusb_claim_interface(h, 0) == 0 &&
                libusb_control_transfer(h, 0x21, 0xff, 0, 0, nullptr, 0, 2000) == 0 &&
                libusb_clear_halt(h, 0x81) == 0 && libusb_clear_halt(h, 0x02) == 0)
                return h;
            libusb_close(h);
        }
        usleep(50000);
    }
    return nullptr;
}

// Rounds of 64 KiB written to the stick and read back, each round with a
// pattern of its own, until SIGTERM/SIGINT or `seconds`. A failed transfer
// is counted as an error (the device is then opened again, waiting for it to
// come back); a read that succeeds with other bytes than the round wrote is
// counted as corrupt. Prints "ok R" per good round, "error R ..." and
// "corrupt R LBA" as they happen, and the totals last. Exit status 0 unless
// a read was corrupt or no round succeeded.
int cmd_rounds(int seconds)
{
    signal(SIGTERM, on_stop_rounds);
    signal(SIGINT, on_stop_rounds);
    auto t0 = Clock::now();
    uint64_t rounds = 0, good = 0, errors = 0, corrupt = 0, opens = 0;
    libusb_device_handle *h = nullptr;
    std::vector<uint8_t> chunk(65536), back(65536);
    while (!g_stop_rounds && seconds_since(t0) < seconds) {
        if (!h) {
            h = open_msc_again(seconds - seconds_since(t0));
            if (!h) break;
            opens++;
        }
        const uint64_t r = rounds++;
        const uint32_t lba = uint32_t(r % 8) * 128;
        for (size_t i = 0; i < chunk.size(); i++) chunk[i] = pattern_byte(r * 1000003u + i);
        Msc m{h, uint32_t(r * 4 + 1)};
        uint8_t st = 0xff;
        int e = m.command(m.rw10(0x2a, lba, 128), false, chunk.data(), uint32_t(chunk.size()), &st);
        if (e == 0 && st == 0) {
            back.assign(back.size(), 0);
            e = m.command(m.rw10(0x28, lba, 128), true, back.data(), uint32_t(back.size()), &st);
            if (e == 0 && st == 0) {
                if (back != chunk) {
                    corrupt++;
                    printf("corrupt %llu %u\n", (unsigned long long)r, lba);
                } else {
                    good++;
                    printf("ok %llu\n", (unsigned long long)r);
                }
                continue;
            }
        }
        errors++;
        printf("error %llu %s status %u\n", (unsigned long long)r, libusb_error_name(e), st);
        libusb_release_interface(h, 0);
        libusb_close(h);
        h = nullptr;
    }
    if (h) {
        libusb_release_interface(h, 0);
        libusb_close(h);
    }
    printf("rounds %llu ok %llu errors %llu corrupt %llu opens %llu\n", (unsigned long long)rounds,
           (unsigned long long)good, (unsigned long long)errors, (unsigned long long)corrupt,
           (unsigned long long)opens);
    return corrupt == 0 && good > 0 ? 0 : 1;
}

// --- interrupt reports ------------------------------------------------------------

int cmd_hid(int count)
{
    libusb_device_handle *h = open_dev();
    claim(h, 0);
    unsigned char rd[256];
    int n = libusb_control_transfer(h, 0x81, 6, 0x2200, 0, rd, sizeof rd, 1000);
    printf("report-descriptor %s\n", n > 0 ? hex(rd, size_t(n)).c_str() : libusb_error_name(n));
    n = libusb_control_transfer(h, 0x21, 0x0a, 0, 0, nullptr, 0, 1000);
    printf("set-idle %d\n", n);
    for (int i = 0; i < count; i++) {
        unsigned char r[8];
        int got = 0;
        int e = libusb_interrupt_transfer(h, 0x81, r, sizeof r, &got, 5000);
        CHECK(e == 0, "interrupt in: %s", libusb_error_name(e));
        printf("report %s\n", hex(r, size_t(got)).c_str());
    }
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

// --- isochronous stream ------------------------------------------------------------

int cmd_iso(int urbs)
{
    libusb_device_handle *h = open_dev();
    claim(h, 1);
    int r = libusb_set_interface_alt_setting(h, 1, 1);
    CHECK(r == 0, "alt 1: %s", libusb_error_name(r));
    const int packets = 8, depth = 3;
    struct Slot {
        Async a;
        std::vector<uint8_t> buf = std::vector<uint8_t>(192 * packets);
    } slots[depth];
    int submitted = 0, finished = 0;
    bool data_ok = true;
    std::vector<std::string> lines;
    auto submit = [&](Slot &s) {
        s.a.done = false;
        libusb_fill_iso_transfer(s.a.t, h, 0x83, s.buf.data(), int(s.buf.size()), packets, Async::cb, &s.a, 2000);
        libusb_set_iso_packet_lengths(s.a.t, 192);
        CHECK(libusb_submit_transfer(s.a.t) == 0, "submit iso");
        submitted++;
    };
    for (auto &s : slots) {
        s.a.t = libusb_alloc_transfer(packets);
        if (submitted < urbs) submit(s);
    }
    auto t0 = Clock::now();
    while (finished < urbs && seconds_since(t0) < 30) {
        for (auto &s : slots) {
            if (!s.a.done) continue;
            s.a.done = false;
            finished++;
            CHECK(s.a.t->status == LIBUSB_TRANSFER_COMPLETED, "iso urb: %s", status_name(s.a.t->status));
            std::string l = "iso-in";
            for (int k = 0; k < packets; k++) {
                auto &p = s.a.t->iso_packet_desc[k];
                l += " " + std::to_string(p.actual_length);
                const uint8_t *b = libusb_get_iso_packet_buffer_simple(s.a.t, unsigned(k));
                for (unsigned i = 1; i < p.actual_length; i++) data_ok = data_ok && b[i] == uint8_t(b[0] + i);
                if (p.status) l += "!" + std::to_string(p.status);
            }
            lines.push_back(l);
            if (submitted < urbs) submit(s);
        }
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    CHECK(finished == urbs, "%d of %d iso urbs", finished, urbs);
    for (auto &l : lines) printf("%s\n", l.c_str());
    printf("iso-in data %s\n", data_ok ? "counts" : "wrong");
    // OUT packets are taken whole.
    Async out;
    out.t = libusb_alloc_transfer(4);
    std::vector<uint8_t> ob(192 * 4, 0x5a);
    libusb_fill_iso_transfer(out.t, h, 0x03, ob.data(), int(ob.size()), 4, Async::cb, &out, 2000);
    libusb_set_iso_packet_lengths(out.t, 192);
    CHECK(libusb_submit_transfer(out.t) == 0, "submit iso out");
    wait_for(out.done, 5);
    CHECK(out.done, "iso out did not complete");
    printf("iso-out %s", status_name(out.t->status));
    for (int k = 0; k < 4; k++) printf(" %u", out.t->iso_packet_desc[k].actual_length);
    printf("\n");
    r = libusb_set_interface_alt_setting(h, 1, 0);
    printf("alt-0 %s\n", libusb_error_name(r));
    libusb_release_interface(h, 1);
    libusb_close(h);
    return 0;
}

// --- interrupt report rate and latency ----------------------------------------------------

// Reads keyboard reports one at a time, as a program waiting for key presses
// does, for the time given: how many per second and how long each read took.
int cmd_hidbench(double secs)
{
    libusb_device_handle *h = open_dev();
    claim(h, 0);
    std::vector<double> us;
    auto t0 = Clock::now();
    while (seconds_since(t0) < secs) {
        unsigned char r[8];
        int got = 0;
        auto t = Clock::now();
        int e = libusb_interrupt_transfer(h, 0x81, r, sizeof r, &got, 5000);
        CHECK(e == 0, "interrupt in: %s", libusb_error_name(e));
        us.push_back(seconds_since(t) * 1e6);
    }
    const double total = seconds_since(t0);
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : us) sum += v;
    printf("hid-reports %zu per-second %.1f latency-us avg %.0f min %.0f median %.0f max %.0f\n", us.size(),
           double(us.size()) / total, sum / double(us.size()), sorted.front(), sorted[sorted.size() / 2],
           sorted.back());
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

// Keyboard reports read on while the device is reset and its configuration
// set again: the reads before and after both succeed.
int cmd_hidreset(int count)
{
    libusb_device_handle *h = open_dev();
    auto read_reports = [&](const char *when) {
        claim(h, 0);
        for (int i = 0; i < count; i++) {
            unsigned char r[8];
            int got = 0;
            int e = libusb_interrupt_transfer(h, 0x81, r, sizeof r, &got, 5000);
            CHECK(e == 0, "interrupt in %s: %s", when, libusb_error_name(e));
        }
        printf("%s %d reports\n", when, count);
        libusb_release_interface(h, 0);
    };
    read_reports("before");
    int r = libusb_reset_device(h);
    printf("reset %s\n", libusb_error_name(r));
    if (r == LIBUSB_ERROR_NOT_FOUND) {
        libusb_close(h);
        h = open_dev();
    }
    read_reports("after-reset");
    r = libusb_set_configuration(h, 1);
    printf("set-configuration %s\n", libusb_error_name(r));
    read_reports("after-set-configuration");
    libusb_close(h);
    return 0;
}

// --- cancels and time-outs ------------------------------------------------------------

int cmd_cancel()
{
    libusb_device_handle *h = open_dev();
    claim(h, 0);
    // A bulk IN waiting for data that never comes, cancelled.
    Async in;
    in.t = libusb_alloc_transfer(0);
    uint8_t buf[512];
    libusb_fill_bulk_transfer(in.t, h, 0x81, buf, sizeof buf, Async::cb, &in, 0);
    CHECK(libusb_submit_transfer(in.t) == 0, "submit");
    bool never = false;
    wait_for(never, 0.2);
    CHECK(!in.done, "bulk IN completed with nothing to read: %s", status_name(in.t->status));
    CHECK(libusb_cancel_transfer(in.t) == 0, "cancel");
    wait_for(in.done, 10);
    printf("bulk-in cancelled: %s %d\n", in.done ? status_name(in.t->status) : "not done", in.t->actual_length);
    // A control request the device never answers: libusb's time-out cancels it.
    uint8_t c[8];
    auto t0 = Clock::now();
    int n = libusb_control_transfer(h, 0xc0, 0x04, 0, 0, c, sizeof c, 300);
    printf("control never answered: %s%s\n", libusb_error_name(n), seconds_since(t0) < 5 ? "" : " (late)");
    // An interrupt IN cancelled while others on the same interface go on.
    claim(h, 1);
    Async ia;
    ia.t = libusb_alloc_transfer(0);
    uint8_t ib[8];
    libusb_fill_interrupt_transfer(ia.t, h, 0x82, ib, sizeof ib, Async::cb, &ia, 0);
    CHECK(libusb_submit_transfer(ia.t) == 0, "submit interrupt");
    libusb_cancel_transfer(ia.t);
    wait_for(ia.done, 10);
    printf("interrupt cancelled: %s\n", ia.done ? (ia.t->status == LIBUSB_TRANSFER_CANCELLED ||
                                                    ia.t->status == LIBUSB_TRANSFER_COMPLETED ? "done" : status_name(ia.t->status))
                                                 : "not done");
    // The device works on.
    uint8_t out[100], back[100];
    for (int i = 0; i < 100; i++) out[i] = uint8_t(i + 1);
    int got = 0, r = libusb_bulk_transfer(h, 0x01, out, 100, &got, 2000);
    CHECK(r == 0, "write after cancel: %s", libusb_error_name(r));
    r = libusb_bulk_transfer(h, 0x81, back, 100, &got, 2000);
    printf("echo after cancel: %s %d %s\n", libusb_error_name(r), got, memcmp(out, back, 100) == 0 ? "equal" : "differs");
    libusb_release_interface(h, 1);
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

// --- reset --------------------------------------------------------------------

int cmd_reset()
{
    libusb_device_handle *h = open_dev();
    uint8_t c[4];
    int n = libusb_control_transfer(h, 0xc0, 0x03, 1, 0, c, 4, 1000);
    printf("before %d\n", n);
    int r = libusb_reset_device(h);
    printf("reset %s\n", libusb_error_name(r));
    if (r == LIBUSB_ERROR_NOT_FOUND) {   // re-enumerated: open again
        libusb_close(h);
        h = open_dev();
    }
    n = libusb_control_transfer(h, 0xc0, 0x03, 2, 0, c, 4, 1000);
    printf("after %d %s\n", n, n == 4 ? hex(c, 4).c_str() : "");
    int cfg = -1;
    libusb_get_configuration(h, &cfg);
    printf("configuration %d\n", cfg);
    claim(h, 0);
    uint8_t out[64], back[64];
    for (int i = 0; i < 64; i++) out[i] = uint8_t(0xf0 - i);
    int got = 0;
    r = libusb_bulk_transfer(h, 0x01, out, 64, &got, 2000);
    CHECK(r == 0, "write after reset: %s", libusb_error_name(r));
    r = libusb_bulk_transfer(h, 0x81, back, 64, &got, 2000);
    printf("echo after reset: %s %d %s\n", libusb_error_name(r), got, memcmp(out, back, 64) == 0 ? "equal" : "differs");
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

// --- the device goes while transfers are in flight -------------------------------------

int LIBUSB_CALL on_left(libusb_context *, libusb_device *, libusb_hotplug_event, void *user)
{
    *static_cast<bool *>(user) = true;
    return 1;
}

int cmd_unplug(int count)
{
    libusb_device_handle *h = open_dev();
    bool left = false;
    libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS, vid, pid,
                                     LIBUSB_HOTPLUG_MATCH_ANY, on_left, &left, nullptr);
    claim(h, 0);
    std::vector<Async> xfers(size_t(count) + 1);
    std::vector<std::vector<uint8_t>> bufs(xfers.size(), std::vector<uint8_t>(512));
    for (size_t i = 0; i < xfers.size(); i++) {
        xfers[i].t = libusb_alloc_transfer(0);
        if (i < size_t(count)) {
            libusb_fill_bulk_transfer(xfers[i].t, h, 0x81, bufs[i].data(), 512, Async::cb, &xfers[i], 0);
        } else {   // and a control request the device never answers
            bufs[i].resize(16);
            libusb_fill_control_setup(bufs[i].data(), 0xc0, 0x04, 0, 0, 8);
            libusb_fill_control_transfer(xfers[i].t, h, bufs[i].data(), Async::cb, &xfers[i], 0);
        }
        CHECK(libusb_submit_transfer(xfers[i].t) == 0, "submit %zu", i);
    }
    bool never = false;
    wait_for(never, 0.3);
    printf("waiting %zu\n", xfers.size());
    fflush(stdout);
    auto t0 = Clock::now();
    size_t done = 0;
    while (seconds_since(t0) < 20) {
        done = 0;
        for (auto &x : xfers) done += x.done;
        if (done == xfers.size() && left) break;
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    int no_device = 0;
    for (auto &x : xfers) no_device += x.done && x.t->status == LIBUSB_TRANSFER_NO_DEVICE;
    printf("answered %zu of %zu, no-device %d\n", done, xfers.size(), no_device);
    uint8_t c[2];
    int n = libusb_control_transfer(h, 0x80, 0, 0, 0, c, 2, 1000);
    printf("after: %s\n", libusb_error_name(n));
    printf("left %s\n", left ? "yes" : "no");
    libusb_close(h);
    libusb_device_handle *again = libusb_open_device_with_vid_pid(ctx, vid, pid);
    printf("listed %s\n", again ? "yes" : "no");
    if (again) libusb_close(again);
    return 0;
}

// --- figures ------------------------------------------------------------------

int cmd_bench(double secs)
{
    libusb_device_handle *h = open_dev();
    claim(h, 0);
    // Control round trip: a vendor IN request of 8 bytes, one at a time.
    uint8_t c[8];
    int rounds = 0;
    auto t0 = Clock::now();
    while (seconds_since(t0) < secs / 2 || rounds < 20) {
        int n = libusb_control_transfer(h, 0xc0, 0x03, uint16_t(rounds), 0, c, 8, 2000);
        CHECK(n == 8, "control: %s", libusb_error_name(n));
        rounds++;
    }
    double ctl_us = seconds_since(t0) * 1e6 / rounds;
    // Bulk: 64 KiB transfers, 4 OUT and 4 IN in flight through the echo.
    Echo e;
    e.h = h;
    e.total = 1ull << 62;
    t0 = Clock::now();
    // Runs for the time given; the cancel at the end is not counted.
    e.run(secs / 2);
    double bulk_s = seconds_since(t0);
    CHECK(!e.bad, "bulk: %s", e.error.c_str());
    printf("control-round-trip-us %.1f (%d rounds)\n", ctl_us, rounds);
    printf("bulk-64k-MBps %.1f (%llu bytes each way)\n", double(e.received) / bulk_s / 1e6,
           (unsigned long long)e.received);
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: usbcheck COMMAND VID:PID [ARG]\n");
        return 2;
    }
    if (!rig::parse_usb_id(argv[2], &vid, &pid)) {
        fprintf(stderr, "usbcheck: bad VID:PID '%s'\n", argv[2]);
        return 2;
    }
    int arg = argc > 3 ? atoi(argv[3]) : 0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CHECK(libusb_init(&ctx) == 0, "libusb_init");
    std::string c = argv[1];
    int r = 2;
    if (c == "describe") r = cmd_describe();
    else if (c == "control") r = cmd_control();
    else if (c == "echo") r = cmd_echo(arg > 0 ? arg : 1024);
    else if (c == "msc") r = cmd_msc(arg > 0 ? arg : 1024);
    else if (c == "rounds") r = cmd_rounds(arg > 0 ? arg : 60);
    else if (c == "hid") r = cmd_hid(arg > 0 ? arg : 10);
    else if (c == "iso") r = cmd_iso(arg > 0 ? arg : 12);
    else if (c == "cancel") r = cmd_cancel();
    else if (c == "reset") r = cmd_reset();
    else if (c == "unplug") r = cmd_unplug(arg > 0 ? arg : 4);
    else if (c == "bench") r = cmd_bench(arg > 0 ? arg : 4);
    else if (c == "hidbench") r = cmd_hidbench(arg > 0 ? arg : 3);
    else if (c == "hidreset") r = cmd_hidreset(arg > 0 ? arg : 5);
    else fprintf(stderr, "usbcheck: unknown command '%s'\n", c.c_str());
    libusb_exit(ctx);
    return r;
}
