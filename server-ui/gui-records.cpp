// server-gui between the daemon and the views: responses and notifications
// from the control library become changes of the two lists and of the item
// views. A refused or failed command is told to the user and the session
// goes on; only a broken connection (or a request that cannot be sent) is
// given up and rebuilt.
#include <cstdio>
#include <cstring>
#include <string>

#include "server-ui/server-gui.h"

namespace {

// A list function or a send that failed: the connection is rebuilt.
void api_error(ui_conn *u, int rc)
{
    // This is used for list-function and send failures, and the connection is then rebuilt.
    std::fprintf(stderr, "API error: %d\n", rc);
    ui_fire_failure(u);
}

void tell_user(const char *fmt, uint32_t value)
{
    // The text is cut at 255 characters. fmt may use value once or not at all.
    char text[256];
    std::snprintf(text, sizeof text, fmt, value);
    gui_show_error_dialog(text);
}

// What the user is told when the daemon refuses a command.
const char *failure_text(uint32_t command)
{
    switch (command) {
    case MVUI_CMD_SHARE:
        return "Unable to share the device";
    case MVUI_CMD_UNSHARE:
        return "Unable to stop sharing the device";
    case MVUI_CMD_IMPORT_CONFIG:
        return "Unable to import the configuration file";
    case MVUI_CMD_EXPORT_CONFIG:
        return "Unable to export the configuration file";
    case MVUI_CMD_ADD_CALLBACK:
        return "Unable to add the callback connection";
    case MVUI_CMD_REMOVE_CALLBACK:
        return "Unable to remove the callback connection";
    default:
        // This is the only text here with a conversion; the others ignore the value tell_user
        // passes.
        return "The daemon did not answer a request (command 0x%x)";
    }
}

void on_not_found(ui_conn *u, const mvui_response *r)
{
    switch (r->command) {
    // A device enters the view only when its DEVSTATE answer succeeds. So only share and unshare,
    // which act on a shown device, also need it removed from the view.
    case MVUI_CMD_DEVINFO:
    case MVUI_CMD_DEVSTATE:
    case MVUI_CMD_SHARE:
    case MVUI_CMD_UNSHARE:
        // The device went away meanwhile.
        if (r->command == MVUI_CMD_SHARE || r->command == MVUI_CMD_UNSHARE)
            gui_device_remove(r->id);
        // A NOT_FOUND from the list itself is tolerated, since the entry may already be gone, for
        // example after a DEVICE_GONE notification.
        if (int rc = mvui_devlist_remove_device(&u->devices, r->id); rc != 0 && rc != MVUI_RC_NOT_FOUND)
            api_error(u, rc);
        break;
    case MVUI_CMD_GET_CALLBACK_PROP:
    case MVUI_CMD_GET_CALLBACK_STATE:
        // The callback connection was removed meanwhile.
        gui_cbc_remove(r->id);
        if (int rc = mvui_cbclist_remove_cbc(&u->callbacks, r->id); rc != 0 && rc != MVUI_RC_NOT_FOUND)
            api_error(u, rc);
        break;
    case MVUI_CMD_IMPORT_CONFIG:
    case MVUI_CMD_EXPORT_CONFIG:
        gui_show_error_dialog("The configuration file was not found");
        break;
    case MVUI_CMD_REMOVE_CALLBACK:
        gui_show_error_dialog("The callback connection was not found");
        break;
    default:
        tell_user(failure_text(r->command), r->command);
        break;
    }
}

// Each device is built by a chain of requests: LIST asks DEVINFO for each new id, DEVINFO asks
// DEVSTATE, and DEVSTATE's answer adds it to the view. Callback connections follow LIST_CALLBACK,
// GET_CALLBACK_PROP, GET_CALLBACK_STATE the same way. A NOT_FOUND at any step means the item went
// away meanwhile and ends its chain.
void on_ok(ui_conn *u, const mvui_response *r)
{
    switch (r->command) {
    case MVUI_CMD_SET_NOTIFICATION:
    case MVUI_CMD_IMPORT_CONFIG:
    case MVUI_CMD_EXPORT_CONFIG:
    case MVUI_CMD_ADD_CALLBACK:
    case MVUI_CMD_REMOVE_CALLBACK:
        break; // whatever changes arrives as notifications
    case MVUI_CMD_LIST:
        // For LIST, r->id is the number of ids. With 3 ids of which the second is already listed,
        // DEVINFO goes out for the first and third only. Any other failure returns at once,
        // leaving the remaining ids to the rebuilt connection.
        for (uint32_t i = 0; i < r->id; i++) {
            int rc = mvui_devlist_add_device(&u->devices, r->ids[i]);
            if (rc == MVUI_RC_EXISTS)
                continue; // announced meanwhile; its information is on its way
            if (rc == 0)
                rc = mvui_devinfo(u->handle, r->ids[i]);
            if (rc != 0)
                return api_error(u, rc);
        }
        break;
    case MVUI_CMD_DEVINFO: {
        int rc = mvui_devlist_set_device_info(&u->devices, r->id, r->devinfo);
        if (rc == MVUI_RC_NOT_FOUND)
            break; // gone meanwhile
        if (rc == 0)
            rc = mvui_devstate(u->handle, r->id);
        if (rc != 0)
            api_error(u, rc);
        break;
    }
    case MVUI_CMD_DEVSTATE: {
        int rc = mvui_devlist_set_device_state(&u->devices, r->id, r->state, r->interface, r->ipv4);
        if (rc == MVUI_RC_NOT_FOUND)
            break;
        if (rc != 0)
            return api_error(u, rc);
        gui_device_add(mvui_devlist_get_device(&u->devices, r->id));
        break;
    }
    case MVUI_CMD_SHARE: {
        mvui_devlist_entry *e = mvui_devlist_get_device(&u->devices, r->id);
        // Only an UNSHARED entry is changed, so a state notification that arrived first is not
        // overwritten.
        if (!e || e->state != MVUI_DEV_UNSHARED)
            break; // gone, or a state notification came first
        e->state = MVUI_DEV_SHARED;
        e->interface = r->interface;
        std::memset(e->ipv4, 255, sizeof e->ipv4);
        gui_device_update(e);
        break;
    }
    case MVUI_CMD_UNSHARE: {
        mvui_devlist_entry *e = mvui_devlist_get_device(&u->devices, r->id);
        if (!e)
            break;
        // Unlike share, there is no state check here: any listed device is marked unshared on all
        // interfaces.
        e->state = MVUI_DEV_UNSHARED;
        e->interface = MVUI_ALL_INTERFACES;
        gui_device_update(e);
        break;
    }
    case MVUI_CMD_LIST_CALLBACK:
        for (uint32_t i = 0; i < r->id; i++) {
            int rc = mvui_cbclist_add_cbc(&u->callbacks, r->ids[i]);
            if (rc == MVUI_RC_EXISTS)
                continue;
            if (rc == 0)
                rc = mvui_get_callback_prop(u->handle, r->ids[i]);
            if (rc != 0)
                return api_error(u, rc);
        }
        break;
    case MVUI_CMD_GET_CALLBACK_PROP: {
        int rc = mvui_cbclist_set_cbc_prop(&u->callbacks, r->id, r->cbc);
        if (rc == MVUI_RC_NOT_FOUND)
            break;
        if (rc == 0)
            rc = mvui_get_callback_state(u->handle, r->id);
        if (rc != 0)
            api_error(u, rc);
        break;
    }
    case MVUI_CMD_GET_CALLBACK_STATE: {
        int rc = mvui_cbclist_set_cbc_state(&u->callbacks, r->id, r->connected);
        if (rc == MVUI_RC_NOT_FOUND)
            break;
        if (rc != 0)
            return api_error(u, rc);
        gui_cbc_add(mvui_cbclist_get_cbc(&u->callbacks, r->id));
        break;
    }
    default:
        std::fprintf(stderr, "Response to unknown command 0x%x: %hhu\n", r->command, r->status);
        break;
    }
}

} // namespace

