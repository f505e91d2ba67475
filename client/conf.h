// The client daemon's settings record (`mvsrv_conf`) and its text form, the
// line-oriented configuration file (import with conf_update, export with
// conf_save).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ctlproto/mqui-defs.h"

struct log_ctx;

#define CONF_PATH_SIZE 4096
#define CONF_TEXT_SIZE 256
#define CONF_MAX_CLASSES 256
#define CONF_DEFAULT_SERVER_PORT 33000
#define CONF_DEFAULT_CALLBACK_PORT 33001
// Server entries of a record at most: one for each server id.
#define CONF_MAX_SERVERS MQUI_SERVER_IDS

enum conf_log_type {
    CONF_LOG_UNSET = 0,
    CONF_LOG_SYSLOG = 1,
    CONF_LOG_FILE = 2,
};

enum conf_confirm_type {
    CONF_CONFIRM_NONE = 0,
    CONF_CONFIRM_UI = 1,
    CONF_CONFIRM_SCRIPT = 2,
};

enum conf_server_type {
    CONF_SERVER_UNSET = 0,
    CONF_SERVER_AUTO = 1,
    CONF_SERVER_MANUAL = 2,
    CONF_SERVER_CALLBACK = 3,
};

enum conf_ssl {
    CONF_SSL_DEFAULT = 0,
    CONF_SSL_NO = 1,
    CONF_SSL_REQUIRE = 2,
};

enum conf_device_type {
    CONF_DEVICE_UNSET = 0,
    CONF_DEVICE_AUTO = 1,
    CONF_DEVICE_MANUAL = 2,
};

#define CONF_DEVICE_F_TEXT 0x1u
#define CONF_DEVICE_F_REMEMBERED 0x2u
#define CONF_ID_ANY 0xFFFFu
// The owner of the administrator's rules (see mvsrv_conf_device::owner).
#define CONF_OWNER_ADMIN 0u

struct mvsrv_conf_class {
    uint8_t cls;
    uint8_t subcls;
    uint8_t proto;
};

// One device rule of a configured server. Its texts and class table take
// the room of what they hold (a settings file at its size bound holds tens
// of thousands of rules); their lengths stay bounded as in the file and the
// database: CONF_TEXT_SIZE - 1 bytes for serial, password, name and
// s_owner, CONF_PATH_SIZE - 1 for s_path, 255 classes. Made with new,
// freed with delete (conf_free, db_free_rules); the password is wiped then.
struct mvsrv_conf_device {
    mvsrv_conf_device *next = nullptr;
    uint32_t type = 0;
    uint16_t vid = 0, pid = 0, rev = 0; // CONF_ID_ANY = any
    std::string serial;          // empty = any
    uint8_t location[8] = {};    // bus, then up to seven ports; all zero = any
    uint32_t flags = 0;
    std::string password;
    std::string name;
    uint8_t n_cls = 0;           // the entries of cls
    std::vector<mvsrv_conf_class> cls;
    uint8_t port = 0;            // virtual port 1..31, 0 = any
    std::string s_owner;
    std::string s_path;
    // Whose rule it is: CONF_OWNER_ADMIN for the administrator's (read from
    // a settings file, or remembered by a command of root or of the control
    // group), else the uid of the ordinary user whose connect command
    // remembered it. Only that user's commands change or forget it, and it
    // never outranks an administrator's rule.
    uint32_t owner = 0;

    ~mvsrv_conf_device();
    // The class table set to n entries (zero when new).
    void set_classes(unsigned n);
};

// Sets a rule's text to value (null: empty) cut to size - 1 bytes, as a
// field of `size` bytes would hold it.
void conf_set_text(std::string *text, const char *value, size_t size);
// Overwrites a text's bytes, its spare room included, and empties it.
void conf_wipe_text(std::string &text);

// One configured server.
struct mvsrv_conf_server {
    mvsrv_conf_server *next;
    uint32_t type;
    char host[CONF_TEXT_SIZE];   // "0.0.0.0" = any host (callback entries)
    uint16_t port;
    char password[CONF_TEXT_SIZE];
    uint32_t ssl;
    mvsrv_conf_device *devices;
    uint32_t server_id;
};

