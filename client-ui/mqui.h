// Client control library: the front ends' side of the client daemon's
// control socket "/tmp/mvsrv.sock". One handle is one connection, driven by
// the caller's libevent base: the library checks the daemon's hello, sends
// tagged requests, matches each reply to its request, unpacks replies and
// notifications into the fixed-size records below and hands every outcome to
// the one callback the caller registered. Request functions only queue; the
// outcome arrives later through the callback.
//
// Single-threaded: everything runs in callbacks of the caller's event base.
// A handle must not be freed from inside its own callback; after
// MQUI_EVENT_CLOSED or MQUI_EVENT_ERROR it is of no further use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ctlproto/mqui-defs.h"

struct event_base;

// ---- records -------------------------------------------------------------------
// Fixed sizes, no gaps; strings are zero-terminated inside their arrays.

#pragma pack(push, 1)

// A server record's properties (commands 3 and 8, reply to 7).
struct server_prop {
    char host[256];
    uint16_t port;
    uint8_t auto_connect;   // the daemon connects every device of the server by itself
    uint8_t password_flag;  // a server password is set
    char password[256];
    uint32_t iso_cache_time; // milliseconds; 0 lets the daemon use its default
};

struct mqusbsrv_ui_server_state {
    uint8_t state; // MVSRV_SERVER_*
    uint8_t error; // MVSRV_ERR_*
};

// Flags of a device.
enum : uint32_t {
    MQUI_DEVFLAG_TAKEOVER = 1u << 0, // may be taken over from its holder
    MQUI_DEVFLAG_PASSWORD = 1u << 1, // needs a password
};

struct mqusbsrv_ui_device_info {
    uint16_t vid;
    uint16_t pid;
    uint16_t rev;          // bcdDevice
    uint8_t location[8];   // bus, then the port path from the root hub; the first 0 ends it
    uint8_t holder[4];     // IPv4 of the holding client, first octet first; all 0xFF: nobody
    uint32_t flags;        // MQUI_DEVFLAG_*
    char serial[256];
    char name[256];
    uint8_t class_count;
    uint8_t classes[256][3]; // interface class, subclass, protocol
    uint8_t status;          // MQUI_DEVSTATUS_*; always the last byte
};

// A discovered server.
struct mqusbsrv_ui_dscv_info {
    char host[256];
    uint16_t port;
    uint8_t password_required;
};

// The callback listener's settings (command 23), filled by the caller.
struct cb_settings {
    uint32_t ipv4;   // a.b.c.d as a<<24 | b<<16 | c<<8 | d; 0: any address
    uint16_t port;
    uint8_t confirm; // each calling-in server waits for a front end's answer
    uint8_t password_flag;
    char password[256]; // empty: no callback password
};

// One entry of the reply to command 1.
struct mqusbsrv_ui_server_entry {
    uint32_t id;
    uint8_t callback; // the server called in
};

#pragma pack(pop)

static_assert(sizeof(server_prop) == 520);
static_assert(sizeof(mqusbsrv_ui_server_state) == 2);
static_assert(sizeof(mqusbsrv_ui_device_info) == 1304);
static_assert(sizeof(mqusbsrv_ui_dscv_info) == 259);
static_assert(sizeof(cb_settings) == 264);
static_assert(sizeof(mqusbsrv_ui_server_entry) == 5);

// A reply to a pending request, with its body record and a copy of the
// request's attachment behind it. Freed by the library when the callback
// returns.
struct mqusbsrv_ui_response {
    uint32_t command;   // the request's command
    uint8_t status;     // MQUI_STATUS_*
    uint32_t tag;
    uint32_t body_size; // 0 unless the status is MQUI_STATUS_OK and the command has a body (16, 17: see below)
    uint32_t attachment_size;

    // Body, by command (status OK only): 1 mqusbsrv_ui_server_entry[n];
    // 2, 3 u32 server id; 7 server_prop; 9 mqusbsrv_ui_server_state;
    // 10, 18 u32 ids[n]; 11 mqusbsrv_ui_device_info; 19 mqusbsrv_ui_dscv_info.
    // 16, 17 (any status): what the daemon said besides the status, read
    // with the mqusbsrv_ui_file_* functions (none from older daemons).
    const uint8_t *body() const { return reinterpret_cast<const uint8_t *>(this + 1); }
    uint8_t *body() { return reinterpret_cast<uint8_t *>(this + 1); }
};

