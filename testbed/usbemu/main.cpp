// usbemu: runs a command against emulated USB devices (umockdev test bed)
// and serves a control socket to plug, unplug and inspect them.
#include "device.h"
#include "remote.h"
#include "usbfs.h"
#include "testbed/args.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testbed/ctl-client.h"
#include "testbed/self-path.h"
#include "testbed/supervise.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" const char *__asan_default_options()
{
    return "verify_asan_link_order=0";
}

namespace usbemu {
namespace {

const char *preload_lib = "libumockdev-preload.so.0";
bool verbose = false;

void usage(FILE *f)
{
    fprintf(f,
            "usage: usbemu [--device MODEL]... [--remote VHCEMU_CONTROL] [--control PATH] [--timeout SEC] [--verbose]\n"
            "              -- COMMAND [ARGS...]\n"
            "       usbemu ctl PATH COMMAND [ARGS...]\n"
            "MODEL: KIND[:key=value,...], KIND one of msc kbd mouse audio loop odd hub;\n"
            "keys: id bus port speed vid pid manufacturer product serial size (see testbed/README.md)\n");
}

bool write_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The emulator: test bed, devices and their slots.

class Emu {
public:
    // Guards the members below and every slot's device. It is shared with the usbfs pacer
    // (usbfs_pacer_start gets its address), with remote_start and with every control thread.
    // remove and run_command's "wait" release it while they sleep, so any state read before such a
    // wait has to be checked again afterwards.
    std::mutex lock;
    // Null before the test bed exists and again after shutdown. run_command answers "error
    // shutting down" when it is null, and remote_device ignores remote events.
    UMockdevTestbed *tb = nullptr;
    // find and at skip slots marked gone, but those slots stay in this list, so "report", "clear"
    // and "wait" can still reach the events of an unplugged device.
    std::list<std::unique_ptr<Slot>> slots;
    // Next device number per bus. Adding a root hub gives it 1 and resets the counter to 2. Other
    // devices take the counter and increment it, so with a root hub and two devices the next
    // device gets 4.
    std::map<int, int> next_devnum;
    // Per-kind counter for generated ids. For example, the first msc plugged without an id becomes
    // "msc1" and the next "msc2". The counter never goes back, so an id taken by an earlier device
    // is not handed out again.
    std::map<std::string, int> next_id;

    // Linear search over live slots; returns the first one whose id matches.
    Slot *find(const std::string &id)
    {
        for (auto &s : slots)
            if (!s->gone && s->id == id) return s.get();
        return nullptr;
    }

    // Exact match of bus and full port path among live slots. An empty path finds the bus's root
    // hub, because root hub models are never given ports.
    Slot *at(int bus, const std::vector<int> &ports)
    {
        for (auto &s : slots)
            if (!s->gone && s->dev->model().bus == bus && s->dev->model().ports == ports) return s.get();
        return nullptr;
    }

    // Builds one line for the "plug" and "list" replies. A device with no ports, which is a root
    // hub, is shown as port 0.
    static std::string describe(Slot *s)
    {
        const Device &d = *s->dev;
        std::string port = d.model().ports.empty() ? "0" : d.port_path();
        return "id " + s->id + " bus " + std::to_string(d.model().bus) + " dev " + std::to_string(d.devnum()) +
               " port " + port + " kind " + kind_name(d.model().kind) + " syspath " + s->syspath;
    }

