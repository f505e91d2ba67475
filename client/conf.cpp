// The settings record and the configuration file: conf_update reads a file
// into a record, conf_save writes a record as a file in the same syntax.
#include "client/conf.h"

#include <fcntl.h>
#include <stdarg.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runtime/log.h"

// Read only by the import and export logger: the value 0 (the daemon stays in the foreground) lets
// their lines reach standard error, any other value keeps them silent.
int daemonize = 1;

// ---------------------------------------------------------------------------
// The record.

mvsrv_conf *conf_alloc()
{
    // calloc zeroes every field, so all texts start empty and every count and pointer is 0; only
    // the log level is set apart, to -1, the value the parser, general_flaw and conf_lines treat
    // as no level given.
    auto *conf = static_cast<mvsrv_conf *>(calloc(1, sizeof(mvsrv_conf)));
    if (conf)
        conf->log_level = -1;
    return conf;
}

void conf_clear(mvsrv_conf *conf)
{
    // Each server owns its chain of device rules; rules are freed with delete because they hold
    // std::string members whose destructor wipes the password, servers with free because
    // conf_parse makes them with calloc.
    for (mvsrv_conf_server *s = conf->servers; s;) {
        for (mvsrv_conf_device *d = s->devices; d;) {
            mvsrv_conf_device *next = d->next;
            delete d;
            d = next;
        }
        mvsrv_conf_server *next = s->next;
        free(s);
        s = next;
    }
    // Zeroed after freeing so the same record can be filled again by conf_update; log_level goes
    // back to -1, the unset value, as in conf_alloc.
    memset(conf, 0, sizeof *conf);
    conf->log_level = -1;
}

mvsrv_conf_device::~mvsrv_conf_device()
{
    conf_wipe_text(password);
}

void mvsrv_conf_device::set_classes(unsigned n)
{
    // Resets the list to n all-zero triples and keeps the count as a byte beside it; the callers
    // in this file pass only 0 or 1.
    cls.assign(n, mvsrv_conf_class{0, 0, 0});
    n_cls = uint8_t(n);
}

void conf_set_text(std::string *text, const char *value, size_t size)
{
    // A null value gives an empty text; otherwise the value is taken up to its first zero byte and
    // at most size - 1 bytes, as a field of size bytes with its terminator would hold. Example:
    // size 4 and "abcdef" keep "abc".
    text->assign(value ? value : "", value ? strnlen(value, size - 1) : 0);
}

