// Device records: one `mvsrv_device` per device a server reports (or that a
// rule waits for), kept in its server record's device table; the device
// information they carry; the handling of device reports, connect replies,
// releases and feature echoes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "client/conf.h"
#include "ctlproto/mqui-defs.h"

struct event;
struct mvsrv_ctx;
struct mvsrv_server;

#define MVSRV_DEVICE_MAX 1000u
// Waiting records that ordinary users' remembered rules make at start, all
// users together, per server: half the table, the other half staying for
// the devices the server reports and the administrator's rules.
#define MVSRV_DEVICE_USERS_WAITING_MAX (MVSRV_DEVICE_MAX / 2)
#define MVSRV_DEVICE_MAX_CONFIGS 8
#define MVSRV_DEVICE_MAX_STRINGS 4

// Device information, from a device-information packet or a rule.
struct mvsrv_dev_info {
    uint32_t available;
    uint32_t id;
    uint16_t vid, pid, rev;
    uint8_t location[8];
    uint32_t holder;                // 0xFFFFFFFF: nobody holds it
    uint32_t flags;                 // bit 0: may be taken over; bit 1: password
    uint8_t subset;
    uint32_t extra_u32;             // the two fields after the subset, as sent
    uint8_t extra_u8;
    uint8_t n_classes;
    uint8_t nonce[20];
    uint8_t *classes;               // n_classes x {class, subclass, protocol}, owned
    char *serial;                   // owned
    char *name;                     // owned
};

struct mvsrv_string_desc {
    uint8_t index;
    uint16_t langid;
    uint16_t length;                // bytes of data held: the descriptor's bLength (2..256),
                                    // checked against the bytes received
    uint8_t data[256];              // the raw string descriptor, data[0] = bLength
};

// What one connect request was asked with: a password a front end gave
// (sent in place of the kept one, kept only once the server accepts it),
// and whether a connect command asked and on whose behalf
// (CONF_OWNER_ADMIN, or an ordinary user's uid).
struct mvsrv_device_request {
    char offered[256];
    uint32_t offered_set;
    uint32_t by_command;
    uint32_t requester;
};

// A front end waiting for the verdict on its connect request: its control
// connection (mvsrv_ui_session::serial; 0: nobody waits, as for the
// daemon's own requests) and the request's tag.
struct mvsrv_device_waiter {
    uint64_t session;
    uint32_t tag;
};

// Who asks for a device with a connect command: on whose behalf the rules
// change (CONF_OWNER_ADMIN or the uid), the user asking (their uid), and the
// front end waiting for the verdict.
struct mvsrv_device_asker {
    uint32_t owner;
    uint32_t user;
    mvsrv_device_waiter waiter;
};

// The users of requests that no uid names.
constexpr uint32_t MVSRV_DEVICE_USER_DAEMON = 0xFFFFFFFFu;  // the daemon's own
constexpr uint32_t MVSRV_DEVICE_USER_UNKNOWN = 0xFFFFFFFEu; // credentials unreadable
// Connect requests of one device that wait in the client while one is in
// flight (one per user), and front ends that may wait for the verdict of
// the one in flight (one per user).
constexpr size_t MVSRV_DEVICE_WAITING_MAX = 32;

// The requests of a device beside the one in flight (client/dev-connect.cpp).
struct mvsrv_connect_queue;

