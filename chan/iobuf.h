// iobuf: growable byte queue. Data is appended at the end and consumed from
// the beginning. When the free tail is too short, the unread bytes move to
// the front only if they fill at most half of the block; otherwise the block
// grows geometrically. Either way each byte is moved a bounded number of
// times on average, so filling or draining a buffer costs time linear in the
// bytes that pass through it.
#pragma once

#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct iobuf {
    uint8_t *data;
    size_t size;
    uint8_t *begin;
    uint8_t *end;
    pthread_mutex_t mutex;
    pthread_mutexattr_t mutex_attr;
};

iobuf *iobuf_create(void);
void iobuf_destroy(iobuf *b);
size_t iobuf_size(const iobuf *b);      // unread bytes
size_t iobuf_capacity(const iobuf *b);  // allocated block size
size_t iobuf_available(const iobuf *b); // free tail
uint8_t *iobuf_rptr(iobuf *b);
uint8_t *iobuf_wptr(iobuf *b);
// Guarantees at least n bytes of free tail. 0, or -1 (buffer unchanged).
int iobuf_expand(iobuf *b, size_t n);
// Appends n bytes. n, or -1 (buffer unchanged).
ssize_t iobuf_write(iobuf *b, const void *src, size_t n);
// Copies up to n unread bytes out and consumes them; returns the count.
size_t iobuf_read(iobuf *b, void *dst, size_t n);
void iobuf_mark_read(iobuf *b, size_t n);
void iobuf_mark_written(iobuf *b, size_t n);
void iobuf_clear(iobuf *b);
// Hands the block over to the caller, who frees it with free(), and leaves
// the buffer empty and without a block (the next write allocates one).
// NULL when there is no block; *capacity gets its size.
uint8_t *iobuf_release(iobuf *b, size_t *capacity);
// Exchanges the contents (blocks and unread bytes) of two buffers.
void iobuf_swap(iobuf *a, iobuf *b);
int iobuf_lock(iobuf *b);
int iobuf_unlock(iobuf *b);