void conf_wipe_text(std::string &text)
{
    // Growing to the capacity first makes the whole buffer addressable, so explicit_bzero also
    // clears old bytes lying behind a shorter current value, and the clearing is not dropped as a
    // dead store.
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

void conf_free(mvsrv_conf *conf)
{
    if (!conf)
        return;
    conf_clear(conf);
    free(conf);
}

// ---------------------------------------------------------------------------
// Messages of the import and export: their own logger, whose lines reach
// standard error only while the daemon runs in the foreground.

namespace {

int conf_log_writer(int, const char *line, void *)
{
    // Lines are dropped unless the daemon runs in the foreground; the writer reports success
    // either way, so a silent logger never counts as a failure.
    if (daemonize == 0)
        fputs(line, stderr);
    return 0;
}

// Owns one log_ctx for a single import or export: set up with the given level and a format of " -
// " and the message, torn down when the scope ends; copying is forbidden so the context is
// deinitialized exactly once.
struct conf_log {
    log_ctx log;
    conf_log(int level)
    {
        log_init(&log);
        log_set_format(&log, " - %m%n");
        log_set_writer(&log, conf_log_writer, nullptr);
        log_set_level(&log, level);
    }
    ~conf_log() { log_deinit(&log); }
    conf_log(const conf_log &) = delete;
    conf_log &operator=(const conf_log &) = delete;
};

// Indexed by the CONF_ERR_* codes, so the order must follow their values: index 0 is success, and
// conf_error_text falls back to "unknown error" for any code past the end.
const char *const error_texts[] = {
    "no errors",
    "no free memory",
    "unable to parse",
    "unknown section",
    "repeated section",
    "unknown definition",
    "repeated definition",
    "empty value",
    "wrong value",
    "too long value",
    "SSL key without certificate",
    "SSL certificate without key",
    "device without a server",
    "repeated server",
    "more than 10000 servers",
};
static_assert(CONF_MAX_SERVERS == 10000, "the text of CONF_ERR_TOO_MANY_SERVERS names the bound");

bool is_blank(char c)
{
    // A line break is not a blank here: text is split into lines at "\n" before it is split into
    // words, and conf_value_flaw names a line break on its own. "\r" counts as a blank, so CRLF
    // files read like LF files.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

const char *conf_error_text(int code)
{
    // Negative codes and codes past the table both give the fallback text, so any int may be
    // passed.
    if (code >= 0 && size_t(code) < sizeof error_texts / sizeof error_texts[0])
        return error_texts[code];
    return "unknown error";
}

const char *conf_value_flaw(const char *value, bool no_colon)
{
    // The tests run in this order, so a tab is reported as a blank and "\n" as a line break rather
    // than as control characters; bytes from 0x80 up pass, which lets UTF-8 values through. The
    // first flaw found is returned; null means the file can carry the value.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++) {
        if (*p == '\n')
            return "a line break";
        if (is_blank(char(*p)))
            return "a blank";
        if (*p < 0x20 || *p == 0x7f)
            return "a control character";
        if (*p == ';')
            return "\";\", which starts a comment";
        if (*p == '#')
            return "\"#\", which starts a comment";
        // Only values that the file reads back out of a colon-separated word are checked with
        // no_colon: the control group, the exec user and path, and a server's host at export.
        if (no_colon && *p == ':')
            return "\":\", which ends the value";
    }
    return nullptr;
}

bool conf_value_ok(const char *value, bool no_colon)
{
    return conf_value_flaw(value, no_colon) == nullptr;
}

// ---------------------------------------------------------------------------
// Parsing.

namespace {

using words_t = std::vector<std::string_view>;

// Removes leading blanks, everything from the first ";" or "#", and
// trailing blanks.
std::string_view conf_trim(std::string_view line)
{
    size_t b = 0;
    while (b < line.size() && is_blank(line[b]))
        b++;
    line.remove_prefix(b);
    // There is no quoting, so a ";" or "#" anywhere ends the line's content, even inside a value.
    // Example: "  log info ; x" trims to "log info".
    size_t c = line.find_first_of(";#");
    if (c != std::string_view::npos)
        line = line.substr(0, c);
    while (!line.empty() && is_blank(line.back()))
        line.remove_suffix(1);
    return line;
}

// Next blank-separated word of *rest; empty when none is left.
std::string_view conf_next_token(std::string_view *rest)
{
    size_t b = 0;
    while (b < rest->size() && is_blank((*rest)[b]))
        b++;
    size_t e = b;
    while (e < rest->size() && !is_blank((*rest)[e]))
        e++;
    std::string_view word = rest->substr(b, e - b);
    // The consumed part, the word included, is removed from *rest so the next call starts after
    // it; a rest of blanks only gives an empty word, which ends the caller's loop.
    rest->remove_prefix(e);
    return word;
}

// Copies a value into a field of `size` bytes: 8 when the file could not
// carry it back, 9 when it does not fit.
int set_text(char *field, size_t size, std::string_view value, bool no_colon = false)
{
    // Copied into a std::string so conf_value_ok gets a terminated text. A value of size - 1 bytes
    // still fits with its terminator; a 256-byte field takes at most 255 bytes.
    std::string v(value);
    if (!conf_value_ok(v.c_str(), no_colon))
        return CONF_ERR_WRONG_VALUE;
    if (v.size() >= size)
        return CONF_ERR_TOO_LONG;
    memcpy(field, v.data(), v.size());
    field[v.size()] = '\0';
    return 0;
}

// The same for a rule's text of at most size - 1 bytes.
int set_text(std::string *field, size_t size, std::string_view value, bool no_colon = false)
{
    std::string v(value);
    if (!conf_value_ok(v.c_str(), no_colon))
        return CONF_ERR_WRONG_VALUE;
    // size counts a terminator as for a char array, so rule texts keep the same limit as the fixed
    // fields and set_classes-style std::string members never exceed what the file and the replies
    // carry.
    if (v.size() >= size)
        return CONF_ERR_TOO_LONG;
    *field = std::move(v);
    return 0;
}

// A decimal number of digits only, at most max.
bool parse_decimal(std::string_view s, unsigned long max, unsigned long *out)
{
    // No sign, blank or empty word is accepted. The bound is tested after each digit, so the value
    // cannot grow far past max: "70000" against 65535 reads 7000, then fails at 70000.
    if (s.empty())
        return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

// A hexadecimal number with an optional 0x prefix and at least one digit,
// below limit.
bool parse_hex(std::string_view s, unsigned long limit, unsigned long *out)
{
    // The prefix is optional, so "1a" and "0x1a" both give 0x1a; a lone "0x" is left empty and
    // fails.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    // At most eight digits keep v within 32 bits whatever limit is passed.
    if (s.empty() || s.size() > 8)
        return false;
    unsigned long v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return false;
        v = v * 16 + unsigned(d);
    }
    // limit is exclusive: hwid passes 0xFFFF so that ffff, the any value, cannot be written, and
    // class passes 0x100 so that ff is the largest.
    if (v >= limit)
        return false;
    *out = v;
    return true;
}

// Splits s at ":" into at most max parts; false when there are more.
bool split_colon(std::string_view s, size_t max, std::vector<std::string_view> *parts)
{
    // Empty parts are kept ("12::34" gives three, the middle one empty) and fail later when
    // parsed. A colon after the max-th part returns false: "1:2:3:4" with max 3 stops once "1",
    // "2", "3" are in.
    parts->clear();
    for (;;) {
        size_t c = s.find(':');
        parts->push_back(s.substr(0, c));
        if (c == std::string_view::npos)
            break;
        s.remove_prefix(c + 1);
        if (parts->size() == max)
            return false;
    }
    return true;
}

} // namespace

// ADDRESS[:PORT]: "*" or four decimal numbers 0..255 joined by "."; PORT
// 1..65535. 0 or -22.
int conf_parse_ip_port(std::string_view word, uint32_t *addr, uint16_t *port)
{
    *addr = 0;
    *port = 0;
    std::string_view rest = word;
    // "*" stands for any address and leaves *addr 0.
    if (!rest.empty() && rest[0] == '*') {
        rest.remove_prefix(1);
    } else {
        uint32_t a = 0;
        for (int i = 0; i < 4; i++) {
            size_t n = 0;
            unsigned long v = 0;
            // Up to four digits are read per part, so an overlong part such as 1000 is caught by
            // the 255 test instead of leaving digits behind for the dot test.
            while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9' && n < 4)
                v = v * 10 + unsigned(rest[n++] - '0');
            if (v > 255)
                return -22;
            rest.remove_prefix(n);
            a = (a << 8) | uint32_t(v);
            if (i < 3) {
                if (rest.empty() || rest[0] != '.')
                    return -22;
                rest.remove_prefix(1);
            }
        }
        *addr = a;
    }
    if (rest.empty())
        return 0;
    if (rest[0] != ':')
        return -22;
    unsigned long p;
    // Port 0 is refused like a malformed one, and *addr is cleared again so that a failed call
    // leaves both outputs 0.
    if (!parse_decimal(rest.substr(1), 65535, &p) || p == 0) {
        *addr = 0;
        return -22;
    }
    *port = uint16_t(p);
    return 0;
}

// VID[:PID[:REV]], each hexadecimal below 0xFFFF. 0 or -22 (all left any).
int conf_parse_hwid(std::string_view word, mvsrv_conf_device *dev)
{
    std::vector<std::string_view> parts;
    uint16_t ids[3] = {CONF_ID_ANY, CONF_ID_ANY, CONF_ID_ANY};
    // dev is written only after every part parsed, so a failure leaves its ids as they were. Parts
    // left out keep CONF_ID_ANY: "046d" alone matches any product and release of that vendor.
    if (!split_colon(word, 3, &parts))
        return -22;
    for (size_t i = 0; i < parts.size(); i++) {
        unsigned long v;
        if (!parse_hex(parts[i], 0xFFFF, &v))
            return -22;
        ids[i] = uint16_t(v);
    }
    dev->vid = ids[0];
    dev->pid = ids[1];
    dev->rev = ids[2];
    return 0;
}

// CC[:SS[:PP]], each hexadecimal up to 0xFF: the first class triple.
int conf_parse_class(std::string_view word, mvsrv_conf_device *dev)
{
    std::vector<std::string_view> parts;
    uint8_t v3[3] = {0, 0, 0};
    bool ok = split_colon(word, 3, &parts);
    for (size_t i = 0; ok && i < parts.size(); i++) {
        unsigned long v;
        ok = parse_hex(parts[i], 0x100, &v);
        v3[i] = uint8_t(v);
    }
    // On failure the rule's class list is emptied; on success it holds exactly this one triple,
    // with omitted values 0. Example: "08:06" gives {0x08, 0x06, 0x00}.
    if (!ok) {
        dev->set_classes(0);
        return -22;
    }
    dev->set_classes(1);
    dev->cls[0] = {v3[0], v3[1], v3[2]};
    return 0;
}

// B[-P[.P...]]: a device location as `client-cli show` writes it, the bus
// and up to seven port numbers, each decimal 0..255, not all 0.
int conf_parse_location(std::string_view word, mvsrv_conf_device *dev)
{
    uint8_t loc[8] = {};
    bool any = false;
    for (int i = 0;; i++) {
        // The first separator is "-", every later one ".". Example: "1-2.3" fills loc with 1, 2, 3
        // and zeros; "1.2" fails at once because the bus part "1.2" is not a number, and a ninth
        // number makes i reach 8 and fails.
        const size_t end = word.find_first_of(i == 0 ? "-" : ".");
        unsigned long v;
        if (i == 8 || !parse_decimal(word.substr(0, end), 255, &v))
            return -22;
        loc[i] = uint8_t(v);
        any = any || v != 0;
        if (end == std::string_view::npos)
            break;
        word.remove_prefix(end + 1);
    }
    // An all-zero location, such as "0", is refused because all zeros is what marks a rule without
    // a location.
    if (!any)
        return -22;
    memcpy(dev->location, loc, sizeof loc);
    return 0;
}

namespace {

// The option words of one line, taken one by one: `take` checks that the
// word's group has not been given yet and, for an option with a value, that
// the value is there.
struct options {
    const words_t &w;
    size_t i;
    unsigned seen = 0;

    // 0, 6 or 7; *value gets the value word for an option that takes one.
    int take(unsigned group, bool with_value, std::string_view *value = nullptr)
    {
        // One bit per group, so words that exclude each other (auto and manual, confirm and
        // script, syslog and file) share a group and the second of them counts as a repeat.
        if (seen & (1u << group))
            return CONF_ERR_REPEATED_DEFINITION;
        seen |= 1u << group;
        if (with_value) {
            // The value must be a further word on the line; taking it advances i, so the caller's
            // loop skips the value and does not read it as an option.
            if (i + 1 >= w.size())
                return CONF_ERR_EMPTY_VALUE;
            *value = w[++i];
        }
        return 0;
    }
};

int conf_parse_log(const words_t &w, mvsrv_conf *conf)
{
    static const struct {
        const char *word;
        int level;
    } levels[] = {{"debug", LOG_LEVEL_DEBUG}, {"info", LOG_LEVEL_INFO}, {"warning", LOG_LEVEL_WARNING},
                  {"error", LOG_LEVEL_ERROR}, {"none", LOG_LEVEL_NONE}};
    options o{w, 1};
    for (; o.i < w.size(); o.i++) {
        std::string_view word = w[o.i], value;
        // res stays -1 when the word is no level name, which sends it on to the other words; a
        // level name takes group 0.
        int res = -1;
        for (const auto &l : levels) {
            if (word == l.word) {
                res = o.take(0, false);
                if (res == 0)
                    conf->log_level = l.level;
            }
        }
        if (res >= 0) {
        } else if (word == "syslog") {
            res = o.take(1, false);
            if (res == 0)
                conf->log_type = CONF_LOG_SYSLOG;
        } else if (word == "file") {
            // file and syslog share group 1, so one destination only can be named on the line.
            res = o.take(1, true, &value);
            if (res == 0)
                res = set_text(conf->log_file, sizeof conf->log_file, value);
            if (res == 0)
                conf->log_type = CONF_LOG_FILE;
        } else {
            res = CONF_ERR_UNKNOWN_DEFINITION;
        }
        if (res)
            return res;
    }
    return 0;
}

int conf_parse_ssl(const words_t &w, mvsrv_conf *conf)
{
    options o{w, 1};
    for (; o.i < w.size(); o.i++) {
        std::string_view word = w[o.i], value;
        int res;
        if (word == "require") {
            res = o.take(0, false);
            conf->ssl_require = 1;
        } else if (word == "checkCN") {
            res = o.take(1, false);
            conf->ssl_check_cn = 1;
        } else if (word == "key") {
            res = o.take(2, true, &value);
            if (res == 0)
                res = set_text(conf->ssl_key, sizeof conf->ssl_key, value);
        } else if (word == "cert") {
            res = o.take(3, true, &value);
            if (res == 0)
                res = set_text(conf->ssl_cert, sizeof conf->ssl_cert, value);
        } else if (word == "trusted") {
            res = o.take(4, true, &value);
            if (res == 0)
                res = set_text(conf->ssl_trusted, sizeof conf->ssl_trusted, value);
        } else {
            res = CONF_ERR_UNKNOWN_DEFINITION;
        }
        if (res)
            return res;
    }
    // Tested once all words are read, so key and cert may come in either order; the parser refuses
    // a key or certificate alone.
    if (conf->ssl_key[0] && !conf->ssl_cert[0])
        return CONF_ERR_KEY_WITHOUT_CERT;
    if (conf->ssl_cert[0] && !conf->ssl_key[0])
        return CONF_ERR_CERT_WITHOUT_KEY;
    return 0;
}

int conf_parse_callback(const words_t &w, mvsrv_conf *conf)
{
    if (w.size() < 2)
        return CONF_ERR_EMPTY_VALUE;
    // The address word comes right after "callback"; without ":PORT" the port stays 0 and is
    // replaced by the default callback port below.
    if (conf_parse_ip_port(w[1], &conf->cb_ip, &conf->cb_port) != 0)
        return CONF_ERR_PARSE;
    if (conf->cb_port == 0)
        conf->cb_port = CONF_DEFAULT_CALLBACK_PORT;
    options o{w, 2};
    for (; o.i < w.size(); o.i++) {
        std::string_view word = w[o.i], value;
        int res;
        if (word == "password") {
            res = o.take(0, true, &value);
            if (res == 0)
                res = set_text(conf->cb_passwd, sizeof conf->cb_passwd, value);
        } else if (word == "confirm") {
            res = o.take(1, true, &value);
            // confirm and script share group 1: a calling-in server is confirmed either by a front
            // end or by a script; "UI" is the only value confirm accepts.
            if (res == 0 && value != "UI")
                res = CONF_ERR_WRONG_VALUE;
            if (res == 0)
                conf->cb_confirm_type = CONF_CONFIRM_UI;
        } else if (word == "script") {
            res = o.take(1, true, &value);
            if (res == 0)
                res = set_text(conf->cb_path, sizeof conf->cb_path, value);
            if (res == 0)
                conf->cb_confirm_type = CONF_CONFIRM_SCRIPT;
        } else {
            res = CONF_ERR_UNKNOWN_DEFINITION;
        }
        if (res)
            return res;
    }
    return 0;
}

// "control group NAME": the group allowed to change the settings.
int conf_parse_control(const words_t &w, mvsrv_conf *conf)
{
    if (w.size() < 2)
        return CONF_ERR_EMPTY_VALUE;
    options o{w, 1};
    for (; o.i < w.size(); o.i++) {
        std::string_view value;
        // Any word but "group" is unknown; a bare "control" line was already refused as an empty
        // value.
        int res = CONF_ERR_UNKNOWN_DEFINITION;
        if (w[o.i] == "group") {
            res = o.take(1, true, &value);
            if (res == 0)
                res = set_text(conf->ui_group, sizeof conf->ui_group, value, true);
        }
        if (res)
            return res;
    }
    return 0;
}

int conf_parse_server(const words_t &w, mvsrv_conf_server *srv)
{
    if (w.size() < 2)
        return CONF_ERR_EMPTY_VALUE;
    std::string_view host = w[1], port_text;
    bool has_port = false;
    // The port is cut at the first colon, so the stored host never holds one.
    if (size_t c = host.find(':'); c != std::string_view::npos) {
        port_text = host.substr(c + 1);
        host = host.substr(0, c);
        has_port = true;
    }
    if (host.empty())
        return CONF_ERR_WRONG_VALUE;
    const bool any_host = host == "*" || host == "0.0.0.0";
    int res = set_text(srv->host, sizeof srv->host, any_host ? "0.0.0.0" : host);
    if (res)
        return res;
    if (has_port) {
        unsigned long p;
        if (!parse_decimal(port_text, 65535, &p) || p == 0)
            return CONF_ERR_WRONG_VALUE;
        srv->port = uint16_t(p);
    }
    options o{w, 2};
    for (; o.i < w.size(); o.i++) {
        std::string_view word = w[o.i], value;
        if (word == "auto" || word == "manual" || word == "callback") {
            res = o.take(0, false);
            srv->type = word == "auto" ? CONF_SERVER_AUTO : word == "manual" ? CONF_SERVER_MANUAL
                                                                             : CONF_SERVER_CALLBACK;
        } else if (word == "password") {
            res = o.take(1, true, &value);
            if (res == 0)
                res = set_text(srv->password, sizeof srv->password, value);
        } else if (word == "ssl") {
            res = o.take(2, true, &value);
            if (res == 0) {
                if (value == "no")
                    srv->ssl = CONF_SSL_NO;
                else if (value == "require")
                    srv->ssl = CONF_SSL_REQUIRE;
                else
                    res = CONF_ERR_WRONG_VALUE;
            }
        } else {
            res = CONF_ERR_UNKNOWN_DEFINITION;
        }
        if (res)
            return res;
    }
    if (srv->type == CONF_SERVER_CALLBACK) {
        if (has_port)
            return CONF_ERR_WRONG_VALUE;
        srv->port = 0;
    } else {
        if (any_host)
            return CONF_ERR_WRONG_VALUE;
        if (!has_port)
            srv->port = CONF_DEFAULT_SERVER_PORT;
    }
    return 0;
}

int conf_parse_device(const words_t &w, mvsrv_conf_device *dev)
{
    options o{w, 1};
    for (; o.i < w.size(); o.i++) {
        std::string_view word = w[o.i], value;
        int res;
        if (word == "auto" || word == "manual") {
            res = o.take(0, false);
            dev->type = word == "auto" ? CONF_DEVICE_AUTO : CONF_DEVICE_MANUAL;
        } else if (word == "hwid") {
            res = o.take(1, true, &value);
            if (res == 0 && conf_parse_hwid(value, dev) != 0)
                res = CONF_ERR_WRONG_VALUE;
        } else if (word == "class") {
            res = o.take(2, true, &value);
            if (res == 0 && conf_parse_class(value, dev) != 0)
                res = CONF_ERR_WRONG_VALUE;
        } else if (word == "serial") {
            res = o.take(3, true, &value);
            if (res == 0)
                res = set_text(&dev->serial, CONF_TEXT_SIZE, value);
        } else if (word == "port") {
            res = o.take(4, true, &value);
            unsigned long p;
            // Virtual ports run from 1 to 31; 0 is what means no port, so it is refused as a
            // value.
            if (res == 0 && (!parse_decimal(value, 31, &p) || p == 0))
                res = CONF_ERR_WRONG_VALUE;
            if (res == 0)
                dev->port = uint8_t(p);
        } else if (word == "password") {
            res = o.take(5, true, &value);
            if (res == 0)
                res = set_text(&dev->password, CONF_TEXT_SIZE, value);
        } else if (word == "location") {
            // Group numbers need only be distinct; their order has nothing to do with the order of
            // the words.
            res = o.take(7, true, &value);
            if (res == 0 && conf_parse_location(value, dev) != 0)
                res = CONF_ERR_WRONG_VALUE;
        } else if (word == "exec") {
            res = o.take(6, true, &value);
            if (res == 0) {
                // Split at the last colon: "nobody:/usr/local/bin/on-connect" gives owner "nobody"
                // and that path; no colon leaves the owner empty. The path must be absolute, and
                // an owner holding a colon fails the no_colon check, so the word reads back the
                // same way.
                size_t c = value.rfind(':');
                std::string_view user = c == std::string_view::npos ? std::string_view() : value.substr(0, c);
                std::string_view path = c == std::string_view::npos ? value : value.substr(c + 1);
                if (path.empty() || path[0] != '/')
                    res = CONF_ERR_WRONG_VALUE;
                if (res == 0)
                    res = set_text(&dev->s_owner, CONF_TEXT_SIZE, user, true);
                if (res == 0)
                    res = set_text(&dev->s_path, CONF_PATH_SIZE, path, true);
            }
        } else {
            res = CONF_ERR_UNKNOWN_DEFINITION;
        }
        if (res)
            return res;
    }
    return 0;
}

// The line as messages show it: control characters as "?", and the value
// after every "password" word as "***".
std::string displayed_line(std::string_view line)
{
    std::string out;
    bool hide_next = false;
    size_t i = 0;
    // Blanks are copied as they are so the shown line keeps its spacing; whatever word follows
    // "password" is replaced, so "password password x" shows as "password *** x".
    while (i < line.size()) {
        if (is_blank(line[i])) {
            out += line[i++];
            continue;
        }
        size_t e = i;
        while (e < line.size() && !is_blank(line[e]))
            e++;
        std::string_view word = line.substr(i, e - i);
        if (hide_next) {
            out += "***";
            hide_next = false;
        } else {
            for (char c : word)
                out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
            hide_next = word == "password";
        }
        i = e;
    }
    return out;
}

} // namespace

int conf_parse(const char *text, mvsrv_conf *conf, log_ctx *log, std::string *reason)
{
    std::string_view rest(text);
    int line_no = 0;
    mvsrv_conf_server *current = nullptr;
    mvsrv_conf_server **server_tail = &conf->servers;
    // Where the current server's next rule goes and the virtual ports its
    // rules name (its rules come in one run of lines), and the servers'
    // hosts and ports: each line is checked and placed in constant time.
    mvsrv_conf_device **device_tail = nullptr;
    // Bit n marks virtual port n as named by an earlier rule of the current server; reset for each
    // new server line.
    uint64_t ports = 0;
    // Lower-case "port:host" keys of the servers so far, so a repeated entry is found in constant
    // time whatever its letter case.
    std::unordered_set<std::string> hosts;
    uint32_t servers = 0;
    bool seen_log = false, seen_ssl = false, seen_callback = false, seen_control = false;
    // Lines end at "\n"; a last line without one is still read, and line_no counts from 1 for the
    // messages.
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        line_no++;
        std::string_view line = conf_trim(raw);
        if (line.empty())
            continue;
        words_t w;
        // A trimmed line that is not empty holds at least one word, so w[0] below always exists.
        for (std::string_view r = line, t; !(t = conf_next_token(&r)).empty();)
            w.push_back(t);
        const std::string_view key = w[0];
        int res = 0;
        mvsrv_conf_server *next_current = nullptr;
        if (key == "log" || key == "ssl" || key == "callback") {
            // log, ssl and callback may each appear once; a second line of any of them is refused
            // rather than merged with the first.
            bool &seen = key == "log" ? seen_log : key == "ssl" ? seen_ssl : seen_callback;
            if (seen)
                res = CONF_ERR_REPEATED_SECTION;
            else
                res = key == "log" ? conf_parse_log(w, conf)
                    : key == "ssl" ? conf_parse_ssl(w, conf) : conf_parse_callback(w, conf);
            seen = true;
        } else if (key == "control") {
            res = seen_control ? int(CONF_ERR_REPEATED_SECTION) : conf_parse_control(w, conf);
            seen_control = true;
        } else if (key == "server" && servers == CONF_MAX_SERVERS) {
            // Each entry is stored under a server id of its own.
            res = CONF_ERR_TOO_MANY_SERVERS;
        } else if (key == "server") {
            // Linked into the list before it is parsed, so conf_clear frees the entry even when
            // its line turns out wrong.
            servers++;
            auto *srv = static_cast<mvsrv_conf_server *>(calloc(1, sizeof(mvsrv_conf_server)));
            if (!srv) {
                res = CONF_ERR_NOMEM;
            } else {
                *server_tail = srv;
                server_tail = &srv->next;
                next_current = srv;
                device_tail = &srv->devices;
                ports = 0;
                res = conf_parse_server(w, srv);
                if (res == 0) {
                    // Built from the port as the parser stored it (0 for a callback entry) and the
                    // host in lower case, so "server HOST.example:7000" after "server
                    // host.example:7000" is refused as a repeated server.
                    std::string key = std::to_string(srv->port) + ":" + srv->host;
                    for (char &c : key)
                        c = char(tolower(static_cast<unsigned char>(c)));
                    try {
                        if (!hosts.insert(std::move(key)).second)
                            res = CONF_ERR_REPEATED_SERVER;
                    } catch (const std::bad_alloc &) {
                        res = CONF_ERR_NOMEM;
                    }
                }
            }
        } else if (key == "device") {
            if (!current) {
                res = CONF_ERR_DEVICE_WITHOUT_SERVER;
            } else {
                // Made with new rather than calloc because the rule holds std::string members;
                // linked at once so conf_clear deletes it on any later error.
                auto *dev = new (std::nothrow) mvsrv_conf_device;
                if (!dev) {
                    res = CONF_ERR_NOMEM;
                } else {
                    *device_tail = dev;
                    device_tail = &dev->next;
                    // Every id starts as any, so a rule with no hwid, or with only some parts of
                    // one, matches every value left out.
                    dev->vid = dev->pid = dev->rev = CONF_ID_ANY;
                    dev->flags = CONF_DEVICE_F_TEXT;
                    // The string assignments in set_text and set_classes may throw; bad_alloc
                    // becomes the out-of-memory code instead of leaving the parse.
                    try {
                        res = conf_parse_device(w, dev);
                    } catch (const std::bad_alloc &) {
                        res = CONF_ERR_NOMEM;
                    }
                    // Two rules of one server may not name the same virtual port; ports are at
                    // most 31, so the shift stays inside the 64-bit mask.
                    if (res == 0 && dev->port) {
                        if ((ports >> dev->port) & 1u)
                            res = CONF_ERR_REPEATED_DEFINITION;
                        ports |= uint64_t(1) << dev->port;
                    }
                }
                next_current = current;
            }
        } else {
            res = CONF_ERR_UNKNOWN_SECTION;
        }
        // Only a server line, or a device line following one, keeps a current server: any other
        // section between them ends the run, so a later device line is refused as without a
        // server.
        current = next_current;
        if (res) {
            const std::string why =
                "line " + std::to_string(line_no) + ": " + conf_error_text(res) + ": " + displayed_line(raw);
            log_error(log, "%s", why.c_str());
            if (reason)
                *reason = why;
            return -1;
        }
    }
    log_info(log, "parsing OK");
    return 0;
}

int conf_update(const char *path, mvsrv_conf *conf, std::string *reason)
{
    conf_log cl(LOG_LEVEL_WARNING);
    log_ctx *log = &cl.log;
    // The record is cleared first, so after any failure it holds nothing or only what was parsed
    // before the failing line, never the earlier settings.
    conf_clear(conf);
    // The reason for the user beside the message of the log.
    auto refuse = [&](std::string why) {
        if (reason)
            *reason = std::move(why);
        return -1;
    };
    // Opened without blocking (a FIFO or a device node would hold the
    // daemon at open or read); only a regular file is read.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        // A missing file returns 2 with no message and no reason; other open failures return their
        // errno, while every later failure returns -1.
        if (err == ENOENT)
            return 2;
        log_error(log, "failed to open configuration file %s: %s", path, strerror(err));
        if (reason)
            *reason = strerror(err);
        return err;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        log_error(log, "failed to get configuration file size: %s", strerror(err));
        close(fd);
        return refuse(strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        log_error(log, "failed to read configuration file: %s is not a regular file", path);
        close(fd);
        return refuse("not a regular file");
    }
    // Read to its end whatever its size says (files under /proc say 0);
    // far beyond any real settings, a bound keeps a wrong file from taking
    // the memory.
    constexpr size_t MAX_SIZE = 4 << 20;
    std::string body;
    char chunk[16384];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            log_error(log, "failed to read configuration file: %s", strerror(err));
            close(fd);
            return refuse(strerror(err));
        }
        if (n == 0)
            break;
        // Tested before appending, so the text read never exceeds MAX_SIZE, 4 << 20 = 4194304
        // bytes.
        if (body.size() + size_t(n) > MAX_SIZE) {
            log_error(log, "configuration file is too large: more than %d bytes", int(MAX_SIZE));
            close(fd);
            return refuse("larger than " + std::to_string(MAX_SIZE) + " bytes");
        }
        body.append(chunk, size_t(n));
    }
    close(fd);
    // A NUL would end the text conf_parse reads through c_str() early and hide the rest of the
    // file, so it is refused; the line named counts the newlines before it, plus one.
    if (const size_t nul = body.find('\0'); nul != std::string::npos) {
        const std::string where =
            "line " + std::to_string(std::count(body.begin(), body.begin() + ptrdiff_t(nul), '\n') + 1);
        log_error(log, "configuration file holds a NUL byte (%s)", where.c_str());
        return refuse(where + " holds a NUL byte");
    }
    // A file without a setting line is settings without anything in them:
    // its import removes every rule and option.
    return conf_parse(body.c_str(), conf, log, reason);
}

