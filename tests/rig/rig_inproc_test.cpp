// libusb in the test process itself, under usbemu (the way device-layer
// tests run): devices are plugged through $USBEMU_CONTROL while libusb runs.
#include "testbed/testbed.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// The fixture needs the test to run under usbemu. A failed ASSERT in SetUp only returns from SetUp
// and skips the test body. `ctx` can then still be nullptr, which is why TearDown checks it before
// calling libusb_exit.
class InProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *path = getenv("USBEMU_CONTROL");
        ASSERT_TRUE(path) << "not running under usbemu";
        ctl = std::make_unique<testbed::EmuControl>(path);
        ASSERT_EQ(libusb_init(&ctx), 0);
    }
    void TearDown() override
    {
        if (ctx) libusb_exit(ctx);
    }
    // Handles events until done or timeout_ms passed.
    void pump(const bool &done, int timeout_ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // `done` is re-read after each slice of at most 50 ms, so the loop can run past
        // `timeout_ms` by up to one slice. The nullptr completion pointer means each call returns
        // after any event or after the slice.
        while (!done && std::chrono::steady_clock::now() < end) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
    }
    libusb_context *ctx = nullptr;
    std::unique_ptr<testbed::EmuControl> ctl;
};

// `user_data` must point to a bool that is still alive when libusb calls back; here it is the
// test's local `done`.
void LIBUSB_CALL mark_done(libusb_transfer *t)
{
    *static_cast<bool *>(t->user_data) = true;
}

TEST_F(InProcess, PluggedDeviceEchoesThenSurpriseRemovalEndsTransfer)
{
    std::string id;
    // `id` is filled in by plug and is needed later to unplug the same device.
    ASSERT_EQ(ctl->plug("loop:port=2,vid=1209,pid=beef", &id), 0);
    libusb_device_handle *h = nullptr;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!h && std::chrono::steady_clock::now() < end) {   // hot-plug reaches libusb asynchronously
        h = libusb_open_device_with_vid_pid(ctx, 0x1209, 0xbeef);
        if (!h) {
            timeval tv{0, 20000};
            // Handling events between open attempts lets libusb take in the hot-plug; each wait
            // lasts 20 ms.
            libusb_handle_events_timeout(ctx, &tv);
        }
    }
    ASSERT_TRUE(h);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    unsigned char out[300], in[512];
    // The bytes run 0 to 255 and then wrap to 0 to 43 through the uint8_t cast, so misplaced bytes
    // show up in the memcmp.
    for (int i = 0; i < 300; i++) out[i] = uint8_t(i);
    int got = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, out, 300, &got, 1000), 0);
    // The IN buffer is 512 bytes, larger than the 300 sent, so a short read ends the transfer
    // without error and `got` reports exactly what came back.
    ASSERT_EQ(libusb_bulk_transfer(h, 0x81, in, sizeof in, &got, 1000), 0);
    ASSERT_EQ(got, 300);
    EXPECT_EQ(memcmp(in, out, 300), 0);

    libusb_transfer *t = libusb_alloc_transfer(0);
    bool done = false;
    // A timeout of 0 means no timeout, so this transfer can only end through the unplug below.
    libusb_fill_bulk_transfer(t, h, 0x81, in, sizeof in, mark_done, &done, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_EQ(ctl->unplug(id, true), 0);
    pump(done, 5000);
    ASSERT_TRUE(done);
    // The transfer completes through mark_done and must report the device as gone, not a timeout
    // or an error.
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_NO_DEVICE);
    libusb_free_transfer(t);
    libusb_close(h);
}

} // namespace
