// The device view of client-gui: one icon-view item per shared device of
// the selected server (or of every server), its picture with a status
// overlay, its short text, and the full text of the selected item in the
// status bar; the toolbar's device button and the right-click menu follow
// the selection.
#include <new>
#include <string>
#include <unordered_map>

#include "client-ui/cgui-text.h"
#include "client-ui/client-gui.h"

namespace {

// Indexes of the device store's columns: the two ids, status (gint), picture, short text and full
// text.
enum : int { COL_SRV_ID, COL_DEV_ID, COL_STATUS, COL_ICON, COL_INFO, COL_FULL_INFO };

GtkListStore *store()
{
    return widget<GtkListStore>(W_LISTSTORE_DEVICES);
}

GtkTreeModel *model()
{
    return GTK_TREE_MODEL(widgets[W_LISTSTORE_DEVICES]);
}

// Packs both ids into one map key, server in the high half: server 2 and device 5 give
// 0x0000000200000005.
uint64_t device_key(uint32_t server_id, uint32_t device_id)
{
    return uint64_t(server_id) << 32 | device_id;
}

// The items by server and device id (a list store's iterators stay valid
// while their row is there), and the selected item's: the view finds and
// updates an item at once, whatever the number of devices.
std::unordered_map<uint64_t, GtkTreeIter> device_rows;
// Set by the selection handler, so updates can tell whether the changed item is the selected one
// without asking the view.
bool selected_known;
uint64_t selected_key;

// Returns 1 with the stored iterator, or 0 when the item is not in the map.
int device_row_find(uint32_t server_id, uint32_t device_id, GtkTreeIter *out)
{
    const auto found = device_rows.find(device_key(server_id, device_id));
    if (found == device_rows.end())
        return 0;
    *out = found->second;
    return 1;
}

// Removes the item; true when *it now points to the next one.
bool device_row_remove(GtkTreeIter *it)
{
    guint s = 0, d = 0;
    // The ids are read before the row goes, since the map entry is keyed by them; the entry is
    // erased first so no stale iterator stays in the map.
    gtk_tree_model_get(model(), it, COL_SRV_ID, &s, COL_DEV_ID, &d, -1);
    device_rows.erase(device_key(s, d));
    // gtk_list_store_remove() moves *it to the next row, or returns false when the removed row was
    // the last.
    return gtk_list_store_remove(store(), it);
}

void device_row_set_text(GtkTreeIter *it, const mqusbsrv_ui_device_info *info)
{
    // A null info empties both text columns.
    if (!info) {
        gtk_list_store_set(store(), it, COL_INFO, nullptr, COL_FULL_INFO, nullptr, -1);
        return;
    }
    const cgui::device_texts t = cgui::device_text(*info);
    // Names come from devices: show what is not valid UTF-8 replaced.
    gchar *item = g_utf8_make_valid(t.item.c_str(), -1);
    gchar *full = g_utf8_make_valid(t.full.c_str(), -1);
    gtk_list_store_set(store(), it, COL_INFO, item, COL_FULL_INFO, full, -1);
    g_free(item);
    g_free(full);
}

void device_row_set_icon(GtkTreeIter *it, const mqusbsrv_ui_device_info *info)
{
    if (!info) {
        gtk_list_store_set(store(), it, COL_ICON, nullptr, -1);
        return;
    }
    // The base picture is used as is unless an overlay applies and both pictures exist.
    GdkPixbuf *base = icons[cgui::device_picture_slot(*info)];
    const int overlay = cgui::device_overlay_slot(*info);
    // The overlay is drawn on a copy so the shared base picture in icons stays unchanged.
    GdkPixbuf *copy = (overlay >= 0 && base && icons[overlay]) ? gdk_pixbuf_copy(base) : nullptr;
    if (!copy) {
        gtk_list_store_set(store(), it, COL_ICON, base, -1);
        return;
    }
    gdk_pixbuf_composite(icons[overlay], copy, 0, 0, 60, 60, 0.0, 0.0, 1.0, 1.0, GDK_INTERP_BILINEAR, 255);
    gtk_list_store_set(store(), it, COL_ICON, copy, -1);
    // The store holds its own reference to the copy, so this one is dropped.
    g_object_unref(copy);
}

void device_row_fill(GtkTreeIter *it, const mqusbsrv_ui_device_info *info)
{
    device_row_set_text(it, info);
    device_row_set_icon(it, info);
    // With a null info the status column keeps its previous value while the picture and text are
    // cleared.
    if (info)
        gtk_list_store_set(store(), it, COL_STATUS, gint(info->status), -1);
}

int selected_row(GtkTreeIter *out)
{
    // Only the first selected path is used; the list and its paths are freed whether or not the
    // iterator is found.
    GList *sel = gtk_icon_view_get_selected_items(widget<GtkIconView>(W_ICONVIEW_DEVICES));
    if (!sel)
        return 0;
    const int ok = gtk_tree_model_get_iter(model(), out, static_cast<GtkTreePath *>(sel->data));
    g_list_free_full(sel, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return ok;
}

void toolbar_device_update()
{
    GtkWidget *button = widget(W_TOOLBUTTON_DEVICE);
    // Hidden first: a selected item whose status is unknown leaves the button hidden.
    gtk_widget_hide(button);
    uint32_t sid = 0, did = 0;
    if (gui_device_get_selected(&sid, &did)) {
        const int status = gui_device_get_status(sid, did);
        if (status < 0)
            return;
        // Available and occupied devices are offered Connect; any other status offers Disconnect.
        const bool connect = status == MQUI_DEVSTATUS_AVAILABLE || status == MQUI_DEVSTATUS_OCCUPIED;
        gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_TOOLBAR_CONNECT_DEVICE),
                                  icons[connect ? ICON_TB_CONNECT_DEVICE : ICON_TB_DELETE]);
        gtk_tool_button_set_label(widget<GtkToolButton>(W_TOOLBUTTON_DEVICE), connect ? "Connect" : "Disconnect");
        gtk_widget_show(button);
        gtk_widget_set_sensitive(button, TRUE);
        return;
    }
    // Without a selection the button stays hidden, reset to Connect and made insensitive.
    gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_TOOLBAR_CONNECT_DEVICE), icons[ICON_TB_CONNECT_DEVICE]);
    gtk_tool_button_set_label(widget<GtkToolButton>(W_TOOLBUTTON_DEVICE), "Connect");
    gtk_widget_set_sensitive(button, FALSE);
}

