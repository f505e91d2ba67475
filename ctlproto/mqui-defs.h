// Client control protocol: names and numbers shared by the client daemon, its
// control library and its front ends (hello, commands, reply statuses,
// notification kinds, server and device states, errors).
#pragma once

#include <cstddef>
#include <cstdint>

// Hello: u32 magic, u32 version, written by the daemon on accept.
constexpr uint32_t MQUI_HELLO_MAGIC = 0x7A716B77;
constexpr uint32_t MQUI_PROTOCOL_VERSION = 10;
constexpr uint32_t MQUI_MAX_PAYLOAD = 0x6400000;

// Server ids run from 0 to MQUI_SERVER_IDS - 1: servers of the settings
// (calling-in entries included) and servers calling in share them.
constexpr uint32_t MQUI_SERVER_IDS = 10000;

// Frame kind of a reply.
constexpr uint32_t MQUI_RESPONSE = 0;

enum : uint32_t {
    MQUI_CMD_SET_NOTIFICATION = 0,
    MQUI_CMD_SERVER_LIST = 1,
    MQUI_CMD_SERVER_GETID = 2,
    MQUI_CMD_SERVER_ADD = 3,
    MQUI_CMD_SERVER_REMOVE = 4,
    MQUI_CMD_SERVER_CONNECT = 5,
    MQUI_CMD_SERVER_DISCONNECT = 6,
    MQUI_CMD_SERVER_GET_PROP = 7,
    MQUI_CMD_SERVER_SET_PROP = 8,
    MQUI_CMD_SERVER_GET_STATE = 9,
    MQUI_CMD_DEVICE_LIST = 10,
    MQUI_CMD_DEVICE_GET_INFO = 11,
    MQUI_CMD_DEVICE_CONNECT = 12,
    MQUI_CMD_DEVICE_DISCONNECT = 13,
    MQUI_CMD_CB_ALLOW = 14,
    MQUI_CMD_CONFIG_IMPORT = 16,
    MQUI_CMD_CONFIG_EXPORT = 17,
    MQUI_CMD_DISCOVERED_SERVER_LIST = 18,
    MQUI_CMD_DISCOVERED_SERVER_INFO = 19,
    MQUI_CMD_PORT_CONNECT = 20,
    MQUI_CMD_PORT_DISCONNECT = 21,
    MQUI_CMD_SET_PING = 22,
    MQUI_CMD_CALLBACK_ENABLE = 23,
    MQUI_CMD_CALLBACK_DISABLE = 24,
};

// Reply statuses; the daemon's operations return these as their results.
enum : uint32_t {
    MQUI_STATUS_OK = 0,
    MQUI_STATUS_FAILED = 1,
    MQUI_STATUS_ALREADY = 2,
    MQUI_STATUS_BUSY = 3,
    MQUI_STATUS_NOT_FOUND = 4,
    // Command 3: every server id is in use (MQUI_SERVER_IDS servers).
    MQUI_STATUS_FULL = 5,
    MQUI_STATUS_NOT_CONNECTED = 6,
    MQUI_STATUS_AUTH_REQUIRED = 11,
};

// Who may run a command on the daemon's control socket (mqui_command_access).
enum mqui_access : uint8_t {
    MQUI_ACCESS_ANYONE = 0,        // every local user
    MQUI_ACCESS_CONTROL_GROUP = 1, // root and the members of the settings' control group
    MQUI_ACCESS_ROOT = 2,          // root only
};

// Notification kinds.
enum : int {
    MQUI_NOTIFY_SERVER_ADDED = 1,
    MQUI_NOTIFY_SERVER_REMOVED = 2,
    MQUI_NOTIFY_SERVER_PROP_CHANGED = 3,
    MQUI_NOTIFY_SERVER_STATE_CHANGED = 4,
    MQUI_NOTIFY_DEVICE_STATE_CHANGED = 5,
    MQUI_NOTIFY_DEVICE_REMOVED = 6,
    MQUI_NOTIFY_CB_REQUEST = 7,
    MQUI_NOTIFY_DEVICE_ADDED = 8,
    MQUI_NOTIFY_DEVICE_ID_CHANGED = 9,
    MQUI_NOTIFY_DISCOVERED_ADDED = 10,
    MQUI_NOTIFY_DISCOVERED_REMOVED = 11,
    MQUI_NOTIFY_PORT_CONNECTED = 12,
    MQUI_NOTIFY_PORT_DISCONNECTED = 13,
    // The verdict on one connect request (command 12), sent only to the
    // front end that asked: {u32 server id, u32 device id, u32 the
    // request's tag, u8 state, u8 error}.
    MQUI_NOTIFY_DEVICE_CONNECT_VERDICT = 14,
};

// Server record states.
enum : uint32_t {
    MVSRV_SERVER_IDLE = 0,
    MVSRV_SERVER_CONNECTING = 1,
    MVSRV_SERVER_HANDSHAKE = 2,
    MVSRV_SERVER_ERROR = 3,
    MVSRV_SERVER_CONNECTED = 4,
    MVSRV_SERVER_CB_CONFIRM = 6,
};

// Error codes of servers and devices.
enum : uint32_t {
    MVSRV_ERR_NONE = 0,
    MVSRV_ERR_FAILED = 1,
    MVSRV_ERR_BUSY = 3,
    MVSRV_ERR_GONE = 4,
    MVSRV_ERR_RESOLVE = 5,
    MVSRV_ERR_SERVER_DOWN = 6,
    MVSRV_ERR_REFUSED = 7,
    MVSRV_ERR_VERSION = 8,
    MVSRV_ERR_TIMEOUT = 9,
    MVSRV_ERR_AUTH = 11,
    MVSRV_ERR_TLS = 12,
    // A connect request that was not judged: a newer request of the same
    // requester took its place (in the client's queue, or on the server).
    MVSRV_ERR_REPLACED = 13,
    // A connect request that was not judged: too many requests wait for the
    // device in the client, or too many password answers of the client
    // wait on the server.
    MVSRV_ERR_TOO_MANY_WAITING = 14,
    // A connect request that was not sent: another request connected the
    // device while it waited (verdicts only).
    MVSRV_ERR_ALREADY = 15,
    // A connect request that was not judged: the server numbered the device
    // anew (plugged in again, or listed again) while it was in flight or
    // waited; its reply can no longer be told apart (verdicts only).
    MVSRV_ERR_RENUMBERED = 16,
};

// Device record states.
enum : uint32_t {
    MVSRV_DEVICE_IDLE = 0,
    MVSRV_DEVICE_CONNECTING = 1,
    MVSRV_DEVICE_ERROR = 3,
    MVSRV_DEVICE_CONNECTED = 4,
    MVSRV_DEVICE_WAITING = 5,
};

// A device's status as the front ends show it.
enum : uint32_t {
    MQUI_DEVSTATUS_AVAILABLE = 0,
    MQUI_DEVSTATUS_CONNECTED = 1,
    MQUI_DEVSTATUS_OCCUPIED = 2,
    MQUI_DEVSTATUS_WAIT_RELEASE = 3,
    MQUI_DEVSTATUS_WAITING = 4,
};
