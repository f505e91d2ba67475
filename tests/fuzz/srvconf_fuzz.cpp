// Fuzz target: the server daemon's configuration file parser over arbitrary
// text (options, rule sections, quoted and escaped values, over-long lines).
// Bad text is refused line by line with a warning; AddressSanitizer checks
// every access and LeakSanitizer that every parsed rule is freed.
#include <cstddef>
#include <cstdint>

#include "runtime/log.h"
#include "server/conf-db.h"
#include "server/conf-file.h"
#include "server/conf-rule.h"
#include "server/srvglobals.h"

namespace {

int drop(int, const char *, void *)
{
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        log_set_writer(&logger, drop, nullptr);
        return true;
    }();
    (void)quiet;
    const int r = ini_parse(reinterpret_cast<const char *>(data), size);
    if (r != 0 && r != -1 && r != -12)
        __builtin_trap();
    option_list_free(&import_options);
    rule_list_free(&import_rules);
    return 0;
}
