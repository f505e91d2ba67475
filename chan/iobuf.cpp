#include "chan/iobuf.h"

#include <cstdlib>
#include <climits>
#include <cstring>

#include "runtime/check.h"

iobuf *iobuf_create(void)
{
    auto *b = static_cast<iobuf *>(calloc(1, sizeof(iobuf)));
    if (!b)
        return nullptr;
    if (pthread_mutexattr_init(&b->mutex_attr) != 0) {
        free(b);
        return nullptr;
    }
    if (pthread_mutexattr_settype(&b->mutex_attr, PTHREAD_MUTEX_ERRORCHECK) != 0 ||
        pthread_mutex_init(&b->mutex, &b->mutex_attr) != 0) {
        pthread_mutexattr_destroy(&b->mutex_attr);
        free(b);
        return nullptr;
    }
    return b;
}

void iobuf_destroy(iobuf *b)
{
    if (!b)
        return;
    pthread_mutex_destroy(&b->mutex);
    pthread_mutexattr_destroy(&b->mutex_attr);
    free(b->data);
    free(b);
}

size_t iobuf_size(const iobuf *b)
{
    RT_CHECK(b != nullptr);
    return size_t(b->end - b->begin);
}

size_t iobuf_capacity(const iobuf *b)
{
    RT_CHECK(b != nullptr);
    return b->size;
}

size_t iobuf_available(const iobuf *b)
{
    RT_CHECK(b != nullptr);
    return b->size - size_t(b->end - b->data);
}

uint8_t *iobuf_rptr(iobuf *b)
{
    RT_CHECK(b != nullptr);
    return b->begin;
}

uint8_t *iobuf_wptr(iobuf *b)
{
    RT_CHECK(b != nullptr);
    return b->end;
}

int iobuf_expand(iobuf *b, size_t n)
{
    RT_CHECK(b != nullptr);
    if (iobuf_available(b) >= n)
        return 0;
    const size_t unread = size_t(b->end - b->begin);
    uint8_t *block = b->data;
    if (b->size - unread < n) {
        if (n > SIZE_MAX - unread - 255)
            return -1;
        const size_t new_size = (n + unread + 255) & ~size_t(255);
        block = static_cast<uint8_t *>(malloc(new_size));
        if (!block)
            return -1;
        if (unread)
            memcpy(block, b->begin, unread);
        free(b->data);
        b->data = block;
        b->size = new_size;
    } else if (b->begin != b->data && unread) {
        memmove(b->data, b->begin, unread);
    }
    b->begin = b->data;
    b->end = b->data + unread;
    return 0;
}

ssize_t iobuf_write(iobuf *b, const void *src, size_t n)
{
    RT_CHECK(b != nullptr);
    if (n > size_t(SSIZE_MAX) || iobuf_expand(b, n) != 0)
        return -1;
    if (n)
        memcpy(b->end, src, n);
    b->end += n;
    return ssize_t(n);
}

size_t iobuf_read(iobuf *b, void *dst, size_t n)
{
    RT_CHECK(b != nullptr);
    const size_t count = n < iobuf_size(b) ? n : iobuf_size(b);
    if (count)
        memcpy(dst, b->begin, count);
    b->begin += count;
    return count;
}

void iobuf_mark_read(iobuf *b, size_t size)
{
    RT_CHECK(b != nullptr);
    RT_CHECK(size_t(b->end - b->begin) >= size);
    b->begin += size;
}

void iobuf_mark_written(iobuf *b, size_t size)
{
    RT_CHECK(b != nullptr);
    RT_CHECK(size_t(b->end - b->data) + size <= b->size);
    b->end += size;
}

void iobuf_clear(iobuf *b)
{
    RT_CHECK(b != nullptr);
    b->begin = b->data;
    b->end = b->data;
}

int iobuf_lock(iobuf *b)
{
    RT_CHECK(b != nullptr);
    return pthread_mutex_lock(&b->mutex) == 0 ? 0 : -1;
}

int iobuf_unlock(iobuf *b)
{
    RT_CHECK(b != nullptr);
    return pthread_mutex_unlock(&b->mutex) == 0 ? 0 : -1;
}