// ---------------------------------------------------------------------------
// Export.

namespace {

void conf_line_append(std::string *line, const char *separator, const char *word)
{
    // The separator goes only between words: appending "log" and then "info" to an empty line
    // gives "log info".
    if (!line->empty())
        *line += separator;
    *line += word;
}

int conf_write_all(int fd, const std::string &text)
{
    size_t off = 0;
    // Loops over partial writes; returns 0 or the negative errno of the first failure other than
    // EINTR.
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        off += size_t(n);
    }
    return 0;
}

const char *level_word(int level)
{
    // The same words conf_parse_log reads; "unknown" marks a level the file has no word for, which
    // general_flaw refuses before anything is written.
    switch (level) {
    case LOG_LEVEL_NONE:
        return "none";
    case LOG_LEVEL_ERROR:
        return "error";
    case LOG_LEVEL_WARNING:
        return "warning";
    case LOG_LEVEL_INFO:
        return "info";
    case LOG_LEVEL_DEBUG:
        return "debug";
    default:
        return "unknown";
    }
}

// "the WHAT holds FLAW": a value the file cannot carry, named with what
// in it the file cannot carry (a password's value is never shown).
std::string value_flaw(const char *what, const char *value, bool secret, const char *flaw)
{
    std::string t = std::string("the ") + what;
    // A secret value is never put into the text; otherwise it is quoted, as in: the log file
    // "/var/log/a b" holds a blank.
    if (!secret)
        t += std::string(" \"") + value + "\"";
    return t + " holds " + flaw;
}

