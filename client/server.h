// Server records: one `mvsrv_server` per server daemon the client knows of
// (configured, added by a front end, or calling in), kept in the context's
// server table under ids below 10000.
#pragma once

#include <stdint.h>

#include "ctlproto/mqui-defs.h"

struct bufferevent;
struct evbuffer;
struct event;
struct mvsrv_ctx;
struct mvsrv_conf_server;
struct mvsrv_device;
struct ssl_ctx_st;
struct ssl_st;

#define MVSRV_SERVER_MAX_ID 10000u
#define MVSRV_SERVER_HOST_SIZE 256
#define MVSRV_SERVER_PASSWORD_SIZE 256
#define MVSRV_SERVER_REQUEST_SIZE 512
#define MVSRV_SERVER_CHALLENGE_SIZE 20
#define MVSRV_SERVER_VERSION_SIZE 32

// Flags of a server record.
#define MVSRV_SERVER_F_AUTO 1u
#define MVSRV_SERVER_F_PASSWORD 2u
#define MVSRV_SERVER_F_CALLBACK 4u
#define MVSRV_SERVER_F_TLS 8u

// Protocol steps of a connection.
enum : uint32_t {
    MVSRV_STEP_PREHANDSHAKE = 0,
    MVSRV_STEP_HANDSHAKE = 1,
    MVSRV_STEP_AUTH = 3,
    MVSRV_STEP_DATA = 4,
};

struct mvsrv_server {
    uint32_t id;
    bufferevent *conn;              // the connection (the TLS filter once TLS runs), or none
    mvsrv_ctx *ctx;
    uint8_t request_text[MVSRV_SERVER_REQUEST_SIZE]; // calling-in server's pre-handshake text
    uint8_t challenge[MVSRV_SERVER_CHALLENGE_SIZE];  // sent to a calling-in server
    mvsrv_conf_server *conf;        // the configured entry, or none
    char host[MVSRV_SERVER_HOST_SIZE];
    uint16_t port;
    uint32_t flags;
    char password[MVSRV_SERVER_PASSWORD_SIZE];
    uint32_t iso_cache_time;        // ms
    uint32_t state;                 // MVSRV_SERVER_*
    uint32_t error;                 // MVSRV_ERR_*
    uint32_t step;                  // MVSRV_STEP_*
    evbuffer *input;                // received bytes not yet consumed
    event *reconnect_tmr;           // none for calling-in servers
    event *timeout_tmr;
    event *ping_tmr;
    uint32_t timeout;               // s
    uint32_t ping_interval;         // s
    uint32_t answer_sent;
    char version[MVSRV_SERVER_VERSION_SIZE];
    uint32_t options;               // negotiated OPT_ bits
    ssl_ctx_st *ssl_ctx;
    ssl_st *ssl;
    int pipes[4];                   // TLS pump: input read/write, output read/write; -1 closed
    mvsrv_device **devices;         // device table; an empty slot is null
    uint32_t devices_cap;
    uint32_t devices_count;
    uint32_t list_complete;
};
