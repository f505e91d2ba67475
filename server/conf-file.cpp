/*
 * Reads, checks and writes the daemon's configuration file, an INI-like text with an optional
 * "[daemon options]" section and device sections that each become a share_rule. A Parser walks the
 * text line by line and fills the file-scope import_options and import_rules lists. apply_import
 * then copies them with fresh ids, stores them in the settings database and only then moves them
 * into the live option_list and rule_list. Export walks the live lists with a Writer that refuses
 * any line that would not read back, and replaces the file through a temporary name and a rename.
 * Files are read and written either in the daemon or in a child started by as_user_start with a
 * requester's identity, and warnings and failure reasons collect in diagnostics, which is cleared
 * when an import or export begins.
 */
#include "server/conf-file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/conf-limits.h"
#include "server/srvglobals.h"
#include "runtime/text-escape.h"

// Options of the latest import, pushed by Parser::daemon_key and emptied by free_import_lists;
// they take effect only through apply_import.
daemon_option_list import_options = {nullptr};
// Rules of the latest import, appended by close_section in file order; apply_import copies them
// with new ids.
share_rule_list import_rules = {nullptr, nullptr};

namespace {

// 16 << 20 = 16777216 bytes, the cap on a file read here and on the text collected from a child.
constexpr size_t MAX_FILE_SIZE = 16u << 20;
// Compared byte for byte with the trimmed header, so "[Daemon Options]" opens a device section
// instead.
const char DAEMON_SECTION[] = "[daemon options]";

// Counts every conf_warning_msg call since import_begins; conftest hands it to its caller.
unsigned warning_count;
// Also holds export failure reasons; each entry is already escaped, and the list is cleared by
// import_begins and export_begins.
std::vector<std::string> diagnostics;   // of the last file read

// The six ASCII whitespace bytes, with no locale involved, so bytes above 0x7F are never trimmed.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII only: bytes outside A-Z pass unchanged, so key comparisons do not depend on the locale.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The value of one hexadecimal digit in either case, or -1 for any other byte.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// \\ and \xHH of a quoted value; any other backslash stays as it is.
std::string unescape(std::string_view s)
{
    std::string out;
    // Example: a\x41\\b becomes aA\b; a lone trailing backslash, or \x4 without a second hex
    // digit, is copied as it is.
    for (size_t i = 0; i < s.size(); i++) {
        // "\\" is matched first, so \\x41 yields a backslash followed by the text x41, not 'A'.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            i++;
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
                   hex_digit(s[i + 2]) >= 0 && hex_digit(s[i + 3]) >= 0) {
            // Two digits make one byte, which can be NUL for \x00; Parser::key rejects such a
            // value.
            out += char(hex_digit(s[i + 2]) * 16 + hex_digit(s[i + 3]));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Only "true" or "false" in any case; anything else, such as "1" or "yes", fails and leaves *out
// as it was.
bool parse_bool(std::string_view v, bool *out)
{
    std::string l = lower(v);
    if (l == "true") *out = true;
    else if (l == "false") *out = false;
    else return false;
    return true;
}

bool parse_number(const std::string &v, uint64_t max, uint64_t *out)
{
    // An embedded NUL would end c_str() early, so conf_parse_number would see only a prefix of the
    // value.
    if (v.find('\0') != std::string::npos) return false;
    return conf_parse_number(v.c_str(), max, out);
}

// One to three hexadecimal numbers (optional 0x) separated by ":", each at
// most max. The count of numbers, or 0 when the value is not such a list.
int parse_hex_list(std::string_view v, unsigned max, unsigned out[3])
{
    // Example with max 0xFFFF: "0x1d6b:0104" fills out with 0x1d6b and 0x104 and returns 2; "12:"
    // returns 0 because its last part is empty.
    int n = 0;
    for (;;) {
        size_t colon = v.find(':');
        std::string_view part = v.substr(0, colon);
        // Tested at the top of each pass, so a fourth part rejects the whole list rather than
        // being ignored.
        if (n == 3) return 0;
        if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
            part.remove_prefix(2);
        if (part.empty()) return 0;
        unsigned value = 0;
        for (char c : part) {
            int d = hex_digit(c);
            if (d < 0) return 0;
            value = value * 16 + unsigned(d);
            // Tested after each digit, so value never grows past max*16+15 and cannot overflow;
            // leading zeros such as 000000ff are still accepted.
            if (value > max) return 0;
        }
        out[n++] = value;
        if (colon == std::string_view::npos) return n;
        v.remove_prefix(colon + 1);
    }
}

// BUS-P1.P2...: decimal numbers from 1 to 254 separated by "-" or ".".
// 0, or the message of the failure.
const char *parse_port(std::string_view v, share_rule *r)
{
    // numbers[0] is the bus and the rest are ports, so at most RULE_MAX_PORTS ports fit.
    uint8_t numbers[1 + RULE_MAX_PORTS];
    size_t count = 0, i = 0;
    for (;;) {
        // Reached at the start and after each separator, so an empty value, a leading separator or
        // a doubled or trailing one fails here.
        if (i >= v.size() || v[i] < '0' || v[i] > '9') return "Port value is invalid";
        unsigned value = 0;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
            value = value * 10 + unsigned(v[i] - '0');
            // Tested per digit, so 255 or a long run of digits stops at once.
            if (value > 254) return "Port value is invalid";
            i++;
        }
        // Buses and ports are numbered from 1: a 0 would not come back from
        // the settings database unchanged.
        if (value == 0) return "Port value is invalid";
        // sizeof numbers is its element count because the elements are single bytes.
        if (count == sizeof numbers) return "Port value is too long";
        numbers[count++] = uint8_t(value);
        // Example: "1-2.3" gives bus 1 and ports 2 and 3 with port_count 2; "1" alone gives bus 1
        // and port_count 0.
        if (i == v.size()) break;
        if (v[i] != '-' && v[i] != '.') return "Port value is invalid";
        i++;
    }
    r->bus = numbers[0];
    r->port_count = uint8_t(count - 1);
    // Slots past port_count are zeroed.
    memset(r->ports, 0, sizeof r->ports);
    for (size_t k = 1; k < count; k++) r->ports[k - 1] = numbers[k];
    return nullptr;
}

std::string parse_failure(const char *kind, std::string_view value)
{
    return std::string("Failed to parse ") + kind + " value '" + std::string(value) + "'";
}

// The line as a warning gives it: a password's value hidden, at most
// CONF_MAX_LINE bytes of it. Escaped where it is shown (the logger escapes
// its messages).
std::string hidden_line(std::string_view line)
{
    std::string_view body = line;
    size_t eq = line.find('=');
    // The key is trimmed and lowered as Parser::line does, so " PassWord = x" is hidden as well.
    bool secret = eq != std::string_view::npos && lower(trim(line.substr(0, eq))) == "password";
    if (secret) body = line.substr(0, eq + 1);
    // Cut after hiding: a non-password line longer than CONF_MAX_LINE shows its first
    // CONF_MAX_LINE bytes plus "...".
    bool cut = body.size() > CONF_MAX_LINE;
    if (cut) body = body.substr(0, CONF_MAX_LINE);
    std::string out(body);
    if (secret) out += "(hidden)";
    if (cut) out += "...";
    return out;
}

// Parser state of one file.
struct Parser {
    // Set by every problem without stopping the parse, so one run reports all problems; ini_parse
    // turns it into -1.
    bool failed = false;
    // Kept across sections, so a key already given in an earlier "[daemon options]" section counts
    // as repeated.
    std::set<std::string> options_seen; // in every [daemon options] section

    // The open section.
    bool open = false;
    // True for the daemon section, where rule stays null.
    bool daemon = false;
    std::string name;
    share_rule *rule = nullptr; // owned until it joins import_rules
    // Reset per section by start_section and set by fail(); a device section with it is dropped by
    // close_section instead of appended.
    bool key_failed = false;
    bool seen_class_code = false, seen_no_reset = false, seen_takeaway = false,
         seen_postpone = false, seen_share_intf = false, seen_share = false;
    // Shared by the "share" and "share-interface" checks, which refuse each other in either order.
    bool share_false = false;
    // Mark values set through the obsolete keys so that a later class-code is refused.
    bool obsolete_class = false, obsolete_subclass = false, obsolete_protocol = false;
    // Line number and text of the hwid, subclass and protocol keys, kept so close_section's
    // dependency warnings point at the key's line rather than the section's end.
    int hwid_line = 0, subclass_line = 0, protocol_line = 0;
    std::string hwid_text, subclass_text, protocol_text;

    // Frees a rule still open when ini_parse returns early with -12.
    ~Parser() { delete rule; }

    void warn(const std::string &message, int line_no, std::string_view line)
    {
        // Every parser warning goes through conf_warning_msg, which counts it, logs it and keeps
        // it among the diagnostics.
        conf_warning_msg(message.c_str(), line_no, line);
    }

    // A failing key: warning, section and file failed.
    int fail(const std::string &message, int line_no, std::string_view line)
    {
        // Callers in line() ignore the -1, so parsing continues with the next line.
        warn(message, line_no, line);
        key_failed = true;
        failed = true;
        return -1;
    }

    // Closes the open section; -12 when memory runs out.
    int close_section()
    {
        // A second call is harmless; ini_parse calls it once more at the end for the last section.
        if (!open) return 0;
        open = false;
        if (daemon) {
            // Daemon options have already been pushed one by one, so good keys of a failed daemon
            // section stay in import_options; only a debug note is logged.
            if (key_failed) log_debug(&logger, "section %s is failed", hidden_line(name).c_str());
            return 0;
        }
        // Nonzero flags from rule_score report keys whose prerequisite is missing; the whole file
        // then fails and the rule is freed below.
        uint32_t err = rule_score(rule);
        if (err) {
            failed = true;
            // Each else-if pair warns only once: of the hardware id pair and of the class pair,
            // the first matching flag is reported.
            if (err & RULE_ERR_PID_WITHOUT_VID)
                warn("ProductId is specified without VendorId", hwid_line, hwid_text);
            else if (err & RULE_ERR_REV_WITHOUT_PID)
                warn("Revision is specified without ProductId", hwid_line, hwid_text);
            if (err & RULE_ERR_SUBCLASS_WITHOUT_CLASS)
                warn("Subclass is specified without Class", subclass_line, subclass_text);
            else if (err & RULE_ERR_PROTOCOL_WITHOUT_SUBCLASS)
                warn("Protocol is specified without Subclass", protocol_line, protocol_text);
        } else if (key_failed) {
            log_debug(&logger, "section %s is failed", hidden_line(name).c_str());
        } else {
            // Ownership moves to import_rules; clearing rule keeps the delete below from freeing
            // it.
            rule_list_append(&import_rules, rule);
            rule = nullptr;
        }
        // Reached for a rejected rule, which is freed here.
        delete rule;
        rule = nullptr;
        return 0;
    }

    int start_section(std::string_view header)
    {
        // The previous section is finished before its state is reset for the new one.
        int r = close_section();
        if (r) return r;
        open = true;
        // The name is the whole trimmed header with its brackets, such as "[my device]", and
        // becomes the rule's name as is; valid_header expects this form on export.
        name = std::string(header);
        daemon = name == DAEMON_SECTION;
        key_failed = false;
        seen_class_code = seen_no_reset = seen_takeaway = seen_postpone = seen_share_intf =
            seen_share = share_false = false;
        obsolete_class = obsolete_subclass = obsolete_protocol = false;
        hwid_line = subclass_line = protocol_line = 0;
        hwid_text.clear();
        subclass_text.clear();
        protocol_text.clear();
        if (daemon) return 0;
        // nothrow so that running out of memory becomes -12, which line() passes up to end
        // ini_parse, unlike every other failure.
        rule = new (std::nothrow) share_rule;
        if (!rule) return -12;
        rule_init(rule);
        // The header's length is bounded by the CONF_MAX_LINE test at the top of line().
        memcpy(rule->name, name.data(), name.size()); // at most 511 bytes
        rule->name[name.size()] = '\0';
        return 0;
    }

    int daemon_key(const std::string &key, const std::string &value, int n, std::string_view line)
    {
        // Checked first, so a repeat is reported whatever its value; a key joins options_seen only
        // after it was pushed, so a second definition after an invalid first one is accepted.
        if (options_seen.count(key)) return fail("Repeated definition of option", n, line);
        if (!conf_option_known(key.c_str()))
            return fail("Invalid option", n, line);
        // The NUL test comes before c_str() for the same reason as in parse_number; the admin
        // group has its own message and every other invalid value is reported as numeric.
        if (value.find('\0') != std::string::npos || !conf_option_valid(key.c_str(), value.c_str())) {
            if (key == CONF_OPT_ADMIN_GROUP) return fail("Invalid group name '" + value + "'", n, line);
            return fail(parse_failure("numeric", value), n, line);
        }
        // A failed push is taken as out of memory and returns -12 without a warning, ending the
        // parse.
        if (option_list_push(&import_options, key.c_str(), value.c_str()) != 0) return -12;
        options_seen.insert(key);
        return 0;
    }

    // Obsolete class, subclass and protocol keys.
    int obsolete_key(const char *which, uint16_t *field, bool *mark, const std::string &value,
                     int n, std::string_view line)
    {
        warn(std::string("Obsolete option '") + which + "'", n, line);
        // Each obsolete key is warned about even when accepted; after class-code it is an error as
        // well.
        if (seen_class_code)
            return fail(std::string("Wrong usage of '") + which + "' with 'class-code' option", n,
                        line);
        // 0xFFFF marks an unset field; write_rule skips such fields too.
        if (*field != 0xFFFF) return fail(std::string("Repeated definition of '") + which + "'", n, line);
        uint64_t v;
        // At most 255, in whatever notation conf_parse_number takes.
        if (!parse_number(value, 255, &v)) return fail(parse_failure("numeric", value), n, line);
        *field = uint16_t(v);
        *mark = true;
        return 0;
    }

    // A text value into a fixed field; the message when it is too long.
    static bool fits(const std::string &value, size_t size) { return value.size() < size; }

    int device_key(const std::string &key, const std::string &value, int n, std::string_view line)
    {
        // Never null here: start_section allocates a rule for each device section.
        share_rule *r = rule;
        if (key == "hwid") {
            // -1 marks an unset vid, pid or rev.
            if (r->vid != -1 || r->pid != -1 || r->rev != -1)
                return fail("Repeated definition of hardware id", n, line);
            hwid_line = n;
            hwid_text = std::string(line);
            unsigned v[3];
            int count = parse_hex_list(value, 0xFFFF, v);
            if (!count) {
                r->vid = r->pid = r->rev = -1;
                return fail("Wrong definition of hardware id", n, line);
            }
            // Example: "hwid=1d6b:0002" sets vid 0x1d6b and pid 2 and leaves rev at -1.
            r->vid = int32_t(v[0]);
            if (count > 1) r->pid = int32_t(v[1]);
            if (count > 2) r->rev = int32_t(v[2]);
            return 0;
        }
        if (key == "serial") {
            // A serial longer than the field is cut to sizeof serial - 1 bytes rather than
            // refused, unlike override and password values.
            if (r->serial[0]) return fail("Repeated definition of 'serial'", n, line);
            size_t len = std::min(value.size(), sizeof r->serial - 1);
            memcpy(r->serial, value.data(), len);
            r->serial[len] = '\0';
            return 0;
        }
        if (key == "class-code") {
            // seen_class_code is set before the value is parsed, so even a malformed class-code
            // makes a later one a repeat.
            if (seen_class_code) return fail("Repeated definition of class code", n, line);
            if (obsolete_class)
                return fail("Repeated definition of class. Previously defined with obsolete "
                            "option 'class'",
                            n, line);
            if (obsolete_subclass)
                return fail("Repeated definition of subclass. Previously defined with obsolete "
                            "option 'subclass'",
                            n, line);
            if (obsolete_protocol)
                return fail("Repeated definition of protocol. Previously defined with obsolete "
                            "option 'protocol'",
                            n, line);
            seen_class_code = true;
            unsigned v[3];
            int count = parse_hex_list(value, 0xFF, v);
            if (!count) return fail("Wrong definition of 'class-code'", n, line);
            // Example: "class-code=08:06:50" sets class 8, subclass 6 and protocol 0x50.
            r->cls = uint16_t(v[0]);
            if (count > 1) r->subclass = uint16_t(v[1]);
            if (count > 2) r->protocol = uint16_t(v[2]);
            return 0;
        }
        // No line is kept for class: only the subclass and protocol warnings in close_section need
        // one.
        if (key == "class") return obsolete_key("class", &r->cls, &obsolete_class, value, n, line);
        if (key == "subclass") {
            subclass_line = n;
            subclass_text = std::string(line);
            return obsolete_key("subclass", &r->subclass, &obsolete_subclass, value, n, line);
        }
        if (key == "protocol") {
            protocol_line = n;
            protocol_text = std::string(line);
            return obsolete_key("protocol", &r->protocol, &obsolete_protocol, value, n, line);
        }
        if (key == "port") {
            // A port counts as set when either the bus or the port count is nonzero.
            if (r->bus || r->port_count) return fail("Repeated definition of 'port'", n, line);
            const char *err = parse_port(value, r);
            if (err) {
                r->bus = 0;
                r->port_count = 0;
                return fail(err, n, line);
            }
            return 0;
        }
        if (key == "share") {
            // Marked before the value is parsed, so even an invalid "share" makes a later one a
            // repeat.
            if (seen_share) return fail("Repeated definition of 'share'", n, line);
            seen_share = true;
            bool b;
            bool ok = parse_bool(value, &b);
            // "share=false" conflicts with an earlier share-interface; this test runs only when
            // the value did parse.
            if (ok && !b && seen_share_intf)
                return fail("Wrong usage of 'share' with 'share-interface' option", n, line);
            if (!ok) return fail(parse_failure("boolean", value), n, line);
            share_false = !b;
            // Keeps the postpone bit whatever order postpone and share come in.
            r->share_mode = (b ? SHARE_MODE_SHARE : SHARE_MODE_NEVER) |
                            (r->share_mode & SHARE_MODE_POSTPONE);
            return 0;
        }
        if (key == "share-interface") {
            if (seen_share && share_false)
                return fail("Wrong usage of 'share-interface' with 'share' option", n, line);
            uint64_t v;
            if (!parse_number(value, 31, &v)) return fail(parse_failure("numeric", value), n, line);
            // The first share-interface replaces the mask's initial value (write_rule treats -1 as
            // no interface list) with an empty mask; later ones add bits, so interfaces 0 then 2
            // give mask 5.
            if (!seen_share_intf) r->intf_mask = 0;
            seen_share_intf = true;
            // v is at most 31, so the shift is defined.
            uint32_t bit = 1u << v;
            if (uint32_t(r->intf_mask) & bit)
                return fail("Repeated definition of the same interface", n, line);
            r->intf_mask = int32_t(uint32_t(r->intf_mask) | bit);
            // A share-interface key turns sharing on even without "share=true".
            r->share_mode = SHARE_MODE_SHARE | (r->share_mode & SHARE_MODE_POSTPONE);
            return 0;
        }
        if (key == "postpone" || key == "takeaway" || key == "no-reset") {
            bool *seen = key == "postpone" ? &seen_postpone
                         : key == "takeaway" ? &seen_takeaway
                                             : &seen_no_reset;
            if (*seen)
                return fail("Repeated definition of '" + (key == "no-reset" ? std::string("reset") : key) +
                                "'",
                            n, line);
            *seen = true;
            bool b;
            if (!parse_bool(value, &b)) return fail(parse_failure("boolean", value), n, line);
            if (key == "postpone") {
                if (b) r->share_mode |= SHARE_MODE_POSTPONE;
                else r->share_mode &= ~uint32_t(SHARE_MODE_POSTPONE);
            } else if (key == "takeaway") {
                r->takeaway = b ? 1 : 0;
            } else if (b) {
                r->reset_allowed = 0;
            }
            return 0;
        }
        if (key == "override-serial" || key == "override-name") {
            bool is_serial = key == "override-serial";
            uint32_t flag = is_serial ? RULE_OVERRIDE_SERIAL : RULE_OVERRIDE_NAME;
            char *field = is_serial ? r->override_serial : r->override_name;
            if (r->override_flags & flag)
                return fail("Repeated definition of '" + key + "'", n, line);
            // fits needs the value shorter than the field, leaving room for the terminating NUL,
            // so at most RULE_OVERRIDE_SIZE - 1 bytes are taken.
            if (!fits(value, RULE_OVERRIDE_SIZE)) {
                char msg[96];
                std::snprintf(msg, sizeof msg, "Property value is too long, maximum length is %u bytes",
                              unsigned(RULE_OVERRIDE_SIZE - 1));
                return fail(msg, n, line);
            }
            // key() has already refused a NUL in the value.
            memcpy(field, value.data(), value.size());
            field[value.size()] = '\0';
            r->override_flags |= flag;
            return 0;
        }
        if (key == "password") {
            if (r->password[0]) return fail("Repeated definition of 'password'", n, line);
            if (!fits(value, RULE_PASSWORD_SIZE)) {
                char msg[96];
                std::snprintf(msg, sizeof msg, "Password value is too long, maximum length is %u bytes",
                              unsigned(RULE_PASSWORD_SIZE - 1));
                return fail(msg, n, line);
            }
            memcpy(r->password, value.data(), value.size());
            r->password[value.size()] = '\0';
            return 0;
        }
        return fail("Invalid option", n, line);
    }

    int key(std::string_view raw_name, std::string_view raw_value, bool quoted, int n,
            std::string_view line)
    {
        std::string k = lower(raw_name);
        // Only quoted values are unescaped; in an unquoted value \x41 stays four characters.
        std::string v = quoted ? unescape(raw_value) : std::string(raw_value);
        // A NUL can come from the file itself or from \x00 in a quoted value.
        if (v.find('\0') != std::string::npos)
            return fail("Property value holds a NUL byte", n, line);
        return daemon ? daemon_key(k, v, n, line) : device_key(k, v, n, line);
    }

    int line(std::string_view raw, int n)
    {
        // Tested on the raw line before comments are stripped; the file fails but parsing goes on.
        if (raw.size() > CONF_MAX_LINE) {
            // A skipped key could widen a rule: the file fails.
            char msg[96];
            std::snprintf(msg, sizeof msg, "String is too long, maximum length is %u bytes",
                          unsigned(CONF_MAX_LINE + 1));
            warn(msg, n, raw);
            failed = true;
            return 0;
        }
        std::string_view s = raw;
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        // A comment mark ends the line anywhere, even inside quotes, so ';' and '#' in a value
        // must be written as \x3b and \x23, as quoted_value does.
        size_t comment = s.find_first_of(";#");
        if (comment != std::string_view::npos) s = s.substr(0, comment);
        s = trim(s);
        if (s.empty()) return 0;
        if (s[0] == '[') {
            size_t close = s.find(']');
            // The first ']' must be the last byte: "[a]" opens a section, while "[a]b" and "[a]]"
            // get the trailing-symbols warning.
            if (close == s.size() - 1) {
                int r = start_section(s);
                if (r == -12) return -12;
                if (r) failed = true;
                return 0;
            }
            warn(close != std::string_view::npos ? "Trailing symbols after section declaration"
                                                 : "There is no trailing symbol ']' in section "
                                                   "declaration",
                 n, raw);
            failed = true;
            return 0;
        }
        const char *problem = nullptr;
        size_t eq = s.find('=');
        std::string_view name, value;
        bool quoted = false;
        // A key before any section header is refused.
        if (!open) {
            problem = "There is a data before section declaration";
        } else if (eq == std::string_view::npos) {
            problem = " '=' expected";
        } else if (s.find('=', eq + 1) != std::string_view::npos) {
            problem = "Too many '='";
        } else {
            name = trim(s.substr(0, eq));
            value = trim(s.substr(eq + 1));
            // Only a value that both starts and ends with '"' is quoted; its inner text is trimmed
            // again, so edge spaces must be escaped, as quoted_value does.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = trim(value.substr(1, value.size() - 2));
                quoted = true;
            }
            std::string k = lower(name);
            // An empty value is allowed only as "" for the override keys, which then set their
            // flag with an empty text.
            bool empty_override_ok = quoted && (k == "override-name" || k == "override-serial");
            if (name.empty()) problem = "There is no property name";
            else if (value.empty() && !empty_override_ok) problem = "There is no property value";
        }
        if (problem) {
            warn(problem, n, raw);
            failed = true;
            return 0;
        }
        // Failing keys warn and mark the file inside key(); only -12 ends the parse.
        int r = key(name, value, quoted, n, raw);
        if (r == -12) return -12;
        return 0;
    }
};

// Used before each parse and after each failure or apply, so an earlier import never mixes into a
// later one.
void free_import_lists()
{
    option_list_free(&import_options);
    rule_list_free(&import_rules);
}

// ---- export -----------------------------------------------------------------

bool needs_escape(unsigned char c)
{
    // Bytes that would end a line, start a comment, add an '=' or begin an escape when read back.
    return c < 0x20 || c == 0x7f || c == ';' || c == '#' || c == '=' || c == '\\';
}

// A quoted value that reads back as `text`.
std::string quoted_value(const char *text)
{
    // Example: " a;b" becomes "\x20a\x3bb" inside quotes; only edge spaces are escaped, since
    // line() trims the ends alone.
    std::string out = "\"";
    size_t len = strlen(text);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool edge_space = is_space(char(c)) && (i == 0 || i + 1 == len);
        if (needs_escape(c) || edge_space) {
            char buf[8];
            // %02x of an unsigned char gives exactly two digits, the form unescape reads.
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    out += '"';
    return out;
}

// A rule's name is written as its section header: it must read back as one.
bool valid_header(const char *name)
{
    // Mirrors line(): starts with '[', its first ']' is the last byte, and no comment mark or
    // control byte but tab.
    size_t len = strlen(name);
    // A header longer than CONF_MAX_LINE would fail the line-length test when read back.
    if (len < 2 || len > CONF_MAX_LINE || name[0] != '[') return false;
    const char *close = strchr(name, ']');
    if (!close || size_t(close - name) != len - 1) return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f || c == ';' || c == '#') return false;
    }
    // A rule with this name would read back as the daemon options section.
    return strcmp(name, DAEMON_SECTION) != 0;
}

