// Logging library: format tokens, level filter, writers, level file.
#include "runtime/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "runtime/check.h"
#include "runtime/log-internal.h"
#include "runtime/text-escape.h"

namespace {

constexpr int kNameReserve = 64; // room of %F and %f

// Loaded by syslog_writer on each line and stored by rt::log_set_syslog_fn; being atomic, it can
// be swapped while other threads log.
std::atomic<rt::log_syslog_fn> syslog_hook{nullptr};

// Restores errno when it goes out of scope.
struct ErrnoKeeper {
    // errno is captured at construction. Declared before the Locker in __logx and __logx_dump, it
    // is destroyed after it, so errno changes made by the unlock are undone too.
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

// Locks a logger's mutex; ok() is false when the lock failed.
class Locker {
public:
    // rc_ keeps pthread_mutex_lock's positive error number. The destructor unlocks only when the
    // lock was taken, and error() turns the number into the negative errno convention of the log_
    // calls.
    explicit Locker(pthread_mutex_t *m) : m_(m), rc_(pthread_mutex_lock(m)) {}
    ~Locker()
    {
        if (rc_ == 0) pthread_mutex_unlock(m_);
    }
    Locker(const Locker &) = delete;
    Locker &operator=(const Locker &) = delete;
    bool ok() const { return rc_ == 0; }
    int error() const { return -rc_; }

private:
    pthread_mutex_t *m_;
    int rc_;
};

// Appends to a fixed buffer, never past its end; always NUL-terminated.
struct Bounded {
    char *buf;
    size_t cap; // includes the terminator
    size_t pos = 0;

