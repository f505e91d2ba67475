// client-cli: runs one command against the client daemon and exits. The
// "show" listing and the connection states of server connect go to standard
// output, every other message to standard error. The exit status is 0 only
// when the command succeeded; an export that left out entries the file
// cannot carry ends with MQCLI_EXIT_LEFT_OUT.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <event2/event.h>

#include "client-ui/cli-args.h"
#include "client-ui/cli-print.h"
#include "client-ui/mqui-list.h"
#include "client-ui/mqui.h"
#include "runtime/text-escape.h"

namespace {

// The run's state. main hands &cli to the library as the user pointer, but on_event ignores that
// pointer and every handler reaches this record directly.
cli_state cli;
// Set only by a successful getid reply. Until then, notifications are ignored because no server id
// exists to compare them with.
bool server_known;   // the server id has been learned
bool connect_asked;  // device connect: the daemon took the request tagged connect_tag
// Tag of the accepted device connect response. A verdict carrying any other tag belongs to another
// request and is ignored.
uint32_t connect_tag;
// Once set, later callback requests get no prompt and no answer.
bool cb_answered;    // callback wait_request: the first request was answered

// Setting done stops main's loop and makes on_event drop every later event. `status` becomes the
// process exit code.
void finish(int status)
{
    cli.status = status;
    cli.done = 1;
}

void fail(const char *message)
{
    std::fputs(message, stderr);
    finish(1);
}

// A request the library could not queue ends the run.
bool sent(int rc)
{
    if (rc == 0)
        return true;
    fail("communication error\n");
    return false;
}

// Reads the 32-bit word at `index` of the attachment in host byte order, or 0 when the attachment
// is too short; index 1 needs at least 8 bytes. In the replies below, word 0 is the server id and
// word 1 the device id.
uint32_t att_u32(const mqusbsrv_ui_response *r, size_t index = 0)
{
    uint32_t v = 0;
    if (r->attachment_size >= 4 * (index + 1))
        std::memcpy(&v, static_cast<const uint8_t *>(mqusbsrv_ui_resp_attachment(r)) + 4 * index, 4);
    return v;
}

// Same rule for the body: a getid reply carries the server id as word 0, and a device or
// discovered list carries one id per word.
uint32_t body_u32(const mqusbsrv_ui_response *r, size_t index = 0)
{
    uint32_t v = 0;
    if (r->body_size >= 4 * (index + 1))
        std::memcpy(&v, r->body() + 4 * index, 4);
    return v;
}

const char *verb(uint32_t command)
{
    // Only the two connect commands read "connect"; every other command reads "disconnect".
    // Messages build "connected already" or "disconnecting" from it.
    return command == MQUI_CMD_DEVICE_CONNECT || command == MQUI_CMD_PORT_CONNECT ? "connect" : "disconnect";
}

// ---- first requests ------------------------------------------------------------

void send_first_requests()
{
    // Runs once the control connection is up and sends only the command's opening request. Every
    // later step is chosen by the reply handlers below.
    mqusbsrv_ui_handle *h = cli.handle;
    switch (cli.command) {
    case MQCLI_SHOW:
        // Show counters start at zero because the completion check compares them as replies
        // arrive.
        cli.servers_expected = cli.device_lists_received = cli.servers_complete = 0;
        cli.device_ids_expected = cli.device_infos_received = 0;
        cli.discovered_expected = cli.discovered_received = cli.discovered_complete = 0;
        // The && stops after the first request that fails to queue; sent has already ended the run
        // by then.
        sent(mqusbsrv_ui_server_list(h)) && sent(mqusbsrv_ui_discovered_server_list(h));
        break;
    case MQCLI_SERVER:
        if (cli.sub == MQCLI_SUB_ADD) {
            // Zero-filled, so the password bytes stay zero when no password was given.
            server_prop p = {};
            std::memcpy(p.host, cli.host, sizeof p.host);
            p.port = cli.port;
            p.auto_connect = uint8_t(cli.auto_flag);
            p.password_flag = uint8_t(cli.password_flag);
            if (cli.password_flag)
                std::memcpy(p.password, cli.password, sizeof p.password);
            const int rc = mqusbsrv_ui_server_add(h, &p);
            // The stack copy holding the password is wiped right after the call, before its result
            // is examined.
            std::memset(&p, 0, sizeof p);
            sent(rc);
        } else if (cli.sub == MQCLI_SUB_CONNECT) {
            // Notifications are switched on before the id lookup because server connect learns its
            // outcome from server state-change notifications.
            sent(mqusbsrv_ui_set_notification(h, 1)) && sent(mqusbsrv_ui_server_getid(h, cli.host, cli.port));
        } else {
            sent(mqusbsrv_ui_server_getid(h, cli.host, cli.port));
        }
        break;
    case MQCLI_DEVICE:
        // Device commands end on verdict, state-change or removal notifications, so notifications
        // are switched on before the id lookup.
        sent(mqusbsrv_ui_set_notification(h, 1)) && sent(mqusbsrv_ui_server_getid(h, cli.host, cli.port));
        break;
    case MQCLI_PORT:
        sent(mqusbsrv_ui_server_getid(h, cli.host, cli.port));
        break;
    case MQCLI_IMPORT:
        sent(mqusbsrv_ui_config_import(h, cli.path));
        break;
    case MQCLI_EXPORT:
        sent(mqusbsrv_ui_config_export(h, cli.path));
        break;
    case MQCLI_PING:
        sent(mqusbsrv_ui_set_ping(h, cli.ping_timeout, cli.ping_interval));
        break;
    case MQCLI_CALLBACK:
        if (cli.sub == MQCLI_SUB_ENABLE) {
            cb_settings cb = {};
            cb.ipv4 = cli.cb_ipv4;
            cb.port = cli.cb_port;
            cb.confirm = uint8_t(cli.cb_confirm);
            cb.password_flag = uint8_t(cli.cb_password_flag);
            if (cli.cb_password_flag)
                std::memcpy(cb.password, cli.password, sizeof cb.password);
            const int rc = mqusbsrv_ui_callback_enable(h, &cb);
            std::memset(&cb, 0, sizeof cb);
            sent(rc);
        } else if (cli.sub == MQCLI_SUB_DISABLE) {
            sent(mqusbsrv_ui_callback_disable(h));
        } else {
            // wait_request only switches notifications on, then waits for a callback request
            // notification.
            sent(mqusbsrv_ui_set_notification(h, 1));
        }
        break;
    default:
        // A command with no request (none or help) ends the run with status 1.
        finish(1);
        break;
    }
}

// ---- show ----------------------------------------------------------------------

void show_check_complete()
{
    // The server side is complete once every server's device list has arrived and the infos match
    // every id counted so far. For example, with two servers listing 3 and 0 devices, it completes
    // after the second list and the third info. Replies for properties and states are not counted.
    // The run ends only when the discovered side is also complete.
    if (!cli.servers_complete && cli.device_lists_received == cli.servers_expected &&
        cli.device_infos_received == cli.device_ids_expected)
        cli.servers_complete = 1;
    if (cli.servers_complete && cli.discovered_complete)
        finish(0);
}

void on_show_reply(const mqusbsrv_ui_response *r)
{
    // Any failing reply in the show chain ends the whole listing with one message.
    if (r->status != MQUI_STATUS_OK) {
        fail("\nerror getting server list\n");
        return;
    }
    mqusbsrv_ui_handle *h = cli.handle;
    switch (r->command) {
    case MQUI_CMD_SERVER_LIST: {
        // Each server entry is 5 bytes, copied into a server_entry. A 12-byte body gives 2
        // servers, and its last 2 bytes are ignored.
        cli.servers_expected = r->body_size / 5;
        if (cli.servers_expected == 0) {
            cli.servers_complete = 1;
            break;
        }
        for (uint32_t i = 0; i < cli.servers_expected; i++) {
            mqusbsrv_ui_server_entry e;
            std::memcpy(&e, r->body() + 5 * i, 5);
            if (!mqusbsrv_ui_devlist_add_server(&cli.servers, e.id, e.callback)) {
                fail("out of memory\n");
                return;
            }
            // Three requests per server: properties, state and device list. Their replies are
            // matched back to the record by the server id in the attachment.
            if (!sent(mqusbsrv_ui_server_get_prop(h, e.id)) || !sent(mqusbsrv_ui_server_get_state(h, e.id)) ||
                !sent(mqusbsrv_ui_device_list(h, e.id)))
                return;
        }
        return;
    }
    case MQUI_CMD_SERVER_GET_PROP: {
        server_prop p;
        std::memcpy(&p, r->body(), sizeof p);
        mqusbsrv_ui_devlist_set_server_prop(&cli.servers, att_u32(r), &p);
        return;
    }
    case MQUI_CMD_SERVER_GET_STATE: {
        mqusbsrv_ui_server_state s;
        std::memcpy(&s, r->body(), sizeof s);
        mqusbsrv_ui_devlist_set_server_state(&cli.servers, att_u32(r), &s);
        return;
    }
    case MQUI_CMD_DEVICE_LIST: {
        const uint32_t server = att_u32(r);
        const uint32_t n = r->body_size / 4;
        cli.device_ids_expected += n;
        cli.device_lists_received++;
        // This can hold only when this was the last list, it has no devices, and every earlier
        // info has arrived. With n > 0, the expected count has just grown past the infos received.
        // In that case, and when lists are still missing, the check waits for later replies.
        if (cli.device_lists_received == cli.servers_expected &&
            cli.device_infos_received == cli.device_ids_expected)
            break;
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t id = body_u32(r, i);
            if (!mqusbsrv_ui_devlist_add_device(&cli.servers, server, id)) {
                fail("out of memory\n");
                return;
            }
            if (!sent(mqusbsrv_ui_device_get_info(h, server, id)))
                return;
        }
        return;
    }
    case MQUI_CMD_DEVICE_GET_INFO: {
        mqusbsrv_ui_device_info info;
        std::memcpy(&info, r->body(), sizeof info);
        // Attachment words 0 and 1 name the server and the device, so replies may arrive in any
        // order.
        mqusbsrv_ui_devlist_set_device_info(&cli.servers, att_u32(r, 0), att_u32(r, 1), &info);
        cli.device_infos_received++;
        break;
    }
    case MQUI_CMD_DISCOVERED_SERVER_LIST: {
        cli.discovered_expected = r->body_size / 4;
        if (cli.discovered_expected == 0) {
            cli.discovered_complete = 1;
            break;
        }
        for (uint32_t i = 0; i < cli.discovered_expected; i++) {
            const uint32_t id = body_u32(r, i);
            if (!mqusbsrv_ui_dscvlist_add_server(&cli.discovered, id)) {
                fail("out of memory\n");
                return;
            }
            if (!sent(mqusbsrv_ui_discovered_server_info(h, id)))
                return;
        }
        return;
    }
    case MQUI_CMD_DISCOVERED_SERVER_INFO: {
        mqusbsrv_ui_dscv_info info;
        std::memcpy(&info, r->body(), sizeof info);
        mqusbsrv_ui_dscvlist_set_server_info(&cli.discovered, att_u32(r), &info);
        // The discovered side completes when the infos received equal the ids listed.
        if (++cli.discovered_received == cli.discovered_expected)
            cli.discovered_complete = 1;
        break;
    }
    default:
        // Other replies, such as set_notification, return without the completion check.
        return;
    }
    show_check_complete();
}