void statusbar_update()
{
    GtkTreeIter it;
    if (selected_row(&it)) {
        GdkPixbuf *icon = nullptr;
        gchar *full = nullptr;
        // gtk_tree_model_get() adds a reference to the picture and copies the string, hence the
        // unref and g_free below.
        gtk_tree_model_get(model(), &it, COL_ICON, &icon, COL_FULL_INFO, &full, -1);
        gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_STATUSBAR), icon);
        gtk_widget_show(widget(W_IMAGE_STATUSBAR));
        gtk_label_set_text(widget<GtkLabel>(W_LABEL_STATUSBAR), full ? full : "");
        if (icon)
            g_object_unref(icon);
        g_free(full);
        return;
    }
    gtk_widget_hide(widget(W_IMAGE_STATUSBAR));
    gtk_label_set_text(widget<GtkLabel>(W_LABEL_STATUSBAR), "");
}

bool has_list_entry(uint32_t sid, uint32_t did)
{
    // Looks in the session's device list, which is kept apart from the view's store.
    return mqusbsrv_ui_devlist_get_device(&get_ui_ctx()->list, sid, did) != nullptr;
}

} // namespace

void gui_devices_init()
{
}

int gui_device_add(uint32_t server_id, uint32_t device_id, const mqusbsrv_ui_device_info *info)
{
    GtkTreeIter it;
    // A new item is only made for the selected server's devices, or for any server when none is
    // selected.
    if (!device_row_find(server_id, device_id, &it)) {
        uint32_t selected = 0;
        if (gui_server_get_selected(&selected) && selected != server_id)
            return 0;
        GtkTreeIter *slot;
        try {
            // The map entry is made before the row, so an allocation failure leaves neither; the
            // row's iterator is stored through slot afterwards.
            slot = &device_rows[device_key(server_id, device_id)];
        } catch (const std::bad_alloc &) {
            return 0;
        }
        gtk_list_store_append(store(), &it);
        *slot = it;
        gtk_list_store_set(store(), &it, COL_SRV_ID, guint(server_id), COL_DEV_ID, guint(device_id), -1);
    }
    // New and existing items alike are filled, so adding a known device updates it.
    device_row_fill(&it, info);
    return 1;
}

int gui_device_update(uint32_t server_id, uint32_t device_id, const mqusbsrv_ui_device_info *info)
{
    GtkTreeIter it;
    if (!device_row_find(server_id, device_id, &it))
        return 0;
    device_row_fill(&it, info);
    // The toolbar and the status bar show the selected item.
    if (selected_known && selected_key == device_key(server_id, device_id)) {
        toolbar_device_update();
        statusbar_update();
    }
    return 1;
}

int gui_device_update_id(uint32_t server_id, uint32_t previous_id, uint32_t new_id)
{
    GtkTreeIter it;
    if (!device_row_find(server_id, previous_id, &it))
        return 0;
    if (previous_id == new_id)
        return 1;
    // Refused when the new id already names another item, which would otherwise lose its map
    // entry.
    if (device_rows.count(device_key(server_id, new_id)))
        return 0;
    // The new key is inserted before the old one is erased, so a failed allocation leaves the old
    // mapping intact.
    try {
        device_rows[device_key(server_id, new_id)] = it;
    } catch (const std::bad_alloc &) {
        return 0;
    }
    device_rows.erase(device_key(server_id, previous_id));
    gtk_list_store_set(store(), &it, COL_DEV_ID, guint(new_id), -1);
    // The cached selection follows the renamed item.
    if (selected_known && selected_key == device_key(server_id, previous_id))
        selected_key = device_key(server_id, new_id);
    return 1;
}

