/*
 * Each fault's start() makes its change by running commands inside the host (iptables, ip, tc, a
 * shell script) or by signalling a process. On failure it returns null and fills *err; otherwise
 * its object's destructor undoes the change and ignores errors. run_in bounds every command to
 * kCommandMs and formats failures. AddedDelay rewrites a relay's delay file and waits for the
 * relay's acknowledgement on stdout after SIGHUP. The rest reads /proc: descendants through each
 * thread's children list, descriptor counts, resident memory and a TCP counter.
 */
#include "testbed/fault.h"

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace testbed {

namespace {

// Bound in ms for each command run in a host and for waiting on a relay's acknowledgement.
constexpr int kCommandMs = 10000;

// True on exit 0; otherwise *err, when given, becomes "ARGV...: exit N: OUTPUT", or "ARGV...:
// cannot run: OUTPUT" when run gave a negative status.
bool run_in(Host &host, const std::vector<std::string> &argv, std::string *err)
{
    std::string out;
    const int st = host.run(argv, kCommandMs, &out);
    if (st == 0)
        return true;
    if (err) {
        *err = argv[0];
        for (size_t i = 1; i < argv.size(); i++)
            *err += " " + argv[i];
        *err += ": " + (st < 0 ? std::string("cannot run") : "exit " + std::to_string(exit_code(st))) + ": " + out;
    }
    return false;
}

// Children are listed per thread under /proc/PID/task/TID/children, so every thread is read; a pid
// that is gone gives an empty list.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/children");
        pid_t c;
        while (f >> c)
            out.push_back(c);
    }
    closedir(d);
    return out;
}

std::string comm_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

// Depth-first in listing order: a child is checked, then its whole subtree, before the next
// sibling. Search stops 16 levels below the root with -1.
pid_t search(pid_t root, const std::string &comm, int depth)
{
    if (depth > 16)
        return -1;
    for (pid_t c : children_of(root)) {
        if (comm_of(c) == comm)
            return c;
        if (pid_t p = search(c, comm, depth + 1); p > 0)
            return p;
    }
    return -1;
}

} // namespace

std::unique_ptr<PacketLoss> PacketLoss::start(Host &host, double probability, std::string *err)
{
    // The negated test also rejects NaN.
    if (!(probability > 0 && probability <= 1)) {
        if (err)
            *err = "loss probability out of range";
        return nullptr;
    }
    char p[32];
    // Four decimals: 0.05 becomes "0.0500". The rule is kept as built so that the destructor's -D
    // names exactly the rule added.
    snprintf(p, sizeof p, "%.4f", probability);
    std::vector<std::string> rule = {"INPUT", "-i", "tb0", "-m", "statistic", "--mode", "random",
                                     "--probability", p, "-j", "DROP"};
    std::vector<std::string> add = {"iptables", "-w", "5", "-A"};
    add.insert(add.end(), rule.begin(), rule.end());
    if (!run_in(host, add, err))
        return nullptr;
    return std::unique_ptr<PacketLoss>(new PacketLoss(host, std::move(rule)));
}

PacketLoss::~PacketLoss()
{
    // Deleting by repeating the rule's full specification removes one matching rule.
    std::vector<std::string> del = {"iptables", "-w", "5", "-D"};
    del.insert(del.end(), rule_.begin(), rule_.end());
    run_in(host_, del, nullptr);
}

std::unique_ptr<LinkDown> LinkDown::start(Host &host, std::string *err)
{
    if (!run_in(host, {"ip", "link", "set", "tb0", "down"}, err))
        return nullptr;
    return std::unique_ptr<LinkDown>(new LinkDown(host));
}

LinkDown::~LinkDown()
{
    run_in(host_, {"ip", "link", "set", "tb0", "up"}, nullptr);
    run_in(host_, {"ip", "route", "replace", "default", "dev", "tb0"}, nullptr);
}

namespace {

// False when opening, writing or closing failed, as the stream's state after close shows.
bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
    f.close();
    return bool(f);
}

