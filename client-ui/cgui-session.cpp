// client-gui's session with the client daemon: one control connection,
// mirrored in a list and in the window; every reply and notification
// becomes an update of that mirror. A broken connection or a request that
// cannot be sent tears the session down from the failure event, and a new
// connection follows 2 s later.
#include <cstdio>
#include <cstring>

#include <event2/event.h>

#include "client-ui/cgui-text.h"
#include "client-ui/client-gui.h"
#include "server-ui/gui-pump.h"

namespace {

// Wait between a torn-down session and the next connection attempt; ui_connect also waits this
// long again when allocation fails.
constexpr timeval RECONNECT_DELAY = {2, 0};

// Only marks the failure event active. libevent runs on_ui_failure later from the loop, so the
// session is not torn down inside the caller that found the fault.
void fire_failure(ui_session *ui)
{
    event_active(ui->failure, EV_READ, 0);
}

void send_failed(ui_session *ui)
{
    std::fprintf(stderr, "Unable to send a UI command\n");
    fire_failure(ui);
}

// Properties as the window and the mirror keep them: never with a password.
server_prop without_password(const server_prop &p)
{
    server_prop q = p;
    std::memset(q.password, 0, sizeof q.password);
    return q;
}

// memcpy allows reading at offsets that need not be aligned; the value is taken in host byte
// order.
uint32_t u32_at(const void *p, size_t off = 0)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(p) + off, sizeof v);
    return v;
}

// The three requests that fill in a server; false when one cannot be sent.
bool query_server(ui_session *ui, uint32_t id)
{
    // The || stops at the first request that reports failure; the ones after it are not sent.
    if (mqusbsrv_ui_server_get_prop(ui->handle, id) || mqusbsrv_ui_server_get_state(ui->handle, id) ||
        mqusbsrv_ui_device_list(ui->handle, id)) {
        send_failed(ui);
        return false;
    }
    return true;
}

// Enters the server in the mirror, then in the window with no properties and no state, so the row
// stays blank until the replies to query_server arrive. Returns false once a failure has been
// fired, which lets list loops stop at once.
bool add_server(ui_session *ui, uint32_t id, uint8_t callback, const char *message)
{
    if (!mqusbsrv_ui_devlist_add_server(&ui->list, id, callback) ||
        !gui_server_add(id, callback, nullptr, nullptr)) {
        std::fprintf(stderr, "%s", message);
        fire_failure(ui);
        return false;
    }
    return query_server(ui, id);
}

bool request_info(ui_session *ui, uint32_t server_id, uint32_t device_id)
{
    if (mqusbsrv_ui_device_get_info(ui->handle, server_id, device_id)) {
        send_failed(ui);
        return false;
    }
    return true;
}

// The slot of this window's connect request with that tag, or none.
ui_connect_request *connect_request(ui_session *ui, uint32_t tag)
{
    // Tag 0 never matches. Cleared slots have tag 0, so an empty slot is never found by mistake.
    for (ui_connect_request &c : ui->connects)
        if (tag && c.tag == tag)
            return &c;
    return nullptr;
}

// The verdict on one of this window's own connect requests (other front
// ends' verdicts never come here): a refused password asks for the password
// again; a request that was not judged says why.
void on_verdict(ui_session *ui, const mqusbsrv_ui_notification &n)
{
    ui_connect_request *c = connect_request(ui, n.verdict.tag);
    // Ignored unless the slot also matches the server and the device, for example when the slot
    // was reused for a newer request.
    if (!c || c->server_id != n.id || c->device_id != n.verdict.device_id)
        return;
    // The slot is freed before any dialog, so the same verdict cannot be handled twice.
    const bool password = c->password != 0;
    *c = {};
    if (n.verdict.error == MVSRV_ERR_AUTH) {
        // A refused request made without a password shows nothing here.
        if (password)
            gui_show_device_password_dialog(n.id, n.verdict.device_id, "USB device authentication failed.");
    } else if (const char *text = cgui::connect_verdict_text(n.verdict.error)) {
        gui_show_error_dialog(text);
    }
}

