// client-gui's toolbar and dialogs. A dialog that asks something carries an
// answer record (what the answer needs) with its own "response" handler,
// connected while the record's question is on screen. Questions and device
// password requests that arrive while their dialog is showing another one
// wait in line, so each answer acts only on the request the user saw. At the
// end of a daemon session every dialog is hidden and every record dropped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "client-ui/client-gui.h"
#include "ctlproto/mqui-frames.h"
#include "runtime/text-escape.h"

namespace {

// Kinds of question: the Q_ALLOW_CALLBACK answer is sent for any response, the others only on OK.
enum : uint32_t {
    Q_REMOVE_BUSY = 0,     // remove a server with devices in use
    Q_CHANGE_CONNECTED = 1, // change the properties of a connected server
    Q_ALLOW_CALLBACK = 2,  // let a calling-in server in
};

// The add-server dialog's answer: the server id, whether it edits that server, and the id of the
// connected response handler.
struct add_server_answer {
    uint32_t id;
    uint32_t edit;
    gulong handler;
};

// A queued question: its kind and server, the handler id while it is shown, and its message.
struct question_answer {
    uint32_t kind;
    uint32_t server_id;
    gulong handler;
    server_prop prop; // Q_CHANGE_CONNECTED: sent again with force; wiped when the record goes
    std::string text;
};

// A queued device password request; at most one waits for each server and device pair.
struct password_answer {
    uint32_t server_id;
    uint32_t device_id;
    gulong handler;
    std::string text;
};

// At most one, allocated with calloc and replaced whenever the dialog is shown again.
add_server_answer *add_server_record;
std::deque<question_answer *> questions;    // front: the one shown
std::deque<password_answer *> password_requests; // front: the one shown

// Failing to allocate a dialog record ends the process with status 1.
[[noreturn]] void no_memory()
{
    std::fprintf(stderr, "No memory for dialog\n");
    std::exit(1);
}

gulong connect_response(unsigned dialog, GCallback cb, void *record)
{
    // The handler id is needed to disconnect the handler later; 0 means none was connected, and
    // the process exits.
    const gulong id = g_signal_connect(widgets[dialog], "response", cb, record);
    if (!id) {
        std::fprintf(stderr, "Unable to add a handler for dialog\n");
        std::exit(1);
    }
    return id;
}

void clear_entry(unsigned entry)
{
    gtk_entry_set_text(widget<GtkEntry>(entry), "");
}

void drop_add_server_record()
{
    // Nothing to do when no add-server request is open.
    if (!add_server_record)
        return;
    // Disconnected before the free, so no later response reaches the released record.
    g_signal_handler_disconnect(widgets[W_DIALOG_ADD_SERVER], add_server_record->handler);
    std::free(add_server_record);
    add_server_record = nullptr;
}

void free_question(question_answer *q)
{
    // prop may hold a server password, so it is wiped before the memory is released.
    explicit_bzero(&q->prop, sizeof q->prop);
    delete q;
}

// Shows the first waiting question with its own handler.
void question_show_front()
{
    if (questions.empty())
        return;
    question_answer *q = questions.front();
    // Only the front question has a connected handler; the record is the handler's data, which the
    // response handler compares with the front.
    q->handler = connect_response(W_MESSAGEDIALOG_QUESTION, G_CALLBACK(on_messagedialogQuestion_response), q);
    GtkMessageDialog *d = widget<GtkMessageDialog>(W_MESSAGEDIALOG_QUESTION);
    // The primary text is emptied and the message goes into the secondary text through "%s", so a
    // % in it is printed as is.
    g_object_set(d, "text", "", nullptr);
    gtk_message_dialog_format_secondary_text(d, "%s", q->text.c_str());
    gtk_widget_show(widget(W_MESSAGEDIALOG_QUESTION));
    // The calling-in question focuses No, so Enter declines it; the others focus Yes.
    gtk_widget_grab_focus(widget(q->kind == Q_ALLOW_CALLBACK ? W_BUTTON_QUESTION_NO : W_BUTTON_QUESTION_YES));
}

void question_push(uint32_t kind, uint32_t server_id, const server_prop *prop, std::string text)
{
    // Value-initialized: without prop the stored properties stay all zero.
    question_answer *q = new (std::nothrow) question_answer{};
    if (!q)
        no_memory();
    q->kind = kind;
    q->server_id = server_id;
    if (prop)
        q->prop = *prop;
    q->text = std::move(text);
    questions.push_back(q);
    // Shown at once only when no other question is on screen; otherwise it waits until the ones
    // before it are answered.
    if (questions.size() == 1)
        question_show_front();
}

void password_show_front()
{
    if (password_requests.empty())
        return;
    password_answer *p = password_requests.front();
    p->handler = connect_response(W_DIALOG_DEVICE_PASSWORD, G_CALLBACK(on_dialogDevicePassword_response), p);
    gtk_label_set_text(widget<GtkLabel>(W_LABEL_DEVICE_PASSWD_DIALOG_SECONDARY_TEXT), p->text.c_str());
    // Each request starts with an empty, hidden entry and the show-password box unchecked.
    clear_entry(W_ENTRY_DEVICE_PASSWORD);
    gtk_entry_set_visibility(widget<GtkEntry>(W_ENTRY_DEVICE_PASSWORD), FALSE);
    gtk_toggle_button_set_active(widget<GtkToggleButton>(W_CHECKBUTTON_SHOW_DEVICE_PASSOWRD), FALSE);
    gtk_widget_grab_focus(widget(W_ENTRY_DEVICE_PASSWORD));
    gtk_widget_show(widget(W_DIALOG_DEVICE_PASSWORD));
}

// A field of the add-server dialog, with the dialog's own checks; false
// (and the error shown) when it cannot be sent.
bool take_text(unsigned entry, char *out, size_t cap, const char *blank, const char *too_long)
{
    const char *text = gtk_entry_get_text(widget<GtkEntry>(entry));
    const size_t n = std::strlen(text);
    if (n == 0) {
        gui_show_error_dialog(blank);
        return false;
    }
    // cap counts the terminating NUL: with cap 8, seven characters fit and eight are refused.
    if (n >= cap) {
        gui_show_error_dialog(too_long);
        return false;
    }
    // n + 1 copies the NUL as well.
    std::memcpy(out, text, n + 1);
    return true;
}

} // namespace

