// usbprobe: an ordinary libusb program used by the rig's tests. Each
// sub-command prints what it saw and exits 0 when the exchange went as a
// real device would make it go.
#include <libusb.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <linux/usbdevice_fs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/rig/usb-id.h"

namespace {

// Shared libusb context. main creates it before any command runs and frees it with libusb_exit at
// the end. Every device lookup, transfer and event loop below uses it.
libusb_context *ctx = nullptr;

// On failure, prints the source line, the failing expression's text and a printf-style message to
// stderr, then exits with status 1. Nothing opened or claimed is released first, so a failed check
// ends the whole program.
#define CHECK(cond, ...)                                                    \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "usbprobe: line %d: %s: ", __LINE__, #cond);    \
            fprintf(stderr, __VA_ARGS__);                                   \
            fprintf(stderr, "\n");                                          \
            exit(1);                                                        \
        }                                                                   \
    } while (0)

std::string str_desc(libusb_device_handle *h, uint8_t idx)
{
    // Index 0 means the device has no such string, so no request is made and "-" is printed.
    if (!idx) return "-";
    unsigned char buf[256];
    // Returns the number of bytes written into buf, or a negative libusb error code.
    int r = libusb_get_string_descriptor_ascii(h, idx, buf, sizeof buf);
    // An error appears in the output as its libusb name in angle brackets, for example
    // "<LIBUSB_ERROR_PIPE>".
    if (r < 0) return std::string("<") + libusb_error_name(r) + ">";
    // Uses the returned length rather than a terminator, so the string holds exactly r bytes.
    return std::string(reinterpret_cast<char *>(buf), size_t(r));
}

int cmd_list()
{
    // Prints one line per device. Strings are added only when the device is not a hub and it can
    // be opened.
    libusb_device **list;
    ssize_t n = libusb_get_device_list(ctx, &list);
    CHECK(n >= 0, "%s", libusb_error_name(int(n)));
    for (ssize_t i = 0; i < n; i++) {
        libusb_device *d = list[i];
        libusb_device_descriptor dd;
        libusb_get_device_descriptor(d, &dd);
        uint8_t ports[8];
        // Reads up to 8 port numbers. A chain of ports 1 then 4 becomes the path "1.4". A root hub
        // has no ports, so its path falls back to "0".
        int np = libusb_get_port_numbers(d, ports, 8);
        std::string path;
        for (int k = 0; k < np; k++) path += (k ? "." : "") + std::to_string(ports[k]);
        if (path.empty()) path = "0";
        libusb_config_descriptor *cfg = nullptr;
        // nif stays -1 when the active configuration descriptor cannot be read. nalt adds up the
        // alternate settings of every interface.
        int nif = -1, nalt = 0;
        if (libusb_get_active_config_descriptor(d, &cfg) == 0) {
            nif = cfg->bNumInterfaces;
            for (int k = 0; k < nif; k++) nalt += cfg->interface[k].num_altsetting;
            libusb_free_config_descriptor(cfg);
        }
        printf("dev %03d:%03d %04x:%04x class %02x speed %d port %s interfaces %d alts %d",
               libusb_get_bus_number(d), libusb_get_device_address(d), dd.idVendor, dd.idProduct,
               dd.bDeviceClass, libusb_get_device_speed(d), path.c_str(), nif, nalt);
        libusb_device_handle *h;
        // bDeviceClass 9 is the hub class, and hubs are skipped. If open fails, the line is
        // printed without strings and the loop carries on.
        if (dd.bDeviceClass != 9 && libusb_open(d, &h) == 0) {
            printf(" strings '%s' '%s' '%s'", str_desc(h, dd.iManufacturer).c_str(),
                   str_desc(h, dd.iProduct).c_str(), str_desc(h, dd.iSerialNumber).c_str());
            libusb_close(h);
        }
        printf("\n");
    }
    // The 1 unreferences each device as the list is freed.
    libusb_free_device_list(list, 1);
    return 0;
}