struct Writer {
    std::string text;
    bool failed = false;
    std::string why; // the first failure, as logged

    void fail(const std::string &reason)
    {
        log_error(&logger, "%s", reason.c_str());
        // Every failure is logged, but only the first is kept in why.
        if (!failed) why = reason;
        failed = true;
    }

    void line(const std::string &l, const char *what)
    {
        // After a failure later lines are dropped, so the text is incomplete and export_text
        // reports the failure.
        if (failed) return;
        if (l.size() > CONF_MAX_LINE) {
            fail("string is too long: " + std::string(what) + " (" + std::to_string(l.size()) + " bytes, at most " +
                 std::to_string(CONF_MAX_LINE) + ")");
            return;
        }
        text += l;
        text += '\n';
    }
};

// format takes one unsigned; 32 bytes hold any such short field with its prefix.
std::string fmt(const char *format, unsigned v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

void write_rule(Writer &w, const share_rule *r)
{
    char label[RULE_NAME_SIZE + 32];
    // The label names the rule in failure messages.
    std::snprintf(label, sizeof label, "rule %u", r->id);
    if (!valid_header(r->name)) {
        w.fail(std::string(label) + ": its name cannot be written as a section header");
        return;
    }
    w.line(r->name, label);
    if (r->vid != -1) {
        // Example: vid 0x1d6b and pid 2 give "hwid=1d6b:0002"; rev is written only after a pid,
        // the order parse_hex_list reads.
        std::string l = fmt("hwid=%04x", unsigned(r->vid) & 0xFFFF);
        if (r->pid != -1) {
            l += fmt(":%04x", unsigned(r->pid) & 0xFFFF);
            if (r->rev != -1) l += fmt(":%04x", unsigned(r->rev) & 0xFFFF);
        }
        w.line(l, label);
    }
    if (r->serial[0]) w.line("serial=" + quoted_value(r->serial), label);
    // Written only with at least one port; bus 1 and ports 2 and 3 give "port=1-2.3".
    if (r->bus && r->port_count) {
        std::string l = fmt("port=%u", r->bus) + fmt("-%u", r->ports[0]);
        for (int i = 1; i < r->port_count && i < RULE_MAX_PORTS; i++) l += fmt(".%u", r->ports[i]);
        w.line(l, label);
    }
    // Example: class 8, subclass 6, protocol 0x50 give "class-code=08:06:50".
    if (r->cls != 0xFFFF || r->subclass != 0xFFFF || r->protocol != 0xFFFF) {
        std::string l = "class-code=";
        if (r->cls != 0xFFFF) l += fmt("%02x", r->cls);
        if (r->subclass != 0xFFFF) l += fmt(":%02x", r->subclass);
        if (r->protocol != 0xFFFF) l += fmt(":%02x", r->protocol);
        w.line(l, label);
    }
    const uint32_t mode = r->share_mode & SHARE_MODE_MASK;
    // "share" is written only for a mode a file can state: without it the
    // rule reads back as "none" (only withdraws the shared state), with
    // "false" as "never". The interface mask only counts while sharing.
    if (mode == SHARE_MODE_SHARE && r->intf_mask != -1) {
        // One line per set bit, so mask 5 gives share-interface=0x00 and share-interface=0x02.
        for (unsigned i = 0; i < 32; i++)
            if (uint32_t(r->intf_mask) & (1u << i)) w.line(fmt("share-interface=0x%02x", i), label);
    } else if (mode == SHARE_MODE_SHARE) {
        w.line("share=true", label);
    } else if (mode == SHARE_MODE_NEVER) {
        w.line("share=false", label);
    }
    // postpone, takeaway and no-reset are always written, so their values are explicit in the
    // file.
    w.line(std::string("postpone=") + ((r->share_mode & SHARE_MODE_POSTPONE) ? "true" : "false"),
           label);
    w.line(std::string("takeaway=") + (r->takeaway == 1 ? "true" : "false"), label);
    if (r->override_flags & RULE_OVERRIDE_SERIAL)
        w.line("override-serial=" + quoted_value(r->override_serial), label);
    if (r->override_flags & RULE_OVERRIDE_NAME)
        w.line("override-name=" + quoted_value(r->override_name), label);
    if (r->password[0]) w.line("password=" + quoted_value(r->password), label);
    // reset_allowed 0 is written as "no-reset=true", the inverse of how device_key sets it.
    w.line(std::string("no-reset=") + (r->reset_allowed == 0 ? "true" : "false"), label);
    // A blank line separates sections.
    w.line("", label);
}

const daemon_option *find_option(const char *key)
{
    // Searches the live option_list, not the import.
    for (const daemon_option *o = option_list.head; o; o = o->next)
        if (strcmp(o->key, key) == 0) return o;
    return nullptr;
}

int write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // Interrupted writes are retried, and a short write continues from done.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        done += size_t(n);
    }
    return 0;
}

} // namespace