// ---- server --------------------------------------------------------------------

void on_server_add_reply(const mqusbsrv_ui_response *r)
{
    // Replies to other commands are ignored here; notification setup is sent only after a
    // successful add.
    if (r->command != MQUI_CMD_SERVER_ADD)
        return;
    if (r->status == MQUI_STATUS_OK) {
        std::fprintf(stderr, "server is added successfully\nconnecting... ");
        std::fflush(stderr);
        // Switching the subcommand hands every later reply and notification to the server connect
        // handlers, so an add goes on as a connect of the new server.
        cli.sub = MQCLI_SUB_CONNECT;
        sent(mqusbsrv_ui_set_notification(cli.handle, 1)) &&
            sent(mqusbsrv_ui_server_getid(cli.handle, cli.host, cli.port));
    } else if (r->status == MQUI_STATUS_ALREADY) {
        fail("server cannot be added because it's been added already\n");
    } else if (r->status == MQUI_STATUS_FULL) {
        // MQUI_SERVER_IDS is the number named in the message as the most servers the daemon keeps.
        std::fprintf(stderr, "server cannot be added because there are %u servers already, the most there may be\n",
                     MQUI_SERVER_IDS);
        finish(1);
    } else {
        fail("error adding server\n");
    }
}

void on_server_connect_reply(const mqusbsrv_ui_response *r)
{
    // The chain runs getid, then connect. A successful connect reply decides nothing; each server
    // state-change notification then leads to a state request, and its reply is judged here.
    switch (r->command) {
    case MQUI_CMD_SERVER_GETID:
        if (r->status == MQUI_STATUS_OK) {
            cli.server_id = body_u32(r);
            server_known = true;
            sent(mqusbsrv_ui_server_connect(cli.handle, cli.server_id));
        } else {
            fail(r->status == MQUI_STATUS_NOT_FOUND ? "server not found\n" : "error connecting the server\n");
        }
        break;
    case MQUI_CMD_SERVER_CONNECT:
        // A successful connect reply only means the request was taken. An unlisted failing status
        // ends with status 1 and no message.
        if (r->status == MQUI_STATUS_FAILED)
            fail("error connecting the server\n");
        else if (r->status == MQUI_STATUS_ALREADY)
            fail("server is already connected\n");
        else if (r->status != MQUI_STATUS_OK)
            finish(1);
        break;
    case MQUI_CMD_SERVER_GET_STATE:
        if (r->status == MQUI_STATUS_OK) {
            mqusbsrv_ui_server_state s;
            std::memcpy(&s, r->body(), sizeof s);
            // Non-final states keep the run waiting. A final state exits 0 only when the server is
            // connected.
            if (mqcli_print_state(stdout, stderr, &s)) {
                finish(s.state == MVSRV_SERVER_CONNECTED ? 0 : 1);
                // Breaking the loop pass returns control to main promptly, where done ends the
                // loop.
                mqusbsrv_ui_loop_break(cli.handle);
            }
        } else {
            fail("cannot get connection status\n");
        }
        break;
    default:
        break;
    }
}

