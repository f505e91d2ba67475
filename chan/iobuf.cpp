/*
 * A growable byte buffer: one malloc'd block (data, size) holds a readable window from begin to
 * end, writes append at end and reads advance begin. iobuf_expand makes tail room by moving the
 * unread bytes to the front or into a larger block, so pointers from iobuf_rptr and iobuf_wptr are
 * stale after any call that may expand. iobuf_release hands the block away and iobuf_swap
 * exchanges blocks without copying. Only iobuf_lock and iobuf_unlock take the error-checking
 * mutex.
 */
#include "chan/iobuf.h"

#include <cstdlib>
#include <utility>
#include <climits>
#include <cstdint>
#include <cstddef>
#include <cstring>

#include "runtime/check.h"

iobuf *iobuf_create(void)
{
    auto *iobuf = static_cast<struct iobuf *>(calloc(1, sizeof(struct iobuf)));
    if (!iobuf)
        return nullptr;
    // Each failure undoes what was set up before it, so a NULL return leaks nothing.
    if (pthread_mutexattr_init(&iobuf->mutex_attr) != 0) {
        free(iobuf);
        return nullptr;
    }
    if (pthread_mutexattr_settype(&iobuf->mutex_attr, PTHREAD_MUTEX_ERRORCHECK) != 0 ||
        pthread_mutex_init(&iobuf->mutex, &iobuf->mutex_attr) != 0) {
        pthread_mutexattr_destroy(&iobuf->mutex_attr);
        free(iobuf);
        return nullptr;
    }
    return iobuf;
}

void iobuf_destroy(iobuf *iobuf)
{
    if (!iobuf)
        return;
    pthread_mutex_destroy(&iobuf->mutex);
    pthread_mutexattr_destroy(&iobuf->mutex_attr);
    free(iobuf->data);
    free(iobuf);
}

size_t iobuf_size(const iobuf *iobuf)
{
    RT_CHECK(iobuf != NULL);
    return size_t(iobuf->end - iobuf->begin);
}

size_t iobuf_capacity(const iobuf *iobuf)
{
    RT_CHECK(iobuf != NULL);
    return iobuf->size;
}

size_t iobuf_available(const iobuf *iobuf)
{
    RT_CHECK(iobuf != NULL);
    // Counts only the room after end; bytes already consumed before begin are reclaimed only by
    // iobuf_expand.
    return iobuf->size - size_t(iobuf->end - iobuf->data);
}

uint8_t *iobuf_rptr(iobuf *iobuf)
{
    RT_CHECK(iobuf != NULL);
    return iobuf->begin;
}

uint8_t *iobuf_wptr(iobuf *iobuf)
{
    RT_CHECK(iobuf != NULL);
    return iobuf->end;
}

int iobuf_expand(iobuf *iobuf, size_t n)
{
    RT_CHECK(iobuf != NULL);
    if (iobuf_available(iobuf) >= n)
        return 0;
    const size_t unread = size_t(iobuf->end - iobuf->begin);
    // Rejects sizes whose sum with the unread bytes, after doubling and rounding, could overflow
    // size_t.
    if (n > SIZE_MAX / 2 - unread - 255)
        return -1;
    const size_t need = unread + n;
    if (need <= iobuf->size && unread <= iobuf->size / 2) {
        // Enough room once the unread bytes move to the front, and they are
        // at most half the block: moving them frees at least as much as it
        // costs.
        if (unread)
            memmove(iobuf->data, iobuf->begin, unread);
    } else {
        // Doubles, but at least to need, then rounds up to 256: a fresh buffer (size 0) asked for
        // 100 bytes gets a 256-byte block.
        size_t new_size = iobuf->size * 2;
        if (new_size < need)
            new_size = need;
        new_size = (new_size + 255) & ~size_t(255);
        auto *block = static_cast<uint8_t *>(malloc(new_size));
        if (!block)
            return -1;
        if (unread)
            memcpy(block, iobuf->begin, unread);
        free(iobuf->data);
        iobuf->data = block;
        iobuf->size = new_size;
    }
    // Both branches leave the unread bytes at the front of the block.
    iobuf->begin = iobuf->data;
    iobuf->end = iobuf->data + unread;
    return 0;
}

ssize_t iobuf_write(iobuf *iobuf, const void *src, size_t n)
{
    RT_CHECK(iobuf != NULL);
    // The cap keeps the count representable in the ssize_t return.
    if (n > size_t(SSIZE_MAX) || iobuf_expand(iobuf, n) != 0)
        return -1;
    if (n)
        memcpy(iobuf->end, src, n);
    iobuf->end += n;
    return ssize_t(n);
}

size_t iobuf_read(iobuf *iobuf, void *dst, size_t n)
{
    RT_CHECK(iobuf != NULL);
    // Short read when fewer bytes are buffered; the return says how many were copied.
    const size_t count = n < iobuf_size(iobuf) ? n : iobuf_size(iobuf);
    if (count)
        memcpy(dst, iobuf->begin, count);
    iobuf->begin += count;
    return count;
}

void iobuf_mark_read(iobuf *iobuf, size_t n)
{
    RT_CHECK(iobuf != NULL);
    RT_CHECK(n <= size_t(PTRDIFF_MAX));
    const ptrdiff_t size = ptrdiff_t(n);
    RT_CHECK(iobuf->end - iobuf->begin >= size);
    iobuf->begin += size;
}

void iobuf_mark_written(iobuf *iobuf, size_t size)
{
    RT_CHECK(iobuf != NULL);
    RT_CHECK(size <= iobuf->size); // no wrap-around below
    // Callers write at iobuf_wptr after iobuf_expand, then commit the count here; it may not pass
    // the block's end.
    RT_CHECK(iobuf->end - iobuf->data + size <= iobuf->size);
    iobuf->end += size;
}

void iobuf_clear(iobuf *iobuf)
{
    RT_CHECK(iobuf != NULL);
    iobuf->begin = iobuf->data;
    iobuf->end = iobuf->data;
}

uint8_t *iobuf_release(iobuf *iobuf, size_t *capacity)
{
    RT_CHECK(iobuf != NULL);
    uint8_t *block = iobuf->data;
    if (capacity)
        *capacity = iobuf->size;
    // Leaves a valid empty buffer with no block; the next expand allocates a fresh one.
    iobuf->data = iobuf->begin = iobuf->end = nullptr;
    iobuf->size = 0;
    return block;
}

void iobuf_swap(iobuf *a, iobuf *b)
{
    RT_CHECK(a != NULL && b != NULL);
    std::swap(a->data, b->data);
    std::swap(a->size, b->size);
    std::swap(a->begin, b->begin);
    std::swap(a->end, b->end);
}

int iobuf_lock(iobuf *iobuf)
{
    RT_CHECK(iobuf != NULL);
    return pthread_mutex_lock(&iobuf->mutex) == 0 ? 0 : -1;
}

int iobuf_unlock(iobuf *iobuf)
{
    RT_CHECK(iobuf != NULL);
    return pthread_mutex_unlock(&iobuf->mutex) == 0 ? 0 : -1;
}