void conf_warning_msg(const char *message, int line_number, std::string_view line)
{
    // Counts, logs and keeps each warning of the Parser.
    warning_count++;
    // Example: "12: Invalid option: foo=bar".
    const std::string text = std::to_string(line_number) + ": " + message + ": " + hidden_line(line);
    // The logger escapes the text; a NUL byte would end it there, so the
    // line is cut at one, marked.
    const size_t nul = text.find('\0');
    // "%s" stops at the first NUL, so "..." marks that the logged text was cut.
    log_warning(&logger, "%s%s", text.c_str(), nul == std::string::npos ? "" : "...");
    // For the front end, which shows it as it comes.
    diagnostics.push_back(rt::escape_text(text));
}

const std::vector<std::string> &conf_diagnostics()
{
    return diagnostics;
}

namespace {

// Keeps why an export failed among the diagnostics, for the front end
// (the logger escapes its own copy).
void export_failure(const std::string &text)
{
    diagnostics.push_back(rt::escape_text(text));
}

} // namespace

// 0, -1 after any problem with the text, or -12 when memory runs out; the lists keep what was
// parsed either way.
int ini_parse(const char *text, size_t length)
{
    Parser p;
    std::string_view all(text, length);
    int n = 0;
    while (!all.empty()) {
        // Lines end at '\n' only; the '\r' of CRLF is trimmed as whitespace later, though it
        // counts toward the length limit.
        size_t lf = all.find('\n');
        std::string_view l = all.substr(0, lf);
        // A last line without '\n' is still parsed, and a final '\n' adds no empty line.
        all.remove_prefix(lf == std::string_view::npos ? all.size() : lf + 1);
        n++;
        if (p.line(l, n) == -12) return -12;
    }
    // The last section is closed here, after the last line.
    if (p.close_section() == -12) return -12;
    return p.failed ? -1 : 0;
}