// Why the file cannot carry the log, TLS, callback or control group
// settings; empty when it can. (Only a database changed by other means
// holds such values: the commands that store them check them. The callback
// password is any text the servers may give: a callback line whose password
// the file cannot carry is left out on its own, see conf_lines.)
std::string general_flaw(const mvsrv_conf *conf)
{
    const struct {
        const char *what;
        const char *value;
        bool no_colon;
        bool secret;
    } texts[] = {
        {"log file", conf->log_file, false, false},
        {"ssl certificate", conf->ssl_cert, false, false},
        {"ssl key", conf->ssl_key, false, false},
        {"ssl trusted certificates", conf->ssl_trusted, false, false},
        {"callback script", conf->cb_path, false, false},
        {"control group", conf->ui_group, true, false},
    };
    // The first flawed text stops the check, so only one reason is reported even when several
    // values are wrong.
    for (const auto &t : texts)
        if (const char *flaw = conf_value_flaw(t.value, t.no_colon))
            return value_flaw(t.what, t.value, t.secret, flaw);
    // -1 is the unset level and needs no word; any other level without a word would be written as
    // "unknown", which the parser refuses.
    if (conf->log_level != -1 && strcmp(level_word(conf->log_level), "unknown") == 0)
        return "the log level " + std::to_string(conf->log_level) + " has no word in the file";
    if (conf->log_type > CONF_LOG_FILE)
        return "the log type " + std::to_string(conf->log_type) + " has no word in the file";
    if (conf->log_type == CONF_LOG_FILE && !conf->log_file[0])
        return "the log goes to a file without a name";
    // Both set or both empty: conf_parse_ssl refuses either alone, so such a file could not be
    // read back.
    if (!conf->ssl_key[0] != !conf->ssl_cert[0])
        return "an ssl key and certificate go together: one of them is missing";
    // The confirmation settings matter only when a callback line is written, which happens only
    // while cb_port is not 0.
    if (conf->cb_port && conf->cb_confirm_type > CONF_CONFIRM_SCRIPT)
        return "the callback confirmation " + std::to_string(conf->cb_confirm_type) + " has no word in the file";
    if (conf->cb_port && conf->cb_confirm_type == CONF_CONFIRM_SCRIPT && !conf->cb_path[0])
        return "the callback confirmation script has no name";
    return {};
}

