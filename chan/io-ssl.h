// TLS I/O method for fdchan (server role). All OpenSSL calls go through the
// run-time loader.
#pragma once

#include "chan/fdchan.h"
#include "runtime/libssl-wrapper.h"

enum {
    IO_SSL_STATE_ACCEPT = 0,
    IO_SSL_STATE_ESTABLISHED = 1,
    IO_SSL_STATE_SHUTDOWN = 2,
    IO_SSL_STATE_FAILED = 3,
};

struct io_ssl {
    SSL_CTX *ctx;
    SSL *ssl;
    long spare;
    int state;
    int write_wants_read; // a write-side step waits for the descriptor to be readable
    int read_wants_write; // a read-side step waits for the descriptor to be writable
    int close_pending;    // SSL error code of a close seen after data still to be delivered
};

void fdchan_io_ssl_init(void);
void fdchan_io_ssl_deinit(void);
io_ssl *fdchan_io_ssl_server_create(fdchan *ch);
int fdchan_io_ssl_server_set_cert(fdchan *ch, const char *server_cert, const char *server_key,
                                  io_ssl *io);
int fdchan_io_ssl_server_start(fdchan *ch, io_ssl *io);
int fdchan_io_ssl_server_shutdown(fdchan *ch, io_ssl *io);
// The I/O method (fdchan_io_fn); ctx is the io_ssl record.
int fdchan_io_ssl(fdchan *ch, int direction, iobuf *buf, void *ctx);
void fdchan_io_ssl_destroy(io_ssl *io);
