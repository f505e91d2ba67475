// The raw bytes come from the descriptor block that the kernel keeps for
// every USB device and that libusb reads as well: the sysfs "descriptors"
// attribute (or the usbfs device node), the 18-byte device descriptor
// followed by every configuration descriptor at full length. Reading it causes
// no bus traffic.
#include "server/rawdesc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/byteorder.h"

namespace {

// Every descriptor starts with these two bytes, its length and its type, so a run of descriptors
// can be walked on them alone.
constexpr int DESC_HEADER_LENGTH = 2;
constexpr int MAX_INTERFACES = 32;
constexpr int MAX_ENDPOINTS = 32;
// Upper bound of a descriptor block read from a file (1 MiB); a longer file is taken as a failed
// read.
constexpr size_t MAX_DESCRIPTOR_BLOCK = 1 << 20;

// Reads the whole file in 4 KiB chunks, retrying reads cut short by a signal. False on open or
// read failure, past the block cap, or for an empty file; the descriptor is closed on every path
// after open.
bool read_file(const std::string &path, std::vector<uint8_t> &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    uint8_t chunk[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { ok = false; break; }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
        if (out.size() > MAX_DESCRIPTOR_BLOCK) { ok = false; break; }
    }
    close(fd);
    return ok && !out.empty();
}

// The kernel's descriptor block of a device: device descriptor first.
int descriptor_block(libusb_device *dev, std::vector<uint8_t> &out)
{
    // The sysfs name is the bus and the port chain, e.g. bus 1 behind ports 2 then 3 gives
    // "1-2.3". A root hub has no ports (n is 0) and is named "usbN"; a failed port query takes the
    // same name.
    uint8_t bus = libusb_get_bus_number(dev);
    uint8_t ports[7];
    int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    std::string name;
    if (n > 0) {
        name = std::to_string(bus) + "-";
        for (int i = 0; i < n; i++) {
            if (i) name += ".";
            name += std::to_string(ports[i]);
        }
    } else {
        name = "usb" + std::to_string(bus);
    }
    if (read_file("/sys/bus/usb/devices/" + name + "/descriptors", out))
        return 0;
    // Fallback: the usbfs node, zero-padded, e.g. bus 1 address 5 gives /dev/bus/usb/001/005.
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned(bus),
             unsigned(libusb_get_device_address(dev)));
    if (read_file(node, out)) return 0;
    return LIBUSB_ERROR_IO;
}

// Finds configuration `index` in a descriptor block: its offset and the bytes
// available from there.
int find_config(const std::vector<uint8_t> &blk, unsigned index, size_t *off)
{
    if (blk.size() < LIBUSB_DT_DEVICE_SIZE || blk[0] < LIBUSB_DT_DEVICE_SIZE)
        return LIBUSB_ERROR_IO;
    // The first configuration follows the device descriptor at the offset given by its own length
    // byte.
    size_t pos = blk[0];
    for (unsigned i = 0;; i++) {
        if (blk.size() - pos < LIBUSB_DT_CONFIG_SIZE) return LIBUSB_ERROR_IO;
        if (blk[pos + 1] != LIBUSB_DT_CONFIG) return LIBUSB_ERROR_IO;
        uint16_t total = rt::get_le16(&blk[pos + 2]);
        // Rejecting a total shorter than a configuration header keeps every step moving forward,
        // so the walk cannot loop on a zero length.
        if (total < LIBUSB_DT_CONFIG_SIZE) return LIBUSB_ERROR_IO;
        // Only the header of the wanted configuration is checked here; it may be cut short, and
        // the caller clips to what is there. E.g. device descriptor 18 bytes, configuration 0 of
        // total 32: configuration 1 starts at 50.
        if (i == index) { *off = pos; return 0; }
        if (blk.size() - pos < total) return LIBUSB_ERROR_IO;
        pos += total;
    }
}

// The standard types that end a run of class- or vendor-specific bytes.
bool is_proper(uint8_t type)
{
    return type == LIBUSB_DT_ENDPOINT || type == LIBUSB_DT_INTERFACE ||
           type == LIBUSB_DT_CONFIG || type == LIBUSB_DT_DEVICE;
}

