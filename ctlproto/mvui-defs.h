// Server control protocol: names and numbers shared by the daemon, the
// control library and the front ends (socket name, hello, commands,
// statuses, notification kinds, device states). The frame layouts and
// their encoders and decoders are in ctlproto/mvui-frames.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr char MVUI_SOCKET_NAME[] = "mvtessarui";

// Hello: u32 magic, u32 version, written by the daemon on accept.
constexpr uint32_t MVUI_MAGIC = 0x7A716A6E;
constexpr uint32_t MVUI_VERSION = 5;
constexpr size_t MVUI_HELLO_SIZE = 8;

// Frame header: u32 command word, u32 tag, u32 payload size.
constexpr size_t MVUI_HDR_SIZE = 12;

enum : uint32_t {
    MVUI_CMD_SET_NOTIFICATION = 0,
    MVUI_CMD_LIST = 1,
    MVUI_CMD_DEVINFO = 2,
    MVUI_CMD_DEVSTATE = 3,
    MVUI_CMD_SHARE = 4,
    MVUI_CMD_UNSHARE = 5,
    MVUI_CMD_IMPORT_CONFIG = 6,
    MVUI_CMD_EXPORT_CONFIG = 7,
    MVUI_CMD_ADD_CALLBACK = 8,
    MVUI_CMD_GET_CALLBACK_ID = 9,
    MVUI_CMD_REMOVE_CALLBACK = 10,
    MVUI_CMD_LIST_CALLBACK = 11,
    MVUI_CMD_GET_CALLBACK_PROP = 12,
    MVUI_CMD_GET_CALLBACK_STATE = 13,
    MVUI_CMD_COUNT = 14,
};

// Command word of a response.
constexpr uint32_t MVUI_RESPONSE = 0;

enum : uint8_t {
    MVUI_STATUS_OK = 0,
    MVUI_STATUS_FAILED = 1,
    MVUI_STATUS_NOT_FOUND = 2,
    MVUI_STATUS_EXISTS = 3,
    MVUI_STATUS_FORBIDDEN = 4,
};

// The reason byte that may follow MVUI_STATUS_FORBIDDEN in the reply to an
// import or an export: the requester may import and export, but their own
// rights (user, group, supplementary groups) do not reach the file. Without
// it the requester may not import or export at all. Front ends that do not
// know it read the status alone.
constexpr uint8_t MVUI_FORBIDDEN_FILE = 1;

enum : uint32_t {
    MVUI_NOTIFY_DEVICE_ARRIVED = 1,
    MVUI_NOTIFY_DEVICE_GONE = 2,
    MVUI_NOTIFY_DEVICE_STATE = 3,
    MVUI_NOTIFY_CBC_ADDED = 4,
    MVUI_NOTIFY_CBC_REMOVED = 5,
    MVUI_NOTIFY_CBC_STATE = 6,
};

enum : uint8_t {
    MVUI_DEV_UNSHARED = 0,
    MVUI_DEV_SHARED = 1,
    MVUI_DEV_CONNECTED = 2,
};

constexpr uint8_t MVUI_ALL_INTERFACES = 255;
// A share names one interface below this number (a rule's interface mask
// has one bit per interface); the daemon refuses the others.
constexpr uint8_t MVUI_INTERFACE_LIMIT = 32;
using mvui_ipv4 = std::array<uint8_t, 4>;
constexpr mvui_ipv4 MVUI_NO_ADDRESS = {255, 255, 255, 255};

// The daemon refuses share passwords of this length or more (its rules keep
// 127 bytes and a terminator); the length field itself allows 255.
constexpr size_t MVUI_SHARE_PASSWORD_LIMIT = 128;

// One interface entry of the device information.
struct mvui_intf_entry {
    uint8_t number;
    uint8_t cls;
    uint8_t subclass;
    uint8_t protocol;
};