// ---- toolbar ------------------------------------------------------------------

void gui_toolbar_init()
{
    gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_TOOLBAR_ADD_SERVER), icons[ICON_TB_ADD_USBSERVER]);
    gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_TOOLBAR_DELETE), icons[ICON_TB_DELETE]);
    gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_TOOLBAR_PREFERENCES), icons[ICON_TB_PREFERENCES]);
    gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_TOOLBAR_CONNECT_DEVICE), icons[ICON_TB_CONNECT_DEVICE]);
}

CGUI_HANDLER void on_toolbuttonAddServer_clicked(GtkToolButton *, gpointer data)
{
    // Adding needs a live daemon session; without one an error is shown instead of the dialog.
    if (static_cast<ui_session *>(data)->state != UI_STATE_CONNECTED) {
        gui_show_error_dialog("No connection to the daemon");
        return;
    }
    uint32_t id = 0;
    // A selected discovered server fills the dialog from its discovery data.
    if (gui_dscv_server_get_selected(&id))
        gui_show_add_server_dialog(1, 0, id);
    else
        gui_show_add_server_dialog(0, 0, 0);
}

CGUI_HANDLER void on_toolbuttonRemoveServer_clicked(GtkToolButton *, gpointer data)
{
    uint32_t id = 0;
    // Sent without force (0); the question dialog's OK sends the same request with 1.
    if (gui_server_get_selected(&id))
        ui_server_remove(static_cast<ui_session *>(data), id, 0);
}

CGUI_HANDLER void on_toolbuttonServerProperties_clicked(GtkToolButton *, gpointer)
{
    uint32_t id = 0;
    if (gui_server_get_selected(&id))
        gui_show_add_server_dialog(0, 1, id);
}

CGUI_HANDLER void on_toolbuttonDevice_clicked(GtkToolButton *, gpointer data)
{
    ui_session *ui = static_cast<ui_session *>(data);
    uint32_t sid = 0, did = 0;
    if (!gui_device_get_selected(&sid, &did))
        return;
    const int status = gui_device_get_status(sid, did);
    if (status < 0)
        return;
    // Any status other than available or occupied disconnects; connect also requires the device in
    // the session's list.
    if (status != MQUI_DEVSTATUS_AVAILABLE && status != MQUI_DEVSTATUS_OCCUPIED)
        ui_device_disconnect(ui, sid, did);
    else if (mqusbsrv_ui_devlist_get_device(&ui->list, sid, did))
        ui_device_connect(ui, sid, did, nullptr);
}