    // Caller holds lock. remote: the descriptors of a device of vhcemu's
    // USB core (model.kind remote).
    Slot *add(DeviceModel model, std::string *err, const RemoteDevice *remote = nullptr)
    {
        // Every device needs its bus's root hub as a sysfs parent, so a missing one is added first
        // with the id "busN". The root hub kind skips this step, which ends the recursion.
        if (model.kind != Kind::roothub && !at(model.bus, {})) {
            DeviceModel rh;
            rh.kind = Kind::roothub;
            rh.bus = model.bus;
            rh.id = "bus" + std::to_string(model.bus);
            if (!add(rh, err)) return nullptr;
        }
        if (model.kind != Kind::roothub) {
            if (model.ports.empty()) {
                // The automatic choice only looks at root hub ports 1 to 15 and takes the lowest
                // free one. For example, with ports 1 and 2 in use the device gets {3}.
                for (int p = 1; p <= 15 && model.ports.empty(); p++)
                    if (!at(model.bus, {p})) model.ports = {p};
                if (model.ports.empty()) {
                    *err = "no free port on bus " + std::to_string(model.bus);
                    return nullptr;
                }
            }
            // Checks each proper prefix of the port path. For ports {2,4,1} it checks {2} and then
            // {2,4}. A missing level gets a hub with a generated id, and a level held by a non-hub
            // device fails the plug.
            for (size_t depth = 1; depth < model.ports.size(); depth++) {
                std::vector<int> prefix(model.ports.begin(), model.ports.begin() + long(depth));
                Slot *hub = at(model.bus, prefix);
                if (hub && hub->dev->model().kind != Kind::hub) {
                    *err = "port " + hub->dev->port_path() + " holds a device that is not a hub";
                    return nullptr;
                }
                if (!hub) {
                    DeviceModel hs;
                    hs.kind = Kind::hub;
                    hs.bus = model.bus;
                    hs.ports = prefix;
                    if (!add(hs, err)) return nullptr;
                }
            }
            // Checked only after the hubs exist, so it compares against the final path.
            if (at(model.bus, model.ports)) {
                *err = "port in use";
                return nullptr;
            }
        }
        // An id given explicitly must not belong to a live slot. A generated id keeps incrementing
        // past any id already taken, for example one a user chose as "kbd1".
        if (model.id.empty()) {
            std::string k = kind_name(model.kind);
            do model.id = k + std::to_string(++next_id[k]);
            while (find(model.id));
        } else if (find(model.id)) {
            *err = "id '" + model.id + "' in use";
            return nullptr;
        }
        int devnum;
        // A root hub always gets 1. A devnum from the model is used as given, which is how remote
        // devices keep the number their bus gave them. Anything else takes the bus counter, and
        // numbers above 127 are refused.
        if (model.kind == Kind::roothub) {
            devnum = 1;
            next_devnum[model.bus] = 2;
        } else if (model.devnum > 0) {
            devnum = model.devnum;
        } else {
            devnum = next_devnum[model.bus]++;
            if (devnum > 127) {
                *err = "bus out of device numbers";
                return nullptr;
            }
        }
        auto slot = std::make_unique<Slot>();
        slot->lock = &lock;
        slot->tb = tb;
        slot->id = model.id;
        slot->dev = std::make_unique<Device>(model, devnum);
        Device &d = *slot->dev;
        // Remote descriptors must be in place before descriptors(), device_descriptor() and
        // config_descriptor() are read below.
        if (remote) {
            if (d.set_remote_descriptors(remote->descriptor, remote->configs, remote->config, err) < 0) return nullptr;
            slot->remote_port = remote->port;
        }
        char node[64];
        // Zero-padded node name; for example, bus 1 with devnum 5 gives /dev/bus/usb/001/005.
        snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", model.bus, devnum);
        slot->devnode = node;

        // Parent sysfs path and our own.
        std::string parent;
        if (model.kind != Kind::roothub) {
            // The parent's path is the port path without its last element, so {3} gives {}, the
            // root hub. The root hub and every hub level were ensured above, so ps is found.
            std::vector<int> pp(model.ports.begin(), model.ports.end() - 1);
            Slot *ps = at(model.bus, pp);
            parent = ps->syspath;
        }

        // The descriptors attribute is binary; it has to exist before
        // umockdev announces the device, so write it into the directory that
        // add_devicev will use.
        char *sysdir = umockdev_testbed_get_sys_dir(tb);
        // parent is a syspath starting with "/sys". substr(4) drops that prefix so that the
        // directory lands inside the test bed's own sys directory. A root hub goes directly under
        // devices/.
        std::string dir = parent.empty() ? std::string(sysdir) + "/devices/" + d.sysname()
                                         : std::string(sysdir) + parent.substr(4) + "/" + d.sysname();
        g_free(sysdir);
        if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
            *err = "cannot create " + dir;
            return nullptr;
        }
        std::vector<uint8_t> desc = d.descriptors();
        if (!g_file_set_contents((dir + "/descriptors").c_str(), reinterpret_cast<const char *>(desc.data()),
                                 gssize(desc.size()), nullptr)) {
            *err = "cannot write descriptors";
            return nullptr;
        }

