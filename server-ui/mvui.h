// Server control library: the front ends' side of the control socket
// "mvtessarui". One handle per connection, driven by the caller's libevent
// base: it checks the daemon's hello, sends tagged requests, matches the
// responses to them and reports responses, notifications and the end of the
// connection through one callback. Request functions only queue; every
// outcome arrives later through the callback.
//
// Single-threaded: everything runs in callbacks of the caller's event base.
// A handle must not be freed from inside its own callback; after
// MVUI_EV_CLOSED or MVUI_EV_ERROR it is of no further use and is freed.
#pragma once

#include <cstdint>

#include "ctlproto/mvui-defs.h"

struct event_base;

enum : int {
    MVUI_EV_CONNECTED = 0,    // the daemon's hello was accepted
    MVUI_EV_CLOSED = 1,       // the daemon closed the connection
    MVUI_EV_ERROR = 2,        // socket error, bad hello, malformed frame, no memory
    MVUI_EV_RESPONSE = 3,     // record: const mvui_response *
    MVUI_EV_NOTIFICATION = 4, // record: const mvui_notification *
};

// Return codes of the request and list functions.
enum : int {
    MVUI_RC_OK = 0,
    MVUI_RC_FAILED = 1,
    MVUI_RC_NOMEM = 2,
    MVUI_RC_EXISTS = 3,
    MVUI_RC_NOT_FOUND = 4,
    MVUI_RC_TOO_LONG = 5,
};

// Device information, as a fixed-size record (strings zero-terminated).
struct mvui_device_info {
    uint16_t vid;
    uint16_t pid;
    uint16_t bcdDevice;
    uint8_t location[8]; // bus, then seven port bytes (0 past the last level)
    char serial[256];
    char override_serial[256];
    char name[256];
    char override_name[256];
    uint8_t entry_count;
    // Entry 0: the device itself (interface number 255), then one entry per
    // alternate setting of the first configuration.
    mvui_intf_entry entries[256];
};

// The frame codec (ctlproto/mvui-frames.h) has its own records named mvui_response,
// mvui_notification and mvui_cbc_prop (views into a frame); the library's
// records live in this namespace and are brought to the global one for the
// front ends, which never see the codec.
namespace mvui_lib {

struct mvui_cbc_prop {
    char host[256];
    uint16_t port;
    char password[256];
};

// A response to a pending request; valid until the callback returns.
struct mvui_response {
    uint32_t command;    // the request's command
    uint8_t status;      // MVUI_STATUS_*
    // Commands 2, 3, 4, 5, 12, 13: the id the request carried. Commands 1
    // and 11 (status 0): the count of ids. Commands 8, 9 (status 0): the
    // callback connection id. Otherwise 0.
    uint32_t id;
    // Data, only when the status is 0:
    const uint32_t *ids;                 // commands 1, 11: `id` ids
    const mvui_device_info *devinfo;     // command 2
    uint8_t state;                       // command 3
    uint8_t interface;                   // command 3 (255); command 4: the request's
    uint8_t ipv4[4];                     // command 3, network order
    const mvui_cbc_prop *cbc;            // command 12
    uint8_t connected;                   // command 13
    // Commands 6 and 7, status 1: why the import or export failed, as
    // lines ('\n' after each): an import's diagnostics ("LINE: MESSAGE:
    // TEXT"), or the reason the file could not be read or written; not
    // terminated; valid during the callback.
    const char *diagnostics;
    size_t diagnostics_size;
    // Commands 6 and 7, status 4 (forbidden): 1 when the requester may
    // import and export but their own rights do not reach the file; 0 when
    // the requester may not import or export at all.
    uint8_t file_forbidden;
};

// A notification; fields the kind does not carry are 0.
struct mvui_notification {
    uint32_t kind;       // MVUI_NOTIFY_*
    uint32_t id;         // device or callback connection id
    uint8_t state;       // kind 3: device state; kind 6: connected flag
    uint8_t interface;   // kind 3
    uint8_t ipv4[4];     // kind 3, network order
};

} // namespace mvui_lib

#ifndef MVUI_LIB_INTERNAL
using mvui_lib::mvui_cbc_prop;
using mvui_lib::mvui_notification;
using mvui_lib::mvui_response;
#endif

struct mvui_handle;

// record: none, a const mvui_response * or a const mvui_notification *.
typedef void (*mvui_callback)(mvui_handle *h, int event, const void *record, void *arg);

// Connects to the daemon. None when the socket cannot be created or
// connected (no daemon: errno ECONNREFUSED), or when the socket name is not
// held by a process running as root (errno EPERM; nothing is sent to it
// then).
mvui_handle *mvui_alloc(event_base *base, mvui_callback cb, void *arg);
void mvui_free(mvui_handle *h);

int mvui_set_notification(mvui_handle *h, int on);
int mvui_list(mvui_handle *h);
int mvui_devinfo(mvui_handle *h, uint32_t id);
int mvui_devstate(mvui_handle *h, uint32_t id);
// password: none or "" for no password.
int mvui_share(mvui_handle *h, uint32_t id, uint8_t interface, const char *password);
int mvui_unshare(mvui_handle *h, uint32_t id);
// path: none is sent with length 0.
int mvui_import_config(mvui_handle *h, const char *path);
int mvui_export_config(mvui_handle *h, const char *path);
// password "" means none.
int mvui_add_callback(mvui_handle *h, const char *host, uint16_t port, const char *password);
int mvui_get_callback_id(mvui_handle *h, const char *host);
int mvui_remove_callback(mvui_handle *h, uint32_t id);
int mvui_list_callback(mvui_handle *h);
int mvui_get_callback_prop(mvui_handle *h, uint32_t id);
int mvui_get_callback_state(mvui_handle *h, uint32_t id);
