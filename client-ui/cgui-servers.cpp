// The server tree of client-gui: the groups "Servers", "Callback Servers"
// and "Discovered Servers" with one row per server, each row owning a copy
// of its server's properties; selecting a row decides what the right pane
// shows.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "client-ui/client-gui.h"
#include "runtime/text-escape.h"

namespace {

// Indexes of the store's columns, as every get and set in this file uses them: COL_ID and
// COL_FLAGS are read as guint, COL_PROP as a pointer to the row's heap buffer, COL_ICON as a
// pixbuf and COL_NAME as text.
enum : int { COL_ID, COL_FLAGS, COL_PROP, COL_ICON, COL_NAME };

// Bits kept in COL_FLAGS. A group row has ROW_GROUP plus its section's bit; a server row has only
// its section's bit, so a plain server row's flags are 0. The getters below tell the kinds apart
// with these masks.
enum : guint {
    ROW_GROUP = 1,
    ROW_CALLBACK = 2,
    ROW_DISCOVERED = 4,
};

// One group row's look: the flags, icon index and fixed name set on it when section_create adds
// it.
struct section_def {
    const char *name;
    guint flags;
    unsigned icon;
};

// Indexed by section number (0 plain servers, 1 callback servers, 2 discovered servers). The same
// index selects server_sections, server_rows and the buffer size.
constexpr section_def section_defs[3] = {
    {"Servers", ROW_GROUP, ICON_SIDEBAR_SERVERS},
    {"Callback Servers", ROW_GROUP | ROW_CALLBACK, ICON_SIDEBAR_SERVERS},
    {"Discovered Servers", ROW_GROUP | ROW_DISCOVERED, ICON_SIDEBAR_SERVERS_DISCOVERED},
};

// The group row of one section. iter is meaningful only while present is nonzero; sections 1 and 2
// come and go with their first and last rows, while section 0 stays from gui_servers_init on.
struct server_section {
    GtkTreeIter iter;
    int present;
};

// Section state for the whole window, shared by every function below.
server_section server_sections[3];

// The server rows of each section by id (a tree store's iterators stay
// valid while their row is there): the window finds a row at once, whatever
// the number of servers.
std::unordered_map<uint32_t, GtkTreeIter> server_rows[3];

GtkTreeStore *store()
{
    return widget<GtkTreeStore>(W_TREESTORE_SERVERS);
}

GtkTreeModel *model()
{
    return GTK_TREE_MODEL(widgets[W_TREESTORE_SERVERS]);
}

// Section 2 rows hold a discovered-server record and the others a server_prop; every calloc, copy
// and wipe of a row buffer takes its size from here.
size_t buffer_size(unsigned section)
{
    return section == 2 ? sizeof(mqusbsrv_ui_dscv_info) : sizeof(server_prop);
}

// Returns 1 and copies the row's iterator into out, or returns 0 and leaves out untouched.
int server_row_find(uint32_t id, unsigned section, GtkTreeIter *out)
{
    const auto found = server_rows[section].find(id);
    if (found == server_rows[section].end())
        return 0;
    *out = found->second;
    return 1;
}

// Maps a row's flags back to its section. The discovered bit is tested first, so a group row with
// flags ROW_GROUP|ROW_CALLBACK (3) gives 1, and a plain server row (0) gives 0.
unsigned server_row_section(GtkTreeIter *it)
{
    guint flags = 0;
    gtk_tree_model_get(model(), it, COL_FLAGS, &flags, -1);
    return (flags & ROW_DISCOVERED) ? 2 : (flags & ROW_CALLBACK) ? 1 : 0;
}

// The pointer in COL_PROP: null for group rows, which never get one, and for a row whose buffer
// server_row_remove has already freed.
void *row_buffer(GtkTreeIter *it)
{
    gpointer p = nullptr;
    gtk_tree_model_get(model(), it, COL_PROP, &p, -1);
    return p;
}

// A host field as the tree shows it: up to its terminator, escaped (it may
// come from the network).
std::string host_text(const char *host, size_t cap)
{
    // cap bounds the read, so a host with no terminator stops after cap bytes.
    return rt::escape_field(host, cap);
}

// Copies the record (none: zeros) into a row's buffer; the name the row
// shows for it.
std::string buffer_fill(void *buf, unsigned section, const void *record)
{
    // With no record the buffer is zeroed and the name is empty; callers then set COL_NAME to
    // null, which leaves the row without text.
    if (!record) {
        std::memset(buf, 0, buffer_size(section));
        return {};
    }
    // Copies the whole record size for the section, so the caller's record must be at least
    // buffer_size(section) bytes. The name is then read from the caller's record, not from the
    // buffer.
    std::memcpy(buf, record, buffer_size(section));
    if (section != 2) // the tree keeps no password
        std::memset(static_cast<server_prop *>(buf)->password, 0, sizeof(server_prop::password));
    // Both records start with the host.
    return host_text(static_cast<const char *>(record), 256);
}

// Group rows have no buffer and are left as they are.
void server_row_set_prop(GtkTreeIter *it, unsigned section, const void *record)
{
    void *buf = row_buffer(it);
    if (!buf)
        return;
    const std::string name = buffer_fill(buf, section, record);
    // A null record blanks the shown name as well as the buffer.
    gtk_tree_store_set(store(), it, COL_NAME, record ? name.c_str() : nullptr, -1);
}

// A null state gives no icon. A connected server gets the server icon, and any other state gets
// the disabled icon.
GdkPixbuf *state_icon(const mqusbsrv_ui_server_state *state)
{
    if (!state)
        return nullptr;
    return icons[state->state == MVSRV_SERVER_CONNECTED ? ICON_SIDEBAR_USBSERVER : ICON_SIDEBAR_USBSERVER_DISABLED];
}

void server_row_set_state(GtkTreeIter *it, const mqusbsrv_ui_server_state *state)
{
    gtk_tree_store_set(store(), it, COL_ICON, state_icon(state), -1);
}

// Adds the section's group row unless it is already there.
void section_create(unsigned section)
{
    server_section &s = server_sections[section];
    if (s.present)
        return;
    // The callback group is placed straight after the "Servers" group. The order stays Servers,
    // Callback, Discovered even when the discovered group was made first. This needs section 0's
    // row, so gui_servers_init must run first.
    if (section == 1)
        gtk_tree_store_insert_after(store(), &s.iter, nullptr, &server_sections[0].iter);
    else
        gtk_tree_store_append(store(), &s.iter, nullptr);
    const section_def &d = section_defs[section];
    gtk_tree_store_set(store(), &s.iter, COL_FLAGS, d.flags, COL_ICON, icons[d.icon], COL_NAME, d.name, -1);
    s.present = 1;
}

// Adds a server row, or updates the row that has this id in the section. Returns 0 only when the
// buffer or the map entry cannot be allocated, and in that case the tree is left as it was.
int server_row_add(uint32_t id, unsigned section, const void *record, const mqusbsrv_ui_server_state *state)
{
    section_create(section);
    GtkTreeIter it;
    if (!server_row_find(id, section, &it)) {
        void *buf = std::calloc(1, buffer_size(section));
        if (!buf)
            return 0;
        GtkTreeIter *slot;
        // operator[] can throw when it allocates the new map node; the buffer is freed so nothing
        // leaks. A reference to an unordered_map element survives later insertions, so slot is
        // still valid when it is filled in after the insert.
        try {
            slot = &server_rows[section][id];
        } catch (const std::bad_alloc &) {
            std::free(buf);
            return 0;
        }
        // The row comes with all it shows: one change of the tree, not one
        // per column (each costs a walk over the rows before it).
        GtkTreeIter *group = &server_sections[section].iter;
        // Server rows carry only the section bit, never ROW_GROUP.
        const guint flags = section == 2 ? guint(ROW_DISCOVERED) : section == 1 ? guint(ROW_CALLBACK) : 0u;
        // Discovered rows always get the same icon and ignore state; the other rows take theirs
        // from state.
        GdkPixbuf *icon = section == 2 ? icons[ICON_SIDEBAR_USBSERVER_DISCOVERED] : state_icon(state);
        const std::string name = buffer_fill(buf, section, record);
        gtk_tree_store_insert_with_values(store(), &it, group, -1, COL_FLAGS, flags, COL_ID, guint(id), COL_PROP,
                                          buf, COL_ICON, icon, COL_NAME, record ? name.c_str() : nullptr, -1);
        *slot = it;
        // The first row of a section opens its group. After the section has been cleared, the next
        // first row opens it again.
        if (server_rows[section].size() == 1) {
            GtkTreePath *path = gtk_tree_model_get_path(model(), group);
            gtk_tree_view_expand_row(widget<GtkTreeView>(W_TREEVIEW_SERVERS), path, FALSE);
            gtk_tree_path_free(path);
        }
        return 1;
    }
    // Updating an existing row: for plain and callback rows a null state clears the icon.
    // Discovered rows keep their fixed icon.
    if (section != 2)
        server_row_set_state(&it, state);
    server_row_set_prop(&it, section, record);
    return 1;
}

// Removes a server row and its buffer. The id is dropped from the map first, so no lookup returns
// the iterator once the row is gone.
void server_row_remove(GtkTreeIter *it)
{
    const unsigned section = server_row_section(it);
    guint id = 0;
    gtk_tree_model_get(model(), it, COL_ID, &id, -1);
    server_rows[section].erase(id);
    // The buffer is wiped before it is freed, and COL_PROP is nulled before the row goes, so the
    // model never holds a pointer to freed memory.
    void *buf = row_buffer(it);
    if (buf)
        explicit_bzero(buf, buffer_size(section));
    std::free(buf);
    gtk_tree_store_set(store(), it, COL_PROP, nullptr, -1);
    gtk_tree_store_remove(store(), it);
    server_section &s = server_sections[section];
    // Only sections 1 and 2 lose their group when it empties; the "Servers" group always stays.
    if (section != 0 && !gtk_tree_model_iter_has_child(model(), &s.iter)) {
        s.present = 0;
        gtk_tree_store_remove(store(), &s.iter);
    }
}

void server_section_clear(unsigned section)
{
    server_section &s = server_sections[section];
    if (!s.present)
        return;
    GtkTreeIter it;
    // Removes the first child until none is left. The present test stops the loop once the last
    // row of section 1 or 2 has taken its group with it, because the group's iterator is no longer
    // valid after that.
    while (s.present && gtk_tree_model_iter_children(model(), &it, &s.iter))
        server_row_remove(&it); // removes the group with its last row (sections 1 and 2)
}

// Reads the flags and id of the selected row; a group row's COL_ID is never set. Returns 0 when
// nothing is selected, and fills out only on success.
int server_selected_row(guint *flags, guint *id, GtkTreeIter *out = nullptr)
{
    GtkTreeIter it;
    if (!gtk_tree_selection_get_selected(widget<GtkTreeSelection>(W_TREESELECTION_SERVERS), nullptr, &it))
        return 0;
    gtk_tree_model_get(model(), &it, COL_FLAGS, flags, COL_ID, id, -1);
    if (out)
        *out = it;
    return 1;
}

} // namespace