        // Offsets follow the standard USB device descriptor: byte 3 is the high byte of bcdUSB, 4
        // to 6 are class, subclass and protocol, 7 is bMaxPacketSize0, and 8–9, 10–11 and 12–13
        // are little-endian idVendor, idProduct and bcdDevice.
        const std::vector<uint8_t> &dd = d.device_descriptor();
        auto hex2 = [](int v) { char b[8]; snprintf(b, sizeof b, "%02x\n", v & 0xff); return std::string(b); };
        auto hex4 = [](int v) { char b[8]; snprintf(b, sizeof b, "%04x\n", v & 0xffff); return std::string(b); };
        // Any speed other than low, full or high is shown as 5000.
        const char *speed = d.speed() == speed_low ? "1.5" : d.speed() == speed_full ? "12"
                          : d.speed() == speed_high ? "480" : "5000";
        // Name and value pairs stored in one flat list. "dev" uses major 189 and minor (bus-1)*128
        // + devnum-1, so bus 2 with devnum 3 gives 189:130. maxchild is 4 only for hub class 9,
        // and version follows the bcdUSB major number.
        std::vector<std::string> attrs = {
            "busnum", std::to_string(model.bus) + "\n",
            "devnum", std::to_string(devnum) + "\n",
            "devpath", (model.ports.empty() ? std::string("0") : d.port_path()) + "\n",
            "speed", std::string(speed) + "\n",
            "bConfigurationValue", std::to_string(d.config_value()) + "\n",
            "bNumConfigurations", std::to_string(d.model().configs) + "\n",
            "bNumInterfaces", std::to_string(d.config_descriptor()[4]) + "\n",
            "bmAttributes", hex2(d.config_descriptor()[7]),
            "bMaxPower", "100mA\n",
            "idVendor", hex4(dd[8] | dd[9] << 8),
            "idProduct", hex4(dd[10] | dd[11] << 8),
            "bcdDevice", hex4(dd[12] | dd[13] << 8),
            "bDeviceClass", hex2(dd[4]),
            "bDeviceSubClass", hex2(dd[5]),
            "bDeviceProtocol", hex2(dd[6]),
            "bMaxPacketSize0", std::to_string(dd[7]) + "\n",
            "version", std::string(dd[3] >= 3 ? " 3.00" : " 2.00") + "\n",
            "maxchild", std::string(dd[4] == 9 ? "4" : "0") + "\n",
            "authorized", "1\n",
            "dev", "189:" + std::to_string((model.bus - 1) * 128 + devnum - 1) + "\n",
            "removable", "removable\n",
        };
        // The kernel has these attributes only for strings it could read.
        if (model.kind != Kind::remote || !d.model().manufacturer.empty())
            attrs.insert(attrs.end(), {"manufacturer", d.model().manufacturer + "\n"});
        // An odd device never gets a product attribute. A remote device gets one only when its
        // product string is non-empty.
        if (model.kind != Kind::odd && (model.kind != Kind::remote || !d.model().product.empty()))
            attrs.insert(attrs.end(), {"product", d.model().product + "\n"});
        // Only non-empty serials become an attribute, whatever the kind.
        if (!d.model().serial.empty()) attrs.insert(attrs.end(), {"serial", d.model().serial + "\n"});
        // Uevent properties. BUSNUM and DEVNUM are padded to three digits, while PRODUCT uses
        // unpadded hex; for example, vid 0x1234, pid 0x5 and bcdDevice 0x100 give "1234/5/100".
        char prop[128];
        std::vector<std::string> props;
        props.push_back("DEVTYPE");
        props.push_back("usb_device");
        props.push_back("DEVNAME");
        props.push_back(node);
        snprintf(prop, sizeof prop, "%03d", model.bus);
        props.insert(props.end(), {"BUSNUM", prop});
        snprintf(prop, sizeof prop, "%03d", devnum);
        props.insert(props.end(), {"DEVNUM", prop});
        snprintf(prop, sizeof prop, "%x/%x/%x", dd[8] | dd[9] << 8, dd[10] | dd[11] << 8, dd[12] | dd[13] << 8);
        props.insert(props.end(), {"PRODUCT", prop});
        snprintf(prop, sizeof prop, "%d/%d/%d", dd[4], dd[5], dd[6]);
        props.insert(props.end(), {"TYPE", prop});
        props.insert(props.end(), {"MAJOR", "189"});
        props.insert(props.end(), {"MINOR", std::to_string((model.bus - 1) * 128 + devnum - 1)});
        props.insert(props.end(), {"DRIVER", "usb"});
        // Null-terminated pointer arrays into attrs and props. Those vectors must stay alive and
        // unchanged until add_devicev returns.
        std::vector<gchar *> av, pv;
        for (auto &s : attrs) av.push_back(const_cast<gchar *>(s.c_str()));
        av.push_back(nullptr);
        for (auto &s : props) pv.push_back(const_cast<gchar *>(s.c_str()));
        pv.push_back(nullptr);
        gchar *sp = umockdev_testbed_add_devicev(tb, "usb", d.sysname().c_str(), parent.empty() ? nullptr : parent.c_str(),
                                                 av.data(), pv.data());
        if (!sp) {
            *err = "add_devicev failed";
            return nullptr;
        }
        slot->syspath = sp;
        g_free(sp);
        // add_devicev records the node but does not create it; the preload
        // needs a file there to open. It is a FIFO that we keep full, so
        // that programs polling it sleep (see usbfs.cpp); the preload hands
        // their ioctls, reads and writes to our handler.
        {
            char *rootdir = umockdev_testbed_get_root_dir(tb);
            std::string nodefile = std::string(rootdir) + node;
            g_free(rootdir);
            std::string nodedir = nodefile.substr(0, nodefile.rfind('/'));
            g_mkdir_with_parents(nodedir.c_str(), 0755);
            int fd = -1;
            // The mode is applied again with chmod because the umask may have narrowed mkfifo's
            // mode. Opening a FIFO O_RDWR on Linux does not wait for a peer, and the emulator
            // holds this end itself.
            if (mkfifo(nodefile.c_str(), 0666) == 0 && chmod(nodefile.c_str(), 0666) == 0)
                fd = open(nodefile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                *err = "cannot create " + nodefile + ": " + strerror(errno);
                unlink(nodefile.c_str());
                return nullptr;
            }
            // One page: filling and draining take one call each.
            int size = fcntl(fd, F_SETPIPE_SZ, 4096);
            // F_SETPIPE_SZ may be refused. The current size is used in that case, and 65536 if
            // reading it also fails.
            if (size < 0) size = fcntl(fd, F_GETPIPE_SZ);
            slot->node_pipe_size = size > 0 ? size_t(size) : 65536;
            slot->node_fd = fd;
            slot->nodefile = nodefile;
        }
        // Serve the node's ioctls.
        slot->handler = usbfs_handler_new(slot.get());
        GError *gerr = nullptr;
        if (!umockdev_testbed_attach_ioctl(tb, node, slot->handler, &gerr)) {
            *err = std::string("attach_ioctl: ") + (gerr ? gerr->message : "?");
            g_clear_error(&gerr);
            return nullptr;
        }