// ---- add-server dialog -----------------------------------------------------------

void gui_show_add_server_dialog(int from_discovered, int edit, uint32_t id)
{
    drop_add_server_record(); // a dialog shown again answers the new request only
    add_server_record = static_cast<add_server_answer *>(std::calloc(1, sizeof(add_server_answer)));
    if (!add_server_record)
        no_memory();
    add_server_record->id = id;
    // edit is stored as 0 or 1.
    add_server_record->edit = edit ? 1 : 0;
    add_server_record->handler =
        connect_response(W_DIALOG_ADD_SERVER, G_CALLBACK(on_dialogAddServer_response), add_server_record);

    gtk_image_set_from_pixbuf(widget<GtkImage>(W_IMAGE_DIALOG_SERVER), icons[ICON_ADD_DEVICE]);
    if (edit) {
        gtk_window_set_title(widget<GtkWindow>(W_DIALOG_ADD_SERVER), "USB Server Properties");
        gtk_label_set_text(widget<GtkLabel>(W_LABEL_SERVER_LOCATION), "");
    } else {
        gtk_window_set_title(widget<GtkWindow>(W_DIALOG_ADD_SERVER), "Add Remote USB Server");
        gtk_label_set_text(widget<GtkLabel>(W_LABEL_SERVER_LOCATION), "Tessary Server Location");
    }
    // Either lookup may return null; each is used only for its own case below.
    const server_prop *prop = gui_server_get_prop(id);
    const mqusbsrv_ui_dscv_info *dscv = gui_dscv_server_get_prop(id);
    GtkToggleButton *use_password = widget<GtkToggleButton>(W_CHECKBUTTON_ADD_SERVER_PASSWORD);
    auto set_host = [](const char *host, uint16_t port) {
        // The host is read for at most 256 bytes and made valid UTF-8 before it reaches the entry.
        gchar *h = g_utf8_make_valid(host, static_cast<gssize>(strnlen(host, 256)));
        gtk_entry_set_text(widget<GtkEntry>(W_ENTRY_ADD_SERVER_NAME), h);
        g_free(h);
        gtk_spin_button_set_value(widget<GtkSpinButton>(W_SPINBUTTON_ADD_SERVER_PORT), port);
    };
    // Discovery data is used when asked for and present, otherwise the stored properties when
    // editing; else only the password box is reset.
    if (from_discovered && dscv) {
        set_host(dscv->host, dscv->port);
        gtk_toggle_button_set_active(use_password, dscv->password_required ? TRUE : FALSE);
    } else if (edit && prop) {
        set_host(prop->host, prop->port);
        gtk_toggle_button_set_active(use_password, prop->password_flag ? TRUE : FALSE);
    } else {
        gtk_toggle_button_set_active(use_password, FALSE);
    }
    // The daemon gives no stored password back, and the window keeps none.
    clear_entry(W_ENTRY_ADD_SERVER_PASSWORD);
    gtk_widget_grab_focus(widget(W_ENTRY_ADD_SERVER_NAME));
    gtk_widget_show(widget(W_DIALOG_ADD_SERVER));
}

CGUI_HANDLER void on_checkbuttonAddServerPassword_toggled(GtkToggleButton *b, gpointer)
{
    gtk_widget_set_sensitive(widget(W_ENTRY_ADD_SERVER_PASSWORD), gtk_toggle_button_get_active(b));
}