libusb_device_handle *open_id(const char *id)
{
    uint16_t vid, pid;
    // An id that rig::parse_usb_id rejects ends the program.
    CHECK(rig::parse_usb_id(id, &vid, &pid), "bad id %s", id);
    // Opens the first device that matches vid:pid. A null result means none was found or it could
    // not be opened, and that is fatal here.
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, vid, pid);
    CHECK(h, "cannot open %s", id);
    return h;
}

// --- mass storage over Bulk-Only Transport --------------------------------

struct Msc {
    // Msc borrows this handle and never closes it; cmd_msc closes it. tag starts at 1 and moves
    // forward only after a CSW echoes it.
    libusb_device_handle *h;
    uint32_t tag = 1;

    // Each call runs up to three bulk stages: the CBW out on 0x02, an optional data stage, then
    // the CSW in on 0x81. It returns the libusb error of the first stage that fails. Otherwise it
    // returns 0 and stores the CSW status byte in *status.
    int command(const std::vector<uint8_t> &cb, bool in, std::vector<uint8_t> &data, uint8_t *status)
    {
        // A 31-byte command block wrapper starting with its signature. Unset bytes stay zero,
        // which includes LUN 0 at byte 13.
        uint8_t cbw[31] = {0x55, 0x53, 0x42, 0x43};
        uint32_t len = uint32_t(data.size());
        memcpy(cbw + 4, &tag, 4);
        memcpy(cbw + 8, &len, 4);
        // Bit 7 of the flags byte marks a device-to-host data stage.
        cbw[12] = in ? 0x80 : 0;
        // The command block fills bytes 15 to 30, so cb must be no longer than 16 bytes.
        cbw[14] = uint8_t(cb.size());
        memcpy(cbw + 15, cb.data(), cb.size());
        int got = 0;
        int r = libusb_bulk_transfer(h, 0x02, cbw, 31, &got, 2000);
        if (r) return r;
        if (!data.empty()) {
            // The direction picks the endpoint: 0x81 for IN, 0x02 for OUT. An empty data vector
            // skips this stage entirely.
            r = libusb_bulk_transfer(h, in ? 0x81 : 0x02, data.data(), int(data.size()), &got, 5000);
            if (r) return r;
            // IN data is shrunk to what the device actually sent. OUT data keeps its size.
            if (in) data.resize(size_t(got));
        }
        uint8_t csw[13];
        r = libusb_bulk_transfer(h, 0x81, csw, 13, &got, 2000);
        if (r) return r;
        // The status wrapper must be exactly 13 bytes and begin with its signature, or the program
        // exits.
        CHECK(got == 13 && memcmp(csw, "USBS", 4) == 0, "bad CSW");
        uint32_t t;
        memcpy(&t, csw + 4, 4);
        // The CSW must echo this command's tag. tag++ runs only here, so an early error return
        // leaves the tag unchanged for the next command.
        CHECK(t == tag, "CSW tag %u != %u", t, tag);
        tag++;
        *status = csw[12];
        return 0;
    }
};

