// Requests per second and CPU time per request through the device layer on
// emulated loop-back devices, at several queue depths, with and without
// other devices holding many queued requests; and the same requests issued
// with libusb directly. Prints figures; not a test. Run it under the
// emulator with four loop-back devices:
//
//   build/bin/usbemu --device loop:port=1 --device loop:port=2
//       --device loop:port=3 --device loop:port=4 -- build/bin/devlayer_bench [SECONDS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <thread>

#include "devlayer_rig.h"

namespace {

using namespace devlayer_test;
using Clock = std::chrono::steady_clock;

constexpr uint16_t TEST_VID = 0x1209, PID_LOOP = 0x0d05;
const uint8_t PATTERN[8] = {0xc0, 0x03, 0, 0, 0, 0, 8, 0}; // 8 bytes IN

double cpu_seconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double per_second;
    double cpu_us;
};

// Keeps `depth` requests queued on device `id` for `seconds`.
Figures run_layer(Rig &rig, uint32_t id, int depth, double seconds)
{
    uint32_t seq = 1;
    for (int i = 0; i < depth; i++)
        dev_urb_submit(make_urb(id, seq++, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                                USBD_TRANSFER_DIRECTION_IN, 8, {}, PATTERN));
    long done = 0;
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        urb *u = rig.take(2000);
        if (!u) break;
        if (u->hdr.device_id == id) {
            done++;
            dev_urb_free(u);
            dev_urb_submit(make_urb(id, seq++, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                                    USBD_TRANSFER_DIRECTION_IN, 8, {}, PATTERN));
        } else {
            dev_urb_free(u);
        }
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    // Drain what is still queued.
    for (int i = 0; i < depth; i++) {
        urb *u = rig.take(2000);
        if (!u) break;
        dev_urb_free(u);
    }
    return {double(done) / wall, done ? cpu / double(done) * 1e6 : 0};
}

std::atomic<long> direct_done;
std::atomic<bool> direct_stop;

void LIBUSB_CALL direct_cb(libusb_transfer *t)
{
    direct_done++;
    if (!direct_stop && libusb_submit_transfer(t) == 0) return;
    free(t->buffer);
    libusb_free_transfer(t);
}

// The same requests with libusb's asynchronous API on an open handle; the
// rig's libusb event thread completes them.
Figures run_direct(libusb_device_handle *h, int depth, double seconds)
{
    direct_done = 0;
    direct_stop = false;
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    for (int i = 0; i < depth; i++) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        auto *buf = static_cast<uint8_t *>(calloc(1, 16));
        memcpy(buf, PATTERN, 8);
        libusb_fill_control_transfer(t, h, buf, direct_cb, nullptr, 0);
        libusb_submit_transfer(t);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    long done = direct_done;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    direct_stop = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {double(done) / wall, done ? cpu / double(done) * 1e6 : 0};
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    if (seconds <= 0) seconds = 2.0;
    if (!getenv("USBEMU_CONTROL")) {
        fprintf(stderr, "run under usbemu with four loop-back devices (see the source)\n");
        return 2;
    }
    Rig rig;
    if (!rig.start() || !rig.scan_until(4, 10000)) {
        fprintf(stderr, "the four loop-back devices did not come up\n");
        return 1;
    }
    struct Ids { std::vector<dev *> v; } ids;
    devmgr_map_devices([](devmgr_entry *e, void *a) {
        if (e->dev->info.vid == TEST_VID && e->dev->info.pid == PID_LOOP)
            static_cast<Ids *>(a)->v.push_back(e->dev);
    }, &ids);
    if (ids.v.size() < 4) return 1;
    dev *bench = ids.v[0];
    // libusb directly on the fourth device, for comparison.
    libusb_device_handle *h = nullptr;
    libusb_device **list;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < n && !h; i++) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(list[i], &dd) != 0 || dd.idProduct != PID_LOOP) continue;
        if (libusb_get_bus_number(list[i]) == ids.v[3]->info.bus &&
            libusb_get_device_address(list[i]) == ids.v[3]->info.address)
            libusb_open(list[i], &h);
    }
    libusb_free_device_list(list, 1);
    printf("%-40s %6s %12s %12s %8s\n", "case", "depth", "requests/s", "CPU us/req", "ratio");
    auto table = [&](const char *layer_name, const char *direct_name) {
        for (int depth : {1, 64, 1024}) {
            Figures f = run_layer(rig, bench->id, depth, seconds);
            Figures g = h ? run_direct(h, depth, seconds) : Figures{0, 0};
            printf("%-40s %6d %12.0f %12.1f %8.2f\n", layer_name, depth, f.per_second, f.cpu_us,
                   g.per_second > 0 ? f.per_second / g.per_second : 0.0);
            if (h)
                printf("%-40s %6d %12.0f %12.1f\n", direct_name, depth, g.per_second, g.cpu_us);
        }
    };
    table("device layer", "libusb directly");
    // Two other devices each hold 1,000 requests that stay queued (bulk IN
    // with nothing to read).
    uint32_t seq = 0x100000;
    for (int k = 1; k <= 2; k++)
        for (int i = 0; i < 1000; i++)
            dev_urb_submit(make_urb(ids.v[size_t(k)]->id, seq++, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                                    0x281, USBD_TRANSFER_DIRECTION_IN, 64));
    rig.until([] { return false; }, 500);
    table("device layer, 2 x 1000 queued elsewhere", "libusb directly, 2 x 1000 queued");
    for (int k = 1; k <= 2; k++) dev_urb_detach_all(ids.v[size_t(k)]);
    rig.until([] { return false; }, 500);
    if (h) libusb_close(h);
    rig.stop();
    return 0;
}