void on_ui_response(ui_conn *u, const mvui_response *r)
{
    // Only a status outside the handled ones, or EXISTS for a command other than adding a
    // callback, reaches default. No status here rebuilds the connection.
    switch (r->status) {
    case MVUI_STATUS_OK:
        on_ok(u, r);
        break;
    case MVUI_STATUS_FAILED:
        std::fprintf(stderr, "Communication failed: cmd 0x%x\n", r->command);
        // Import and export carry the daemon's diagnostic lines. They are passed with their size,
        // so the bytes are taken as counted rather than up to a null.
        if (r->command == MVUI_CMD_IMPORT_CONFIG || r->command == MVUI_CMD_EXPORT_CONFIG) {
            // The daemon's lines tell why, as server-cli prints them.
            const std::string text = gui_failure_text(failure_text(r->command),
                                                      std::string_view(r->diagnostics, r->diagnostics_size));
            gui_show_error_dialog(text.c_str());
            break;
        }
        tell_user(failure_text(r->command), r->command);
        break;
    case MVUI_STATUS_NOT_FOUND:
        on_not_found(u, r);
        break;
    case MVUI_STATUS_FORBIDDEN:
        // file_forbidden separates a refused file from a caller refused as a whole. For example, a
        // refused export reads "Unable to export the configuration file: permission denied".
        if (r->file_forbidden) {
            // An administrator whose own rights do not reach the file.
            const std::string text = std::string(failure_text(r->command)) + ": permission denied";
            gui_show_error_dialog(text.c_str());
            break;
        }
        gui_show_error_dialog("Authentication required");
        break;
    case MVUI_STATUS_EXISTS:
        // Adding a callback to an existing client gets its own text. Any other EXISTS falls
        // through to the generic report.
        if (r->command == MVUI_CMD_ADD_CALLBACK) {
            gui_show_error_dialog("A callback connection to this client exists already");
            break;
        }
        [[fallthrough]];
    default:
        std::fprintf(stderr, "Communication error: cmd 0x%x, status %hhu\n", r->command, r->status);
        tell_user(failure_text(r->command), r->command);
        break;
    }
}