CGUI_HANDLER void on_dialogAddServer_response(GtkDialog *, gint response, gpointer record)
{
    // Copied first, because drop_add_server_record() frees the record at the end.
    const add_server_answer a = *static_cast<add_server_answer *>(record);
    if (response == GTK_RESPONSE_OK) {
        server_prop prop = {};
        // Editing keeps what the dialog does not show (auto-connect, ISO
        // cache time).
        if (a.edit)
            if (const server_prop *old = gui_server_get_prop(a.id))
                prop = *old;
        // host, password and password_flag are always rebuilt from the dialog, even when the old
        // properties were copied.
        std::memset(prop.host, 0, sizeof prop.host);
        std::memset(prop.password, 0, sizeof prop.password);
        prop.password_flag = 0;
        // A refused field returns with the dialog open and its handler still connected, so the
        // user can correct it and press OK again.
        if (!take_text(W_ENTRY_ADD_SERVER_NAME, prop.host, sizeof prop.host,
                       "Remote IP address or computer name\ncan not be blank",
                       "Remote IP address or computer name\nis too long"))
            return;
        // The spin button's value is narrowed to 16 bits.
        prop.port = static_cast<uint16_t>(
            gtk_spin_button_get_value_as_int(widget<GtkSpinButton>(W_SPINBUTTON_ADD_SERVER_PORT)));
        if (gtk_toggle_button_get_active(widget<GtkToggleButton>(W_CHECKBUTTON_ADD_SERVER_PASSWORD))) {
            if (!take_text(W_ENTRY_ADD_SERVER_PASSWORD, prop.password, sizeof prop.password,
                           "Password can not be blank", "Password is too long")) {
                // Wiped on this path as on the success path, before prop leaves the stack.
                explicit_bzero(&prop, sizeof prop);
                return;
            }
            // The flag is set only when the box is checked and a password was taken.
            prop.password_flag = 1;
        }
        // Editing sends the new properties without force (0).
        if (a.edit)
            ui_server_set_prop(get_ui_ctx(), a.id, &prop, 0);
        else
            ui_server_add(get_ui_ctx(), &prop);
        explicit_bzero(&prop, sizeof prop);
    }
    // Any response other than a refused OK ends the request: the record is dropped, the password
    // entry emptied and the dialog hidden.
    drop_add_server_record();
    clear_entry(W_ENTRY_ADD_SERVER_PASSWORD);
    gtk_widget_hide(widget(W_DIALOG_ADD_SERVER));
}

// ---- error dialog ------------------------------------------------------------------

void gui_show_error_dialog(const char *text)
{
    GtkMessageDialog *d = widget<GtkMessageDialog>(W_MESSAGEDIALOG_ERROR);
    g_object_set(d, "text", "", nullptr);
    gtk_message_dialog_format_secondary_text(d, "%s", text);
    gtk_widget_show(widget(W_MESSAGEDIALOG_ERROR));
}

CGUI_HANDLER void on_messagedialogError_response(GtkDialog *, gint, gpointer)
{
    gtk_widget_hide(widget(W_MESSAGEDIALOG_ERROR));
}

// ---- question dialog -----------------------------------------------------------------

void gui_show_remove_server_dialog(uint32_t server_id)
{
    question_push(Q_REMOVE_BUSY, server_id, nullptr,
                  "All devices from this server will be disconnected.\nDo you want to proceed?");
}

void gui_show_server_prop_dialog(uint32_t server_id, const server_prop *prop)
{
    // prop is copied into the record and sent again with force 1 if the answer is OK.
    question_push(Q_CHANGE_CONNECTED, server_id, prop, "This server is connected.\nDo you want to proceed?");
}

void gui_show_new_cb_connection_dialog(uint32_t server_id, const char *host)
{
    // The host comes from the network: shown escaped.
    question_push(Q_ALLOW_CALLBACK, server_id, nullptr,
                  "New callback connection from: " + rt::escape_text(host) + ".\nDo you want to proceed?");
}

CGUI_HANDLER void on_messagedialogQuestion_response(GtkDialog *, gint response, gpointer record)
{
    question_answer *q = static_cast<question_answer *>(record);
    if (questions.empty() || questions.front() != q)
        return; // not the question on screen
    // The record leaves the queue and its handler is disconnected before the answer is sent, so
    // the dialog holds no handler for it.
    questions.pop_front();
    g_signal_handler_disconnect(widgets[W_MESSAGEDIALOG_QUESTION], q->handler);
    gtk_widget_hide(widget(W_MESSAGEDIALOG_QUESTION));
    ui_session *ui = get_ui_ctx();
    // Removal and property change are sent only on OK; the callback answer is sent for every
    // response, 1 for OK and 0 otherwise.
    if (q->kind == Q_REMOVE_BUSY && response == GTK_RESPONSE_OK)
        ui_server_remove(ui, q->server_id, 1);
    else if (q->kind == Q_CHANGE_CONNECTED && response == GTK_RESPONSE_OK)
        ui_server_set_prop(ui, q->server_id, &q->prop, 1);
    else if (q->kind == Q_ALLOW_CALLBACK)
        ui_cb_allow(ui, q->server_id, response == GTK_RESPONSE_OK ? 1 : 0);
    free_question(q);
    // The next waiting question, if any, is shown with its own handler.
    question_show_front();
}

