// Device reports, connect replies, releases and feature echoes from a server.
//
// Placeholder bodies until the device records are built.
#include "client/dev.h"

int recv_device_info(mvsrv_server *, mvsrv_dev_info *info)
{
    mvsrv_dev_info_deinit(info);
    return 0;
}

int recv_device_connect_reply(mvsrv_server *, const uint8_t *, size_t)
{
    return 0;
}

int recv_device_disconnect(mvsrv_server *, const uint8_t *, size_t)
{
    return 0;
}

int recv_device_features(mvsrv_server *, const uint8_t *, size_t)
{
    return 0;
}