namespace {

// Where reading or writing a file failed (as-user.h passes it back from a
// child).
enum file_stage : int {
    // STAGE_NONE: no file stage known; read_failure's default case handles it.
    STAGE_NONE,
    STAGE_OPEN,
    STAGE_STAT,
    STAGE_NOT_REGULAR,
    STAGE_READ,
    STAGE_TOO_LARGE,
    STAGE_CREATE,
    STAGE_WRITE,
    STAGE_RENAME,
};

// Opens and reads a configuration file, each piece to sink(piece, length):
// opened without blocking (a FIFO or a device node would hold the reader at
// open or read), a regular file only, at most MAX_FILE_SIZE bytes. System
// calls only, so that it can run in the child of as_user_start. 0, or the
// negative errno (or the sink's result) with *stage set.
template <class Sink>
int read_pieces(const char *path, Sink &&sink, int *stage)
{
    // O_CLOEXEC keeps the descriptor out of any program exec'd later.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *stage = STAGE_OPEN;
        return -errno;
    }
    struct stat st;
    int r = 0;
    if (fstat(fd, &st) != 0) {
        *stage = STAGE_STAT;
        r = -errno;
    } else if (!S_ISREG(st.st_mode)) {
        *stage = STAGE_NOT_REGULAR;
        // A directory is reported as EISDIR and any other non-regular file as EINVAL.
        r = S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    } else {
        // Each read of up to AS_USER_CHUNK bytes goes to the sink as one piece.
        char buf[AS_USER_CHUNK];
        size_t total = 0;
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) {
                    *stage = STAGE_READ;
                    r = -errno;
                }
                break;
            }
            total += size_t(n);
            // Tested before the sink runs, so no more than MAX_FILE_SIZE bytes reach it.
            if (total > MAX_FILE_SIZE) {
                *stage = STAGE_TOO_LARGE;
                r = -EFBIG;
                break;
            }
            // A sink's nonzero result ends reading and is returned with STAGE_READ.
            if ((r = sink(buf, size_t(n))) != 0) {
                *stage = STAGE_READ;
                break;
            }
        }
    }
    // Reached on every path after a successful open.
    close(fd);
    return r;
}

