// SHA-1 as in FIPS 180-1.
#include "runtime/sha1.h"

#include <cstring>

#include "runtime/byteorder.h"
#include "runtime/check.h"

namespace {

// Counts must lie between 1 and 31; only 1, 5 and 30 are used here.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

} // namespace

extern "C" void sha1_transform(uint32_t state[5], const uint8_t block[64])
{
    uint32_t w[80];
    // Message schedule: 16 big-endian words from the block, expanded to 80, each later word being
    // the one-bit rotation of four earlier words XORed together.
    for (int i = 0; i < 16; i++) w[i] = rt::get_be32(block + 4 * i);
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    auto round = [&](uint32_t f, uint32_t k, uint32_t wi) {
        uint32_t t = rol(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    };
    // The standard's four 20-round stages, using the choose, parity, majority and parity
    // functions, each with its own constant.
    for (int i = 0; i < 20; i++) round((b & c) | (~b & d), 0x5A827999, w[i]);
    for (int i = 20; i < 40; i++) round(b ^ c ^ d, 0x6ED9EBA1, w[i]);
    for (int i = 40; i < 60; i++) round((b & c) | (b & d) | (c & d), 0x8F1BBCDC, w[i]);
    for (int i = 60; i < 80; i++) round(b ^ c ^ d, 0xCA62C1D6, w[i]);
    // Feed-forward: the working variables are added back into the chaining state, as the
    // compression function requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

extern "C" void sha1_init(struct sha1_ctx *ctx)
{
    RT_CHECK(ctx != nullptr);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xC3D2E1F0;
    ctx->count_lo = 0;
    ctx->count_hi = 0;
    std::memset(ctx->block, 0, sizeof ctx->block);
}

extern "C" void sha1_process(struct sha1_ctx *ctx, const void *data, size_t length)
{
    RT_CHECK(ctx != nullptr);
    if (length == 0) return;
    RT_CHECK(data != nullptr);
    const auto *p = static_cast<const uint8_t *>(data);

    // The bit count gives the bytes waiting in block: after 100 bytes count_lo is 800, 800 >> 3 =
    // 100, and 100 & 63 = 36 bytes are buffered.
    size_t used = (ctx->count_lo >> 3) & 63;
    // Updated before any copying; the 64-bit sum carries from count_lo into count_hi.
    uint64_t bits = (uint64_t(ctx->count_hi) << 32 | ctx->count_lo) + uint64_t(length) * 8;
    ctx->count_lo = uint32_t(bits);
    ctx->count_hi = uint32_t(bits >> 32);

    // Example: with 36 bytes waiting and 40 more arriving, 28 fill the block, which is compressed,
    // and the remaining 12 are kept in block.
    if (used != 0) {
        size_t take = 64 - used;
        if (take > length) take = length;
        std::memcpy(ctx->block + used, p, take);
        used += take;
        p += take;
        length -= take;
        if (used < 64) return;
        sha1_transform(ctx->state, ctx->block);
    }
    // Whole blocks are compressed straight from the caller's data, without being copied into
    // block.
    while (length >= 64) {
        sha1_transform(ctx->state, p);
        p += 64;
        length -= 64;
    }
    if (length != 0) std::memcpy(ctx->block, p, length);
}

extern "C" void sha1_final(struct sha1_ctx *ctx, uint32_t out[5])
{
    RT_CHECK(ctx != nullptr && out != nullptr);
    // The length is taken before padding, because the padding passes through sha1_process and
    // raises the count.
    uint8_t length_be[8];
    rt::put_be32(length_be, ctx->count_hi);
    rt::put_be32(length_be + 4, ctx->count_lo);

    static const uint8_t pad[64] = {0x80};
    size_t used = (ctx->count_lo >> 3) & 63;
    // Padding (0x80, then zeros) brings used plus 8 length bytes to a multiple of 64: used 20
    // gives 36 bytes of padding, and used 60 gives 60, ending at 120 and then 128.
    size_t pad_len = used < 56 ? 56 - used : 120 - used;
    sha1_process(ctx, pad, pad_len);
    sha1_process(ctx, length_be, 8);

    for (int i = 0; i < 5; i++) out[i] = ctx->state[i];
    // Volatile stores so the wipe of key material is not optimised away.
    volatile uint8_t *z = reinterpret_cast<volatile uint8_t *>(ctx);
    for (size_t i = 0; i < sizeof *ctx; i++) z[i] = 0;
}

extern "C" void sha1_challenge_answer(const uint8_t challenge[20], const char *secret,
                                      size_t secret_length, uint8_t answer[20])
{
    RT_CHECK(challenge != nullptr && answer != nullptr);
    RT_CHECK(secret != nullptr || secret_length == 0);
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_process(&ctx, challenge, CHALLENGE_SIZE);
    sha1_process(&ctx, secret, secret_length);
    uint32_t words[5];
    sha1_final(&ctx, words);
    // The words are stored little-endian, not in SHA-1's usual big-endian digest byte order.
    for (int i = 0; i < 5; i++) rt::put_le32(answer + 4 * i, words[i]);
}

extern "C" int sha1_challenge_check(const uint8_t challenge[20], const char *secret,
                                    size_t secret_length, const uint8_t answer[20])
{
    RT_CHECK(answer != nullptr);
    uint8_t expected[20];
    sha1_challenge_answer(challenge, secret, secret_length, expected);
    uint8_t diff = 0;
    // ORs every byte difference with no early exit, so the time taken does not depend on where the
    // answers first differ.
    for (int i = 0; i < 20; i++) diff |= uint8_t(expected[i] ^ answer[i]);
    return diff == 0;
}