void gui_device_remove(uint32_t server_id, uint32_t device_id)
{
    GtkTreeIter it;
    if (device_row_find(server_id, device_id, &it))
        device_row_remove(&it);
}

void gui_device_remove_by_server(uint32_t server_id)
{
    GtkTreeIter it;
    bool more = gtk_tree_model_get_iter_first(model(), &it);
    while (more) {
        guint s = 0;
        gtk_tree_model_get(model(), &it, COL_SRV_ID, &s, -1);
        // device_row_remove() already advances the iterator, so iter_next is called only for rows
        // that stay.
        if (s == server_id)
            more = device_row_remove(&it);
        else
            more = gtk_tree_model_iter_next(model(), &it);
    }
}

void gui_device_remove_all()
{
    GtkTreeIter it;
    // Each pass removes the first row until the store is empty; their map entries go with them.
    while (gtk_tree_model_get_iter_first(model(), &it))
        device_row_remove(&it);
}

int gui_device_get_status(uint32_t server_id, uint32_t device_id)
{
    GtkTreeIter it;
    // Returns -1 for an unknown item, else the status stored by the last fill that had info.
    if (!device_row_find(server_id, device_id, &it))
        return -1;
    gint status = 0;
    gtk_tree_model_get(model(), &it, COL_STATUS, &status, -1);
    return status;
}

int gui_device_get_selected(uint32_t *server_id, uint32_t *device_id)
{
    GtkTreeIter it;
    if (!selected_row(&it))
        return 0;
    guint s = 0, d = 0;
    gtk_tree_model_get(model(), &it, COL_SRV_ID, &s, COL_DEV_ID, &d, -1);
    *server_id = s;
    *device_id = d;
    return 1;
}

CGUI_HANDLER void on_iconviewDevices_selection_changed(GtkIconView *, gpointer)
{
    uint32_t sid = 0, did = 0;
    // Recomputed on every change; with no selection selected_known is 0 and the key is that of ids
    // 0 and 0.
    selected_known = gui_device_get_selected(&sid, &did);
    selected_key = device_key(sid, did);
    toolbar_device_update();
    statusbar_update();
}

CGUI_HANDLER gboolean on_iconviewDevices_button_press_event(GtkWidget *view, GdkEventButton *ev, gpointer)
{
    // Only the right button (3) opens the menu; other presses go on to the view.
    if (ev->button != 3)
        return FALSE;
    // Both items start disabled; a press outside any item leaves them so and shows no menu.
    gtk_widget_set_sensitive(widget(W_MENUITEM_DEVICE_CONNECT), FALSE);
    gtk_widget_set_sensitive(widget(W_MENUITEM_DEVICE_DISCONNECT), FALSE);
    GtkTreePath *path = gtk_icon_view_get_path_at_pos(GTK_ICON_VIEW(view), int(ev->x), int(ev->y));
    if (!path)
        return FALSE;
    // The item under the pointer becomes the sole selection, which is what the menu then acts on.
    gtk_icon_view_unselect_all(GTK_ICON_VIEW(view));
    gtk_icon_view_select_path(GTK_ICON_VIEW(view), path);
    gtk_tree_path_free(path);
    uint32_t sid = 0, did = 0;
    // Status is -1 when nothing is selected or the item is gone, and that case enables Disconnect.
    const int status = gui_device_get_selected(&sid, &did) ? gui_device_get_status(sid, did) : -1;
    if (status == MQUI_DEVSTATUS_AVAILABLE || status == MQUI_DEVSTATUS_OCCUPIED)
        gtk_widget_set_sensitive(widget(W_MENUITEM_DEVICE_CONNECT), TRUE);
    else
        gtk_widget_set_sensitive(widget(W_MENUITEM_DEVICE_DISCONNECT), TRUE);
    gtk_menu_popup_at_pointer(widget<GtkMenu>(W_MENU_DEVICE), reinterpret_cast<GdkEvent *>(ev));
    // TRUE stops further handling of the press.
    return TRUE;
}

CGUI_HANDLER void on_menuitemDevice_activate(GtkMenuItem *item, gpointer data)
{
    ui_session *ui = static_cast<ui_session *>(data);
    uint32_t sid = 0, did = 0;
    if (!gui_device_get_selected(&sid, &did))
        return;
    // Connect is sent only for devices in the session's list; the other item disconnects.
    if (item == widget<GtkMenuItem>(W_MENUITEM_DEVICE_CONNECT)) {
        if (has_list_entry(sid, did))
            ui_device_connect(ui, sid, did, nullptr);
    } else {
        ui_device_disconnect(ui, sid, did);
    }
}
