// server-gui's two item views (devices, callback connections): rows built
// from the list entries, one selection across both views, and the toolbar
// and status bar that follow the selection.
#include "server-ui/server-gui.h"

namespace {

GtkListStore *device_store()
{
    return widget<GtkListStore>(W_LISTSTORE_DEVICES);
}

GtkListStore *cbc_store()
{
    return widget<GtkListStore>(W_LISTSTORE_CALLBACK_CLIENTS);
}

GtkIconView *device_view()
{
    return widget<GtkIconView>(W_ICONVIEW_DEVICES);
}

GtkIconView *cbc_view()
{
    return widget<GtkIconView>(W_ICONVIEW_CALLBACK_CLIENTS);
}

// Linear scan of COL_ID. On success iter is the first row with that id; on failure iter is not
// valid and must not be used.
bool gui_get_iter_by_id(GtkListStore *store, uint32_t id, GtkTreeIter *iter)
{
    GtkTreeModel *model = GTK_TREE_MODEL(store);
    for (gboolean ok = gtk_tree_model_get_iter_first(model, iter); ok; ok = gtk_tree_model_iter_next(model, iter)) {
        guint row_id = 0;
        gtk_tree_model_get(model, iter, COL_ID, &row_id, -1);
        if (row_id == id)
            return true;
    }
    return false;
}

bool gui_device_get_iter(uint32_t id, GtkTreeIter *iter)
{
    return gui_get_iter_by_id(device_store(), id, iter);
}

bool gui_cbc_get_iter(uint32_t id, GtkTreeIter *iter)
{
    return gui_get_iter_by_id(cbc_store(), id, iter);
}

void set_texts(GtkListStore *store, GtkTreeIter *iter, const gui_texts &t)
{
    gtk_list_store_set(store, iter, COL_INFO, t.info.c_str(), COL_FULL_INFO, t.full_info.c_str(), -1);
}

// A null entry clears both texts but keeps the row.
void gui_device_set_text(GtkTreeIter *iter, const mvui_devlist_entry *e)
{
    if (!e) {
        gtk_list_store_set(device_store(), iter, COL_INFO, nullptr, COL_FULL_INFO, nullptr, -1);
        return;
    }
    set_texts(device_store(), iter, gui_device_texts(*e));
}

void gui_device_set_icon(GtkTreeIter *iter, const mvui_devlist_entry *e)
{
    if (!e) {
        gtk_list_store_set(device_store(), iter, COL_ICON, nullptr, -1);
        return;
    }
    // The overlay is drawn on a copy so the shared base picture in icons is never changed.
    GdkPixbuf *base = icons[gui_device_icon_slot(e->info)];
    const gui_icon_slot overlay_slot = gui_device_overlay_slot(e->state);
    GdkPixbuf *overlay = overlay_slot == ICON_COUNT ? nullptr : icons[overlay_slot];
    // With no overlay for this state, or no overlay picture loaded, the base picture is stored as
    // is.
    if (!overlay) {
        gtk_list_store_set(device_store(), iter, COL_ICON, base, -1);
        return;
    }
    // Without a base picture to copy, the overlay alone stands for the device.
    GdkPixbuf *copy = base ? gdk_pixbuf_copy(base) : nullptr;
    if (!copy) {
        gtk_list_store_set(device_store(), iter, COL_ICON, overlay, -1);
        return;
    }
    // Compositing only over the area both pictures share keeps gdk_pixbuf_composite inside both
    // buffers when sizes differ. The overlay is drawn at scale 1 and full opacity from the
    // top-left corner.
    const int w = std::min(gdk_pixbuf_get_width(copy), gdk_pixbuf_get_width(overlay));
    const int h = std::min(gdk_pixbuf_get_height(copy), gdk_pixbuf_get_height(overlay));
    gdk_pixbuf_composite(overlay, copy, 0, 0, w, h, 0, 0, 1, 1, GDK_INTERP_BILINEAR, 255);
    gtk_list_store_set(device_store(), iter, COL_ICON, copy, -1);
    g_object_unref(copy); // the row holds its own reference
}

void gui_cbc_set_text(GtkTreeIter *iter, const mvui_cbclist_entry *e)
{
    if (!e) {
        gtk_list_store_set(cbc_store(), iter, COL_INFO, nullptr, COL_FULL_INFO, nullptr, -1);
        return;
    }
    set_texts(cbc_store(), iter, gui_cbc_texts(*e));
}

// connected == 1 picks the active picture and any other value the disabled one; a null entry
// clears the picture.
void gui_cbc_set_icon(GtkTreeIter *iter, const mvui_cbclist_entry *e)
{
    GdkPixbuf *pb = nullptr;
    if (e)
        pb = icons[e->connected == 1 ? ICON_CALLBACK : ICON_CALLBACK_DISABLED];
    gtk_list_store_set(cbc_store(), iter, COL_ICON, pb, -1);
}

// e must not be null here, since e->state is read directly. COL_STATE keeps the raw state so the
// toolbar can decide from the row alone.
void device_fill(GtkTreeIter *iter, const mvui_devlist_entry *e)
{
    gui_device_set_text(iter, e);
    gui_device_set_icon(iter, e);
    gtk_list_store_set(device_store(), iter, COL_STATE, static_cast<guint>(e->state), -1);
}

void cbc_fill(GtkTreeIter *iter, const mvui_cbclist_entry *e)
{
    gui_cbc_set_text(iter, e);
    gui_cbc_set_icon(iter, e);
    gtk_list_store_set(cbc_store(), iter, COL_STATE, static_cast<guint>(e->connected), -1);
}

// Reads the id of the first selected item; false when nothing in view is selected.
bool gui_get_selected_id(GtkTreeModel *model, GtkIconView *view, uint32_t *id)
{
    GtkTreeIter iter;
    if (!gui_get_selected_iter(model, view, &iter))
        return false;
    guint v = 0;
    gtk_tree_model_get(model, &iter, COL_ID, &v, -1);
    *id = v;
    return true;
}

// Buttons are enabled and shown together, so a button that does not apply disappears rather than
// greying out.
void set_button(gui_widget w, bool on)
{
    gtk_widget_set_sensitive(widget(w), on);
    gtk_widget_set_visible(widget(w), on);
}

} // namespace