void on_notification(ui_session *ui, const mqusbsrv_ui_notification &n)
{
    switch (n.kind) {
    case MQUI_NK_SERVER_ADDED:
        add_server(ui, n.id, n.callback ? 1 : 0, "Unable to add a server\n");
        break;
    case MQUI_NK_SERVER_REMOVED:
        mqusbsrv_ui_devlist_remove_server(&ui->list, n.id);
        gui_server_remove(n.id);
        break;
    case MQUI_NK_SERVER_PROP_CHANGED:
        // Only a new fetch is sent; the reply to MQUI_CMD_SERVER_GET_PROP updates the mirror and
        // the window.
        if (mqusbsrv_ui_server_get_prop(ui->handle, n.id))
            send_failed(ui);
        break;
    case MQUI_NK_SERVER_STATE_CHANGED: {
        // The notification's state and error are narrowed to the byte fields of
        // mqusbsrv_ui_server_state.
        const mqusbsrv_ui_server_state st = {uint8_t(n.server.state), uint8_t(n.server.error)};
        mqusbsrv_ui_devlist_set_server_state(&ui->list, n.id, &st);
        gui_server_set_state(n.id, &st);
        break;
    }
    case MQUI_NK_DEVICE_STATE_CHANGED: {
        const uint32_t dev = n.device.device_id;
        const uint8_t st[2] = {uint8_t(n.device.state), uint8_t(n.device.error)};
        mqusbsrv_ui_devlist_set_device_state(&ui->list, n.id, dev, st);
        mqusbsrv_ui_devlist_set_device_status(&ui->list, n.id, dev, uint8_t(n.device.status));
        // The device's info is fetched again after each state change; the reply updates the pane.
        request_info(ui, n.id, dev);
        break;
    }
    case MQUI_NK_DEVICE_CONNECT_VERDICT:
        on_verdict(ui, n);
        break;
    case MQUI_NK_DEVICE_REMOVED:
        mqusbsrv_ui_devlist_remove_device(&ui->list, n.id, n.device.device_id);
        gui_device_remove(n.id, n.device.device_id);
        break;
    case MQUI_NK_CB_REQUEST: {
        // The buffer is one byte longer than the field and zero-filled, so the copy, bounded by
        // strnlen, is always terminated.
        char host[sizeof n.cb.host + 1] = {};
        std::memcpy(host, n.cb.host, strnlen(n.cb.host, sizeof n.cb.host));
        gui_show_new_cb_connection_dialog(n.id, host);
        break;
    }
    case MQUI_NK_DEVICE_ADDED:
        if (!mqusbsrv_ui_devlist_add_device(&ui->list, n.id, n.device.device_id)) {
            std::fprintf(stderr, "Unable to add a device\n");
            fire_failure(ui);
            break;
        }
        gui_device_add(n.id, n.device.device_id, nullptr);
        request_info(ui, n.id, n.device.device_id);
        break;
    case MQUI_NK_DEVICE_ID_CHANGED:
        // The mirror and the window are renumbered only when the ids differ and the mirror's
        // renumber succeeds. The info is requested under the new id in any case.
        if (n.device.previous_id != n.device.device_id &&
            mqusbsrv_ui_devlist_renumber_device(&ui->list, n.id, n.device.previous_id, n.device.device_id))
            gui_device_update_id(n.id, n.device.previous_id, n.device.device_id);
        request_info(ui, n.id, n.device.device_id);
        break;
    case MQUI_NK_DISCOVERED_ADDED:
        // The row is added blank; the record arrives with the reply to
        // MQUI_CMD_DISCOVERED_SERVER_INFO.
        if (!gui_dscv_server_add(n.id, nullptr)) {
            std::fprintf(stderr, "Unable to add discovered server from server list\n");
            fire_failure(ui);
            break;
        }
        if (mqusbsrv_ui_discovered_server_info(ui->handle, n.id))
            send_failed(ui);
        break;
    case MQUI_NK_DISCOVERED_REMOVED:
        gui_dscv_server_remove(n.id);
        break;
    default:
        break;
    }
}