// Frees every setting's extra bytes, its endpoints' extra bytes and endpoint array, then the
// setting array, and leaves the interface empty so that clearing it again frees nothing twice.
void clear_interface(libusb_interface *intf)
{
    if (intf->altsetting) {
        for (int i = 0; i < intf->num_altsetting; i++) {
            auto *alt = const_cast<libusb_interface_descriptor *>(&intf->altsetting[i]);
            free(const_cast<unsigned char *>(alt->extra));
            if (alt->endpoint) {
                for (int j = 0; j < alt->bNumEndpoints; j++)
                    free(const_cast<unsigned char *>(alt->endpoint[j].extra));
            }
            free(const_cast<libusb_endpoint_descriptor *>(alt->endpoint));
        }
    }
    free(const_cast<libusb_interface_descriptor *>(intf->altsetting));
    intf->altsetting = nullptr;
    intf->num_altsetting = 0;
}

// Skips class- and vendor-specific descriptors up to the next proper one;
// *len := bytes skipped. 0 done; -1 bad length (error); -2 truncated
// descriptor (parsing stops after the bytes skipped).
int skip_extra(const uint8_t *p, int size, int *len)
{
    *len = 0;
    while (size >= DESC_HEADER_LENGTH) {
        if (p[0] < DESC_HEADER_LENGTH) return -1;
        // A descriptor running past the buffer stops the skip; *len counts only the whole
        // descriptors before it.
        if (p[0] > size) return -2;
        if (is_proper(p[1])) break;
        *len += p[0];
        size -= p[0];
        p += p[0];
    }
    return 0;
}

// Returns bytes consumed, 0 when nothing was parsed, or a libusb error.
int parse_endpoint(libusb_endpoint_descriptor *ep, const uint8_t *p, int size)
{
    if (size < DESC_HEADER_LENGTH) return LIBUSB_ERROR_IO;
    // Returning 0 rather than an error lets the caller stop with fewer endpoints than announced.
    if (p[1] != LIBUSB_DT_ENDPOINT) return 0;
    if (p[0] < LIBUSB_DT_ENDPOINT_SIZE) return LIBUSB_ERROR_IO;
    if (p[0] > size) return 0;
    ep->bLength = p[0];
    ep->bDescriptorType = p[1];
    ep->bEndpointAddress = p[2];
    ep->bmAttributes = p[3];
    ep->wMaxPacketSize = rt::get_le16(p + 4);
    ep->bInterval = p[6];
    // The two audio fields exist only in the longer endpoint form; otherwise they keep the zeros
    // of the caller's calloc.
    if (p[0] >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE) {
        ep->bRefresh = p[7];
        ep->bSynchAddress = p[8];
    }
    int parsed = p[0];
    p += parsed;
    size -= parsed;
    int len;
    int st = skip_extra(p, size, &len);
    if (st == -1) return LIBUSB_ERROR_IO;
    parsed += len;
    if (st == -2) return parsed; // truncated: the extra bytes are not kept
    if (len <= 0) return parsed;
    // The extra bytes are copied, so the result does not point into the caller's buffer;
    // clear_interface frees them.
    auto *extra = static_cast<unsigned char *>(malloc(len));
    if (!extra) return LIBUSB_ERROR_NO_MEM;
    memcpy(extra, p, len);
    ep->extra = extra;
    ep->extra_length = len;
    return parsed;
}

