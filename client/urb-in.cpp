// Completions from a server back to the kernel.
//
// Placeholder body until the request path is built.
#include "client/urb.h"

void recv_urb(mvsrv_ctx *, uint32_t, const uint8_t *, size_t, mvsrv_server *) {}
