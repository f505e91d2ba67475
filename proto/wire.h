// Records of the daemon link between the client daemon and the server daemon:
// set-up records (handshake, callback pre-handshake, password challenge and
// answer, allow/deny answer), the packets of the data phase and the discovery
// datagram.
//
// Every record is encoded and decoded field by field in its fixed byte order
// (little-endian, except the handshake's version word and the callback
// address). Decoders check lengths before they read and report malformed
// input by their return value; nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// ---- versions and option bits ----------------------------------------------

constexpr uint32_t NET_PROTOCOL_VERSION = 0x00050102;
constexpr uint32_t NET_PROTOCOL_VERSION_PREVIOUS = 0x00050101;
constexpr uint32_t NET_PRODUCT_VERSION = 0x00060200;

enum : uint32_t {
    OPT_SSL = 0x1,
    OPT_DEVICE_DESCRIPTOR = 0x2,
    OPT_CONFIG_DESCRIPTORS = 0x4,
    OPT_STRING_DESCRIPTORS = 0x8,
    OPT_DEVICE_SPEED = 0x10,
    OPT_RESERVED_20 = 0x20,
    OPT_KEEPALIVE = 0x40,
    OPT_PASSWORD = 0x80,
    OPT_INTR_CACHE = 0x100,
    OPT_DEVICE_PASSWORD = 0x200,
    OPT_PING_OPTIONS = 0x10000,
};
// Options a server grants from a client's request (before OPT_SSL and
// OPT_PASSWORD, which depend on the server's own settings).
constexpr uint32_t OPT_GRANTABLE = 0x1037E;

// ---- set-up records (no packet header) --------------------------------------

constexpr size_t NET_HANDSHAKE_SIZE = 40;
constexpr size_t NET_VERSION_TEXT_SIZE = 32;
constexpr size_t NET_PREHANDSHAKE_SIZE = 520;
constexpr size_t NET_PREHANDSHAKE_TEXT_SIZE = 512;
constexpr size_t NET_CHALLENGE_SIZE = 20;
constexpr size_t NET_CB_ALLOWED_SIZE = 8;

struct net_handshake {
    uint32_t version;
    char version_text[NET_VERSION_TEXT_SIZE]; // NUL-padded; may lack a NUL
    uint32_t options;
};

// version_text is copied NUL-padded (cut to 32 bytes).
net_handshake net_handshake_make(uint32_t version, const char *version_text, uint32_t options);
void net_handshake_encode(const net_handshake &h, uint8_t out[NET_HANDSHAKE_SIZE]);
net_handshake net_handshake_decode(const uint8_t in[NET_HANDSHAKE_SIZE]);
// The peer's version text for a log line: at most its 32 bytes, up to the
// first NUL, control and non-ASCII bytes escaped as \xHH.
std::string net_version_text_printable(const net_handshake &h);

struct net_prehandshake {
    uint32_t prot_id;
    uint8_t address[4]; // a.b.c.d, network order
    std::u16string text;
};
constexpr const char *NET_PREHANDSHAKE_TEXT =
    "Please, authorize this callback connection request in order to access my USB devices.";
// The text is cut to 255 code units (the rest of the field stays NUL).
void net_prehandshake_encode(const net_prehandshake &p, uint8_t out[NET_PREHANDSHAKE_SIZE]);
net_prehandshake net_prehandshake_decode(const uint8_t in[NET_PREHANDSHAKE_SIZE]);

enum : uint32_t { NET_CB_ALLOWED = 1, NET_CB_DENIED = 2 };
struct net_cb_allowed {
    uint32_t prot_id;
    uint32_t verdict;
};
void net_cb_allowed_encode(const net_cb_allowed &a, uint8_t out[NET_CB_ALLOWED_SIZE]);
net_cb_allowed net_cb_allowed_decode(const uint8_t in[NET_CB_ALLOWED_SIZE]);