// All lasting settings of the client daemon.
struct mvsrv_conf {
    int32_t log_level;           // -1 = not set
    uint32_t log_type;
    char log_file[CONF_PATH_SIZE];
    uint32_t ssl_require;
    char ssl_cert[CONF_PATH_SIZE];
    char ssl_key[CONF_PATH_SIZE];
    char ssl_trusted[CONF_PATH_SIZE];
    uint32_t ssl_check_cn;
    uint32_t cb_ip;              // first octet in the most significant byte; 0 = any
    uint16_t cb_port;            // 0 = callback listener off
    char cb_passwd[CONF_TEXT_SIZE];
    uint32_t cb_confirm_type;
    char cb_path[CONF_PATH_SIZE];
    mvsrv_conf_server *servers;
    // Group whose members may change the stored settings through the
    // control socket as root may (empty: root only).
    char ui_group[CONF_TEXT_SIZE];
};

// Parser error codes; conf_error_text gives their texts.
enum conf_error {
    CONF_ERR_NONE = 0,
    CONF_ERR_NOMEM = 1,
    CONF_ERR_PARSE = 2,
    CONF_ERR_UNKNOWN_SECTION = 3,
    CONF_ERR_REPEATED_SECTION = 4,
    CONF_ERR_UNKNOWN_DEFINITION = 5,
    CONF_ERR_REPEATED_DEFINITION = 6,
    CONF_ERR_EMPTY_VALUE = 7,
    CONF_ERR_WRONG_VALUE = 8,
    CONF_ERR_TOO_LONG = 9,
    CONF_ERR_KEY_WITHOUT_CERT = 10,
    CONF_ERR_CERT_WITHOUT_KEY = 11,
    CONF_ERR_DEVICE_WITHOUT_SERVER = 12,
    CONF_ERR_REPEATED_SERVER = 13,
    CONF_ERR_TOO_MANY_SERVERS = 14,
};

// ---- the record ----
mvsrv_conf *conf_alloc();
void conf_clear(mvsrv_conf *conf);
void conf_free(mvsrv_conf *conf);

// ---- the configuration file ----
// 0; 2 (ENOENT) when the file does not exist; another positive errno when it
// cannot be opened; -1 when it is not a regular file, cannot be read to its
// end, is too large, holds a NUL byte or has an error. A file without a
// setting line (empty, or comments and blank lines only) is a record without
// settings. On a failure *reason (when given) says why, in words for the
// user (raw: whoever shows it escapes it).
int conf_update(const char *path, mvsrv_conf *conf, std::string *reason = nullptr);

// What an export made of a record: why it failed, and each server entry or
// device rule it left out because the file cannot carry one of its values,
// named with the reason (raw texts, as for conf_update).
struct conf_save_report {
    std::string reason;
    std::vector<std::string> left_out;
};
// Writes every server entry and device rule the file can carry and leaves
// the others out (a server entry with its rules); a server password or the
// callback password the file cannot carry is named among them too (the
// server's line is written without its password, the callback line is left
// out). 0; the negative errno when
// the file cannot be created; -1 when a log, TLS, callback or control group
// value cannot be written in the file's syntax, memory runs out or a write
// fails.
int conf_save(const char *path, const mvsrv_conf *conf, conf_save_report *report = nullptr);
// Parses a whole NUL-terminated text into conf (which must be clear); 0 or
// -1 (*reason, when given: the line and its error).
int conf_parse(const char *text, mvsrv_conf *conf, log_ctx *log, std::string *reason = nullptr);
const char *conf_error_text(int code);

// A text value the file can carry and read back unchanged: no white space,
// no control character, no ";" or "#" (they start a comment). With
// no_colon, no ":" either (host names and script users end at one).
bool conf_value_ok(const char *value, bool no_colon);
// What in the value the file cannot carry ("a blank", ...); none when
// conf_value_ok.
const char *conf_value_flaw(const char *value, bool no_colon);

// Whether the process runs detached (1, the default) or in the foreground
// (0, option -D): messages of the import and export reach standard error
// only in the foreground.
extern int daemonize;
