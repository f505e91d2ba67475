// Encoders and decoders of the daemon link's records.
#include "proto/wire.h"

#include <algorithm>
#include <cstring>

#include "runtime/byteorder.h"
#include "runtime/sha1.h"

using rt::get_be32;
using rt::get_le16;
using rt::get_le32;
using rt::put_be32;
using rt::put_le16;
using rt::put_le32;

// ---- set-up records ------------------------------------------------------------

net_handshake net_handshake_make(uint32_t version, const char *version_text, uint32_t options)
{
    // Value-initialisation zeroes version_text, so a shorter text ends up NUL-padded. A null text
    // leaves all 32 bytes zero, and a text of 32 or more bytes is copied without any NUL.
    net_handshake h{};
    h.version = version;
    if (version_text)
        std::memcpy(h.version_text, version_text,
                    std::min(std::strlen(version_text), sizeof h.version_text));
    h.options = options;
    return h;
}

void net_handshake_encode(const net_handshake &h, uint8_t out[NET_HANDSHAKE_SIZE])
{
    // Layout: version big-endian at 0, text at 4..35, options little-endian at 36, 40 bytes in
    // all.
    put_be32(out, h.version);
    std::memcpy(out + 4, h.version_text, NET_VERSION_TEXT_SIZE);
    put_le32(out + 36, h.options);
}

net_handshake net_handshake_decode(const uint8_t in[NET_HANDSHAKE_SIZE])
{
    net_handshake h{};
    h.version = get_be32(in);
    std::memcpy(h.version_text, in + 4, NET_VERSION_TEXT_SIZE);
    h.options = get_le32(in + 36);
    return h;
}

std::string net_version_text_printable(const net_handshake &h)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    // The loop stops at 32 bytes because the field may lack a NUL.
    for (size_t i = 0; i < NET_VERSION_TEXT_SIZE && h.version_text[i]; i++) {
        const auto c = uint8_t(h.version_text[i]);
        // A backslash is escaped too, so an escape in the output always stands for a raw byte.
        // Example: byte 0x1B becomes "\x1b", and a literal backslash becomes "\x5c".
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            s += "\\x";
            s += hex[c >> 4];
            s += hex[c & 15];
        } else {
            s += char(c);
        }
    }
    return s;
}

void net_prehandshake_encode(const net_prehandshake &p, uint8_t out[NET_PREHANDSHAKE_SIZE])
{
    // Zeroing first leaves every unused code unit NUL.
    std::memset(out, 0, NET_PREHANDSHAKE_SIZE);
    put_le32(out, p.prot_id);
    std::memcpy(out + 4, p.address, 4);
    // 512 / 2 - 1 = 255 units, so at least the last of the 256 slots stays zero as a terminator.
    // Each unit is written little-endian from offset 8; the address bytes at 4..7 are copied as
    // they are.
    const size_t n = std::min(p.text.size(), NET_PREHANDSHAKE_TEXT_SIZE / 2 - 1);
    for (size_t i = 0; i < n; i++)
        put_le16(out + 8 + 2 * i, uint16_t(p.text[i]));
}

net_prehandshake net_prehandshake_decode(const uint8_t in[NET_PREHANDSHAKE_SIZE])
{
    net_prehandshake p{};
    p.prot_id = get_le32(in);
    std::memcpy(p.address, in + 4, 4);
    // Reads at most 256 units and stops at the first zero unit. If no unit is zero, all 256 are
    // taken.
    for (size_t i = 0; i < NET_PREHANDSHAKE_TEXT_SIZE / 2; i++) {
        const uint16_t c = get_le16(in + 8 + 2 * i);
        if (!c)
            break;
        p.text += char16_t(c);
    }
    return p;
}

void net_cb_allowed_encode(const net_cb_allowed &a, uint8_t out[NET_CB_ALLOWED_SIZE])
{
    // Two little-endian words: prot_id at 0, verdict at 4.
    put_le32(out, a.prot_id);
    put_le32(out + 4, a.verdict);
}