// A value as the words of a line hold it (`shown`: as a message names it,
// in quotes when the file could not carry it).
std::string word_of(const char *value, bool no_colon, bool shown)
{
    // Words for the file go out as they are; words for messages get quotes only when the file
    // could not carry them, which shows where a blank or comment sign sits.
    if (!shown || conf_value_ok(value, no_colon))
        return value;
    return std::string("\"") + value + "\"";
}

// The port the file reads back for a server entry.
uint16_t port_read_back(const mvsrv_conf_server *s)
{
    // The parser stores port 0 for a callback entry whatever the record holds, so keys and
    // messages use the same.
    return s->type == CONF_SERVER_CALLBACK ? 0 : s->port;
}

// The "server" line of an entry (`shown`: as messages name it, the password
// as "***"; `with_password`: false leaves the password out).
std::string server_words(const mvsrv_conf_server *s, bool shown, bool with_password = true)
{
    std::string line = "server " + word_of(s->host, true, shown);
    // The default port is not written since the parser gives it back; a callback entry writes none
    // because the parser refuses a port for it.
    if (s->type != CONF_SERVER_CALLBACK && s->port != CONF_DEFAULT_SERVER_PORT)
        line += ":" + std::to_string(s->port);
    if (s->type != CONF_SERVER_UNSET) {
        const char *t = s->type == CONF_SERVER_AUTO     ? "auto"
                      : s->type == CONF_SERVER_MANUAL   ? "manual"
                      : s->type == CONF_SERVER_CALLBACK ? "callback" : "unknown";
        conf_line_append(&line, " ", t);
    }
    if (s->password[0] && with_password) {
        conf_line_append(&line, " ", "password");
        conf_line_append(&line, " ", shown ? "***" : s->password);
    }
    if (s->ssl != CONF_SSL_DEFAULT) {
        conf_line_append(&line, " ", "ssl");
        conf_line_append(&line, " ", s->ssl == CONF_SSL_NO        ? "no"
                                     : s->ssl == CONF_SSL_REQUIRE ? "require" : "unknown");
    }
    return line;
}

