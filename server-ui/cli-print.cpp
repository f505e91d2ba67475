// server-cli's tables and listings.
#include "server-ui/cli-print.h"
#include "ctlproto/port-path.h"
#include "runtime/text-escape.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace {

// capital selects the form used by the table and the info listing; notifications use the
// lower-case form.
const char *state_text(uint8_t state, bool capital)
{
    switch (state) {
    case MVUI_DEV_UNSHARED:
        return capital ? "Unshared" : "unshared";
    case MVUI_DEV_SHARED:
        return capital ? "Shared" : "shared";
    case MVUI_DEV_CONNECTED:
        return capital ? "Connected" : "connected";
    default:
        return capital ? "Unknown" : "unknown";
    }
}

bool no_address(const uint8_t ipv4[4])
{
    return ipv4[0] == 255 && ipv4[1] == 255 && ipv4[2] == 255 && ipv4[3] == 255;
}

void dotted(const uint8_t ipv4[4], char out[INET_ADDRSTRLEN])
{
    in_addr a;
    // The four bytes are copied in their order, so ipv4[0] is printed first.
    std::memcpy(&a.s_addr, ipv4, 4);
    // If conversion fails, the caller prints an empty address.
    if (!inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN))
        out[0] = '\0';
}

void print_triple(FILE *f, const mvui_intf_entry &e)
{
    std::fprintf(f, " class 0x%02x,", e.cls);
    std::fprintf(f, " subclass 0x%02x,", e.subclass);
    std::fprintf(f, " protocol 0x%02x\n", e.protocol);
}

} // namespace

void cli_port_path(const uint8_t location[8], char *out, size_t room)
{
    ctl_port_path(location, out, room);
}

// USB base-class codes; HID is split by protocol 1 and 2 (keyboard and mouse) and mass storage by
// subclass 4. Unlisted classes, 0 included, give nullptr, and callers then print only the raw
// triple.
const char *cli_class_name(uint8_t cls, uint8_t subclass, uint8_t protocol)
{
    switch (cls) {
    case 1: return "Audio";
    case 2: return "Communications";
    case 3: return protocol == 1 ? "Keyboard" : protocol == 2 ? "Mouse" : "HID";
    case 5: return "Physical";
    case 6: return "Image";
    case 7: return "Printer";
    case 8: return subclass == 4 ? "Floppy" : "Mass storage";
    case 10: return "Data";
    case 11: return "Smart Card";
    case 13: return "Content Security";
    case 14: return "Video";
    case 15: return "Personal Healthcare";
    case 220: return "Diagnostic";
    case 224: return "Wireless";
    case 239: return "Miscellaneous";
    case 254: return "Application";
    case 255: return "Vendor specific";
    default: return nullptr;
    }
}

void cli_print_device_table(FILE *f, const mvui_devlist *l)
{
    char path[64];
    // A first pass finds the widest path so the Location column fits: paths of 5 and 9 characters
    // give a width of 9, and with none longer than "Location" it stays 8.
    int width = int(std::strlen("Location"));
    for (const mvui_devlist_entry *e = l->first; e; e = e->next) {
        cli_port_path(e->info.location, path, sizeof path);
        if (int(std::strlen(path)) > width)
            width = int(std::strlen(path));
    }
    // The header's fixed parts match the row format's widths: 6 for the ID, 16 for the VID:PID:REV
    // group, and 11 before the right-aligned status.
    std::fprintf(f, "ID    VID  PID  REV   %*s     Status  Device name\n", width, "Location");
    for (const mvui_devlist_entry *e = l->first; e; e = e->next) {
        cli_port_path(e->info.location, path, sizeof path);
        // The daemon's fields, escaped: a device cannot steer the terminal.
        const std::string name = e->info.override_name[0]
                                     ? rt::escape_field(e->info.override_name, sizeof e->info.override_name)
                                     : rt::escape_field(e->info.name, sizeof e->info.name);
        // Location is right-aligned to the computed width; the name column shows the override name
        // whenever one is set.
        std::fprintf(f, "%04x  %04x:%04x:%04x  %*s  %9s  %s\n", e->id, e->info.vid, e->info.pid,
                     e->info.bcdDevice, width, path, state_text(e->state, true), name.c_str());
    }
}

