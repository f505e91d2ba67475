// Test-side helpers: child processes, isolated test hosts (namespaces) and
// the USB emulator (usbemu). Every call is bounded in time; destructors kill
// and reap what they started. Nothing throws.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testbed {

// Directory of usbemu, tshost and the project's programs: the running
// program's own (<builddir>/bin; $TESTBED_BIN_DIR overrides).
std::string bin_dir();
// The build tree the running program belongs to.
std::string build_dir();
// A fresh directory under the scratch root (/run/tessar-scratch/) for this process
// (mode 1777, so unprivileged test programs can use it too), removed when
// the process exits normally.
std::string scratch_dir();

struct SpawnOptions {
    std::vector<std::string> env;   // "NAME=value": added, or replacing a variable
    bool capture = true;            // stdout+stderr to a file (Process::output()); else inherited
    int uid = -1, gid = -1;         // run as this user (after entering the host)
    std::string cwd;                // default: the caller's working directory
    bool interactive = false;       // keep stdin and the caller's process group (tshost's command)
};

class Process {
public:
    ~Process();   // SIGKILLs the process group if still running, reaps it
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to timeout_ms; true when it ended (status as from waitpid).
    bool wait(int timeout_ms, int *status = nullptr);
    bool running();
    void signal(int sig);
    // SIGTERM, up to timeout_ms, then SIGKILL. Returns the wait status.
    int stop(int timeout_ms = 2000);
    std::string output() const;     // captured output so far
    // Waits (up to timeout_ms) until the captured output contains text.
    bool wait_output(const std::string &text, int timeout_ms);

private:
    friend class Host;
    friend std::unique_ptr<Process> spawn_in(const struct HostNs *, const std::vector<std::string> &,
                                             const SpawnOptions &);
    Process() = default;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool done_ = false;
    int status_ = 0;
    std::string out_path_;
};

// Starts argv (PATH is searched). Null when it cannot be started.
std::unique_ptr<Process> spawn(const std::vector<std::string> &argv, const SpawnOptions &opt = {});
// Runs argv to completion, killed after timeout_ms. Returns the waitpid
// status, -ETIMEDOUT on time-out, -errno when it cannot start.
int run(const std::vector<std::string> &argv, int timeout_ms, std::string *output = nullptr,
        const SpawnOptions &opt = {});
// Exit code of a waitpid status: the code, 128+signal, or the negative error.
int exit_code(int status);

struct HostOptions {
    std::string name = "tshost";    // host name inside (UTS namespace)
};

struct HostNs;

// A link with real delay between two hosts (Host::link_delayed).
struct LinkDelay {
    int up_ms = 0;              // each packet from the first host to the second is held this long
    int down_ms = 0;            // and each one back
    double loss = 0;            // share of the packets dropped, each way (0 to 1)
    int queue = 0;              // packets held each way at most (0: tundelay's default)
    long rate = 0;              // bytes passed each way a second at most (0: no limit)
    int buffer_ms = 0;          // with a rate: the longest a packet waits for the link (0: tundelay's default)
    std::string delay_file;     // delays read again on SIGHUP (testbed::AddedDelay), when given
};

// An isolated host: own mount, network, UTS, IPC and PID namespaces (a
// small init reaps the host's orphans and passes stop signals on; /proc
// shows the host's processes only), private tmpfs on /tmp (the build tree,
// the source tree and the caller's working directory stay visible at their
// own paths), copy-on-write /etc (resolv.conf names 127.0.0.1), lo up.
class Host {
public:
    static std::unique_ptr<Host> create(const HostOptions &opt = {}, std::string *err = nullptr);
    ~Host();   // kills every process in the host, then the host itself
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    std::unique_ptr<Process> spawn(const std::vector<std::string> &argv, const SpawnOptions &opt = {});
    int run(const std::vector<std::string> &argv, int timeout_ms, std::string *output = nullptr,
            const SpawnOptions &opt = {});
    pid_t holder() const;
    // The pid, as seen here, of the host's process whose pid inside the host
    // is `inner` (what a program of the host prints or records); -1 if none.
    pid_t outer_pid(pid_t inner) const;
    const std::string &name() const;
    const std::string &addr() const { return addr_; }          // "" until linked
    const std::string &peer() const { return peer_; }
    const std::string &broadcast() const { return broadcast_; }
    // Kills every process in the host but the holder. Returns how many.
    int kill_all();

    // Joins two hosts with a veth link "tb0": a gets .1, b .2 of subnet
    // ("A.B.C.0/P", P from 16 to 29), each with a default route on tb0.
    static int link(Host &a, Host &b, const std::string &subnet = "10.213.0.0/24", std::string *err = nullptr);
    // Joins them as link() does, over a link with real delay: a tun device
    // "tb0" in each host and the forwarder tundelay between them, which
    // holds each packet the time `delay` gives for its way and drops its
    // share; the kernels' TCP runs end to end. The link lasts while the
    // returned forwarder runs (it ends with its Process). Null with *err
    // set on failure.
    static std::unique_ptr<Process> link_delayed(Host &a, Host &b, const LinkDelay &delay,
                                                 const std::string &subnet = "10.213.0.0/24",
                                                 std::string *err = nullptr);

private:
    Host() = default;
    // Addresses, link up, default routes and TSHOST_* once "tb0" exists in
    // both hosts.
    static int join(Host &a, Host &b, const std::string &subnet, std::string *err);
    std::unique_ptr<HostNs> ns_;
    std::string addr_, peer_, broadcast_;
};

// A client of a usbemu control socket.
class EmuControl {
public:
    explicit EmuControl(std::string socket_path) : path_(std::move(socket_path)) {}
    // Sends one command. reply gets the data lines; on "error" its last
    // element is the message. 0 on "ok", -EPROTO on "error", -errno when the
    // socket fails, -ETIMEDOUT after timeout_ms.
    int command(const std::string &line, std::vector<std::string> *reply = nullptr, int timeout_ms = 5000);
    int plug(const std::string &model, std::string *id = nullptr);
    int unplug(const std::string &id, bool surprise = false);
    std::vector<std::string> report(const std::string &id);
    // Waits until the device recorded an event starting with prefix.
    int wait_event(const std::string &id, const std::string &prefix, int timeout_ms, std::string *line = nullptr);
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

struct EmuOptions {
    std::vector<std::string> devices;   // MODELs for --device
    Host *host = nullptr;               // run usbemu inside this host
    SpawnOptions spawn;                 // for usbemu and the command under it
    int timeout_s = 300;                // usbemu --timeout
};

// usbemu running a command (by default an idle one, so programs can be run
// under the emulator with spawn()).
class Emulator {
public:
    static std::unique_ptr<Emulator> start(const EmuOptions &opt, const std::vector<std::string> &argv = {},
                                           std::string *err = nullptr);
    ~Emulator();   // ends usbemu and whatever runs under it

    Process &process() { return *proc_; }
    EmuControl &control() { return ctl_; }
    const std::string &control_path() const { return ctl_.path(); }
    // The environment a program needs to see the emulated devices.
    const std::vector<std::string> &env() const { return env_; }
    // Starts argv under the emulator (inside its host, if any).
    std::unique_ptr<Process> spawn(const std::vector<std::string> &argv, SpawnOptions opt = {});
    int run(const std::vector<std::string> &argv, int timeout_ms, std::string *output = nullptr,
            SpawnOptions opt = {});

private:
    Emulator(std::string path) : ctl_(std::move(path)) {}
    std::unique_ptr<Process> proc_;
    EmuControl ctl_;
    Host *host_ = nullptr;
    std::vector<std::string> env_;
};

} // namespace testbed