// Collects the consecutive alternate settings of one interface number, growing the setting array
// by one for each. Returns bytes consumed, 0 when the first descriptor is not an interface, or a
// libusb error after freeing all it gathered.
int parse_interface(libusb_interface *intf, const uint8_t *p, int size)
{
    int parsed = 0;
    int number = -1;
    int r;
    while (size >= LIBUSB_DT_INTERFACE_SIZE) {
        auto *alts = static_cast<libusb_interface_descriptor *>(realloc(
            const_cast<libusb_interface_descriptor *>(intf->altsetting),
            sizeof(libusb_interface_descriptor) * (intf->num_altsetting + 1)));
        if (!alts) { r = LIBUSB_ERROR_NO_MEM; goto err; }
        intf->altsetting = alts;
        {
            libusb_interface_descriptor *ifp = alts + intf->num_altsetting;
            memset(ifp, 0, sizeof *ifp);
            // The slot is filled before it is checked, but counted only after the checks pass, so
            // a rejected slot is never read or freed as a setting.
            ifp->bLength = p[0];
            ifp->bDescriptorType = p[1];
            ifp->bInterfaceNumber = p[2];
            ifp->bAlternateSetting = p[3];
            ifp->bNumEndpoints = p[4];
            ifp->bInterfaceClass = p[5];
            ifp->bInterfaceSubClass = p[6];
            ifp->bInterfaceProtocol = p[7];
            ifp->iInterface = p[8];
            // Any other descriptor ends this interface without an error.
            if (ifp->bDescriptorType != LIBUSB_DT_INTERFACE) return parsed;
            if (ifp->bLength < LIBUSB_DT_INTERFACE_SIZE) { r = LIBUSB_ERROR_IO; goto err; }
            if (ifp->bLength > size) return parsed;
            if (ifp->bNumEndpoints > MAX_ENDPOINTS) { r = LIBUSB_ERROR_IO; goto err; }
            intf->num_altsetting++;
            if (number == -1) number = ifp->bInterfaceNumber;
            int l = ifp->bLength;
            p += l; parsed += l; size -= l;
            int len;
            int st = skip_extra(p, size, &len);
            if (st == -1) { r = LIBUSB_ERROR_IO; goto err; }
            if (st == -2) {
                // Truncated: stop here. The endpoints were never read, so the
                // setting has none (libusb would leave the count set).
                ifp->bNumEndpoints = 0;
                return parsed + len;
            }
            if (len > 0) {
                auto *extra = static_cast<unsigned char *>(malloc(len));
                if (!extra) { r = LIBUSB_ERROR_NO_MEM; goto err; }
                memcpy(extra, p, len);
                ifp->extra = extra;
                ifp->extra_length = len;
            }
            p += len; parsed += len; size -= len;
            if (ifp->bNumEndpoints > 0) {
                auto *eps = static_cast<libusb_endpoint_descriptor *>(
                    calloc(ifp->bNumEndpoints, sizeof(libusb_endpoint_descriptor)));
                if (!eps) { r = LIBUSB_ERROR_NO_MEM; goto err; }
                ifp->endpoint = eps;
                for (int i = 0; i < ifp->bNumEndpoints; i++) {
                    r = parse_endpoint(eps + i, p, size);
                    if (r < 0) goto err;
                    // An endpoint that is missing or runs past the buffer cuts the count to the
                    // endpoints read, so later code never reads an unparsed slot.
                    if (r == 0) { ifp->bNumEndpoints = uint8_t(i); break; }
                    p += r; parsed += r; size -= r;
                }
            }
        }
        // Only another setting of the same interface continues the loop, e.g. settings 0/0 and 0/1
        // are gathered, and 1/0 ends it for the next interface.
        if (size < LIBUSB_DT_INTERFACE_SIZE || p[1] != LIBUSB_DT_INTERFACE ||
            p[2] != number)
            return parsed;
    }
    return parsed;
err:
    // Every slot counted so far is freed, including the one that failed, since it was counted
    // before its endpoints were allocated.
    clear_interface(intf);
    return r;
}

void clear_config(libusb_config_descriptor *c)
{
    if (c->interface) {
        for (int i = 0; i < c->bNumInterfaces; i++)
            clear_interface(const_cast<libusb_interface *>(&c->interface[i]));
    }
    free(const_cast<libusb_interface *>(c->interface));
    free(const_cast<unsigned char *>(c->extra));
    c->interface = nullptr;
    c->extra = nullptr;
}