int cmd_msc(const char *id)
{
    // Commands run in a fixed order: claim the interface, get the max LUN, run the SCSI sequence,
    // reset, then release and close.
    libusb_device_handle *h = open_id(id);
    CHECK(libusb_claim_interface(h, 0) == 0, "claim");
    uint8_t maxlun = 0xff;
    // A class-specific interface request that must return exactly one byte.
    CHECK(libusb_control_transfer(h, 0xa1, 0xfe, 0, 0, &maxlun, 1, 1000) == 1, "get max lun");
    Msc m{h};
    uint8_t st;
    std::vector<uint8_t> inq(36);
    // INQUIRY for 36 bytes. The %.8s and %.16s precisions print vendor bytes 8 to 15 and product
    // bytes 16 to 31 without needing a terminator.
    CHECK(m.command({0x12, 0, 0, 0, 36, 0}, true, inq, &st) == 0 && st == 0, "inquiry");
    printf("inquiry '%.8s' '%.16s'\n", &inq[8], &inq[16]);
    std::vector<uint8_t> none;
    // TEST UNIT READY has no data stage, so only the CBW and CSW are exchanged.
    CHECK(m.command({0, 0, 0, 0, 0, 0}, false, none, &st) == 0 && st == 0, "test unit ready");
    std::vector<uint8_t> cap(8);
    CHECK(m.command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, cap, &st) == 0 && st == 0, "read capacity");
    // READ CAPACITY(10) returns the last LBA and the block length, both big-endian. For example,
    // bytes 00 00 0f ff 00 00 02 00 print as "4096 blocks of 512".
    uint32_t last = uint32_t(cap[0]) << 24 | cap[1] << 16 | cap[2] << 8 | cap[3];
    uint32_t bs = uint32_t(cap[4]) << 24 | cap[5] << 16 | cap[6] << 8 | cap[7];
    printf("capacity %u blocks of %u\n", last + 1, bs);
    std::vector<uint8_t> ms(4);
    // MODE SENSE(6) for page code 0x3f with a 4-byte allocation, which is just the mode parameter
    // header.
    CHECK(m.command({0x1a, 0, 0x3f, 0, 4, 0}, true, ms, &st) == 0 && st == 0, "mode sense");

    // Write 64 KiB at LBA 8 in one transfer, read it back, compare.
    std::vector<uint8_t> w(65536);
    // Adding i/256 keeps 256-byte spans from repeating. For example, byte 1 is 7 while byte 257 is
    // 1800 mod 256, which is 8.
    for (size_t i = 0; i < w.size(); i++) w[i] = uint8_t(i * 7 + i / 256);
    // wd is the buffer handed to the transfer. w stays the untouched reference for the comparison
    // below.
    std::vector<uint8_t> wd = w;
    // WRITE(10) puts the LBA in bytes 2 to 5 (here 8) and the block count in bytes 7 and 8 (here
    // 128). That matches the 65536-byte data stage when blocks are 512 bytes.
    CHECK(m.command({0x2a, 0, 0, 0, 0, 8, 0, 0, 128, 0}, false, wd, &st) == 0 && st == 0, "write(10)");
    std::vector<uint8_t> rd(65536);
    CHECK(m.command({0x28, 0, 0, 0, 0, 8, 0, 0, 128, 0}, true, rd, &st) == 0 && st == 0, "read(10)");
    CHECK(rd == w, "read-back differs");
    printf("write-read 65536 bytes equal\n");

    // Out of range: failed status, then REQUEST SENSE says ILLEGAL REQUEST.
    std::vector<uint8_t> bad(512);
    // The LBA bytes ff ff ff 00 give 0xffffff00 for one block. The transport must still complete,
    // which is why only the return value is checked here.
    CHECK(m.command({0x28, 0, 0xff, 0xff, 0xff, 0, 0, 0, 1, 0}, true, bad, &st) == 0, "read out of range");
    // CSW status 1 means command failed. 0 would mean the out-of-range read was accepted.
    CHECK(st == 1, "status %d", st);
    std::vector<uint8_t> sense(18);
    CHECK(m.command({0x03, 0, 0, 0, 18, 0}, true, sense, &st) == 0 && st == 0, "request sense");
    // Fixed-format sense data: the sense key is the low nibble of byte 2, and the additional sense
    // code is byte 12.
    printf("sense key %x asc %02x\n", sense[2] & 0xf, sense[12]);
    // Class reset.
    CHECK(libusb_control_transfer(h, 0x21, 0xff, 0, 0, nullptr, 0, 1000) == 0, "bot reset");
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

// --- HID ------------------------------------------------------------------

int cmd_hid(const char *id, int count)
{
    libusb_device_handle *h = open_id(id);
    CHECK(libusb_claim_interface(h, 0) == 0, "claim");
    unsigned char rd[128];
    // A standard GET_DESCRIPTOR aimed at interface 0. wValue 0x2200 asks for the HID report
    // descriptor (type 0x22, index 0), up to 128 bytes.
    int n = libusb_control_transfer(h, 0x81, 6, 0x2200, 0, rd, sizeof rd, 1000);
    CHECK(n > 0, "report descriptor %d", n);
    printf("report-descriptor %d bytes\n", n);
    // SET_IDLE with a duration of 0, under which the device reports only when data changes.
    CHECK(libusb_control_transfer(h, 0x21, 0x0a, 0, 0, nullptr, 0, 1000) == 0, "set idle");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        unsigned char r[8];
        int got = 0;
        // Each report gets up to 10 s. A timeout or any other error ends the program.
        int e = libusb_interrupt_transfer(h, 0x81, r, sizeof r, &got, 10000);
        CHECK(e == 0, "interrupt in: %s", libusb_error_name(e));
        printf("report");
        for (int k = 0; k < got; k++) printf(" %02x", r[k]);
        printf("\n");
    }
    // The elapsed time covers the descriptor-free part only: from just before the first interrupt
    // read to after the last.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    printf("elapsed-ms %lld\n", (long long)ms);
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

