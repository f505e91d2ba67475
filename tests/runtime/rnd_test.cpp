/*
 * Tests the rnd generator through the state it exposes: a pool read from position onwards, a
 * 64-byte input block filled by noise up to input_fill, and a global stir counter. Each generator
 * is held in an RndPtr, so rnd_destroy runs even when an ASSERT returns early. The entropy and
 * getrandom hooks are global setters, and their guard structs put back nullptr when they leave
 * scope, so later tests get the real source again. The expected numbers follow from a 20-byte
 * slice at the start of the pool that is never handed out, and a pool end at 1200.
 */
#include "runtime/rnd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/rnd-internal.h"

namespace {

// Lets unique_ptr release a generator with rnd_destroy, so no test leaks one on an early return.
struct RndDeleter {
    void operator()(rnd *r) const { rnd_destroy(r); }
};
using RndPtr = std::unique_ptr<rnd, RndDeleter>;

// Restores the real kernel source when a test ends.
struct EntropySource {
    // The source is set globally rather than per generator, so every rnd_create and rnd_bytes call
    // inside the guard's scope uses fn.
    explicit EntropySource(rt::rnd_entropy_fn fn) { rt::rnd_set_entropy_source(fn); }
    ~EntropySource() { rt::rnd_set_entropy_source(nullptr); }
};

// Fails the way a source with no randomness would, and sets errno so the failure has a cause.
ssize_t no_entropy(void *, size_t)
{
    errno = ENOENT;
    return -1;
}
// Supplies at most 8 bytes of a constant pattern; rnd_create treats this short read as a failure,
// as the test below expects.
ssize_t short_entropy(void *buffer, size_t length)
{
    size_t n = length < 8 ? length : 8;
    std::memset(buffer, 0x5a, n);
    return ssize_t(n);
}

// A new generator has already used its first 20-byte slice and holds no pending noise, so reading
// starts at offset 20.
TEST(Rnd, CreateStartsAfterTheFirstSlice)
{
    RndPtr r(rnd_create());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->position, 20);
    EXPECT_EQ(r->input_fill, 0);
}

// Separate generators must be seeded apart, and successive reads from one generator must not
// repeat.
TEST(Rnd, GeneratorsDiffer)
{
    RndPtr a(rnd_create()), b(rnd_create());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    uint8_t x[20], y[20];
    rnd_get(a.get(), x, sizeof x);
    rnd_get(b.get(), y, sizeof y);
    EXPECT_NE(std::memcmp(x, y, sizeof x), 0);
    uint8_t z[20];
    rnd_get(a.get(), z, sizeof z);
    EXPECT_NE(std::memcmp(x, z, sizeof x), 0);
}

TEST(Rnd, StirsOnceWhenThePoolIsUsedUp)
{
    struct Case {
        size_t length;
        unsigned long stirs;
        int position;
    };
    // Reading runs from position to the pool end at 1200, which leaves 1180 bytes from offset 20.
    // A stir happens only when a byte is needed past the end. For 1181: 1180 bytes reach 1200, a
    // stir follows, and one more byte leaves position at 21. For 2360: the first stir comes after
    // 1180 bytes, the last byte lands exactly on 1200, and no second stir happens.
    for (const Case &c : {Case{1180, 0, 1200}, Case{1181, 1, 21}, Case{1180 * 2, 1, 1200},
                          Case{1180 * 2 + 1, 2, 21}}) {
        RndPtr r(rnd_create());
        ASSERT_NE(r, nullptr);
        std::vector<uint8_t> buf(c.length);
        unsigned long before = rt::rnd_stir_count();
        EXPECT_EQ(rnd_get(r.get(), buf.data(), buf.size()), 0);
        EXPECT_EQ(rt::rnd_stir_count() - before, c.stirs) << c.length;
        EXPECT_EQ(r->position, c.position) << c.length;
    }
}

TEST(Rnd, HandsOutThePoolAfterItsFirstSlice)
{
    RndPtr r(rnd_create());
    ASSERT_NE(r, nullptr);
    uint8_t expected[40];
    // The first read hands out the pool bytes unchanged from offset 20, with no stir or mixing
    // first.
    std::memcpy(expected, r->pool + 20, sizeof expected);
    uint8_t got[40];
    rnd_get(r.get(), got, sizeof got);
    EXPECT_EQ(std::memcmp(got, expected, sizeof got), 0);
}

