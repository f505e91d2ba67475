// Request records and wake-ups without devices: size limits, the per-client
// cap, completions that outlast a full wake-up pipe, and completions taken
// without one.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

#include "server/devusb.h"
#include "server/srvglobals.h"
#include "runtime/text-escape.h"

namespace {

TEST(DevlayerUrb, SizeLimitIs64MiB)
{
    urb *big = dev_urb_alloc(0, DEV_URB_MAX_LENGTH);
    ASSERT_NE(big, nullptr);
    big->data[DEV_URB_MAX_LENGTH - 1] = 1; // the whole room is usable
    dev_urb_free(big);
    EXPECT_EQ(dev_urb_alloc(DEV_URB_MAX_LENGTH + 1, 0), nullptr);
    EXPECT_EQ(dev_urb_alloc(0, DEV_URB_MAX_LENGTH + 1), nullptr);
    EXPECT_EQ(dev_urb_alloc(0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
}

TEST(DevlayerUrb, ClientCapRefusesAndRecovers)
{
    int a = 0, b = 0; // two clients' identities
    dev_urb_set_client_cap(1 << 20);
    std::vector<urb *> held;
    for (int i = 0; i < 2; i++) {
        urb *u = dev_urb_alloc_client(&a, 0, 400 << 10);
        ASSERT_NE(u, nullptr);
        held.push_back(u);
    }
    EXPECT_GT(dev_urb_client_bytes(&a), size_t(800) << 10);
    EXPECT_EQ(dev_urb_alloc_client(&a, 0, 400 << 10), nullptr) << "over the cap";
    urb *other = dev_urb_alloc_client(&b, 0, 400 << 10);
    EXPECT_NE(other, nullptr) << "another client has its own budget";
    dev_urb_free(other);
    dev_urb_free(held.back());
    held.pop_back();
    urb *again = dev_urb_alloc_client(&a, 0, 400 << 10);
    EXPECT_NE(again, nullptr) << "freed bytes count again";
    held.push_back(again);
    for (urb *u : held) dev_urb_free(u);
    EXPECT_EQ(dev_urb_client_bytes(&a), 0u);
    EXPECT_EQ(dev_urb_client_bytes(&b), 0u);
    dev_urb_set_client_cap(0);
}

// OUT data kept in the block it was received in: the record points at it,
// counts the whole block against the client and frees it with itself.
TEST(DevlayerUrb, AdoptedBlockIsTheDataCountedAndFreed)
{
    int a = 0;
    const size_t cap = 70000;
    auto *block = static_cast<uint8_t *>(malloc(cap));
    ASSERT_NE(block, nullptr);
    uint8_t *data = block + 46;
    urb *u = dev_urb_adopt_client(&a, block, cap, data, 65536, 65536);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->data, data);
    EXPECT_GE(dev_urb_client_bytes(&a), cap);
    dev_urb_free(u); // frees the block too (ASan: no leak, no double free)
    EXPECT_EQ(dev_urb_client_bytes(&a), 0u);

    // Refused: more requested than the data holds, or over the client's cap;
    // the block then stays the caller's.
    block = static_cast<uint8_t *>(malloc(cap));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(dev_urb_adopt_client(&a, block, cap, block, 100, 101), nullptr);
    dev_urb_set_client_cap(cap / 2);
    EXPECT_EQ(dev_urb_adopt_client(&a, block, cap, block, 100, 100), nullptr);
    dev_urb_set_client_cap(0);
    EXPECT_EQ(dev_urb_client_bytes(&a), 0u);
    free(block);
}

// Requests for a device that does not exist complete at once on the caller's
// thread. With the wake-up pipe full, the bytes are owed, never lost, and
// written as the main thread makes room.
TEST(DevlayerUrb, CompletionsOutlastAFullWakeupPipe)
{
    ASSERT_EQ(srv_pipes_open(), 0);
    // Fill the pipe.
    std::vector<uint8_t> junk(4096, 0);
    size_t filled = 0;
    for (int i = 0; i < 1024; i++) {
        ssize_t n = write(fd_urb_completed[1], junk.data(), junk.size());
        if (n <= 0) break;
        filled += size_t(n);
    }
    for (int i = 0; i < 8192 && write(fd_urb_completed[1], junk.data(), 1) == 1; i++) filled++;
    ASSERT_EQ(write(fd_urb_completed[1], junk.data(), 1), -1);
    ASSERT_EQ(errno, EAGAIN);
    constexpr int N = 5;
    for (int i = 0; i < N; i++) {
        urb *u = dev_urb_alloc(0, 8);
        ASSERT_NE(u, nullptr);
        u->hdr.device_id = 0xBEEF; // no such device
        u->hdr.seq = uint32_t(i);
        u->hdr.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        u->hdr.pipe = 0x281;
        u->hdr.transfer_length = 8;
        dev_urb_submit(u); // must not block
    }
    // Main thread: one take per byte until the pipe is empty.
    std::vector<uint32_t> seqs;
    uint8_t buf[4096];
    int fl = fcntl(fd_urb_completed[0], F_GETFL);
    fcntl(fd_urb_completed[0], F_SETFL, fl | O_NONBLOCK);
    for (int round = 0; round < 10000; round++) {
        ssize_t n = read(fd_urb_completed[0], buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            if (urb *u = dev_urb_get_completed()) {
                EXPECT_EQ(u->hdr.status, USBD_STATUS_DEVICE_GONE);
                EXPECT_EQ(u->hdr.status_copy, USBD_STATUS_DEVICE_GONE);
                EXPECT_EQ(u->hdr.transfer_length, 0u);
                seqs.push_back(u->hdr.seq);
                dev_urb_free(u);
            }
        }
    }
    EXPECT_GT(filled, 0u);
    ASSERT_EQ(seqs.size(), size_t(N));
    for (int i = 0; i < N; i++) EXPECT_EQ(seqs[size_t(i)], uint32_t(i)) << "queue order";
    EXPECT_EQ(dev_urb_get_completed(), nullptr);
    srv_pipes_close();
}

// A thread that takes what it completes itself (the main thread right after
// a submission) sees it waiting and gets no wake-up byte for it; other
// completions keep theirs.
TEST(DevlayerUrb, QuietCompletionsAreTakenWithoutAWakeup)
{
    ASSERT_EQ(srv_pipes_open(), 0);
    int fl = fcntl(fd_urb_completed[0], F_GETFL);
    fcntl(fd_urb_completed[0], F_SETFL, fl | O_NONBLOCK);
    auto gone = [](uint32_t seq) {
        urb *u = dev_urb_alloc(0, 8);
        if (!u) return;
        u->hdr.device_id = 0xBEEF; // no such device: completes at once, here
        u->hdr.seq = seq;
        u->hdr.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        u->hdr.pipe = 0x281;
        u->hdr.transfer_length = 8;
        dev_urb_submit(u);
    };
    uint8_t b[16];
    EXPECT_FALSE(dev_urb_completed_waiting());
    dev_urb_quiet_completions(true);
    gone(1);
    gone(2);
    EXPECT_TRUE(dev_urb_completed_waiting());
    for (uint32_t seq : {1u, 2u}) {
        urb *u = dev_urb_get_completed();
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->hdr.seq, seq);
        EXPECT_EQ(u->hdr.status, USBD_STATUS_DEVICE_GONE);
        dev_urb_free(u);
    }
    EXPECT_FALSE(dev_urb_completed_waiting());
    dev_urb_quiet_completions(false);
    EXPECT_EQ(read(fd_urb_completed[0], b, sizeof b), -1) << "no byte for a quiet completion";

    gone(3);
    EXPECT_EQ(read(fd_urb_completed[0], b, sizeof b), 1) << "one byte for an announced one";
    EXPECT_TRUE(dev_urb_completed_waiting());
    urb *u = dev_urb_get_completed();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.seq, 3u);
    dev_urb_free(u);
    EXPECT_FALSE(dev_urb_completed_waiting());
    EXPECT_EQ(dev_urb_get_completed(), nullptr);
    srv_pipes_close();
}

TEST(DevlayerUrb, EscapesControlCharactersForLogs)
{
    struct { const char *in, *out; } cases[] = {
        {"Plain Name", "Plain Name"},
        {"bad\nline\x1b[31m", "bad\\x0aline\\x1b[31m"},
        {"", ""},
    };
    for (auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(rt::escape_text(c.in, buf, sizeof buf), c.out);
    }
    char tiny[6];
    EXPECT_STREQ(rt::escape_text("ab\ncd", tiny, sizeof tiny), "ab");
}

} // namespace
