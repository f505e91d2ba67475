// The control library's words for the user: what a command does and who
// may run it, so that no front end shows a command number and both say a
// refusal for lack of rights the same way.
#include <cstdio>

#include "client-ui/mqui.h"
#include "ctlproto/mqui-frames.h"

// Unknown command numbers get a general phrase, so a front end always has a text to put after
// "to".
const char *mqusbsrv_ui_command_text(uint32_t command)
{
    switch (command) {
    case MQUI_CMD_SET_NOTIFICATION: return "follow the daemon's changes";
    case MQUI_CMD_SERVER_LIST: return "list the servers";
    case MQUI_CMD_SERVER_GETID: return "find the server";
    case MQUI_CMD_SERVER_ADD: return "add a server";
    case MQUI_CMD_SERVER_REMOVE: return "remove a server";
    case MQUI_CMD_SERVER_CONNECT: return "connect the server";
    case MQUI_CMD_SERVER_DISCONNECT: return "disconnect the server";
    case MQUI_CMD_SERVER_GET_PROP: return "read the server's properties";
    case MQUI_CMD_SERVER_SET_PROP: return "change the server's properties";
    case MQUI_CMD_SERVER_GET_STATE: return "read the server's state";
    case MQUI_CMD_DEVICE_LIST: return "list the server's devices";
    case MQUI_CMD_DEVICE_GET_INFO: return "read the device's information";
    case MQUI_CMD_DEVICE_CONNECT: return "connect the device";
    case MQUI_CMD_DEVICE_DISCONNECT: return "disconnect the device";
    case MQUI_CMD_CB_ALLOW: return "answer the callback connection";
    case MQUI_CMD_CONFIG_IMPORT: return "import a settings file";
    case MQUI_CMD_CONFIG_EXPORT: return "export the settings";
    case MQUI_CMD_DISCOVERED_SERVER_LIST: return "list the discovered servers";
    case MQUI_CMD_DISCOVERED_SERVER_INFO: return "read the discovered server";
    case MQUI_CMD_PORT_CONNECT: return "connect the port";
    case MQUI_CMD_PORT_DISCONNECT: return "disconnect the port";
    case MQUI_CMD_SET_PING: return "change the keep-alive settings";
    case MQUI_CMD_CALLBACK_ENABLE: return "enable the callback listener";
    case MQUI_CMD_CALLBACK_DISABLE: return "disable the callback listener";
    default: return "carry out the request";
    }
}

const char *mqusbsrv_ui_rights_holders(uint32_t command)
{
    // mqui_command_access decides; any access level other than the two named falls to the
    // strictest wording.
    switch (mqui_command_access(command)) {
    case MQUI_ACCESS_ANYONE: return "every user";
    case MQUI_ACCESS_CONTROL_GROUP: return "root and the members of the control group";
    default: return "root only";
    }
}

bool mqusbsrv_ui_refused_for_rights(const mqusbsrv_ui_response *r)
{
    // The decision rests on the shared codec's rule for the reply's command and status, not on the
    // status alone.
    return mqui_refused_for_rights(r->command, r->status);
}

int mqusbsrv_ui_rights_text(uint32_t command, char *buf, size_t size)
{
    // Returns what snprintf returns: the length of the whole sentence even when buf is smaller, in
    // which case the text is cut to size - 1 characters and NUL-terminated.
    return std::snprintf(buf, size, "You lack the rights to %s: that is for %s.", mqusbsrv_ui_command_text(command),
                         mqusbsrv_ui_rights_holders(command));
}
