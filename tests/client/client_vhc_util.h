// Helpers of the client tests that run in-process under vhcemu: the
// stand-in's control socket, and a bare context with an event base and a
// logger that collects its lines.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <event2/event.h>

#include "client/mvsrv.h"
#include "testbed/testbed.h"

namespace client_vhc {

inline int collect(int, const char *line, void *value)
{
    *static_cast<std::string *>(value) += line;
    return 0;
}

// vhcemu's control socket (named by $VHCEMU_CONTROL).
inline testbed::EmuControl &control()
{
    static testbed::EmuControl ctl(getenv("VHCEMU_CONTROL") ? getenv("VHCEMU_CONTROL") : "");
    return ctl;
}

// A zeroed context with an event base and a debug logger writing into *log;
// the kernel link closed.
inline void init_ctx(mvsrv_ctx *ctx, std::string *log, const char *format)
{
    memset(ctx, 0, sizeof *ctx);
    ctx->hcd_fd = -1;
    ctx->base = event_base_new();
    log_init(&ctx->logger);
    log_set_format(&ctx->logger, format);
    log_set_writer(&ctx->logger, collect, log);
    log_set_level(&ctx->logger, LOG_LEVEL_DEBUG);
}

} // namespace client_vhc
