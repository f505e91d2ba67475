// client-gui start-up: GTK inside the libevent loop, the pictures and the
// window from the resource bundle compiled into the program.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <event2/event.h>

#include "client-ui/client-gui.h"
#include "server-ui/gui-pump.h"

// Indexed by the W_ constants and filled by gui_build in that order; the two question-dialog
// button slots are filled from the buttons the program adds, not from the description.
GObject *widgets[W_COUNT];
// Indexed by the ICON_ constants and filled by icons_load; a slot stays null when its picture
// could not be loaded or scaled, and later code receives that null as it is.
GdkPixbuf *icons[ICON_COUNT];

namespace {

// The single session record; its address goes to ui_init and, through gtk_builder_connect_signals,
// to every handler connected from the description.
ui_session ui;
// The libevent loop that main runs; on_app_destroy breaks it to end the program.
event_base *gui_base;

struct icon_def {
    const char *dir;
    const char *file;
    int size; // scaled square to this many pixels; -1: its own size
};

// Entries must stay in the order of the ICON_ constants, since icons_load stores entry i in
// icons[i]; 22 pixels for sidebar and toolbar pictures, 60 for device pictures and overlays.
constexpr icon_def icon_defs[ICON_COUNT] = {
    {"client", "sidebar_servers.ico", 22},
    {"client", "sidebar_usbserver.ico", 22},
    {"client", "sidebar_usbserver_disabled.ico", 22},
    {"client", "sidebar_servers_discovered.ico", 22},
    {"client", "sidebar_usbserver_discovered.ico", 22},
    {"client", "tb_add_usbserver.ico", 22},
    {"client", "tb_delete.ico", 22},
    {"client", "tb_connect_device.ico", 22},
    {"client", "tb_preferences.ico", 22},
    {"client", "tb_help.ico", 22},
    {"devices", "listview_device.ico", 60},
    {"devices", "listview_audio.ico", 60},
    {"devices", "listview_floppy.ico", 60},
    {"devices", "listview_keyboard.ico", 60},
    {"devices", "listview_mouse.ico", 60},
    {"devices", "listview_other_hid.ico", 60},
    {"devices", "listview_other_mass_storage.ico", 60},
    {"devices", "listview_port.ico", 60},
    {"devices", "listview_printer.ico", 60},
    {"devices", "listview_smartcard_reader.ico", 60},
    {"devices", "listview_still_image.ico", 60},
    {"devices", "listview_video.ico", 60},
    {"devices", "listview_cdc.ico", 60},
    {"devices", "listview_iphone.ico", 60},
    {"devices", "listview_wireless.ico", 60},
    {"client", "overlay_connected.ico", 60},
    {"client", "overlay_occupied.ico", 60},
    {"client", "overlay_waiting.ico", 60},
    {"client", "overlay_locked.ico", 60},
    {"client", "shell.ico", -1},
    {"client", "add_device.bmp", -1},
};

// Objects of the description in table order; none for the two buttons that
// the program adds to the question dialog.
constexpr const char *widget_ids[W_COUNT] = {
    "app",
    "scrolledwindowServers",
    "treestoreServers",
    "treeviewServers",
    "treeselectionServers",
    "scrolledwindowDevices",
    "liststoreDevices",
    "iconviewDevices",
    "menuDevice",
    "menuitemDeviceConnect",
    "menuitemDeviceDisconnect",
    "toolbuttonAddServer",
    "toolbuttonRemoveServer",
    "toolbuttonDevice",
    "toolbuttonServerProperties",
    "imageToolbarAddServer",
    "imageToolbarDelete",
    "imageToolbarConnectDevice",
    "imageToolbarPreferences",
    "imageToolbarHelp",
    "imageStatusbar",
    "labelStatusbar",
    "scrolledwindowDiscoveredServerInfo",
    "viewportDiscoveredServerInfo",
    "imageDiscoveredServerInfo",
    "labelDiscoveredServerInfo",
    "buttonDiscoveredServerAdd",
    "dialogAddServer",
    "imageDialogServer",
    "labelServerLocation",
    "entryAddServerName",
    "spinbuttonAddServerPort",
    "checkbuttonAddServerPassword",
    "entryAddServerPassword",
    "messagedialogQuestion",
    nullptr,
    nullptr,
    "messagedialogError",
    "dialogDevicePassword",
    "labelDevicePasswdDialogSecondaryText",
    "entryDevicePassword",
    "checkbuttonShowDevicePassowrd",
};

// The class each object is checked against when it is stored.
GType widget_type(unsigned i)
{
    // Any index not listed, including the six image entries, must be an image; a new non-image
    // object needs its own case or its check will fail.
    switch (i) {
    case W_APP: return GTK_TYPE_APPLICATION_WINDOW;
    case W_SCROLLEDWINDOW_SERVERS:
    case W_SCROLLEDWINDOW_DEVICES:
    case W_SCROLLEDWINDOW_DISCOVERED_SERVER_INFO: return GTK_TYPE_SCROLLED_WINDOW;
    case W_TREESTORE_SERVERS: return GTK_TYPE_TREE_STORE;
    case W_TREEVIEW_SERVERS: return GTK_TYPE_TREE_VIEW;
    case W_TREESELECTION_SERVERS: return GTK_TYPE_TREE_SELECTION;
    case W_LISTSTORE_DEVICES: return GTK_TYPE_LIST_STORE;
    case W_ICONVIEW_DEVICES: return GTK_TYPE_ICON_VIEW;
    case W_MENU_DEVICE: return GTK_TYPE_MENU;
    case W_MENUITEM_DEVICE_CONNECT:
    case W_MENUITEM_DEVICE_DISCONNECT: return GTK_TYPE_MENU_ITEM;
    case W_TOOLBUTTON_ADD_SERVER:
    case W_TOOLBUTTON_REMOVE_SERVER:
    case W_TOOLBUTTON_DEVICE:
    case W_TOOLBUTTON_SERVER_PROPERTIES: return GTK_TYPE_TOOL_BUTTON;
    case W_VIEWPORT_DISCOVERED_SERVER_INFO: return GTK_TYPE_VIEWPORT;
    case W_LABEL_STATUSBAR:
    case W_LABEL_DISCOVERED_SERVER_INFO:
    case W_LABEL_SERVER_LOCATION:
    case W_LABEL_DEVICE_PASSWD_DIALOG_SECONDARY_TEXT: return GTK_TYPE_LABEL;
    case W_BUTTON_DISCOVERED_SERVER_ADD:
    case W_BUTTON_QUESTION_NO:
    case W_BUTTON_QUESTION_YES: return GTK_TYPE_BUTTON;
    case W_DIALOG_ADD_SERVER:
    case W_DIALOG_DEVICE_PASSWORD: return GTK_TYPE_DIALOG;
    case W_ENTRY_ADD_SERVER_NAME:
    case W_ENTRY_ADD_SERVER_PASSWORD:
    case W_ENTRY_DEVICE_PASSWORD: return GTK_TYPE_ENTRY;
    case W_SPINBUTTON_ADD_SERVER_PORT: return GTK_TYPE_SPIN_BUTTON;
    case W_CHECKBUTTON_ADD_SERVER_PASSWORD:
    case W_CHECKBUTTON_SHOW_DEVICE_PASSOWRD: return GTK_TYPE_CHECK_BUTTON;
    case W_MESSAGEDIALOG_QUESTION:
    case W_MESSAGEDIALOG_ERROR: return GTK_TYPE_MESSAGE_DIALOG;
    default: return GTK_TYPE_IMAGE;
    }
}

constexpr char ICON_PREFIX[] = "/moriventa/ico/";
constexpr char UI_RESOURCE[] = "/moriventa/ui/client-gui.ui";

// Must run before gui_build, which puts icons[ICON_SHELL] on the main window and a
// discovered-server picture into the info panel.
void icons_load()
{
    for (unsigned i = 0; i < ICON_COUNT; i++) {
        const icon_def &d = icon_defs[i];
        if (!d.dir || !d.file) {
            std::fprintf(stderr, "Icon is undefined: %u\n", i);
            continue;
        }
        char path[4096];
        // Prefix, directory and file plus one for the slash must stay under the buffer size,
        // leaving room for the NUL; for example "/moriventa/ico/", "client" and "tb_help.ico" give
        // 15 + 6 + 11 + 1 = 33.
        if (std::strlen(ICON_PREFIX) + std::strlen(d.dir) + std::strlen(d.file) + 1 >= sizeof path) {
            std::fprintf(stderr, "Icon path is too long: %s\n", d.file);
            continue;
        }
        std::snprintf(path, sizeof path, "%s%s/%s", ICON_PREFIX, d.dir, d.file);
        GError *err = nullptr;
        GdkPixbuf *pb = gdk_pixbuf_new_from_resource(path, &err);
        // Only a loaded picture with a positive size is scaled to a size-by-size square; size -1
        // keeps the picture at its own dimensions.
        if (pb && d.size > 0) {
            GdkPixbuf *scaled = gdk_pixbuf_scale_simple(pb, d.size, d.size, GDK_INTERP_HYPER);
            g_object_unref(pb);
            pb = scaled;
        }
        // Stored even when null; when scaling fails, err is still null, so the message says
        // "cannot scale".
        icons[i] = pb;
        if (!pb)
            std::fprintf(stderr, "Unable to load icon %s: %s\n", d.file, err ? err->message : "cannot scale");
        g_clear_error(&err);
    }
}

// "delete-event" hides a dialog; the dialog lives on.
void make_hide_on_delete(unsigned i)
{
    // gtk_widget_hide_on_delete hides the window and returns TRUE, which stops the default
    // destroy, so the dialog can be shown again.
    g_signal_connect(widgets[i], "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
}

// Returns 0 on success and 1 on any failure, after printing the reason; on a failed object check,
// the widgets already stored stay in place.
int gui_build()
{
    GtkBuilder *builder = gtk_builder_new();
    if (!builder) {
        std::fprintf(stderr, "Unable to create gtk builder\n");
        return 1;
    }
    GError *err = nullptr;
    GBytes *text = g_resources_lookup_data(UI_RESOURCE, G_RESOURCE_LOOKUP_FLAGS_NONE, &err);
    // Resource data ends with a NUL byte.
    if (!text || !gtk_builder_add_from_string(builder, static_cast<const char *>(g_bytes_get_data(text, nullptr)),
                                              -1, &err)) {
        std::fprintf(stderr, "Error adding build: %s\n", err ? err->message : "unknown error");
        g_clear_error(&err);
        if (text)
            g_bytes_unref(text);
        g_object_unref(builder);
        return 1;
    }
    g_bytes_unref(text);
    // Handlers are looked up by name among the exported CGUI_HANDLER symbols, with &ui as their
    // default user data.
    gtk_builder_connect_signals(builder, &ui);

    // Objects are fetched in index order, and each case below may use only objects with lower
    // indices: the menu and icon view are stored before the disconnect item, and the info image
    // and panel before the add button.
    for (unsigned i = 0; i < W_COUNT; i++) {
        // These two have no id in the description; the question dialog's case, at a lower index,
        // fills both slots.
        if (i == W_BUTTON_QUESTION_NO || i == W_BUTTON_QUESTION_YES)
            continue;
        GObject *o = gtk_builder_get_object(builder, widget_ids[i]);
        // Checks that the object exists and is of the class widget_type gives, so the casts done
        // through widget<T>() later match the real object.
        if (!o || !G_TYPE_CHECK_INSTANCE_TYPE(o, widget_type(i))) {
            std::fprintf(stderr, "Error adding build: object %s missing or of another class\n", widget_ids[i]);
            g_object_unref(builder);
            return 1;
        }
        widgets[i] = o;
        switch (i) {
        case W_APP:
            gtk_window_set_title(widget<GtkWindow>(W_APP), "Tessary Client");
            gtk_window_set_icon(widget<GtkWindow>(W_APP), icons[ICON_SHELL]);
            break;
        case W_ICONVIEW_DEVICES:
            break;
        case W_MENUITEM_DEVICE_DISCONNECT:
            // Binds the device menu to the icon view, so the menu belongs to that widget when it
            // pops up.
            gtk_menu_attach_to_widget(widget<GtkMenu>(W_MENU_DEVICE), widget(W_ICONVIEW_DEVICES), nullptr);
            break;
        case W_BUTTON_DISCOVERED_SERVER_ADD: {
            gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_DISCOVERED_SERVER_INFO),
                                      icons[ICON_SIDEBAR_USBSERVER_DISCOVERED]);
            // The discovered-server info panel starts hidden.
            gtk_widget_hide(widget(W_SCROLLEDWINDOW_DISCOVERED_SERVER_INFO));
            const GdkRGBA white = {1.0, 1.0, 1.0, 1.0};
            // The background call is deprecated in GTK 3; the markers keep the compiler from
            // warning about it.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_widget_override_background_color(widget(W_SCROLLEDWINDOW_DISCOVERED_SERVER_INFO),
                                                 GTK_STATE_FLAG_NORMAL, &white);
            G_GNUC_END_IGNORE_DEPRECATIONS
            break;
        }
        case W_DIALOG_ADD_SERVER:
            make_hide_on_delete(i);
            // These dialogs get their buttons from code, and OK becomes the default response,
            // which the Enter key triggers.
            gtk_dialog_add_button(widget<GtkDialog>(i), "Cancel", GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(widget<GtkDialog>(i), "OK", GTK_RESPONSE_OK);
            gtk_dialog_set_default_response(widget<GtkDialog>(i), GTK_RESPONSE_OK);
            break;
        case W_MESSAGEDIALOG_QUESTION:
            gtk_window_set_title(widget<GtkWindow>(i), "Tessary Client");
            make_hide_on_delete(i);
            // Keeps the added buttons so later code can reach them through W_BUTTON_QUESTION_NO
            // and W_BUTTON_QUESTION_YES.
            widgets[W_BUTTON_QUESTION_NO] =
                G_OBJECT(gtk_dialog_add_button(widget<GtkDialog>(i), "No", GTK_RESPONSE_CANCEL));
            widgets[W_BUTTON_QUESTION_YES] =
                G_OBJECT(gtk_dialog_add_button(widget<GtkDialog>(i), "Yes", GTK_RESPONSE_OK));
            gtk_dialog_set_default_response(widget<GtkDialog>(i), GTK_RESPONSE_OK);
            break;
        case W_MESSAGEDIALOG_ERROR:
            gtk_window_set_title(widget<GtkWindow>(i), "Tessary Client");
            make_hide_on_delete(i);
            gtk_dialog_add_button(widget<GtkDialog>(i), "OK", GTK_RESPONSE_OK);
            gtk_dialog_set_default_response(widget<GtkDialog>(i), GTK_RESPONSE_OK);
            break;
        case W_DIALOG_DEVICE_PASSWORD:
            make_hide_on_delete(i);
            gtk_dialog_add_button(widget<GtkDialog>(i), "Cancel", GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(widget<GtkDialog>(i), "OK", GTK_RESPONSE_OK);
            gtk_dialog_set_default_response(widget<GtkDialog>(i), GTK_RESPONSE_OK);
            break;
        default:
            break;
        }
    }
    // The builder's references go with it: windows and menus are kept by
    // GTK, the other objects by their parents and views.
    g_object_unref(builder);
    return 0;
}

} // namespace

