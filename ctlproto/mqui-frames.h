// Client control protocol: the frames that join the client daemon and its
// front ends on the UNIX socket "/tmp/mvsrv.sock". Both ends run on one
// machine, so every integer travels in the host's byte order; records are
// packed, strings are a length field and that many bytes without a
// terminating zero (the device password of command 12 excepted, which ends
// with one). The holder address of the device information travels as four
// bytes in network order (first octet first).
//
// This module holds layouts, size rules, encoders and decoders only: no
// daemon or library state. Encoders write through a writer that counts what
// it would write even past the end of its buffer (mqui_frame_build uses that
// to size a whole frame in two passes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ctlproto/mqui-defs.h"
#include "ctlproto/mvui-frames.h"

// The byte access of both control protocols is the same.
using mqui_writer = mvui_writer;
using mqui_reader = mvui_reader;

constexpr size_t MQUI_HELLO_SIZE = 8;
constexpr size_t MQUI_HDR_SIZE = 12;
// Text of a callback request notification: always this many bytes.
constexpr size_t MQUI_CB_TEXT_SIZE = 510;
// Longest device password of command 12 (its terminating NUL not counted).
constexpr size_t MQUI_DEVICE_PASSWORD_MAX = 255;

using mqui_location = std::array<uint8_t, 8>;
using mqui_ipv4 = std::array<uint8_t, 4>;
constexpr mqui_ipv4 MQUI_NO_HOLDER = {255, 255, 255, 255};

// ---- hello and header --------------------------------------------------------

struct mqui_hdr {
    uint32_t kind = 0; // request: command; from the daemon: 0 reply, else notification
    uint32_t tag = 0;
    uint32_t size = 0; // payload bytes after the header
};

void mqui_hello_encode(uint8_t out[MQUI_HELLO_SIZE]);
// True when both the magic and the version match.
bool mqui_hello_ok(const uint8_t in[MQUI_HELLO_SIZE]);
void mqui_hdr_encode(const mqui_hdr &h, uint8_t out[MQUI_HDR_SIZE]);
mqui_hdr mqui_hdr_decode(const uint8_t in[MQUI_HDR_SIZE]);

// A whole frame: header {kind, tag, size} and the payload that fill(writer)
// writes (fill returns 0, or a negative errno that makes the result empty).
// Two passes: one to count, one to write.
template <class Fill>
std::vector<uint8_t> mqui_frame_build(uint32_t kind, uint32_t tag, Fill fill)
{
    mqui_writer count({});
    if (fill(count) < 0 || count.size() > MQUI_MAX_PAYLOAD)
        return {};
    std::vector<uint8_t> out(MQUI_HDR_SIZE + count.size());
    mqui_hdr_encode({kind, tag, uint32_t(count.size())}, out.data());
    mqui_writer w(std::span<uint8_t>(out).subspan(MQUI_HDR_SIZE));
    if (fill(w) < 0 || !w.fits() || w.size() != count.size())
        return {};
    return out;
}

// ---- shared records ----------------------------------------------------------

// Server properties block (requests 3 and 8, reply to 7).
struct mqui_server_prop {
    std::string_view host;
    uint16_t port = 0;
    uint8_t autoconnect = 0;
    uint8_t password_flag = 0;
    std::string_view password;
    uint32_t iso_cache_ms = 0;
};
// 0, or -EMSGSIZE when host or password is over 255 bytes.
int mqui_server_prop_encode(const mqui_server_prop &p, mqui_writer &w);

// Device information block (reply to 11).
struct mqui_devinfo {
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint16_t rev = 0;
    mqui_location location = {};
    mqui_ipv4 holder = MQUI_NO_HOLDER;
    uint32_t flags = 0;
    std::string_view serial;
    std::string_view name;
    // Interface classes, 3 bytes each (class, subclass, protocol).
    std::span<const uint8_t> class_bytes;
    uint8_t status = 0;
    size_t class_count() const { return class_bytes.size() / 3; }
};
// 0, or -EMSGSIZE when a string is over 255 bytes, there are more than 255
// classes or the class bytes are not a multiple of 3.
int mqui_devinfo_encode(const mqui_devinfo &d, mqui_writer &w);

// Discovered server (reply to 19).
struct mqui_dscv_info {
    std::string_view host;
    uint16_t port = 0;
    uint8_t password_required = 0;
};
// 0, or -EMSGSIZE when the host is over 255 bytes.
int mqui_dscv_info_encode(const mqui_dscv_info &d, mqui_writer &w);

// One entry of the reply to command 1.
void mqui_server_entry_encode(uint32_t id, uint8_t callback, mqui_writer &w);

// ---- requests ----------------------------------------------------------------

// True for the command numbers of the protocol.
bool mqui_command_known(uint32_t command);
// Largest payload the daemon takes for a command (0 for an unknown one): the
// largest legitimate payload, or a generous bound where the protocol lets
// trailing bytes through. A frame above it closes the connection.
uint32_t mqui_request_size_cap(uint32_t command);
// The daemon's check on a request header, before the payload is read: known
// command, size within the command's first rule (exact size or minimum) and
// its cap.
bool mqui_request_header_ok(const mqui_hdr &h);

// Who may run a command: the daemon enforces it, the front ends name it when
// the daemon refuses. Unknown commands: MQUI_ACCESS_ROOT.
mqui_access mqui_command_access(uint32_t command);
// True when `status`, the reply to `command`, refuses it for lack of rights:
// MQUI_STATUS_AUTH_REQUIRED to a command that is not open to everyone (to a
// device connect the same status asks for the device's password instead).
bool mqui_refused_for_rights(uint32_t command, uint32_t status);