// --- isochronous ------------------------------------------------------------

struct IsoResult {
    // Both fields are written by iso_cb during event handling. status reads ERROR until the
    // callback has run.
    bool done = false;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
};

// Runs on this thread inside libusb_handle_events_timeout_completed, so no locking is needed
// around the result.
void LIBUSB_CALL iso_cb(libusb_transfer *t)
{
    auto *r = static_cast<IsoResult *>(t->user_data);
    r->status = t->status;
    r->done = true;
}

int iso_round(libusb_device_handle *h, unsigned char ep, int packets)
{
    // Holds packets × 192 bytes, filled with 0x5a. An OUT round sends that filler; an IN round
    // overwrites it.
    std::vector<unsigned char> buf(size_t(192 * packets), 0x5a);
    // The transfer is allocated with one descriptor per packet, matching the packet count passed
    // to the fill call.
    libusb_transfer *t = libusb_alloc_transfer(packets);
    IsoResult res;
    libusb_fill_iso_transfer(t, h, ep, buf.data(), int(buf.size()), packets, iso_cb, &res, 2000);
    // Every packet asks for 192 bytes, which matches the slicing of buf.
    libusb_set_iso_packet_lengths(t, 192);
    CHECK(libusb_submit_transfer(t) == 0, "submit iso");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Events are handled in 100 ms slices for up to 5 s. buf and res live in this frame, and if
    // the callback never arrives the CHECK below exits rather than returning with the transfer
    // still in flight.
    while (!res.done && std::chrono::steady_clock::now() < end) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    CHECK(res.done && res.status == LIBUSB_TRANSFER_COMPLETED, "iso %02x status %d", ep, res.status);
    printf("iso %02x", ep);
    // Prints each packet's actual length, which can be less than the 192 requested.
    for (int k = 0; k < packets; k++) printf(" %u", t->iso_packet_desc[k].actual_length);
    printf("\n");
    libusb_free_transfer(t);
    return 0;
}

int cmd_iso(const char *id)
{
    libusb_device_handle *h = open_id(id);
    // The isochronous endpoints exist only in alternate setting 1 of interface 1. The function
    // switches back to setting 0 before releasing it.
    CHECK(libusb_claim_interface(h, 1) == 0, "claim 1");
    CHECK(libusb_set_interface_alt_setting(h, 1, 1) == 0, "alt 1");
    // The IN round on 0x83 with 8 packets runs first, then the OUT round on 0x03 with 4 packets.
    iso_round(h, 0x83, 8);
    iso_round(h, 0x03, 4);
    CHECK(libusb_set_interface_alt_setting(h, 1, 0) == 0, "alt 0");
    libusb_release_interface(h, 1);
    libusb_close(h);
    return 0;
}

// --- vendor loop-back ---------------------------------------------------------

