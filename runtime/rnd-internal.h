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

// Number of stirs done by this process (to observe the pool's schedule).
unsigned long rnd_stir_count();

} // namespace rt