// The "device" line of a rule (`shown`: as messages name it, with all
// three ids, the password as "***").
std::string device_words(const mvsrv_conf_device *d, bool shown)
{
    std::string line = "device";
    char buf[64];
    if (d->type != CONF_DEVICE_UNSET)
        conf_line_append(&line, " ", d->type == CONF_DEVICE_AUTO     ? "auto"
                                     : d->type == CONF_DEVICE_MANUAL ? "manual" : "unknown");
    const uint16_t ids[3] = {d->vid, d->pid, d->rev};
    // For the file, written only when the vendor is set, since device_flaw leaves out rules naming
    // a product under any vendor; shown lines carry all three ids, ffff included, so messages show
    // what was stored.
    if (d->vid != CONF_ID_ANY || (shown && (d->pid != CONF_ID_ANY || d->rev != CONF_ID_ANY))) {
        std::string hwid;
        // Ids go out up to the first any one: vendor 046d, product c52b, release any gives "hwid
        // 046d:c52b", which conf_parse_hwid reads back with the release any.
        for (int i = 0; i < 3 && (shown || ids[i] != CONF_ID_ANY); i++) {
            snprintf(buf, sizeof buf, "%04x", ids[i]);
            conf_line_append(&hwid, ":", buf);
        }
        conf_line_append(&line, " ", ("hwid " + hwid).c_str());
    }
    // The triple that matching compares: the rule's first, against the
    // device's first (its device-level classes). Every value up to the last
    // one that is set: a protocol under any subclass (08:00:50) must come
    // back as written.
    const mvsrv_conf_class first = d->n_cls && !d->cls.empty() ? d->cls[0] : mvsrv_conf_class{0, 0, 0};
    const uint8_t v[3] = {first.cls, first.subcls, first.proto};
    if (v[0] || v[1] || v[2]) {
        // n counts up to the last value that is set: 08:00:50 keeps all three, 03:01:00 gives
        // "03:01", and 08 alone gives "08".
        int n = v[2] ? 3 : v[1] ? 2 : 1;
        std::string cls;
        for (int k = 0; k < n; k++) {
            snprintf(buf, sizeof buf, "%02x", v[k]);
            conf_line_append(&cls, ":", buf);
        }
        conf_line_append(&line, " ", ("class " + cls).c_str());
    }
    if (d->serial[0]) {
        conf_line_append(&line, " ", "serial");
        conf_line_append(&line, " ", word_of(d->serial.c_str(), false, shown).c_str());
    }
    // The bus and the ports up to the last one that is set.
    int last = 7;
    // Trailing zeros are cut, inner ones kept: bus 1 with ports 0 and 3 gives "location 1-0.3",
    // which conf_parse_location reads back into the same bytes.
    while (last >= 0 && d->location[last] == 0)
        last--;
    if (last >= 0) {
        std::string loc;
        for (int k = 0; k <= last; k++) {
            snprintf(buf, sizeof buf, "%s%u", k == 0 ? "" : k == 1 ? "-" : ".", d->location[k]);
            loc += buf;
        }
        conf_line_append(&line, " ", ("location " + loc).c_str());
    }
    if (d->port) {
        snprintf(buf, sizeof buf, "port %hhu", d->port);
        conf_line_append(&line, " ", buf);
    }
    if (d->password[0]) {
        conf_line_append(&line, " ", "password");
        conf_line_append(&line, " ", shown ? "***" : d->password.c_str());
    }
    if (d->s_path[0]) {
        conf_line_append(&line, " ", "exec");
        // Owner and path joined by one colon, the way conf_parse_device splits them again at the
        // last colon.
        std::string v = d->s_owner[0] ? d->s_owner + ":" + d->s_path : d->s_path;
        conf_line_append(&line, " ", word_of(v.c_str(), false, shown).c_str());
    }
    return line;
}