// Five SHA-1 state words as the 20 answer bytes (each word little-endian).
void digest_to_wire(const uint32_t words[5], uint8_t out[NET_CHALLENGE_SIZE]);
// Answer to a challenge: SHA-1 of the challenge then the secret's bytes.
void net_challenge_answer(const uint8_t challenge[NET_CHALLENGE_SIZE], std::string_view secret,
                          uint8_t answer[NET_CHALLENGE_SIZE]);
// true when `answer` is right; compares all 20 bytes in constant time.
bool net_challenge_check(const uint8_t challenge[NET_CHALLENGE_SIZE], std::string_view secret,
                         const uint8_t answer[NET_CHALLENGE_SIZE]);
// Constant-time equality of two byte ranges of equal length.
bool net_equal_ct(const uint8_t *a, const uint8_t *b, size_t n);

// ---- packets of the data phase ----------------------------------------------

enum : uint32_t {
    PKT_PING = 0,
    PKT_DEVICE_CONNECT = 1,
    PKT_DEVICE_DISCONNECT = 2,
    PKT_DEVICE_INFO = 3,
    PKT_DEVICE_LIST_END = 4,
    PKT_URB = 6,
    PKT_DATA_URB = 7,
    PKT_CLOSE_GRACEFULLY = 8,
    PKT_PING_OPTIONS = 19,
    PKT_DEVICE_FEATURES = 20,
    PKT_ISO_DATA = 21,
};

constexpr size_t NET_PACKET_HEADER_SIZE = 8;
constexpr uint32_t NET_URB_MAX_DATA = 0x4000000; // 64 MiB
// Largest packet either side sends: a 64 MiB request with its header, its
// isochronous descriptors and framing (the descriptors count in the 64 MiB
// of a request's data; the margin covers read-ahead packet headers).
constexpr uint32_t NET_MAX_PACKET_SIZE = NET_URB_MAX_DATA + 0x10000;

struct net_packet_header {
    uint32_t type;
    uint32_t size;
};
void net_packet_header_encode(uint32_t type, uint32_t size, uint8_t out[NET_PACKET_HEADER_SIZE]);
net_packet_header net_packet_header_decode(const uint8_t in[NET_PACKET_HEADER_SIZE]);
// The 8-byte packets (PKT_PING, PKT_DEVICE_LIST_END, PKT_CLOSE_GRACEFULLY).
std::vector<uint8_t> net_packet_empty(uint32_t type);

// PKT_PING_OPTIONS (16 bytes).
constexpr size_t NET_PING_OPTIONS_SIZE = 16;
void net_ping_options_encode(uint32_t interval, uint32_t timeout, uint8_t out[NET_PING_OPTIONS_SIZE]);
// false when the packet is shorter than 16 bytes.
bool net_ping_options_decode(std::span<const uint8_t> pkt, uint32_t *interval, uint32_t *timeout);

// PKT_DEVICE_CONNECT request (32 bytes) and reply header (16 bytes + blob).
constexpr size_t NET_CONNECT_REQUEST_SIZE = 32;
constexpr size_t NET_CONNECT_REPLY_SIZE = 16;
enum : uint32_t {
    CONNECT_OK = 0,
    CONNECT_NOT_FOUND = 1,
    CONNECT_ALREADY_OWNER = 2,
    CONNECT_AUTH_FAILED = 4,
    CONNECT_UNAVAILABLE = 5,
    CONNECT_GONE = 6,
    CONNECT_BUSY = 7,
    // The answer was not judged: a newer connect request of the same
    // connection for the same device took its place.
    CONNECT_REPLACED = 8,
    // The answer was not judged: too many answers of the connection wait
    // for their turn already.
    CONNECT_ANSWERS_WAITING = 9,
};
struct net_connect_request {
    uint32_t device_id;
    uint8_t answer[NET_CHALLENGE_SIZE];
};
void net_connect_request_encode(const net_connect_request &r, uint8_t out[NET_CONNECT_REQUEST_SIZE]);
// false when the packet is shorter than 32 bytes.
bool net_connect_request_decode(std::span<const uint8_t> pkt, net_connect_request *r);
// Header of a reply whose blob has blob_length bytes.
void net_connect_reply_encode(uint32_t device_id, uint32_t status, size_t blob_length,
                              uint8_t out[NET_CONNECT_REPLY_SIZE]);