int cmd_loop(const char *id)
{
    libusb_device_handle *h = open_id(id);
    CHECK(libusb_claim_interface(h, 0) == 0, "claim 0");
    // in is larger than 1000 bytes, so an echo longer than what was sent shows up as got != 1000.
    unsigned char out[1000], in[2048];
    for (int i = 0; i < 1000; i++) out[i] = uint8_t(i ^ 0x55);
    int got = 0;
    // Both bulk transfers must move exactly 1000 bytes. A short transfer fails the check even when
    // libusb reports success.
    CHECK(libusb_bulk_transfer(h, 0x01, out, 1000, &got, 1000) == 0 && got == 1000, "bulk out");
    CHECK(libusb_bulk_transfer(h, 0x81, in, sizeof in, &got, 1000) == 0 && got == 1000, "bulk in %d", got);
    CHECK(memcmp(in, out, 1000) == 0, "echo differs");
    printf("echo 1000 bytes equal\n");
    unsigned char v[16] = "tessar-vendor";
    CHECK(libusb_control_transfer(h, 0x40, 0x01, 0, 0, v, 13, 1000) == 13, "vendor out");
    unsigned char back[16] = {};
    // The request asks for 16 bytes but must receive exactly the 13 that were written out.
    CHECK(libusb_control_transfer(h, 0xc0, 0x02, 0, 0, back, 16, 1000) == 13, "vendor in");
    CHECK(memcmp(back, v, 13) == 0, "vendor data differs");
    int r = libusb_control_transfer(h, 0xc0, 0x0f, 0, 0, back, 4, 1000);
    // Request 0x0f must be answered with a stall, which libusb reports as LIBUSB_ERROR_PIPE.
    CHECK(r == LIBUSB_ERROR_PIPE, "stall expected, got %d", r);
    printf("vendor stall ok\n");
    r = libusb_control_transfer(h, 0xc0, 0x04, 0, 0, back, 4, 200);
    // Request 0x04 must go unanswered for the full 200 ms.
    CHECK(r == LIBUSB_ERROR_TIMEOUT, "timeout expected, got %d", r);
    printf("vendor timeout ok\n");
    CHECK(libusb_claim_interface(h, 1) == 0, "claim 1");
    CHECK(libusb_set_interface_alt_setting(h, 1, 1) == 0, "alt 1");
    r = libusb_set_interface_alt_setting(h, 1, 2);
    // Only alternate settings 0 and 1 are expected, so selecting 2 must fail. Claiming interface 3
    // must fail too.
    CHECK(r < 0, "alternate setting 2 does not exist, got %d", r);
    CHECK(libusb_claim_interface(h, 3) < 0, "interface 3 does not exist");
    libusb_release_interface(h, 1);
    // The reset comes while interface 0 is still claimed, and it is released only afterwards.
    CHECK(libusb_reset_device(h) == 0, "reset");
    libusb_release_interface(h, 0);
    int cfg = -1;
    // Configuration 0 means unconfigured. Each step reads the value back, and cfg is printed if
    // either check fails.
    CHECK(libusb_set_configuration(h, 0) == 0 && libusb_get_configuration(h, &cfg) == 0 && cfg == 0, "unconfigure: %d", cfg);
    CHECK(libusb_set_configuration(h, 1) == 0 && libusb_get_configuration(h, &cfg) == 0 && cfg == 1, "configure: %d", cfg);
    // Interface 0 must be claimable again under the restored configuration 1.
    CHECK(libusb_claim_interface(h, 0) == 0, "claim again");
    printf("reset ok\n");
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

// --- hot-plug -------------------------------------------------------------------

int arrived = 0, left = 0;

// Only matching vid:pid events reach this callback. Returning 0 keeps it registered for later
// events.
int LIBUSB_CALL hp_cb(libusb_context *, libusb_device *d, libusb_hotplug_event ev, void *)
{
    libusb_device_descriptor dd;
    libusb_get_device_descriptor(d, &dd);
    printf("%s %04x:%04x %03d:%03d\n", ev == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "arrived" : "left",
           dd.idVendor, dd.idProduct, libusb_get_bus_number(d), libusb_get_device_address(d));
    // Flushes each event line as soon as it is printed.
    fflush(stdout);
    // Every event that is not an arrival counts as a departure.
    if (ev == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) arrived++;
    else left++;
    return 0;
}

// Waits (up to timeout seconds) for `want_arrive` arrivals and `want_left`
// departures of vid:pid. Prints "ready" once listening.
int cmd_hotplug(const char *id, int want_arrive, int want_left, int timeout)
{
    uint16_t vid, pid;
    CHECK(rig::parse_usb_id(id, &vid, &pid), "bad id");
    // Without hotplug support in this libusb build the command fails at once.
    CHECK(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), "no hotplug");
    libusb_hotplug_callback_handle cb;
    // LIBUSB_HOTPLUG_NO_FLAGS means devices already present are not reported. Only arrivals and
    // departures after registration are counted.
    CHECK(libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                           LIBUSB_HOTPLUG_NO_FLAGS, vid, pid, LIBUSB_HOTPLUG_MATCH_ANY, hp_cb,
                                           nullptr, &cb) == 0,
          "register");
    // "ready" is printed only after registration, so any plug event after this line is counted.
    printf("ready\n");
    fflush(stdout);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    // Stops as soon as both counts are reached, or when timeout seconds have passed. Callbacks run
    // only inside the event call below.
    while ((arrived < want_arrive || left < want_left) && std::chrono::steady_clock::now() < end) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    CHECK(arrived >= want_arrive && left >= want_left, "arrived %d left %d", arrived, left);
    return 0;
}