    // Bytes still free before the terminator slot: with cap 10 and pos 9, room is 0 and every
    // further put is dropped. cap must be at least 1.
    size_t room() const { return cap - 1 - pos; }
    void put(const char *s, size_t n)
    {
        if (n > room()) n = room();
        std::memcpy(buf + pos, s, n);
        pos += n;
        // Terminating after every put keeps buf a valid string even when expansion stops early
        // with an error.
        buf[pos] = '\0';
    }
    void put(char c) { put(&c, 1); }
};

// Indexed by level 0 to LOG_LEVEL_DUMP: %v prints kLetters[level] (level 0 prints nothing) and %V
// prints kNames[level].
const char kLetters[] = " SEWIDH";
const char *const kNames[] = {"", "SERVICE", "ERROR", "WARNING", "INFO", "DEBUG", "DUMP"};

// What a format needs besides its reserve: the room %F and %f need beyond
// their 64 bytes, and how many times the message appears (%m).
struct FormatExtra {
    size_t names = 0;
    size_t messages = 0;
};

// A '%' followed by the terminator is skipped. Example: a 100-byte function name with format "%F:
// %m" gives names 36 and messages 1.
FormatExtra format_extra(const char *format, const char *file, const char *function)
{
    FormatExtra extra;
    size_t file_len = file ? strlen(file) : 0;
    size_t func_len = function ? strlen(function) : 0;
    for (const char *p = format; *p; p++) {
        if (*p != '%' || !p[1]) continue;
        // Consuming the token character here keeps "%%m" from counting as a message, as in
        // log_format_length and expand.
        p++;
        if (*p == 'F' && func_len > kNameReserve) extra.names += func_len - kNameReserve;
        if (*p == 'f' && file_len > kNameReserve) extra.names += file_len - kNameReserve;
        if (*p == 'm') extra.messages++;
    }
    return extra;
}

// Expands format[begin, end) into out; %m calls put_message(out).
template <class PutMessage>
int expand(Bounded &out, const char *begin, const char *end, int level,
           const char *file, int line, const char *function, PutMessage put_message)
{
    // Large enough for the tokens sent to log_format_token; %F and %f bypass it.
    char tmp[128];
    for (const char *p = begin; p < end; p++) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        p++;
        // A lone '%' at the end makes the format invalid.
        if (p >= end) return -EINVAL;
        if (*p == 'm') {
            put_message(out);
            continue;
        }
        // Names are written whole from the arguments rather than through tmp, so they are not cut
        // at 127 bytes; format_extra has already added their length beyond kNameReserve to the
        // buffer size.
        if (*p == 'F' || *p == 'f') {
            const char *s = *p == 'F' ? function : file;
            if (s) out.put(s, strlen(s));
            continue;
        }
        // An unknown letter returns -EINVAL and abandons the whole line; a format stored through
        // log_set_format has passed log_format_length, which accepts the same letters.
        int n = log_format_token(tmp, sizeof tmp, *p, level, file, line, function);
        if (n < 0) return -EINVAL;
        out.put(tmp, size_t(n));
    }
    return 0;
}

// The state of a logger that has no format, line buffer or writer and
// writes nothing.
void reset_fields(log_ctx *log)
{
    // The mutex is left alone: log_init initialises it after this and log_deinit destroys it after
    // this.
    log->format = nullptr;
    log->format_reserve = 0;
    log->line = nullptr;
    log->line_size = 0;
    log->level = LOG_LEVEL_NONE;
    log->writer = nullptr;
    log->writer_value = nullptr;
}

// The message of a statement, its control characters and bytes outside
// well-formed UTF-8 escaped (rt::escape_text), so that whatever text from a
// device or a peer a message carries, it stays on its one line. At most
// `limit` bytes, never cut inside an escape or a character. The buffers are
// kept per thread and only grow. nullptr when the message cannot be
// expanded. May throw std::bad_alloc.
const std::string *escaped_message(const char *format, va_list ap, size_t limit)
{
    // The returned pointer refers to escaped, which the next call on the same thread overwrites.
    thread_local std::string raw, escaped;
    va_list measure;
    // Each vsnprintf pass consumes a va_list, so both passes use copies and the caller's ap stays
    // usable.
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return nullptr;
    raw.resize(size_t(n));
    va_list args;
    va_copy(args, ap);
    // size()+1 leaves room for the terminator vsnprintf writes after n characters.
    n = vsnprintf(raw.data(), raw.size() + 1, format, args);
    va_end(args);
    if (n < 0) return nullptr;
    // If the second pass produced fewer characters than measured, the string is shortened to
    // match.
    raw.resize(std::min(raw.size(), size_t(n)));
    escaped.clear();
    rt::escape_text_append(escaped, raw, limit);
    return &escaped;
}

// Builds the line of one message into the logger's buffer and hands it to
// the writer; called with the logger's mutex held. May throw.
int build_line(struct log_ctx *log, int level, const char *file, int line, const char *function,
               const char *format, va_list ap)
{
    // Room: the format's reserve, long file/function names, the message at
    // each %m; a line never exceeds kLogLineMax unless the format alone
    // needs more, and a message that does not fit is cut.
    FormatExtra extra = format_extra(log->format, file, function);
    // fixed counts the format's text and tokens, overlong names and the terminator. Example:
    // reserve 29 with no long names gives fixed 30 and limit 65536, so one %m may take 65506
    // bytes; with two %m each copy gets 32753.
    size_t fixed = size_t(log->format_reserve) + extra.names + 1;
    size_t limit = fixed > rt::kLogLineMax ? fixed : rt::kLogLineMax;
    // With no %m the message is still formatted, so a bad one still fails, but it is limited to 0
    // bytes and none of it reaches the line.
    size_t msg_limit = extra.messages > 0 ? (limit - fixed) / extra.messages : 0;
    const std::string *message = escaped_message(format, ap, msg_limit);
    if (!message) return -EINVAL;
    size_t needed = fixed + message->size() * extra.messages;

    // The buffer only grows, so line_size keeps the largest size needed so far; when realloc fails
    // the old buffer stays in place.
    if (size_t(log->line_size) < needed) {
        char *grown = static_cast<char *>(std::realloc(log->line, needed));
        if (!grown) return -ENOMEM;
        log->line = grown;
        log->line_size = int(needed);
    }

    Bounded out{log->line, size_t(log->line_size)};
    out.buf[0] = '\0';
    auto put_message = [&](Bounded &o) { o.put(message->data(), message->size()); };
    if (expand(out, log->format, log->format + strlen(log->format), level, file, line, function,
               put_message) < 0)
        return -EINVAL;
    // Without a writer the line is built and discarded; the writer's return value is ignored.
    if (log->writer) log->writer(level, log->line, log->writer_value);
    return 0;
}

} // namespace

namespace rt {
void log_set_syslog_fn(log_syslog_fn fn) { syslog_hook.store(fn); }
} // namespace rt

extern "C" int log_init(struct log_ctx *log)
{
    // Fields are reset before the mutex is initialised; pthread's positive error number comes back
    // negated, and 0 means success.
    RT_CHECK(log != nullptr);
    reset_fields(log);
    int rc = pthread_mutex_init(&log->mutex, nullptr);
    return -rc;
}