// The sink in the daemon and the receiver for a child's pieces; it checks MAX_FILE_SIZE again
// because pieces may come from the child.
int append_text(void *arg, const void *data, size_t length)
{
    auto *text = static_cast<std::string *>(arg);
    if (text->size() + length > MAX_FILE_SIZE) return -EFBIG;
    text->append(static_cast<const char *>(data), length);
    return 0;
}

// Logs why a file could not be read and keeps the reason among the
// diagnostics. The result: -2 for a file that does not exist, -EACCES for
// one the reader's rights do not reach, else the error.
int read_failure(const char *path, int r, int stage)
{
    const std::string reason = strerror(-r);
    std::string text;
    switch (stage) {
    case STAGE_OPEN:
        log_info(&logger, "failed to open configuration file %s: %s", path, reason.c_str());
        // A missing file is only logged at info level and does not go among the diagnostics.
        if (r == -ENOENT) return -2;
        text = std::string("failed to open configuration file ") + path + ": " + reason;
        // EPERM is folded into EACCES for the caller.
        if (r == -EPERM) r = -EACCES;
        break;
    case STAGE_STAT:
        log_error(&logger, "failed to get configuration file size: %s", reason.c_str());
        text = std::string("failed to read configuration file ") + path + ": " + reason;
        break;
    case STAGE_NOT_REGULAR:
        text = std::string("failed to read configuration file: ") + path + " is not a regular file";
        log_error(&logger, "%s", text.c_str());
        break;
    case STAGE_TOO_LARGE:
        log_error(&logger, "failed to read configuration file: larger than %zu bytes", MAX_FILE_SIZE);
        text = std::string("failed to read configuration file ") + path + ": larger than " +
               std::to_string(MAX_FILE_SIZE) + " bytes";
        break;
    case STAGE_READ:
        log_error(&logger, "failed to read configuration file: %s", reason.c_str());
        text = std::string("failed to read configuration file ") + path + ": " + reason;
        break;
    // Errors from starting or running the child (conf_import_as, import_read) that have no file
    // stage.
    default: // logged where it failed
        text = std::string("failed to read configuration file ") + path;
        if (r == -ETIMEDOUT)
            text += ": not read within " + std::to_string(AS_USER_LIMIT_MS / 1000) + " s, stopped";
        else if (r == -EAGAIN)
            text += ": the requester's earlier reads and writes have not ended yet";
        else
            text += " with the requester's rights: " + reason;
        // A permission error here concerns the requester's identity, not the file, so it becomes
        // -EIO rather than -EACCES.
        if (r == -EPERM || r == -EACCES) r = -EIO;
        break;
    }
    // For the front end, which shows it as it comes (the logger escapes its own).
    diagnostics.push_back(rt::escape_text(text));
    return r;
}