// Tells the relay to read its delay file again and waits until it
// acknowledged exactly these delays.
bool reload_delays(Process &relay, const std::string &file, const std::string &text, std::string *err)
{
    // One number means both ways: "150" gives up = down = 150. A negative up is refused before
    // anything is written.
    long up = -1, down = -1;
    std::istringstream in(text);
    in >> up;
    if (!(in >> down))
        down = up;
    if (up < 0 || !write_text(file, text)) {
        if (err)
            *err = "cannot write the delay file " + file;
        return false;
    }
    const std::string ack = "delay " + std::to_string(up) + " " + std::to_string(down) + "\n";
    // Only output after this point counts, so an identical acknowledgement from an earlier reload
    // is not taken for this one.
    const size_t from = relay.output().size();
    relay.signal(SIGHUP);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommandMs);
    while (std::chrono::steady_clock::now() < end) {
        const std::string out = relay.output();
        if (out.size() > from && out.find(ack, from) != std::string::npos)
            return true;
        // A relay that exited cannot acknowledge, so waiting stops before the deadline.
        if (!relay.running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (err)
        *err = "the relay did not take the delays " + text + ": " + relay.output();
    return false;
}

} // namespace

std::unique_ptr<AddedDelay> AddedDelay::start(Process &relay, const std::string &delay_file, int ms,
                                              std::string *err)
{
    // The current delays come from the file: missing or empty counts as 0 both ways, one number as
    // both. With a file of "100 40" and ms 50, "150 90" is sent and "100 40" is kept for the
    // destructor.
    std::ifstream f(delay_file);
    long up = 0, down = 0;
    if (!(f >> up))
        up = 0;
    if (!(f >> down))
        down = up;
    if (ms < 0 || !reload_delays(relay, delay_file, std::to_string(up + ms) + " " + std::to_string(down + ms), err))
        return nullptr;
    return std::unique_ptr<AddedDelay>(
        new AddedDelay(relay, delay_file, std::to_string(up) + " " + std::to_string(down)));
}

AddedDelay::~AddedDelay()
{
    reload_delays(relay_, file_, previous_, nullptr);
}

std::unique_ptr<Reorder> Reorder::start(Host &host, double probability, std::string *err)
{
    // Both 0 and 1 are refused, not only values outside them.
    if (!(probability > 0 && probability < 1)) {
        if (err)
            *err = "reordering probability out of range";
        return nullptr;
    }
    // Two classes under one HTB root: 1:10, the default, as fast as the
    // link; 1:20 slow with a bucket of about one packet, so that a packet
    // sent to it while it is busy waits there and the next packets of the
    // same connection leave before it. The rule picks packets at random
    // and sets their class directly (no classifier needed).
    const std::vector<std::vector<std::string>> setup = {
        {"tc", "qdisc", "replace", "dev", "tb0", "root", "handle", "1:", "htb", "default", "10"},
        {"tc", "class", "add", "dev", "tb0", "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit",
         "quantum", "60000"},
        {"tc", "class", "add", "dev", "tb0", "parent", "1:", "classid", "1:20", "htb", "rate", "5mbit", "burst",
         "1600", "cburst", "1600", "quantum", "1600"},
    };
    // A failed step deletes the root qdisc, which removes the classes under it too.
    for (const auto &cmd : setup) {
        if (!run_in(host, cmd, err)) {
            run_in(host, {"tc", "qdisc", "del", "dev", "tb0", "root"}, nullptr);
            return nullptr;
        }
    }
    // A veth sends a whole TCP write as one large packet (segmentation
    // offload), which leaves little to reorder: packets of at most about
    // one segment while the fault is in force.
    std::string link;
    // Previous size taken from the number after "gso_max_size " (13 characters) in the detailed
    // link listing; 65536 when absent or when the command fails.
    host.run({"ip", "-d", "link", "show", "dev", "tb0"}, kCommandMs, &link);
    std::string gso = "65536";
    if (const size_t at = link.find("gso_max_size "); at != std::string::npos)
        gso = link.substr(at + 13, link.find_first_not_of("0123456789", at + 13) - (at + 13));
    // Connections take the size from their route: the cached routes are
    // dropped so that open connections take it too.
    run_in(host, {"ip", "link", "set", "dev", "tb0", "gso_max_size", "1500"}, nullptr);
    run_in(host, {"ip", "route", "flush", "cache"}, nullptr);
    char p[32];
    snprintf(p, sizeof p, "%.4f", probability);
    std::vector<std::string> rule = {"POSTROUTING", "-o", "tb0", "-m", "statistic", "--mode", "random",
                                     "--probability", p, "-j", "CLASSIFY", "--set-class", "1:20"};
    std::vector<std::string> add = {"iptables", "-w", "5", "-t", "mangle", "-A"};
    add.insert(add.end(), rule.begin(), rule.end());
    // On failure the queues and the segment size are put back before returning null.
    if (!run_in(host, add, err)) {
        run_in(host, {"tc", "qdisc", "del", "dev", "tb0", "root"}, nullptr);
        run_in(host, {"ip", "link", "set", "dev", "tb0", "gso_max_size", gso}, nullptr);
        return nullptr;
    }
    return std::unique_ptr<Reorder>(new Reorder(host, std::move(rule), gso));
}

