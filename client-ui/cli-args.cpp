// client-cli's command line: words, options and operands into the run's
// state record.
#include "client-ui/cli-args.h"

#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char *program_name(const char *argv0)
{
    // Only the part after the last '/' is used. A bare name with no slash is returned as it is.
    const char *slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

bool word_is(const char *arg, const char *word)
{
    // Command and sub-command words match without regard to case, so "SERVER" and "server" are the
    // same.
    return strcasecmp(arg, word) == 0;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads hexadecimal digits at *p (at least one), at most `max`.
bool read_hex(const char **p, uint64_t max, uint64_t *out)
{
    uint64_t v = 0;
    const char *s = *p;
    int d;
    // An empty field is rejected here, before the loop, and *p is left where it was.
    if (hex_value(*s) < 0)
        return false;
    while ((d = hex_value(*s)) >= 0) {
        v = v * 16 + unsigned(d);
        // The value is checked against max after each digit. Every max passed is at most
        // 0xFFFFFFFE, so v * 16 stays within 64 bits before the check can fail. On failure neither
        // *p nor *out is written.
        if (v > max)
            return false;
        s++;
    }
    *p = s;
    *out = v;
    return true;
}

// Reads decimal digits at *p (possibly none, giving 0), at most `max`.
bool read_dec(const char **p, uint64_t max, uint64_t *out, bool *any = nullptr)
{
    uint64_t v = 0;
    const char *s = *p;
    while (is_digit(*s)) {
        v = v * 10 + unsigned(*s - '0');
        if (v > max)
            return false;
        s++;
    }
    // Callers that need at least one digit pass any and reject the case where no digits were read.
    if (any)
        *any = s != *p;
    *p = s;
    *out = v;
    return true;
}

// Copies a password option and wipes it from the process's arguments.
bool take_password(char *arg, char (&dst)[256], bool *too_long)
{
    // The limit is 255 characters, so a password of exactly 256 characters counts as too long.
    const size_t n = std::strlen(arg);
    *too_long = n >= sizeof dst;
    if (!*too_long)
        std::memcpy(dst, arg, n + 1);
    // The argument is wiped whether or not it fit, so the password does not stay visible in the
    // process's arguments.
    std::memset(arg, 0, n);
    if (*too_long)
        std::fprintf(stderr, "password is too long\n");
    return !*too_long;
}

// getopt over the arguments behind the sub-command word (argv[2] onwards,
// argv being the whole command line), the program's name standing in for
// the sub-command in getopt's messages. Calls `on(option, optarg)` for each
// known option and stops as soon as it returns false. The operands are left
// at argv[*first .. argc).
template <typename On>
bool options(int argc, char **argv, const char *optstring, On on, int *first)
{
    // getopt reports its own argv[0] in messages, so the sub-command word is swapped for the
    // program's name while getopt runs and put back afterwards.
    char *saved = argv[2];
    argv[2] = const_cast<char *>(program_name(argv[0]));
    optind = 0; // full reinitialisation of GNU getopt
    int c;
    bool ok = true;
    // getopt sees only argv[2] onwards, so its optind counts from there. Adding 2 afterwards turns
    // it back into an index into the full argv.
    while (ok && (c = getopt(argc - 2, argv + 2, optstring)) != -1) {
        if (c == '?' || c == ':')
            continue; // getopt has said so; otherwise ignored
        ok = on(c, optarg);
    }
    argv[2] = saved;
    *first = 2 + optind;
    return ok;
}

bool make_path(cli_state *st, const char *arg)
{
    const size_t room = sizeof st->path;
    // An absolute path is taken as it is, provided it fits together with its terminator.
    if (arg[0] == '/') {
        if (std::strlen(arg) + 1 > room) {
            std::fprintf(stderr, "file path '%s' is too long\n", arg);
            return false;
        }
        std::memcpy(st->path, arg, std::strlen(arg) + 1);
        return true;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
        const int err = errno;
        // ERANGE means the working directory itself is longer than the 4096-byte buffer, so it is
        // reported as a path that is too long.
        if (err == ERANGE)
            std::fprintf(stderr, "file path '%s' is too long\n", arg);
        else
            std::fprintf(stderr, "unable to resolve file path: %i, %s\n", -err, arg);
        return false;
    }
    // The root directory is the one that already ends in '/'.
    const bool root = std::strcmp(cwd, "/") == 0;
    // snprintf returns the length it would have written. So a result of room or more means the
    // joined path was truncated.
    const int n = std::snprintf(st->path, room, "%s%s%s", cwd, root ? "" : "/", arg);
    if (n < 0 || size_t(n) + 1 > room) {
        // The truncated text is cleared so that no partial path is left in the state.
        st->path[0] = '\0';
        std::fprintf(stderr, "file path '%s' is too long\n", arg);
        return false;
    }
    return true;
}

int usage_error(const char *argv0)
{
    mqcli_usage(argv0);
    return 1;
}

// server add / set / remove / connect / disconnect (argv[0] is the program,
// argv[1] "server", argv[2] the sub-command).
int parse_server(cli_state *st, int argc, char **argv)
{
    const char *prog = argv[0];
    // Every server sub-command needs at least the sub-command word and one more argument.
    if (argc < 4)
        return usage_error(prog);
    const char *sub = argv[2];
    int first = 0;
    bool too_long = false;
    if (word_is(sub, "add")) {
        st->sub = MQCLI_SUB_ADD;
        if (!options(argc, argv, "ap:",
                     [&](int c, char *arg) {
                         if (c == 'a')
                             st->auto_flag = 1;
                         else if (c == 'p' && take_password(arg, st->password, &too_long))
                             st->password_flag = 1;
                         // take_password returns false only after it has set too_long, so this
                         // return ends the option loop on a long password.
                         return !too_long;
                     },
                     &first))
            return 1;
    } else if (word_is(sub, "set")) {
        st->sub = MQCLI_SUB_SET;
        bool bad_usage = false;
        if (!options(argc, argv, "aAp:Ph:i:",
                     [&](int c, char *arg) {
                         switch (c) {
                         case 'a':
                         case 'A':
                             st->auto_flag = c == 'a';
                             st->set_mask |= MQCLI_SET_AUTO;
                             break;
                         case 'p':
                             if (!take_password(arg, st->password, &too_long))
                                 return false;
                             st->password_flag = 1;
                             st->set_mask |= MQCLI_SET_PASSWORD;
                             break;
                         case 'P':
                             st->password_flag = 0;
                             std::memset(st->password, 0, sizeof st->password);
                             st->set_mask |= MQCLI_SET_PASSWORD;
                             break;
                         case 'h':
                             if (!mqcli_parse_host_port(arg, st->new_host, &st->new_port))
                                 return false;
                             st->set_mask |= MQCLI_SET_HOST | MQCLI_SET_PORT;
                             break;
                         case 'i': {
                             const char *p = arg;
                             uint64_t v;
                             bool any;
                             // The isochronous time must be a whole decimal number from 1 to 65535
                             // with nothing behind it. For example "0", "" and "12x" are all usage
                             // errors.
                             if (!read_dec(&p, 65535, &v, &any) || !any || *p || v < 1) {
                                 bad_usage = true;
                                 return false;
                             }
                             st->iso_time = uint32_t(v);
                             st->set_mask |= MQCLI_SET_ISO;
                             break;
                         }
                         }
                         return true;
                     },
                     &first))
            return bad_usage ? usage_error(prog) : 1;
    } else if (word_is(sub, "remove") || word_is(sub, "disconnect")) {
        st->sub = word_is(sub, "remove") ? MQCLI_SUB_REMOVE : MQCLI_SUB_DISCONNECT;
        // The -f handler always returns true, so the result of options is not needed here.
        options(argc, argv, "f",
                [&](int, char *) {
                    st->force = 1;
                    return true;
                },
                &first);
    } else if (word_is(sub, "connect")) {
        if (argc != 4)
            return usage_error(prog);
        st->sub = MQCLI_SUB_CONNECT;
        // connect takes no options, so its single operand is at argv[3].
        first = 3;
    } else {
        return usage_error(prog);
    }
    // Each server sub-command ends in exactly one host[:port] operand.
    if (argc - first != 1)
        return usage_error(prog);
    return mqcli_parse_host_port(argv[first], st->host, &st->port) ? 0 : 1;
}

int parse_device_command(cli_state *st, int argc, char **argv)
{
    const char *prog = argv[0];
    if (argc < 4)
        return usage_error(prog);
    const char *sub = argv[2];
    if (word_is(sub, "connect"))
        st->sub = MQCLI_SUB_CONNECT;
    else if (word_is(sub, "disconnect"))
        st->sub = MQCLI_SUB_DISCONNECT;
    else
        return usage_error(prog);
    bool bad_usage = false, too_long = false;
    int first = 0;
    if (!options(argc, argv, "p:s:",
                 [&](int c, char *arg) {
                     if (c == 'p') {
                         // A password is refused for disconnect, but it is still wiped from the
                         // arguments before the usage error.
                         if (st->sub != MQCLI_SUB_CONNECT) {
                             std::memset(arg, 0, std::strlen(arg));
                             bad_usage = true;
                             return false;
                         }
                         if (!take_password(arg, st->device_password, &too_long))
                             return false;
                         st->device_password_flag = 1;
                     } else if (c == 's') {
                         if (std::strlen(arg) >= sizeof st->serial) {
                             std::fprintf(stderr, "serial is too long\n");
                             return false;
                         }
                         std::strcpy(st->serial, arg);
                     }
                     return true;
                 },
                 &first))
        return bad_usage ? usage_error(prog) : 1;
    // After the options there must be exactly two operands: host[:port] and the device.
    if (argc - first != 2)
        return usage_error(prog);
    if (!mqcli_parse_host_port(argv[first], st->host, &st->port))
        return 1;
    const char *dev = argv[first + 1];
    if (!mqcli_parse_device(dev, &st->device_id, &st->vid, &st->pid, &st->rev)) {
        std::fprintf(stderr, "unable to parse '%s'\n", dev);
        return 1;
    }
    // A device given as vid:pid needs exactly one of a serial or a rev to pick it out. Both, or
    // neither, is an error.
    if (st->device_id == MQCLI_NO_DEVICE) {
        if (st->serial[0] && st->rev != MQCLI_NO_VALUE) {
            std::fprintf(stderr, "serial and rev\n");
            return 1;
        }
        if (!st->serial[0] && st->rev == MQCLI_NO_VALUE) {
            std::fprintf(stderr, "no serial and no rev\n");
            return 1;
        }
    } else if (st->serial[0]) {
        // When the device is given by id, a serial is only warned about and parsing still
        // succeeds.
        std::fprintf(stderr, "serial ignoring when id is using\n");
    }
    return 0;
}

int parse_callback(cli_state *st, int argc, char **argv)
{
    const char *prog = argv[0];
    if (argc < 3)
        return usage_error(prog);
    const char *sub = argv[2];
    if (word_is(sub, "enable")) {
        st->sub = MQCLI_SUB_ENABLE;
        // These defaults are set before the options run, so a -i option overrides them.
        st->cb_ipv4 = 0;
        st->cb_port = MQCLI_DEFAULT_CALLBACK_PORT;
        bool too_long = false;
        int first = 0;
        if (!options(argc, argv, "rp:i:",
                     [&](int c, char *arg) {
                         if (c == 'r') {
                             st->cb_confirm = 1;
                         } else if (c == 'p') {
                             if (!take_password(arg, st->password, &too_long))
                                 return false;
                             st->cb_password_flag = 1;
                         } else if (c == 'i') {
                             return mqcli_parse_ip_port(arg, &st->cb_ipv4, &st->cb_port);
                         }
                         return true;
                     },
                     &first))
            return 1;
        // callback enable takes options only; any operand is a usage error.
        if (first != argc)
            return usage_error(prog);
        return 0;
    }
    // disable and wait_request take neither options nor operands.
    if (argc != 3)
        return usage_error(prog);
    if (word_is(sub, "disable"))
        st->sub = MQCLI_SUB_DISABLE;
    else if (word_is(sub, "wait_request"))
        st->sub = MQCLI_SUB_WAIT_REQUEST;
    else
        return usage_error(prog);
    return 0;
}

} // namespace

void mqcli_usage(const char *argv0)
{
    const char *p = program_name(argv0);
    // There are 15 %s markers in the format string, and each is matched by one copy of p.
    std::fprintf(stderr,
                 "Usage:\t%s help\n\t%s show\n\t%s server add [-a] [-p password] host[:port]\n"
                 "\t%s server set [-h host[:port]] [-a|-A] [-p password|-P] [-i isoch_time] host[:port]\n"
                 "\t%s server remove [-f] host[:port]\n\t%s server connect host[:port]\n"
                 "\t%s server disconnect [-f] host[:port]\n"
                 "\t%s device connect [-p password] [-s serial] host[:port] id|vid:pid[:rev]\n"
                 "\t%s device disconnect [-s serial] host[:port] id|vid:pid[:rev]\n"
                 "\t%s import configuration_file\n\t%s export configuration_file\n"
                 "\t%s ping timeout[:interval]\n"
                 "\t%s callback enable [-r] [-p password] [-i ip[:port]|:port]\n"
                 "\t%s callback disable\n\t%s callback wait_request\n",
                 p, p, p, p, p, p, p, p, p, p, p, p, p, p, p);
}

bool mqcli_parse_host_port(const char *operand, char (&host)[256], uint16_t *port)
{
    const char *colon = std::strchr(operand, ':');
    // The host is everything before the first ':'. With no colon, it is the whole operand.
    const size_t n = colon ? size_t(colon - operand) : std::strlen(operand);
    if (n >= sizeof host) {
        std::fprintf(stderr, "hostname is too long\n");
        return false;
    }
    std::memcpy(host, operand, n);
    host[n] = '\0';
    if (!colon) {
        *port = MQCLI_DEFAULT_SERVER_PORT;
        return true;
    }
    const char *p = colon + 1;
    uint64_t v;
    bool any;
    // The port must be one or more decimal digits, at most 65535, with nothing after them. Here 0
    // is accepted, unlike the callback port.
    if (!read_dec(&p, 65535, &v, &any) || !any || *p) {
        std::fprintf(stderr, "TCP port value is invalid\n");
        return false;
    }
    *port = uint16_t(v);
    return true;
}

bool mqcli_parse_device(const char *operand, uint32_t *id, uint16_t *vid, uint16_t *pid, uint16_t *rev)
{
    *id = MQCLI_NO_DEVICE;
    *vid = *pid = *rev = MQCLI_NO_VALUE;
    const char *p = operand;
    uint64_t v;
    // An operand with no ':' is a single hexadecimal id from 0 to 0xFFFFFFFE, and it must use up
    // the whole string.
    if (!std::strchr(operand, ':')) {
        if (!read_hex(&p, 0xFFFFFFFEull, &v) || *p)
            return false;
        *id = uint32_t(v);
        return true;
    }
    uint16_t values[3];
    int n = 0;
    for (;;) {
        // Reading stops with a failure on a fourth field, or on an empty field such as the one
        // after a trailing ':'. Each field is hexadecimal and at most 0xFFFE.
        if (n == 3 || !read_hex(&p, 0xFFFE, &v))
            return false;
        values[n++] = uint16_t(v);
        if (*p == '\0')
            break;
        if (*p != ':')
            return false;
        p++;
    }
    // A colon means at least vid and pid. For example "abcd:12" gives vid 0xABCD and pid 0x12, and
    // rev stays MQCLI_NO_VALUE.
    if (n < 2)
        return false;
    *vid = values[0];
    *pid = values[1];
    if (n == 3)
        *rev = values[2];
    return true;
}

bool mqcli_parse_port_path(const char *operand, uint64_t *path)
{
    uint8_t bytes[8] = {};
    *path = 0;
    const char *p = operand;
    // The path has one to eight decimal fields, each from 0 to 255. Fields are split by '-', '.'
    // or ':', and every field needs at least one digit.
    for (int i = 0;; i++) {
        uint64_t v;
        bool any;
        if (i == 8 || !read_dec(&p, 255, &v, &any) || !any)
            return false;
        bytes[i] = uint8_t(v);
        if (*p == '\0')
            break;
        if (*p != '-' && *p != '.' && *p != ':')
            return false;
        p++;
    }
    // The fields are stored in memory order, the first field at the lowest byte. For example
    // "1-2.3" gives the bytes 1, 2, 3, 0, 0, 0, 0, 0, and *path stays 0 on failure.
    std::memcpy(path, bytes, sizeof bytes);
    return true;
}

bool mqcli_parse_ip_port(const char *operand, uint32_t *ipv4, uint16_t *port)
{
    const char *p = operand;
    uint32_t addr = 0;
    // An operand starting with ':' gives only a port, and the address stays 0.
    if (*p != ':') {
        for (int i = 0; i < 4; i++) {
            uint64_t v;
            if (!read_dec(&p, 255, &v))
                return false;
            addr = addr << 8 | uint32_t(v);
            if (i < 3) {
                if (*p != '.')
                    return false;
                p++;
            } else if (*p != ':' && *p != '\0') {
                return false;
            }
        }
    }
    // With no ":port" part, the default callback port is used. Neither output is written unless
    // the whole operand parses.
    uint16_t pt = MQCLI_DEFAULT_CALLBACK_PORT;
    if (*p) {
        // ':' and a port from 1 to 65535, nothing behind it.
        p++;
        uint64_t v;
        bool any;
        if (!read_dec(&p, 65535, &v, &any) || !any || *p || v < 1)
            return false;
        pt = uint16_t(v);
    }
    *ipv4 = addr;
    *port = pt;
    return true;
}

bool mqcli_parse_ping(const char *operand, uint32_t *timeout, uint32_t *interval)
{
    const char *p = operand;
    uint64_t t, i = 0;
    // The timeout is a decimal number up to 0xFFFFFFFF.
    if (!read_dec(&p, 0xFFFFFFFFull, &t))
        return false;
    if (*p == ':') {
        p++;
        bool any;
        // An interval, when a ':' is given, needs at least one digit. Without a ':' it is 0. For
        // example "30:5" gives timeout 30 and interval 5.
        if (!read_dec(&p, 0xFFFFFFFFull, &i, &any) || !any)
            return false;
    }
    if (*p)
        return false;
    *timeout = uint32_t(t);
    *interval = uint32_t(i);
    return true;
}

int mqcli_parse(cli_state *st, int argc, char **argv)
{
    const char *prog = argv[0];
    // The device fields start out as "not given" for every command. So only the device command
    // ever changes them.
    st->device_id = MQCLI_NO_DEVICE;
    st->vid = st->pid = st->rev = MQCLI_NO_VALUE;
    // Help prints the usage and returns -1. Elsewhere a command returns 0 on success and 1 on
    // error, with a message or the usage text printed first.
    if (argc < 2 || word_is(argv[1], "help")) {
        st->command = MQCLI_HELP;
        mqcli_usage(prog);
        return -1;
    }
    const char *cmd = argv[1];
    if (word_is(cmd, "show") || word_is(cmd, "list")) {
        st->command = MQCLI_SHOW;
        return 0;
    }
    if (word_is(cmd, "server")) {
        st->command = MQCLI_SERVER;
        return parse_server(st, argc, argv);
    }
    if (word_is(cmd, "device")) {
        st->command = MQCLI_DEVICE;
        return parse_device_command(st, argc, argv);
    }
    if (word_is(cmd, "port")) {
        st->command = MQCLI_PORT;
        // The port command takes exactly five arguments: the program, "port", connect or
        // disconnect, host[:port] and the port path.
        if (argc != 5)
            return usage_error(prog);
        if (word_is(argv[2], "connect"))
            st->sub = MQCLI_SUB_CONNECT;
        else if (word_is(argv[2], "disconnect"))
            st->sub = MQCLI_SUB_DISCONNECT;
        else
            return usage_error(prog);
        if (!mqcli_parse_host_port(argv[3], st->host, &st->port))
            return 1;
        if (!mqcli_parse_port_path(argv[4], &st->port_path)) {
            std::fprintf(stderr, "unable to parse '%s'\n", argv[4]);
            return 1;
        }
        return 0;
    }
    if (word_is(cmd, "import") || word_is(cmd, "export")) {
        if (argc != 3)
            return usage_error(prog);
        st->command = word_is(cmd, "import") ? MQCLI_IMPORT : MQCLI_EXPORT;
        // The path is made absolute here, before anything reads or writes the file.
        return make_path(st, argv[2]) ? 0 : 1;
    }
    if (word_is(cmd, "ping")) {
        st->command = MQCLI_PING;
        // A malformed ping operand prints the usage text rather than a message of its own.
        if (argc != 3 || !mqcli_parse_ping(argv[2], &st->ping_timeout, &st->ping_interval))
            return usage_error(prog);
        return 0;
    }
    if (word_is(cmd, "callback")) {
        st->command = MQCLI_CALLBACK;
        return parse_callback(st, argc, argv);
    }
    return usage_error(prog);
}