// Resets the window's server state: all maps are emptied, sections 1 and 2 are marked absent, and
// the "Servers" group is added unconditionally.
void gui_servers_init()
{
    for (auto &rows : server_rows)
        rows.clear();
    server_sections[1].present = server_sections[2].present = 0;
    gtk_tree_store_append(store(), &server_sections[0].iter, nullptr);
    gtk_tree_store_set(store(), &server_sections[0].iter, COL_FLAGS, guint(ROW_GROUP), COL_ICON,
                       icons[ICON_SIDEBAR_SERVERS], COL_NAME, "Servers", -1);
    server_sections[0].present = 1;
}

int gui_server_add(uint32_t id, int callback, const server_prop *prop, const mqusbsrv_ui_server_state *state)
{
    // Any nonzero callback value selects the callback section.
    return server_row_add(id, callback ? 1 : 0, prop, state);
}

int gui_dscv_server_add(uint32_t id, const mqusbsrv_ui_dscv_info *info)
{
    return server_row_add(id, 2, info, nullptr);
}

void gui_server_remove(uint32_t id)
{
    GtkTreeIter it;
    // Looks in the plain section first, then the callback section. The server's devices leave the
    // pane before its row goes.
    if (server_row_find(id, 0, &it) || server_row_find(id, 1, &it)) {
        gui_device_remove_by_server(id);
        server_row_remove(&it);
    }
}

