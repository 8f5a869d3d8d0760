// Sending the two responses, and the blocking-mode switch.
#include "message/message.h"

#include "platform/platform.h"

#include <string.h>

static const uint16_t kSqlResType = 123; // sql_type of every SQL response built here

// Sends one built record with a single send and reports the result. A short
// send is passed over as the protocol has always done: only a failure counts.
static int SendRecord(int s, const void* rec, int size) {
    plat_socket sock = plat_socket_from_32(s);
    plat_socket_no_sigpipe(sock);
    int n = (int)send(sock, static_cast<const char*>(rec), size, PLAT_SEND_FLAGS);
    plat_printf("send return       %d\n", n);
    if (n == PLAT_SOCKET_ERROR) {
        plat_printf("send fail\n");
        return -1;
    }
    return 1;
}

// Copies text (null: empty) with its terminator into a field of the given
// width that is already zero. Returns 0, copying nothing, when it does not fit.
static int PutText(char* field, size_t width, const char* text) {
    if (text == nullptr)
        return 1;
    size_t len = strlen(text);
    if (len >= width)
        return 0;
    memcpy(field, text, len);
    return 1;
}

static size_t TextLength(const char* text) { return text != nullptr ? strlen(text) : 0; }

int fnBUILD_AUTH_REQ(auth_req_msg* req, const char* db_user, const char* password,
                     const char* program_name, const char* db_name) {
    memset(req, 0, sizeof *req);
    req->msg_type = AUTH_REQ_MSG_TYPE;
    if (!PutText(req->db_user, sizeof req->db_user, db_user) ||
        !PutText(req->password, sizeof req->password, password) ||
        !PutText(req->program_name, sizeof req->program_name, program_name) ||
        !PutText(req->db_name, sizeof req->db_name, db_name)) {
        memset(req, 0, sizeof *req); // no half-built record, and no password left in it
        return -1;
    }
    return 1;
}

int fnBUILD_AUTH_RES(_vho_auth_res_msg* res, const char* text) {
    memset(res, 0, sizeof *res);
    // A text that does not fit is refused whole: a cut text would reach the
    // peer as a different answer.
    if (!PutText(res->rtn_data, sizeof res->rtn_data, text))
        return -1;
    res->msg_type = AUTH_RES_MSG_TYPE;
    res->rtn_len = (int16_t)TextLength(text);
    return 1;
}

int fnBUILD_SQL_REQ(sql_req_msg* req, const char* text, uint16_t sql_type) {
    memset(req, 0, sizeof *req);
    if (!PutText(req->rtn_data, sizeof req->rtn_data, text))
        return -1;
    req->msg_type = SQL_REQ_MSG_TYPE;
    req->rtn_len = (int32_t)TextLength(text);
    req->sql_type = sql_type;
    return 1;
}

int fnBUILD_SQL_RES(_vho_sql_res_msg* res, const char* text) {
    memset(res, 0, sizeof *res);
    if (!PutText(res->rtn_data, sizeof res->rtn_data, text))
        return -1;
    res->msg_type = SQL_RES_MSG_TYPE;
    res->rtn_len = (int32_t)TextLength(text);
    res->sql_type = kSqlResType;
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