// A new import's diagnostics.
void import_begins()
{
    // Reset at the start of each import; the export path clears diagnostics only.
    warning_count = 0;
    diagnostics.clear();
}

// Parses a whole text into import_options and import_rules.
int parse_text(const std::string &text)
{
    // Freed first so an earlier import never mixes in.
    free_import_lists();
    const int r = ini_parse(text.data(), text.size());
    // On -12 the partial lists are dropped here; on -1 they stay, and the callers free them.
    if (r == -12) {
        log_error(&logger, "not enough memory, %zu bytes needed", sizeof(share_rule));
        free_import_lists();
    }
    return r;
}

// Reads and parses a file with the daemon's rights into import_options and
// import_rules.
int read_and_parse(const char *path)
{
    // Reads with the daemon's own rights, in this process.
    import_begins();
    std::string text;
    int stage = STAGE_NONE;
    const int r = read_pieces(path, [&text](const char *b, size_t n) { return append_text(&text, b, n); }, &stage);
    if (r != 0) return read_failure(path, r, stage);
    return parse_text(text);
}

// Puts the parsed import in force: options and rules replace the current
// ones, in memory and in the settings database, or nothing changes.
int apply_import()
{
    int r = 0;
    // The new settings, in file order, with fresh ids.
    daemon_option_list options = {nullptr};
    share_rule_list rules = {nullptr, nullptr};
    for (const daemon_option *o = import_options.head; o && !r; o = o->next)
        r = option_list_push(&options, o->key, o->value);
    // Ids restart at 1 in file order.
    uint32_t id = 1;
    for (const share_rule *rule = import_rules.head; rule && !r; rule = rule->next) {
        share_rule *copy = rule_dup(rule);
        if (!copy) {
            r = -12;
            break;
        }
        copy->id = id++;
        rule_list_append(&rules, copy);
    }
    free_import_lists();
    if (r) {
        log_error(&logger, "no free memory");
        option_list_free(&options);
        rule_list_free(&rules);
        return -12;
    }
    // Stored first: when the database cannot take them, nothing changes.
    r = db_replace_settings(&options, &rules);
    if (r) {
        log_error(&logger, "unable to store the imported settings: %d", r);
        option_list_free(&options);
        rule_list_free(&rules);
        return r;
    }
    // The live lists are replaced only after the database took the new settings.
    option_list_move(&option_list, &options);
    rule_list_move(&rule_list, &rules);
    return 0;
}

} // namespace