void gui_dscv_server_remove(uint32_t id)
{
    GtkTreeIter it;
    if (server_row_find(id, 2, &it))
        server_row_remove(&it);
}

// Clears the device pane, then the callback rows (which removes their group), then the plain rows;
// the empty "Servers" group stays.
void gui_server_remove_all()
{
    gui_device_remove_all();
    server_section_clear(1);
    server_section_clear(0);
}

void gui_dscv_server_remove_all()
{
    server_section_clear(2);
}

// Tries the plain section, then the callback section. Returns 0 when neither holds the id.
int gui_server_set_prop(uint32_t id, const server_prop *prop)
{
    GtkTreeIter it;
    for (unsigned s = 0; s < 2; s++)
        if (server_row_find(id, s, &it)) {
            server_row_set_prop(&it, s, prop);
            return 1;
        }
    return 0;
}

int gui_dscv_server_set_prop(uint32_t id, const mqusbsrv_ui_dscv_info *info)
{
    GtkTreeIter it;
    if (!server_row_find(id, 2, &it))
        return 0;
    server_row_set_prop(&it, 2, info);
    // The pane shows the selected discovered server's host.
    guint flags = 0, sel = 0;
    // The mask excludes the discovered group row, so the pane is redrawn only when this exact
    // discovered server is selected.
    if (server_selected_row(&flags, &sel) && (flags & (ROW_GROUP | ROW_DISCOVERED)) == ROW_DISCOVERED && sel == id)
        on_treeselectionServers_changed(widget<GtkTreeSelection>(W_TREESELECTION_SERVERS), get_ui_ctx());
    return 1;
}