        if (verbose) fprintf(stderr, "usbemu: plugged %s\n", describe(slot.get()).c_str());
        // The slot becomes visible to find and at only here, at the end of add, so failures before
        // this point leave no slot in the list.
        slots.push_back(std::move(slot));
        return slots.back().get();
    }

    // Caller holds lock (released while an orderly removal waits).
    int remove(Slot *s, bool surprise, std::unique_lock<std::mutex> &g, std::string *err)
    {
        // Refused because every other device on the bus has the root hub as its sysfs parent.
        if (s->dev->model().kind == Kind::roothub) {
            *err = "a root hub cannot be unplugged";
            return -EINVAL;
        }
        // Children first (devices behind a hub).
        const DeviceModel &sp = s->dev->model();
        // Children are slots on the same bus whose port path is longer and starts with this one's
        // path. The recursion removes grandchildren before their parent hub. Errors from removing
        // children are ignored.
        for (auto &c : slots) {
            const DeviceModel &cs = c->dev->model();
            if (!c->gone && c.get() != s && cs.bus == sp.bus && cs.ports.size() > sp.ports.size() &&
                std::equal(sp.ports.begin(), sp.ports.end(), cs.ports.begin()))
                remove(c.get(), surprise, g, err);
        }
        // For an orderly unplug, waits up to two seconds for in-flight URBs to finish.
        // usbfs_wait_change drops the lock while waiting, so another connection may unplug the
        // device meanwhile; that is why gone is checked next.
        if (!surprise) {
            int64_t end = now_us() + 2000000;
            while (usbfs_in_flight(s) > 0 && now_us() < end) usbfs_wait_change(g, end);
        }
        if (s->gone) return 0;   // removed meanwhile by another connection
        remove_now(s, surprise);
        return 0;
    }

