// Calling-in servers on the daemon link: pre-handshake, callback-password
// check, confirmation and the allow/deny answer.
//
// Placeholder bodies until the callback listener is built: a calling-in
// record fails at once.
#include "client/net.h"

#include "client/server.h"

int recv_prehandshake(mvsrv_server *, size_t *consumed)
{
    *consumed = 0;
    return MVSRV_ERR_FAILED;
}

int recv_cb_auth(mvsrv_server *, size_t *consumed)
{
    *consumed = 0;
    return MVSRV_ERR_FAILED;
}

int mvsrv_net_cb_confirm(mvsrv_server *)
{
    return MVSRV_ERR_FAILED;
}

int mvsrv_net_send_cb_allowed(mvsrv_server *, int)
{
    return 1;
}