// Opens vid:pid, submits a bulk IN that waits for data, prints "pending" and
// waits (up to timeout) for it to end; prints its status.
void LIBUSB_CALL pend_cb(libusb_transfer *t)
{
    *static_cast<int *>(t->user_data) = int(t->status) + 100;
}

int cmd_pending(const char *id, int timeout)
{
    // The transfer's timeout of 0 means libusb never times it out. It ends only through the device
    // or a cancellation.
    libusb_device_handle *h = open_id(id);
    CHECK(libusb_claim_interface(h, 0) == 0, "claim");
    unsigned char buf[512];
    libusb_transfer *t = libusb_alloc_transfer(0);
    // pend_cb stores the status plus 100, so even LIBUSB_TRANSFER_COMPLETED (0) makes done
    // nonzero. done == 0 therefore means the transfer has not ended yet.
    int done = 0;
    libusb_fill_bulk_transfer(t, h, 0x81, buf, sizeof buf, pend_cb, &done, 0);
    CHECK(libusb_submit_transfer(t) == 0, "submit");
    printf("pending\n");
    fflush(stdout);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    while (!done && std::chrono::steady_clock::now() < end) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    CHECK(done, "transfer did not end");
    // Subtracting 100 recovers the status. For example, LIBUSB_TRANSFER_NO_DEVICE (5) is stored as
    // 105 and prints "no-device".
    printf("ended %s\n", done - 100 == LIBUSB_TRANSFER_NO_DEVICE ? "no-device" : done - 100 == LIBUSB_TRANSFER_CANCELLED ? "cancelled" : "other");
    unsigned char b[4];
    // The later control request is not checked. Its libusb error name, or a byte count's name
    // lookup, is simply printed.
    int r = libusb_control_transfer(h, 0xc0, 0x03, 0, 0, b, 4, 500);
    printf("control after %s\n", libusb_error_name(r));
    libusb_free_transfer(t);
    libusb_close(h);
    return 0;
}

// The usbfs node among libusb's descriptors (the one polled for POLLOUT).
int usbfs_node_fd()
{
    // The pollfd list is null-terminated, and it is freed before returning.
    const libusb_pollfd **fds = libusb_get_pollfds(ctx);
    CHECK(fds, "no pollfds");
    int node = -1;
    for (int i = 0; fds[i]; i++)
        if (fds[i]->events & POLLOUT) node = fds[i]->fd;
    libusb_free_pollfds(fds);
    CHECK(node >= 0, "no usbfs descriptor among the pollfds");
    return node;
}