    // Removes at once: in-flight URBs complete with -ESHUTDOWN. Caller holds lock.
    void remove_now(Slot *s, bool surprise)
    {
        // usbfs_unplug's count of pending URBs is logged, for example "unplug orderly 0", and
        // "wait" can match on that text.
        size_t pending = usbfs_unplug(s);
        s->dev->event(std::string("unplug ") + (surprise ? "surprise " : "orderly ") + std::to_string(pending));
        // The remove uevent is sent before the device leaves the test bed, while its syspath still
        // exists. The FIFO node is then deleted.
        umockdev_testbed_uevent(tb, s->syspath.c_str(), "remove");
        umockdev_testbed_remove_device(tb, s->syspath.c_str());
        unlink(s->nodefile.c_str());
        if (verbose) fprintf(stderr, "usbemu: unplugged %s\n", s->id.c_str());
    }

    // Remote devices (remote.cpp): a device the USB core configured on a
    // port appears as a usbfs device; a new enumeration on the port (a new
    // device number) replaces it. Caller holds lock.
    void remote_device(const RemoteDevice &r)
    {
        // Remote hooks can still fire after shutdown has cleared tb.
        if (!tb) return;
        for (auto &s : slots) {
            // Only slots bound to this remote port are considered; a remote_port of 0 marks a
            // local device.
            if (s->gone || !s->remote_port || s->remote_port != r.port) continue;
            // The same devnum and a byte-identical device descriptor mean the same device, so only
            // its configuration is synced. Anything else on the port is removed as a surprise
            // unplug, and the new device is added after the loop.
            if (s->dev->devnum() == r.dev && s->dev->descriptors().size() > 0 &&
                s->dev->device_descriptor() == r.descriptor) {
                // The same device, checked again after a reset: the
                // configuration its core set.
                if (s->dev->config_value() != r.config) {
                    s->dev->set_configuration(r.config);
                    umockdev_testbed_set_attribute(tb, s->syspath.c_str(), "bConfigurationValue",
                                                   (std::to_string(s->dev->config_value()) + "\n").c_str());
                }
                return;
            }
            remove_now(s.get(), true);
        }
        DeviceModel m;
        m.kind = Kind::remote;
        m.id = "remote" + std::to_string(r.port);
        m.bus = r.bus;
        m.ports = {r.port};
        m.devnum = r.dev;
        // r.speed values 1, 2 and 4 map to low, full and super; any other value is treated as
        // high.
        m.speed = r.speed == 1 ? speed_low : r.speed == 2 ? speed_full : r.speed == 4 ? speed_super : speed_high;
        m.manufacturer = r.manufacturer;
        m.product = r.product;
        m.serial = r.serial;
        m.has_manufacturer = m.has_product = m.has_serial = true;
        std::string err;
        Slot *s = add(m, &err, &r);
        // A hook has no caller to report to, so a failed plug is only logged.
        if (!s) fprintf(stderr, "usbemu: remote device on port %d: %s\n", r.port, err.c_str());
    }