server_prop props_from_options(const server_prop *base)
{
    // Starts from the stored properties, or all zeros, and overwrites only the fields whose bit is
    // in set_mask. For example, mask 3 (host and port) keeps the stored auto-connect, password and
    // ISO cache time.
    server_prop p = {};
    if (base)
        p = *base;
    if (cli.set_mask & MQCLI_SET_HOST)
        std::memcpy(p.host, cli.new_host, sizeof p.host);
    if (cli.set_mask & MQCLI_SET_PORT)
        p.port = cli.new_port;
    if (cli.set_mask & MQCLI_SET_AUTO)
        p.auto_connect = uint8_t(cli.auto_flag);
    if (cli.set_mask & MQCLI_SET_PASSWORD) {
        p.password_flag = uint8_t(cli.password_flag);
        // The password is copied only with its bit set, so an unnamed password keeps the stored
        // one.
        std::memcpy(p.password, cli.password, sizeof p.password);
    }
    if (cli.set_mask & MQCLI_SET_ISO)
        p.iso_cache_time = cli.iso_time;
    return p;
}

void on_server_set_reply(const mqusbsrv_ui_response *r)
{
    // These status checks apply to every reply of the chain: getid, get_prop and set_prop.
    if (r->status == MQUI_STATUS_NOT_FOUND) {
        fail("server not found\n");
        return;
    }
    if (r->status == MQUI_STATUS_BUSY) {
        fail("server is busy, please disconnect it to make changes\n");
        return;
    }
    if (r->status != MQUI_STATUS_OK) {
        fail("error setting properties for the server\n");
        return;
    }
    switch (r->command) {
    case MQUI_CMD_SERVER_GETID:
        cli.server_id = body_u32(r);
        // With all five bits set, nothing stored survives, so properties are built from zeros
        // without reading them first. Otherwise the stored properties are fetched and merged.
        if (cli.set_mask == MQCLI_SET_ALL) {
            server_prop p = props_from_options(nullptr);
            const int rc = mqusbsrv_ui_server_set_prop(cli.handle, cli.server_id, &p, 0);
            // The copy holding the password is wiped right after the call, before its result is
            // examined.
            std::memset(&p, 0, sizeof p);
            sent(rc);
        } else {
            sent(mqusbsrv_ui_server_get_prop(cli.handle, cli.server_id));
        }
        break;
    case MQUI_CMD_SERVER_GET_PROP: {
        server_prop stored;
        std::memcpy(&stored, r->body(), sizeof stored);
        server_prop p = props_from_options(&stored);
        const int rc = mqusbsrv_ui_server_set_prop(cli.handle, cli.server_id, &p, 0);
        // The copy holding the password is wiped right after the call, before its result is
        // examined.
        std::memset(&p, 0, sizeof p);
        sent(rc);
        break;
    }
    case MQUI_CMD_SERVER_SET_PROP:
        std::fprintf(stderr, "server properties are successfully changed\n");
        finish(0);
        break;
    default:
        break;
    }
}

