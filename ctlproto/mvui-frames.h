// Server control protocol: the frames that join the server daemon and its
// front ends on the abstract UNIX socket "mvtessarui". Both ends run on one
// machine, so every integer travels in the host's byte order; records are
// packed, strings are a length field and that many bytes without a
// terminating zero. The one exception is the holder's IPv4 address, four
// bytes in network order (first octet first).
//
// This module holds layouts, size rules, encoders and decoders only: no
// daemon or library state. Encoders write through an mvui_writer, which
// counts what it would write even past the end of its buffer, so a caller
// can size a buffer with a first pass over an empty one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ctlproto/mvui-defs.h"

// ---- byte access -------------------------------------------------------------

class mvui_writer {
public:
    explicit mvui_writer(std::span<uint8_t> out) : out_(out) {}
    void u8(uint8_t v) { put(&v, 1); }
    void u16(uint16_t v) { put(&v, 2); }
    void u32(uint32_t v) { put(&v, 4); }
    void bytes(const void *p, size_t n) { put(p, n); }
    // Bytes written or, past the end of the buffer, that would have been.
    size_t size() const { return len_; }
    // Every byte landed in the buffer.
    bool fits() const { return len_ <= out_.size(); }

private:
    void put(const void *p, size_t n);
    std::span<uint8_t> out_;
    size_t len_ = 0;
};

class mvui_reader {
public:
    explicit mvui_reader(std::span<const uint8_t> in) : in_(in) {}
    bool u8(uint8_t *v) { return get(v, 1); }
    bool u16(uint16_t *v) { return get(v, 2); }
    bool u32(uint32_t *v) { return get(v, 4); }
    // n bytes as a view into the input.
    bool text(size_t n, std::string_view *out);
    size_t left() const { return in_.size() - pos_; }

private:
    bool get(void *p, size_t n);
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};

// ---- hello and header --------------------------------------------------------

struct mvui_hdr {
    uint32_t command;
    uint32_t tag;
    uint32_t size;
};

void mvui_hello_encode(uint8_t out[MVUI_HELLO_SIZE]);
// True when both the magic and the version match.
bool mvui_hello_ok(const uint8_t in[MVUI_HELLO_SIZE]);
void mvui_hdr_encode(const mvui_hdr &h, uint8_t out[MVUI_HDR_SIZE]);
mvui_hdr mvui_hdr_decode(const uint8_t in[MVUI_HDR_SIZE]);

// ---- requests ----------------------------------------------------------------

// Largest payload the daemon takes for a command: a generous bound over the
// largest legitimate one (0 for a command number out of range).
uint32_t mvui_request_size_cap(uint32_t command);
// The daemon's checks on a request header, before any payload is read: tag
// not 0, command below MVUI_CMD_COUNT, size within the command's first rule
// (exact size or minimum) and its cap.
bool mvui_request_header_ok(const mvui_hdr &h);
// The daemon's second rules, on the lengths inside a whole payload (whose
// header passed mvui_request_header_ok).
bool mvui_request_payload_ok(uint32_t command, std::span<const uint8_t> payload);

// The fields of a request; each command uses its own (strings are views).
struct mvui_request_args {
    uint32_t id = 0;            // 2, 3, 4, 5, 10, 12, 13
    uint8_t on = 0;             // 0
    uint8_t intf = 0;           // 4
    uint16_t port = 0;          // 8
    std::string_view password;  // 4, 8
    std::string_view path;      // 6, 7
    std::string_view host;      // 8, 9
};

// Decodes a payload that passed both rule checks. 0, or -EPROTO when it
// breaks them (views point into payload).
int mvui_request_decode(uint32_t command, std::span<const uint8_t> payload,
                        mvui_request_args *out);
// Writes the payload of a request. 0; -EMSGSIZE when a string does not fit
// its length field; -EINVAL for an unknown command.
int mvui_request_encode(uint32_t command, const mvui_request_args &a, mvui_writer &w);

// ---- responses ---------------------------------------------------------------

// Device information, the data of a command-2 response.
struct mvui_devinfo {
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint16_t bcd_device = 0;
    uint8_t bus = 0;
    uint8_t ports[7] = {};
    std::string_view serial;
    std::string_view product;
    std::string_view override_serial;
    std::string_view override_name;
    // Encoding: the entries to send. Decoding: a view of the entry bytes
    // (4 per entry), see entry_count / entry().
    std::span<const mvui_intf_entry> entries;
    std::span<const uint8_t> entry_bytes;
    size_t entry_count() const { return entries.empty() ? entry_bytes.size() / 4 : entries.size(); }
    mvui_intf_entry entry(size_t i) const;
};

// 0, or -EMSGSIZE when a string is over 255 bytes or there are more than
// 255 entries.
int mvui_devinfo_encode(const mvui_devinfo &d, mvui_writer &w);

struct mvui_devstate {
    uint8_t state = MVUI_DEV_UNSHARED;
    uint8_t intf = MVUI_ALL_INTERFACES;
    mvui_ipv4 addr = MVUI_NO_ADDRESS;
};
void mvui_devstate_encode(const mvui_devstate &s, mvui_writer &w);

// Callback properties, the data of a command-12 response.
struct mvui_cbc_prop {
    std::string_view host;
    uint16_t port = 0;
    std::string_view password;
};
// 0, or -EMSGSIZE when host or password is over 255 bytes.
int mvui_cbc_prop_encode(const mvui_cbc_prop &p, mvui_writer &w);

// A whole response payload (status byte first), as a front end reads it.
struct mvui_response {
    uint8_t status = 0;
    std::span<const uint8_t> data;       // after the status byte
    std::span<const uint8_t> id_bytes;   // commands 1, 11: the n ids (4 each)
    uint32_t count = 0;                  // commands 1, 11: n
    uint32_t id = 0;                     // commands 8, 9
    mvui_devinfo devinfo;                // command 2
    mvui_devstate devstate;              // command 3
    mvui_cbc_prop cbc;                   // command 12
    uint8_t connected = 0;               // command 13
    std::string_view diagnostics;        // commands 6, 7, status 1: the file's lines, why it failed
    bool file_forbidden = false;         // commands 6, 7, status 4: the file is refused to the requester's rights
};
// Checks a response to `command` against the front end's size rule and
// decodes it (data only for status 0, the text of a failed import: the
// file's diagnostic lines, '\n' after each, possibly none, and the reason
// byte of a refused import or export). 0, or -EPROTO when the rule is
// broken.
int mvui_response_decode(uint32_t command, std::span<const uint8_t> payload,
                         mvui_response *out);

// ---- notifications -----------------------------------------------------------

struct mvui_notification {
    uint32_t kind = 0;
    uint32_t id = 0;
    mvui_devstate state;   // kind 3
    uint8_t connected = 0; // kind 6
};
// Payload size of a notification kind; 0 for an unknown kind.
uint32_t mvui_notification_size(uint32_t kind);
// 0, or -EINVAL for an unknown kind.
int mvui_notification_encode(const mvui_notification &n, mvui_writer &w);
// 0; 1 for an unknown kind (to be ignored); -EPROTO when the size is not
// the one of the kind.
int mvui_notification_decode(uint32_t kind, std::span<const uint8_t> payload,
                             mvui_notification *out);