    void remote_gone(int port)
    {
        for (auto &s : slots)
            if (!s->gone && s->remote_port == port) remove_now(s.get(), true);
    }

};

// The single emulator instance. main leaves through _exit, so its destructor never runs while
// control threads may still use it.
Emu emu;

// ---------------------------------------------------------------------------
// Control connections: one thread each.

std::vector<std::string> split(const std::string &line)
{
    // Splits on runs of whitespace and ignores leading and trailing blanks. For example, "  wait
    // k1 x 10" gives four words.
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace((unsigned char)line[i])) i++;
        size_t j = i;
        while (j < line.size() && !isspace((unsigned char)line[j])) j++;
        if (j > i) w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

// Set once the command has started; "quit" signals it.
pid_t child_pid = -1;

// What a program needs in its environment to see the emulated devices.
struct {
    // Filled before the command starts and reported by "env", so other programs can join the same
    // test bed.
    std::string preload, dir, control, asan;
} child_env;

// Handles one control line and returns the full reply: any output, then "ok", or a single "error
// ..." line. It holds emu.lock throughout, except while remove or the "wait" loop sleep.
std::string run_command(const std::string &line)
{
    std::vector<std::string> w = split(line);
    if (w.empty()) return "error empty command\n";
    const std::string &cmd = w[0];
    std::unique_lock<std::mutex> g(emu.lock);
    if (!emu.tb) return "error shutting down\n";
    auto need = [&](size_t n) { return w.size() >= n; };
    // "plug" takes exactly one MODEL word, in the same syntax as --device.
    if (cmd == "plug" && w.size() == 2) {
        DeviceModel model;
        std::string err;
        if (parse_device_model(w[1], &model, &err) < 0) return "error " + err + "\n";
        Slot *s = emu.add(model, &err);
        if (!s) return "error " + err + "\n";
        return Emu::describe(s) + "\nok\n";
    }
    // "unplug ID" is orderly; the only accepted third word is "surprise".
    if (cmd == "unplug" && need(2) && w.size() <= 3) {
        Slot *s = emu.find(w[1]);
        if (!s) return "error no device '" + w[1] + "'\n";
        bool surprise = w.size() == 3 && w[2] == "surprise";
        if (w.size() == 3 && !surprise) return "error expected 'surprise'\n";
        std::string err;
        if (emu.remove(s, surprise, g, &err) < 0) return "error " + err + "\n";
        return "ok\n";
    }
    if (cmd == "list" && w.size() == 1) {
        std::string out;
        for (auto &s : emu.slots)
            if (!s->gone) out += Emu::describe(s.get()) + "\n";
        return out + "ok\n";
    }
    if ((cmd == "report" || cmd == "clear") && w.size() == 2) {
        // Reports also cover unplugged devices (the last slot of that id).
        Slot *s = nullptr;
        // Keeps the last slot with this id, including gone ones, so the newest device under a
        // reused id wins.
        for (auto &x : emu.slots)
            if (x->id == w[1]) s = x.get();
        if (!s) return "error no device '" + w[1] + "'\n";
        usbfs_settle(s);   // a program that left shows its close
        if (cmd == "clear") {
            s->dev->clear_events();
            return "ok\n";
        }
        std::string out;
        for (auto &e : s->dev->events()) out += e + "\n";
        return out + "ok\n";
    }
    if (cmd == "hid" && w.size() == 3) {
        Slot *s = emu.find(w[1]);
        if (!s || (s->dev->model().kind != Kind::kbd && s->dev->model().kind != Kind::mouse))
            return "error no HID device '" + w[1] + "'\n";
        const std::string &h = w[2];
        // Takes 2 to 128 hex digits, which is 1 to 64 bytes. Each pair is parsed separately, and
        // any character strtol leaves unparsed rejects the whole report.
        if (h.size() % 2 || h.empty() || h.size() > 128) return "error bad hex report\n";
        std::vector<uint8_t> r;
        for (size_t i = 0; i < h.size(); i += 2) {
            char *end;
            std::string b = h.substr(i, 2);
            long v = strtol(b.c_str(), &end, 16);
            if (*end) return "error bad hex report\n";
            r.push_back(uint8_t(v));
        }
        s->dev->queue_hid_report(std::move(r));
        usbfs_settle(s);
        return "ok\n";
    }
    if (cmd == "disk" && w.size() == 4) {
        Slot *s = emu.find(w[1]);
        if (!s) return "error no device '" + w[1] + "'\n";
        char *e1, *e2;
        unsigned long long off = strtoull(w[2].c_str(), &e1, 10), len = strtoull(w[3].c_str(), &e2, 10);
        // Offset and length are decimal, and the length is capped at 4096. read_disk decides
        // whether the range and kind are valid.
        if (*e1 || *e2 || len > 4096) return "error bad offset or length\n";
        std::vector<uint8_t> data;
        if (s->dev->read_disk(off, len, &data) < 0) return "error not a disk or out of range\n";
        std::string out = "data ";
        char b[4];
        for (uint8_t c : data) {
            snprintf(b, sizeof b, "%02x", c);
            out += b;
        }
        return out + "\nok\n";
    }
    if (cmd == "wait" && w.size() >= 4) {
        // wait ID PREFIX... TIMEOUT_MS: the prefix may be several words.
        std::string prefix = w[2];
        // Every word between the id and the last one joins the prefix. For example, "wait kbd1
        // unplug orderly 2000" looks for "unplug orderly" with a 2000 ms limit.
        for (size_t k = 3; k + 1 < w.size(); k++) prefix += " " + w[k];
        char *end;
        long ms = strtol(w.back().c_str(), &end, 10);
        if (*end || ms < 0 || ms > 600000) return "error bad timeout\n";
        int64_t deadline = now_us() + ms * 1000;
        while (true) {
            Slot *s = nullptr;
            for (auto &x : emu.slots)
                if (x->id == w[1]) s = x.get();
            if (!s) return "error no device '" + w[1] + "'\n";
            usbfs_settle(s);
            // Matches any logged event, including ones from before the wait began; use "clear"
            // first to wait only for new events.
            for (auto &e : s->dev->events())
                if (e.compare(0, prefix.size(), prefix) == 0) return e + "\nok\n";
            int64_t now = now_us();
            if (now >= deadline) return "error timed out\n";
            // Events wake us; a program that leaves is only seen when we
            // look, so look again now and then.
            usbfs_wait_change(g, std::min(deadline, now + 50000));
        }
    }
    if (cmd == "env" && w.size() == 1) {
        return "LD_PRELOAD=" + child_env.preload + "\nUMOCKDEV_DIR=" + child_env.dir + "\nUSBEMU_CONTROL=" +
               child_env.control + "\nASAN_OPTIONS=" + child_env.asan + "\nok\n";
    }
    if (cmd == "quit" && w.size() == 1) {
        // Only signals the command; the main loop ends once the child has ended, and this reply
        // goes out right away.
        if (child_pid > 0) kill(child_pid, SIGTERM);
        return "ok\n";
    }
    return "error unknown command or wrong arguments: " + cmd + "\n";
}

// Reads line by line and answers each command in order. More than 64 KiB without a newline, an EOF
// or a failed write closes the connection. A partial line left at EOF is dropped.
void serve_connection(int fd)
{
    std::string buf;
    char tmp[4096];
    while (true) {
        size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!write_all(fd, run_command(line))) break;
            continue;
        }
        if (buf.size() > 65536) break;
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(tmp, size_t(n));
    }
    close(fd);
}