struct mvsrv_device {
    mvsrv_server *server;
    mvsrv_dev_info info;
    uint32_t prev_id;
    // The password the settings keep for the device, sent with its connect
    // requests: from the rule that applies to it, or given by a front end
    // and accepted by the server. password_owner is the owner of the rule
    // it came from (CONF_OWNER_ADMIN also for none); password_remembered is
    // set when that rule is a remembered one that names this very device.
    char password[256];
    uint32_t password_owner;
    uint32_t password_remembered;
    // What the request in flight was asked with, until it is answered.
    mvsrv_device_request sent;
    // Connect requests sent on the server's connection and not answered
    // yet: one at most, as the server keeps one answer per device and
    // connection (an answer is the last request's only while that one alone
    // waits).
    uint32_t asked;
    // Who waits for the verdict of the request in flight, and the requests
    // that wait for their turn; none while nothing waits.
    mvsrv_connect_queue *queue;
    uint32_t requested_port;
    uint32_t port, speed;           // virtual port (1-based, 0 = none) and speed code
    char script_user[256];
    char script_path[4096];
    uint32_t plugged;
    uint32_t busnum, devnum;
    event *addr_tmr;
    uint32_t suspended;
    // Descriptor cache, filled from the connect reply.
    uint8_t dev_desc[18];           // absent while dev_desc[0] == 0
    uint32_t n_configs;
    uint8_t *configs[MVSRV_DEVICE_MAX_CONFIGS];
    uint32_t config_len[MVSRV_DEVICE_MAX_CONFIGS];
    int32_t active_config;          // -1: none
    uint32_t n_strings;
    mvsrv_string_desc strings[MVSRV_DEVICE_MAX_STRINGS];
    uint8_t override_serial_index;  // 0: none
    uint32_t state;                 // MVSRV_DEVICE_*
    uint32_t error;                 // MVSRV_ERR_*
    uint32_t reset_allowed;
    uint32_t iso_caching_accepted;
    uint32_t owner_retry;           // a connect reply "already owner" was answered by a fresh request
    // Made at start for a remembered rule of rule_owner and not matched by
    // a device the server reports yet: it shows that the rule waits, and
    // gives its slot to a reported device when the table is full.
    uint32_t from_rule;
    uint32_t rule_owner;
};

// Decodes the body of a device-information packet (everything after its
// 8-byte header). 0, or 1 for a malformed body or no memory (then nothing
// stays allocated).
int mvsrv_dev_pkt2info(const uint8_t *payload, size_t length, mvsrv_dev_info *info);
void mvsrv_dev_info_deinit(mvsrv_dev_info *info);
// Frees what info holds and takes over fresh's allocations (fresh's pointers
// are cleared).
void mvsrv_dev_info_replace(mvsrv_dev_info *info, mvsrv_dev_info *fresh);

// 0 a new record, 2 an existing record of the same device now carries the
// information, 1 failure (table full, no memory). On 0 and 2 the record has
// taken over the information's allocations (info's pointers are cleared); on
// 1 the caller keeps them. A device the server offers (info->available)
// always gets a record: with the table full it takes the place of a record
// whose device is not there: a user's waiting record first (of the user
// with the most), then the administrator's, then one of a device gone.
int mvsrv_device_alloc(mvsrv_server *server, mvsrv_dev_info *info, uint32_t requested_port,
                       uint32_t *slot);
// A device without a serial is told apart by its place alone. `device`, a
// new record of a reported device without one, may be such a device
// plugged in again at another place: the records of the same ids and no
// serial whose device went and that no stored rule names by its place
// (they were wanted only by requests, or by rules that apply anywhere) go,
// their requests told that the device was plugged in again (notification
// 6). A waiting record made for a remembered rule stays.
void mvsrv_device_drop_moved(mvsrv_device *device);
void mvsrv_device_free(mvsrv_server *server, uint32_t device_id);
void mvsrv_device_freeall(mvsrv_server *server);
mvsrv_device *mvsrv_device_get(mvsrv_server *server, uint32_t device_id);
mvsrv_device *mvsrv_device_get_by_port(mvsrv_ctx *ctx, uint32_t port);
uint32_t mvsrv_device_get_status(const mvsrv_device *device);
// Sends the connect request `r` for the device now (nothing may be in
// flight for it): the front-end status of mvsrv_device_connect's steps.
uint32_t mvsrv_device_ask(mvsrv_device *device, const mvsrv_device_request &r);