// What the user is told when the daemon could not carry out a request.
const char *failure_text(uint32_t command)
{
    switch (command) {
    case MQUI_CMD_SERVER_ADD: return "Unable to add the server";
    case MQUI_CMD_SERVER_REMOVE: return "Unable to remove the server";
    case MQUI_CMD_SERVER_SET_PROP: return "Unable to change server properties";
    case MQUI_CMD_SERVER_CONNECT: return "Unable to connect to the server";
    case MQUI_CMD_DEVICE_CONNECT: return "Unable to connect USB device";
    case MQUI_CMD_DEVICE_DISCONNECT: return "Unable to disconnect USB device";
    case MQUI_CMD_CB_ALLOW: return "Unable to answer the callback connection";
    default: return "The daemon could not carry out the request";
    }
}

void on_response(ui_session *ui, const mqusbsrv_ui_response &r)
{
    // Checks run in this order: refusal for rights first, then a plain failure, then the
    // per-command handling.
    if (mqusbsrv_ui_refused_for_rights(&r)) {
        // The user lacks the rights: told so, with who has them.
        char text[256];
        mqusbsrv_ui_rights_text(r.command, text, sizeof text);
        std::fprintf(stderr, "%s\n", text);
        gui_show_error_dialog(text);
        return;
    }
    if (r.status == MQUI_STATUS_FAILED) {
        // One request failed; the rest of the mirror is still right.
        std::fprintf(stderr, "Unable to %s\n", mqusbsrv_ui_command_text(r.command));
        gui_show_error_dialog(failure_text(r.command));
        return;
    }
    const uint8_t *body = r.body();
    // For replies that name a server, the attachment's first 4 bytes give the server id; device
    // replies have the device id in the next 4 bytes.
    const void *att = mqusbsrv_ui_resp_attachment(&r);
    switch (r.command) {
    case MQUI_CMD_SET_NOTIFICATION:
    case MQUI_CMD_SERVER_CONNECT:
    case MQUI_CMD_SERVER_DISCONNECT:
    case MQUI_CMD_DEVICE_DISCONNECT:
    case MQUI_CMD_CB_ALLOW:
        // The notifications that follow tell the outcome.
        break;
    case MQUI_CMD_SERVER_LIST: {
        // A trailing partial entry in the body is ignored.
        const uint32_t count = r.body_size / sizeof(mqusbsrv_ui_server_entry);
        for (uint32_t i = 0; i < count; i++) {
            mqusbsrv_ui_server_entry e;
            std::memcpy(&e, body + i * sizeof e, sizeof e);
            // Stops at the first failure, since add_server has already fired the failure event.
            if (!add_server(ui, e.id, e.callback ? 1 : 0, "Unable to add a server from server list\n"))
                return;
        }
        break;
    }
    case MQUI_CMD_SERVER_ADD: {
        if (r.status == MQUI_STATUS_FULL) {
            char text[128];
            std::snprintf(text, sizeof text,
                          "Unable to add the server:\nthere are %u servers already, the most there may be",
                          MQUI_SERVER_IDS);
            gui_show_error_dialog(text);
            break;
        }
        // The new id comes from the body, and the properties come from the attachment's bytes
        // after its first 4.
        if (r.status != MQUI_STATUS_OK || r.body_size < 4 || r.attachment_size < 4 + sizeof(server_prop))
            break;
        const uint32_t id = u32_at(body);
        server_prop prop;
        std::memcpy(&prop, static_cast<const uint8_t *>(att) + 4, sizeof prop);
        prop = without_password(prop);
        const mqusbsrv_ui_server_state zero = {};
        // A server added from this window is a plain one, shown with a zeroed state until its
        // state is fetched, and a connection is requested at once.
        if (!mqusbsrv_ui_devlist_add_server(&ui->list, id, 0) || !gui_server_add(id, 0, &prop, &zero)) {
            std::fprintf(stderr, "Unable to add the server\n");
            fire_failure(ui);
            break;
        }
        mqusbsrv_ui_devlist_set_server_prop(&ui->list, id, &prop);
        if (mqusbsrv_ui_server_connect(ui->handle, id))
            send_failed(ui);
        break;
    }
    case MQUI_CMD_SERVER_REMOVE: {
        if (r.attachment_size < 4)
            break;
        const uint32_t id = u32_at(att);
        // ALREADY counts as removed. BUSY reopens the removal dialog for that id instead of
        // removing anything.
        if (r.status == MQUI_STATUS_OK || r.status == MQUI_STATUS_ALREADY) {
            mqusbsrv_ui_devlist_remove_server(&ui->list, id);
            gui_server_remove(id);
        } else if (r.status == MQUI_STATUS_BUSY) {
            gui_show_remove_server_dialog(id);
        } else {
            gui_show_error_dialog("Unable to remove the server");
        }
        break;
    }
    case MQUI_CMD_SERVER_GET_PROP:
        if (r.status == MQUI_STATUS_OK && r.body_size >= sizeof(server_prop) && r.attachment_size >= 4) {
            server_prop prop;
            std::memcpy(&prop, body, sizeof prop);
            prop = without_password(prop);
            const uint32_t id = u32_at(att);
            mqusbsrv_ui_devlist_set_server_prop(&ui->list, id, &prop);
            gui_server_set_prop(id, &prop);
        }
        break;
    case MQUI_CMD_SERVER_SET_PROP: {
        if (r.attachment_size < 4 + sizeof(server_prop))
            break;
        const uint32_t id = u32_at(att);
        server_prop prop;
        // This copy holds the properties as sent, password included. Only a password-free copy
        // reaches the mirror and the window, and a BUSY reply reopens the dialog with the full
        // copy.
        std::memcpy(&prop, static_cast<const uint8_t *>(att) + 4, sizeof prop);
        if (r.status == MQUI_STATUS_OK) {
            const server_prop shown = without_password(prop);
            mqusbsrv_ui_devlist_set_server_prop(&ui->list, id, &shown);
            gui_server_set_prop(id, &shown);
        } else if (r.status == MQUI_STATUS_ALREADY) {
            gui_show_error_dialog("Server already exists");
        } else if (r.status == MQUI_STATUS_NOT_FOUND) {
            gui_show_error_dialog("Unable to change server properties");
        } else if (r.status == MQUI_STATUS_BUSY) {
            gui_show_server_prop_dialog(id, &prop);
        }
        // Runs for every status, so the copy's password does not stay on the stack.
        explicit_bzero(&prop, sizeof prop);
        break;
    }
    case MQUI_CMD_SERVER_GET_STATE:
        if (r.status == MQUI_STATUS_OK && r.body_size >= sizeof(mqusbsrv_ui_server_state) &&
            r.attachment_size >= 4) {
            mqusbsrv_ui_server_state st;
            std::memcpy(&st, body, sizeof st);
            const uint32_t id = u32_at(att);
            mqusbsrv_ui_devlist_set_server_state(&ui->list, id, &st);
            gui_server_set_state(id, &st);
        }
        break;
    case MQUI_CMD_DEVICE_LIST: {
        if (r.status != MQUI_STATUS_OK || r.attachment_size < 4)
            break;
        const uint32_t sid = u32_at(att);
        // Each 4-byte word of the body is one device id; trailing bytes are ignored.
        const uint32_t count = r.body_size / 4;
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t dev = u32_at(body, 4 * i);
            // For each device the mirror entry and the info request come before the window row.
            // The first failure ends the loop.
            if (!mqusbsrv_ui_devlist_add_device(&ui->list, sid, dev)) {
                std::fprintf(stderr, "Unable to add a device from server list\n");
                fire_failure(ui);
                return;
            }
            if (!request_info(ui, sid, dev))
                return;
            gui_device_add(sid, dev, nullptr);
        }
        break;
    }
    case MQUI_CMD_DEVICE_GET_INFO:
        if (r.status == MQUI_STATUS_OK && r.body_size >= sizeof(mqusbsrv_ui_device_info) &&
            r.attachment_size >= 8) {
            const uint32_t sid = u32_at(att), dev = u32_at(att, 4);
            // The info is read in place from the reply body, without a copy.
            const auto *info = reinterpret_cast<const mqusbsrv_ui_device_info *>(body);
            mqusbsrv_ui_devlist_set_device_info(&ui->list, sid, dev, info);
            gui_device_update(sid, dev, info);
        }
        break;
    case MQUI_CMD_DEVICE_CONNECT: {
        if (r.attachment_size < 8)
            break;
        const uint32_t sid = u32_at(att), dev = u32_at(att, 4);
        // Only a non-OK reply ends the request here; otherwise its slot waits for the verdict
        // notification.
        if (r.status == MQUI_STATUS_OK)
            break; // its verdict follows
        // Answered at once: no verdict follows.
        if (ui_connect_request *c = connect_request(ui, r.tag))
            *c = {};
        if (r.status == MQUI_STATUS_AUTH_REQUIRED)
            gui_show_device_password_dialog(sid, dev, "USB device requires password authentication.");
        else
            gui_show_error_dialog("Unable to connect USB device");
        break;
    }
    case MQUI_CMD_DISCOVERED_SERVER_LIST: {
        const uint32_t count = r.body_size / 4;
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t id = u32_at(body, 4 * i);
            if (!gui_dscv_server_add(id, nullptr)) {
                std::fprintf(stderr, "Unable to add discovered server from server list\n");
                fire_failure(ui);
                return;
            }
            if (mqusbsrv_ui_discovered_server_info(ui->handle, id)) {
                send_failed(ui);
                return;
            }
        }
        break;
    }
    case MQUI_CMD_DISCOVERED_SERVER_INFO:
        if (r.status == MQUI_STATUS_OK && r.body_size >= sizeof(mqusbsrv_ui_dscv_info) && r.attachment_size >= 4) {
            mqusbsrv_ui_dscv_info info;
            std::memcpy(&info, body, sizeof info);
            // Terminates the host, whatever the daemon sent.
            info.host[sizeof info.host - 1] = 0;
            gui_dscv_server_set_prop(u32_at(att), &info);
        }
        break;
    default:
        // A reply to a request this window does not send.
        std::fprintf(stderr, "Unexpected reply to \"%s\"\n", mqusbsrv_ui_command_text(r.command));
        break;
    }
}