// false when shorter than 16 bytes; *blob is the rest of the packet.
bool net_connect_reply_decode(std::span<const uint8_t> pkt, uint32_t *device_id, uint32_t *status,
                              std::span<const uint8_t> *blob);

// PKT_DEVICE_DISCONNECT (12 bytes).
constexpr size_t NET_DISCONNECT_SIZE = 12;
void net_disconnect_encode(uint32_t device_id, uint8_t out[NET_DISCONNECT_SIZE]);
bool net_disconnect_decode(std::span<const uint8_t> pkt, uint32_t *device_id);

// ---- device information (PKT_DEVICE_INFO) -----------------------------------

enum : uint32_t {
    NET_DEVICE_FLAG_TAKEAWAY = 0x1,
    NET_DEVICE_FLAG_PASSWORD = 0x2,
};
enum : uint8_t { NET_SUBSET_WHOLE = 0, NET_SUBSET_INTERFACES = 2 };
constexpr uint32_t NET_HOLDER_NONE = 0xFFFFFFFF;
constexpr size_t NET_DEVICE_INFO_FIXED = 65;

struct net_class_triple {
    uint8_t cls, subclass, protocol;
    bool operator==(const net_class_triple &) const = default;
};

struct net_device_info {
    uint32_t shared = 0;
    uint32_t device_id = 0;
    uint16_t vid = 0, pid = 0, rev = 0;
    uint8_t location[8] = {};
    uint32_t holder = NET_HOLDER_NONE;
    uint32_t flags = 0;
    uint8_t subset = NET_SUBSET_WHOLE;
    uint8_t nonce[NET_CHALLENGE_SIZE] = {};
    std::vector<net_class_triple> classes; // at most 255
    std::string serial;                    // without NUL
    std::string name;
    uint32_t interface_mask = 0; // sent when subset is NET_SUBSET_INTERFACES
};

// Size of the encoded packet: 67 + 3n + serial + name, plus 4 with a mask.
size_t net_device_info_size(const net_device_info &d);
// The whole packet, header included. Empty when there are more than 255
// triples or a string holds a NUL.
std::vector<uint8_t> net_device_info_encode(const net_device_info &d);
enum {
    NET_DECODE_OK = 0,
    NET_DECODE_SHORT = -1,     // fewer bytes than the record needs
    NET_DECODE_MALFORMED = -2, // a field contradicts the record
};
// The whole packet, header included.
int net_device_info_decode(std::span<const uint8_t> pkt, net_device_info *d);

// The 8-byte location: bus, then the port path zero-filled.
void dev_location_code(uint8_t bus, const uint8_t *ports, unsigned port_count, uint8_t out[8]);

// ---- device features (PKT_DEVICE_FEATURES) ----------------------------------

enum : uint32_t {
    FEATURE_ISO_CACHE = 1,
    FEATURE_INTR_CACHE_OFF = 3,
};
constexpr size_t NET_FEATURES_HEADER_SIZE = 12;

struct net_features {
    uint32_t iso_cache = 0;      // 1: ISO read-ahead on
    uint32_t iso_cache_time = 0; // ms
    uint32_t intr_cache_off = 0; // 1: no interrupt read-ahead
    unsigned accepted = 0;       // entries accepted (and echoed)
};

