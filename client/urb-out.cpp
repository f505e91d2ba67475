// Requests from the kernel to a server.
//
// Placeholder body until the request path is built.
#include "client/urb.h"

int mvsrv_net_submit_urb(mvsrv_device *, const uint8_t *, size_t)
{
    return 0;
}
