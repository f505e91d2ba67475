// server-gui start-up: GTK inside the libevent loop, the pictures and the
// window from the resource bundle compiled into the program.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <event2/event.h>

#include "server-ui/gui-pump.h"
#include "server-ui/server-gui.h"

// The single connection record. gui_build hands its address to gtk_builder_connect_signals as the
// user data of every handler, and main frees its members once the loop has ended.
ui_conn ui;
// Indexed by gui_widget. gui_build fills it with widget_ids[i] at index i and fails if any object
// is absent, so every slot is set before the window is shown.
GObject *widgets[W_COUNT];
// Indexed in icon_defs order. icons_load leaves a slot null when that picture cannot be loaded or
// scaled.
GdkPixbuf *icons[ICON_COUNT];

namespace {

// Kept at file scope so that on_app_destroy can break the loop that main is running.
event_base *gui_base;

struct icon_def {
    const char *dir;
    const char *file;
    int size; // scaled square to this many pixels; -1: its own size
};

// Must follow the icon enum order one for one. If the list is shorter than ICON_COUNT, the rest
// are zero-filled, and icons_load reports them as undefined through their null dir.
constexpr icon_def icon_defs[ICON_COUNT] = {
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
    {"server", "status_callback.ico", 60},
    {"server", "status_callback_disabled.ico", 60},
    {"server", "overlay_connected.ico", 60},
    {"server", "overlay_prevent.ico", 60},
    {"server", "overlay_shared.ico", 60},
    {"server", "tb_share_device.ico", 22},
    {"server", "tb_delete.ico", 22},
    {"client", "add_device.bmp", -1},
    {"server", "shell.ico", -1},
};

// Must list the builder ids in gui_widget order, because gui_build stores widget_ids[i] in
// widgets[i].
constexpr const char *widget_ids[W_COUNT] = {
    "app",
    "liststoreDevices",
    "iconviewDevices",
    "menuDevice",
    "menuitemDeviceShare",
    "menuitemDeviceUnshare",
    "toolbuttonShare",
    "toolbuttonUnshare",
    "toolbuttonRemoveClient",
    "imageToolbarShare",
    "imageToolbarUnshare",
    "imageToolbarRemoveClient",
    "imageStatusbar",
    "labelStatusbar",
    "expanderCallbackClients",
    "scrolledwindowCallbackClients",
    "liststoreCallbackClients",
    "iconviewCallbackClients",
    "menuCallbackClient",
    "menuitemCallbackClientRemove",
    "dialogCallbackConnection",
    "imageDialogCallback",
    "entryCallbackClientName",
    "spinbuttonCallbackClientPort",
    "checkbuttonCallbackConnectionPassword",
    "entryCallbackConnectionPassword",
    "dialogConfFile",
    "dialogError",
};

constexpr char ICON_PREFIX[] = "/moriventa/ico/";
constexpr char UI_RESOURCE[] = "/moriventa/ui/server-gui.ui";

// Builds each path as prefix, dir and file; the first entry becomes
// "/moriventa/ico/devices/listview_device.ico". It loads the picture from the compiled-in
// resources and scales it to size by size pixels, so 60 gives 60x60 and -1 keeps the picture's own
// size. Each failure is printed and skipped, leaving that slot null.
void icons_load()
{
    for (unsigned i = 0; i < ICON_COUNT; i++) {
        const icon_def &d = icon_defs[i];
        if (!d.dir) {
            std::fprintf(stderr, "Icon is undefined: %u\n", i);
            continue;
        }
        char path[4096];
        int n = std::snprintf(path, sizeof path, "%s%s/%s", ICON_PREFIX, d.dir, d.file);
        // A negative n is an encoding error. An n of sizeof path or more means the path was
        // truncated, and it is not loaded.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            std::fprintf(stderr, "Icon path is too long: %s\n", d.file);
            continue;
        }
        GError *err = nullptr;
        GdkPixbuf *pb = gdk_pixbuf_new_from_resource(path, &err);
        if (!pb) {
            std::fprintf(stderr, "Unable to load icon %s: %s\n", d.file, err ? err->message : "unknown error");
            g_clear_error(&err);
            continue;
        }
        if (d.size > 0) {
            GdkPixbuf *scaled = gdk_pixbuf_scale_simple(pb, d.size, d.size, GDK_INTERP_HYPER);
            // The scaled picture is a new object, so the unscaled one is released whether or not
            // scaling worked.
            g_object_unref(pb);
            pb = scaled;
            if (!pb) {
                std::fprintf(stderr, "Unable to load icon %s: %s\n", d.file, "cannot scale");
                continue;
            }
        }
        icons[i] = pb;
    }
}

