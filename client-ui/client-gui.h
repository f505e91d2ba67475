// client-gui: the GTK 3 window of the client side. One thread: libevent owns
// the loop, GTK's pending events are drained from a 100 ms pump timer. The
// one session record `ui` (the user data of every interface handler) holds
// the control library handle and the list that mirrors the daemon's servers
// and devices.
#pragma once

#include <cstdint>

#include <gtk/gtk.h>

#include "client-ui/mqui-list.h"
#include "client-ui/mqui.h"

struct event;
struct event_base;

// Handlers connected by name from the interface description.
#define CGUI_HANDLER extern "C" __attribute__((visibility("default"), used))

enum : uint32_t {
    UI_STATE_IDLE = 0,       // no handle
    UI_STATE_CONNECTING = 1, // handle created, hello not yet seen
    UI_STATE_CONNECTED = 2,  // hello accepted
};

// A connect request of this window waiting for its verdict.
struct ui_connect_request {
    uint32_t tag; // the request's tag; 0: a free slot
    uint32_t server_id, device_id;
    uint8_t password; // it carried a password
};
// Connect requests whose verdicts the window awaits; a further one takes the
// oldest one's slot (that one's verdict is then passed over).
constexpr size_t UI_CONNECTS_MAX = 16;

struct ui_session {
    mqusbsrv_ui_handle *handle;
    uint32_t state;
    event *reconnect_timer; // one-shot
    event *failure;         // persistent, fired by hand
    mqusbsrv_ui_devlist list;
    ui_connect_request connects[UI_CONNECTS_MAX];
    uint32_t connects_next; // the slot the next request takes
};

// The interface objects, in the order they are fetched.
enum : unsigned {
    W_APP,
    W_SCROLLEDWINDOW_SERVERS,
    W_TREESTORE_SERVERS,
    W_TREEVIEW_SERVERS,
    W_TREESELECTION_SERVERS,
    W_SCROLLEDWINDOW_DEVICES,
    W_LISTSTORE_DEVICES,
    W_ICONVIEW_DEVICES,
    W_MENU_DEVICE,
    W_MENUITEM_DEVICE_CONNECT,
    W_MENUITEM_DEVICE_DISCONNECT,
    W_TOOLBUTTON_ADD_SERVER,
    W_TOOLBUTTON_REMOVE_SERVER,
    W_TOOLBUTTON_DEVICE,
    W_TOOLBUTTON_SERVER_PROPERTIES,
    W_IMAGE_TOOLBAR_ADD_SERVER,
    W_IMAGE_TOOLBAR_DELETE,
    W_IMAGE_TOOLBAR_CONNECT_DEVICE,
    W_IMAGE_TOOLBAR_PREFERENCES,
    W_IMAGE_TOOLBAR_HELP,
    W_IMAGE_STATUSBAR,
    W_LABEL_STATUSBAR,
    W_SCROLLEDWINDOW_DISCOVERED_SERVER_INFO,
    W_VIEWPORT_DISCOVERED_SERVER_INFO,
    W_IMAGE_DISCOVERED_SERVER_INFO,
    W_LABEL_DISCOVERED_SERVER_INFO,
    W_BUTTON_DISCOVERED_SERVER_ADD,
    W_DIALOG_ADD_SERVER,
    W_IMAGE_DIALOG_SERVER,
    W_LABEL_SERVER_LOCATION,
    W_ENTRY_ADD_SERVER_NAME,
    W_SPINBUTTON_ADD_SERVER_PORT,
    W_CHECKBUTTON_ADD_SERVER_PASSWORD,
    W_ENTRY_ADD_SERVER_PASSWORD,
    W_MESSAGEDIALOG_QUESTION,
    W_BUTTON_QUESTION_NO,
    W_BUTTON_QUESTION_YES,
    W_MESSAGEDIALOG_ERROR,
    W_DIALOG_DEVICE_PASSWORD,
    W_LABEL_DEVICE_PASSWD_DIALOG_SECONDARY_TEXT,
    W_ENTRY_DEVICE_PASSWORD,
    W_CHECKBUTTON_SHOW_DEVICE_PASSOWRD,
    W_COUNT
};
static_assert(W_COUNT == 42);

// The pictures, by slot.
enum : unsigned {
    ICON_SIDEBAR_SERVERS,
    ICON_SIDEBAR_USBSERVER,
    ICON_SIDEBAR_USBSERVER_DISABLED,
    ICON_SIDEBAR_SERVERS_DISCOVERED,
    ICON_SIDEBAR_USBSERVER_DISCOVERED,
    ICON_TB_ADD_USBSERVER,
    ICON_TB_DELETE,
    ICON_TB_CONNECT_DEVICE,
    ICON_TB_PREFERENCES,
    ICON_TB_HELP,
    ICON_DEVICE, // the 15 device pictures follow in the order of device_picture
    ICON_OVERLAY_CONNECTED = 25,
    ICON_OVERLAY_OCCUPIED,
    ICON_OVERLAY_WAITING,
    ICON_OVERLAY_LOCKED,
    ICON_SHELL,
    ICON_ADD_DEVICE,
    ICON_COUNT
};
static_assert(ICON_COUNT == 31);

