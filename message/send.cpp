// Sending the two responses, and the blocking-mode switch.
#include "message/message.h"

#include "platform/platform.h"

#include <string.h>

static const uint16_t kSqlResType = 123; // sql_type of every SQL response built here

// Sends one built record with a single send and reports the result. A short
// send is passed over as the protocol has always done: only a failure counts.
static int SendRecord(int s, const void* rec, int size) {
    int n = (int)send((plat_socket)s, static_cast<const char*>(rec), size, PLAT_SEND_FLAGS);
    plat_printf("send return       %d\n", n);
    if (n == PLAT_SOCKET_ERROR) {
        plat_printf("send fail\n");
        return -1;
    }
    return 1;
}

int fnSEND_AUTH_RES(int s, char* text) {
    _vho_auth_res_msg res;
    size_t len = strlen(text);
    // A text that does not fit is refused whole: a cut text would reach the
    // peer as a different answer.
    if (len >= sizeof res.rtn_data) {
        plat_printf("send fail\n");
        return -1;
    }
    memset(&res, 0, sizeof res);
    res.msg_type = AUTH_RES_MSG_TYPE;
    res.rtn_len = (int16_t)len;
    memcpy(res.rtn_data, text, len + 1);
    return SendRecord(s, &res, (int)sizeof res);
}

int fnSEND_SQL_RES(int s, char* text) {
    _vho_sql_res_msg res;
    size_t len = strlen(text);
    if (len >= sizeof res.rtn_data) {
        plat_printf("send fail\n");
        return -1;
    }
    memset(&res, 0, sizeof res);
    res.msg_type = SQL_RES_MSG_TYPE;
    res.rtn_len = (int32_t)len;
    memcpy(res.rtn_data, text, len + 1);
    res.sql_type = kSqlResType;
    return SendRecord(s, &res, (int)sizeof res);
}

void fnIoctlSocket(unsigned int s) {
    int rc = plat_set_nonblocking((plat_socket)s, 0);
    // The call's own result is shown, not the socket layer's error code.
    if (rc != 0)
        plat_printf("ioctlsocket failed with error: %ld\n", (long)rc);
}