// Notification kinds of the record (the wire's notification number - 1).
enum : uint32_t {
    MQUI_NK_SERVER_ADDED = 0,
    MQUI_NK_SERVER_REMOVED = 1,
    MQUI_NK_SERVER_PROP_CHANGED = 2,
    MQUI_NK_SERVER_STATE_CHANGED = 3,
    MQUI_NK_DEVICE_STATE_CHANGED = 4,
    MQUI_NK_DEVICE_REMOVED = 5,
    MQUI_NK_CB_REQUEST = 6,
    MQUI_NK_DEVICE_ADDED = 7,
    MQUI_NK_DEVICE_ID_CHANGED = 8,
    MQUI_NK_DISCOVERED_ADDED = 9,
    MQUI_NK_DISCOVERED_REMOVED = 10,
    MQUI_NK_DEVICE_CONNECT_VERDICT = 13,
};

// A notification; valid only during the callback. `id` is the server id
// (kinds 0 to 8 and 13) or the discovered-server id (9, 10). Only the fields
// of the record's kind carry meaning.
//
// Kind 13 is the verdict on one of this connection's own connect requests
// (mqusbsrv_ui_device_connect), which only the front end that asked gets:
// `tag` is the request's tag (the tag of the reply to it, or
// mqusbsrv_ui_last_tag right after sending it). Connected: state
// MVSRV_DEVICE_CONNECTED with error 0; otherwise the error says why
// (MVSRV_ERR_AUTH: the password sent was refused; MVSRV_ERR_REPLACED: a
// newer request of the same user took its place; MVSRV_ERR_TOO_MANY_WAITING:
// too many requests wait; MVSRV_ERR_ALREADY: another request connected the
// device while this one waited, so it was not sent; MVSRV_ERR_RENUMBERED:
// the device was numbered anew while its request was in flight or waited;
// MVSRV_ERR_BUSY, MVSRV_ERR_GONE, MVSRV_ERR_SERVER_DOWN, MVSRV_ERR_FAILED).
struct mqusbsrv_ui_notification {
    uint32_t kind;
    uint32_t id;
    union {
        uint8_t callback; // kind 0
        struct {
            uint32_t state, error;
        } server; // kind 3
        struct {
            uint32_t device_id;
            uint32_t previous_id; // kind 8 only
            uint32_t status;      // kind 4: MQUI_DEVSTATUS_*
            uint32_t state;       // kind 4: MVSRV_DEVICE_*
            uint32_t error;       // kind 4
        } device; // kinds 4, 5, 7, 8
        struct {
            char host[256];
            char text[512]; // the request text as it came (UTF-16LE), zero-filled behind it
        } cb; // kind 6
        struct {
            uint32_t device_id;
            uint32_t tag;   // the connect request's tag
            uint32_t state; // MVSRV_DEVICE_*
            uint32_t error; // MVSRV_ERR_*
        } verdict; // kind 13
    };
};

// ---- connection and loop -------------------------------------------------------

enum : int {
    MQUI_EVENT_CONNECTED = 0,    // the daemon's hello was accepted
    MQUI_EVENT_CLOSED = 1,       // the daemon closed the connection
    MQUI_EVENT_ERROR = 2,        // socket error, bad hello, malformed or unexpected frame, no memory
    MQUI_EVENT_RESPONSE = 3,     // record: mqusbsrv_ui_response *
    MQUI_EVENT_NOTIFICATION = 4, // record: mqusbsrv_ui_notification *
};

struct mqusbsrv_ui_handle;

typedef void (*mqusbsrv_ui_cb)(mqusbsrv_ui_handle *h, int event, void *record, void *arg);

// The daemon's control socket.
constexpr char MQUI_SOCKET_PATH[] = "/tmp/mvsrv.sock";

// Connects to the daemon's socket. None when memory, the socket or the
// connect fails, or when the socket is not held by a process running as
// root (nothing is sent to it then); nothing is left open. errno tells
// which: that of the failed call (ECONNREFUSED or ENOENT: nothing listens),
// EPERM for a socket not held by root.
mqusbsrv_ui_handle *mqusbsrv_ui_alloc(event_base *base, mqusbsrv_ui_cb cb, void *arg);
// Same, on another socket path (tests).
mqusbsrv_ui_handle *mqusbsrv_ui_alloc_path(event_base *base, const char *path, mqusbsrv_ui_cb cb, void *arg);
// Frees the pending requests and the connection; the event base stays.
void mqusbsrv_ui_free(mqusbsrv_ui_handle *h);
// Runs the event base once (blocking until something is active).
int mqusbsrv_ui_loop_once(mqusbsrv_ui_handle *h);
// From then on each read handles at most one frame; the event base leaves
// its loop.
void mqusbsrv_ui_loop_break(mqusbsrv_ui_handle *h);
const void *mqusbsrv_ui_resp_attachment(const mqusbsrv_ui_response *r);
// The tag the handle's last request took (0 before the first).
uint32_t mqusbsrv_ui_last_tag(const mqusbsrv_ui_handle *h);

