// Whole records: receiving exactly one, and sending one until it is all out.
// Nothing here prints; the results say what happened.
#include "message/message.h"

#include "platform/platform.h"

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
static int RecvRecord(unsigned int s, char* buf, int size, int piece_ms, bool by_deadline,
                      unsigned long long deadline) {
    plat_socket sock = plat_socket_from_32((int32_t)s);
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

int fnRecvRecord(unsigned int s, char* buf, int size, int timeout_ms) {
    return RecvRecord(s, buf, size, timeout_ms, false, 0);
}

int fnRecvRecordWithin(unsigned int s, char* buf, int size, int within_ms) {
    if (within_ms < 0)
        return RecvRecord(s, buf, size, -1, false, 0);
    return RecvRecord(s, buf, size, -1, true, plat_monotonic_ms() + (unsigned long long)within_ms);
}

int fnSendRecord(int s, const void* rec, int size) {
    const char* p = static_cast<const char*>(rec);
    plat_socket sock = plat_socket_from_32(s);
    plat_socket_no_sigpipe(sock);
    while (size > 0) {
        int n = (int)send(sock, p, size, PLAT_SEND_FLAGS);
        if (n <= 0)
            return -1;
        p += n;
        size -= n;
    }
    return 1;
}

int fnSEND_AUTH_REQ(int s, const char* db_user, const char* password, const char* program_name,
                    const char* db_name) {
    auth_req_msg req;
    if (fnBUILD_AUTH_REQ(&req, db_user, password, program_name, db_name) != 1)
        return -1;
    int rc = fnSendRecord(s, &req, (int)sizeof req);
    // The password leaves no copy behind on this stack; through a volatile
    // pointer, so that the stores are not dropped as dead.
    volatile char* p = reinterpret_cast<volatile char*>(&req);
    for (size_t i = 0; i < sizeof req; i++)
        p[i] = 0;
    return rc;
}

int fnSEND_SQL_REQ(int s, const char* text, uint16_t sql_type) {
    sql_req_msg req;
    if (fnBUILD_SQL_REQ(&req, text, sql_type) != 1)
        return -1;
    return fnSendRecord(s, &req, (int)sizeof req);
}
