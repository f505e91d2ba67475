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

constexpr int kCommandMs = 10000;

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
    if (!(probability > 0 && probability <= 1)) {
        if (err)
            *err = "loss probability out of range";
        return nullptr;
    }
    char p[32];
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

std::unique_ptr<Stopped> Stopped::start(pid_t pid, std::string *err)
{
    if (pid <= 0 || kill(pid, SIGSTOP) != 0) {
        if (err)
            *err = "cannot stop pid " + std::to_string(pid);
        return nullptr;
    }
    return std::unique_ptr<Stopped>(new Stopped(pid));
}

Stopped::~Stopped()
{
    kill(pid_, SIGCONT);
}

pid_t find_descendant(pid_t ancestor, const std::string &comm, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pid_t p = search(ancestor, comm.substr(0, 15), 0); p > 0)
            return p;
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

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
