// The whole system for an ordinary libusb program: a server host with
// emulated devices shared by mvtessard, a client host linked to it over
// veth with mqtessard holding vhcemu's kernel link (hub driver on), and the
// devices the client daemon connects appearing there as usbfs devices
// (usbemu --remote). Used by the client_libusb tests and benchmark.
#pragma once

#include "testbed/testbed.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace libusb_chain {

inline std::string bin(const std::string &name) { return testbed::bin_dir() + "/" + name; }

class Chain {
public:
    // devices: usbemu MODELs for the server host. Every device of the
    // emulator is shared. With auto_connect the client daemon connects every
    // device of the server (an auto-connect rule for all) and start returns
    // once all are enumerated on the client host; without it the client
    // daemon starts with empty settings, for a front end to drive.
    // client_env: NAME=VALUE settings for the client daemon. relay_delay_ms:
    // when 0 or more, the client daemon reaches the server through tcpdelay
    // on the client host, which holds every byte that long each way (its
    // delays can be changed while it runs: relay_delay_file()).
    // device_passwords: {product id, password} of devices shared with a
    // device password (the others have none).
    static std::unique_ptr<Chain> start(const std::vector<std::string> &devices, std::string *err,
                                        bool auto_connect = true, const std::vector<std::string> &client_env = {},
                                        int relay_delay_ms = -1,
                                        const std::vector<std::pair<int, std::string>> &device_passwords = {})
    {
        std::unique_ptr<Chain> c(new Chain);
        c->server_ = testbed::Host::create({.name = "server"}, err);
        if (!c->server_) return nullptr;
        c->client_ = testbed::Host::create({.name = "client"}, err);
        if (!c->client_) return nullptr;
        if (testbed::Host::link(*c->server_, *c->client_, "10.213.0.0/24", err) < 0) return nullptr;

        // Share every kind of emulated device (1209:0d01 .. 0d06), without
        // password unless one is given.
        std::string out;
        std::string rules =
            "CREATE TABLE IF NOT EXISTS tab_dev (id INTEGER, name TEXT, vid INTEGER, pid INTEGER, rev INTEGER, "
            "serial TEXT, location INTEGER, cls INTEGER, subcls INTEGER, prot INTEGER, flags INTEGER, "
            "override_serial TEXT, override_name TEXT, password TEXT, \"interface\" INTEGER);";
        for (int pid = 0x0d01; pid <= 0x0d06; pid++) {
            std::string password;
            for (const auto &[p, pw] : device_passwords)
                if (p == pid)
                    password = pw; // test words: letters and digits only
            rules += "INSERT INTO tab_dev VALUES (" + std::to_string(pid - 0x0d00) + ", 'dev', 4617, " +
                     std::to_string(pid) + ", -1, '', 0, 65535, 65535, 65535, 65, '', '', '" + password + "', -1);";
        }
        if (c->server_->run({"sqlite3", "/etc/mvtessar.db", rules}, 30000, &out) != 0) {
            *err = "sharing rules: " + out;
            return nullptr;
        }
        testbed::EmuOptions eo;
        eo.devices = devices;
        eo.host = c->server_.get();
        eo.timeout_s = 280;
        c->server_emu_ = testbed::Emulator::start(eo, {bin("mvtessard"), "-B", "-v", "sys:debug,net:info,usb:info"}, err);
        if (!c->server_emu_) return nullptr;

        std::vector<std::string> daemon = {"/usr/bin/env"};
        daemon.insert(daemon.end(), client_env.begin(), client_env.end());
        const size_t control_at = daemon.size() + 3;
        daemon.insert(daemon.end(), {bin("vhcemu"), "--auto-enumerate", "--control", "", "--timeout", "280", "--",
                                     bin("mqtessard"), "-D", "-v", "debug"});
        if (auto_connect) {
            const std::string conf = testbed::scratch_dir() + "/client-" + std::to_string(getpid()) + ".conf";
            std::string server_at = c->server_->addr();
            if (relay_delay_ms >= 0) {
                c->relay_file_ = testbed::scratch_dir() + "/relay-" + std::to_string(getpid()) + ".delay";
                c->client_->run({"sh", "-c", "echo " + std::to_string(relay_delay_ms) + " > " + c->relay_file_},
                                5000);
                c->relay_ = c->client_->spawn({bin("tcpdelay"), "--listen", "127.0.0.1:34000", "--connect",
                                               c->server_->addr() + ":33000", "--delay",
                                               std::to_string(relay_delay_ms), "--delay-file", c->relay_file_,
                                               "--timeout", "280"});
                if (!c->relay_ || !c->relay_->wait_output("listening", 10000)) {
                    *err = "cannot start tcpdelay";
                    return nullptr;
                }
                server_at = "127.0.0.1:34000";
            }
            c->client_->run({"sh", "-c", "printf 'server " + server_at + " auto\\ndevice auto\\n' > " + conf},
                            5000);
            daemon.insert(daemon.end(), {"-i", conf});
        }
        c->vhc_path_ = testbed::scratch_dir() + "/chain-vhc-" + std::to_string(getpid()) + ".ctl";
        daemon[control_at] = c->vhc_path_;
        c->client_daemon_ = c->client_->spawn(daemon);
        if (!c->client_daemon_) {
            *err = "cannot start vhcemu";
            return nullptr;
        }
        c->vhc_ = std::make_unique<testbed::EmuControl>(c->vhc_path_);
        if (auto_connect) {
            for (size_t p = 1; p <= devices.size(); p++)
                if (!c->wait_enumerated(p, err))
                    return nullptr;
        }
        return c;
    }

