// Emulated USB devices: descriptors, standard/class/vendor control requests
// and the data side of bulk, interrupt and isochronous endpoints. Nothing in
// here knows about umockdev; usbfs.cpp maps usbfs ioctls onto these calls.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace usbemu {

// remote: a device enumerated elsewhere (vhcemu's USB core) whose requests
// go there; only its descriptors live here (remote.cpp).
enum class Kind { msc, kbd, mouse, audio, loop, odd, hub, roothub, remote };

// Speeds as the kernel's enum usb_device_speed numbers them.
enum Speed { speed_low = 1, speed_full = 2, speed_high = 3, speed_super = 5 };

struct DeviceModel {
    Kind kind = Kind::loop;
    std::string id;
    int bus = 1;
    std::vector<int> ports;      // empty: next free root-hub port
    int speed = 0;               // 0: kind default
    int vid = -1, pid = -1;
    std::string manufacturer, product, serial;
    bool has_manufacturer = false, has_product = false, has_serial = false;
    uint64_t size = 1 << 20;     // msc RAM disk
    int configs = 1;             // bNumConfigurations (copies of one configuration)
    bool idle = false;           // kbd/mouse: no generated reports, only queued ones
    int langids = 1;             // LANGIDs in the language table (0: a 2-byte table)
    int devnum = 0;              // remote: the device number its bus gave it (0: plug order)
};

// Parses "KIND[:key=value,...]". Returns 0 or -EINVAL with a message.
int parse_device_model(std::string_view text, DeviceModel *model, std::string *err);
const char *kind_name(Kind k);

// One transfer on a non-control endpoint (or an asynchronous control URB).
struct Transfer {
    int type = 0;                // USBDEVFS_URB_TYPE_*
    uint8_t ep = 0;
    std::span<uint8_t> buf;
    std::vector<int> iso_len;    // requested per-packet lengths (iso)
    std::vector<int> iso_actual; // filled on completion (iso)
    std::vector<int> iso_status; // per-packet status (iso of remote devices; empty: the URB's)
    int64_t submitted_us = 0;
    int64_t not_before_us = 0;   // earliest completion (interval pacing), 0: not yet scheduled
    bool never = false;          // a control request that never answers
    int64_t wake_us = 0;         // set by process() when it waits for a time: when to try again (0: for an event)
    // Results
    int status = 0;
    int actual = 0;
};

class Device {
public:
    Device(const DeviceModel &model, int devnum);
    // A remote device (model.kind remote): its descriptors as its USB core
    // read them and the active configuration value. Parses them for the
    // interfaces and endpoints; 0 or -EINVAL with a message.
    int set_remote_descriptors(std::vector<uint8_t> dev_desc, std::vector<std::vector<uint8_t>> configs,
                               int active, std::string *err);

    const DeviceModel &model() const { return model_; }
    int devnum() const { return devnum_; }
    int speed() const { return speed_; }
    std::string port_path() const;   // "1.2"
    std::string sysname() const;     // "1-1.2" or "usb1"

    // Device descriptor followed by every configuration descriptor (the
    // sysfs "descriptors" attribute).
    std::vector<uint8_t> descriptors() const;
    // Configuration descriptor of index i (0 .. configs-1): the same
    // interfaces in every configuration, bConfigurationValue i + 1.
    std::vector<uint8_t> config_descriptor_at(int i) const;
    const std::vector<uint8_t> &device_descriptor() const { return dev_desc_; }
    const std::vector<uint8_t> &config_descriptor() const { return cfg_desc_; }
    std::string string_or_empty(int index) const;

    // Control transfer. Returns the number of data bytes (IN: written to data,
    // OUT: consumed), -EPIPE for a stall, or -EINPROGRESS for a request that
    // never completes.
    int control(const uint8_t setup[8], std::span<uint8_t> data);

    // Non-control transfer: returns true when the transfer completed (status
    // and actual set), false while it has to wait.
    bool process(Transfer &t, int64_t now_us);
    // Whether an endpoint exists in the current alternate settings; sets the
    // owning interface number and the transfer type (0 iso, 1 int, 2 bulk as
    // in bmAttributes & 3 → mapped to usbfs types by the caller).
    bool find_endpoint(uint8_t ep, int *intf, int *attr) const;