extern "C" int log_deinit(struct log_ctx *log)
{
    RT_CHECK(log != nullptr);
    // Freeing NULL does nothing, so deinit right after log_init is fine; the mutex must not be
    // held when it is destroyed below.
    std::free(log->format);
    std::free(log->line);
    reset_fields(log);
    return -pthread_mutex_destroy(&log->mutex);
}

// Counts an upper bound on the expansion of everything but %m. Plain characters, %%, %n and %v
// cost 1; %V costs 8, the longest level name; the clock, id and line tokens cost 24; names cost
// kNameReserve. Example: "%D [%v] %m" costs 24+1+1+1+1+1 = 29.
extern "C" int log_format_length(const char *format)
{
    if (!format) return 0;
    long total = 0;
    for (const char *p = format; *p; p++) {
        if (*p != '%') {
            total += 1;
            continue;
        }
        p++;
        switch (*p) {
        case '%': case 'n': case 'v': total += 1; break;
        case 'V': total += 8; break;
        case 'D': case 'P': case 'T': case 'l': case 't': total += 24; break;
        case 'F': case 'f': total += kNameReserve; break;
        case 'm': break;
        default: return -EINVAL; // also a '%' at the very end
        }
        // Checked after every token, so an overlong format is rejected before total can grow
        // without bound.
        if (total > int(rt::kLogLineMax)) return -EINVAL;
    }
    return int(total);
}

extern "C" int log_format_token(char *buffer, size_t room, char token, int level,
                                const char *file, int line, const char *function)
{
    RT_CHECK(buffer != nullptr && room > 0);
    int n;
    switch (token) {
    case '%': n = snprintf(buffer, room, "%%"); break;
    case 'n': n = snprintf(buffer, room, "\n"); break;
    case 'v':
        if (level < 0 || level > LOG_LEVEL_DUMP) return -EINVAL;
        n = level == 0 ? snprintf(buffer, room, "%s", "")
                       : snprintf(buffer, room, "%c", kLetters[level]);
        break;
    case 'V':
        if (level < 0 || level > LOG_LEVEL_DUMP) return -EINVAL;
        n = snprintf(buffer, room, "%s", kNames[level]);
        break;
    case 'D': {
        struct timeval tv;
        if (gettimeofday(&tv, nullptr) != 0) return -errno;
        struct tm tm;
        time_t secs = tv.tv_sec;
        if (!localtime_r(&secs, &tm)) return -EOVERFLOW;
        // Formatted as YYYY.MM.DD hh:mm:ss.mmm, with the microseconds truncated to milliseconds;
        // the 23 characters fit the 24 budgeted by log_format_length.
        n = snprintf(buffer, room, "%04i.%02i.%02i %02i:%02i:%02i.%03i", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     int(tv.tv_usec / 1000));
        break;
    }
    case 'P': n = snprintf(buffer, room, "%u", unsigned(getpid())); break;
    case 'T': n = snprintf(buffer, room, "%lx", (unsigned long)pthread_self()); break;
    case 'l': n = snprintf(buffer, room, "%d", line); break;
    case 't': n = snprintf(buffer, room, "%lu", (unsigned long)time(nullptr)); break;
    case 'F': n = snprintf(buffer, room, "%s", function ? function : ""); break;
    case 'f': n = snprintf(buffer, room, "%s", file ? file : ""); break;
    default: return -EINVAL;
    }
    if (n < 0) return -EINVAL;
    // snprintf reports the untruncated length, so the result is clamped to what was written: with
    // room 4, %V at the DEBUG level writes "DEB" and returns 3.
    return size_t(n) < room ? n : int(room - 1);
}

extern "C" int log_set_format(struct log_ctx *log, const char *format)
{
    RT_CHECK(log != nullptr);
    // The old format is freed only after the new copy exists, so an invalid format or a failed
    // strdup leaves the logger unchanged.
    Locker lock(&log->mutex);
    if (!lock.ok()) return lock.error();
    // NULL silences the logger; the line buffer is kept for later use.
    if (!format) {
        std::free(log->format);
        log->format = nullptr;
        log->format_reserve = 0;
        return 0;
    }
    int reserve = log_format_length(format);
    if (reserve < 0) return -EINVAL;
    char *copy = strdup(format);
    if (!copy) return -ENOMEM;
    std::free(log->format);
    log->format = copy;
    log->format_reserve = reserve;
    return 0;
}

extern "C" int log_set_writer(struct log_ctx *log, log_writer_fn writer, void *value)
{
    RT_CHECK(log != nullptr);
    Locker lock(&log->mutex);
    if (!lock.ok()) return lock.error();
    log->writer = writer;
    log->writer_value = value;
    return 0;
}

