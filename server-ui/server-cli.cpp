// server-cli: runs one command against the server daemon and exits. Tables
// and device information go to standard output, every other message to
// standard error. The exit status is 0 only when the command succeeded.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <string>

#include <event2/event.h>

#include "server-ui/cli-print.h"
#include "server-ui/mvui-list.h"
#include "server-ui/mvui.h"

namespace {

// Commands chosen by parse_command_line. CMD_NONE is the zero value the global state starts with,
// and send_first_request sends nothing for it.
enum cli_command {
    CMD_NONE,
    CMD_LIST,
    CMD_SHARE,
    CMD_UNSHARE,
    CMD_INFO,
    CMD_WAIT,
    CMD_IMPORT,
    CMD_EXPORT,
    CMD_CALLBACK_ADD,
    CMD_CALLBACK_DEL,
    CMD_CALLBACK_LIST,
};

// Port that callback add uses when its operand has no ":port".
constexpr uint16_t DEFAULT_CALLBACK_PORT = 33001;

// Shared by the parser, the event callbacks and main through the single global below. Parsing
// fills the request fields, and the callbacks fill the lists and the outcome.
struct mvcmd_state {
    event_base *base;
    // Set only by finish. Once set, main's loop stops after the current pass and on_event ignores
    // later events.
    uint32_t done;
    mvui_handle *handle;
    cli_command command;
    mvui_devlist devices;
    mvui_cbclist callbacks;
    // Number of entries whose final reply (state) has arrived. It is compared with the list's
    // count to know when the table is complete.
    uint32_t answers;
    uint32_t id;
    // MVUI_ALL_INTERFACES unless a share operand named one.
    uint8_t interface;
    char password[256];
    char path[4096];
    char host[256];
    uint16_t port;
    int status;        // exit status; 0 once the command succeeded
    bool subscribed;   // wait: notifications are on
};

// Static storage, so it starts zeroed: done is 0, command is CMD_NONE and password is empty, which
// the share and callback-add requests take as no password.
mvcmd_state mvcmd;

void usage(const char *prog)
{
    std::fprintf(stderr, "USAGE: %s <command> [options]\n\n", prog);
    std::fprintf(stderr, "Commands:\n");
    std::fprintf(stderr, "  help - show this help\n");
    std::fprintf(stderr, "  list - list available USB devices\n");
    std::fprintf(stderr, "  share <id>[:interface]%s - share the device by its ID\n%s%s", " [password]",
                 "                                      and protect connection to device\n",
                 "                                      by password\n");
    std::fprintf(stderr, "  unshare <id> - unshare the device by its ID\n");
    std::fprintf(stderr, "  callback add <address|name>[:port] [password] - initiate a callback \n"
                         "                                                  connection to the client\n");
    std::fprintf(stderr, "  callback list - list callback connections\n");
    std::fprintf(stderr, "  callback del <address|name> - remove the callback connection\n");
    std::fprintf(stderr, "  wait - wait for change of device list or device state\n");
    std::fprintf(stderr, "  info <id> - show device information by its ID\n");
    std::fprintf(stderr, "  import <file> - import settings from configuration file\n");
    std::fprintf(stderr, "  export <file> - export settings to configuration file\n");
}

// Hexadecimal number of at most `max`, with nothing after it.
bool parse_hex(const char *s, unsigned long max, unsigned long *out)
{
    // Requiring a hex digit first stops strtoul from skipping spaces or taking a sign; base 16
    // still accepts a leading "0x". errno is cleared because strtoul sets ERANGE only on overflow.
    // For example, "1f" gives 31, while "1g" fails because end stops at 'g'.
    if (!*s || !std::isxdigit(static_cast<unsigned char>(*s)))
        return false;
    errno = 0;
    char *end;
    const unsigned long v = std::strtoul(s, &end, 16);
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

// id[:interface], both hexadecimal; the id is not 0.
bool parse_device(const char *operand, uint32_t *id, uint8_t *interface)
{
    // Copies the id part into a terminated buffer of at most 31 characters. For example, "1a:2"
    // gives id 0x1a and interface 2, while "1a" gives all interfaces. An id of 0 or an interface
    // above 0xFF is rejected.
    char text[32];
    const char *colon = std::strchr(operand, ':');
    const size_t n = colon ? size_t(colon - operand) : std::strlen(operand);
    if (n >= sizeof text)
        return false;
    std::memcpy(text, operand, n);
    text[n] = '\0';
    unsigned long v;
    if (!parse_hex(text, 0xFFFFFFFFul, &v) || v == 0)
        return false;
    *id = uint32_t(v);
    *interface = MVUI_ALL_INTERFACES;
    if (colon) {
        if (!parse_hex(colon + 1, 0xFF, &v))
            return false;
        *interface = uint8_t(v);
    }
    return true;
}

// Copies a password operand and wipes it from the process's arguments.
bool take_password(char *arg)
{
    const size_t n = std::strlen(arg);
    const bool ok = n < sizeof mvcmd.password;
    if (ok)
        std::memcpy(mvcmd.password, arg, n + 1);
    // The operand is zeroed even when it is too long, so a rejected password is wiped as well.
    std::memset(arg, 0, n);
    if (!ok)
        std::fprintf(stderr, "password is too long\n");
    return ok;
}

bool parse_path(const char *operand)
{
    // An absolute path is kept as is; a relative one is joined to the working directory. Both must
    // fit, with the terminator, in 4096 bytes.
    if (operand[0] == '/') {
        if (std::strlen(operand) + 1 > sizeof mvcmd.path) {
            std::fprintf(stderr, "file path '%s' is too long\n", operand);
            return false;
        }
        std::strcpy(mvcmd.path, operand);
        return true;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
        const int err = errno;
        if (err == ERANGE) {
            std::fprintf(stderr, "file path '%s' is too long\n", operand);
        } else {
            std::fprintf(stderr, "unable to resolve file path: %i, %s\n", -err, operand);
        }
        return false;
    }
    // The 2 covers the joining '/' and the terminator. For example, cwd "/home" (5) and "a.conf"
    // (6) give "/home/a.conf", which needs 13 bytes.
    if (std::strlen(cwd) + std::strlen(operand) + 2 > sizeof mvcmd.path) {
        std::fprintf(stderr, "file path '%s' is too long\n", operand);
        return false;
    }
    const size_t n = std::strlen(cwd);
    std::memcpy(mvcmd.path, cwd, n);
    mvcmd.path[n] = '/';
    std::strcpy(mvcmd.path + n + 1, operand);
    return true;
}

// address|name[:port] for callback add.
bool parse_host_port(const char *operand)
{
    const char *colon = std::strchr(operand, ':');
    const size_t n = colon ? size_t(colon - operand) : std::strlen(operand);
    // The host may be up to 255 characters; the part after the first colon is the port.
    if (n >= sizeof mvcmd.host) {
        std::fprintf(stderr, "hostname is too long\n");
        return false;
    }
    std::memcpy(mvcmd.host, operand, n);
    mvcmd.host[n] = '\0';
    mvcmd.port = DEFAULT_CALLBACK_PORT;
    if (colon) {
        const char *p = colon + 1;
        unsigned long v = 0;
        // The port must be non-empty, decimal only and at most 65535. Because the limit is checked
        // after every digit, v stays small. For example, "h:33002" gives 33002, while "h:" and
        // "h:70000" are rejected.
        bool ok = *p != '\0';
        for (; ok && *p; p++) {
            ok = *p >= '0' && *p <= '9';
            v = v * 10 + unsigned(*p - '0');
            ok = ok && v <= 65535;
        }
        if (!ok) {
            std::fprintf(stderr, "TCP port value is invalid\n");
            return false;
        }
        mvcmd.port = uint16_t(v);
    }
    return true;
}

// Operands of a command: at least `min`, at most `max` after the command's
// own `words`; otherwise says which is missing or extra (one line).
bool operands(int argc, char **argv, int words, int min, int max)
{
    // Counts operands after the command words. For example, "callback add h pw x" has argc 6 and
    // words 2, so n is 3; with max 2 the extra operand reported is argv[5], "x".
    const int n = argc - 1 - words;
    std::string name = argv[1];
    for (int i = 2; i <= words; i++)
        name += std::string(" ") + argv[i];
    if (n < min) {
        std::fprintf(stderr, "missing operand for '%s' (see '%s help')\n", name.c_str(), argv[0]);
        return false;
    }
    if (n > max) {
        std::fprintf(stderr, "extra operand '%s' for '%s'\n", argv[1 + words + max], name.c_str());
        return false;
    }
    return true;
}

// 0: parsed; otherwise the exit status.
int parse_command_line(int argc, char **argv)
{
    const char *prog = argv[0];
    // Both helpers return exit status 1, so each branch can return them directly.
    auto bad_usage = [&] {
        usage(prog);
        return 1;
    };
    auto unknown = [&](const std::string &what) {
        std::fprintf(stderr, "unknown command '%s' (see '%s help')\n", what.c_str(), prog);
        return 1;
    };
    auto is = [](const char *a, const char *b) { return std::strcmp(a, b) == 0; };
    if (argc < 2 || is(argv[1], "help"))
        return bad_usage();
    const char *cmd = argv[1];
    // Set before parsing, so every command except share keeps all interfaces.
    mvcmd.interface = MVUI_ALL_INTERFACES;
    const bool known = is(cmd, "list") || is(cmd, "wait") || is(cmd, "share") || is(cmd, "unshare") ||
                       is(cmd, "info") || is(cmd, "import") || is(cmd, "export") || is(cmd, "callback");
    if (!known)
        return unknown(cmd);
    if (is(cmd, "callback")) {
        if (argc < 3)
            return operands(argc, argv, 1, 1, 1) ? 0 : 1;
        if (!is(argv[2], "add") && !is(argv[2], "del") && !is(argv[2], "list"))
            return unknown(std::string("callback ") + argv[2]);
        const bool add = is(argv[2], "add"), list = is(argv[2], "list");
        // add takes a host and an optional password (1 or 2 operands), del takes exactly a host,
        // and list takes none.
        if (!operands(argc, argv, 2, list ? 0 : 1, list ? 0 : add ? 2 : 1))
            return 1;
    } else {
        const bool none = is(cmd, "list") || is(cmd, "wait");
        const int max = none ? 0 : is(cmd, "share") ? 2 : 1;
        if (!operands(argc, argv, 1, none ? 0 : 1, max))
            return 1;
    }
    if (is(cmd, "list") && argc == 2) {
        mvcmd.command = CMD_LIST;
    } else if (is(cmd, "wait") && argc == 2) {
        mvcmd.command = CMD_WAIT;
    } else if ((is(cmd, "share") && (argc == 3 || argc == 4)) ||
               (is(cmd, "unshare") && argc == 3) || (is(cmd, "info") && argc == 3)) {
        mvcmd.command = is(cmd, "share") ? CMD_SHARE : is(cmd, "unshare") ? CMD_UNSHARE : CMD_INFO;
        // Wipe a password before anything can fail.
        if (mvcmd.command == CMD_SHARE && argc == 4 && !take_password(argv[3]))
            return 1;
        uint8_t interface;
        // info accepts no interface part, even a valid one, and only share keeps the parsed
        // interface.
        if (!parse_device(argv[2], &mvcmd.id, &interface) ||
            (mvcmd.command == CMD_INFO && std::strchr(argv[2], ':'))) {
            std::fprintf(stderr, "invalid id: %s\n", argv[2]);
            return 1;
        }
        if (mvcmd.command == CMD_SHARE)
            mvcmd.interface = interface;
    } else if ((is(cmd, "import") || is(cmd, "export")) && argc == 3) {
        mvcmd.command = is(cmd, "import") ? CMD_IMPORT : CMD_EXPORT;
        if (!parse_path(argv[2]))
            return 1;
    } else if (is(cmd, "callback") && argc >= 3) {
        const char *sub = argv[2];
        if (is(sub, "add") && (argc == 4 || argc == 5)) {
            mvcmd.command = CMD_CALLBACK_ADD;
            if (argc == 5 && !take_password(argv[4]))
                return 1;
            if (!parse_host_port(argv[3]))
                return 1;
        } else if (is(sub, "del") && argc == 4) {
            // The daemon looks the connection up by host alone through mvui_get_callback_id, so a
            // port is refused.
            if (std::strchr(argv[3], ':')) {
                std::fprintf(stderr, "callback del takes a host without a port: %s\n", argv[3]);
                return 1;
            }
            if (std::strlen(argv[3]) >= sizeof mvcmd.host) {
                std::fprintf(stderr, "host is too long\n");
                return 1;
            }
            std::strcpy(mvcmd.host, argv[3]);
            mvcmd.command = CMD_CALLBACK_DEL;
        } else if (is(sub, "list") && argc == 3) {
            mvcmd.command = CMD_CALLBACK_LIST;
        } else {
            return bad_usage();
        }
    } else {
        return bad_usage();
    }
    return 0;
}

// Records the exit status and ends the run: main's loop exits after this pass.
void finish(int status)
{
    mvcmd.status = status;
    mvcmd.done = 1;
}

// A library call that failed: its code, and the run is over.
bool call_failed(int rc)
{
    // On failure it prints the code and finishes with 1. Returning true lets callers stop their
    // request chain at once.
    if (rc == MVUI_RC_OK)
        return false;
    std::fprintf(stderr, "error: %d\n", rc);
    finish(1);
    return true;
}

// Called once, when the daemon's hello is accepted. Each command sends only its first request
// here; on_ok sends any follow-up.
void send_first_request()
{
    int rc = MVUI_RC_OK;
    switch (mvcmd.command) {
    case CMD_LIST:
        rc = mvui_list(mvcmd.handle);
        break;
    case CMD_SHARE:
        rc = mvui_share(mvcmd.handle, mvcmd.id, mvcmd.interface, mvcmd.password);
        break;
    case CMD_UNSHARE:
        rc = mvui_unshare(mvcmd.handle, mvcmd.id);
        break;
    case CMD_INFO:
        // The device is added to the list first so that the devinfo reply's set_device_info finds
        // its entry.
        rc = mvui_devlist_add_device(&mvcmd.devices, mvcmd.id);
        if (rc == MVUI_RC_OK)
            rc = mvui_devinfo(mvcmd.handle, mvcmd.id);
        break;
    case CMD_WAIT:
        rc = mvui_set_notification(mvcmd.handle, 1);
        break;
    case CMD_IMPORT:
        rc = mvui_import_config(mvcmd.handle, mvcmd.path);
        break;
    case CMD_EXPORT:
        rc = mvui_export_config(mvcmd.handle, mvcmd.path);
        break;
    case CMD_CALLBACK_ADD:
        rc = mvui_add_callback(mvcmd.handle, mvcmd.host, mvcmd.port, mvcmd.password);
        break;
    case CMD_CALLBACK_DEL:
        // Deletion starts by resolving the host to an id; on_ok removes by that id.
        rc = mvui_get_callback_id(mvcmd.handle, mvcmd.host);
        break;
    case CMD_CALLBACK_LIST:
        rc = mvui_list_callback(mvcmd.handle);
        break;
    case CMD_NONE:
        break;
    }
    call_failed(rc);
}

void check_devices_complete()
{
    // A list of 0 ids prints an empty table at once. With 3 ids where one device vanishes,
    // on_response removes it, count drops to 2, and the table prints after the other two state
    // replies.
    if (mvcmd.answers == mvcmd.devices.count) {
        cli_print_device_table(stdout, &mvcmd.devices);
        finish(0);
    }
}

void check_callbacks_complete()
{
    if (mvcmd.answers == mvcmd.callbacks.count) {
        cli_print_callback_table(stdout, &mvcmd.callbacks);
        finish(0);
    }
}

// Each new id starts a chain: devinfo is sent, its reply fills the info and sends devstate, and
// the devstate reply fills the state and counts as one answer. Replies of other commands are
// ignored without a completion check.
void on_list_reply(const mvui_response *r)
{
    switch (r->command) {
    case MVUI_CMD_LIST:
        for (uint32_t i = 0; i < r->id; i++) {
            const int rc = mvui_devlist_add_device(&mvcmd.devices, r->ids[i]);
            // A repeated id is listed once.
            if (rc == MVUI_RC_EXISTS)
                continue;
            if (call_failed(rc) || call_failed(mvui_devinfo(mvcmd.handle, r->ids[i])))
                return;
        }
        break;
    case MVUI_CMD_DEVINFO:
        if (call_failed(mvui_devlist_set_device_info(&mvcmd.devices, r->id, r->devinfo)) ||
            call_failed(mvui_devstate(mvcmd.handle, r->id)))
            return;
        break;
    case MVUI_CMD_DEVSTATE:
        if (call_failed(mvui_devlist_set_device_state(&mvcmd.devices, r->id, r->state, r->interface, r->ipv4)))
            return;
        mvcmd.answers++;
        break;
    default:
        return;
    }
    check_devices_complete();
}

// Same chain for callback connections: list, then prop per id, then state per id, which counts as
// one answer.
void on_callback_list_reply(const mvui_response *r)
{
    switch (r->command) {
    case MVUI_CMD_LIST_CALLBACK:
        for (uint32_t i = 0; i < r->id; i++) {
            const int rc = mvui_cbclist_add_cbc(&mvcmd.callbacks, r->ids[i]);
            if (rc == MVUI_RC_EXISTS)
                continue;
            if (call_failed(rc) || call_failed(mvui_get_callback_prop(mvcmd.handle, r->ids[i])))
                return;
        }
        break;
    case MVUI_CMD_GET_CALLBACK_PROP:
        if (call_failed(mvui_cbclist_set_cbc_prop(&mvcmd.callbacks, r->id, r->cbc)) ||
            call_failed(mvui_get_callback_state(mvcmd.handle, r->id)))
            return;
        break;
    case MVUI_CMD_GET_CALLBACK_STATE:
        if (call_failed(mvui_cbclist_set_cbc_state(&mvcmd.callbacks, r->id, r->connected)))
            return;
        mvcmd.answers++;
        break;
    default:
        return;
    }
    check_callbacks_complete();
}

// The daemon refused to share one interface: says why, with the numbers of
// the device's interfaces (from its information; the first entry is the
// device itself).
void explain_interface_refusal(const mvui_device_info *d)
{
    std::string numbers;
    bool has = false;
    // Entries after the first are alternate settings, so a number can repeat; only its first
    // occurrence is listed. For example, numbers 0, 0, 1 give "0x00, 0x01". A null d leaves the
    // list as "none".
    for (unsigned i = 1; d && i < d->entry_count; i++) {
        const uint8_t n = d->entries[i].number;
        bool seen = false;
        for (unsigned k = 1; k < i && !seen; k++)
            seen = d->entries[k].number == n;
        if (seen)
            continue;
        has = has || n == mvcmd.interface;
        char text[8];
        // ", 0x" plus two hex digits is six characters, so the 8-byte buffer always fits.
        std::snprintf(text, sizeof text, "%s0x%02x", numbers.empty() ? "" : ", ", unsigned(n));
        numbers += text;
    }
    if (numbers.empty())
        numbers = "none";
    // An out-of-range number is reported first, then a number the device lacks; otherwise the
    // refusal has no known cause.
    if (mvcmd.interface >= MVUI_INTERFACE_LIMIT)
        std::fprintf(stderr, "interface 0x%02x cannot be shared: interface numbers go up to 0x%02x "
                             "(the device's interfaces: %s)\n",
                     unsigned(mvcmd.interface), unsigned(MVUI_INTERFACE_LIMIT - 1), numbers.c_str());
    else if (!has)
        std::fprintf(stderr, "device %04x has no interface 0x%02x (its interfaces: %s)\n", unsigned(mvcmd.id),
                     unsigned(mvcmd.interface), numbers.c_str());
    else
        std::fprintf(stderr, "failed\n");
    finish(1);
}

void on_ok(const mvui_response *r)
{
    switch (mvcmd.command) {
    case CMD_LIST:
        on_list_reply(r);
        break;
    case CMD_SHARE:
        // For share, a devinfo reply arrives only after on_response asked for it following a
        // refused interface.
        if (r->command == MVUI_CMD_DEVINFO) {
            explain_interface_refusal(r->devinfo);
            break;
        }
        std::fprintf(stderr, "device shared successfully\n");
        finish(0);
        break;
    case CMD_UNSHARE:
        std::fprintf(stderr, "device unshared successfully\n");
        finish(0);
        break;
    case CMD_IMPORT:
        std::fprintf(stderr, "settings imported successfully\n");
        finish(0);
        break;
    case CMD_EXPORT:
        std::fprintf(stderr, "settings exported successfully\n");
        finish(0);
        break;
    case CMD_CALLBACK_ADD:
        std::fprintf(stderr, "callback connection added successfully\n");
        finish(0);
        break;
    case CMD_INFO:
        // info takes two steps: the devinfo reply stores the info and asks for the state, and the
        // state reply prints the complete entry.
        if (r->command == MVUI_CMD_DEVINFO) {
            if (!call_failed(mvui_devlist_set_device_info(&mvcmd.devices, r->id, r->devinfo)))
                call_failed(mvui_devstate(mvcmd.handle, r->id));
        } else if (r->command == MVUI_CMD_DEVSTATE) {
            if (call_failed(mvui_devlist_set_device_state(&mvcmd.devices, r->id, r->state, r->interface,
                                                          r->ipv4)))
                return;
            cli_print_device_info(stdout, mvui_devlist_get_device(&mvcmd.devices, r->id));
            finish(0);
        }
        break;
    case CMD_CALLBACK_DEL:
        if (r->command == MVUI_CMD_GET_CALLBACK_ID) {
            // The id is kept in the list; an id already there counts as success before the remove
            // request goes out.
            const int rc = mvui_cbclist_add_cbc(&mvcmd.callbacks, r->id);
            if (!call_failed(rc == MVUI_RC_EXISTS ? MVUI_RC_OK : rc))
                call_failed(mvui_remove_callback(mvcmd.handle, r->id));
        } else if (r->command == MVUI_CMD_REMOVE_CALLBACK) {
            std::fprintf(stderr, "callback connection removed successfully\n");
            finish(0);
        }
        break;
    case CMD_CALLBACK_LIST:
        on_callback_list_reply(r);
        break;
    case CMD_WAIT:
        // Subscribing does not finish the run: wait prints notifications until the daemon closes
        // or the connection fails.
        mvcmd.subscribed = true;
        break;
    case CMD_NONE:
        break;
    }
}

void on_response(const mvui_response *r)
{
    switch (r->status) {
    case MVUI_STATUS_OK:
        on_ok(r);
        return;
    case MVUI_STATUS_FAILED:
        // A refused interface: the device's information tells why.
        if (mvcmd.command == CMD_SHARE && r->command == MVUI_CMD_SHARE &&
            mvcmd.interface != MVUI_ALL_INTERFACES) {
            call_failed(mvui_devinfo(mvcmd.handle, mvcmd.id));
            return;
        }
        // Why first: the file's own lines, as mvtessard -V prints them, or
        // what kept the file from being read or written.
        if ((mvcmd.command == CMD_IMPORT || mvcmd.command == CMD_EXPORT) && r->diagnostics_size)
            std::fwrite(r->diagnostics, 1, r->diagnostics_size, stderr);
        std::fprintf(stderr, mvcmd.command == CMD_IMPORT ? "failed to parse configuration file\n" : "failed\n");
        finish(1);
        return;
    case MVUI_STATUS_NOT_FOUND:
        // A device or callback connection that went away while its list was
        // gathered is left out of the table.
        if (mvcmd.command == CMD_LIST &&
            (r->command == MVUI_CMD_DEVINFO || r->command == MVUI_CMD_DEVSTATE)) {
            mvui_devlist_remove_device(&mvcmd.devices, r->id);
            check_devices_complete();
            return;
        }
        if (mvcmd.command == CMD_CALLBACK_LIST &&
            (r->command == MVUI_CMD_GET_CALLBACK_PROP || r->command == MVUI_CMD_GET_CALLBACK_STATE)) {
            mvui_cbclist_remove_cbc(&mvcmd.callbacks, r->id);
            check_callbacks_complete();
            return;
        }
        // Any other not-found answer ends the command with a message that depends on the command.
        if (mvcmd.command == CMD_CALLBACK_DEL)
            std::fprintf(stderr, "callback connection was not found\n");
        else if (mvcmd.command == CMD_IMPORT || mvcmd.command == CMD_EXPORT)
            std::fprintf(stderr, "file was not found\n");
        else
            std::fprintf(stderr, "device was not found\n");
        finish(1);
        return;
    case MVUI_STATUS_EXISTS:
        // Only callback add expects this status; for other commands it falls through to the
        // communication error below.
        if (mvcmd.command == CMD_CALLBACK_ADD) {
            std::fprintf(stderr, "callback connection already exists\n");
            finish(1);
            return;
        }
        break;
    case MVUI_STATUS_FORBIDDEN:
        // An administrator whose own rights do not reach the file.
        if ((mvcmd.command == CMD_IMPORT || mvcmd.command == CMD_EXPORT) && r->file_forbidden) {
            std::fprintf(stderr, "unable to %s %s: permission denied\n",
                         mvcmd.command == CMD_IMPORT ? "import" : "export", mvcmd.path);
            finish(1);
            return;
        }
        if (mvcmd.command == CMD_IMPORT) {
            std::fprintf(stderr, "no permission to import configuration file\n");
            finish(1);
            return;
        }
        std::fprintf(stderr, "permission denied\n");
        finish(1);
        return;
    default:
        break;
    }
    // Reached for unexpected statuses, including EXISTS outside callback add.
    std::fprintf(stderr, "communication error, status %hhu\n", r->status);
    finish(1);
}

// record is cast according to the event, matching the header's event list; other events carry no
// record.
void on_event(mvui_handle *, int event, const void *record, void *)
{
    // The outcome is settled: the end of the connection or a late frame
    // handled in the same pass of the loop changes nothing.
    if (mvcmd.done)
        return;
    switch (event) {
    case MVUI_EV_CONNECTED:
        send_first_request();
        break;
    case MVUI_EV_CLOSED:
        // The daemon went away: wait has done its job once it was
        // subscribed; any other command is left unanswered.
        if (mvcmd.command == CMD_WAIT && mvcmd.subscribed) {
            finish(0);
        } else {
            std::fprintf(stderr, "communication error: the server daemon closed the connection without an answer\n");
            finish(1);
        }
        break;
    case MVUI_EV_ERROR:
        std::fprintf(stderr, "communication error: the connection to the server daemon failed\n");
        finish(1);
        break;
    case MVUI_EV_RESPONSE:
        on_response(static_cast<const mvui_response *>(record));
        break;
    case MVUI_EV_NOTIFICATION:
        // Notifications go to standard error, and the run continues.
        cli_print_notification(stderr, static_cast<const mvui_notification *>(record));
        break;
    default:
        break;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const int parsed = parse_command_line(argc, argv);
    if (parsed != 0)
        return parsed;
    // Starts as failure, so leaving the loop through an error or without an answer exits with 1.
    mvcmd.status = 1;
    mvcmd.base = event_base_new();
    mvcmd.handle = mvcmd.base ? mvui_alloc(mvcmd.base, on_event, nullptr) : nullptr;
    if (!mvcmd.handle) {
        // errno is read before any fprintf can change it. A failed event_base_new is reported as
        // out of memory.
        const int err = errno;
        if (!mvcmd.base || err == ENOMEM)
            std::fprintf(stderr, "cannot start: out of memory\n");
        else if (err == ECONNREFUSED || err == ENOENT)
            std::fprintf(stderr, "the server daemon is not running (nothing listens on its control socket @%s)\n",
                         MVUI_SOCKET_NAME);
        else if (err == EPERM)
            std::fprintf(stderr, "the control socket @%s is not the server daemon's (not held by root)\n",
                         MVUI_SOCKET_NAME);
        else
            std::fprintf(stderr, "cannot connect to the server daemon's control socket @%s: %s\n",
                         MVUI_SOCKET_NAME, std::strerror(err));
        if (mvcmd.base)
            event_base_free(mvcmd.base);
        return 1;
    }
    // The lists must be ready before the loop, since the callbacks that fill them run inside
    // event_base_loop.
    mvui_devlist_init(&mvcmd.devices);
    mvui_cbclist_init(&mvcmd.callbacks);
    while (!mvcmd.done) {
        // EVLOOP_ONCE runs one pass of the event base so that done is checked after each pass; a
        // negative return means the loop itself failed.
        if (event_base_loop(mvcmd.base, EVLOOP_ONCE) < 0) {
            std::fprintf(stderr, "communication error\n");
            mvcmd.status = 1;
            break;
        }
    }
    mvui_devlist_deinit(&mvcmd.devices);
    mvui_cbclist_deinit(&mvcmd.callbacks);
    // The handle is freed here, outside its own callback, once the loop has ended.
    mvui_free(mvcmd.handle);
    event_base_free(mvcmd.base);
    // The password copy is wiped before exit, as its operand was during parsing.
    std::memset(mvcmd.password, 0, sizeof mvcmd.password);
    std::fflush(stdout);
    return mvcmd.status;
}