TEST(Rnd, NullBufferOrZeroLengthDoesNothing)
{
    RndPtr r(rnd_create());
    ASSERT_NE(r, nullptr);
    uint8_t b[4];
    // A null buffer counts as success rather than an error, and neither call moves position.
    EXPECT_EQ(rnd_get(r.get(), nullptr, 10), 0);
    EXPECT_EQ(rnd_get(r.get(), b, 0), 0);
    EXPECT_EQ(r->position, 20);
}

TEST(Rnd, RefusesToRunWithoutKernelRandomness)
{
    {
        EntropySource src(no_entropy);
        // With no entropy, creation fails and the one-shot rnd_bytes reports a negative errno.
        EXPECT_EQ(rnd_create(), nullptr);
        uint8_t b[20];
        EXPECT_EQ(rnd_bytes(b, sizeof b), -EIO);
    }
    {
        EntropySource src(short_entropy);
        // A source that returns only 8 bytes is refused too, so creation needs the whole amount it
        // asked for.
        EXPECT_EQ(rnd_create(), nullptr);
    }
    // Once the guard is out of scope the real source is back and creation works again.
    RndPtr r(rnd_create());
    EXPECT_NE(r, nullptr);
}

// The real kernel source with a getrandom() that fails or falls short, and
// the random device at another path.
struct KernelSource {
    KernelSource(rt::rnd_getrandom_fn fn, const char *device)
    {
        rt::rnd_set_getrandom(fn);
        rt::rnd_set_urandom_path(device);
    }
    ~KernelSource()
    {
        rt::rnd_set_getrandom(nullptr);
        rt::rnd_set_urandom_path(nullptr);
    }
};

ssize_t getrandom_refused(void *, size_t, unsigned int)
{
    errno = EPERM; // a sandbox's system-call filter
    return -1;
}
ssize_t getrandom_missing(void *, size_t, unsigned int)
{
    errno = ENOSYS; // an old kernel
    return -1;
}
// Delivers 8 bytes, then fails.
int short_calls = 0;
ssize_t getrandom_short(void *buffer, size_t length, unsigned int)
{
    // Odd-numbered calls fail, so the first call gets 8 bytes and the second gets EAGAIN;
    // short_calls is reset for each case so that every run starts with a delivering call.
    if (short_calls++ % 2) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = length < 8 ? length : 8;
    std::memset(buffer, 0x77, n);
    return ssize_t(n);
}

TEST(Rnd, KernelSourceFallsBackToTheDeviceOnlyIfItIsOne)
{
    std::string dir = std::string(RUNTIME_TEST_TMP) + "/rnd-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string plain = dir + "/urandom";
    { std::ofstream(plain) << std::string(4096, 'r'); }
    std::string absent = dir + "/absent";

    struct Case {
        rt::rnd_getrandom_fn getrandom;
        const char *device;
        bool works;
    };
    // When getrandom works, no device is needed. When it fails or falls short, the device is read
    // instead, and the device must exist and be a real device rather than a regular file. Each
    // failing case must leave errno at EIO.
    const Case cases[] = {
        {nullptr, nullptr, true},
        {nullptr, absent.c_str(), true}, // getrandom alone suffices
        {getrandom_refused, nullptr, true},
        {getrandom_missing, nullptr, true},
        {getrandom_short, nullptr, true},
        {getrandom_refused, absent.c_str(), false},
        {getrandom_short, absent.c_str(), false},
        // A plain file in place of the device gives the same bytes each time.
        {getrandom_refused, plain.c_str(), false},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        KernelSource src(cases[i].getrandom, cases[i].device);
        short_calls = 0;
        // Cleared so that a stale EIO from an earlier case cannot pass the check below.
        errno = 0;
        RndPtr r(rnd_create());
        EXPECT_EQ(r != nullptr, cases[i].works) << "case " << i;
        if (!r) {
            EXPECT_EQ(errno, EIO) << "case " << i;
        }
    }
    std::remove(plain.c_str());
    rmdir(dir.c_str());
}