extern GObject *widgets[W_COUNT];
extern GdkPixbuf *icons[ICON_COUNT];

template <class T = GtkWidget>
inline T *widget(unsigned i)
{
    return reinterpret_cast<T *>(widgets[i]);
}

ui_session *get_ui_ctx();

// ---- daemon session (cgui-session.cpp)
int ui_init(event_base *base, ui_session *ui);
void ui_connect(ui_session *ui);
void ui_disconnect(ui_session *ui);
void ui_server_add(ui_session *ui, const server_prop *prop);
void ui_server_remove(ui_session *ui, uint32_t id, int force);
void ui_server_set_prop(ui_session *ui, uint32_t id, const server_prop *prop, int force);
void ui_device_connect(ui_session *ui, uint32_t server_id, uint32_t device_id, const char *password);
void ui_device_disconnect(ui_session *ui, uint32_t server_id, uint32_t device_id);
void ui_cb_allow(ui_session *ui, uint32_t server_id, int allow);

// ---- server tree (cgui-servers.cpp)
void gui_servers_init();
int gui_server_add(uint32_t id, int callback, const server_prop *prop, const mqusbsrv_ui_server_state *state);
int gui_dscv_server_add(uint32_t id, const mqusbsrv_ui_dscv_info *info);
void gui_server_remove(uint32_t id);
void gui_dscv_server_remove(uint32_t id);
void gui_server_remove_all();
void gui_dscv_server_remove_all();
int gui_server_set_prop(uint32_t id, const server_prop *prop);
int gui_dscv_server_set_prop(uint32_t id, const mqusbsrv_ui_dscv_info *info);
int gui_server_set_state(uint32_t id, const mqusbsrv_ui_server_state *state);
const server_prop *gui_server_get_prop(uint32_t id);
const mqusbsrv_ui_dscv_info *gui_dscv_server_get_prop(uint32_t id);
int gui_server_get_selected(uint32_t *id);
int gui_dscv_server_get_selected(uint32_t *id);

// ---- device view (cgui-devices.cpp)
void gui_devices_init();
int gui_device_add(uint32_t server_id, uint32_t device_id, const mqusbsrv_ui_device_info *info);
int gui_device_update(uint32_t server_id, uint32_t device_id, const mqusbsrv_ui_device_info *info);
int gui_device_update_id(uint32_t server_id, uint32_t previous_id, uint32_t new_id);
void gui_device_remove(uint32_t server_id, uint32_t device_id);
void gui_device_remove_by_server(uint32_t server_id);
void gui_device_remove_all();
int gui_device_get_status(uint32_t server_id, uint32_t device_id);
int gui_device_get_selected(uint32_t *server_id, uint32_t *device_id);

// ---- toolbar and dialogs (cgui-dialogs.cpp)
void gui_toolbar_init();
void gui_show_add_server_dialog(int from_discovered, int edit, uint32_t id);
void gui_show_error_dialog(const char *text);
void gui_show_remove_server_dialog(uint32_t server_id);
void gui_show_server_prop_dialog(uint32_t server_id, const server_prop *prop);
void gui_show_new_cb_connection_dialog(uint32_t server_id, const char *host);
void gui_show_device_password_dialog(uint32_t server_id, uint32_t device_id, const char *text);
void gui_close_all_dialogs();

// ---- interface handlers, connected by name
CGUI_HANDLER void on_app_destroy(GtkWidget *w, gpointer data);
CGUI_HANDLER void on_treeselectionServers_changed(GtkTreeSelection *sel, gpointer data);
CGUI_HANDLER void on_buttonDiscoveredServerAdd_clicked(GtkButton *b, gpointer data);
CGUI_HANDLER void on_iconviewDevices_selection_changed(GtkIconView *v, gpointer data);
CGUI_HANDLER gboolean on_iconviewDevices_button_press_event(GtkWidget *v, GdkEventButton *ev, gpointer data);
CGUI_HANDLER void on_menuitemDevice_activate(GtkMenuItem *item, gpointer data);
CGUI_HANDLER void on_toolbuttonAddServer_clicked(GtkToolButton *b, gpointer data);
CGUI_HANDLER void on_toolbuttonRemoveServer_clicked(GtkToolButton *b, gpointer data);
CGUI_HANDLER void on_toolbuttonDevice_clicked(GtkToolButton *b, gpointer data);
CGUI_HANDLER void on_toolbuttonServerProperties_clicked(GtkToolButton *b, gpointer data);
CGUI_HANDLER void on_checkbuttonAddServerPassword_toggled(GtkToggleButton *b, gpointer data);
CGUI_HANDLER void on_dialogAddServer_response(GtkDialog *d, gint response, gpointer record);
CGUI_HANDLER void on_messagedialogError_response(GtkDialog *d, gint response, gpointer data);
CGUI_HANDLER void on_messagedialogQuestion_response(GtkDialog *d, gint response, gpointer record);
CGUI_HANDLER void on_checkbuttonShowDevicePassowrd_toggled(GtkToggleButton *b, gpointer data);
CGUI_HANDLER void on_dialogDevicePassword_response(GtkDialog *d, gint response, gpointer record);