void on_ui_event(mqusbsrv_ui_handle *, int event, void *record, void *arg)
{
    ui_session *ui = static_cast<ui_session *>(arg);
    switch (event) {
    case MQUI_EVENT_CONNECTED:
        ui->state = UI_STATE_CONNECTED;
        std::fprintf(stderr, "Connected to the daemon\n");
        // Once connected, the daemon is asked for notifications, the server list and the
        // discovered-server list, in that order.
        if (mqusbsrv_ui_set_notification(ui->handle, 1) || mqusbsrv_ui_server_list(ui->handle) ||
            mqusbsrv_ui_discovered_server_list(ui->handle))
            send_failed(ui);
        break;
    case MQUI_EVENT_CLOSED:
        std::fprintf(stderr, "Connection was closed\n");
        fire_failure(ui);
        break;
    case MQUI_EVENT_ERROR:
        std::fprintf(stderr, "Communication error\n");
        fire_failure(ui);
        break;
    case MQUI_EVENT_RESPONSE:
        // Replies and notifications still queued after a failure belong to
        // a session that is about to end.
        if (ui->state == UI_STATE_CONNECTED && !event_pending(ui->failure, EV_READ, nullptr))
            on_response(ui, *static_cast<const mqusbsrv_ui_response *>(record));
        break;
    case MQUI_EVENT_NOTIFICATION:
        if (ui->state == UI_STATE_CONNECTED && !event_pending(ui->failure, EV_READ, nullptr))
            on_notification(ui, *static_cast<const mqusbsrv_ui_notification *>(record));
        break;
    default:
        break;
    }
    // The views changed outside GTK's own dispatch: redraw now.
    gui_pump_kick();
}

