// client-cli's listing and state texts.
#include "client-ui/cli-print.h"
#include "ctlproto/port-path.h"

#include "ctlproto/mqui-defs.h"
#include "runtime/text-escape.h"

#include <string>

namespace {

// Listing phrase for a server in the error state. Each phrase has a leading dash and a trailing
// space so it sits between "host:port" and the line end. MVSRV_ERR_NONE reads "disconnected", and
// any code not named here reads "connection error".
const char *listing_error_text(uint8_t error)
{
    switch (error) {
    case MVSRV_ERR_NONE: return "- disconnected ";
    case MVSRV_ERR_RESOLVE: return "- cannot resolve ";
    case MVSRV_ERR_SERVER_DOWN: return "- server is down ";
    case MVSRV_ERR_REFUSED: return "- connection refused ";
    case MVSRV_ERR_VERSION: return "- version mismatch ";
    case MVSRV_ERR_TIMEOUT: return "- network timeout ";
    case MVSRV_ERR_AUTH: return "- authentication failed ";
    default: return "- connection error ";
    }
}

// Only the error state consults the error code. A state not named here, such as the handshake
// state, adds nothing after host:port.
const char *listing_state_text(const mqusbsrv_ui_server_state &s)
{
    switch (s.state) {
    case MVSRV_SERVER_IDLE: return "- not connected ";
    case MVSRV_SERVER_CONNECTING: return "- connection in progress ";
    case MVSRV_SERVER_CONNECTED: return "- connected ";
    case MVSRV_SERVER_ERROR: return listing_error_text(s.error);
    default: return "";
    }
}

// Fixed five-character status column: "conn " and "busy " are padded to the width of "avail" so
// the names line up. Both wait states share "wait ", and an unknown status prints an empty column.
const char *status_word(uint8_t status)
{
    switch (status) {
    case MQUI_DEVSTATUS_AVAILABLE: return "avail";
    case MQUI_DEVSTATUS_CONNECTED: return "conn ";
    case MQUI_DEVSTATUS_OCCUPIED: return "busy ";
    case MQUI_DEVSTATUS_WAIT_RELEASE:
    case MQUI_DEVSTATUS_WAITING: return "wait ";
    default: return "";
    }
}

// Final word of server connect for an error state. Unlike the listing, MVSRV_ERR_TIMEOUT,
// MVSRV_ERR_NONE and any unnamed code all fall to "internal error".
const char *connect_error_text(uint8_t error)
{
    switch (error) {
    case MVSRV_ERR_RESOLVE: return "error: cannot resolve";
    case MVSRV_ERR_SERVER_DOWN: return "error: server is down";
    case MVSRV_ERR_REFUSED: return "error: connection refused";
    case MVSRV_ERR_VERSION: return "error: version mismatch";
    case MVSRV_ERR_AUTH: return "error: server authentication is failed";
    default: return "error: internal error";
    }
}

} // namespace

void mqcli_port_path(const uint8_t location[8], char *out, size_t room)
{
    // The result's form, including "unknown", is ctl_port_path's; this call only forwards to it.
    ctl_port_path(location, out, room);
}

void mqcli_ipv4(const uint8_t addr[4], char *out, size_t room)
{
    std::snprintf(out, room, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
}

void mqcli_print_show(FILE *out, const mqusbsrv_ui_devlist *servers, const mqusbsrv_ui_dscvlist *discovered)
{
    // Each heading appears only when its list has entries, so an empty result prints nothing at
    // all.
    if (servers->count > 0)
        std::fprintf(out, "Servers:\n");
    for (const mqusbsrv_ui_devlist_server *s = servers->first; s; s = s->next) {
        const std::string host = rt::escape_field(s->prop.host, sizeof s->prop.host);
        std::fprintf(out, "  %s:%hu %s\n", host.c_str(), s->prop.port, listing_state_text(s->state));
        for (const mqusbsrv_ui_devlist_device *d = s->devices.first; d; d = d->next) {
            const mqusbsrv_ui_device_info &i = d->info;
            // 40 bytes leave room beyond the 32 the path formatter needs.
            char path[40];
            mqcli_port_path(i.location, path, sizeof path);
            const std::string name = rt::escape_field(i.name, sizeof i.name);
            const std::string serial = rt::escape_field(i.serial, sizeof i.serial);
            std::fprintf(out, "    %04x - %04x:%04x:%04x - %s - %s (%s", d->id, i.vid, i.pid, i.rev,
                         status_word(i.status), name.c_str(), path);
            // The serial joins the parenthesis only when its escaped form is non-empty, giving
            // "(path, serial)" or just "(path)".
            if (!serial.empty())
                std::fprintf(out, ", %s)", serial.c_str());
            else
                std::fprintf(out, ")");
            // The holder's address is shown only while another client holds the device or is
            // releasing it. The plain wait state has no holder shown.
            if (i.status == MQUI_DEVSTATUS_OCCUPIED || i.status == MQUI_DEVSTATUS_WAIT_RELEASE) {
                char addr[16];
                mqcli_ipv4(i.holder, addr, sizeof addr);
                std::fprintf(out, " - connected by %s", addr);
            }
            std::fprintf(out, "\n");
        }
    }
    if (discovered->count > 0) {
        std::fprintf(out, "Discovered servers:\n");
        for (const mqusbsrv_ui_dscvlist_server *e = discovered->first; e; e = e->next) {
            const std::string host = rt::escape_field(e->info.host, sizeof e->info.host);
            std::fprintf(out, "  %s:%hu\n", host.c_str(), e->info.port);
        }
    }
}

bool mqcli_print_state(FILE *out, FILE *err, const mqusbsrv_ui_server_state *state)
{
    // The return value drives server connect in client-cli: true ends the run. "connecting... "
    // has no line end and is flushed, so the final word on standard output follows it on the
    // terminal. The handshake state prints nothing and keeps waiting. States not named here count
    // as final with no text.
    switch (state->state) {
    case MVSRV_SERVER_IDLE:
        std::fprintf(out, "not connected\n");
        return true;
    case MVSRV_SERVER_CONNECTING:
        std::fprintf(err, "connecting... ");
        std::fflush(err);
        return false;
    case MVSRV_SERVER_HANDSHAKE:
        return false;
    case MVSRV_SERVER_ERROR:
        std::fprintf(out, "%s\n", connect_error_text(state->error));
        return true;
    case MVSRV_SERVER_CONNECTED:
        std::fprintf(out, "done\n");
        return true;
    default:
        return true;
    }
}

const char *mqcli_verdict_text(uint32_t state, uint32_t error)
{
    // Success needs both a connected state and no error. Anything else is explained by the error
    // alone; for example, state connected with MVSRV_ERR_BUSY reads "device is occupied".
    if (state == MVSRV_DEVICE_CONNECTED && error == MVSRV_ERR_NONE)
        return "done\n";
    switch (error) {
    case MVSRV_ERR_AUTH: return "authentication failed\n";
    case MVSRV_ERR_REPLACED: return "not judged: a newer connect request of yours took its place\n";
    case MVSRV_ERR_TOO_MANY_WAITING: return "not judged: too many connect requests wait, try again later\n";
    case MVSRV_ERR_ALREADY: return "device is connected already\n";
    case MVSRV_ERR_RENUMBERED: return "not judged: the device was plugged in again or listed anew, connect it again\n";
    case MVSRV_ERR_BUSY: return "device is occupied\n";
    case MVSRV_ERR_GONE: return "device is gone\n";
    case MVSRV_ERR_SERVER_DOWN: return "the server is not connected\n";
    default: return "error\n";
    }
}
