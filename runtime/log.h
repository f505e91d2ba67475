// Thread-safe logging: a logger (`log_ctx`) has a line format with % tokens,
// a level threshold and a writer that receives each finished line.
//
// Format tokens: %% percent, %n newline, %v level letter, %V level name,
// %D local date and time with milliseconds, %t seconds since the epoch,
// %P process id, %T thread id, %l source line, %f source file,
// %F function, %m the message.
#pragma once

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_LEVEL_NONE 0
#define LOG_LEVEL_SERVICE 1
#define LOG_LEVEL_ERROR 2
#define LOG_LEVEL_WARNING 3
#define LOG_LEVEL_INFO 4
#define LOG_LEVEL_DEBUG 5
#define LOG_LEVEL_DUMP 6

// Receives each finished, NUL-terminated line. Called with the logger's
// mutex held: a writer must not log to the same logger. The result is
// ignored by the logger.
typedef int (*log_writer_fn)(int level, const char *line, void *value);

struct log_ctx {
    pthread_mutex_t mutex;
    char *format;        // owned copy; NULL = the logger writes nothing
    int format_reserve;  // room the format needs besides the message
    char *line;          // owned line buffer, grown on demand
    int line_size;
    int level;           // messages above it are dropped
    log_writer_fn writer; // NULL = lines are built but not delivered
    void *writer_value;
};

int log_init(struct log_ctx *log);
int log_deinit(struct log_ctx *log);
int log_set_format(struct log_ctx *log, const char *format);
int log_set_writer(struct log_ctx *log, log_writer_fn writer, void *value);
int log_set_level(struct log_ctx *log, int level);

// Logs one message. A NULL logger is silent (returns 0). errno is preserved.
// 0 when delivered or dropped; -EINVAL when the message or a token cannot
// be expanded; -ENOMEM when the line buffer cannot grow.
int __logx(struct log_ctx *log, int level, const char *file, int line,
           const char *function, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// As __logx, followed by a hex dump of data (16 bytes per row).
int __logx_dump(struct log_ctx *log, int level, const char *file, int line,
                const char *function, const void *data, size_t length,
                const char *format, ...)
    __attribute__((format(printf, 8, 9)));

// Room a format needs besides the message; 0 for NULL, -EINVAL when invalid.
int log_format_length(const char *format);

// Writes one token's expansion (NUL-terminated, cut to room) and returns its
// length, or -EINVAL for an unknown token or level, -errno when the clock
// cannot be read, -EOVERFLOW when the local time cannot be computed.
int log_format_token(char *buffer, size_t room, char token, int level,
                     const char *file, int line, const char *function);

// Writers.
int stderr_writer(int level, const char *line, void *value);
int syslog_writer(int level, const char *line, void *value);

// Value of file_writer: lines go to "<dir>/<prefix>-<user>/<name>-<pid>.log".
struct log_file_target {
    const char *dir;
    const char *prefix;
    const char *name;
};
int file_writer(int level, const char *line, void *value);

// Level file: INI-like text, key "log level" in section [name].
int log_conf_read(const char *path, const char *name);
int log_conf_parse(char *text, const char *name);
char *log_conf_trim(char *text);
int log_level_parse(const char *text);

#ifdef __cplusplus
}
#endif

#define logx(log, level, ...) \
    __logx((log), (level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define logx_dump(log, level, data, length, ...)                              \
    __logx_dump((log), (level), __FILE__, __LINE__, __func__, (data),         \
                (length), __VA_ARGS__)
#define log_service(log, ...) logx((log), LOG_LEVEL_SERVICE, __VA_ARGS__)
#define log_error(log, ...) logx((log), LOG_LEVEL_ERROR, __VA_ARGS__)
#define log_warning(log, ...) logx((log), LOG_LEVEL_WARNING, __VA_ARGS__)
#define log_info(log, ...) logx((log), LOG_LEVEL_INFO, __VA_ARGS__)
#define log_debug(log, ...) logx((log), LOG_LEVEL_DEBUG, __VA_ARGS__)
#define log_dump(log, ...) logx((log), LOG_LEVEL_DUMP, __VA_ARGS__)