// Restarts this program with the preload library in front (hot-plug
// uevents reach the emulated udev monitors only from a preloaded process).
void reexec_preloaded(char **argv)
{
    // Preloads already there go first: vhcemu's takes only the kernel link's
    // own path, which umockdev's would send into the test bed.
    std::string pre = testbed::beside_self(USBEMU_SIGMASK_SHIM) + ":" + preload_lib;
    if (const char *old = getenv("LD_PRELOAD"); old && *old) pre = std::string(old) + ":" + pre;
    setenv("LD_PRELOAD", pre.c_str(), 1);
    // Marks the re-executed process so emu_main does not re-exec again.
    setenv("USBEMU_PRELOADED", "1", 1);
    const char *asan = getenv("ASAN_OPTIONS");
    // The user's ASAN_OPTIONS are saved for the child. The emulator itself runs with leak
    // detection off, because it leaves through _exit.
    setenv("USBEMU_ASAN_OPTIONS", asan ? asan : "", 1);
    std::string own = std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") +
                      "verify_asan_link_order=0:detect_leaks=0";
    setenv("ASAN_OPTIONS", own.c_str(), 1);
    // /proc/self/exe runs this same binary whatever argv[0] holds. Reaching the lines after it
    // means execv failed.
    execv("/proc/self/exe", argv);
    fprintf(stderr, "usbemu: cannot re-execute: %s\n", strerror(errno));
    _exit(125);
}