int conf_update_mode(const char *path)
{
    // Parses only; the import lists stay filled for the caller to free or apply.
    return read_and_parse(path);
}

int conftest(const char *path, unsigned *warnings)
{
    std::printf("Verification of configuration file: %s\n", path);
    std::fflush(stdout);
    int r = conf_update_mode(path);
    if (r == 0) std::printf("Syntax OK\n");
    std::fflush(stdout);
    // A test never applies the import.
    free_import_lists();
    // Written on failure too, with the warnings of this run.
    if (warnings) *warnings = warning_count;
    return r;
}

namespace {

struct replace_job {
    const char *tmp;  // the new file, beside path
    const char *path;
    const std::string *text;
};

// Writes the text to a new file (owner-only) and renames it over the path,
// so that the path holds the old file or the whole new one. System calls
// only, so that it can run in the child of as_user_start. 0, or the negative
// errno with *stage set.
int replace_file(const replace_job &j, int *stage)
{
    // O_EXCL and O_NOFOLLOW make the open fail if the name exists or is a symbolic link, so no
    // existing file is written through it; mode 0600.
    const int fd = open(j.tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        *stage = STAGE_CREATE;
        return -errno;
    }
    int r = write_all(fd, *j.text);
    // fsync before the rename, so that the renamed file holds the whole text once on disk.
    if (!r && fsync(fd) != 0) r = -errno;
    // A failed close counts only when nothing failed earlier.
    if (close(fd) != 0 && !r) r = -errno;
    // The temporary file sits beside the path, so the rename stays within one directory and
    // replaces the old file in one step.
    if (!r && rename(j.tmp, j.path) != 0) {
        *stage = STAGE_RENAME;
        r = -errno;
    } else if (r) {
        *stage = STAGE_WRITE;
    }
    // Any failure, the rename's included, removes the temporary file.
    if (r) unlink(j.tmp);
    return r;
}

// A name for the new file beside path that nobody can guess beforehand.
bool temporary_name(const char *path, std::string *out)
{
    // 36 symbols; each of the 12 random bytes is taken modulo 36.
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    uint8_t noise[12];
    if (getrandom(noise, sizeof noise, 0) != ssize_t(sizeof noise)) return false;
    *out = std::string(path) + ".";
    // Example: "/etc/x.conf" becomes "/etc/x.conf." followed by 12 such characters.
    for (uint8_t b : noise) *out += digits[b % 36];
    return true;
}

} // namespace

int conf_update(const char *path)
{
    // Reads with the daemon's rights, then puts the import in force.
    const int r = read_and_parse(path);
    if (r != 0) {
        // On success apply_import frees the import lists itself.
        free_import_lists();
        return r;
    }
    return apply_import();
}