net_cb_allowed net_cb_allowed_decode(const uint8_t in[NET_CB_ALLOWED_SIZE])
{
    return {get_le32(in), get_le32(in + 4)};
}

void digest_to_wire(const uint32_t words[5], uint8_t out[NET_CHALLENGE_SIZE])
{
    // Word i lands at bytes 4i..4i+3, low byte first.
    for (int i = 0; i < 5; i++)
        put_le32(out + 4 * i, words[i]);
}

void net_challenge_answer(const uint8_t challenge[NET_CHALLENGE_SIZE], std::string_view secret,
                          uint8_t answer[NET_CHALLENGE_SIZE])
{
    // The hash covers the 20 challenge bytes first, then the secret. The five final words become
    // the answer through digest_to_wire.
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_process(&ctx, challenge, NET_CHALLENGE_SIZE);
    sha1_process(&ctx, secret.data(), secret.size());
    uint32_t words[5];
    sha1_final(&ctx, words);
    digest_to_wire(words, answer);
}

bool net_equal_ct(const uint8_t *a, const uint8_t *b, size_t n)
{
    // diff ORs the XOR of every byte pair, so it is nonzero exactly when some byte differs. The
    // loop always runs all n bytes with no early exit, and volatile keeps the accumulator from
    // being optimised away. n = 0 returns true.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < n; i++)
        diff = diff | uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

bool net_challenge_check(const uint8_t challenge[NET_CHALLENGE_SIZE], std::string_view secret,
                         const uint8_t answer[NET_CHALLENGE_SIZE])
{
    // The expected answer is recomputed from the same challenge and secret, then compared in full.
    uint8_t expected[NET_CHALLENGE_SIZE];
    net_challenge_answer(challenge, secret, expected);
    return net_equal_ct(expected, answer, NET_CHALLENGE_SIZE);
}

// ---- packets -------------------------------------------------------------------

void net_packet_header_encode(uint32_t type, uint32_t size, uint8_t out[NET_PACKET_HEADER_SIZE])
{
    put_le32(out, type);
    put_le32(out + 4, size);
}

net_packet_header net_packet_header_decode(const uint8_t in[NET_PACKET_HEADER_SIZE])
{
    return {get_le32(in), get_le32(in + 4)};
}

std::vector<uint8_t> net_packet_empty(uint32_t type)
{
    // A header-only packet whose size field is its own 8 bytes.
    std::vector<uint8_t> p(NET_PACKET_HEADER_SIZE);
    net_packet_header_encode(type, NET_PACKET_HEADER_SIZE, p.data());
    return p;
}

void net_ping_options_encode(uint32_t interval, uint32_t timeout, uint8_t out[NET_PING_OPTIONS_SIZE])
{
    // 16 bytes: header, interval at 8, timeout at 12.
    net_packet_header_encode(PKT_PING_OPTIONS, NET_PING_OPTIONS_SIZE, out);
    put_le32(out + 8, interval);
    put_le32(out + 12, timeout);
}

bool net_ping_options_decode(std::span<const uint8_t> pkt, uint32_t *interval, uint32_t *timeout)
{
    // Only the minimum length is checked; the type and size fields are not, and extra bytes are
    // ignored.
    if (pkt.size() < NET_PING_OPTIONS_SIZE)
        return false;
    *interval = get_le32(pkt.data() + 8);
    *timeout = get_le32(pkt.data() + 12);
    return true;
}

void net_connect_request_encode(const net_connect_request &r, uint8_t out[NET_CONNECT_REQUEST_SIZE])
{
    // 32 bytes: header, device_id at 8, 20 answer bytes at 12.
    net_packet_header_encode(PKT_DEVICE_CONNECT, NET_CONNECT_REQUEST_SIZE, out);
    put_le32(out + 8, r.device_id);
    std::memcpy(out + 12, r.answer, NET_CHALLENGE_SIZE);
}

bool net_connect_request_decode(std::span<const uint8_t> pkt, net_connect_request *r)
{
    if (pkt.size() < NET_CONNECT_REQUEST_SIZE)
        return false;
    r->device_id = get_le32(pkt.data() + 8);
    std::memcpy(r->answer, pkt.data() + 12, NET_CHALLENGE_SIZE);
    return true;
}

void net_connect_reply_encode(uint32_t device_id, uint32_t status, size_t blob_length,
                              uint8_t out[NET_CONNECT_REPLY_SIZE])
{
    // The size field counts the blob that the caller sends after these 16 bytes. Example: a
    // 40-byte blob gives size 56.
    net_packet_header_encode(PKT_DEVICE_CONNECT, uint32_t(NET_CONNECT_REPLY_SIZE + blob_length), out);
    put_le32(out + 8, device_id);
    put_le32(out + 12, status);
}

bool net_connect_reply_decode(std::span<const uint8_t> pkt, uint32_t *device_id, uint32_t *status,
                              std::span<const uint8_t> *blob)
{
    if (pkt.size() < NET_CONNECT_REPLY_SIZE)
        return false;
    *device_id = get_le32(pkt.data() + 8);
    *status = get_le32(pkt.data() + 12);
    *blob = pkt.subspan(NET_CONNECT_REPLY_SIZE);
    return true;
}

void net_disconnect_encode(uint32_t device_id, uint8_t out[NET_DISCONNECT_SIZE])
{
    // 12 bytes: header, then device_id at 8.
    net_packet_header_encode(PKT_DEVICE_DISCONNECT, NET_DISCONNECT_SIZE, out);
    put_le32(out + 8, device_id);
}

bool net_disconnect_decode(std::span<const uint8_t> pkt, uint32_t *device_id)
{
    if (pkt.size() < NET_DISCONNECT_SIZE)
        return false;
    *device_id = get_le32(pkt.data() + 8);
    return true;
}

// ---- device information ------------------------------------------------------------

size_t net_device_info_size(const net_device_info &d)
{
    // Example: 2 triples, serial "AB", name "Cam", subset interfaces: 65 + 6 + 3 + 4 + 4 = 82.
    return NET_DEVICE_INFO_FIXED + 3 * d.classes.size() + d.serial.size() + 1 + d.name.size() + 1 +
           (d.subset == NET_SUBSET_INTERFACES ? 4 : 0);
}

std::vector<uint8_t> net_device_info_encode(const net_device_info &d)
{
    // The count byte holds at most 255 triples. A NUL inside a string would end it early when
    // take_string reads it back.
    if (d.classes.size() > 255 || d.serial.find('\0') != std::string::npos ||
        d.name.find('\0') != std::string::npos)
        return {};
    std::vector<uint8_t> p(net_device_info_size(d));
    uint8_t *o = p.data();
    // Fixed part: header, shared 8, device_id 12, vid 16, pid 18, rev 20, location 22..29, holder
    // 30, flags 34, subset 38, count 44, nonce 45..64. The fill at 39..43 is written as constants
    // and skipped by the decoder.
    net_packet_header_encode(PKT_DEVICE_INFO, uint32_t(p.size()), o);
    put_le32(o + 8, d.shared);
    put_le32(o + 12, d.device_id);
    put_le16(o + 16, d.vid);
    put_le16(o + 18, d.pid);
    put_le16(o + 20, d.rev);
    std::memcpy(o + 22, d.location, 8);
    put_le32(o + 30, d.holder);
    put_le32(o + 34, d.flags);
    o[38] = d.subset;
    put_le32(o + 39, 0xFFFFFFFF);
    o[43] = 255;
    o[44] = uint8_t(d.classes.size());
    std::memcpy(o + 45, d.nonce, NET_CHALLENGE_SIZE);
    // The variable part follows: triples, then serial, then name, each string NUL-terminated.
    size_t at = NET_DEVICE_INFO_FIXED;
    for (const auto &c : d.classes) {
        o[at++] = c.cls;
        o[at++] = c.subclass;
        o[at++] = c.protocol;
    }
    std::memcpy(o + at, d.serial.data(), d.serial.size());
    at += d.serial.size();
    o[at++] = 0;
    std::memcpy(o + at, d.name.data(), d.name.size());
    at += d.name.size();
    o[at++] = 0;
    // The mask is present only for NET_SUBSET_INTERFACES, matching net_device_info_size.
    if (d.subset == NET_SUBSET_INTERFACES) {
        put_le32(o + at, d.interface_mask);
        at += 4;
    }
    return p;
}

namespace {

// A NUL-terminated string at `at` within [0, end); false when no NUL.
bool take_string(std::span<const uint8_t> pkt, size_t *at, std::string *out)
{
    const uint8_t *start = pkt.data() + *at;
    // The search covers only the bytes left in pkt. When *at equals pkt.size() the length is zero
    // and no NUL is found, so this returns false.
    const void *nul = std::memchr(start, 0, pkt.size() - *at);
    if (!nul)
        return false;
    const size_t n = size_t(static_cast<const uint8_t *>(nul) - start);
    out->assign(reinterpret_cast<const char *>(start), n);
    *at += n + 1;
    return true;
}

} // namespace

int net_device_info_decode(std::span<const uint8_t> pkt, net_device_info *d)
{
    if (pkt.size() < NET_DEVICE_INFO_FIXED)
        return NET_DECODE_SHORT;
    const uint8_t *in = pkt.data();
    const uint32_t size = get_le32(in + 4);
    // The size field must cover the fixed part and not exceed what was received.
    if (get_le32(in) != PKT_DEVICE_INFO || size < NET_DEVICE_INFO_FIXED || size > pkt.size())
        return NET_DECODE_MALFORMED;
    // Trimming to the declared size keeps the string searches out of any bytes that follow this
    // packet. in still points at the same start.
    pkt = pkt.first(size);
    d->shared = get_le32(in + 8);
    d->device_id = get_le32(in + 12);
    d->vid = get_le16(in + 16);
    d->pid = get_le16(in + 18);
    d->rev = get_le16(in + 20);
    std::memcpy(d->location, in + 22, 8);
    d->holder = get_le32(in + 30);
    d->flags = get_le32(in + 34);
    d->subset = in[38];
    const unsigned n = in[44];
    std::memcpy(d->nonce, in + 45, NET_CHALLENGE_SIZE);
    size_t at = NET_DEVICE_INFO_FIXED;
    // All n triples must fit before any is read.
    if (uint64_t(at) + 3ull * n > pkt.size())
        return NET_DECODE_SHORT;
    // Fields are stored as they are read, so a NET_DECODE_SHORT return can leave d partly updated.
    d->classes.clear();
    for (unsigned i = 0; i < n; i++, at += 3)
        d->classes.push_back({in[at], in[at + 1], in[at + 2]});
    if (!take_string(pkt, &at, &d->serial) || !take_string(pkt, &at, &d->name))
        return NET_DECODE_SHORT;
    // The mask stays 0 unless the subset is NET_SUBSET_INTERFACES.
    d->interface_mask = 0;
    if (d->subset == NET_SUBSET_INTERFACES) {
        if (pkt.size() - at < 4)
            return NET_DECODE_SHORT;
        d->interface_mask = get_le32(in + at);
    }
    return NET_DECODE_OK;
}

void dev_location_code(uint8_t bus, const uint8_t *ports, unsigned port_count, uint8_t out[8])
{
    // Unused port bytes stay zero, and ports past the seventh are dropped. Example: bus 2, ports
    // {1, 4} gives 02 01 04 00 00 00 00 00.
    std::memset(out, 0, 8);
    out[0] = bus;
    for (unsigned i = 0; i < port_count && i < 7; i++)
        out[1 + i] = ports[i];
}

// ---- device features -------------------------------------------------------------------

int net_features_parse(std::span<const uint8_t> pkt, net_features *out, std::vector<uint8_t> *echo)
{
    *out = net_features{};
    // Both outputs are reset first, so every failure path leaves *out all off and *echo empty.
    echo->clear();
    if (pkt.size() < NET_FEATURES_HEADER_SIZE)
        return NET_FEATURES_SHORT;
    const uint8_t *in = pkt.data();
    const size_t end = pkt.size();
    net_features f;
    // The echo starts as a copy of the 12-byte header, keeping the device id at 8. Type and size
    // are rewritten at the end, once the length is known.
    std::vector<uint8_t> e(in, in + NET_FEATURES_HEADER_SIZE);
    int rc = NET_FEATURES_OK;
    // Each entry starts with its type and a size that includes those 8 bytes. size >= 8 guarantees
    // progress, and size <= end - at keeps the walk inside the packet.
    for (size_t at = NET_FEATURES_HEADER_SIZE; at < end;) {
        if (end - at < 8) {
            rc = NET_FEATURES_WRONG_SIZE;
            break;
        }
        const uint32_t type = get_le32(in + at);
        const uint32_t size = get_le32(in + at + 4);
        if (size < 8 || size > end - at) {
            rc = NET_FEATURES_WRONG_SIZE;
            break;
        }
        if (type == FEATURE_ISO_CACHE) {
            // An ISO cache entry needs its time at 8 and a word at 12. The whole entry is echoed,
            // including any extra bytes, with the word at 12 zeroed in the copy.
            if (size < 16) {
                rc = NET_FEATURES_WRONG_ISO_SIZE;
                break;
            }
            // A repeated entry is accepted and echoed again, and its time replaces the earlier
            // one.
            f.iso_cache = 1;
            f.iso_cache_time = get_le32(in + at + 8);
            const size_t o = e.size();
            e.insert(e.end(), in + at, in + at + size);
            put_le32(e.data() + o + 12, 0);
            f.accepted++;
        } else if (type == FEATURE_INTR_CACHE_OFF) {
            // size >= 8 holds already.
            f.intr_cache_off = 1;
            e.insert(e.end(), in + at, in + at + size);
            f.accepted++;
        }
        // Entries of other types are skipped: they are neither echoed nor counted.
        at += size;
    }
    // Any error drops both f and the partial echo.
    if (rc != NET_FEATURES_OK)
        return rc;
    put_le32(e.data(), PKT_DEVICE_FEATURES);
    // Example: header 12 + ISO entry 16 + interrupt entry 8 gives size 36.
    put_le32(e.data() + 4, uint32_t(e.size()));
    *out = f;
    *echo = std::move(e);
    return NET_FEATURES_OK;
}

std::vector<uint8_t> net_features_encode(uint32_t device_id, const net_features &f)
{
    // Entries follow the 12-byte header, ISO cache first. The header's type and size are written
    // last, from the final length.
    std::vector<uint8_t> p(NET_FEATURES_HEADER_SIZE);
    put_le32(p.data() + 8, device_id);
    if (f.iso_cache) {
        uint8_t e[16];
        put_le32(e, FEATURE_ISO_CACHE);
        put_le32(e + 4, 16);
        put_le32(e + 8, f.iso_cache_time);
        put_le32(e + 12, 0);
        p.insert(p.end(), e, e + 16);
    }
    if (f.intr_cache_off) {
        uint8_t e[8];
        put_le32(e, FEATURE_INTR_CACHE_OFF);
        put_le32(e + 4, 8);
        p.insert(p.end(), e, e + 8);
    }
    net_packet_header_encode(PKT_DEVICE_FEATURES, uint32_t(p.size()), p.data());
    return p;
}

// ---- URBs ------------------------------------------------------------------------------

void net_urb_body_to_wire(const net_urb_header &h, uint8_t out[NET_URB_HEADER_SIZE - 4])
{
    // Packed offsets: seq 0, function 4 (16-bit), status 6, status_copy 10, flags 14, pipe 18,
    // transfer_length 22, setup 26..33, 34 bytes in all.
    put_le32(out, h.seq);
    put_le16(out + 4, h.function);
    put_le32(out + 6, h.status);
    put_le32(out + 10, h.status_copy);
    put_le32(out + 14, h.transfer_flags);
    put_le32(out + 18, h.pipe);
    put_le32(out + 22, h.transfer_length);
    std::memcpy(out + 26, h.setup, 8);
}

void net_urb_to_wire(const net_urb_header &h, uint8_t out[NET_URB_HEADER_SIZE])
{
    // The full 38-byte record is device_id at 0 followed by the body at 4.
    put_le32(out, h.device_id);
    net_urb_body_to_wire(h, out + 4);
}

namespace {

void urb_body_from_wire(const uint8_t *in, net_urb_header *h)
{
    h->seq = get_le32(in);
    h->function = get_le16(in + 4);
    h->status = get_le32(in + 6);
    h->status_copy = get_le32(in + 10);
    h->transfer_flags = get_le32(in + 14);
    h->pipe = get_le32(in + 18);
    h->transfer_length = get_le32(in + 22);
    std::memcpy(h->setup, in + 26, 8);
}

} // namespace

void net_urb_from_wire(const uint8_t in[NET_URB_HEADER_SIZE], net_urb_header *h)
{
    h->device_id = get_le32(in);
    urb_body_from_wire(in + 4, h);
}

void net_urb_body_from_wire(const uint8_t in[NET_URB_HEADER_SIZE - 4], net_urb_header *h)
{
    urb_body_from_wire(in, h);
}

uint32_t net_urb_iso_packets(const net_urb_header &h)
{
    // Bytes 4..7 of setup, read little-endian.
    return get_le32(h.setup + 4);
}

int net_urb_packet_decode(std::span<const uint8_t> pkt, net_urb_header *h,
                          std::span<const uint8_t> *payload)
{
    if (pkt.size() < NET_URB_PACKET_MIN)
        return NET_URB_SHORT;
    // The record starts right after the 8-byte packet header. The header's own size field is not
    // checked here.
    net_urb_from_wire(pkt.data() + NET_PACKET_HEADER_SIZE, h);
    *payload = pkt.subspan(NET_URB_PACKET_MIN);
    if (h->function == URB_FUNCTION_ISOCH_TRANSFER) {
        // The count times 8 is computed in 64 bits so it cannot wrap. Example: 3 packets need 24
        // bytes, so a 20-byte payload gives NET_URB_BAD_ISO.
        const uint64_t descs = uint64_t(net_urb_iso_packets(*h)) * NET_ISO_DESC_SIZE;
        if (descs > payload->size() || descs > h->transfer_length)
            return NET_URB_BAD_ISO;
    }
    return NET_URB_OK;
}

void net_urb_packet_header_encode(const net_urb_header &h, size_t payload_length,
                                  uint8_t out[NET_URB_PACKET_MIN])
{
    net_packet_header_encode(PKT_URB, uint32_t(NET_URB_PACKET_MIN + payload_length), out);
    net_urb_to_wire(h, out + NET_PACKET_HEADER_SIZE);
}

void net_urb_refusal_encode(const net_urb_header &request, uint8_t out[NET_URB_PACKET_MIN])
{
    // The copy keeps device_id, seq, function, flags, pipe and setup. With transfer_length 0 and
    // no payload, the size field is 46.
    net_urb_header r = request;
    r.status = r.status_copy = USBD_STATUS_INSUFFICIENT_RESOURCES;
    r.transfer_length = 0;
    net_urb_packet_header_encode(r, 0, out);
}

void net_data_urb_header_encode(const net_urb_header &h, size_t data_length,
                                uint8_t out[NET_DATA_URB_HEADER_SIZE])
{
    // Layout: header, device_id at 8, pipe at 12, body at 16..49. The pipe also appears inside the
    // body, at 34.
    net_packet_header_encode(PKT_DATA_URB, uint32_t(NET_DATA_URB_HEADER_SIZE + data_length), out);
    put_le32(out + 8, h.device_id);
    put_le32(out + 12, h.pipe);
    net_urb_body_to_wire(h, out + 16);
}

bool net_data_urb_decode(std::span<const uint8_t> pkt, net_urb_header *h,
                         std::span<const uint8_t> *data)
{
    if (pkt.size() < NET_DATA_URB_HEADER_SIZE)
        return false;
    // The pipe comes from the body. The word at 12 is not read.
    urb_body_from_wire(pkt.data() + 16, h);
    h->device_id = get_le32(pkt.data() + 8);
    *data = pkt.subspan(NET_DATA_URB_HEADER_SIZE);
    return true;
}

void net_iso_data_header_encode(uint32_t device_id, uint32_t pipe, uint32_t packets,
                                size_t total_size, uint8_t out[NET_ISO_DATA_HEADER_SIZE])
{
    // total_size is the whole packet as the caller computes it. Layout: device_id 8, zero 12, pipe
    // 16, packet count 20, zero 24.
    net_packet_header_encode(PKT_ISO_DATA, uint32_t(total_size), out);
    put_le32(out + 8, device_id);
    put_le32(out + 12, 0);
    put_le32(out + 16, pipe);
    put_le32(out + 20, packets);
    put_le32(out + 24, 0);
}

void net_iso_data_packet_encode(uint32_t actual_length, uint32_t status,
                                uint8_t out[NET_ISO_DATA_PACKET_SIZE])
{
    // Each 12-byte descriptor is a zero word, actual_length, then status. The descriptor's data
    // follows it directly.
    put_le32(out, 0);
    put_le32(out + 4, actual_length);
    put_le32(out + 8, status);
}

bool net_iso_data_decode(std::span<const uint8_t> pkt, uint32_t *device_id, uint32_t *pipe,
                         std::vector<net_iso_packet> *packets)
{
    if (pkt.size() < NET_ISO_DATA_HEADER_SIZE)
        return false;
    const uint8_t *in = pkt.data();
    *device_id = get_le32(in + 8);
    *pipe = get_le32(in + 16);
    const uint32_t n = get_le32(in + 20);
    packets->clear();
    size_t at = NET_ISO_DATA_HEADER_SIZE;
    // The total descriptor bytes must fit before reserve, so a huge count cannot force a huge
    // allocation. Example: 2 packets with 3 and 0 data bytes need 28 + 12 + 3 + 12 = 55 bytes.
    if (uint64_t(n) * NET_ISO_DATA_PACKET_SIZE > pkt.size() - at)
        return false;
    packets->reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        if (pkt.size() - at < NET_ISO_DATA_PACKET_SIZE)
            return false;
        const uint32_t len = get_le32(in + at + 4);
        const uint32_t st = get_le32(in + at + 8);
        at += NET_ISO_DATA_PACKET_SIZE;
        if (len > pkt.size() - at)
            return false;
        // Each data span points into pkt. On a false return, *packets keeps the entries decoded so
        // far.
        packets->push_back({len, st, pkt.subspan(at, len)});
        at += len;
    }
    return true;
}

// ---- discovery -----------------------------------------------------------------------------

void discovery_message_encode(const discovery_message &m, uint8_t out[DISCOVERY_MESSAGE_SIZE])
{
    // Four little-endian words: port, product version, protocol version, flags.
    put_le32(out, m.port);
    put_le32(out + 4, m.product_version);
    put_le32(out + 8, m.protocol_version);
    put_le32(out + 12, m.flags);
}

bool discovery_message_decode(std::span<const uint8_t> datagram, discovery_message *m)
{
    if (datagram.size() < DISCOVERY_MESSAGE_SIZE)
        return false;
    const uint8_t *in = datagram.data();
    *m = {get_le32(in), get_le32(in + 4), get_le32(in + 8), get_le32(in + 12)};
    return true;
}