extern "C" int log_set_level(struct log_ctx *log, int level)
{
    RT_CHECK(log != nullptr);
    Locker lock(&log->mutex);
    if (!lock.ok()) return lock.error();
    // Any int is stored. __logx drops a message whose level is greater than this one, so
    // LOG_LEVEL_NONE still passes messages of level 0 or below.
    log->level = level;
    return 0;
}

extern "C" int __logx(struct log_ctx *log, int level, const char *file, int line,
                      const char *function, const char *format, ...)
{
    ErrnoKeeper keep;
    if (!log) return 0;
    Locker lock(&log->mutex);
    if (!lock.ok()) return lock.error();
    // Filtering comes before the check of the format argument, so a dropped message with a NULL
    // format still returns 0.
    if (level > log->level || !log->format) return 0;
    if (!format) return -EINVAL;

    va_list ap;
    va_start(ap, format);
    int rc;
    try {
        rc = build_line(log, level, file, line, function, format, ap);
    } catch (...) { // out of memory: nothing escapes into C callers
        rc = -ENOMEM;
    }
    va_end(ap);
    return rc;
}

namespace {

// Builds and delivers one hex dump text; called with the logger's mutex held.
// May throw std::bad_alloc.
int dump_text(struct log_ctx *log, int level, const char *file, int line,
              const char *function, const void *data, size_t length, const char *format,
              va_list ap)
{
    // Limited to kLogLineMax because the dump is built in a std::string, not in the logger's line
    // buffer.
    const std::string *escaped = escaped_message(format, ap, rt::kLogLineMax);
    if (!escaped) return -EINVAL;
    // A copy, independent of the thread's buffer that the next escaped_message call on this thread
    // reuses.
    const std::string message = *escaped;

    // Prefix: everything before %m; suffix: everything after it.
    const char *fmt = log->format;
    const char *fmt_end = fmt + strlen(fmt);
    const char *m = nullptr;
    // Finds the first %m, stepping over every other two-character token, so "%%m" stays a literal
    // percent sign followed by m. Without %m the whole format is the prefix and the suffix is
    // empty.
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') continue;
        if (p[1] == 'm') {
            m = p;
            break;
        }
        if (p[1]) p++;
    }
    const char *prefix_end = m ? m : fmt_end;
    const char *suffix_begin = m ? m + 2 : fmt_end;

    auto no_message = [](Bounded &) {};
    // Each half is a part of the format, so the whole format's room bounds it.
    size_t piece_cap = size_t(log->format_reserve) + format_extra(fmt, file, function).names + 1;
    std::string prefix(piece_cap, '\0'), suffix(piece_cap, '\0');
    Bounded pre{prefix.data(), piece_cap}, suf{suffix.data(), piece_cap};
    if (expand(pre, fmt, prefix_end, level, file, line, function, no_message) < 0 ||
        expand(suf, suffix_begin, fmt_end, level, file, line, function, no_message) < 0)
        return -EINVAL;
    prefix.resize(pre.pos);
    suffix.resize(suf.pos);

    std::string text;
    // Example: 20 bytes give 2 rows, the second holding 4 bytes. The capacity allows each row's
    // fixed columns of 8+2+48+2+18 characters.
    size_t rows = (length + 15) / 16;
    text.reserve(prefix.size() + message.size() + suffix.size() +
                 rows * (prefix.size() + 8 + 2 + 48 + 2 + 18 + suffix.size()) + 1);
    // The first piece is the message framed by the format. Then comes one piece per row, with the
    // same prefix and suffix, so a format ending in %n puts every row on its own line.
    text += prefix;
    text += message;
    text += suffix;
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t off = 0; off < length; off += 16) {
        char hex[64] = "", chars[20] = "", offset[24];
        size_t hp = 0;
        size_t count = length - off < 16 ? length - off : 16;
        for (size_t i = 0; i < count; i++) {
            unsigned char b = bytes[off + i];
            hp += size_t(snprintf(hex + hp, sizeof hex - hp, "%02x ", b));
            // The extra space after the eighth byte splits the hex column into two groups of
            // eight. 16 bytes fill 49 characters, and the %-48.48s field drops the last one, a
            // trailing space.
            if (i == 7) hex[hp++] = ' ', hex[hp] = '\0';
            // Printable ASCII is shown as it is; every other byte is shown as '.'.
            chars[i] = (b >= 0x20 && b < 0x7f) ? char(b) : '.';
        }
        chars[count] = '\0';
        snprintf(offset, sizeof offset, "%08zx", off);
        char row[256];
        snprintf(row, sizeof row, "%8.8s  %-48.48s  |%-16.16s|", offset, hex, chars);
        text += prefix;
        text += row;
        text += suffix;
    }
    // The whole dump goes to the writer in one call; __logx_dump has already checked that writer
    // is not NULL.
    log->writer(level, text.c_str(), log->writer_value);
    return 0;
}

} // namespace

