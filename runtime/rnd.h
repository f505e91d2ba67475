// Random generator: a 1200-byte pool seeded from the kernel's random source
// and the clock, stirred with the SHA-1 compression function.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { RND_POOL_SIZE = 1200 };

struct rnd {
    uint8_t pool[RND_POOL_SIZE];
    int position;            // next pool byte to hand out (0..1200)
    uint32_t input_state[5]; // SHA-1 state of the collected noise
    uint8_t input_block[64]; // noise for the next compression
    int input_fill;          // bytes in input_block (0..63)
};

// NULL when memory runs out or no kernel randomness can be read.
struct rnd *rnd_create(void);
void rnd_destroy(struct rnd *rnd);
// Fills buffer with the next pool bytes, stirring when the pool is used up.
// Returns 0; a NULL buffer or zero length does nothing.
int rnd_get(struct rnd *rnd, void *buffer, size_t length);
void rnd_add_noise(struct rnd *rnd, const void *data, size_t length);
// Stirs and returns where the unread part of the pool starts and its length.
int rnd_peek_pool(struct rnd *rnd, const uint8_t **out, size_t *count);
// XORs data into the pool in 1200-byte chunks, stirring after each chunk and
// once more at the end.
void rnd_seed_pool(struct rnd *rnd, const void *data, size_t length);
void rnd_stir(struct rnd *rnd);

// One-shot convenience: a fresh generator fills buffer and is destroyed.
// 0, or -ENOMEM / -EIO when the generator cannot be created.
int rnd_bytes(void *buffer, size_t length);

#ifdef __cplusplus
}
#endif
