// Figures of the settings at their size: a generated settings file of N
// device rules (about 60 bytes each: 4 MiB hold about 71,000) parsed,
// stored, read back and exported, and the database work of one ordinary
// user's connect (its look-up of the rules that may apply, and its
// remembered rule stored), each timed and printed, with the peak memory.
// Arguments: the rule counts (default 17700 71000: 1 and 4 MiB). Files go
// to the testbed's scratch directory.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/conf.h"
#include "client/db.h"
#include "runtime/log.h"
#include "settings_rules.h"
#include "testbed/testbed.h"
#include "tests/common/test_files.h"

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The process's peak resident memory so far, in MiB (VmHWM).
long peak_mib()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib < 0 ? -1 : kib / 1024;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<unsigned> counts;
    for (int i = 1; i < argc; i++)
        counts.push_back(unsigned(strtoul(argv[i], nullptr, 10)));
    if (counts.empty())
        counts = {17700, 71000};
    const std::string dir = testbed::scratch_dir() + "/settings-bench-" + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0700) != 0) {
        perror("mkdir");
        return 1;
    }
    log_ctx log;
    log_init(&log);
    log_set_level(&log, LOG_LEVEL_ERROR);
    daemonize = 1;
    printf("%8s %9s %8s %8s %8s %8s %8s %9s %9s\n", "rules", "bytes", "parse_s", "store_s", "read_s", "export_s",
           "lookup_ms", "remember_ms", "peak_MiB");
    for (unsigned n : counts) {
        const std::string conf_path = dir + "/in-" + std::to_string(n) + ".conf";
        const std::string db_path = dir + "/db-" + std::to_string(n) + ".db";
        const std::string out_path = dir + "/out-" + std::to_string(n) + ".conf";
        const std::string text = settings_rules::many_rules("10.0.0.1", n);
        test_files::write_file(conf_path, text);
        db_set_path(db_path.c_str());
        db_init(&log);

        mvsrv_conf *c = conf_alloc();
        double t0 = now();
        if (conf_update(conf_path.c_str(), c) != 0)
            return 1;
        double t1 = now();
        if (db_update(c) != 0)
            return 1;
        double t2 = now();
        if (db_read_all(c) != 0)
            return 1;
        double t3 = now();
        if (conf_save(out_path.c_str(), c) != 0)
            return 1;
        double t4 = now();
        conf_free(c);

        // An ordinary user's connect of a device no rule names: the rules
        // that may apply to it looked up, then its rule stored.
        mvsrv_conf_device *key = new mvsrv_conf_device;
        key->vid = 0x1000;
        key->pid = 0x2000;
        key->rev = 0x0100;
        key->serial = "new-one";
        key->location[0] = 2;
        key->location[1] = 3;
        mvsrv_conf_device *rules = nullptr;
        double t5 = now();
        if (db_read_rules_for(0, key, &rules) != 0)
            return 1;
        double t6 = now();
        db_free_rules(rules);
        key->flags = CONF_DEVICE_F_REMEMBERED;
        key->owner = 1000;
        if (db_remember_device(0, key) != DB_REMEMBER_STORED)
            return 1;
        double t7 = now();
        delete key;
        printf("%8u %9zu %8.2f %8.2f %8.2f %8.2f %9.2f %11.2f %9ld\n", n, text.size(), t1 - t0, t2 - t1, t3 - t2,
               t4 - t3, (t6 - t5) * 1e3, (t7 - t6) * 1e3, peak_mib());
        fflush(stdout);
        unlink(conf_path.c_str());
        unlink(db_path.c_str());
        unlink(out_path.c_str());
    }
    db_init(nullptr);
    db_set_path(nullptr);
    rmdir(dir.c_str());
    log_deinit(&log);
    return 0;
}
