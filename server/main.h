// Server daemon mvtessard: command line, start-up, run phase, main loop and
// shutdown. The settings below are filled from the command line at start-up
// and read by the network service, the control socket and the device layer.
#pragma once

#include <csignal>
#include <cstdint>

struct evt;

// Product name and version shown in the banner and the discovery datagram.
#define MVTESSARD_PRODUCT "Tessary"
#define MVTESSARD_VERSION "6.2.0.12"

constexpr int SSL_PATH_SIZE = 4096;

extern int server_port;          // -p, default 33000
extern char *server_password;    // -P, NULL: no password (owned copy)
extern char ssl_user_key[SSL_PATH_SIZE];  // -s, empty: none
extern char ssl_user_cert[SSL_PATH_SIZE]; // -s, empty: no TLS
extern int ping_timeout;         // -t, seconds; negative: not given
extern int ping_interval;        // -t, seconds; negative: not given
extern int discovery_enabled;    // cleared by -B

// Main loop flag: the loop runs while it is non-zero; on_signal clears it.
extern volatile sig_atomic_t running;

// Main thread's copy of the number of live device threads.
extern uint32_t device_thread_count;

// Handler of the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT): clears
// `running`.
void on_signal(int signo);

// Reads one count update (4 bytes, host order) from fd_devusb_cnt.
void devusb_counter_cb(evt *e, int fd, unsigned events, void *arg);

// Sets up the run phase, runs the main loop until SIGINT or SIGTERM and shuts
// the device layer down in order. Set-up failures end the process with
// status 1. Returns 0 after an orderly stop, or 1 when device threads did
// not end within the shutdown limit (the process must then leave at once,
// without running library destructors under those threads).
int run(void);