// Tears the session down, then schedules one reconnect after RECONNECT_DELAY.
void on_ui_failure(evutil_socket_t, short, void *arg)
{
    ui_session *ui = static_cast<ui_session *>(arg);
    ui_disconnect(ui);
    evtimer_add(ui->reconnect_timer, &RECONNECT_DELAY);
}

void on_reconnect_timer(evutil_socket_t, short, void *arg)
{
    ui_connect(static_cast<ui_session *>(arg));
}

// Requests only go to a live session.
bool usable(ui_session *ui)
{
    return ui->handle && ui->state == UI_STATE_CONNECTED;
}

} // namespace

int ui_init(event_base *base, ui_session *ui)
{
    // Both events live as long as the session. If the second cannot be made, the first is freed
    // and nothing is left half set up.
    ui->reconnect_timer = evtimer_new(base, on_reconnect_timer, ui);
    if (!ui->reconnect_timer)
        return -1;
    // The failure event has no descriptor (-1), so it runs only when fire_failure activates it.
    ui->failure = event_new(base, -1, EV_READ | EV_PERSIST, on_ui_failure, ui);
    if (!ui->failure) {
        event_free(ui->reconnect_timer);
        ui->reconnect_timer = nullptr;
        return -1;
    }
    mqusbsrv_ui_devlist_init(&ui->list);
    ui->handle = nullptr;
    ui->state = UI_STATE_IDLE;
    return 0;
}