TEST(Rnd, NoiseFillsTheInputBlockThenFeedsThePool)
{
    RndPtr r(rnd_create());
    ASSERT_NE(r, nullptr);
    uint8_t noise[80];
    for (int i = 0; i < 80; i++) noise[i] = uint8_t(i * 7);

    // 63 bytes stay in the 64-byte input block, so nothing reaches the pool and position stays at
    // 20.
    rnd_add_noise(r.get(), noise, 63);
    EXPECT_EQ(r->input_fill, 63);
    EXPECT_EQ(r->position, 20);

    uint8_t pool_before[RND_POOL_SIZE];
    std::memcpy(pool_before, r->pool, sizeof pool_before);
    rnd_add_noise(r.get(), noise, 1); // completes the block
    EXPECT_EQ(r->input_fill, 0);
    // A full block changes exactly the 20 pool bytes at the old position, [20, 40), leaves the
    // rest untouched and advances position by 20.
    EXPECT_EQ(r->position, 40);
    EXPECT_NE(std::memcmp(pool_before + 20, r->pool + 20, 20), 0);
    EXPECT_EQ(std::memcmp(pool_before + 40, r->pool + 40, RND_POOL_SIZE - 40), 0);

    // 74 bytes give one more full block, which moves position to 60, and the last 10 bytes wait in
    // the input block.
    rnd_add_noise(r.get(), noise, 64 + 10);
    EXPECT_EQ(r->input_fill, 10);
    EXPECT_EQ(r->position, 60);
}

TEST(Rnd, NoiseWrappingToThePoolStartStirs)
{
    RndPtr r(rnd_create());
    ASSERT_NE(r, nullptr);
    // Only 10 bytes before the end, so when the block completes, its 20 bytes do not fit: this
    // causes one stir and leaves position at 20.
    r->position = 1190;
    uint8_t noise[64] = {1};
    unsigned long before = rt::rnd_stir_count();
    rnd_add_noise(r.get(), noise, sizeof noise);
    EXPECT_EQ(rt::rnd_stir_count() - before, 1u);
    EXPECT_EQ(r->position, 20);
    EXPECT_EQ(r->input_fill, 0);
}

TEST(Rnd, PeekStirsAndShowsTheUnreadPool)
{
    RndPtr r(rnd_create());
    ASSERT_NE(r, nullptr);
    uint8_t skip[100];
    rnd_get(r.get(), skip, sizeof skip);
    const uint8_t *p = nullptr;
    size_t n = 0;
    unsigned long before = rt::rnd_stir_count();
    // Peek stirs first, so even after 100 bytes were read it returns the whole pool after the
    // first slice: RND_POOL_SIZE - 20 bytes from pool + 20.
    EXPECT_EQ(rnd_peek_pool(r.get(), &p, &n), 0);
    EXPECT_EQ(rt::rnd_stir_count() - before, 1u);
    EXPECT_EQ(p, r->pool + 20);
    EXPECT_EQ(n, size_t(RND_POOL_SIZE - 20));
}

TEST(Rnd, SeedStirsAfterEachChunkAndAtTheEnd)
{
    RndPtr r(rnd_create());
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> seed(2500, 0xa5);
    unsigned long before = rt::rnd_stir_count();
    // 2500 bytes cost four stirs, one after each chunk and one at the end, which makes three
    // chunks; a zero-length seed still stirs once at the end.
    rnd_seed_pool(r.get(), seed.data(), seed.size());
    EXPECT_EQ(rt::rnd_stir_count() - before, 4u);
    before = rt::rnd_stir_count();
    rnd_seed_pool(r.get(), seed.data(), 0);
    EXPECT_EQ(rt::rnd_stir_count() - before, 1u);
}

TEST(Rnd, OutputLooksUniform)
{
    // A coarse check that catches stuck or biased output (zeros, repeats).
    RndPtr r(rnd_create());
    ASSERT_NE(r, nullptr);
    // 256 KiB gives an expected 1024 counts per byte value; an output of only zeros would score
    // about 66.8 million, far beyond the bound.
    constexpr size_t kBytes = 256 * 1024;
    std::vector<uint8_t> buf(kBytes);
    rnd_get(r.get(), buf.data(), buf.size());
    size_t counts[256] = {};
    for (uint8_t b : buf) counts[b]++;
    double chi = 0, expect = double(kBytes) / 256;
    for (size_t c : counts) chi += (double(c) - expect) * (double(c) - expect) / expect;
    // 255 degrees of freedom: mean 255, this bound is beyond p = 1e-9.
    EXPECT_LT(chi, 420.0);
}

TEST(Rnd, OneShotBytes)
{
    uint8_t a[20] = {}, b[20] = {};
    EXPECT_EQ(rnd_bytes(a, sizeof a), 0);
    EXPECT_EQ(rnd_bytes(b, sizeof b), 0);
    // Two calls must give different bytes, so rnd_bytes does not replay a fixed seed.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

} // namespace