    int claim(int intf);
    int release(int intf);
    int set_interface(int intf, int alt);
    int set_configuration(int value);
    int clear_halt(uint8_t ep);
    void reset();
    void release_all();
    // Drops a claim without an event (its holder went away).
    void drop_claim(int intf) { claimed_.erase(intf); }
    int config_value() const { return config_; }
    // Interfaces of the active configuration (for claims).
    int num_interfaces() const { return num_interfaces_; }
    // The transfer type of an endpoint of the active settings (bmAttributes &
    // 3), -1 when there is none; its wMaxPacketSize in *maxp.
    int endpoint_type(uint8_t ep, int *maxp = nullptr) const;

    // Event log for "report".
    void event(std::string line);
    const std::vector<std::string> &events() const { return events_; }
    void clear_events() { events_.clear(); }

    void queue_hid_report(std::vector<uint8_t> r) { hid_queue_.push_back(std::move(r)); }
    int read_disk(uint64_t off, size_t len, std::vector<uint8_t> *out) const;

private:
    struct Endpoint { uint8_t addr, attr; uint16_t maxp; uint8_t interval; };
    struct Alt {
        uint8_t num, alt, cls, sub, proto;
        std::vector<uint8_t> extra;     // class-specific descriptors before the endpoints
        std::vector<Endpoint> eps;
        bool audio_ep = false;          // 9-byte endpoint descriptors
    };

    void build();
    static int parse_config(const std::vector<uint8_t> &cfg, std::vector<Alt> *alts, std::string *err);
    void use_config(int value);
    void build_descriptors(uint8_t cls, uint8_t sub, uint8_t proto, uint16_t bcd_usb);
    int std_request(const uint8_t *setup, std::span<uint8_t> data);
    int class_request(const uint8_t *setup, std::span<uint8_t> data);
    int vendor_request(const uint8_t *setup, std::span<uint8_t> data);
    int string_descriptor(int index, std::span<uint8_t> data) const;
    const Alt *current_alt(int intf) const;
    int64_t interval_us(const Endpoint &e) const;
    const Endpoint *endpoint(uint8_t ep) const;

    bool msc_process(Transfer &t);
    void msc_command(std::span<const uint8_t> cbw);
    void msc_sense(uint8_t key, uint8_t asc);
    bool hid_process(Transfer &t, int64_t now);
    bool iso_process(Transfer &t, int64_t now);
    bool loop_process(Transfer &t, int64_t now);

    DeviceModel model_;
    int devnum_;
    int speed_;
    std::vector<uint8_t> dev_desc_, cfg_desc_;
    std::vector<Alt> alts_;
    std::vector<uint8_t> hid_report_desc_;
    int num_interfaces_ = 0;
    std::vector<std::vector<uint8_t>> remote_cfgs_;   // remote: every configuration descriptor

    int config_ = 1;
    std::map<int, int> cur_alt_;
    std::map<int, bool> claimed_;
    std::map<uint8_t, bool> halted_;
    std::vector<std::string> events_;

    // msc
    std::vector<uint8_t> disk_;
    enum class MscState { cbw, data_in, data_out, csw } msc_state_ = MscState::cbw;
    uint32_t msc_tag_ = 0;
    uint32_t msc_residue_ = 0;
    uint8_t msc_status_ = 0;
    std::vector<uint8_t> msc_in_;      // data phase IN bytes
    size_t msc_in_pos_ = 0;
    uint64_t msc_out_off_ = 0;         // data phase OUT: disk offset
    uint32_t msc_out_left_ = 0;
    uint8_t sense_key_ = 0, sense_asc_ = 0;

    // hid
    std::deque<std::vector<uint8_t>> hid_queue_;
    uint32_t hid_seq_ = 0;
    int64_t hid_next_us_ = 0;

    // iso
    std::map<uint8_t, int64_t> iso_next_us_;
    uint32_t iso_frame_ = 0;

    // loop
    std::deque<uint8_t> fifo_;
    std::vector<uint8_t> stored_;
    uint64_t int_counter_ = 0;
    int64_t int_next_us_ = 0;
};

} // namespace usbemu