// ---- requests: 0 when queued, -1 when a length check, memory or the write fails

int cmd_without_data(mqusbsrv_ui_handle *h, uint32_t command);
int mqusbsrv_ui_set_notification(mqusbsrv_ui_handle *h, int on);
int mqusbsrv_ui_server_list(mqusbsrv_ui_handle *h);
int mqusbsrv_ui_server_getid(mqusbsrv_ui_handle *h, const char *host, uint16_t port);
int mqusbsrv_ui_server_add(mqusbsrv_ui_handle *h, const server_prop *prop);
int mqusbsrv_ui_server_remove(mqusbsrv_ui_handle *h, uint32_t id, int force);
int mqusbsrv_ui_server_connect(mqusbsrv_ui_handle *h, uint32_t id);
int mqusbsrv_ui_server_disconnect(mqusbsrv_ui_handle *h, uint32_t id, int force);
int mqusbsrv_ui_server_get_prop(mqusbsrv_ui_handle *h, uint32_t id);
int mqusbsrv_ui_server_set_prop(mqusbsrv_ui_handle *h, uint32_t id, const server_prop *prop, int force);
int mqusbsrv_ui_server_get_state(mqusbsrv_ui_handle *h, uint32_t id);
int mqusbsrv_ui_device_list(mqusbsrv_ui_handle *h, uint32_t server_id);
int mqusbsrv_ui_device_get_info(mqusbsrv_ui_handle *h, uint32_t server_id, uint32_t device_id);
// password: none for no password part.
int mqusbsrv_ui_device_connect(mqusbsrv_ui_handle *h, uint32_t server_id, uint32_t device_id,
                               const char *password);
int mqusbsrv_ui_device_disconnect(mqusbsrv_ui_handle *h, uint32_t server_id, uint32_t device_id);
int mqusbsrv_ui_cb_allow(mqusbsrv_ui_handle *h, uint32_t server_id, int allow);
int mqusbsrv_ui_config_import(mqusbsrv_ui_handle *h, const char *path);
int mqusbsrv_ui_config_export(mqusbsrv_ui_handle *h, const char *path);
int mqusbsrv_ui_discovered_server_list(mqusbsrv_ui_handle *h);
int mqusbsrv_ui_discovered_server_info(mqusbsrv_ui_handle *h, uint32_t id);
// port_path: the eight location bytes in memory order (byte i = element i).
int mqusbsrv_ui_port_connect(mqusbsrv_ui_handle *h, uint32_t server_id, uint64_t port_path);
int mqusbsrv_ui_port_disconnect(mqusbsrv_ui_handle *h, uint32_t server_id, uint64_t port_path);
int mqusbsrv_ui_set_ping(mqusbsrv_ui_handle *h, uint32_t timeout, uint32_t interval);
int mqusbsrv_ui_callback_enable(mqusbsrv_ui_handle *h, const cb_settings *cb);
int mqusbsrv_ui_callback_disable(mqusbsrv_ui_handle *h);

// ---- the outcome of an import or export (replies to 16 and 17) ------------------
// Texts as the daemon escaped them, to be shown as they are; each valid
// while the response is.

// Why it failed; "" when the daemon said nothing.
const char *mqusbsrv_ui_file_reason(const mqusbsrv_ui_response *r);
// Entries an export left out because the file cannot carry them, in all.
uint32_t mqusbsrv_ui_file_left_out(const mqusbsrv_ui_response *r);
// How many of them the reply names, and the text naming each (index below
// that number), "" past them.
uint32_t mqusbsrv_ui_file_listed(const mqusbsrv_ui_response *r);
const char *mqusbsrv_ui_file_listed_text(const mqusbsrv_ui_response *r, uint32_t index);

// ---- words for the user --------------------------------------------------------

// What a command does, in words ("add a server"); never its number.
const char *mqusbsrv_ui_command_text(uint32_t command);
// Who may run a command: "every user", "root and the members of the control
// group" or "root only".
const char *mqusbsrv_ui_rights_holders(uint32_t command);
// True when the reply refuses its command because the user lacks the rights
// for it (status 11 to a command that is not open to every user; to a device
// connect that status asks for the device's password instead).
bool mqusbsrv_ui_refused_for_rights(const mqusbsrv_ui_response *r);
// The sentence telling the user so, with who has the rights, into buf
// (without a line end). The snprintf result.
int mqusbsrv_ui_rights_text(uint32_t command, char *buf, size_t size);