void cli_print_device_info(FILE *f, const mvui_devlist_entry *e)
{
    const mvui_device_info &d = e->info;
    char text[64];
    // The address line appears only when a client occupies the device.
    if (!no_address(e->ipv4)) {
        dotted(e->ipv4, text);
        std::fprintf(f, "Occupied by: %s\n", text);
    }
    std::fprintf(f, "VID: 0x%04x\n", d.vid);
    std::fprintf(f, "PID: 0x%04x\n", d.pid);
    std::fprintf(f, "Revision: 0x%04x\n", d.bcdDevice);
    cli_port_path(d.location, text, sizeof text);
    std::fprintf(f, "Port: %s\n", text);
    if (d.name[0])
        std::fprintf(f, "Device name: %s\n", rt::escape_field(d.name, sizeof d.name).c_str());
    if (d.override_name[0])
        std::fprintf(f, "Overridden name: %s\n", rt::escape_field(d.override_name, sizeof d.override_name).c_str());
    if (d.serial[0])
        std::fprintf(f, "Serial: %s\n", rt::escape_field(d.serial, sizeof d.serial).c_str());
    if (d.override_serial[0])
        std::fprintf(f, "Overridden serial: %s\n", rt::escape_field(d.override_serial, sizeof d.override_serial).c_str());
    // entries[0] holds the device's own class triple and entries 1 to n-1 its interfaces; with no
    // entries, nothing more is printed.
    const unsigned n = d.entry_count;
    if (n == 0)
        return;
    // A device of class 0 whose interfaces all share one class triple is
    // shown with that triple.
    bool uniform = d.entries[0].cls == 0 && n >= 2;
    // Interfaces are compared against entries[1]; with n of 2 the loop does not run, and a class-0
    // device counts as uniform.
    for (unsigned j = 2; uniform && j < n; j++)
        uniform = d.entries[j].cls == d.entries[1].cls && d.entries[j].subclass == d.entries[1].subclass &&
                  d.entries[j].protocol == d.entries[1].protocol;
    if (uniform) {
        std::fprintf(f, "Device:");
        print_triple(f, d.entries[1]);
    } else {
        const mvui_intf_entry &e0 = d.entries[0];
        // Otherwise the device's own triple is printed, prefixed by its class name when
        // cli_class_name knows it.
        const char *name = cli_class_name(e0.cls, e0.subclass, e0.protocol);
        if (name)
            std::fprintf(f, "Device (%s): ", name);
        else
            std::fprintf(f, "Device:");
        print_triple(f, e0);
    }
    // Each interface number is listed once, at its first entry, and later entries with the same
    // number are skipped: entries 1, 2 and 3 numbered 0, 0 and 1 print #000 from entry 1 and #001
    // from entry 3.
    for (unsigned j = 1; j < n; j++) {
        const mvui_intf_entry &it = d.entries[j];
        bool seen = false;
        for (unsigned k = 1; k < j && !seen; k++)
            seen = d.entries[k].number == it.number;
        if (seen)
            continue;
        const char *name = cli_class_name(it.cls, it.subclass, it.protocol);
        if (name) {
            std::fprintf(f, "Interface #%03u: %s\n", it.number, name);
        } else {
            std::fprintf(f, "Interface #%03u:", it.number);
            print_triple(f, it);
        }
    }
}

void cli_print_callback_table(FILE *f, const mvui_cbclist *l)
{
    for (const mvui_cbclist_entry *e = l->first; e; e = e->next) {
        std::fprintf(f, "\nCallback client [%u] info:\n", e->id);
        std::fprintf(f, "  Host: %s\n", rt::escape_field(e->prop.host, sizeof e->prop.host).c_str());
        std::fprintf(f, "  Port: %hu\n", e->prop.port);
        // Only whether a password is set is shown, never its text.
        std::fprintf(f, "  Password: %sused\n", e->prop.password[0] ? "" : "not ");
        // Any connected value other than 1 shows as connecting.
        std::fprintf(f, "  Status: %s\n", e->connected == 1 ? "Connected" : "Connecting...");
    }
}

void cli_print_notification(FILE *f, const mvui_notification *n)
{
    switch (n->kind) {
    case MVUI_NOTIFY_DEVICE_ARRIVED:
        std::fprintf(f, " - device %04x was arrived\n", n->id);
        break;
    case MVUI_NOTIFY_DEVICE_GONE:
        std::fprintf(f, " - device %04x was gone\n", n->id);
        break;
    case MVUI_NOTIFY_DEVICE_STATE:
        std::fprintf(f, " - device %04x state was changed\n", n->id);
        // A share limited to one interface shows that interface's number in place of the state
        // word.
        if (n->state == MVUI_DEV_SHARED && n->interface != MVUI_ALL_INTERFACES)
            std::fprintf(f, "       status: shared interface 0x%02hhx\n", n->interface);
        else
            std::fprintf(f, "       status: %s\n", state_text(n->state, false));
        if (n->state == MVUI_DEV_CONNECTED && !no_address(n->ipv4)) {
            char text[INET_ADDRSTRLEN];
            dotted(n->ipv4, text);
            std::fprintf(f, "       occupied by: %s\n", text);
        }
        break;
    default:
        std::fprintf(f, " - unknown event: %u", n->kind);
        break;
    }
    // Flushes after each notification so it appears at once even when f is buffered, as with a
    // pipe.
    std::fflush(f);
}