void on_server_remove_reply(const mqusbsrv_ui_response *r)
{
    // getid first, then the removal with the force flag; the removal's status picks the message.
    if (r->command == MQUI_CMD_SERVER_GETID) {
        if (r->status == MQUI_STATUS_OK) {
            cli.server_id = body_u32(r);
            sent(mqusbsrv_ui_server_remove(cli.handle, cli.server_id, int(cli.force)));
        } else {
            fail(r->status == MQUI_STATUS_NOT_FOUND ? "server not found\n" : "error removing server\n");
        }
    } else if (r->command == MQUI_CMD_SERVER_REMOVE) {
        switch (r->status) {
        case MQUI_STATUS_OK:
            std::fprintf(stderr, "server is removed successfully\n");
            finish(0);
            break;
        case MQUI_STATUS_BUSY: fail("server is busy and cannot be removed\n"); break;
        case MQUI_STATUS_NOT_FOUND: fail("server cannot be found\n"); break;
        default: fail("error removing server\n"); break;
        }
    }
}

void on_server_disconnect_reply(const mqusbsrv_ui_response *r)
{
    // getid first, then the disconnect with the force flag; an "already" status means the server
    // was not connected.
    if (r->command == MQUI_CMD_SERVER_GETID) {
        if (r->status == MQUI_STATUS_OK) {
            cli.server_id = body_u32(r);
            sent(mqusbsrv_ui_server_disconnect(cli.handle, cli.server_id, int(cli.force)));
        } else {
            fail(r->status == MQUI_STATUS_NOT_FOUND ? "server not found\n" : "error disconnecting server\n");
        }
    } else if (r->command == MQUI_CMD_SERVER_DISCONNECT) {
        switch (r->status) {
        case MQUI_STATUS_OK:
            std::fprintf(stderr, "done\n");
            finish(0);
            break;
        case MQUI_STATUS_ALREADY: fail("the server is not connected\n"); break;
        case MQUI_STATUS_BUSY: fail("server is busy and cannot be disconnected\n"); break;
        default: fail("error disconnecting server\n"); break;
        }
    }
}