extern "C" int __logx_dump(struct log_ctx *log, int level, const char *file, int line,
                           const char *function, const void *data, size_t length,
                           const char *format, ...)
{
    ErrnoKeeper keep;
    if (!log) return 0;
    Locker lock(&log->mutex);
    if (!lock.ok()) return lock.error();
    // Without a writer or data, or with zero length, the call does nothing and returns 0. __logx,
    // by contrast, still builds the line when there is no writer.
    if (level > log->level || !log->format || !log->writer || !data || length == 0)
        return 0;
    if (!format) return -EINVAL;

    va_list ap;
    va_start(ap, format);
    int rc;
    try {
        rc = dump_text(log, level, file, line, function, data, length, format, ap);
    } catch (...) { // out of memory: nothing escapes into C callers
        rc = -ENOMEM;
    }
    va_end(ap);
    return rc;
}

extern "C" int stderr_writer(int, const char *line, void *)
{
    if (!line) return 0;
    // The line is written as it is; any newline must come from the format's %n.
    return fputs(line, stderr) == EOF ? -EIO : 0;
}

extern "C" int syslog_writer(int level, const char *line, void *)
{
    // Level-0 and dump lines are skipped. Every other level goes to syslog at LOG_DEBUG priority,
    // and "%s" keeps any % in the line from being read as a format.
    if (!line || level == LOG_LEVEL_NONE || level == LOG_LEVEL_DUMP) return 0;
    rt::log_syslog_fn fn = syslog_hook.load();
    if (fn)
        fn(LOG_DEBUG, "%s", line);
    else
        syslog(LOG_DEBUG, "%s", line);
    return 0;
}

extern "C" int file_writer(int, const char *line, void *value)
{
    const auto *target = static_cast<const log_file_target *>(value);
    if (!line || !target || !target->dir || !target->prefix || !target->name) return 0;

    // The directory name carries the effective user's name from the password database; without an
    // entry the line is dropped and 0 is returned.
    uid_t uid = geteuid();
    struct passwd pw, *found = nullptr;
    char pwbuf[4096];
    if (getpwuid_r(uid, &pw, pwbuf, sizeof pwbuf, &found) != 0 || !found) return 0;

    char dir[4096];
    // Example: dir /var/tmp, prefix app, name worker and pid 42 give
    // /var/tmp/app-<user>/worker-42.log.
    int n = snprintf(dir, sizeof dir, "%s/%s-%s", target->dir, target->prefix, pw.pw_name);
    if (n < 0 || size_t(n) >= sizeof dir) return 0;
    char name[4096];
    int m = snprintf(name, sizeof name, "%s-%llu.log", target->name,
                     (unsigned long long)getpid());
    // n+1+m is the length of the directory, the slash and the file name together, and it must fit
    // a 4096-byte path. A name holding '/' is refused so that the file stays inside dir.
    if (m < 0 || size_t(n) + 1 + size_t(m) >= sizeof name) return 0; // whole path too long
    if (strchr(name, '/')) return 0;

    // An existing directory is accepted here and checked below.
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return -errno;
    // The directory must be our own real directory, not a planted link or a
    // directory others can write to.
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return -errno;
    struct stat st;
    // Refused when another user owns the directory or when its group or other write bits are set.
    if (fstat(dfd, &st) != 0 || st.st_uid != uid || (st.st_mode & 022) != 0) {
        close(dfd);
        return -EPERM;
    }
    // openat on the checked descriptor opens the file in that very directory even if the path is
    // replaced meanwhile. O_NOFOLLOW refuses a link as the final name, and O_APPEND puts every
    // write at the current end of the file.
    int fd = openat(dfd, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // errno is saved before close can change it.
    int err = errno;
    close(dfd);
    if (fd < 0) return -err;

    size_t len = strlen(line), done = 0;
    int rc = 0;
    // Loops over short writes and retries on EINTR; a write of zero bytes ends the loop with -EIO.
    while (done < len) {
        ssize_t w = write(fd, line + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            rc = w < 0 ? -errno : -EIO;
            break;
        }
        done += size_t(w);
    }
    close(fd);
    return rc;
}

extern "C" char *log_conf_trim(char *text)
{
    RT_CHECK(text != nullptr);
    // Leading newlines are not skipped, unlike trailing ones; lines from log_conf_parse hold none,
    // since it splits on '\n'.
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\v' || *text == '\f')
        text++;
    // Everything from the first ';' or '#' on is a comment, even inside a value: "  debug ; note"
    // becomes "debug".
    char *cut = strpbrk(text, ";#");
    if (cut) *cut = '\0';
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' ||
                     text[n - 1] == '\v' || text[n - 1] == '\f' || text[n - 1] == '\n'))
        text[--n] = '\0';
    return text;
}

