// The USB core that vhcemu plays above its controller: the hub driver that
// enumerates a device when the daemon enables its port, and the transfers,
// cancels, resets, suspends and resumes that tests (line commands) and other
// processes (binary frames, core-wire.h) ask for.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testbed/vhcemu/controller.h"

namespace vhc {

struct UsbDevice {
    enum State { absent, enumerating, configured, failed, suspended };
    State state = absent;
    uint32_t speed = 0;
    uint32_t devnum = 0;
    uint32_t ep0 = 8;
    std::vector<uint8_t> desc;                     // device descriptor
    std::vector<std::vector<uint8_t>> configs;     // in index order
    std::vector<uint8_t> langids;                  // string 0 as read
    uint16_t langid = 0;
    std::map<uint8_t, std::vector<uint8_t>> strings;   // raw, by index
    std::string manufacturer, product, serial;
    uint32_t config = 0;                           // active value
    std::map<uint8_t, uint8_t> alts;               // interface -> alternate setting
    std::string failure;                           // the step that failed
    uint64_t generation = 0;                       // one per attachment and per enumeration
    bool verifying = false;                        // re-check after a reset
    std::vector<uint32_t> reset_tags;              // binary resets waiting for the end
    std::vector<uint64_t> reset_clients;
};

// A transfer to make.
struct Xfer {
    unsigned port = 0;                 // 0-based
    uint32_t type = 0;                 // HCD_PIPE_*
    uint32_t ep = 0;                   // address, bit 7 IN
    uint32_t flags = 0;
    uint32_t length = 0;
    uint8_t setup[8] = {};
    std::vector<uint8_t> data;         // OUT data (length bytes)
    std::vector<uint8_t> iso;          // iso descriptors {offset, length, status}
    int64_t timeout_ms = -1;           // -1: the controller's default
};

// What a command of the line protocol answers: a reply now, or a check that
// gives it later (called with expired = true once the deadline passed).
struct CmdResult {
    std::string reply;
    std::function<std::string(bool expired)> wait;
    int64_t deadline = 0;
};

// A CORE_COMPLETE frame.
std::string core_complete_frame(uint32_t tag, const Done &d);

class Core {
public:
    explicit Core(Controller &hc);

    bool auto_enumerate = false;

    // Line commands of the USB core; false when cmd is not one of them.
    bool command(const std::vector<std::string> &w, CmdResult *out);

    // Binary connections. send is set by the owner of the sockets.
    std::function<void(uint64_t client, std::string &&frame)> send;
    void bin_open(uint64_t client);
    // Handles the whole frames at the front of in; false on a broken frame.
    bool bin_input(uint64_t client, std::string &in);
    void bin_close(uint64_t client);

    // For tests of the enumeration and the transfers.
    bool enumerate(unsigned port, std::string *err);
    uint32_t submit(const Xfer &x, DoneFn done, std::string *err);

private:
    void port_enabled(unsigned p);
    void port_disabled(unsigned p);

    // Enumeration and the re-check after a reset (core-enum.cpp).
    using Step = std::function<void(UsbDevice &, Done &)>;
    void control(unsigned p, uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint16_t len,
                 const std::vector<uint8_t> &out, Step next);
    void enum_begin(unsigned p, bool verify);
    void enum_device8(unsigned p);
    void enum_device18(unsigned p);
    void enum_config(unsigned p, unsigned index, std::shared_ptr<std::vector<std::vector<uint8_t>>> got);
    void enum_langids(unsigned p);
    void enum_strings(unsigned p, std::vector<uint8_t> left);
    void enum_set_config(unsigned p);
    void enum_fail(unsigned p, const std::string &step, int32_t status);
    void enum_done(unsigned p);
    void enum_alts(unsigned p, std::vector<std::pair<uint8_t, uint8_t>> left);
    void reset_answer(unsigned p, int32_t status);
    void gone(unsigned p);
    std::string device_line(unsigned p) const;
    std::string device_frame(unsigned p) const;

    // Transfers (core-xfer.cpp).
    bool parse_xfer(const std::vector<std::string> &w, Xfer *x, int64_t *wait_ms, std::string *err);
    void keep(Done &d);
    std::string done_lines(const Done &d) const;
    CmdResult reap(const std::string &which, int64_t ms);
    CmdResult bench(const std::vector<std::string> &w);
    bool reset(unsigned p, std::string *err);
    bool suspend(unsigned p, bool on, std::string *err);
    void observe(unsigned p, const uint8_t *setup, const Done &d);

    Controller &hc_;
    UsbDevice dev_[PORT_COUNT];
    std::deque<Done> reaped_;              // done transfers of the line protocol
    std::set<uint32_t> line_pending_;      // their sequence numbers while pending
    struct BinRequest {
        uint64_t client;
        uint32_t tag;
    };
    std::map<uint64_t, std::map<uint32_t, uint32_t>> bin_tags_;   // client -> tag -> seq
    std::set<uint64_t> bin_clients_;
};

} // namespace vhc