// ---- connect requests and their verdicts (client/dev-connect.cpp) ----
// The daemon's own connect request, with the password the settings keep.
// While another request is in flight it joins that one when that one sends
// the kept password too, else it waits its turn.
uint32_t mvsrv_device_connect(mvsrv_device *device);
// A front end's connect command of asker.user, on behalf of asker.owner,
// with the password the user gave (nullptr: the kept one is sent). A
// connected device answers MQUI_STATUS_ALREADY, one that needs a password
// and has none MQUI_STATUS_AUTH_REQUIRED. With nothing in flight the
// request is sent (mvsrv_device_ask). While another is in flight a request
// without a password joins it when that one sends the kept password too
// and the device is being asked for; any other waits in the device's queue,
// taking the place of the user's older request waiting there (which is told
// MVSRV_ERR_REPLACED); both answer MQUI_STATUS_OK. When the request cannot
// wait (MVSRV_DEVICE_WAITING_MAX reached), *refused is the error of its
// verdict (MVSRV_ERR_TOO_MANY_WAITING), which the caller tells after its
// reply; else MVSRV_ERR_NONE. asker.waiter is told the verdict on the
// request (mvsrv_device_ui_verdict). What the server answers decides what
// is kept and remembered (mvsrv_device_connect_accepted).
uint32_t mvsrv_device_connect_for(mvsrv_device *device, const mvsrv_device_asker &asker, const char *offered,
                                  uint32_t *refused);
// The request in flight is answered (the device is in the state its answer
// left): everyone waiting for it is told {state, error}, then the waiting
// requests are served in order, each sent or, when the device cannot be
// asked for (connected now, occupied, gone...), told why: one that finds
// the device connected is told MVSRV_ERR_ALREADY (it was never sent, nor
// judged).
void mvsrv_device_requests_answered(mvsrv_device *device, uint32_t state, uint32_t error);
// The server's connection went with every request in flight: everyone
// waiting is told (MVSRV_DEVICE_WAITING, MVSRV_ERR_SERVER_DOWN) and the
// queue is emptied.
void mvsrv_device_requests_lost(mvsrv_device *device);
// The record goes: whoever waits is told it is gone; the queue is freed.
void mvsrv_device_requests_gone(mvsrv_device *device);
// The record goes, as its device was plugged in again at another place:
// the request in flight is no longer awaited, and everyone waiting is told
// that theirs was not judged (MVSRV_ERR_RENUMBERED); the queue is freed.
void mvsrv_device_requests_moved(mvsrv_device *device);
// The server numbered the device anew (old_id before): the request in
// flight is no longer awaited (its reply names old_id), so it ends, and
// everyone waiting, for it or in the queue, is told under old_id that it
// was not judged (MVSRV_ERR_RENUMBERED). A device being asked for waits
// again (MVSRV_DEVICE_WAITING), so that the next connect is sent.
void mvsrv_device_requests_renumbered(mvsrv_device *device, uint32_t old_id);
// A front end released the device: the daemon's own request waiting in the
// queue goes (the front ends' requests stay; each is served in its turn).
void mvsrv_device_requests_released(mvsrv_device *device);
// Releases the device; the rule removed from the running settings is one
// that `requester` may forget (mvsrv_device_remove_config).
uint32_t mvsrv_device_disconnect(mvsrv_server *server, uint32_t device_id,
                                 uint32_t requester = CONF_OWNER_ADMIN);
// Takes the device off its virtual port: the "unplug" script when "plug"
// ran, its cached requests ended, the port disabled, the address poll
// stopped.
void mvsrv_device_unplug(mvsrv_device *device);
// Clears the plugged flag and (re)arms the 0.5 s poll for the address the
// controller gave the device on its virtual port.
void mvsrv_device_reset_addr_tmr(mvsrv_device *device);
// Starts the device's script with "plug" (plug non-zero) or "unplug", the
// bus number, device number and virtual port; returns at once (nothing when
// the device has no script).
void dev_run_script(mvsrv_device *device, int plug);