int gui_server_set_state(uint32_t id, const mqusbsrv_ui_server_state *state)
{
    GtkTreeIter it;
    if (server_row_find(id, 0, &it) || server_row_find(id, 1, &it)) {
        server_row_set_state(&it, state);
        return 1;
    }
    return 0;
}

// Points into the row's own buffer, which has its password zeroed. The pointer is valid only until
// that row is removed.
const server_prop *gui_server_get_prop(uint32_t id)
{
    GtkTreeIter it;
    if (server_row_find(id, 0, &it) || server_row_find(id, 1, &it))
        return static_cast<const server_prop *>(row_buffer(&it));
    return nullptr;
}

const mqusbsrv_ui_dscv_info *gui_dscv_server_get_prop(uint32_t id)
{
    GtkTreeIter it;
    if (server_row_find(id, 2, &it))
        return static_cast<const mqusbsrv_ui_dscv_info *>(row_buffer(&it));
    return nullptr;
}

int gui_server_get_selected(uint32_t *id)
{
    guint flags = 0, sel = 0;
    // Accepts only plain and callback server rows: group rows and discovered rows both give 0.
    if (!server_selected_row(&flags, &sel) || (flags & (ROW_GROUP | ROW_DISCOVERED)))
        return 0;
    *id = sel;
    return 1;
}