// A server entry's host and port as the file reads them back, as a key:
// any host one host, letter case ignored.
std::string server_key(const mvsrv_conf_server *s)
{
    // Built like the key conf_parse keeps for repeated servers, so an entry counts as a repeat
    // here exactly when the parser would refuse it as one.
    const bool any_host = strcmp(s->host, "0.0.0.0") == 0 || strcmp(s->host, "*") == 0;
    std::string key = std::to_string(port_read_back(s)) + ":" + (any_host ? "0.0.0.0" : s->host);
    for (char &c : key)
        c = char(tolower(static_cast<unsigned char>(c)));
    return key;
}

// Why the file cannot carry a server entry after the entries written (their
// server_key in `written`); empty when it can.
std::string server_flaw(const mvsrv_conf_server *s, const std::unordered_set<std::string> &written)
{
    // Tested in this order so that the reason given is the first rule the entry breaks; a
    // non-callback entry with any host or port 0 could not be read back by conf_parse_server.
    if (!s->host[0])
        return "its host is empty";
    if (const char *flaw = conf_value_flaw(s->host, true))
        return std::string("its host holds ") + flaw;
    if (s->type > CONF_SERVER_CALLBACK || s->ssl > CONF_SSL_REQUIRE)
        return "its type " + std::to_string(s->type) + " or TLS setting " + std::to_string(s->ssl) +
               " has no word in the file";
    const bool any_host = strcmp(s->host, "0.0.0.0") == 0 || strcmp(s->host, "*") == 0;
    if (s->type != CONF_SERVER_CALLBACK && any_host)
        return "any host (0.0.0.0) is for servers that call in only";
    if (s->type != CONF_SERVER_CALLBACK && s->port == 0)
        return "its port is 0";
    // Last, so only entries that are otherwise writable meet it; the caller adds keys of written
    // entries only, so the first of two equal entries is kept.
    if (written.count(server_key(s)))
        return "an earlier server entry has the same host and port";
    return {};
}

// Why the file cannot carry a device rule of a server whose rules written
// so far name the virtual ports `ports` (bit n: port n); empty when it can.
std::string device_flaw(const mvsrv_conf_device *d, uint32_t ports)
{
    if (d->type > CONF_DEVICE_MANUAL)
        return "its type " + std::to_string(d->type) + " has no word in the file";
    // The file names a product only with its vendor, a release only with
    // its product.
    if ((d->vid == CONF_ID_ANY && (d->pid != CONF_ID_ANY || d->rev != CONF_ID_ANY)) ||
        (d->pid == CONF_ID_ANY && d->rev != CONF_ID_ANY))
        return "its ids name a product or release under any vendor or product (ffff), which the file cannot "
               "write";
    if (const char *flaw = conf_value_flaw(d->serial.c_str(), false))
        return std::string("its serial holds ") + flaw;
    if (const char *flaw = conf_value_flaw(d->password.c_str(), false))
        return std::string("its password holds ") + flaw;
    if (d->s_path[0]) {
        if (const char *flaw = conf_value_flaw(d->s_owner.c_str(), true))
            return std::string("its script user holds ") + flaw;
        if (const char *flaw = conf_value_flaw(d->s_path.c_str(), true))
            return std::string("its script path holds ") + flaw;
        // conf_parse_device refuses a script path that is not absolute, so such a rule could not
        // be read back.
        if (d->s_path[0] != '/')
            return "its script path does not begin with \"/\"";
    }
    // The parser takes 1 to 31 only, and the 32-bit ports mask holds bits up to 31.
    if (d->port > 31)
        return "its virtual port " + std::to_string(d->port) + " is not one of 1 to 31";
    if (d->port && (ports >> d->port) & 1u)
        return "its virtual port " + std::to_string(d->port) + " is named by an earlier rule of the server";
    return {};
}