namespace {

// The text of an export; false when a value cannot be written (logged).
bool export_text(std::string *text)
{
    Writer w;
    // The options section is written only when some option exists, in the order of
    // conf_option_keys rather than list order.
    if (option_list.head) {
        w.line(DAEMON_SECTION, "daemon options");
        for (const char *const *k = conf_option_keys; *k; k++) {
            const char *key = *k;
            const daemon_option *o = find_option(key);
            if (!o) continue;
            // A value that import would refuse fails the export.
            if (!conf_option_valid(key, o->value)) {
                w.fail(std::string("daemon option ") + key + ": its value is not valid");
                break;
            }
            w.line(std::string(key) + "=" + o->value, key);
        }
        w.line("", "daemon options");
    }
    // Stops at the first failure.
    for (const share_rule *r = rule_list.head; r && !w.failed; r = r->next) write_rule(w, r);
    *text = std::move(w.text);
    if (w.failed) export_failure("unable to export the settings: " + w.why);
    return !w.failed;
}

// An export's text and the name of its new file beside path. 0, -1 when a
// value cannot be written, or the negative errno (logged, the reason among
// the diagnostics).
int export_begins(const char *path, std::string *text, std::string *tmp)
{
    // Only the diagnostics are cleared; warning_count stays as the last import left it.
    diagnostics.clear();
    if (!export_text(text)) return -1;
    if (!temporary_name(path, tmp)) {
        const int e = errno;
        log_error(&logger, "unable to create file %s: %i", path, -e);
        export_failure(std::string("unable to create file ") + path + ": " + strerror(e));
        return -e;
    }
    return 0;
}

// The export's result from where replacing the file failed (logged). The
// reason goes among the diagnostics, but for a directory that does not
// exist (-2) and rights that do not reach it (-EACCES), which the reply's
// status tells.
int export_result(const char *path, int r, int stage)
{
    if (r == 0) return 0;
    const std::string reason = strerror(-r);
    // A write-stage failure ends as -1, with its reason among the diagnostics.
    if (stage == STAGE_WRITE) {
        log_error(&logger, "unable to write in file %s: %i", path, r);
        export_failure(std::string("unable to write in file ") + path + ": " + reason);
        return -1;
    }
    log_error(&logger, "unable to create file %s: %i", path, r);
    if (r == -EPERM) r = -EACCES;
    // Timeout and busy results get their own wording; -2 and -EACCES are left to the reply's
    // status.
    if (r == -ETIMEDOUT)
        export_failure(std::string("unable to create file ") + path + ": not written within " +
                       std::to_string(AS_USER_LIMIT_MS / 1000) + " s, stopped");
    else if (r == -EAGAIN)
        export_failure(std::string("unable to create file ") + path +
                       ": the requester's earlier reads and writes have not ended yet");
    else if (r != -2 && r != -EACCES)
        export_failure(std::string("unable to create file ") + path + ": " + reason);
    return r;
}

// Runs in the child of as_user_start: the file is read and sent in pieces.
int read_job(const void *arg, as_user_link *link, int *stage)
{
    // The child sends each piece through link; append_text collects them into the task's text.
    return read_pieces(static_cast<const char *>(arg),
                       [link](const char *b, size_t n) { return as_user_send(link, b, n); }, stage);
}

int replace_job_run(const void *arg, as_user_link *, int *stage)
{
    return replace_file(*static_cast<const replace_job *>(arg), stage);
}

} // namespace

struct conf_file_task {
    as_user_task *task;
    std::string path;
    std::string text; // an import's, as it arrives
    conf_file_done done;
    void *arg;
};

namespace {

// Ends a task for its caller with the result.
void task_ends(conf_file_task *t, int r)
{
    // done and arg are read out so the task can be freed before the callback runs; the task
    // pointer is invalid from then on.
    const conf_file_done done = t->done;
    void *const arg = t->arg;
    delete t;
    done(arg, r);
}

void import_read(void *arg, int r, as_user_result res)
{
    auto *t = static_cast<conf_file_task *>(arg);
    // The diagnostics are reset only when the child's result arrives.
    import_begins();
    int stage = STAGE_NONE;
    if (r == 0) {
        // r is 0 when the child ran; its own result and stage come in res.
        r = res.result;
        stage = res.stage;
    } else if (r == -EFBIG) {
        // -EFBIG comes from append_text when the pieces pass MAX_FILE_SIZE.
        stage = STAGE_TOO_LARGE; // more than the daemon takes
    }
    if (r != 0) {
        r = read_failure(t->path.c_str(), r, stage);
    } else {
        r = parse_text(t->text);
        // A failed parse frees the lists; a good one is applied.
        r = r == 0 ? apply_import() : (free_import_lists(), r);
    }
    task_ends(t, r);
}

void export_written(void *arg, int r, as_user_result res)
{
    auto *t = static_cast<conf_file_task *>(arg);
    int stage = STAGE_NONE;
    if (r == 0) {
        r = res.result;
        stage = res.stage;
    } else if (r == -EPERM || r == -EACCES) {
        r = -EIO; // the requester's identity, not the file's rights
    }
    task_ends(t, export_result(t->path.c_str(), r, stage));
}

} // namespace

int conf_import_as(const char *path, const as_user_identity &as, conf_file_done done, void *arg,
                   conf_file_task **task)
{
    // path is copied into the task; text receives the child's pieces through append_text.
    auto *t = new (std::nothrow) conf_file_task{nullptr, path, {}, done, arg};
    if (!t) {
        log_error(&logger, "no free memory");
        return -12;
    }
    const int r = as_user_start(as, read_job, path, append_text, &t->text, import_read, t, &t->task);
    if (r != 0) {
        delete t;
        // Reset here because import_read will not run for this import.
        import_begins();
        return read_failure(path, r, STAGE_NONE);
    }
    *task = t;
    return 0;
}

int conf_save(const char *path)
{
    std::string text, tmp;
    // Writes with the daemon's own rights, in this process.
    if (const int r = export_begins(path, &text, &tmp); r != 0) return r;
    int stage = STAGE_NONE;
    const int r = replace_file({tmp.c_str(), path, &text}, &stage);
    return export_result(path, r, stage);
}

int conf_export_as(const char *path, const as_user_identity &as, conf_file_done done, void *arg,
                   conf_file_task **task)
{
    std::string text, tmp;
    if (const int r = export_begins(path, &text, &tmp); r != 0) return r;
    auto *t = new (std::nothrow) conf_file_task{nullptr, path, {}, done, arg};
    if (!t) {
        log_error(&logger, "no free memory");
        return -12;
    }
    // The child works on its own copy of the job and the text.
    const replace_job job = {tmp.c_str(), path, &text};
    int r = as_user_start(as, replace_job_run, &job, nullptr, nullptr, export_written, t, &t->task);
    if (r != 0) {
        delete t;
        // Permission errors from starting the child concern the requester, so they become -EIO, as
        // in export_written.
        return export_result(path, r == -EPERM || r == -EACCES ? -EIO : r, STAGE_NONE);
    }
    *task = t;
    return 0;
}

void conf_file_cancel(conf_file_task *task)
{
    if (!task) return;
    // The task is freed here; done is not called from this function.
    as_user_cancel(task->task);
    delete task;
}