// Fills a zeroed configuration from a raw buffer. Returns the bytes left after the last parsed
// interface, or a libusb error with everything it allocated freed.
int parse_configuration(libusb_config_descriptor *c, const uint8_t *p, int size)
{
    if (size < LIBUSB_DT_CONFIG_SIZE) return LIBUSB_ERROR_IO;
    if (p[1] != LIBUSB_DT_CONFIG) return LIBUSB_ERROR_IO;
    if (p[0] < LIBUSB_DT_CONFIG_SIZE) return LIBUSB_ERROR_IO;
    if (p[0] > size) return LIBUSB_ERROR_IO;
    c->bLength = p[0];
    c->bDescriptorType = p[1];
    c->wTotalLength = rt::get_le16(p + 2);
    c->bNumInterfaces = p[4];
    c->bConfigurationValue = p[5];
    c->iConfiguration = p[6];
    c->bmAttributes = p[7];
    c->MaxPower = p[8];
    if (c->bNumInterfaces > MAX_INTERFACES) return LIBUSB_ERROR_IO;
    // At least one element is asked for, so a configuration with no interfaces still gets an
    // array, and a null result means only out of memory.
    auto *intfs = static_cast<libusb_interface *>(
        calloc(c->bNumInterfaces ? c->bNumInterfaces : 1, sizeof(libusb_interface)));
    if (!intfs) return LIBUSB_ERROR_NO_MEM;
    c->interface = intfs;
    int l = c->bLength;
    p += l;
    size -= l;
    for (int i = 0; i < c->bNumInterfaces; i++) {
        int len;
        int st = skip_extra(p, size, &len);
        if (st == -1) { clear_config(c); return LIBUSB_ERROR_IO; }
        // A truncated descriptor ends parsing without error; the count drops to the interfaces
        // complete so far.
        if (st == -2) { c->bNumInterfaces = uint8_t(i); return size; }
        // Only the descriptors in front of the first interface are kept.
        if (len > 0 && !c->extra_length) {
            auto *extra = static_cast<unsigned char *>(malloc(len));
            if (!extra) { clear_config(c); return LIBUSB_ERROR_NO_MEM; }
            memcpy(extra, p, len);
            c->extra = extra;
            c->extra_length = len;
        }
        p += len;
        size -= len;
        int r = parse_interface(intfs + i, p, size);
        if (r < 0) { clear_config(c); return r; }
        if (r == 0) {
            // Announced but missing: its (empty) setting array goes too.
            clear_interface(intfs + i);
            c->bNumInterfaces = uint8_t(i);
            break;
        }
        p += r;
        size -= r;
    }
    return size;
}

} // namespace

// Copies configuration config_index as the kernel holds it into a malloc'd buffer of its announced
// total length, which the caller frees. A block cut short is zero-padded, and the return is the
// bytes really present: e.g. total 32 with 20 bytes left gives a 32-byte buffer, 12 zeros, and 20.
int libusb_get_raw_config_descriptor(libusb_device *dev, uint8_t config_index,
                                     unsigned char **buffer)
{
    if (!dev || !buffer) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device_descriptor dd;
    int r = libusb_get_device_descriptor(dev, &dd);
    if (r < 0) return r;
    // The index is checked against the device descriptor's count before the block is read, so an
    // absent configuration costs no file access.
    if (config_index >= dd.bNumConfigurations) return LIBUSB_ERROR_NOT_FOUND;
    std::vector<uint8_t> blk;
    r = descriptor_block(dev, blk);
    if (r < 0) return r;
    size_t off = 0;
    r = find_config(blk, config_index, &off);
    if (r < 0) return r;
    size_t total = rt::get_le16(&blk[off + 2]);
    // A block cut short by the device gives what it holds, as libusb does.
    size_t have = blk.size() - off < total ? blk.size() - off : total;
    auto *out = static_cast<unsigned char *>(malloc(total));
    if (!out) return LIBUSB_ERROR_NO_MEM;
    memcpy(out, &blk[off], have);
    if (have < total) memset(out + have, 0, total - have);
    *buffer = out;
    return int(have);
}

// Parses a raw configuration into a newly allocated descriptor. On an error, parse_configuration
// has already freed what it allocated, so only the descriptor itself is freed here.
int libusb_raw_desc_to_config(libusb_device *dev, const unsigned char *buffer,
                              int length, libusb_config_descriptor **config)
{
    (void)dev; // libusb's parser only uses the context for its own logging
    if (!buffer || length < 0 || !config) return LIBUSB_ERROR_INVALID_PARAM;
    auto *c = static_cast<libusb_config_descriptor *>(
        calloc(1, sizeof(libusb_config_descriptor)));
    if (!c) return LIBUSB_ERROR_NO_MEM;
    int r = parse_configuration(c, buffer, length);
    if (r < 0) {
        free(c);
        return r;
    }
    *config = c;
    return 0;
}