// Returns 0 on success and 1 on any failure, having released the builder. It must run after
// icons_load, since the window icon is read from icons[ICON_SHELL].
int gui_build()
{
    GtkBuilder *builder = gtk_builder_new();
    if (!builder) {
        std::fprintf(stderr, "Unable to create gtk builder\n");
        return 1;
    }
    GError *err = nullptr;
    if (!gtk_builder_add_from_resource(builder, UI_RESOURCE, &err)) {
        std::fprintf(stderr, "Error adding build: %s\n", err ? err->message : "unknown error");
        g_clear_error(&err);
        g_object_unref(builder);
        return 1;
    }
    gtk_builder_connect_signals(builder, &ui);
    for (unsigned i = 0; i < W_COUNT; i++) {
        widgets[i] = gtk_builder_get_object(builder, widget_ids[i]);
        if (!widgets[i]) {
            std::fprintf(stderr, "Error adding build: no object %s\n", widget_ids[i]);
            g_object_unref(builder);
            return 1;
        }
        // The builder's reference goes with it; top-level windows and
        // menus are kept by GTK, the others by their parents, the stores
        // by their views.
    }
    gtk_window_set_title(widget<GtkWindow>(W_APP), "Tessary Server");
    gtk_window_set_icon(widget<GtkWindow>(W_APP), icons[ICON_SHELL]);
    // Attaching each popup menu to its icon view ties the menu's life and screen to that view.
    gtk_menu_attach_to_widget(widget<GtkMenu>(W_MENU_DEVICE), widget(W_ICONVIEW_DEVICES), nullptr);
    gtk_menu_attach_to_widget(widget<GtkMenu>(W_MENU_CALLBACK_CLIENT), widget(W_ICONVIEW_CALLBACK_CLIENTS),
                              nullptr);
    g_object_unref(builder);
    return 0;
}

// The unshare and remove-client buttons both show the delete picture.
void gui_toolbar_init()
{
    gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_TOOLBAR_SHARE), icons[ICON_TB_SHARE]);
    gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_TOOLBAR_UNSHARE), icons[ICON_TB_DELETE]);
    gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_TOOLBAR_REMOVE_CLIENT), icons[ICON_TB_DELETE]);
}

} // namespace

// Clears the device selection, then asks libevent to stop. event_base_dispatch in main then
// returns and the cleanup after it runs.
GUI_HANDLER void on_app_destroy(GtkWidget *, gpointer)
{
    gtk_icon_view_unselect_all(widget<GtkIconView>(W_ICONVIEW_DEVICES));
    event_base_loopbreak(gui_base);
}

// Leaves the process at once with status 0, so none of the cleanup after event_base_dispatch in
// main is run.
GUI_HANDLER void on_menuitemExit_activate(GtkMenuItem *, gpointer)
{
    std::exit(0);
}

int main(int argc, char **argv)
{
    gtk_init(&argc, &argv);
    gui_base = event_base_new();
    if (!gui_base) {
        std::fprintf(stderr, "Unable to create the event base\n");
        return 1;
    }
    if (ui_init(gui_base, &ui) != 0) {
        std::fprintf(stderr, "Unable to create the connection events\n");
        return 1;
    }
    ui_connect(&ui);

    // Loads the icons before building, because the window and toolbar images are set from icons.
    icons_load();
    if (gui_build() != 0)
        return 1;
    gui_toolbar_init();
    gui_dialogs_init(&ui);
    gtk_widget_show_all(widget(W_APP));

    // The pump is started only after the window is shown. It runs GTK's pending events from inside
    // the libevent loop.
    if (gui_pump_start(gui_base) != 0) {
        std::fprintf(stderr, "Unable to create the pump events\n");
        return 1;
    }
    // Blocks until on_app_destroy breaks the loop.
    event_base_dispatch(gui_base);
    gui_pump_stop();

    // The window is gone: let go of the daemon without touching the views.
    mvui_free(ui.handle);
    // Cleared so that nothing left using the record finds a freed handle.
    ui.handle = nullptr;
    mvui_devlist_deinit(&ui.devices);
    mvui_cbclist_deinit(&ui.callbacks);
    event_free(ui.reconnect_timer);
    event_free(ui.failure);
    event_base_free(gui_base);
    // g_clear_object skips null slots and sets each freed slot to null.
    for (GdkPixbuf *&pb : icons)
        g_clear_object(&pb);
    return 0;
}
