/*
 * Checks iobuf, a growable byte buffer whose unread data lies between begin and end inside the
 * block at data. The tests cover lazy allocation in multiples of 256 and growth by sliding unread
 * data to the front or reallocating. They also cover in-place writes through wptr/mark_written,
 * clamped reads, handing the block over with release, and assertion failures on misuse. iobuf_ptr
 * destroys each buffer when the test scope ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "chan/iobuf.h"

namespace {

struct iobuf_deleter {
    void operator()(iobuf *b) const { iobuf_destroy(b); }
};
using iobuf_ptr = std::unique_ptr<iobuf, iobuf_deleter>;

// No block exists before the first write (capacity 0). The first write then rounds up to a
// multiple of 256: 1 and 256 give 256, 257 gives 512 and 1000 gives 1024.
TEST(Iobuf, FirstWriteAllocatesMultiplesOf256)
{
    const struct {
        size_t n;
        size_t capacity;
    } cases[] = {{1, 256}, {256, 256}, {257, 512}, {1000, 1024}};
    for (const auto &c : cases) {
        iobuf_ptr b(iobuf_create());
        ASSERT_TRUE(b);
        EXPECT_EQ(iobuf_capacity(b.get()), 0u);
        std::string data(c.n, 'x');
        EXPECT_EQ(iobuf_write(b.get(), data.data(), c.n), ssize_t(c.n));
        EXPECT_EQ(iobuf_capacity(b.get()), c.capacity) << c.n;
        EXPECT_EQ(iobuf_size(b.get()), c.n);
    }
}

// Unread data occupies 100 bytes, leaving 256−100 = 156 bytes free once slid to the front.
// Requests up to 6 fit the tail as is. Requests up to 156 slide the data to data without
// reallocating. 157 and above need 257+ bytes, so the block grows to 512.
TEST(Iobuf, ExpandMovesOrReallocates)
{
    // 100 unread bytes at offset 150 of a 256-byte block (6 bytes of tail).
    const struct {
        size_t expand;
        size_t capacity;
    } cases[] = {{6, 256}, {150, 256}, {156, 256}, {157, 512}, {200, 512}};
    for (const auto &c : cases) {
        iobuf_ptr b(iobuf_create());
        uint8_t data[250];
        for (int i = 0; i < 250; i++)
            data[i] = uint8_t(i);
        ASSERT_EQ(iobuf_write(b.get(), data, 250), 250);
        iobuf_mark_read(b.get(), 150);
        ASSERT_EQ(iobuf_expand(b.get(), c.expand), 0);
        EXPECT_EQ(iobuf_capacity(b.get()), c.capacity) << c.expand;
        EXPECT_EQ(iobuf_size(b.get()), 100u);
        EXPECT_EQ(memcmp(iobuf_rptr(b.get()), data + 150, 100), 0);
        EXPECT_GE(iobuf_available(b.get()), c.expand);
        // Whenever the tail was too small, whether the data was moved or reallocated, the unread
        // bytes must now start at the block's beginning.
        if (c.expand > 6)
            EXPECT_EQ(b->begin, b->data) << c.expand;
        else
            EXPECT_EQ(b->begin, b->data + 150); // enough tail: nothing moves
    }
}

TEST(Iobuf, ReadWriteInPlaceAndClear)
{
    iobuf_ptr b(iobuf_create());
    ASSERT_EQ(iobuf_expand(b.get(), 10), 0);
    memcpy(iobuf_wptr(b.get()), "helloworld", 10);
    iobuf_mark_written(b.get(), 10);
    char out[6] = {};
    // out has 6 zeroed bytes, so "hello" stays terminated. The second read asks for 100 but gets
    // only the 5 bytes left, and an empty buffer returns 0.
    EXPECT_EQ(iobuf_read(b.get(), out, 5), 5u);
    EXPECT_STREQ(out, "hello");
    EXPECT_EQ(iobuf_read(b.get(), out, 100), 5u);
    EXPECT_EQ(iobuf_size(b.get()), 0u);
    EXPECT_EQ(iobuf_read(b.get(), out, 5), 0u);
    iobuf_write(b.get(), "abc", 3);
    // Clear discards unread data and rewinds both pointers, so the whole block is available again.
    iobuf_clear(b.get());
    EXPECT_EQ(iobuf_size(b.get()), 0u);
    EXPECT_EQ(iobuf_available(b.get()), iobuf_capacity(b.get()));
    EXPECT_EQ(iobuf_lock(b.get()), 0);
    EXPECT_EQ(iobuf_lock(b.get()), -1); // error-checking mutex: no self-deadlock
    EXPECT_EQ(iobuf_unlock(b.get()), 0);
}

TEST(Iobuf, ReadEmptyBufferRewindsWithoutReallocating)
{
    iobuf_ptr b(iobuf_create());
    std::string data(200, 'a');
    iobuf_write(b.get(), data.data(), 200);
    iobuf_mark_read(b.get(), 200);
    // The buffer is empty with begin at offset 200, so only 56 bytes of tail remain. The 100-byte
    // write must rewind to the start of the same 256-byte block instead of growing.
    iobuf_write(b.get(), data.data(), 100); // does not fit the 56-byte tail
    EXPECT_EQ(iobuf_capacity(b.get()), 256u);
    EXPECT_EQ(b->begin, b->data);
}

TEST(Iobuf, ReleaseHandsTheBlockOverAndStartsAfresh)
{
    iobuf *b = iobuf_create();
    ASSERT_NE(b, nullptr);
    size_t cap = 1;
    // With no block allocated, release returns null and reports capacity 0.
    EXPECT_EQ(iobuf_release(b, &cap), nullptr); // no block yet
    EXPECT_EQ(cap, 0u);
    ASSERT_EQ(iobuf_write(b, "hello", 5), 5);
    const uint8_t *at = iobuf_rptr(b);
    // The caller receives the block itself, starting where unread data began, and must free() it.
    // The buffer returns to an empty, unallocated state.
    uint8_t *block = iobuf_release(b, &cap);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block, at);
    EXPECT_GE(cap, 5u);
    EXPECT_EQ(std::memcmp(block, "hello", 5), 0);
    EXPECT_EQ(iobuf_size(b), 0u);
    EXPECT_EQ(iobuf_capacity(b), 0u);
    // The buffer works on with a block of its own.
    ASSERT_EQ(iobuf_write(b, "again", 5), 5);
    EXPECT_NE(iobuf_rptr(b), block);
    char out[5];
    EXPECT_EQ(iobuf_read(b, out, 5), 5u);
    EXPECT_EQ(std::memcmp(out, "again", 5), 0);
    free(block);
    iobuf_destroy(b);
}

TEST(IobufDeathTest, MarkReadPastUnreadStops)
{
    iobuf_ptr b(iobuf_create());
    iobuf_write(b.get(), "abcd", 4);
    iobuf_mark_read(b.get(), 4);
    EXPECT_EQ(iobuf_size(b.get()), 0u);
    // Death-test messages are regular expressions, so "[+]" below matches a literal plus sign in
    // the assertion text.
    EXPECT_DEATH(iobuf_mark_read(b.get(), 1), "iobuf->end - iobuf->begin >= size");
    // 4 bytes were written into the 256-byte block: 252 more fit, 253 do not.
    iobuf_mark_written(b.get(), 252);
    iobuf_mark_read(b.get(), 252);
    EXPECT_DEATH(iobuf_mark_written(b.get(), 1), "iobuf->end - iobuf->data [+] size <= iobuf->size");
    // A size of SIZE_MAX must also trip an assertion rather than wrap the pointer arithmetic.
    EXPECT_DEATH(iobuf_mark_written(b.get(), size_t(-1)), "size");
    EXPECT_DEATH(iobuf_size(nullptr), "iobuf != NULL");
}

} // namespace