extern "C" int log_level_parse(const char *text)
{
    if (!text) return -EINVAL;
    static const struct {
        const char *word, *digit;
        int level;
    } table[] = {
        {"none", "0", LOG_LEVEL_NONE},        {"error", "1", LOG_LEVEL_ERROR},
        {"warning", "2", LOG_LEVEL_WARNING},  {"info", "3", LOG_LEVEL_INFO},
        {"debug", "4", LOG_LEVEL_DEBUG},
    };
    // Only these five are accepted, and the digits are not LOG_LEVEL_ values: "1" gives
    // LOG_LEVEL_ERROR (2) and "4" gives LOG_LEVEL_DEBUG (5). The service and dump levels cannot be
    // chosen here.
    for (const auto &e : table)
        if (strcmp(text, e.word) == 0 || strcmp(text, e.digit) == 0) return e.level;
    return -EINVAL;
}

extern "C" int log_conf_parse(char *text, const char *name)
{
    RT_CHECK(text != nullptr && name != nullptr);
    // Edits text in place. Returns -ENOENT when [name] or its key is absent, and -EINVAL for a
    // text line before any section, a malformed header, a second [name], or, inside [name], a line
    // without '=' or a bad or repeated level. Example: "[a]\nlog level = 4\n[b]\nlog level = 2"
    // with name b gives LOG_LEVEL_WARNING (3).
    bool in_section = false, in_wanted = false, seen_wanted = false;
    int level = -ENOENT;
    char *next = text;
    while (next) {
        char *raw = next;
        char *nl = strchr(raw, '\n');
        if (nl) {
            *nl = '\0';
            next = nl + 1;
        } else {
            next = nullptr;
        }
        char *l = log_conf_trim(raw);
        if (!*l) continue;
        if (*l == '[') {
            size_t n = strlen(l);
            char *close = strchr(l, ']');
            // The first ']' must be the last character: "[b] x" and "[b]]" are rejected, while
            // "[b] ; note" has already been trimmed to "[b]".
            if (!close || close != l + n - 1) return -EINVAL;
            *close = '\0';
            in_section = true;
            in_wanted = strcmp(l + 1, name) == 0;
            if (in_wanted) {
                if (seen_wanted) return -EINVAL;
                seen_wanted = true;
            }
            continue;
        }
        if (!in_section) return -EINVAL;
        // Lines of other sections are not checked beyond lying inside some section.
        if (!in_wanted) continue;
        char *eq = strchr(l, '=');
        if (!eq) return -EINVAL;
        *eq = '\0';
        char *key = log_conf_trim(l);
        char *val = log_conf_trim(eq + 1);
        // Key and value are trimmed, so "log level = debug" matches; other keys are ignored.
        if (strcmp(key, "log level") != 0) continue;
        if (level != -ENOENT) return -EINVAL;
        int v = log_level_parse(val);
        if (v < 0) return -EINVAL;
        level = v;
    }
    return level;
}

extern "C" int log_conf_read(const char *path, const char *name)
{
    RT_CHECK(path != nullptr && name != nullptr);
    // A file over 1 MiB returns -EFBIG before any parsing.
    constexpr size_t kMax = 1 << 20;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return -e;
        }
        if (n == 0) break;
        if (text.size() + size_t(n) > kMax) {
            close(fd);
            return -EFBIG;
        }
        try {
            text.append(chunk, size_t(n));
        } catch (...) {
            close(fd);
            return -ENOMEM;
        }
    }
    close(fd);
    // text.data() is writable and NUL-terminated, as log_conf_parse needs in order to edit it in
    // place.
    return log_conf_parse(text.data(), name);
}
