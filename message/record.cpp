// Whole records: building them, receiving exactly one, and sending one until
// it is all out. Nothing here prints; the results say what happened.
#include "message/whole.h"

#include "message/send_once.h"
#include "platform/secret.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <string.h>

int fnRecordSize(unsigned type) {
    switch (type) {
    case AUTH_REQ_MSG_TYPE:
        return AUTH_REQ_MSG_SIZE;
    case AUTH_RES_MSG_TYPE:
        return AUTH_RES_MSG_SIZE;
    case SQL_REQ_MSG_TYPE:
        return SQL_REQ_MSG_SIZE;
    case SQL_RES_MSG_TYPE:
        return SQL_RES_MSG_SIZE;
    default:
        return 0;
    }
}

// Both receives: each wait for bytes is bounded by piece_ms, and all of them
// together end by the deadline when there is one (on plat_monotonic_ms's
// clock); negative bounds wait without end.
static int RecvRecord(plat_socket sock, char* buf, int size, int piece_ms, bool by_deadline,
                      unsigned long long deadline) {
    if (buf == nullptr || size < 2)
        return MSG_RECV_NO_ROOM;
    // First the type, then exactly the rest of its record: never a byte of
    // the next record, which stays in the connection for the next call.
    int got = 0;
    int need = 2;
    unsigned type = 0;
    while (got < need) {
        int wait_ms = piece_ms;
        if (by_deadline) {
            unsigned long long now = plat_monotonic_ms();
            unsigned long long left = now < deadline ? deadline - now : 0;
            wait_ms = left > 0x7fffffffULL ? 0x7fffffff : (int)left;
        }
        if (wait_ms >= 0) {
            int ready = plat_wait_readable(sock, wait_ms);
            if (ready < 0)
                return MSG_RECV_FAILED;
            if (ready == 0)
                return MSG_RECV_TIMEOUT;
        }
        int n = (int)recv(sock, buf + got, need - got, 0);
        if (n < 0)
            return MSG_RECV_FAILED;
        if (n == 0)
            return got == 0 ? MSG_RECV_CLOSED : MSG_RECV_CUT;
        got += n;
        if (type == 0 && got >= 2) {
            uint16_t t;
            memcpy(&t, buf, sizeof t);
            type = t;
            need = fnRecordSize(type);
            if (need == 0)
                return MSG_RECV_UNKNOWN;
            if (need > size)
                return MSG_RECV_NO_ROOM;
        }
    }
    return (int)type;
}

int fnRecvRecord(plat_socket s, char* buf, int size, int timeout_ms) {
    return RecvRecord(s, buf, size, timeout_ms, false, 0);
}

int fnRecvRecordWithin(plat_socket s, char* buf, int size, int within_ms) {
    if (within_ms < 0)
        return RecvRecord(s, buf, size, -1, false, 0);
    return RecvRecord(s, buf, size, -1, true, plat_monotonic_ms() + (unsigned long long)within_ms);
}

int fnSendOnce(plat_socket s, const void* rec, int size) {
    plat_socket_no_sigpipe(s);
    return (int)send(s, static_cast<const char*>(rec), size, PLAT_SEND_FLAGS);
}

int fnSendRecord(plat_socket s, const void* rec, int size) {
    const char* p = static_cast<const char*>(rec);
    while (size > 0) {
        int n = fnSendOnce(s, p, size);
        if (n <= 0)
            return -1;
        p += n;
        size -= n;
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
    res->sql_type = SQL_RES_ROWS;
    return 1;
}

int fnSEND_AUTH_REQ(plat_socket s, const char* db_user, const char* password,
                    const char* program_name, const char* db_name) {
    auth_req_msg req;
    if (fnBUILD_AUTH_REQ(&req, db_user, password, program_name, db_name) != 1)
        return -1;
    int rc = fnSendRecord(s, &req, (int)sizeof req);
    // The password leaves no copy behind on this stack.
    plat_wipe(&req, sizeof req);
    return rc;
}

int fnSEND_SQL_REQ(plat_socket s, const char* text, uint16_t sql_type) {
    sql_req_msg req;
    if (fnBUILD_SQL_REQ(&req, text, sql_type) != 1)
        return -1;
    return fnSendRecord(s, &req, (int)sizeof req);
}