// Refills an existing row of the same id instead of appending, so repeated adds never duplicate a
// row. It always returns 1.
int gui_device_add(const mvui_devlist_entry *e)
{
    GtkTreeIter iter;
    if (!gui_device_get_iter(e->id, &iter)) {
        gtk_list_store_append(device_store(), &iter);
        gtk_list_store_set(device_store(), &iter, COL_ID, static_cast<guint>(e->id), -1);
    }
    device_fill(&iter, e);
    // When nothing is selected, the selection check selects the first device row.
    gui_check_selection();
    return 1;
}

// An unknown id adds nothing and returns 0. A known row may be the selected one, so the toolbar
// and status bar are redrawn.
int gui_device_update(const mvui_devlist_entry *e)
{
    GtkTreeIter iter;
    if (!gui_device_get_iter(e->id, &iter))
        return 0;
    device_fill(&iter, e);
    gui_update_toolbar();
    gui_update_statusbar();
    return 1;
}

void gui_device_remove(uint32_t id)
{
    GtkTreeIter iter;
    if (gui_device_get_iter(id, &iter))
        gtk_list_store_remove(device_store(), &iter);
    // If the removed row was selected, the selection moves to the first device, if any.
    gui_check_selection();
}

void gui_device_remove_all()
{
    gtk_list_store_clear(device_store());
    gui_check_selection();
}

int gui_cbc_add(const mvui_cbclist_entry *e)
{
    GtkTreeIter iter;
    if (!gui_cbc_get_iter(e->id, &iter)) {
        gtk_list_store_append(cbc_store(), &iter);
        gtk_list_store_set(cbc_store(), &iter, COL_ID, static_cast<guint>(e->id), -1);
    }
    cbc_fill(&iter, e);
    // The callback-client expander shows once a client exists; gui_cbc_remove hides it again when
    // the last one goes.
    gtk_widget_show(widget(W_EXPANDER_CALLBACK_CLIENTS));
    return 1;
}

int gui_cbc_update(const mvui_cbclist_entry *e)
{
    GtkTreeIter iter;
    if (!gui_cbc_get_iter(e->id, &iter))
        return 0;
    cbc_fill(&iter, e);
    gui_update_statusbar();
    return 1;
}

void gui_cbc_remove(uint32_t id)
{
    GtkTreeIter iter;
    if (gui_cbc_get_iter(id, &iter))
        gtk_list_store_remove(cbc_store(), &iter);
    if (gtk_tree_model_iter_n_children(GTK_TREE_MODEL(cbc_store()), nullptr) == 0)
        gtk_widget_hide(widget(W_EXPANDER_CALLBACK_CLIENTS));
    gui_check_selection();
}

