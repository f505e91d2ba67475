// SHA-1 (FIPS 180-1) and the password challenge answer built on it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SHA1_DIGEST_WORDS = 5, SHA1_BLOCK_SIZE = 64, CHALLENGE_SIZE = 20 };

struct sha1_ctx {
    uint32_t state[5];  // H0..H4
    uint32_t count_lo;  // message length in bits, low half
    uint32_t count_hi;  // high half
    uint8_t block[64];
};

void sha1_init(struct sha1_ctx *ctx);
void sha1_process(struct sha1_ctx *ctx, const void *data, size_t length);
// Finishes the message, writes H0..H4 as host-order words, zeroes ctx.
void sha1_final(struct sha1_ctx *ctx, uint32_t out[5]);
// The compression function on one 64-byte block (words read big-endian).
void sha1_transform(uint32_t state[5], const uint8_t block[64]);

// Answer to a password challenge: SHA-1 over the 20 challenge bytes followed
// by the secret's bytes, as the five state words each little-endian.
void sha1_challenge_answer(const uint8_t challenge[20], const char *secret,
                           size_t secret_length, uint8_t answer[20]);
// 1 when answer is the right answer for challenge and secret, else 0.
// Compares all 20 bytes in constant time.
int sha1_challenge_check(const uint8_t challenge[20], const char *secret,
                         size_t secret_length, const uint8_t answer[20]);

#ifdef __cplusplus
}
#endif