// A program that leaves while it holds interface 0 with a bulk IN waiting:
// "exit" ends the process without closing anything, "close" closes the
// usbfs node behind libusb's back and stays (until killed or 30 s); "stay"
// just stays; "spin" makes ioctls on the node without a pause (until killed
// or 30 s), so that a kill finds it in the middle of one; "fork" forks a
// child that shares the node (printed as "child PID"), and both stay.
int cmd_hold(const char *id, const std::string &how)
{
    libusb_device_handle *h = open_id(id);
    CHECK(libusb_claim_interface(h, 0) == 0, "claim");
    // buf and done are static, so the buffer and flag given to the transfer do not live in this
    // stack frame.
    static unsigned char buf[512];
    libusb_transfer *t = libusb_alloc_transfer(0);
    static int done = 0;
    libusb_fill_bulk_transfer(t, h, 0x81, buf, sizeof buf, pend_cb, &done, 0);
    CHECK(libusb_submit_transfer(t) == 0, "submit");
    printf("holding\n");
    fflush(stdout);
    // _exit skips libusb_exit and every close, leaving the claim and the pending transfer for the
    // process's own teardown.
    if (how == "exit") _exit(0);
    if (how == "stay") {
        sleep(30);
        _exit(0);
    }
    if (how == "fork") {
        // The child inherits every open descriptor, including the usbfs node. Both processes then
        // sleep 30 s.
        pid_t child = fork();
        CHECK(child >= 0, "fork: %s", strerror(errno));
        if (child == 0) {
            sleep(30);
            _exit(0);
        }
        printf("child %d\n", int(child));
        fflush(stdout);
        sleep(30);
        _exit(0);
    }
    if (how == "spin") {
        int node = usbfs_node_fd();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        printf("spinning\n");
        fflush(stdout);
        while (std::chrono::steady_clock::now() < end) {
            usbdevfs_connectinfo ci{};
            // Issues USBDEVFS_CONNECTINFO back to back with no pause. Any failing ioctl ends the
            // program with errno's text.
            CHECK(ioctl(node, USBDEVFS_CONNECTINFO, &ci) == 0, "connectinfo: %s", strerror(errno));
        }
        _exit(0);
    }
    // Any word other than the five handled ends the program here.
    CHECK(how == "close", "bad way to leave: %s", how.c_str());
    int node = usbfs_node_fd();
    // The node is closed directly while libusb still holds the handle and the pending transfer.
    CHECK(close(node) == 0, "close");
    printf("closed\n");
    fflush(stdout);
    sleep(30);
    _exit(0);
}

// Claims interface 0 of vid:pid; exit 0 when that worked.
int cmd_claim(const char *id)
{
    libusb_device_handle *h = open_id(id);
    // The process exit status follows the claim: 0 when it succeeded, 1 otherwise.
    int r = libusb_claim_interface(h, 0);
    printf("claim %s\n", r == 0 ? "ok" : libusb_error_name(r));
    if (r == 0) libusb_release_interface(h, 0);
    libusb_close(h);
    return r == 0 ? 0 : 1;
}

// Reads a usbfs node like a program that skips libusb: the device
// descriptor and the configuration descriptors.
int cmd_node(const char *path)
{
    // The first pass is read-only. It reads what the node returns: an 18-byte device descriptor
    // followed by the configuration descriptors.
    int fd = open(path, O_RDONLY);
    CHECK(fd >= 0, "cannot open %s", path);
    unsigned char buf[4096];
    size_t n = 0;
    // Keeps reading until end of file, an error, or a full 4096-byte buffer.
    while (n < sizeof buf) {
        ssize_t k = read(fd, buf + n, sizeof buf - n);
        if (k <= 0) break;
        n += size_t(k);
    }
    close(fd);
    // At least the device descriptor and one 9-byte configuration header are needed.
    CHECK(n >= 18 + 9, "short read %zu", n);
    // Checks a length of 18 and descriptor type 1 at the start, and type 2 for the configuration
    // descriptor at offset 19.
    CHECK(buf[0] == 18 && buf[1] == 1 && buf[18 + 1] == 2, "not descriptors");
    // idVendor is little-endian at bytes 8 and 9 and is printed high byte first. For example,
    // bytes 34 12 print as "1234". Total is wTotalLength from bytes 20 and 21.
    printf("node %zu bytes vid %02x%02x total %u\n", n, buf[9], buf[8], buf[18 + 2] | buf[18 + 3] << 8);
    // With nothing to reap the node does not poll writable, and it takes
    // no write().
    fd = open(path, O_RDWR);
    CHECK(fd >= 0, "cannot open %s for writing", path);
    pollfd p = {fd, POLLOUT, 0};
    // A timeout of 0 makes poll check once without waiting.
    int pr = poll(&p, 1, 0);
    printf("writable %s\n", pr > 0 && (p.revents & POLLOUT) ? "yes" : "no");
    // errno is cleared so strerror reports only this write's result.
    errno = 0;
    ssize_t w = write(fd, "x", 1);
    printf("write %s\n", w < 0 ? strerror(errno) : "accepted");
    close(fd);
    return 0;
}


