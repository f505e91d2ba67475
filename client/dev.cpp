// Device records of a server: the table, look-ups, states and statuses,
// connect and release requests, auto-connect rules.
//
// Placeholder bodies until the device records are built: the server records
// and the link can be built and tested against them.
#include "client/dev.h"

#include <cstdlib>
#include <cstring>

#include "client/server.h"

int mvsrv_dev_pkt2info(const uint8_t *, size_t, mvsrv_dev_info *info)
{
    std::memset(info, 0, sizeof *info);
    return 0;
}

void mvsrv_dev_info_deinit(mvsrv_dev_info *info)
{
    std::free(info->classes);
    std::free(info->serial);
    std::free(info->name);
    info->classes = nullptr;
    info->serial = info->name = nullptr;
}

void mvsrv_dev_info_replace(mvsrv_dev_info *info, mvsrv_dev_info *fresh)
{
    mvsrv_dev_info_deinit(info);
    *info = *fresh;
}

int mvsrv_device_alloc(mvsrv_server *, mvsrv_dev_info *, uint32_t, uint32_t *)
{
    return 1;
}

void mvsrv_device_free(mvsrv_server *, uint32_t) {}

void mvsrv_device_freeall(mvsrv_server *server)
{
    server->devices_count = 0;
    server->list_complete = 0;
}

mvsrv_device *mvsrv_device_get(mvsrv_server *, uint32_t)
{
    return nullptr;
}

mvsrv_device *mvsrv_device_get_by_port(mvsrv_ctx *, uint32_t)
{
    return nullptr;
}

uint32_t mvsrv_device_get_status(const mvsrv_device *)
{
    return MQUI_DEVSTATUS_AVAILABLE;
}

uint32_t mvsrv_device_connect(mvsrv_device *)
{
    return MQUI_STATUS_FAILED;
}

uint32_t mvsrv_device_disconnect(mvsrv_server *, uint32_t)
{
    return MQUI_STATUS_NOT_FOUND;
}

void mvsrv_device_unplug(mvsrv_device *) {}