// The whole file; each server entry and device rule the file cannot carry
// is left out and named in *left_out.
std::string conf_lines(const mvsrv_conf *conf, std::vector<std::string> *left_out)
{
    std::string out, line;
    char buf[64];
    auto end_line = [&] {
        out += line;
        out += '\n';
        line.clear();
    };
    // Lines go out in the order log, ssl, callback, control, then each server followed by its
    // rules; a device line must follow its server's line for conf_parse to attach it there.
    if (conf->log_level != -1 || conf->log_type != CONF_LOG_UNSET) {
        conf_line_append(&line, " ", "log");
        if (conf->log_level != -1)
            conf_line_append(&line, " ", level_word(conf->log_level));
        if (conf->log_type == CONF_LOG_SYSLOG) {
            conf_line_append(&line, " ", "syslog");
        } else if (conf->log_type == CONF_LOG_FILE) {
            conf_line_append(&line, " ", "file");
            conf_line_append(&line, " ", conf->log_file);
        } else if (conf->log_type != CONF_LOG_UNSET) {
            conf_line_append(&line, " ", "unknown");
        }
        end_line();
    }
    if (conf->ssl_require || conf->ssl_key[0] || conf->ssl_cert[0] || conf->ssl_trusted[0] || conf->ssl_check_cn) {
        conf_line_append(&line, " ", "ssl");
        if (conf->ssl_require)
            conf_line_append(&line, " ", "require");
        const struct {
            const char *word;
            const char *value;
        } paths[] = {{"key", conf->ssl_key}, {"cert", conf->ssl_cert}, {"trusted", conf->ssl_trusted}};
        for (const auto &p : paths) {
            if (p.value[0]) {
                conf_line_append(&line, " ", p.word);
                conf_line_append(&line, " ", p.value);
            }
        }
        if (conf->ssl_check_cn)
            conf_line_append(&line, " ", "checkCN");
        end_line();
    }
    // Without its password the line would let every calling-in server in:
    // a password the file cannot carry leaves the whole line out.
    const char *cb_flaw = conf->cb_port != 0 ? conf_value_flaw(conf->cb_passwd, false) : nullptr;
    if (conf->cb_port != 0) {
        conf_line_append(&line, " ", "callback");
        const uint32_t a = conf->cb_ip;
        if (a == 0)
            snprintf(buf, sizeof buf, "*:%hu", conf->cb_port);
        else
            snprintf(buf, sizeof buf, "%u.%u.%u.%u:%hu", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
                     conf->cb_port);
        conf_line_append(&line, " ", buf);
        if (conf->cb_passwd[0]) {
            conf_line_append(&line, " ", "password");
            // The "***" only ever reaches the left-out message built from this line: when the
            // password has a flaw the line itself is dropped below.
            conf_line_append(&line, " ", cb_flaw ? "***" : conf->cb_passwd);
        }
        if (conf->cb_confirm_type == CONF_CONFIRM_UI) {
            conf_line_append(&line, " ", "confirm UI");
        } else if (conf->cb_confirm_type == CONF_CONFIRM_SCRIPT) {
            conf_line_append(&line, " ", "script");
            conf_line_append(&line, " ", conf->cb_path);
        }
        if (cb_flaw) {
            left_out->push_back(line + ": its password holds " + cb_flaw);
            line.clear();
        } else {
            end_line();
        }
    }
    if (conf->ui_group[0]) {
        conf_line_append(&line, " ", "control group");
        conf_line_append(&line, " ", conf->ui_group);
        end_line();
    }
    std::unordered_set<std::string> written;
    for (const mvsrv_conf_server *s = conf->servers; s; s = s->next) {
        // An entry the file cannot carry is left out with all its rules, since written alone those
        // rules would attach to the server line above them; the message counts the rules.
        if (const std::string why = server_flaw(s, written); !why.empty()) {
            size_t rules = 0;
            for (const mvsrv_conf_device *d = s->devices; d; d = d->next)
                rules++;
            left_out->push_back(server_words(s, true) +
                                (rules ? " with its " + std::to_string(rules) + (rules == 1 ? " rule" : " rules")
                                       : std::string()) +
                                ": " + why);
            continue;
        }
        written.insert(server_key(s));
        // A password the file cannot carry is left out alone, so that the
        // server's rules stay; the server then asks for it again.
        const char *pw_flaw = conf_value_flaw(s->password, false);
        if (pw_flaw)
            left_out->push_back("the password of " + server_words(s, true, false) + ": it holds " + pw_flaw +
                                "; the server is written without it");
        line = server_words(s, false, !pw_flaw);
        end_line();
        // Only rules actually written mark their ports, matching what the parser will see when it
        // reads the file back.
        uint32_t ports = 0;
        for (const mvsrv_conf_device *d = s->devices; d; d = d->next) {
            if (const std::string why = device_flaw(d, ports); !why.empty()) {
                left_out->push_back(device_words(d, true) + " of " + server_words(s, true, !pw_flaw) + ": " + why);
                continue;
            }
            if (d->port)
                ports |= 1u << d->port;
            line = device_words(d, false);
            end_line();
        }
    }
    return out;
}

} // namespace

int conf_save(const char *path, const mvsrv_conf *conf, conf_save_report *report)
{
    conf_log cl(LOG_LEVEL_ERROR);
    log_ctx *log = &cl.log;
    conf_save_report local;
    // Without a report a local one collects the reason and the left-out list, so callers may pass
    // null.
    conf_save_report &rep = report ? *report : local;
    rep = {};
    // A general flaw refuses the whole export before any file is made, so the target keeps its old
    // contents.
    if (std::string why = general_flaw(conf); !why.empty()) {
        log_error(log, "%s, which the configuration file cannot carry", why.c_str());
        rep.reason = why + ", which the file cannot carry";
        return -1;
    }
    const std::string text = conf_lines(conf, &rep.left_out);

    // Written beside the target and renamed over it once complete, so the
    // file is never seen half-written.
    std::string tmp = std::string(path) + ".XXXXXX";
    // mkostemp replaces the six X's with a unique suffix beside the target, so the rename below
    // stays on one file system and replaces the target in one step.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        log_error(log, "unable to create file %s: %i", path, -err);
        rep.reason = strerror(err);
        return -err;
    }
    // The text may hold passwords in clear, so only the owner may read or write the file.
    fchmod(fd, 0600);
    int res = conf_write_all(fd, text);
    // fsync before the rename, so that after a crash the target holds either the old file or the
    // complete new one.
    if (res == 0 && fsync(fd) != 0)
        res = -errno;
    if (close(fd) != 0 && res == 0)
        res = -errno;
    // Each step runs only while all earlier ones succeeded; the first failure's negative errno is
    // kept for the log and the reason.
    if (res == 0 && rename(tmp.c_str(), path) != 0)
        res = -errno;
    if (res != 0) {
        log_error(log, "unable to write in file %s: %i", path, res);
        rep.reason = strerror(-res);
        // The temporary file is removed after any failure, so nothing half-written is left beside
        // the target.
        unlink(tmp.c_str());
        return -1;
    }
    // Success even when entries were left out: the caller learns of them only through the report's
    // left_out list.
    return 0;
}