void gui_cbc_remove_all()
{
    gtk_list_store_clear(cbc_store());
    gtk_widget_hide(widget(W_EXPANDER_CALLBACK_CLIENTS));
    gui_check_selection();
}

bool gui_is_selected(GtkIconView *view)
{
    GList *sel = gtk_icon_view_get_selected_items(view);
    const bool any = sel != nullptr;
    // The list and each path in it are newly allocated and freed here, empty or not.
    g_list_free_full(sel, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return any;
}

bool gui_get_selected_iter(GtkTreeModel *model, GtkIconView *view, GtkTreeIter *iter)
{
    GList *sel = gtk_icon_view_get_selected_items(view);
    // Only the first selected path is used; found is false when nothing is selected or the path
    // has no row in model.
    bool found = sel && gtk_tree_model_get_iter(model, iter, static_cast<GtkTreePath *>(sel->data));
    g_list_free_full(sel, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return found;
}

bool gui_device_get_selected_id(uint32_t *id)
{
    return gui_get_selected_id(GTK_TREE_MODEL(device_store()), device_view(), id);
}

bool gui_cbc_get_selected_id(uint32_t *id)
{
    return gui_get_selected_id(GTK_TREE_MODEL(cbc_store()), cbc_view(), id);
}

// Keeps at most one item selected across both views, since a selection in one clears the other. If
// the other view's handler fires, it finds nothing selected there and clears nothing.
GUI_HANDLER void on_selection_changed(GtkIconView *view, gpointer)
{
    if (gui_is_selected(view))
        gtk_icon_view_unselect_all(view == device_view() ? cbc_view() : device_view());
    gui_update_toolbar();
    gui_update_statusbar();
}

void gui_update_toolbar()
{
    GtkTreeIter iter;
    if (gui_get_selected_iter(GTK_TREE_MODEL(device_store()), device_view(), &iter)) {
        guint state = 0;
        gtk_tree_model_get(GTK_TREE_MODEL(device_store()), &iter, COL_STATE, &state, -1);
        // Share shows only for a selected unshared device, and unshare for a selected device in
        // any other state.
        set_button(W_TOOLBUTTON_SHARE, state == MVUI_DEV_UNSHARED);
        set_button(W_TOOLBUTTON_UNSHARE, state != MVUI_DEV_UNSHARED);
    } else {
        set_button(W_TOOLBUTTON_SHARE, false);
        set_button(W_TOOLBUTTON_UNSHARE, false);
    }
    // Remove-client follows the callback view's selection alone.
    set_button(W_TOOLBUTTON_REMOVE_CLIENT, gui_is_selected(cbc_view()));
}

void gui_update_statusbar()
{
    GtkTreeIter iter;
    GtkTreeModel *model = GTK_TREE_MODEL(device_store());
    // A selected device takes precedence over a selected callback client.
    bool found = gui_get_selected_iter(model, device_view(), &iter);
    if (!found) {
        model = GTK_TREE_MODEL(cbc_store());
        found = gui_get_selected_iter(model, cbc_view(), &iter);
    }
    GtkImage *image = widget<GtkImage>(W_IMAGE_STATUSBAR);
    GtkLabel *label = widget<GtkLabel>(W_LABEL_STATUSBAR);
    if (!found) {
        gtk_widget_hide(GTK_WIDGET(image));
        gtk_label_set_text(label, "");
        return;
    }
    GdkPixbuf *pb = nullptr;
    gchar *full = nullptr;
    // gtk_tree_model_get hands back a new reference to the picture and a newly allocated copy of
    // the text, both released below.
    gtk_tree_model_get(model, &iter, COL_ICON, &pb, COL_FULL_INFO, &full, -1);
    gtk_image_set_from_pixbuf(image, pb);
    gtk_widget_show(GTK_WIDGET(image));
    gtk_label_set_text(label, full ? full : "");
    if (pb)
        g_object_unref(pb);
    g_free(full);
}

void gui_check_selection()
{
    // With no selection anywhere, the first device row is selected, or nothing when there are no
    // devices. The bars are refreshed either way.
    if (!gui_is_selected(device_view()) && !gui_is_selected(cbc_view())) {
        GtkTreeIter iter;
        if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(device_store()), &iter)) {
            GtkTreePath *path = gtk_tree_model_get_path(GTK_TREE_MODEL(device_store()), &iter);
            gtk_icon_view_select_path(device_view(), path);
            gtk_tree_path_free(path);
        }
    }
    gui_update_toolbar();
    gui_update_statusbar();
}
