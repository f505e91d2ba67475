// Faults for tests of linked hosts: packet loss on a host's link, the link
// down, a process stopped, a process found among another's descendants and
// killed. Each fault is an object that is in force from its creation and
// undone when it is destroyed (the end of the test's scope), and each call
// is bounded in time. A surprise unplug of an emulated device is
// EmuControl::unplug(id, true).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testbed/testbed.h"

namespace testbed {

// Drops each packet that arrives at `host` over its link "tb0" with the
// given probability (0 < p <= 1), through an iptables rule in the host's
// own network namespace. Apply it to both hosts for loss both ways.
class PacketLoss {
public:
    static std::unique_ptr<PacketLoss> start(Host &host, double probability, std::string *err = nullptr);
    ~PacketLoss();   // removes the rule
    PacketLoss(const PacketLoss &) = delete;
    PacketLoss &operator=(const PacketLoss &) = delete;

private:
    PacketLoss(Host &h, std::vector<std::string> rule) : host_(h), rule_(std::move(rule)) {}
    Host &host_;
    std::vector<std::string> rule_;
};

// The host's link "tb0" down (both ends lose carrier). Destruction brings
// it up again and puts back the default route, which the kernel drops with
// the link.
class LinkDown {
public:
    static std::unique_ptr<LinkDown> start(Host &host, std::string *err = nullptr);
    ~LinkDown();
    LinkDown(const LinkDown &) = delete;
    LinkDown &operator=(const LinkDown &) = delete;

private:
    explicit LinkDown(Host &h) : host_(h) {}
    Host &host_;
};

// Every byte through a running tcpdelay, or every packet through a running
// tundelay (either started with --delay-file PATH), held `ms` longer each
// way than before; destruction puts the previous delays back. Both changes
// wait for the relay's acknowledgement. Bytes and packets keep their order.
class AddedDelay {
public:
    static std::unique_ptr<AddedDelay> start(Process &relay, const std::string &delay_file, int ms,
                                             std::string *err = nullptr);
    ~AddedDelay();
    AddedDelay(const AddedDelay &) = delete;
    AddedDelay &operator=(const AddedDelay &) = delete;

private:
    AddedDelay(Process &r, std::string file, std::string previous)
        : relay_(r), file_(std::move(file)), previous_(std::move(previous)) {}
    Process &relay_;
    std::string file_, previous_;
};

// Packets leaving `host` over "tb0" reordered: each one, with the given
// probability, is put in a slow queue (a traffic class of a low rate) that
// the packets after it overtake. This is reordering on the wire, below TCP;
// the peer's TCP puts the bytes back in order (see tcp_out_of_order). Apply
// it to both hosts for both ways.
class Reorder {
public:
    static std::unique_ptr<Reorder> start(Host &host, double probability, std::string *err = nullptr);
    ~Reorder();   // removes the rule and the queues
    Reorder(const Reorder &) = delete;
    Reorder &operator=(const Reorder &) = delete;

private:
    Reorder(Host &h, std::vector<std::string> rule, std::string gso)
        : host_(h), rule_(std::move(rule)), gso_(std::move(gso)) {}
    Host &host_;
    std::vector<std::string> rule_;
    std::string gso_;   // the link's segmentation offload size before
};

// The number of TCP segments the host has received out of order so far
// (its kernel's TCPOFOQueue counter); -1 when unknown.
long tcp_out_of_order(Host &host);

// The file system under the host's /etc full: a small file system is
// stacked over /etc inside the host (what /etc held stays visible; the
// files named in `written` are moved up onto the small one first, so that
// writing them needs its space), then filled. Destruction frees the space;
// the stacked /etc stays for the rest of the host's life, so that what was
// written meanwhile stays where the programs see it. Once per host.
class EtcFull {
public:
    static std::unique_ptr<EtcFull> start(Host &host, const std::vector<std::string> &written,
                                          std::string *err = nullptr);
    ~EtcFull();   // removes the filler
    EtcFull(const EtcFull &) = delete;
    EtcFull &operator=(const EtcFull &) = delete;

private:
    explicit EtcFull(Host &h) : host_(h) {}
    Host &host_;
};

// A process stopped with SIGSTOP; destruction continues it (SIGCONT).
class Stopped {
public:
    static std::unique_ptr<Stopped> start(pid_t pid, std::string *err = nullptr);
    ~Stopped();
    Stopped(const Stopped &) = delete;
    Stopped &operator=(const Stopped &) = delete;

private:
    explicit Stopped(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

// The pid of the first descendant of `ancestor` whose command name (the
// kernel's comm, at most 15 characters) is `comm`, waiting up to timeout_ms
// for it to appear. -1 when there is none. Only the processes below
// `ancestor` are searched, so a test finds only what it started.
pid_t find_descendant(pid_t ancestor, const std::string &comm, int timeout_ms = 5000);

// Open descriptors and resident memory (KiB) of a process; -1 when unknown.
int fd_count(pid_t pid);
long rss_kib(pid_t pid);

} // namespace testbed
