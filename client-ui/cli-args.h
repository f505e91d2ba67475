// client-cli's command line: the run's state record and the parsers that
// fill it. Messages go to standard error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client-ui/mqui-list.h"

enum mqcli_command {
    MQCLI_NONE,
    MQCLI_HELP,
    MQCLI_SHOW,
    MQCLI_SERVER,
    MQCLI_DEVICE,
    MQCLI_PORT,
    MQCLI_IMPORT,
    MQCLI_EXPORT,
    MQCLI_PING,
    MQCLI_CALLBACK,
};

// Exit status of an export that wrote the file but left out entries it
// cannot carry (each named on standard error); a failure is 1.
constexpr int MQCLI_EXIT_LEFT_OUT = 2;

enum mqcli_subcommand {
    MQCLI_SUB_NONE,
    MQCLI_SUB_ADD,
    MQCLI_SUB_SET,
    MQCLI_SUB_REMOVE,
    MQCLI_SUB_CONNECT,
    MQCLI_SUB_DISCONNECT,
    MQCLI_SUB_ENABLE,
    MQCLI_SUB_DISABLE,
    MQCLI_SUB_WAIT_REQUEST,
};

// Set mask of server set: the properties the options name.
enum : uint32_t {
    MQCLI_SET_HOST = 1,
    MQCLI_SET_PORT = 2,
    MQCLI_SET_AUTO = 4,
    MQCLI_SET_PASSWORD = 8,
    MQCLI_SET_ISO = 16,
    MQCLI_SET_ALL = 31,
};

constexpr uint16_t MQCLI_DEFAULT_SERVER_PORT = 33000;
constexpr uint16_t MQCLI_DEFAULT_CALLBACK_PORT = 33001;
constexpr uint32_t MQCLI_NO_DEVICE = 0xFFFFFFFF;
constexpr uint16_t MQCLI_NO_VALUE = 0xFFFF;

// One run of client-cli.
struct cli_state {
    mqusbsrv_ui_handle *handle;
    uint32_t done;
    event_base *base;
    mqcli_command command;
    mqcli_subcommand sub;
    uint32_t server_id;
    // show
    uint32_t servers_expected;
    uint32_t device_lists_received;
    uint32_t servers_complete;
    // host[:port] operand; -h of server set
    char host[256];
    uint16_t port;
    char new_host[256];
    uint16_t new_port;
    char password[256]; // -p of server add, server set, callback enable
    uint32_t auto_flag;
    uint32_t password_flag;
    uint32_t iso_time;
    uint32_t force;
    uint32_t set_mask;
    // device operand
    uint32_t device_id;
    uint16_t vid, pid, rev;
    char serial[256];
    uint32_t device_password_flag;
    char device_password[256];
    uint64_t port_path; // memory order of the device information's location
    uint32_t device_ids_expected;
    uint32_t device_infos_received;
    mqusbsrv_ui_devlist servers;
    uint32_t discovered_expected;
    uint32_t discovered_received;
    uint32_t discovered_complete;
    mqusbsrv_ui_dscvlist discovered;
    char path[4096];
    uint32_t ping_timeout;
    uint32_t ping_interval;
    // callback enable
    uint32_t cb_ipv4;
    uint16_t cb_port;
    uint32_t cb_password_flag;
    uint32_t cb_confirm;
    // exit status once the loop has ended: 0 when the command succeeded
    int status;
};

// Prints the usage text, naming the program by the last component of argv0.
void mqcli_usage(const char *argv0);

// Fills `st` from the command line (argv[0] is the program). Passwords are
// wiped from argv as soon as they are copied. 0 when a command is to be
// run; -1 for help (usage printed, exit 0); otherwise the exit status (1)
// after the message or the usage text was printed.
int mqcli_parse(cli_state *st, int argc, char **argv);

// Parsers; false on a malformed operand (host[:port] prints its message).
bool mqcli_parse_host_port(const char *operand, char (&host)[256], uint16_t *port);
bool mqcli_parse_device(const char *operand, uint32_t *id, uint16_t *vid, uint16_t *pid, uint16_t *rev);
bool mqcli_parse_port_path(const char *operand, uint64_t *path);
bool mqcli_parse_ip_port(const char *operand, uint32_t *ipv4, uint16_t *port);
bool mqcli_parse_ping(const char *operand, uint32_t *timeout, uint32_t *interval);
