// Helpers of the client daemon's tests: files, records compared field by
// field, captured messages.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/test_files.h"
#include "client/conf.h"

namespace client_test {

using test_files::read_file;
using test_files::write_file;

// Uses lstat, so a symbolic link counts as existing even when the file it points to does not.
inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows links. It returns the permission bits plus the setuid, setgid and sticky bits, so a file
// with mode 0644 gives 420, and it returns -1 when stat fails.
inline int mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Every field of two records, rule by rule; the first difference as text,
// or "" when they are equal.
inline std::string conf_diff(const mvsrv_conf &a, const mvsrv_conf &b, bool compare_ids = true)
{
// Works for any field type with ==. It reports only the field's name, not its values.
#define CMP(x)                                                                \
    if (!(a.x == b.x))                                                        \
        return #x;
// Compares C strings with strcmp, so both must be non-null. A difference reads, for example,
// "log_file: 'a' / 'b'".
#define CMPS(x)                                                               \
    if (strcmp(a.x, b.x) != 0)                                                \
        return std::string(#x) + ": '" + a.x + "' / '" + b.x + "'";
    CMP(log_level) CMP(log_type) CMPS(log_file) CMP(ssl_require) CMPS(ssl_cert) CMPS(ssl_key)
    CMPS(ssl_trusted) CMP(ssl_check_cn) CMP(cb_ip) CMP(cb_port) CMPS(cb_passwd) CMP(cb_confirm_type)
    CMPS(cb_path)
#undef CMP
#undef CMPS
    const mvsrv_conf_server *s = a.servers, *t = b.servers;
    // Walks both server lists in step while either has a node left. The check below returns before
    // advancing, so a list longer than the other gives "server n: missing" instead of a null step.
    for (int n = 0; s || t; n++, s = s->next, t = t->next) {
        const std::string at = "server " + std::to_string(n) + ": ";
        if (!s || !t)
            return at + "missing";
#define CMP(x)                                                                \
    if (!(s->x == t->x))                                                      \
        return at + #x;
#define CMPS(x)                                                               \
    if (strcmp(s->x, t->x) != 0)                                              \
        return at + #x + ": '" + s->x + "' / '" + t->x + "'";
        // With compare_ids false, records whose server_id differs can still compare equal.
        CMP(type) CMPS(host) CMP(port) CMPS(password) CMP(ssl)
        if (compare_ids)
            CMP(server_id)
#undef CMP
#undef CMPS
        const mvsrv_conf_device *d = s->devices, *e = t->devices;
        for (int k = 0; d || e; k++, d = d->next, e = e->next) {
            const std::string dt = at + "device " + std::to_string(k) + ": ";
            if (!d || !e)
                return dt + "missing";
#define CMP(x)                                                                \
    if (!(d->x == e->x))                                                      \
        return dt + #x;
// The device's text fields are compared with != rather than strcmp.
#define CMPS(x)                                                               \
    if (d->x != e->x)                                                         \
        return dt + #x + ": '" + d->x + "' / '" + e->x + "'";
            CMP(type) CMP(vid) CMP(pid) CMP(rev) CMPS(serial) CMP(flags) CMPS(password) CMPS(name)
            CMP(n_cls) CMP(port) CMPS(s_owner) CMPS(s_path) CMP(owner)
#undef CMP
#undef CMPS
            if (memcmp(d->location, e->location, 8) != 0)
                return dt + "location";
            // n_cls was already found equal above, so both devices have this many class entries.
            for (int c = 0; c < d->n_cls; c++)
                if (d->cls[c].cls != e->cls[c].cls || d->cls[c].subcls != e->cls[c].subcls ||
                    d->cls[c].proto != e->cls[c].proto)
                    return dt + "class " + std::to_string(c);
        }
    }
    // An empty string means no field differed.
    return "";
}

// A record owned by the test.
struct Conf {
    // The record is allocated when a Conf is made and freed with conf_free when it goes out of
    // scope.
    mvsrv_conf *c = conf_alloc();
    ~Conf() { conf_free(c); }
    mvsrv_conf *operator->() { return c; }
    mvsrv_conf &operator*() { return *c; }
};

} // namespace client_test
