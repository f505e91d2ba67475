// The discovery listener: the servers heard on the discovery port.
#pragma once

struct mvsrv_ctx;

#define MVSRV_DISCOVERY_PORT 33001
#define MVSRV_DISCOVERY_SIZE 16

// Opens the discovery socket; failures are logged and leave discovery off.
void mvsrv_dscv_create(mvsrv_ctx *ctx);
void mvsrv_dscv_close(mvsrv_ctx *ctx);