// ---- device password dialog --------------------------------------------------------------

void gui_show_device_password_dialog(uint32_t server_id, uint32_t device_id, const char *text)
{
    // A second request for a device already waiting is dropped; the scan covers the shown request
    // too.
    for (password_answer *p : password_requests)
        if (p->server_id == server_id && p->device_id == device_id)
            return; // already asked for this device
    password_answer *p = new (std::nothrow) password_answer{};
    if (!p)
        no_memory();
    p->server_id = server_id;
    p->device_id = device_id;
    // The text is copied, so the caller's string need not outlive the call.
    p->text = text;
    password_requests.push_back(p);
    if (password_requests.size() == 1)
        password_show_front();
}

CGUI_HANDLER void on_checkbuttonShowDevicePassowrd_toggled(GtkToggleButton *b, gpointer)
{
    gtk_entry_set_visibility(widget<GtkEntry>(W_ENTRY_DEVICE_PASSWORD), gtk_toggle_button_get_active(b));
}

CGUI_HANDLER void on_dialogDevicePassword_response(GtkDialog *, gint response, gpointer record)
{
    password_answer *p = static_cast<password_answer *>(record);
    // Ignored unless this record is the one on screen.
    if (password_requests.empty() || password_requests.front() != p)
        return;
    // A password the request cannot carry is refused here, and the dialog
    // stays open for another one (as the add-server dialog does).
    if (response == GTK_RESPONSE_OK &&
        std::strlen(gtk_entry_get_text(widget<GtkEntry>(W_ENTRY_DEVICE_PASSWORD))) > MQUI_DEVICE_PASSWORD_MAX) {
        gui_show_error_dialog("Password is too long");
        return;
    }
    // From here the request is answered: it leaves the queue and its handler is disconnected.
    password_requests.pop_front();
    g_signal_handler_disconnect(widgets[W_DIALOG_DEVICE_PASSWORD], p->handler);
    gtk_widget_hide(widget(W_DIALOG_DEVICE_PASSWORD));
    // The entry's text is passed before clear_entry() runs, since that pointer belongs to the
    // entry.
    if (response == GTK_RESPONSE_OK)
        ui_device_connect(get_ui_ctx(), p->server_id, p->device_id,
                          gtk_entry_get_text(widget<GtkEntry>(W_ENTRY_DEVICE_PASSWORD)));
    clear_entry(W_ENTRY_DEVICE_PASSWORD);
    delete p;
    // The next waiting request, if any, is then shown.
    password_show_front();
}

// ---- end of a session -----------------------------------------------------------------------

void gui_close_all_dialogs()
{
    drop_add_server_record();
    clear_entry(W_ENTRY_ADD_SERVER_PASSWORD);
    gtk_widget_hide(widget(W_DIALOG_ADD_SERVER));

    // Only the front question has a handler connected, so only its handler is disconnected; every
    // record is then wiped and freed.
    if (!questions.empty())
        g_signal_handler_disconnect(widgets[W_MESSAGEDIALOG_QUESTION], questions.front()->handler);
    for (question_answer *q : questions)
        free_question(q);
    questions.clear();
    gtk_widget_hide(widget(W_MESSAGEDIALOG_QUESTION));

    // The error dialog carries no record; it is only hidden.
    gtk_widget_hide(widget(W_MESSAGEDIALOG_ERROR));

    // Requests of the old session must not reach the new one.
    if (!password_requests.empty())
        g_signal_handler_disconnect(widgets[W_DIALOG_DEVICE_PASSWORD], password_requests.front()->handler);
    // Every waiting request is freed, then the password entry is emptied and the dialog hidden.
    for (password_answer *p : password_requests)
        delete p;
    password_requests.clear();
    clear_entry(W_ENTRY_DEVICE_PASSWORD);
    gtk_widget_hide(widget(W_DIALOG_DEVICE_PASSWORD));
}
