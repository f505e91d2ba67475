// server-gui: the GTK 3 window of the server side. One thread: libevent owns
// the loop, GTK's pending events are drained from a 100 ms pump timer. The
// one connection record `ui` (the user data of every interface handler)
// holds the control library handle and the two lists that mirror the
// daemon's devices and callback connections.
#pragma once

#include <cstdint>

#include <gtk/gtk.h>

#include "server-ui/gui-text.h"
#include "server-ui/mvui-list.h"
#include "server-ui/mvui.h"

struct event;
struct event_base;

enum ui_state : uint32_t {
    UI_STATE_IDLE = 0,       // no handle
    UI_STATE_CONNECTING = 1, // handle created, hello not yet seen
    UI_STATE_CONNECTED = 2,  // hello accepted, lists being filled
};

struct ui_conn {
    mvui_handle *handle;
    ui_state state;
    event *reconnect_timer; // one-shot
    event *failure;         // persistent, fired by hand
    mvui_devlist devices;
    mvui_cbclist callbacks;
};

extern ui_conn ui;

// The interface objects looked up after building.
enum gui_widget : unsigned {
    W_APP,
    W_LISTSTORE_DEVICES,
    W_ICONVIEW_DEVICES,
    W_MENU_DEVICE,
    W_MENUITEM_DEVICE_SHARE,
    W_MENUITEM_DEVICE_UNSHARE,
    W_TOOLBUTTON_SHARE,
    W_TOOLBUTTON_UNSHARE,
    W_TOOLBUTTON_REMOVE_CLIENT,
    W_IMAGE_TOOLBAR_SHARE,
    W_IMAGE_TOOLBAR_UNSHARE,
    W_IMAGE_TOOLBAR_REMOVE_CLIENT,
    W_IMAGE_STATUSBAR,
    W_LABEL_STATUSBAR,
    W_EXPANDER_CALLBACK_CLIENTS,
    W_SCROLLEDWINDOW_CALLBACK_CLIENTS,
    W_LISTSTORE_CALLBACK_CLIENTS,
    W_ICONVIEW_CALLBACK_CLIENTS,
    W_MENU_CALLBACK_CLIENT,
    W_MENUITEM_CALLBACK_CLIENT_REMOVE,
    W_DIALOG_CALLBACK_CONNECTION,
    W_IMAGE_DIALOG_CALLBACK,
    W_ENTRY_CALLBACK_CLIENT_NAME,
    W_SPINBUTTON_CALLBACK_CLIENT_PORT,
    W_CHECKBUTTON_CALLBACK_CONNECTION_PASSWORD,
    W_ENTRY_CALLBACK_CONNECTION_PASSWORD,
    W_DIALOG_CONF_FILE,
    W_DIALOG_ERROR,
    W_COUNT,
};

extern GObject *widgets[W_COUNT];
extern GdkPixbuf *icons[ICON_COUNT];

template <typename T = GtkWidget>
T *widget(gui_widget w)
{
    return reinterpret_cast<T *>(widgets[w]);
}

// Columns of both list stores.
enum : int {
    COL_ID = 0,
    COL_STATE = 1,
    COL_ICON = 2,
    COL_INFO = 3,
    COL_FULL_INFO = 4,
};

// Connection (gui-conn.cpp).
int ui_init(event_base *base, ui_conn *u);
void ui_connect(ui_conn *u);
void ui_disconnect(ui_conn *u);
// Gives the connection up: the views are emptied and a new connection is
// made 2 s later (from the loop, never inside the library's callback).
void ui_fire_failure(ui_conn *u);
void ui_share(ui_conn *u, uint32_t id, const char *password);
void ui_unshare(ui_conn *u, uint32_t id);
void ui_export_conf(ui_conn *u, const char *path);
void ui_import_conf(ui_conn *u, const char *path);
void ui_callback_add(ui_conn *u, const char *host, uint32_t port, const char *password);
void ui_callback_remove(ui_conn *u, uint32_t id);

// Item views (gui-view.cpp).
int gui_device_add(const mvui_devlist_entry *e);
int gui_device_update(const mvui_devlist_entry *e);
void gui_device_remove(uint32_t id);
void gui_device_remove_all();
int gui_cbc_add(const mvui_cbclist_entry *e);
int gui_cbc_update(const mvui_cbclist_entry *e);
void gui_cbc_remove(uint32_t id);
void gui_cbc_remove_all();
bool gui_is_selected(GtkIconView *view);
bool gui_get_selected_iter(GtkTreeModel *model, GtkIconView *view, GtkTreeIter *iter);
bool gui_device_get_selected_id(uint32_t *id);
bool gui_cbc_get_selected_id(uint32_t *id);
void gui_update_toolbar();
void gui_update_statusbar();
void gui_check_selection();

// Daemon records (gui-records.cpp).
void on_ui_response(ui_conn *u, const mvui_response *r);
void on_ui_notification(ui_conn *u, const mvui_notification *n);

// Dialogs (gui-dialogs.cpp).
void gui_dialogs_init(ui_conn *u);
void gui_show_error_dialog(const char *text);

// Handlers named in the interface description, found in the program's
// dynamic symbol table.
#define GUI_HANDLER extern "C" G_MODULE_EXPORT