int gui_dscv_server_get_selected(uint32_t *id)
{
    guint flags = 0, sel = 0;
    // Accepts only a discovered server row, not the discovered group.
    if (!server_selected_row(&flags, &sel) || (flags & (ROW_GROUP | ROW_DISCOVERED)) != ROW_DISCOVERED)
        return 0;
    *id = sel;
    return 1;
}

// Rebuilds the right pane from the selection. With nothing selected it reads the "Servers" group's
// row and behaves as if that were selected.
CGUI_HANDLER void on_treeselectionServers_changed(GtkTreeSelection *, gpointer)
{
    guint flags = 0, id = 0;
    GtkTreeIter it;
    if (!server_selected_row(&flags, &id, &it)) {
        it = server_sections[0].iter;
        gtk_tree_model_get(model(), &it, COL_FLAGS, &flags, COL_ID, &id, -1);
    }
    const bool group = flags & ROW_GROUP;
    // The device list is emptied on every change and then refilled below from the session's
    // mirror.
    gui_device_remove_all();

    if (flags & ROW_DISCOVERED) {
        gtk_widget_hide(widget(W_SCROLLEDWINDOW_DEVICES));
        gtk_widget_show(widget(W_SCROLLEDWINDOW_DISCOVERED_SERVER_INFO));
        gtk_widget_hide(widget(W_TOOLBUTTON_REMOVE_SERVER));
        gtk_widget_hide(widget(W_TOOLBUTTON_SERVER_PROPERTIES));
        if (group) {
            gtk_widget_hide(widget(W_VIEWPORT_DISCOVERED_SERVER_INFO));
        } else {
            gtk_widget_show(widget(W_VIEWPORT_DISCOVERED_SERVER_INFO));
            const auto *info = static_cast<const mqusbsrv_ui_dscv_info *>(row_buffer(&it));
            // If the row has no buffer the label reads just "Server on ".
            const std::string text = "Server on " + (info ? host_text(info->host, sizeof info->host) : "");
            gtk_label_set_text(widget<GtkLabel>(W_LABEL_DISCOVERED_SERVER_INFO), text.c_str());
        }
        return;
    }

    gtk_widget_hide(widget(W_SCROLLEDWINDOW_DISCOVERED_SERVER_INFO));
    gtk_widget_show(widget(W_SCROLLEDWINDOW_DEVICES));
    if (group) {
        gtk_widget_hide(widget(W_TOOLBUTTON_REMOVE_SERVER));
        gtk_widget_hide(widget(W_TOOLBUTTON_SERVER_PROPERTIES));
    } else {
        gtk_widget_show(widget(W_TOOLBUTTON_REMOVE_SERVER));
        // Callback servers have no properties button; plain servers have both buttons.
        if (flags & ROW_CALLBACK)
            gtk_widget_hide(widget(W_TOOLBUTTON_SERVER_PROPERTIES));
        else
            gtk_widget_show(widget(W_TOOLBUTTON_SERVER_PROPERTIES));
    }
    ui_session *ui = get_ui_ctx();
    // A selected group lists the devices of every server in the mirror; a selected server row
    // lists only that server's devices.
    for (mqusbsrv_ui_devlist_server *s = ui->list.first; s; s = s->next) {
        if (!group && s->id != id)
            continue;
        for (mqusbsrv_ui_devlist_device *d = s->devices.first; d; d = d->next)
            gui_device_add(s->id, d->id, &d->info);
    }
}

CGUI_HANDLER void on_buttonDiscoveredServerAdd_clicked(GtkButton *, gpointer)
{
    // Adding needs a live session. Without one the user gets an error dialog and no dialog for
    // adding.
    if (get_ui_ctx()->state != UI_STATE_CONNECTED) {
        gui_show_error_dialog("No connection to the daemon");
        return;
    }
    uint32_t id = 0;
    if (gui_dscv_server_get_selected(&id))
        gui_show_add_server_dialog(1, 0, id);
}
