/*
 * Counts device notifications for the tests and stands in for opening callback connections.
 * ui_notify adds one to the counter for its event kind and ignores other kinds, ui_stub_get
 * returns one snapshot of all three, and ui_stub_reset zeroes them between tests.
 */
#include "devlayer_ui_stub.h"

#include <atomic>

#include "server/net-cbc.h"
#include "server/srvglobals.h"
#include "server/ui.h"

namespace {
std::atomic<unsigned> added, removed, state;
}

void ui_notify(ui_conn *, int event, devmgr_entry *)
{
    if (event == UI_EVENT_DEVICE_ADDED)
        added++;
    else if (event == UI_EVENT_DEVICE_REMOVED)
        removed++;
    else if (event == UI_EVENT_DEVICE_STATE)
        state++;
}

void ui_notify_cbc(ui_conn *, int, uint32_t) {}

ui_stub_counts ui_stub_get(void)
{
    return {added.load(), removed.load(), state.load()};
}

void ui_stub_reset(void)
{
    added = 0;
    removed = 0;
    state = 0;
}

// Stored callback connections are accepted, logged and not called.
int net_cbc_alloc_client_with_prot_id(int32_t prot_id, const char *host, uint16_t port,
                                      const char *, uint32_t *id)
{
    // Reports success without opening anything; id is only read, never set, and a null id is
    // logged as 0.
    log_info(&logger, "callback connection %u (%d) to %s:%u kept", id ? *id : 0u, prot_id, host,
             unsigned(port));
    return 0;
}