enum {
    NET_FEATURES_OK = 0,
    NET_FEATURES_WRONG_SIZE = 1,       // "wrong feature size"
    NET_FEATURES_WRONG_ISO_SIZE = 2,   // "wrong ISO cache feature size"
    NET_FEATURES_WRONG_INTR_SIZE = 3,  // "wrong intr cache feature size"
    NET_FEATURES_SHORT = 4,            // packet shorter than 12 bytes
};
// Walks the entries of a features packet (header included). On
// NET_FEATURES_OK, *out holds the features and *echo the echo packet (header,
// device id, accepted entries with the ISO cache's reserved word zeroed);
// otherwise *out is all off and *echo empty.
int net_features_parse(std::span<const uint8_t> pkt, net_features *out, std::vector<uint8_t> *echo);
// A features packet for device_id with the given features (client side).
std::vector<uint8_t> net_features_encode(uint32_t device_id, const net_features &f);

// ---- URBs -------------------------------------------------------------------

enum : uint16_t {
    URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007,
    URB_FUNCTION_CONTROL_TRANSFER = 0x0008,
    URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009,
    URB_FUNCTION_ISOCH_TRANSFER = 0x000A,
    URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B,
    URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F,
    URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012,
    URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013,
    URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014,
    URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015,
    URB_FUNCTION_VENDOR_DEVICE = 0x0017,
    URB_FUNCTION_VENDOR_INTERFACE = 0x0018,
    URB_FUNCTION_VENDOR_ENDPOINT = 0x0019,
    URB_FUNCTION_CLASS_DEVICE = 0x001A,
    URB_FUNCTION_CLASS_INTERFACE = 0x001B,
    URB_FUNCTION_CLASS_ENDPOINT = 0x001C,
    URB_FUNCTION_CLASS_OTHER = 0x001F,
    URB_FUNCTION_VENDOR_OTHER = 0x0020,
    URB_FUNCTION_GET_STATUS_FROM_OTHER = 0x0021,
    URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024,
    URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028,
    URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR = 0x002A,
    URB_FUNCTION_MV_SELECT_CONFIGURATION = 0x0100,
    URB_FUNCTION_MV_SELECT_INTERFACE = 0x0101,
    URB_FUNCTION_MV_RESET_PIPE = 0x0102,
    URB_FUNCTION_MV_RESET_PORT = 0x0103,
    URB_FUNCTION_MV_CANCEL_URB = 0x0104,
};

enum : uint32_t {
    USBD_STATUS_SUCCESS = 0x00000000,
    USBD_STATUS_CRC = 0xC0000001,
    USBD_STATUS_STALL_PID = 0xC0000004,
    USBD_STATUS_ERROR_BUSY = 0x80000400,
    USBD_STATUS_ERROR_SHORT_TRANSFER = 0x80000900,
    USBD_STATUS_NOT_SUPPORTED = 0xC0000E00,
    USBD_STATUS_INSUFFICIENT_RESOURCES = 0xC0001000,
    USBD_STATUS_BUFFER_TOO_SMALL = 0xC0003000,
    USBD_STATUS_TIMEOUT = 0xC0006000,
    USBD_STATUS_DEVICE_GONE = 0xC0007000,
    USBD_STATUS_CANCELED = 0xC0010000,
};

enum : uint32_t {
    USBD_TRANSFER_DIRECTION_IN = 0x1,
    USBD_SHORT_TRANSFER_OK = 0x2,
    USBD_START_ISO_TRANSFER_ASAP = 0x4,
    USBD_DEFAULT_PIPE_TRANSFER = 0x8,
};

// The 38-byte URB record. The scalar fields are in host order; the setup
// bytes (and the isochronous descriptors that follow the record) keep their
// wire (little-endian) layout, read with rt::get_le* where needed.
struct net_urb_header {
    uint32_t device_id;
    uint32_t seq;
    uint16_t function;
    uint32_t status;
    uint32_t status_copy;
    uint32_t transfer_flags;
    uint32_t pipe;            // (bmAttributes & 3) << 8 | bEndpointAddress
    uint32_t transfer_length;
    uint8_t setup[8];
};
constexpr unsigned NET_URB_HEADER_SIZE = 38;
constexpr size_t NET_URB_PACKET_MIN = NET_PACKET_HEADER_SIZE + NET_URB_HEADER_SIZE; // 46
constexpr size_t NET_ISO_DESC_SIZE = 8;