int emu_main(int argc, char **argv)
{
    std::vector<std::string> devices;
    std::string control, remote;
    int timeout = 0;
    int i = 0;
    const testbed::CommonOptions common = {.prog = "usbemu", .usage = usage, .flags = {"--verbose", "-v"},
                                           .timeout = &timeout, .timeout_names = {"--timeout", "-t"}};
    const int r = testbed::read_options(argc, argv, common, [&](const std::string &a, const char *v) {
        if (a == "--verbose" || a == "-v") verbose = true;
        else if (a == "--device" || a == "-d") devices.push_back(v);
        else if (a == "--control" || a == "-c") control = v;
        else if (a == "--remote" || a == "-r") remote = v;
        else return false;
        return true;
    }, &i);
    // A non-negative result from read_options ends the program with that status. Otherwise, i
    // indexes the command to run.
    if (r >= 0) return r;
    std::vector<DeviceModel> models;
    // Models are validated before the re-exec, so a bad --device fails without starting the
    // preloaded copy.
    for (auto &d : devices) {
        DeviceModel s;
        std::string err;
        if (parse_device_model(d, &s, &err) < 0) {
            fprintf(stderr, "usbemu: --device %s: %s\n", d.c_str(), err.c_str());
            return 125;
        }
        models.push_back(s);
    }
    if (!getenv("USBEMU_PRELOADED")) reexec_preloaded(argv);

    testbed::Child child("usbemu");   // blocks the signals first: umockdev's threads inherit the mask

    // The test bed directory goes under $TMPDIR; create it when missing.
    if (const char *t = getenv("TMPDIR"); t && *t) g_mkdir_with_parents(t, 0755);
    emu.tb = umockdev_testbed_new();
    if (!emu.tb) {
        fprintf(stderr, "usbemu: cannot create the test bed\n");
        return 125;
    }
    // The pacer shares emu.lock and is stopped under it at shutdown.
    usbfs_pacer_start(&emu.lock);
    char *root = umockdev_testbed_get_root_dir(emu.tb);
    std::string rootdir = root;
    g_free(root);
    {
        std::lock_guard<std::mutex> g(emu.lock);
        DeviceModel rh;
        rh.kind = Kind::roothub;
        rh.id = "bus1";
        std::string err;
        // With remote devices only, their bus is the only one.
        bool ok = remote.empty() || !models.empty() ? emu.add(rh, &err) != nullptr : true;
        for (auto &s : models) {
            if (!ok) break;
            ok = emu.add(s, &err) != nullptr;
        }
        if (!ok) {
            fprintf(stderr, "usbemu: %s\n", err.c_str());
            g_object_unref(emu.tb);
            return 125;
        }
    }
    if (!remote.empty()) {
        RemoteHooks hooks;
        hooks.device = [](const RemoteDevice &r) { emu.remote_device(r); };
        hooks.gone = [](int port) { emu.remote_gone(port); };
        // When the link closes, every remote-backed slot goes away as a surprise unplug; local
        // devices stay.
        hooks.closed = [] {
            for (auto &s : emu.slots)
                if (!s->gone && s->remote_port) emu.remove_now(s.get(), true);
        };
        std::string err;
        if (remote_start(remote, &emu.lock, std::move(hooks), &err) < 0) {
            fprintf(stderr, "usbemu: --remote %s: %s\n", remote.c_str(), err.c_str());
            g_object_unref(emu.tb);
            return 125;
        }
    }
    // By default the socket sits inside the test bed root.
    if (control.empty()) control = rootdir + "/usbemu.sock";
    int lfd = testbed::listen_unix("usbemu", control);
    if (lfd < 0) {
        g_object_unref(emu.tb);
        return 125;
    }
    if (verbose) fprintf(stderr, "usbemu: control socket %s\n", control.c_str());

    // The child gets the user's saved options plus only the link-order override, so its leak
    // checking stays as the user set it.
    std::string asan = getenv("USBEMU_ASAN_OPTIONS") ? getenv("USBEMU_ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    // After the re-exec, LD_PRELOAD already holds the shim and the umockdev library. The bare
    // library name is used only when LD_PRELOAD is unset.
    child_env.preload = getenv("LD_PRELOAD") ? getenv("LD_PRELOAD") : preload_lib;
    child_env.dir = getenv("UMOCKDEV_DIR") ? getenv("UMOCKDEV_DIR") : rootdir;
    child_env.control = control;
    child_env.asan = asan;
    child.set_timeout(timeout);
    child_pid = child.start(argv + i, [&] {
        setenv("USBEMU_CONTROL", control.c_str(), 1);
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        // Clearing the guard lets a usbemu started by the command re-exec with its own preload.
        unsetenv("USBEMU_PRELOADED");
        unsetenv("USBEMU_ASAN_OPTIONS");
    });
    if (child_pid < 0) return 125;

    while (true) {
        // Waits on the child's signal descriptor and the control socket. Each accepted connection
        // gets a detached thread and runs concurrently under emu.lock.
        pollfd p[2] = {{child.fd(), POLLIN, 0}, {lfd, POLLIN, 0}};
        poll(p, 2, child.tick(1000));
        child.tick(0);
        if (p[1].revents & POLLIN) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) std::thread(serve_connection, c).detach();
        }
        if (p[0].revents & POLLIN) child.on_signal();
        if (child.ended()) break;
    }
    close(lfd);
    unlink(control.c_str());
    {
        // Stopping the pacer and clearing tb under the lock means any control thread still running
        // answers "error shutting down".
        std::lock_guard<std::mutex> g(emu.lock);
        usbfs_pacer_stop();
        g_object_unref(emu.tb);   // removes the test bed directory
        emu.tb = nullptr;
    }
    return child.exit_status();
}

} // namespace
} // namespace usbemu

int main(int argc, char **argv)
{
    // "ctl" acts as a client of an existing control socket and never builds an emulator.
    if (argc >= 2 && strcmp(argv[1], "ctl") == 0) return testbed::ctl_main("usbemu", argc, argv, usbemu::usage);
    // Control threads may still be running: leave without static destructors.
    int r = usbemu::emu_main(argc, argv);
    // _exit skips stdio's own flushing, so buffered output is flushed here first.
    fflush(stdout);
    fflush(stderr);
    _exit(r);
}
