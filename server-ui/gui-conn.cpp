// server-gui's connection with the daemon: connecting, the library's
// events, giving up and reconnecting every 2 s, and the request wrappers
// the handlers call.
#include <cstdio>

#include <event2/event.h>

#include "server-ui/gui-pump.h"
#include "server-ui/server-gui.h"

namespace {

// Wait between a failure, or a handle that could not be made, and the next attempt to connect.
constexpr timeval RECONNECT_DELAY = {2, 0};

void on_reconnect_timer(evutil_socket_t, short, void *arg)
{
    ui_connect(static_cast<ui_conn *>(arg));
}

void on_ui_failure(evutil_socket_t, short, void *arg)
{
    auto *u = static_cast<ui_conn *>(arg);
    // This runs from the loop after the library's callback that reported the failure has returned,
    // so the handle is not freed while the library is still calling out of it. ui_disconnect also
    // drops any reconnect already pending before this one is armed.
    ui_disconnect(u);
    evtimer_add(u->reconnect_timer, &RECONNECT_DELAY);
}

void on_ui_event(mvui_handle *, int ev, const void *record, void *arg)
{
    auto *u = static_cast<ui_conn *>(arg);
    switch (ev) {
    case MVUI_EV_CONNECTED: {
        u->state = UI_STATE_CONNECTED;
        std::fprintf(stderr, "Connected to the daemon\n");
        // Notifications are turned on before the two lists are asked for, so a device or callback
        // connection announced while the lists are being fetched is not missed. The duplicates
        // this can cause are skipped as already existing when the list answers arrive.
        int rc = mvui_set_notification(u->handle, 1);
        if (rc == 0)
            rc = mvui_list(u->handle);
        if (rc == 0)
            rc = mvui_list_callback(u->handle);
        // The first send that fails stops the rest, and the whole connection is then rebuilt.
        if (rc != 0) {
            std::fprintf(stderr, "Unable to send a UI command: %d\n", rc);
            ui_fire_failure(u);
        }
        break;
    }
    case MVUI_EV_CLOSED:
        std::fprintf(stderr, "Connection was closed\n");
        ui_fire_failure(u);
        break;
    case MVUI_EV_ERROR:
        std::fprintf(stderr, "Communication error\n");
        ui_fire_failure(u);
        break;
    case MVUI_EV_RESPONSE:
        on_ui_response(u, static_cast<const mvui_response *>(record));
        break;
    case MVUI_EV_NOTIFICATION:
        on_ui_notification(u, static_cast<const mvui_notification *>(record));
        break;
    default:
        break;
    }
    // The views changed outside GTK's own dispatch: redraw now.
    gui_pump_kick();
}

// A failed request of the user's: said on standard error and to the user.
void report_request(int rc, const char *what, const char *user_text)
{
    std::fprintf(stderr, "%s: %d\n", what, rc);
    gui_show_error_dialog(user_text);
}

} // namespace

int ui_init(event_base *base, ui_conn *u)
{
    u->reconnect_timer = evtimer_new(base, on_reconnect_timer, u);
    if (!u->reconnect_timer)
        return -1;
    // This event has no descriptor and is never added, so it runs only when ui_fire_failure
    // activates it. Several activations before the loop reaches it run it once.
    u->failure = event_new(base, -1, EV_PERSIST, on_ui_failure, u);
    if (!u->failure) {
        event_free(u->reconnect_timer);
        u->reconnect_timer = nullptr;
        return -1;
    }
    mvui_devlist_init(&u->devices);
    mvui_cbclist_init(&u->callbacks);
    u->handle = nullptr;
    u->state = UI_STATE_IDLE;
    return 0;
}

void ui_connect(ui_conn *u)
{
    // The library gets the same base as the timer. CONNECTING lasts until it reports
    // MVUI_EV_CONNECTED, so the state alone tells whether the lists were ever filled.
    u->handle = mvui_alloc(event_get_base(u->reconnect_timer), on_ui_event, u);
    if (!u->handle) {
        evtimer_add(u->reconnect_timer, &RECONNECT_DELAY);
        return;
    }
    u->state = UI_STATE_CONNECTING;
}

void ui_disconnect(ui_conn *u)
{
    evtimer_del(u->reconnect_timer);
    if (u->handle) {
        mvui_free(u->handle);
        u->handle = nullptr;
    }
    // Views and lists are filled only after MVUI_EV_CONNECTED, so they are cleared only when that
    // state was reached. A failed attempt leaves nothing to clear.
    if (u->state == UI_STATE_CONNECTED) {
        gui_device_remove_all();
        gui_cbc_remove_all();
        mvui_devlist_reinit(&u->devices);
        mvui_cbclist_reinit(&u->callbacks);
    }
    u->state = UI_STATE_IDLE;
}

void ui_fire_failure(ui_conn *u)
{
    // The disconnect is deferred rather than done here, since callers run inside the library's own
    // callback with u->handle in use.
    event_active(u->failure, EV_READ, 0);
}

void ui_share(ui_conn *u, uint32_t id, const char *password)
{
    // Without a handle, between a failure and the next connect, the request is dropped silently.
    if (!u->handle)
        return;
    int rc = mvui_share(u->handle, id, MVUI_ALL_INTERFACES, password);
    // A share or unshare that cannot be sent rebuilds the connection. The configuration and
    // callback requests below are only reported to the user.
    if (rc != 0) {
        std::fprintf(stderr, "Unable to share device: %d\n", rc);
        ui_fire_failure(u);
    }
}

void ui_unshare(ui_conn *u, uint32_t id)
{
    if (!u->handle)
        return;
    int rc = mvui_unshare(u->handle, id);
    if (rc != 0) {
        std::fprintf(stderr, "Unable to unshare device: %d\n", rc);
        ui_fire_failure(u);
    }
}

void ui_export_conf(ui_conn *u, const char *path)
{
    if (!u->handle)
        return;
    if (int rc = mvui_export_config(u->handle, path); rc != 0)
        report_request(rc, "Unable to export configuration file", "Unable to export the configuration file");
}

void ui_import_conf(ui_conn *u, const char *path)
{
    if (!u->handle)
        return;
    if (int rc = mvui_import_config(u->handle, path); rc != 0)
        report_request(rc, "Unable to import configuration file", "Unable to import the configuration file");
}

void ui_callback_add(ui_conn *u, const char *host, uint32_t port, const char *password)
{
    if (!u->handle)
        return;
    // Only the low 16 bits of port reach the daemon: 70000 is sent as 4464.
    if (int rc = mvui_add_callback(u->handle, host, static_cast<uint16_t>(port & 0xFFFF), password); rc != 0)
        report_request(rc, "Unable to add callback client", "Unable to add the callback connection");
}

void ui_callback_remove(ui_conn *u, uint32_t id)
{
    if (!u->handle)
        return;
    if (int rc = mvui_remove_callback(u->handle, id); rc != 0)
        report_request(rc, "Unable to remove callback client", "Unable to remove the callback connection");
}
