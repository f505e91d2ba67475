// Descriptor records of the daemon link: the field-by-field writer of host
// records, the override serial string descriptor and the parts of the
// connect reply's descriptor blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Writes a host record field by field from a template: 'b' one byte, 'w' one
// 16-bit field (host order in the source, 2-byte aligned: an odd source
// position is advanced by one first) written little-endian. Other letters
// write nothing. Returns the bytes written, or 0 when the template would
// read past src_size or write past out_size.
size_t write_desc(const char *tmpl, const void *src, size_t src_size, uint8_t *out, size_t out_size);
constexpr const char *DEVICE_DESCRIPTOR_TEMPLATE = "bbwbbbbwwwbbbb";
constexpr size_t DEVICE_DESCRIPTOR_SIZE = 18;

// Override serial: a string descriptor of the text's first 126 characters
// (bLength = 2 + 2n, type 3, each character byte then 0). Returns bLength.
constexpr size_t OVERRIDE_SERIAL_MAX = 126;
size_t net_override_serial_descriptor(std::string_view serial, uint8_t out[256]);

// Blob parts, appended in the order of the blob.
struct net_blob_string {
    uint8_t index;
    uint16_t langid;
    const uint8_t *desc; // string descriptor, desc[0] = bLength (>= 2)
};
void net_blob_put_device_descriptor(std::vector<uint8_t> &blob, const uint8_t desc[DEVICE_DESCRIPTOR_SIZE]);
// Configuration descriptors: count, then u16 length and the bytes of each.
void net_blob_put_configs(std::vector<uint8_t> &blob, std::span<const std::span<const uint8_t>> configs);
// String entries: count, then {u16 bLength + 3, index, u16 LANGID, desc}.
void net_blob_put_strings(std::vector<uint8_t> &blob, std::span<const net_blob_string> strings);
void net_blob_put_speed(std::vector<uint8_t> &blob, uint32_t speed);

// A blob decoded for the options that were granted (the client's view).
struct net_blob {
    std::vector<uint8_t> device_descriptor;          // 18 bytes when present
    std::vector<std::vector<uint8_t>> configs;
    struct string_entry {
        uint8_t index;
        uint16_t langid;
        std::vector<uint8_t> desc;
    };
    std::vector<string_entry> strings;
    uint32_t speed = 0;
};
// false when a count or length runs past the blob.
bool net_blob_decode(std::span<const uint8_t> blob, uint32_t options, net_blob *out);