// ---- device --------------------------------------------------------------------

void device_act()
{
    // The device password is passed only when one was given; otherwise the library receives
    // nullptr.
    if (cli.sub == MQCLI_SUB_CONNECT)
        sent(mqusbsrv_ui_device_connect(cli.handle, cli.server_id, cli.device_id,
                                        cli.device_password_flag ? cli.device_password : nullptr));
    else
        sent(mqusbsrv_ui_device_disconnect(cli.handle, cli.server_id, cli.device_id));
}

// The first device of the listed server whose vid and pid match, and whose
// rev and serial match when given. A connect takes a device the server
// lists as it stands before a record that waits (for a device gone, or not
// reported yet).
bool device_search()
{
    const mqusbsrv_ui_devlist_device *waits = nullptr;
    for (const mqusbsrv_ui_devlist_server *s = cli.servers.first; s; s = s->next) {
        for (const mqusbsrv_ui_devlist_device *d = s->devices.first; d; d = d->next) {
            const mqusbsrv_ui_device_info &i = d->info;
            // A rev of MQCLI_NO_VALUE or an empty serial matches any device. A given serial must
            // match exactly.
            if (i.vid != cli.vid || i.pid != cli.pid || (cli.rev != MQCLI_NO_VALUE && i.rev != cli.rev) ||
                (cli.serial[0] && std::strcmp(i.serial, cli.serial) != 0))
                continue;
            // For a connect, the first waiting record is remembered and the scan goes on. With
            // [waiting A, available B] both matching, B is chosen; if only waiting records match,
            // A is. A disconnect treats waiting records like any other.
            if (cli.sub == MQCLI_SUB_CONNECT && i.status == MQUI_DEVSTATUS_WAITING) {
                if (!waits)
                    waits = d;
                continue;
            }
            cli.device_id = d->id;
            return true;
        }
    }
    if (waits)
        cli.device_id = waits->id;
    return waits != nullptr;
}

void on_device_reply(const mqusbsrv_ui_response *r)
{
    // After getid, a device named by id is acted on at once. A device named by vid:pid leads to
    // this server's device list, an info request per id, and a search once the last info has
    // arrived.
    switch (r->command) {
    case MQUI_CMD_SERVER_GETID:
        if (r->status != MQUI_STATUS_OK) {
            fail(r->status == MQUI_STATUS_NOT_FOUND ? "server not found\n" : "failed\n");
            return;
        }
        cli.server_id = body_u32(r);
        server_known = true;
        if (cli.device_id != MQCLI_NO_DEVICE) {
            device_act();
        } else {
            // Only this server is tracked, so the search sees its devices alone.
            if (!mqusbsrv_ui_devlist_add_server(&cli.servers, cli.server_id, 0)) {
                fail("out of memory\n");
                return;
            }
            sent(mqusbsrv_ui_device_list(cli.handle, cli.server_id));
        }
        break;
    case MQUI_CMD_DEVICE_LIST: {
        if (r->status != MQUI_STATUS_OK) {
            fail("error connecting the device\n");
            return;
        }
        // The ids are counted afresh. An empty list ends the run, since no device could match.
        cli.device_ids_expected = r->body_size / 4;
        cli.device_infos_received = 0;
        if (cli.device_ids_expected == 0) {
            fail("device was not found on the server\n");
            return;
        }
        for (uint32_t i = 0; i < cli.device_ids_expected; i++) {
            const uint32_t id = body_u32(r, i);
            if (!mqusbsrv_ui_devlist_add_device(&cli.servers, cli.server_id, id)) {
                fail("out of memory\n");
                return;
            }
            if (!sent(mqusbsrv_ui_device_get_info(cli.handle, cli.server_id, id)))
                return;
        }
        break;
    }
    case MQUI_CMD_DEVICE_GET_INFO: {
        if (r->status != MQUI_STATUS_OK) {
            fail("error connecting the device\n");
            return;
        }
        mqusbsrv_ui_device_info info;
        std::memcpy(&info, r->body(), sizeof info);
        mqusbsrv_ui_devlist_set_device_info(&cli.servers, att_u32(r, 0), att_u32(r, 1), &info);
        // The search waits until every info has arrived, so it sees the whole list.
        if (++cli.device_infos_received < cli.device_ids_expected)
            return;
        if (!device_search()) {
            fail("device was not found on the server\n");
            return;
        }
        device_act();
        break;
    }
    case MQUI_CMD_DEVICE_CONNECT:
    case MQUI_CMD_DEVICE_DISCONNECT: {
        const char *v = verb(r->command);
        switch (r->status) {
        case MQUI_STATUS_OK:
            // A connect is told its own verdict; a disconnect's outcome is
            // the device's state change.
            if (r->command == MQUI_CMD_DEVICE_CONNECT) {
                // The accepted request's tag is kept; on_device_notification accepts only a
                // verdict that carries it.
                connect_asked = true;
                connect_tag = r->tag;
            }
            // Returns without finishing: a connect waits for its verdict, and a disconnect waits
            // for the device's state change or removal.
            return;
        case MQUI_STATUS_ALREADY: std::fprintf(stderr, "device is %sed already\n", v); break;
        case MQUI_STATUS_BUSY: std::fprintf(stderr, "device is occupied\n"); break;
        case MQUI_STATUS_NOT_FOUND: std::fprintf(stderr, "the device is not available\n"); break;
        case MQUI_STATUS_NOT_CONNECTED: std::fprintf(stderr, "the server is not connected\n"); break;
        case MQUI_STATUS_AUTH_REQUIRED: std::fprintf(stderr, "authentication required\n"); break;
        default: std::fprintf(stderr, "error %sing the device\n", v); break;
        }
        finish(1);
        break;
    }
    default:
        break;
    }
}