// Gives other files the address of the session, which is otherwise private to this file.
ui_session *get_ui_ctx()
{
    return &ui;
}

// Runs when the main window is destroyed; it clears the device selection, then makes
// event_base_dispatch in main return.
CGUI_HANDLER void on_app_destroy(GtkWidget *, gpointer)
{
    gtk_icon_view_unselect_all(widget<GtkIconView>(W_ICONVIEW_DEVICES));
    event_base_loopbreak(gui_base);
}

int main(int argc, char **argv)
{
    // Must come before any other GTK call; it may also remove the options GTK handles from argc
    // and argv.
    gtk_init(&argc, &argv);
    gui_base = event_base_new();
    if (!gui_base) {
        std::fprintf(stderr, "Unable to create the event base\n");
        return 1;
    }
    // The session's events need the loop base, so the base is created first; on failure, the
    // program exits with status 1.
    if (ui_init(gui_base, &ui) != 0) {
        std::fprintf(stderr, "Unable to create the session events\n");
        return 1;
    }
    ui_connect(&ui);

    // Pictures first, because gui_build uses them.
    icons_load();
    if (gui_build() != 0)
        return 1;
    // These three set up the toolbar, server tree and device view, and rely on the widgets that
    // gui_build stored.
    gui_toolbar_init();
    gui_servers_init();
    gui_devices_init();
    gtk_widget_show_all(widget(W_APP));

    // libevent runs the loop, so without the pump GTK would handle no events; it starts only after
    // the window is shown.
    if (gui_pump_start(gui_base) != 0) {
        std::fprintf(stderr, "Unable to create the pump events\n");
        return 1;
    }
    // Blocks until on_app_destroy breaks the loop, or until no events remain.
    event_base_dispatch(gui_base);
    // Stops the pump once the loop has returned.
    gui_pump_stop();
    return 0;
}