// Auto-connect rules: the rule of the server's configuration entry that
// applies to the device (highest score above 0, the earlier on a tie), or
// none. The administrator's rules come first: an ordinary user's rule is
// chosen only when none of them applies.
mvsrv_conf_device *mvsrv_device_find_config(const mvsrv_device *device);
// The best of `rules` that applies to info, as mvsrv_device_find_config
// chooses it.
mvsrv_conf_device *mvsrv_device_best_rule(mvsrv_conf_device *rules, const mvsrv_dev_info *info);
// Removes the applying rule from the running configuration when it describes
// the device exactly and `requester` may forget it (the administrator any
// rule, an ordinary user only a rule of their own).
void mvsrv_device_remove_config(mvsrv_device *device, uint32_t requester = CONF_OWNER_ADMIN);
// A release of `requester` forgot the device's rules: the password the
// settings keep for the device goes with them when the requester may forget
// it (the administrator, or the user it came from), and the record keeps
// the password of the rule that applies then (none without one), so that
// the next connect without a password asks for one.
void mvsrv_device_forget_password(mvsrv_device *device, uint32_t requester);
uint32_t mvsrv_device_rule_score(const mvsrv_conf_device *rule);
bool mvsrv_device_rule_applies(const mvsrv_conf_device *rule, const mvsrv_dev_info *info);
bool mvsrv_device_rule_exact(const mvsrv_conf_device *rule, const mvsrv_dev_info *info);
// The password the rule keeps for the device (none: no password), noting
// where it came from.
void mvsrv_device_keep_password(mvsrv_device *device, const mvsrv_conf_device *rule);
// The password a request asked with `r` answers with: the offered one, or
// the kept one.
const char *mvsrv_device_answer_password(const mvsrv_device *device, const mvsrv_device_request &r);
// Stores the device's rule as a connect command of `owner` remembers it
// (db_connect_device), for an ordinary user only when no administrator's
// rule applies to the device (DB_REMEMBER_TAKEN otherwise). The stored
// rule then holds the owner's own password: the record's kept one when it
// is the owner's (or none is kept), else the one the owner's rule for the
// device held (none without one), never another user's; the running rule
// that names the device follows. A db_remember_device result.
int mvsrv_device_remember(mvsrv_device *device, uint32_t owner);
// The server accepted the device (connect reply 0). An offered password is
// kept; a connect command's device is remembered for its requester, an
// ordinary user's only when no administrator's rule applies to the device
// and no rule of another owner has its identity. Unless the answer is the
// sole request's in flight (sole), nothing is kept or remembered.
void mvsrv_device_connect_accepted(mvsrv_device *device, bool sole);
// The server checked the password sent and refused it (connect reply 4).
// An offered one is forgotten (it was never stored; the kept one stays).
// The kept one is forgotten, in the record and in the remembered rule that
// named this device and held it (running and stored), when the request was
// the administrator's or the daemon's own or came from that rule's owner;
// a rule read from a settings file or one that other devices share keeps
// its password. An ordinary user's refused request changes nothing else,
// nor does an answer that is not the sole request's in flight.
void mvsrv_device_password_refused(mvsrv_device *device, bool sole);
// Forgets what a request was asked with.
void mvsrv_device_request_clear(mvsrv_device_request *r);
// Pre-creates a waiting record for every rule of the server's configuration
// entry that a connect command remembered (not one from a text file), but
// for an ordinary user's rule whose device an administrator's rule covers.
void mvsrv_device_add_remembered(mvsrv_server *server);

// Requests to the server: PKT_DEVICE_FEATURES (when the server takes it) and
// PKT_DEVICE_CONNECT with the device-password answer; PKT_DEVICE_DISCONNECT.
// 0, or 1 when a write failed.
int mvsrv_net_send_device_connect(mvsrv_device *device);
int mvsrv_net_send_device_disconnect(mvsrv_device *device);
// Reads a successful connect reply's descriptor blob into the cache and
// enables a virtual port at the device's speed.
void recv_device_connect(mvsrv_device *device, const uint8_t *blob, size_t length);
// The virtual port to ask for (1-based), or 0 to let the controller choose.
uint32_t mvsrv_device_pick_port(const mvsrv_device *device, uint32_t speed);
// The lowest string index 1..255 that the cached descriptors do not use
// (manufacturer, product, serial, every configuration's and every
// interface's first setting's string), as the server picks it for an
// override serial; 0 when none is free or nothing is cached.
uint8_t mvsrv_device_free_string_index(const mvsrv_device *device);

// Packets of the data phase that concern device records; `pkt` is the whole
// packet (header included) and `size` its size, already checked against the
// type's minimum by the dispatcher. 0, or an error code that ends the
// connection.
int recv_device_info(mvsrv_server *server, mvsrv_dev_info *info);
int recv_device_connect_reply(mvsrv_server *server, const uint8_t *pkt, size_t size);
int recv_device_disconnect(mvsrv_server *server, const uint8_t *pkt, size_t size);
int recv_device_features(mvsrv_server *server, const uint8_t *pkt, size_t size);