void net_urb_to_wire(const net_urb_header &h, uint8_t out[NET_URB_HEADER_SIZE]);
void net_urb_from_wire(const uint8_t in[NET_URB_HEADER_SIZE], net_urb_header *h);
// The record without its device_id (34 bytes), as PKT_DATA_URB carries it.
void net_urb_body_to_wire(const net_urb_header &h, uint8_t out[NET_URB_HEADER_SIZE - 4]);
// The record after its device_id (34 bytes), as PKT_URB completions reach
// the client's request path; device_id is left as it was.
void net_urb_body_from_wire(const uint8_t in[NET_URB_HEADER_SIZE - 4], net_urb_header *h);
// Packet count of an isochronous record (second setup word).
uint32_t net_urb_iso_packets(const net_urb_header &h);

enum {
    NET_URB_OK = 0,
    NET_URB_SHORT = 1,   // shorter than 46 bytes: ignored
    NET_URB_BAD_ISO = 2, // isochronous descriptors do not fit: refused
};
// Checks and decodes a PKT_URB packet (header included); *payload is
// everything after the record (descriptors and data).
int net_urb_packet_decode(std::span<const uint8_t> pkt, net_urb_header *h,
                          std::span<const uint8_t> *payload);
// Packet header and record of a PKT_URB carrying payload_length bytes after
// the record.
void net_urb_packet_header_encode(const net_urb_header &h, size_t payload_length,
                                  uint8_t out[NET_URB_PACKET_MIN]);
// The 46-byte refusal of a request: its addressing fields, status and
// status_copy INSUFFICIENT_RESOURCES, transfer_length 0, nothing after it.
void net_urb_refusal_encode(const net_urb_header &request, uint8_t out[NET_URB_PACKET_MIN]);

// PKT_DATA_URB: header (50 bytes) of an interrupt read-ahead completion.
constexpr size_t NET_DATA_URB_HEADER_SIZE = 50;
void net_data_urb_header_encode(const net_urb_header &h, size_t data_length,
                                uint8_t out[NET_DATA_URB_HEADER_SIZE]);
bool net_data_urb_decode(std::span<const uint8_t> pkt, net_urb_header *h,
                         std::span<const uint8_t> *data);

// PKT_ISO_DATA: fixed header (28 bytes), then per packet 12 bytes and data.
constexpr size_t NET_ISO_DATA_HEADER_SIZE = 28;
constexpr size_t NET_ISO_DATA_PACKET_SIZE = 12;
void net_iso_data_header_encode(uint32_t device_id, uint32_t pipe, uint32_t packets,
                                size_t total_size, uint8_t out[NET_ISO_DATA_HEADER_SIZE]);
void net_iso_data_packet_encode(uint32_t actual_length, uint32_t status,
                                uint8_t out[NET_ISO_DATA_PACKET_SIZE]);
struct net_iso_packet {
    uint32_t actual_length;
    uint32_t status;
    std::span<const uint8_t> data;
};
// Decodes a whole PKT_ISO_DATA; false when a count or length runs past the
// packet.
bool net_iso_data_decode(std::span<const uint8_t> pkt, uint32_t *device_id, uint32_t *pipe,
                         std::vector<net_iso_packet> *packets);

// ---- discovery datagram ------------------------------------------------------

constexpr size_t DISCOVERY_MESSAGE_SIZE = 16;
struct discovery_message {
    uint32_t port;
    uint32_t product_version;
    uint32_t protocol_version;
    uint32_t flags; // bit 0: a server password is required
};
void discovery_message_encode(const discovery_message &m, uint8_t out[DISCOVERY_MESSAGE_SIZE]);
// false for datagrams shorter than 16 bytes (longer ones: the first 16).
bool discovery_message_decode(std::span<const uint8_t> datagram, discovery_message *m);