// --- figures ----------------------------------------------------------------------

double secs_since(std::chrono::steady_clock::time_point t0)
{
    // Seconds since t0 as a fraction, for the rate figures below.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bulk throughput through the loop-back device (64 KiB OUT, then 64 KiB
// back IN, `mb` MiB each way) and the round trip of a small vendor control
// request (`rounds` times).
int cmd_bench(const char *id, int mb, int rounds)
{
    libusb_device_handle *h = open_id(id);
    CHECK(libusb_claim_interface(h, 0) == 0, "claim 0");
    std::vector<unsigned char> out(65536), in(65536);
    for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 13);
    // Sixteen 64 KiB chunks make 1 MiB. For example, mb 4 gives 64 OUT/IN pairs.
    int chunks = mb * 16;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < chunks; i++) {
        int got = 0;
        CHECK(libusb_bulk_transfer(h, 0x01, out.data(), int(out.size()), &got, 5000) == 0 &&
                  got == int(out.size()), "bulk out");
        CHECK(libusb_bulk_transfer(h, 0x81, in.data(), int(in.size()), &got, 5000) == 0 &&
                  got == int(in.size()), "bulk in %d", got);
    }
    double s = secs_since(t0);
    // Only the last IN chunk is compared, because in is overwritten each round and every OUT chunk
    // is the same.
    CHECK(in == out, "echo differs");
    // The MiB/s figure divides mb by the time for both directions together. For example, 4 MiB in
    // 2 s prints 2.0.
    printf("bulk %d MiB out and in: %.3f s, %.1f MiB/s each way\n", mb, s, mb / s);
    unsigned char b[8];
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++)
        CHECK(libusb_control_transfer(h, 0xc0, 0x03, uint16_t(i), 0, b, 8, 1000) == 8, "control");
    s = secs_since(t0);
    printf("control %d round trips: %.3f s, %.1f us each\n", rounds, s, s * 1e6 / rounds);
    libusb_release_interface(h, 0);
    libusb_close(h);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering sends each output line out as soon as it ends, even when stdout is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // With no sub-command, the usage text is printed and the exit status is 2, before libusb is
    // initialised.
    if (argc < 2) {
        fprintf(stderr, "usage: usbprobe list | msc ID | hid ID N | iso ID | loop ID | hotplug ID ARRIVE LEFT SEC | pending ID SEC | hold ID exit|close|stay|spin|fork | claim ID | node PATH | bench ID MIB ROUNDS\n");
        return 2;
    }
    CHECK(libusb_init(&ctx) == 0, "libusb_init");
    std::string c = argv[1];
    // r stays 2 when the name or the argument count matches no command. Commands return 0
    // (cmd_claim may return 1), and a failed CHECK exits with 1.
    int r = 2;
    if (c == "list") r = cmd_list();
    else if (c == "msc" && argc == 3) r = cmd_msc(argv[2]);
    else if (c == "hid" && argc == 4) r = cmd_hid(argv[2], atoi(argv[3]));
    else if (c == "iso" && argc == 3) r = cmd_iso(argv[2]);
    else if (c == "loop" && argc == 3) r = cmd_loop(argv[2]);
    else if (c == "hotplug" && argc == 6) r = cmd_hotplug(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    else if (c == "pending" && argc == 4) r = cmd_pending(argv[2], atoi(argv[3]));
    else if (c == "node" && argc == 3) r = cmd_node(argv[2]);
    else if (c == "hold" && argc == 4) r = cmd_hold(argv[2], argv[3]);
    else if (c == "claim" && argc == 3) r = cmd_claim(argv[2]);
    else if (c == "bench" && argc == 5) r = cmd_bench(argv[2], atoi(argv[3]), atoi(argv[4]));
    else fprintf(stderr, "usbprobe: bad arguments\n");
    // Not reached by cmd_hold or by any failed CHECK, since both leave through exit or _exit.
    libusb_exit(ctx);
    return r;
}
