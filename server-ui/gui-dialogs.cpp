// server-gui's answers to the user: toolbar buttons, the context menus of
// both views, the "Program" menu and the three dialogs (callback
// connection, configuration file, error).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server-ui/server-gui.h"

namespace {

// What the file chooser is open for.
enum conf_dialog_kind : int {
    // The kind stays NONE only until the first opening. A response while it is NONE is logged as
    // an unknown dialog type.
    CONF_DIALOG_NONE = 0,
    CONF_DIALOG_EXPORT = 1,
    CONF_DIALOG_IMPORT = 2,
};

// This is set by open_conf_dialog and read by on_dialogConfFile_response. One file chooser serves
// both export and import, so the kind must be remembered between opening and answer.
int conf_dialog_type;

void share_selected(ui_conn *u, bool share)
{
    uint32_t id;
    // With nothing selected, no request is made. Sharing sends no password.
    if (!gui_device_get_selected_id(&id))
        return;
    if (share)
        ui_share(u, id, nullptr);
    else
        ui_unshare(u, id);
}

void remove_selected_cbc(ui_conn *u)
{
    uint32_t id;
    if (gui_cbc_get_selected_id(&id))
        ui_callback_remove(u, id);
}

// Selects the item under the pointer of a button press; false when there is
// none.
bool select_item_at(GtkIconView *view, GdkEventButton *event, GtkTreeIter *iter)
{
    GtkTreePath *path =
        gtk_icon_view_get_path_at_pos(view, static_cast<gint>(event->x), static_cast<gint>(event->y));
    if (!path)
        return false;
    // The clicked item becomes the only selected one, so a later lookup of the selection finds the
    // item under the pointer, not an earlier one.
    gtk_icon_view_unselect_all(view);
    gtk_icon_view_select_path(view, path);
    // The iterator stays usable after the path is freed. ok is false if the model has no row at
    // the path.
    bool ok = gtk_tree_model_get_iter(gtk_icon_view_get_model(view), iter, path);
    gtk_tree_path_free(path);
    return ok;
}

void expander_toggle_view(GtkExpander *expander, gui_widget view)
{
    // "activate" comes before the change: the new state is the opposite.
    const bool expanding = !gtk_expander_get_expanded(expander);
    // The expanded view takes the spare vertical room, and a collapsed one gives it up.
    gtk_widget_set_vexpand(widget(view), expanding);
    gtk_widget_set_vexpand_set(widget(view), TRUE);
}

void open_conf_dialog(ui_conn *u, int type)
{
    // Import and export need a connected daemon, so the user is told instead of seeing the
    // chooser.
    if (u->state != UI_STATE_CONNECTED) {
        gui_show_error_dialog("No connection to the daemon");
        return;
    }
    conf_dialog_type = type;
    GtkFileChooser *chooser = widget<GtkFileChooser>(W_DIALOG_CONF_FILE);
    const bool save = type == CONF_DIALOG_EXPORT;
    // Action and title are set on every opening because the same chooser is reused for both kinds.
    gtk_file_chooser_set_action(chooser, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_window_set_title(widget<GtkWindow>(W_DIALOG_CONF_FILE), save ? "Save As" : "Open");
    gtk_widget_show(widget(W_DIALOG_CONF_FILE));
}

void on_dialogCallbackConnection_response(GtkDialog *dialog, gint response, gpointer data)
{
    auto *u = static_cast<ui_conn *>(data);
    if (response == GTK_RESPONSE_OK) {
        const char *host = gtk_entry_get_text(widget<GtkEntry>(W_ENTRY_CALLBACK_CLIENT_NAME));
        // Returning without hiding keeps the dialog open with what the user typed, so it can be
        // corrected.
        if (!host || !host[0]) {
            gui_show_error_dialog("Remote IP address or computer name\ncan not be blank");
            return;
        }
        const gint port =
            gtk_spin_button_get_value_as_int(widget<GtkSpinButton>(W_SPINBUTTON_CALLBACK_CLIENT_PORT));
        // With the checkbox off, an empty password means none. With it on, an empty one is
        // refused.
        const char *password = "";
        if (gtk_toggle_button_get_active(widget<GtkToggleButton>(W_CHECKBUTTON_CALLBACK_CONNECTION_PASSWORD))) {
            password = gtk_entry_get_text(widget<GtkEntry>(W_ENTRY_CALLBACK_CONNECTION_PASSWORD));
            if (!password || !password[0]) {
                gui_show_error_dialog("Password can not be blank");
                return;
            }
        }
        // The spin button's integer is passed as is; ui_callback_add keeps only its low 16 bits.
        ui_callback_add(u, host, static_cast<uint32_t>(port), password);
        // The password is not kept once sent.
        gtk_entry_set_text(widget<GtkEntry>(W_ENTRY_CALLBACK_CONNECTION_PASSWORD), "");
    }
    // The dialog is hidden for OK after sending, and for any other response such as Cancel.
    gtk_widget_hide(GTK_WIDGET(dialog));
}

void on_dialogConfFile_response(GtkDialog *dialog, gint response, gpointer data)
{
    auto *u = static_cast<ui_conn *>(data);
    if (response == GTK_RESPONSE_OK) {
        // The chooser hands over a newly allocated name, which is freed below on every branch;
        // g_free accepts the null case too.
        gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (!name)
            std::fprintf(stderr, "No path to file\n");
        else if (conf_dialog_type == CONF_DIALOG_EXPORT)
            ui_export_conf(u, name);
        else if (conf_dialog_type == CONF_DIALOG_IMPORT)
            ui_import_conf(u, name);
        else
            std::fprintf(stderr, "Unknown dialog type\n");
        g_free(name);
    }
    gtk_widget_hide(GTK_WIDGET(dialog));
}

void on_dialogError_response(GtkDialog *dialog, gint, gpointer)
{
    gtk_widget_hide(GTK_WIDGET(dialog));
}

void connect_or_die(gpointer object, const char *signal, GCallback cb, gpointer data)
{
    // g_signal_connect gives 0 when the handler cannot be connected, and a missing dialog handler
    // stops the program at start-up.
    if (g_signal_connect(object, signal, cb, data) == 0) {
        std::fprintf(stderr, "Unable to add a handler for dialog\n");
        std::exit(1);
    }
}

// OK is made the default response. Cancel, when wanted, is added before it.
void dialog_buttons(GtkDialog *d, bool cancel)
{
    if (cancel)
        gtk_dialog_add_button(d, "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(d, "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(d, GTK_RESPONSE_OK);
}

} // namespace

GUI_HANDLER void on_toolbuttonShare_clicked(GtkToolButton *button, gpointer data)
{
    // One handler serves both tool buttons: the Share button shares, and any other button bound
    // here unshares.
    share_selected(static_cast<ui_conn *>(data), GTK_WIDGET(button) == widget(W_TOOLBUTTON_SHARE));
}

GUI_HANDLER void on_menuitemDevice_activate(GtkMenuItem *item, gpointer data)
{
    // The device menu's two items are told apart in the same way.
    share_selected(static_cast<ui_conn *>(data), GTK_WIDGET(item) == widget(W_MENUITEM_DEVICE_SHARE));
}

GUI_HANDLER gboolean on_iconviewDevices_button_press_event(GtkWidget *view, GdkEventButton *event, gpointer)
{
    // Only a single press of the right button opens the menu. FALSE leaves every other click to
    // the view's own handling.
    if (event->type != GDK_BUTTON_PRESS || event->button != 3)
        return FALSE;
    // Both items start disabled, so only the one matching the clicked device's state is enabled
    // below.
    gtk_widget_set_sensitive(widget(W_MENUITEM_DEVICE_SHARE), FALSE);
    gtk_widget_set_sensitive(widget(W_MENUITEM_DEVICE_UNSHARE), FALSE);
    GtkTreeIter iter;
    if (!select_item_at(GTK_ICON_VIEW(view), event, &iter))
        return FALSE;
    guint state = 0;
    gtk_tree_model_get(gtk_icon_view_get_model(GTK_ICON_VIEW(view)), &iter, COL_STATE, &state, -1);
    // An unshared device offers Share, and any other state offers Unshare.
    gtk_widget_set_sensitive(widget(state == MVUI_DEV_UNSHARED ? W_MENUITEM_DEVICE_SHARE : W_MENUITEM_DEVICE_UNSHARE),
                             TRUE);
    gtk_menu_popup_at_pointer(widget<GtkMenu>(W_MENU_DEVICE), reinterpret_cast<GdkEvent *>(event));
    // TRUE stops the view from handling the press itself.
    return TRUE;
}

GUI_HANDLER void on_expanderDevices_activate(GtkExpander *expander, gpointer)
{
    expander_toggle_view(expander, W_ICONVIEW_DEVICES);
}

GUI_HANDLER void on_expanderCallbackClients_activate(GtkExpander *expander, gpointer)
{
    expander_toggle_view(expander, W_ICONVIEW_CALLBACK_CLIENTS);
}

GUI_HANDLER void on_toolbuttonRemoveClient_clicked(GtkToolButton *, gpointer data)
{
    remove_selected_cbc(static_cast<ui_conn *>(data));
}

GUI_HANDLER void on_menuitemCallbackClient_activate(GtkMenuItem *, gpointer data)
{
    remove_selected_cbc(static_cast<ui_conn *>(data));
}

GUI_HANDLER gboolean on_iconviewCalbackClients_button_press_event(GtkWidget *view, GdkEventButton *event,
                                                                  gpointer)
{
    if (event->type != GDK_BUTTON_PRESS || event->button != 3)
        return FALSE;
    GtkTreeIter iter;
    if (!select_item_at(GTK_ICON_VIEW(view), event, &iter))
        return FALSE;
    gtk_menu_popup_at_pointer(widget<GtkMenu>(W_MENU_CALLBACK_CLIENT), reinterpret_cast<GdkEvent *>(event));
    return TRUE;
}

GUI_HANDLER void on_menuitemConnectToClient_activate(GtkMenuItem *, gpointer data)
{
    auto *u = static_cast<ui_conn *>(data);
    // Callback connections need a connected daemon as well.
    if (u->state != UI_STATE_CONNECTED) {
        gui_show_error_dialog("No connection to the daemon");
        return;
    }
    // A password is never kept from one use of the dialog to the next.
    gtk_entry_set_text(widget<GtkEntry>(W_ENTRY_CALLBACK_CONNECTION_PASSWORD), "");
    gtk_widget_show(widget(W_DIALOG_CALLBACK_CONNECTION));
}

GUI_HANDLER void on_menuitemExportConf_activate(GtkMenuItem *, gpointer data)
{
    open_conf_dialog(static_cast<ui_conn *>(data), CONF_DIALOG_EXPORT);
}

GUI_HANDLER void on_menuitemImportConf_activate(GtkMenuItem *, gpointer data)
{
    open_conf_dialog(static_cast<ui_conn *>(data), CONF_DIALOG_IMPORT);
}

void gui_dialogs_init(ui_conn *u)
{
    // This must run before any dialog is shown, since it adds their buttons and connects their
    // handlers.
    conf_dialog_type = CONF_DIALOG_NONE;

    GtkDialog *conf = widget<GtkDialog>(W_DIALOG_CONF_FILE);
    dialog_buttons(conf, true);
    // Closing the window hides it instead of destroying it, so each dialog can be shown again.
    connect_or_die(conf, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    connect_or_die(conf, "response", G_CALLBACK(on_dialogConfFile_response), u);

    GtkDialog *cbc = widget<GtkDialog>(W_DIALOG_CALLBACK_CONNECTION);
    gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_DIALOG_CALLBACK), icons[ICON_ADD_DEVICE]);
    dialog_buttons(cbc, true);
    connect_or_die(cbc, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    connect_or_die(cbc, "response", G_CALLBACK(on_dialogCallbackConnection_response), u);

    GtkDialog *err = widget<GtkDialog>(W_DIALOG_ERROR);
    gtk_window_set_title(GTK_WINDOW(err), "Tessary Server");
    // The error dialog has only OK, and its response just hides it.
    dialog_buttons(err, false);
    connect_or_die(err, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    connect_or_die(err, "response", G_CALLBACK(on_dialogError_response), nullptr);
}

void gui_show_error_dialog(const char *text)
{
    // text goes through "%s", so a percent sign in it is shown as is. The one error dialog is
    // reused, and a newer text replaces the one shown.
    gtk_message_dialog_format_secondary_text(widget<GtkMessageDialog>(W_DIALOG_ERROR), "%s", text);
    gtk_widget_show(widget(W_DIALOG_ERROR));
}