void on_device_notification(const mqusbsrv_ui_notification *n)
{
    // Ignored until the server id is known and a device has been chosen, and whenever the
    // notification concerns another server.
    if (!server_known || cli.device_id == MQCLI_NO_DEVICE || n->id != cli.server_id)
        return;
    const bool connect = cli.sub == MQCLI_SUB_CONNECT;
    if (connect && n->kind == MQUI_NK_DEVICE_CONNECT_VERDICT && n->verdict.device_id == cli.device_id) {
        // Decided by this request's own verdict alone (never by another
        // user's request of the same device).
        if (!connect_asked || n->verdict.tag != connect_tag)
            return;
        // Success needs both a connected state and no error, the same rule mqcli_verdict_text
        // uses.
        const bool connected = n->verdict.state == MVSRV_DEVICE_CONNECTED && n->verdict.error == MVSRV_ERR_NONE;
        std::fputs(mqcli_verdict_text(n->verdict.state, n->verdict.error), stderr);
        finish(connected ? 0 : 1);
    } else if (!connect && n->kind == MQUI_NK_DEVICE_STATE_CHANGED && n->device.device_id == cli.device_id) {
        // A disconnect ends on idle (success) or error; any other state keeps it waiting.
        if (n->device.state == MVSRV_DEVICE_ERROR) {
            fail("error\n");
        } else if (n->device.state == MVSRV_DEVICE_IDLE) {
            std::fprintf(stderr, "done\n");
            finish(0);
        }
    } else if (n->kind == MQUI_NK_DEVICE_REMOVED && n->device.device_id == cli.device_id) {
        // Removal fails a connect, but completes a disconnect, since the device is then no longer
        // attached.
        if (connect) {
            fail("device is gone\n");
        } else {
            std::fprintf(stderr, "done\n");
            finish(0);
        }
    }
}

// ---- port, files, ping, callback -------------------------------------------------

void on_port_reply(const mqusbsrv_ui_response *r)
{
    // Unlike device connect, the port reply itself is final: an OK status ends the run with
    // "done".
    if (r->command == MQUI_CMD_SERVER_GETID) {
        if (r->status == MQUI_STATUS_OK) {
            cli.server_id = body_u32(r);
            sent(cli.sub == MQCLI_SUB_CONNECT ? mqusbsrv_ui_port_connect(cli.handle, cli.server_id, cli.port_path)
                                              : mqusbsrv_ui_port_disconnect(cli.handle, cli.server_id, cli.port_path));
        } else {
            fail(r->status == MQUI_STATUS_NOT_FOUND ? "server not found\n" : "failed\n");
        }
    } else if (r->command == MQUI_CMD_PORT_CONNECT || r->command == MQUI_CMD_PORT_DISCONNECT) {
        const char *v = verb(r->command);
        switch (r->status) {
        case MQUI_STATUS_OK:
            std::fprintf(stderr, "done\n");
            finish(0);
            return;
        case MQUI_STATUS_ALREADY: std::fprintf(stderr, "port is %sed already\n", v); break;
        case MQUI_STATUS_NOT_CONNECTED: std::fprintf(stderr, "the server is not connected\n"); break;
        default: std::fprintf(stderr, "error %sing the port\n", v); break;
        }
        finish(1);
    }
}

