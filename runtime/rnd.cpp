// Random generator: a 1200-byte pool stirred with the SHA-1 compression
// function. Seeded from the kernel's random source; noise (clock text and
// fresh kernel bytes) is mixed in on every stir.
#include "runtime/rnd.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/byteorder.h"
#include "runtime/check.h"
#include "runtime/rnd-internal.h"
#include "runtime/sha1.h"

namespace {

// Kernel bytes XORed into a new pool; below this the generator refuses to
// start: its output guards passwords.
constexpr size_t kSeedBytes = 32;
// Kernel bytes that collect_noise mixes in on each stir; a failed or short read just adds fewer,
// and the stir still goes on.
constexpr size_t kNoiseBytes = 16;

std::atomic<rt::rnd_getrandom_fn> getrandom_hook{nullptr};
std::atomic<const char *> urandom_path{nullptr};

// Up to length bytes of the kernel's random device; the count read, or -1.
ssize_t read_urandom(void *buffer, size_t length)
{
    const char *path = urandom_path.load();
    if (!path) path = "/dev/urandom";
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // Only the device will do: a plain file in its place (a broken chroot or
    // container image) would hand out the same bytes on every start.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        close(fd);
        errno = EIO;
        return -1;
    }
    size_t got = 0;
    while (got < length) {
        ssize_t n = read(fd, static_cast<uint8_t *>(buffer) + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    int saved = errno;
    close(fd); // Linux closes the descriptor even when close reports EINTR.
    errno = saved;
    return got > 0 ? ssize_t(got) : -1;
}

// getrandom(), or the device where the call is missing (old kernel) or
// refused (a sandbox's system-call filter).
ssize_t kernel_random(void *buffer, size_t length)
{
    rt::rnd_getrandom_fn fn = getrandom_hook.load();
    if (!fn) fn = ::getrandom;
    auto *p = static_cast<uint8_t *>(buffer);
    size_t got = 0;
    while (got < length) {
        ssize_t n = fn(p + got, length - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    // Whatever getrandom() left unfilled is asked of the device, for example all 32 seed bytes
    // when the call fails with ENOSYS or EPERM; bytes from both sources add up.
    if (got < length) {
        ssize_t m = read_urandom(p + got, length - got);
        if (m > 0) got += size_t(m);
    }
    return got > 0 ? ssize_t(got) : -1;
}

std::atomic<rt::rnd_entropy_fn> entropy_source{nullptr};
std::atomic<unsigned long> stir_count{0};

size_t read_entropy(void *buffer, size_t length)
{
    rt::rnd_entropy_fn fn = entropy_source.load();
    // An installed test source replaces kernel_random entirely; -1 and 0 both count as no bytes
    // read.
    ssize_t n = fn ? fn(buffer, length) : kernel_random(buffer, length);
    return n > 0 ? size_t(n) : 0;
}

// ctime text of now: 25 characters with its newline.
size_t clock_text(char (&buf)[32])
{
    time_t now = time(nullptr);
    if (!ctime_r(&now, buf)) return 0;
    return strlen(buf);
}

void xor_pool(rnd *r, const uint8_t *data, size_t length)
{
    RT_CHECK(length <= RND_POOL_SIZE);
    for (size_t i = 0; i < length; i++) r->pool[i] ^= data[i];
}

void collect_noise(rnd *r)
{
    // Both pieces go into input_block; whatever does not complete a block is folded into
    // input_state by the compression rnd_stir does right after this call.
    char text[32];
    size_t n = clock_text(text);
    rnd_add_noise(r, text, n);
    uint8_t bytes[kNoiseBytes];
    size_t got = read_entropy(bytes, sizeof bytes);
    rnd_add_noise(r, bytes, got);
    explicit_bzero(bytes, sizeof bytes);
}

void load_words(uint32_t w[5], const uint8_t *p)
{
    for (int i = 0; i < 5; i++) w[i] = rt::get_be32(p + 4 * i);
}

void store_words(uint8_t *p, const uint32_t w[5])
{
    for (int i = 0; i < 5; i++) rt::put_be32(p + 4 * i, w[i]);
}

} // namespace

namespace rt {

void rnd_set_entropy_source(rnd_entropy_fn fn) { entropy_source.store(fn); }
void rnd_set_getrandom(rnd_getrandom_fn fn) { getrandom_hook.store(fn); }
void rnd_set_urandom_path(const char *path) { urandom_path.store(path); }
unsigned long rnd_stir_count() { return stir_count.load(); }

} // namespace rt

extern "C" void rnd_stir(struct rnd *r)
{
    RT_CHECK(r != nullptr);
    stir_count.fetch_add(1);
    collect_noise(r);
    // Compresses input_block at any fill, so fewer than 64 bytes of noise still reach input_state;
    // the bytes past input_fill go in with them.
    sha1_transform(r->input_state, r->input_block);
    r->input_fill = 0;

    uint32_t digest[5];
    std::memcpy(digest, r->input_state, sizeof digest);
    uint8_t block[64];
    // Two passes over the 60 slices of 20 bytes, last slice first: each slice is XORed into the
    // running digest, compressed with a block copied from the pool's first 64 bytes, and replaced
    // by the new digest, so every slice comes to depend on every other.
    for (int pass = 0; pass < 2; pass++) {
        // Copied once per pass, so pass one keys on the old first bytes and pass two on the bytes
        // pass one wrote there.
        std::memcpy(block, r->pool, sizeof block);
        for (int s = RND_POOL_SIZE / 20 - 1; s >= 0; s--) {
            uint8_t *slice = r->pool + 20 * s;
            uint32_t w[5];
            load_words(w, slice);
            for (int i = 0; i < 5; i++) digest[i] ^= w[i];
            sha1_transform(digest, block);
            store_words(slice, digest);
        }
    }
    // After pass two the digest equals slice 0; one more compression keeps input_state from
    // equalling those bytes.
    sha1_transform(digest, block);
    std::memcpy(r->input_state, digest, sizeof digest);
    explicit_bzero(block, sizeof block);
    explicit_bzero(digest, sizeof digest);
    // The first 20 bytes were written last; they are never handed out.
    r->position = 20;
}

extern "C" void rnd_add_noise(struct rnd *r, const void *data, size_t length)
{
    RT_CHECK(r != nullptr);
    if (length == 0) return;
    RT_CHECK(data != nullptr);
    const auto *p = static_cast<const uint8_t *>(data);
    // Example: input_fill 50 and 41 new bytes: 14 complete the block, which is compressed, and the
    // other 27 wait in input_block with input_fill 27.
    while (length >= size_t(64 - r->input_fill)) {
        size_t n = size_t(64 - r->input_fill);
        std::memcpy(r->input_block + r->input_fill, p, n);
        p += n;
        length -= n;
        sha1_transform(r->input_state, r->input_block);
        // Position moves past the 20 XORed bytes, wrapping from 1200 to 0, so rnd_get does not
        // hand them out.
        for (int i = 0; i < 20; i++) {
            if (r->position >= RND_POOL_SIZE) r->position = 0;
            r->pool[r->position++] ^= r->input_block[i];
        }
        if (r->position >= RND_POOL_SIZE) r->position = 0;
        r->input_fill = 0;
        // Position below 20 means the XOR wrapped into slice 0, so the pool is stirred and
        // position goes back to 20.
        if (r->position < 20) rnd_stir(r);
    }
    std::memcpy(r->input_block + r->input_fill, p, length);
    r->input_fill += int(length);
}

extern "C" struct rnd *rnd_create(void)
{
    auto *r = static_cast<rnd *>(std::calloc(1, sizeof(rnd)));
    if (!r) return nullptr;

    char text[32];
    size_t n = clock_text(text);
    xor_pool(r, reinterpret_cast<const uint8_t *>(text), n);

    uint8_t seed[kSeedBytes];
    size_t got = read_entropy(seed, sizeof seed);
    // Fewer than kSeedBytes fails the create with EIO, even when some bytes did arrive.
    if (got < sizeof seed) {
        // Never run on the clock alone.
        explicit_bzero(seed, sizeof seed);
        std::free(r);
        errno = EIO;
        return nullptr;
    }
    xor_pool(r, seed, got);
    explicit_bzero(seed, sizeof seed);
    rnd_stir(r);
    return r;
}

extern "C" void rnd_destroy(struct rnd *r)
{
    if (!r) return;
    explicit_bzero(r, sizeof *r);
    std::free(r);
}

extern "C" int rnd_get(struct rnd *r, void *buffer, size_t length)
{
    RT_CHECK(r != nullptr);
    if (!buffer || length == 0) return 0;
    auto *out = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        // Example: position 1190 and 30 bytes asked: 10 come from 1190 to 1199, a stir sets
        // position 20, and 20 more come from 20 to 39, leaving position 40.
        if (r->position >= RND_POOL_SIZE) rnd_stir(r);
        size_t n = size_t(RND_POOL_SIZE - r->position);
        if (n > length) n = length;
        std::memcpy(out, r->pool + r->position, n);
        r->position += int(n);
        out += n;
        length -= n;
    }
    return 0;
}

extern "C" int rnd_peek_pool(struct rnd *r, const uint8_t **out, size_t *count)
{
    RT_CHECK(r != nullptr && out != nullptr && count != nullptr);
    // After the stir the view is 1180 bytes from position 20; the pointer is into r's pool, and
    // the next stir rewrites what it shows.
    rnd_stir(r);
    *out = r->pool + r->position;
    *count = size_t(RND_POOL_SIZE - r->position);
    return 0;
}

extern "C" void rnd_seed_pool(struct rnd *r, const void *data, size_t length)
{
    RT_CHECK(r != nullptr);
    RT_CHECK(data != nullptr || length == 0);
    const auto *p = static_cast<const uint8_t *>(data);
    // Example: 2500 bytes go in as 1200, 1200 and 100, each XORed at the pool's start and followed
    // by a stir, then one more stir: four in all; zero bytes gives one stir.
    while (length > 0) {
        size_t n = length < size_t(RND_POOL_SIZE) ? length : size_t(RND_POOL_SIZE);
        xor_pool(r, p, n);
        p += n;
        length -= n;
        rnd_stir(r);
    }
    rnd_stir(r);
}

extern "C" int rnd_bytes(void *buffer, size_t length)
{
    rnd *r = rnd_create();
    // rnd_create leaves ENOMEM from a failed calloc, or EIO from a short seed.
    if (!r) return errno == ENOMEM ? -ENOMEM : -EIO;
    rnd_get(r, buffer, length);
    rnd_destroy(r);
    return 0;
}