// Undoes start in reverse order, then flushes cached routes so that open connections take the
// restored size.
Reorder::~Reorder()
{
    std::vector<std::string> del = {"iptables", "-w", "5", "-t", "mangle", "-D"};
    del.insert(del.end(), rule_.begin(), rule_.end());
    run_in(host_, del, nullptr);
    run_in(host_, {"tc", "qdisc", "del", "dev", "tb0", "root"}, nullptr);
    run_in(host_, {"ip", "link", "set", "dev", "tb0", "gso_max_size", gso_}, nullptr);
    run_in(host_, {"ip", "route", "flush", "cache"}, nullptr);
}

namespace {
// Inside the host's private /tmp.
const char kFullDir[] = "/tmp/.testbed-etc-full";
} // namespace

std::unique_ptr<EtcFull> EtcFull::start(Host &host, const std::vector<std::string> &written, std::string *err)
{
    // set -e ends the script at the first failing step. The tmpfs is mounted only when the
    // directory is not already a mount point, but the overlay is mounted on each call.
    const std::string dir = kFullDir;
    std::string script = "set -e; mkdir -p " + dir + "; mountpoint -q " + dir + " || mount -t tmpfs -o size=4m,mode=0700 testbed-full " +
                         dir + "; mkdir -p " + dir + "/upper " + dir + "/work; "
                         "mount -t overlay -o lowerdir=/etc,upperdir=" + dir + "/upper,workdir=" + dir +
                         "/work testbed-etc /etc; ";
    // Opening a file for writing moves it up to the small file system.
    for (const std::string &f : written)
        script += "if [ -e '" + f + "' ]; then : >> '" + f + "'; fi; ";
    // Fills to the last block (cat ends with "No space left on device").
    script += "cat /dev/zero > " + dir + "/filler 2>/dev/null || true; "
              "[ \"$(stat -f -c %a " + dir + ")\" = 0 ]";
    // The script's last test makes it succeed only when stat -f reports no blocks available to
    // unprivileged users, that is, when the filler filled the tmpfs.
    if (!run_in(host, {"sh", "-c", script}, err))
        return nullptr;
    return std::unique_ptr<EtcFull>(new EtcFull(host));
}

EtcFull::~EtcFull()
{
    // Only the filler goes; the overlay and the files moved up onto it stay.
    run_in(host_, {"rm", "-f", std::string(kFullDir) + "/filler"}, nullptr);
}

// Returns -1 when cat fails or no TcpExt group has TCPOFOQueue; names and values are walked in
// step.
long tcp_out_of_order(Host &host)
{
    // /proc/net/netstat: pairs of lines, names then values, per group.
    std::string text;
    if (host.run({"cat", "/proc/net/netstat"}, kCommandMs, &text) != 0)
        return -1;
    std::istringstream in(text);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "TCPOFOQueue")
                return std::stol(value);
    }
    return -1;
}

std::unique_ptr<Stopped> Stopped::start(pid_t pid, std::string *err)
{
    // pid <= 0 is refused, since kill would then signal a process group.
    if (pid <= 0 || kill(pid, SIGSTOP) != 0) {
        if (err)
            *err = "cannot stop pid " + std::to_string(pid);
        return nullptr;
    }
    return std::unique_ptr<Stopped>(new Stopped(pid));
}

Stopped::~Stopped()
{
    // Errors are ignored here, since the process may already be gone.
    kill(pid_, SIGCONT);
}

pid_t find_descendant(pid_t ancestor, const std::string &comm, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // comm is cut to 15 characters, the length the kernel keeps, so a longer name still
        // matches. At least one search runs even with a timeout of 0.
        if (pid_t p = search(ancestor, comm.substr(0, 15), 0); p > 0)
            return p;
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Counts entries other than . and ..; -1 when the directory cannot be opened.
int fd_count(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// stol skips the spaces after "VmRSS:" and stops at " kB"; -1 when there is no such line or the
// file cannot be read.
long rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace testbed