// Import and export: the daemon's reason for a failure, and the entries
// an export left out (the daemon's texts come escaped).
void on_file_reply(const mqusbsrv_ui_response *r)
{
    // The reason text is quoted only when non-empty; an empty reason leads to the plain "failed".
    const bool import = cli.command == MQCLI_IMPORT;
    const char *reason = mqusbsrv_ui_file_reason(r);
    // "Not found" gets its own message only for an import. An export's not-found goes to the
    // reason path or to "failed".
    if (r->status == MQUI_STATUS_NOT_FOUND && import) {
        std::fprintf(stderr, "file '%s' not found\n", cli.path);
        finish(1);
    } else if (r->status != MQUI_STATUS_OK && reason[0]) {
        std::fprintf(stderr, "unable to %s %s: %s\n", import ? "import" : "export", cli.path, reason);
        finish(1);
    } else if (r->status != MQUI_STATUS_OK) {
        fail("failed\n");
    } else if (const uint32_t left_out = mqusbsrv_ui_file_left_out(r); left_out > 0) {
        const uint32_t listed = mqusbsrv_ui_file_listed(r);
        for (uint32_t i = 0; i < listed; i++)
            std::fprintf(stderr, "left out: %s\n", mqusbsrv_ui_file_listed_text(r, i));
        if (left_out > listed)
            std::fprintf(stderr, "left out: %u more (the client daemon's log names each)\n", left_out - listed);
        std::fprintf(stderr, "settings exported, %u %s left out: the file cannot carry %s\n", left_out,
                     left_out == 1 ? "entry" : "entries", left_out == 1 ? "it" : "them");
        finish(MQCLI_EXIT_LEFT_OUT);
    } else {
        std::fprintf(stderr, import ? "settings imported successfully\n" : "settings exported successfully\n");
        finish(0);
    }
}

void on_simple_reply(const mqusbsrv_ui_response *r)
{
    // Ping, callback enable and disable, and the allow answer of wait_request end here with
    // "successfully" or "failed".
    switch (cli.command) {
    case MQCLI_IMPORT:
    case MQCLI_EXPORT:
        on_file_reply(r);
        break;
    default:
        if (r->status == MQUI_STATUS_OK) {
            std::fprintf(stderr, "successfully\n");
            finish(0);
        } else {
            fail("failed\n");
        }
        break;
    }
}

void on_callback_request(const mqusbsrv_ui_notification *n)
{
    // Only the first callback request is shown; later ones are dropped without an answer.
    if (cb_answered)
        return;
    cb_answered = true;
    const std::string host = rt::escape_field(n->cb.host, sizeof n->cb.host);
    std::fprintf(stderr, "callback connection from: %s\nallow? [y/N]", host.c_str());
    std::fflush(stderr);
    // Reads a single character from standard input, blocking the event loop meanwhile. Anything
    // but y or Y, end of input included, denies.
    const int c = std::getchar();
    const bool allow = c == 'y' || c == 'Y';
    // "ALLOWED" or "NOT ALLOWED" is printed only when the answer was queued; otherwise sent has
    // ended the run.
    if (sent(mqusbsrv_ui_cb_allow(cli.handle, n->id, allow ? 1 : 0)))
        std::fprintf(stderr, "%sALLOWED\n", allow ? "" : "NOT ");
}

// ---- dispatch ------------------------------------------------------------------

void on_response(const mqusbsrv_ui_response *r)
{
    // The notification setup's reply is ignored for every command; the next step follows from the
    // reply of the request sent with it.
    if (r->command == MQUI_CMD_SET_NOTIFICATION)
        return;
    // Checked before any command's handler, so each handler sees only replies that were not
    // refused for rights.
    if (mqusbsrv_ui_refused_for_rights(r)) {
        // Whatever the command, a refusal for lack of rights says so.
        char text[256];
        mqusbsrv_ui_rights_text(r->command, text, sizeof text);
        std::fprintf(stderr, "%s\n", text);
        finish(1);
        return;
    }
    switch (cli.command) {
    case MQCLI_SHOW:
        on_show_reply(r);
        break;
    case MQCLI_SERVER:
        switch (cli.sub) {
        case MQCLI_SUB_ADD: on_server_add_reply(r); break;
        case MQCLI_SUB_CONNECT: on_server_connect_reply(r); break;
        case MQCLI_SUB_SET: on_server_set_reply(r); break;
        case MQCLI_SUB_REMOVE: on_server_remove_reply(r); break;
        case MQCLI_SUB_DISCONNECT: on_server_disconnect_reply(r); break;
        default: break;
        }
        break;
    case MQCLI_DEVICE:
        on_device_reply(r);
        break;
    case MQCLI_PORT:
        on_port_reply(r);
        break;
    case MQCLI_CALLBACK:
        if (cli.sub == MQCLI_SUB_WAIT_REQUEST) {
            // While waiting for a request, only the reply to the allow answer ends the run.
            if (r->command == MQUI_CMD_CB_ALLOW)
                on_simple_reply(r);
            break;
        }
        on_simple_reply(r);
        break;
    default:
        on_simple_reply(r);
        break;
    }
}