void on_ui_notification(ui_conn *u, const mvui_notification *n)
{
    switch (n->kind) {
    case MVUI_NOTIFY_DEVICE_ARRIVED: {
        // A second arrival of a listed device is reported, but the session goes on and no new
        // request is sent for it.
        int rc = mvui_devlist_add_device(&u->devices, n->id);
        if (rc == MVUI_RC_EXISTS) {
            std::fprintf(stderr, "Device %04x arrived twice\n", n->id);
            // %04x shows the id as at least four hex digits, so 0x2a appears as 002a.
            tell_user("The daemon announced device %04x, which is listed already", n->id);
            break;
        }
        if (rc == 0)
            rc = mvui_devinfo(u->handle, n->id);
        if (rc != 0)
            api_error(u, rc);
        break;
    }
    case MVUI_NOTIFY_DEVICE_GONE:
        // The device leaves the view before the list, as in on_not_found. An id the list no longer
        // has is not treated as an error.
        gui_device_remove(n->id);
        if (int rc = mvui_devlist_remove_device(&u->devices, n->id); rc != 0 && rc != MVUI_RC_NOT_FOUND)
            api_error(u, rc);
        break;
    case MVUI_NOTIFY_DEVICE_STATE: {
        // A state change for an id that is not listed is dropped. For a listed one the view entry
        // is updated, not added, since adding is left to the DEVSTATE answer.
        int rc = mvui_devlist_set_device_state(&u->devices, n->id, n->state, n->interface, n->ipv4);
        if (rc == MVUI_RC_NOT_FOUND)
            break;
        if (rc != 0)
            return api_error(u, rc);
        gui_device_update(mvui_devlist_get_device(&u->devices, n->id));
        break;
    }
    case MVUI_NOTIFY_CBC_ADDED: {
        // As for devices, a duplicate is only reported. A new id starts the GET_CALLBACK_PROP then
        // GET_CALLBACK_STATE chain.
        int rc = mvui_cbclist_add_cbc(&u->callbacks, n->id);
        if (rc == MVUI_RC_EXISTS) {
            std::fprintf(stderr, "Callback connection %u added twice\n", n->id);
            tell_user("The daemon announced callback connection %u, which is listed already", n->id);
            break;
        }
        if (rc == 0)
            rc = mvui_get_callback_prop(u->handle, n->id);
        if (rc != 0)
            api_error(u, rc);
        break;
    }
    case MVUI_NOTIFY_CBC_REMOVED:
        gui_cbc_remove(n->id);
        if (int rc = mvui_cbclist_remove_cbc(&u->callbacks, n->id); rc != 0 && rc != MVUI_RC_NOT_FOUND)
            api_error(u, rc);
        break;
    case MVUI_NOTIFY_CBC_STATE: {
        // A notification for an id that is not listed is dropped.
        int rc = mvui_cbclist_set_cbc_state(&u->callbacks, n->id, n->state);
        if (rc == MVUI_RC_NOT_FOUND)
            break;
        if (rc != 0)
            return api_error(u, rc);
        gui_cbc_update(mvui_cbclist_get_cbc(&u->callbacks, n->id));
        break;
    }
    default:
        // Unknown kinds are only logged, and the connection is kept.
        std::fprintf(stderr, "Unknown notification 0x%x\n", n->kind);
        break;
    }
}
