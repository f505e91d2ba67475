// readahead_bench: what interrupt read-ahead buys a program behind a slow
// link, printed, never judged. The same program (usbcheck hidbench: one
// keyboard report read at a time, as a program waiting for key presses
// does) on the same emulated keyboard (reports every 10 ms):
//   1. on the server host, directly;
//   2. on the client host through both daemons, with tcpdelay holding every
//      byte DELAY ms each way between the client daemon and the server,
//      read-ahead on;
//   3. the same with read-ahead off (MQTESSARD_READ_AHEAD=off).
// Printed for each: reports per second and the latency of one read.
//
//   readahead_bench [SECONDS [DELAY_MS]]      (defaults 3 and 5)
#include "testbed/testbed.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client_libusb_chain.h"

namespace {

std::string bin(const std::string &name) { return testbed::bin_dir() + "/" + name; }

bool show(const std::string &what, const std::string &out)
{
    const size_t at = out.find("hid-reports ");
    if (at == std::string::npos) {
        printf("%-52s failed:\n%s\n", what.c_str(), out.c_str());
        return false;
    }
    unsigned n = 0;
    double rate = 0, avg = 0, min = 0, median = 0, max = 0;
    sscanf(out.c_str() + at, "hid-reports %u per-second %lf latency-us avg %lf min %lf median %lf max %lf", &n, &rate,
           &avg, &min, &median, &max);
    printf("%-52s %6.1f reports/s   latency avg %7.2f ms  median %7.2f  min %6.2f  max %7.2f  (%u reads)\n",
           what.c_str(), rate, avg / 1000, median / 1000, min / 1000, max / 1000, n);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string secs = argc > 1 ? argv[1] : "3";
    const int delay = argc > 2 ? atoi(argv[2]) : 5;
    bool ok = true;

    {
        std::string err, out;
        testbed::EmuOptions eo;
        eo.devices = {"kbd"};
        auto emu = testbed::Emulator::start(eo, {}, &err);
        if (!emu) {
            fprintf(stderr, "readahead_bench: emulator: %s\n", err.c_str());
            return 1;
        }
        emu->run({bin("usbcheck"), "hidbench", "1209:0d02", secs}, 120000, &out);
        ok = show("server host, libusb directly:", out) && ok;
    }
    for (const bool on : {true, false}) {
        std::string err;
        std::vector<std::string> env;
        if (!on)
            env.push_back("MQTESSARD_READ_AHEAD=off");
        auto chain = libusb_chain::Chain::start({"kbd"}, &err, true, env, delay);
        if (!chain) {
            fprintf(stderr, "readahead_bench: chain: %s\n", err.c_str());
            return 1;
        }
        const std::string out = chain->client_run({bin("usbcheck"), "hidbench", "1209:0d02", secs}, 120000);
        ok = show("client host, " + std::to_string(delay) + " ms each way, read-ahead " + (on ? "on:" : "off:"), out) &&
             ok;
    }
    return ok ? 0 : 1;
}
