// Sending the two responses, and the blocking-mode switch: the logged calls,
// built on the whole-record calls' builders and their one send.
#include "message/logged.h"
#include "message/send_once.h"
#include "message/whole.h"

#include "platform/console.h"
#include "platform/socket.h"

// Sends one built record with a single send and reports the result. A short
// send is passed over as the protocol has always done: only a failure counts.
static int SendRecord(int s, const void* rec, int size) {
    int n = fnSendOnce(plat_socket_from_32(s), rec, size);
    plat_printf("send return       %d\n", n);
    if (n == PLAT_SOCKET_ERROR) {
        plat_printf("send fail\n");
        return -1;
    }
    return 1;
}

int fnSEND_AUTH_RES(int s, char* text) {
    _vho_auth_res_msg res;
    if (fnBUILD_AUTH_RES(&res, text) != 1) {
        plat_printf("send fail\n");
        return -1;
    }
    return SendRecord(s, &res, (int)sizeof res);
}

int fnSEND_SQL_RES(int s, char* text) {
    _vho_sql_res_msg res;
    if (fnBUILD_SQL_RES(&res, text) != 1) {
        plat_printf("send fail\n");
        return -1;
    }
    return SendRecord(s, &res, (int)sizeof res);
}

void fnIoctlSocket(unsigned int s) {
    int rc = plat_set_nonblocking(plat_socket_from_32((int32_t)s), 0);
    // The call's own result is shown, not the socket layer's error code.
    if (rc != 0)
        plat_printf("ioctlsocket failed with error: %ld\n", (long)rc);
}