    // Waits until the device on root port `port` of the client host's
    // controller is enumerated (configured). false with *err set otherwise.
    bool wait_enumerated(size_t port, std::string *err)
    {
        std::vector<std::string> r;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int res;
        while ((res = vhc_->command("wait-device " + std::to_string(port) + " 1000", &r, 3000)) != 0 &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (res != 0 || r.empty() || r[0].find("state configured") == std::string::npos) {
            *err = "device " + std::to_string(port) + " not enumerated on the client host: " +
                   (r.empty() ? "" : r.back()) + "\n--- client:\n" + client_daemon_->output() +
                   "\n--- server:\n" + server_emu_->process().output();
            return false;
        }
        return true;
    }

    // On the server host, under its emulator.
    std::string server_run(const std::vector<std::string> &argv, int timeout_ms, int *code = nullptr)
    {
        std::string out;
        int st = server_emu_->run(argv, timeout_ms, &out);
        if (code) *code = testbed::exit_code(st);
        return out;
    }

    std::unique_ptr<testbed::Process> client_spawn(const std::vector<std::string> &argv)
    {
        std::vector<std::string> cmd = {bin("usbemu"), "--remote", vhc_path_, "--timeout", "250", "--"};
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        return client_->spawn(cmd);
    }

    // On the client host, where the connected devices are usbfs devices.
    std::string client_run(const std::vector<std::string> &argv, int timeout_ms, int *code = nullptr)
    {
        auto p = client_spawn(argv);
        if (!p) return "cannot start usbemu";
        int st = -1;
        if (!p->wait(timeout_ms, &st)) p->stop(1000);
        if (code) *code = testbed::exit_code(st);
        return p->output();
    }

    testbed::Host &server_host() { return *server_; }
    testbed::Host &client_host() { return *client_; }
    testbed::EmuControl &server_emu() { return server_emu_->control(); }
    testbed::EmuControl &vhc() { return *vhc_; }
    std::string client_log() { return client_daemon_->output(); }
    // The relay between the hosts (null without relay_delay_ms) and the
    // file its delays are read from on SIGHUP.
    testbed::Process *relay() { return relay_.get(); }
    const std::string &relay_delay_file() const { return relay_file_; }
    std::string server_log() { return server_emu_->process().output(); }

    // The stand-in's violation record, one line ("" when empty).
    std::string violations()
    {
        std::vector<std::string> v;
        if (vhc_->command("violations", &v) != 0) return "cannot ask vhcemu";
        return v.empty() ? "" : v[0] + (v.size() > 1 ? " (+" + std::to_string(v.size() - 1) + " more)" : "");
    }

private:
    Chain() = default;
    std::unique_ptr<testbed::Host> server_, client_;
    std::unique_ptr<testbed::Emulator> server_emu_;
    std::unique_ptr<testbed::Process> relay_, client_daemon_;
    std::string vhc_path_, relay_file_;
    std::unique_ptr<testbed::EmuControl> vhc_;
};

} // namespace libusb_chain
