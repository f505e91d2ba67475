/*
 * Checks the SHA-1 code against standard test vectors, the bare compression function and the
 * system libcrypto. It also checks the challenge answer and the check built on the digest.
 * digest_of drives the streaming init, process and final calls in any chunk size, so every vector
 * is tested across block-boundary splits. sha1_final must leave the context all zero. The
 * challenge answer is the digest with each 32-bit word written least significant byte first.
 */
#include "runtime/sha1.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Prints the five state words in order as 8 hex digits each; each snprintf writes a NUL that the
// next call overwrites, and the last NUL lands in buf[40].
std::string hex_words(const uint32_t w[5])
{
    char buf[41];
    for (int i = 0; i < 5; i++) snprintf(buf + 8 * i, 9, "%08x", w[i]);
    return buf;
}

std::string hex_bytes(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Feeds msg in pieces of chunk bytes, the last piece shorter; chunk must be nonzero or the loop
// never advances, and an empty msg goes straight to sha1_final.
std::string digest_of(const std::string &msg, size_t chunk)
{
    sha1_ctx ctx;
    sha1_init(&ctx);
    for (size_t off = 0; off < msg.size(); off += chunk)
        sha1_process(&ctx, msg.data() + off, std::min(chunk, msg.size() - off));
    uint32_t out[5];
    sha1_final(&ctx, out);
    return hex_words(out);
}

struct Vector {
    std::string message;
    const char *digest;
};

const std::vector<Vector> &vectors()
{
    static const std::vector<Vector> v = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        // 55 bytes fit the final block with the length; 56 need a second one.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    };
    return v;
}

TEST(Sha1, FipsVectorsWhateverTheSplit)
{
    for (const auto &v : vectors()) {
        for (size_t chunk : {size_t(1), size_t(3), size_t(55), size_t(63), size_t(64),
                             size_t(65), size_t(4096), size_t(1) << 20}) {
            // At a chunk size of 1 the million-byte vector would take a million process calls per
            // digest.
            if (v.message.size() > 100000 && chunk < 55) continue; // keep it quick
            EXPECT_EQ(digest_of(v.message, chunk), v.digest)
                << "length " << v.message.size() << " chunk " << chunk;
        }
    }
}

TEST(Sha1, FinalZeroesTheContext)
{
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_process(&ctx, "abc", 3);
    uint32_t out[5];
    sha1_final(&ctx, out);
    sha1_ctx zero;
    std::memset(&zero, 0, sizeof zero);
    // Every byte of the context, buffered data and length included, must be zero after sha1_final.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Sha1, TransformIsTheCompressionFunction)
{
    // One padded block of "abc" compressed from the initial state.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // 0x80 ends the 3 message bytes, and the last byte holds the bit length 24 in the big-endian
    // length field at the end of the block.
    block[63] = 24;
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // The state is updated in place, so one call from the initial values must already equal the
    // full digest of abc.
    sha1_transform(state, block);
    EXPECT_EQ(hex_words(state), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, ChallengeAnswerIsDigestWithEachWordReversed)
{
    uint8_t challenge[20];
    for (int i = 0; i < 20; i++) challenge[i] = uint8_t(i);
    uint8_t answer[20];
    sha1_challenge_answer(challenge, "secret", 6, answer);
    // Standard digest dcec0121 83924d81 86b20ac2 5ce4fdb1 8379462e, each
    // 4-byte group sent in reverse order.
    EXPECT_EQ(hex_bytes(answer, 20), "2101ecdc814d9283c20ab286b1fde45c2e467983");
    EXPECT_EQ(sha1_challenge_check(challenge, "secret", 6, answer), 1);

    uint8_t bad[20];
    // Flipping any single byte must fail the check, so all 20 bytes are compared.
    for (int i = 0; i < 20; i++) {
        std::memcpy(bad, answer, 20);
        bad[i] ^= 1;
        EXPECT_EQ(sha1_challenge_check(challenge, "secret", 6, bad), 0) << "byte " << i;
    }
    // A different secret, or the right one with a shorter length, must also fail, because the
    // length decides how many secret bytes are hashed.
    EXPECT_EQ(sha1_challenge_check(challenge, "secreT", 6, answer), 0);
    EXPECT_EQ(sha1_challenge_check(challenge, "secret", 5, answer), 0);
}

TEST(Sha1, EmptySecretContributesNoBytes)
{
    uint8_t challenge[20] = {1, 2, 3};
    uint8_t a[20], b[20];
    // A null secret of length 0 must act like an empty string, and both must equal the plain
    // digest of the challenge alone.
    sha1_challenge_answer(challenge, nullptr, 0, a);
    sha1_challenge_answer(challenge, "", 0, b);
    EXPECT_EQ(std::memcmp(a, b, 20), 0);
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_process(&ctx, challenge, 20);
    uint32_t w[5];
    sha1_final(&ctx, w);
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < 4; k++) EXPECT_EQ(a[4 * i + k], uint8_t(w[i] >> (8 * k)));
}

// Cross-check against the system's libcrypto, when present, over many lengths.
TEST(Sha1, MatchesSystemLibcrypto)
{
    // libcrypto is opened at run time, trying the versioned name first, so the test needs no link
    // to OpenSSL and is skipped where neither name loads.
    void *h = dlopen("libcrypto.so.3", RTLD_LAZY);
    if (!h) h = dlopen("libcrypto.so", RTLD_LAZY);
    if (!h) GTEST_SKIP() << "no libcrypto on this machine";
    std::unique_ptr<void, int (*)(void *)> closer(h, dlclose);
    using sha1_fn = unsigned char *(*)(const unsigned char *, size_t, unsigned char *);
    auto ref = reinterpret_cast<sha1_fn>(dlsym(h, "SHA1"));
    ASSERT_NE(ref, nullptr);
    // A fixed seed gives the same messages on every run; the message of length len is hashed in
    // chunks of 1 + len % 70 bytes, so chunk sizes from 1 to 70 meet many lengths.
    std::mt19937 gen(7);
    std::string msg;
    for (size_t len = 0; len < 300; len++) {
        unsigned char want[20];
        ref(reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), want);
        std::string got = digest_of(msg, 1 + len % 70);
        EXPECT_EQ(got, hex_bytes(want, 20)) << "length " << len;
        msg.push_back(char(gen()));
    }
}

} // namespace
