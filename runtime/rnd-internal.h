// Test hooks of the random generator. Production code never calls these.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace rt {

// Reads up to length bytes of kernel randomness; returns the count read or
// -1 with errno set.
using rnd_entropy_fn = ssize_t (*)(void *buffer, size_t length);

// Replaces the kernel random source (nullptr restores the real one).
void rnd_set_entropy_source(rnd_entropy_fn fn);

// Replaces the getrandom() call used by the real source (nullptr restores
// it), and the path of the random device it falls back to (nullptr restores
// "/dev/urandom").
using rnd_getrandom_fn = ssize_t (*)(void *buffer, size_t length, unsigned int flags);
void rnd_set_getrandom(rnd_getrandom_fn fn);
void rnd_set_urandom_path(const char *path);

// Number of stirs done by this process (to observe the pool's schedule).
unsigned long rnd_stir_count();

} // namespace rt