// The fields of a request; each command uses its own (strings are views into
// the payload).
struct mqui_request_args {
    uint32_t id = 0;        // server id (2..14, 20, 21), discovered-server id (19)
    uint32_t device_id = 0; // 11, 12, 13
    uint8_t on = 0;         // 0
    uint8_t force = 0;      // 4, 6, 8
    uint8_t allow = 0;      // 14
    uint16_t port = 0;      // 2
    std::string_view host;  // 2
    mqui_server_prop prop;  // 3, 8
    // 12: the device password (without its NUL); has_password tells whether
    // the request carried a password part at all.
    std::string_view password;
    bool has_password = false;
    std::string_view path;  // 16, 17
    mqui_location location = {}; // 20, 21
    uint32_t timeout = 0;   // 22 (seconds)
    uint32_t interval = 0;  // 22 (seconds)
    uint32_t cb_addr = 0;   // 23: a.b.c.d as a<<24 | b<<16 | c<<8 | d
    uint16_t cb_port = 0;   // 23
    uint8_t confirm = 0;    // 23
    uint8_t password_flag = 0; // 23 (not used by the daemon)
    std::string_view cb_password; // 23
};

// Checks a whole payload against every size rule of its command and decodes
// it. 0, or -EPROTO when a rule is broken or the command is unknown.
int mqui_request_decode(uint32_t command, std::span<const uint8_t> payload,
                        mqui_request_args *out);
// Writes the payload of a request. 0; -EMSGSIZE when a string does not fit
// its length field (or the device password is over 255 bytes); -EINVAL for
// an unknown command or an empty host in command 3.
int mqui_request_encode(uint32_t command, const mqui_request_args &a, mqui_writer &w);

// ---- replies -----------------------------------------------------------------

// What the reply to an import or an export (16, 17) may carry after its
// status byte, whatever the status: why it failed, and for an export that
// left out rules the file cannot carry, how many and the texts naming the
// first of them. Texts are escaped by the daemon (rt::escape_text) and shown
// as they come. Layout: u16 reason length, the reason; u32 entries left out
// in all; u16 n; n times u16 length and the text. A reply without anything
// to add is the status byte alone, as replies of older daemons are.
constexpr size_t MQUI_FILE_TEXT_MAX = 512;    // bytes of one text
constexpr size_t MQUI_FILE_LISTED_MAX = 32;   // texts of entries left out
struct mqui_file_outcome {
    std::string_view reason;
    uint32_t left_out = 0;
    std::vector<std::string_view> listed; // at most left_out of them
    bool empty() const { return reason.empty() && left_out == 0 && listed.empty(); }
};
// Writes nothing for an empty outcome. 0, or -EMSGSIZE when a text is over
// MQUI_FILE_TEXT_MAX bytes, there are more than MQUI_FILE_LISTED_MAX texts
// or more texts than entries left out.
int mqui_file_outcome_encode(const mqui_file_outcome &o, mqui_writer &w);

// A whole reply payload (status byte first), as a front end reads it.
struct mqui_response {
    uint8_t status = 0;
    std::span<const uint8_t> body;   // after the status byte
    uint32_t id = 0;                 // 2, 3
    mqui_server_prop prop;           // 7
    uint8_t state = 0, error = 0;    // 9
    mqui_devinfo devinfo;            // 11
    mqui_dscv_info dscv;             // 19
    mqui_file_outcome file;          // 16, 17 (any status)
    // 1: entries of 5 bytes; 10, 18: ids of 4 bytes.
    size_t count = 0;
    uint32_t list_id(size_t i) const;          // 1, 10, 18
    uint8_t list_callback(size_t i) const;     // 1
    size_t stride = 0;                         // bytes per list entry
};
// Checks a reply to `command` against the front end's rules and decodes it
// (the body only with status 0, but for the outcome of an import or export,
// which any status may carry: another status's body that is no outcome is
// left unread, as other statuses' bodies are). 0, or -EPROTO when the
// payload is empty or breaks its command's rule.
int mqui_response_decode(uint32_t command, std::span<const uint8_t> payload,
                         mqui_response *out);

// ---- notifications -----------------------------------------------------------

struct mqui_notification {
    uint32_t kind = 0;
    uint32_t id = 0;           // server id, or discovered-server id (10, 11)
    uint32_t device_id = 0;    // 5, 6, 8, 9, 14
    uint32_t prev_device_id = 0; // 9
    uint32_t request_tag = 0;  // 14: the tag of the connect request judged
    uint8_t callback = 0;      // 1
    uint8_t state = 0;         // 4, 5, 14
    uint8_t error = 0;         // 4, 5, 14
    uint8_t devstatus = 0;     // 5
    mqui_location location = {}; // 12, 13
    std::string_view host;     // 7
    // 7: the request text (UTF-16LE). Encoding writes its first 510 bytes and
    // pads with zeros; decoding gives the text bytes as received.
    std::span<const uint8_t> text;
};
// Payload size of a notification kind (for kind 7 with a host of host_len
// bytes); 0 for an unknown kind.
uint32_t mqui_notification_size(uint32_t kind, size_t host_len = 0);
// 0; -EINVAL for an unknown kind; -EMSGSIZE for a host over 255 bytes.
int mqui_notification_encode(const mqui_notification &n, mqui_writer &w);
// 0; 1 for an unknown kind (to be ignored); -EPROTO when the payload is
// shorter than the kind needs (kind 7: host and text lengths checked as
// well; a text length of 512 or more is refused).
int mqui_notification_decode(uint32_t kind, std::span<const uint8_t> payload,
                             mqui_notification *out);