void on_notification(const mqusbsrv_ui_notification *n)
{
    // Notifications of other commands and subcommands are ignored.
    if (cli.command == MQCLI_SERVER && cli.sub == MQCLI_SUB_CONNECT) {
        // A state change only prompts a state request; on_server_connect_reply judges the reply.
        if (server_known && n->kind == MQUI_NK_SERVER_STATE_CHANGED && n->id == cli.server_id)
            sent(mqusbsrv_ui_server_get_state(cli.handle, cli.server_id));
    } else if (cli.command == MQCLI_DEVICE) {
        on_device_notification(n);
    } else if (cli.command == MQCLI_CALLBACK && cli.sub == MQCLI_SUB_WAIT_REQUEST &&
               n->kind == MQUI_NK_CB_REQUEST) {
        on_callback_request(n);
    }
}

// `record` is cast according to the event kind: a response for MQUI_EVENT_RESPONSE, a notification
// for MQUI_EVENT_NOTIFICATION.
void on_event(mqusbsrv_ui_handle *, int event, void *record, void *)
{
    // Once the outcome is settled, later frames of the same pass change
    // nothing.
    if (cli.done)
        return;
    switch (event) {
    case MQUI_EVENT_CONNECTED:
        // The opening requests go out only when the library reports the connection up.
        send_first_requests();
        break;
    case MQUI_EVENT_CLOSED:
    case MQUI_EVENT_ERROR:
        fail("communication error\n");
        break;
    case MQUI_EVENT_RESPONSE:
        on_response(static_cast<const mqusbsrv_ui_response *>(record));
        break;
    case MQUI_EVENT_NOTIFICATION:
        on_notification(static_cast<const mqusbsrv_ui_notification *>(record));
        break;
    default:
        break;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Below 0 means help was printed (exit 0); above 0 is the exit status of a parse error.
    const int parsed = mqcli_parse(&cli, argc, argv);
    if (parsed < 0)
        return 0;
    if (parsed > 0)
        return parsed;
    // The run counts as failed until a handler finishes with its own status.
    cli.status = 1;
    // A daemon that goes away while a request is written ends the run with
    // an error, not with a signal.
    std::signal(SIGPIPE, SIG_IGN);
    cli.base = event_base_new();
    // The handle is allocated only when the event base exists, so errno below describes the failed
    // allocation.
    cli.handle = cli.base ? mqusbsrv_ui_alloc(cli.base, on_event, &cli) : nullptr;
    if (!cli.handle) {
        const int err = errno;
        // A refused or missing socket means no daemon; EPERM reports a socket not held by root.
        // Any other error, or a missing event base, prints the generic text.
        if (cli.base && (err == ECONNREFUSED || err == ENOENT))
            std::fprintf(stderr, "the client daemon is not running (nothing listens on its control socket %s)\n",
                         MQUI_SOCKET_PATH);
        else if (cli.base && err == EPERM)
            std::fprintf(stderr, "the control socket %s is not the client daemon's (not held by root)\n",
                         MQUI_SOCKET_PATH);
        else
            std::fprintf(stderr, "initialization error\n");
        if (cli.base)
            event_base_free(cli.base);
        return 1;
    }
    // The lists are initialised before the loop, which runs every handler that fills them.
    mqusbsrv_ui_devlist_init(&cli.servers);
    mqusbsrv_ui_dscvlist_init(&cli.discovered);
    cli.done = 0;
    while (!cli.done) {
        // 1: nothing is left to wait for (the connection is over).
        if (mqusbsrv_ui_loop_once(cli.handle) != 0) {
            fail("communication error\n");
            break;
        }
    }
    // The listing is printed after the loop ends, from whatever records the replies filled.
    if (cli.command == MQCLI_SHOW)
        mqcli_print_show(stdout, &cli.servers, &cli.discovered);
    mqusbsrv_ui_devlist_deinit(&cli.servers);
    mqusbsrv_ui_dscvlist_deinit(&cli.discovered);
    mqusbsrv_ui_free(cli.handle);
    event_base_free(cli.base);
    // Both password buffers are wiped before exit.
    std::memset(cli.password, 0, sizeof cli.password);
    std::memset(cli.device_password, 0, sizeof cli.device_password);
    // Flushed explicitly so the listing is written out before the exit status is returned.
    std::fflush(stdout);
    return cli.status;
}