void ui_connect(ui_session *ui)
{
    // The new handle shares the timer's event base. On allocation failure the attempt is repeated
    // after RECONNECT_DELAY.
    mqusbsrv_ui_handle *h = mqusbsrv_ui_alloc(event_get_base(ui->reconnect_timer), on_ui_event, ui);
    if (!h) {
        evtimer_add(ui->reconnect_timer, &RECONNECT_DELAY);
        return;
    }
    ui->handle = h;
    // Replies are ignored until MQUI_EVENT_CONNECTED sets the state to connected.
    ui->state = UI_STATE_CONNECTING;
}

void ui_disconnect(ui_session *ui)
{
    // Cancels a pending reconnect, so a direct call here does not leave a second connect
    // scheduled.
    evtimer_del(ui->reconnect_timer);
    mqusbsrv_ui_devlist_reinit(&ui->list);
    // Tags count anew on the next connection.
    for (ui_connect_request &c : ui->connects)
        c = {};
    if (ui->handle) {
        mqusbsrv_ui_free(ui->handle);
        ui->handle = nullptr;
    }
    // The window was filled only during a connected session; discovered rows are cleared before
    // server rows, and then dialogs are closed.
    if (ui->state == UI_STATE_CONNECTED) {
        gui_dscv_server_remove_all();
        gui_server_remove_all();
        gui_close_all_dialogs();
    }
    ui->state = UI_STATE_IDLE;
}

void ui_server_add(ui_session *ui, const server_prop *prop)
{
    // If sending fails, the session is torn down through the failure event.
    if (usable(ui) && mqusbsrv_ui_server_add(ui->handle, prop)) {
        std::fprintf(stderr, "Unable to add server\n");
        fire_failure(ui);
    }
}

void ui_server_remove(ui_session *ui, uint32_t id, int force)
{
    if (usable(ui) && mqusbsrv_ui_server_remove(ui->handle, id, force)) {
        std::fprintf(stderr, "Unable to remove server %u\n", id);
        fire_failure(ui);
    }
}

void ui_server_set_prop(ui_session *ui, uint32_t id, const server_prop *prop, int force)
{
    if (usable(ui) && mqusbsrv_ui_server_set_prop(ui->handle, id, prop, force)) {
        std::fprintf(stderr, "Unable to set server properties\n");
        fire_failure(ui);
    }
}

void ui_device_connect(ui_session *ui, uint32_t server_id, uint32_t device_id, const char *password)
{
    if (!usable(ui))
        return;
    if (mqusbsrv_ui_device_connect(ui->handle, server_id, device_id, password)) {
        std::fprintf(stderr, "Unable to connect device\n");
        fire_failure(ui);
        return;
    }
    // Noted so that its verdict finds what it was asked with.
    ui->connects[ui->connects_next++ % UI_CONNECTS_MAX] = {mqusbsrv_ui_last_tag(ui->handle), server_id, device_id,
                                                           uint8_t(password ? 1 : 0)};
}

void ui_device_disconnect(ui_session *ui, uint32_t server_id, uint32_t device_id)
{
    if (usable(ui) && mqusbsrv_ui_device_disconnect(ui->handle, server_id, device_id)) {
        std::fprintf(stderr, "Unable to disconnect device\n");
        fire_failure(ui);
    }
}

void ui_cb_allow(ui_session *ui, uint32_t server_id, int allow)
{
    // allow selects the word in the log line: "allow" or "disallow".
    if (usable(ui) && mqusbsrv_ui_cb_allow(ui->handle, server_id, allow)) {
        std::fprintf(stderr, "Unable to %sallow new callback connection\n", allow ? "" : "dis");
        fire_failure(ui);
    }
}
