// Fuzz target: the client daemon's configuration file parser over arbitrary
// text (servers, device rules, class lists, callback and log settings).
// Bad text is refused with an error; AddressSanitizer checks every access
// and LeakSanitizer that the record gives back all it took.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/conf.h"
#include "runtime/log.h"

namespace {

int drop(int, const char *, void *)
{
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static log_ctx log;
    static const bool quiet = [] {
        log_init(&log);
        log_set_writer(&log, drop, nullptr);
        return true;
    }();
    (void)quiet;
    // The parser takes NUL-terminated text: what follows a NUL is not seen.
    const std::string text(reinterpret_cast<const char *>(data), size);
    mvsrv_conf *conf = conf_alloc();
    if (!conf)
        return 0;
    const int r = conf_parse(text.c_str(), conf, &log);
    if (r != 0 && r != -1)
        __builtin_trap();
    if (r == 0)
        (void)conf_error_text(0);
    conf_free(conf);
    return 0;
}
