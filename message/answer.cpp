// Long answers: the records of a run, sending one and receiving one whole.
// Nothing here prints; the results say what happened.
#include "message/whole.h"

#include "platform/socket.h"
#include "platform/thread.h"

#include <string.h>

int fnBUILD_SQL_RES_PIECE(_vho_sql_res_msg* res, const char* text, size_t len, uint16_t sql_type) {
    memset(res, 0, sizeof *res);
    if (len > SQL_RES_TEXT_MAX || (text == nullptr && len > 0) ||
        (sql_type == SQL_RES_MORE && len == 0))
        return -1;
    // The record was zeroed, so the byte behind the text, always inside the
    // field, is its terminator.
    if (len > 0)
        memcpy(res->rtn_data, text, len);
    res->msg_type = SQL_RES_MSG_TYPE;
    res->rtn_len = (int32_t)len;
    res->sql_type = sql_type;
    return 1;
}

int fnSEND_LONG_SQL_RES(plat_socket s, const char* text, size_t len) {
    if (text == nullptr)
        len = 0;
    _vho_sql_res_msg res;
    for (;;) {
        bool last = len <= SQL_RES_TEXT_MAX;
        size_t n = last ? len : SQL_RES_TEXT_MAX;
        if (fnBUILD_SQL_RES_PIECE(&res, text, n, last ? SQL_RES_ROWS : SQL_RES_MORE) != 1 ||
            fnSendRecord(s, &res, (int)sizeof res) != 1)
            return -1;
        if (last)
            return 1;
        text += n;
        len -= n;
    }
}

int fnRecvAnswer(plat_socket s, char* buf, size_t size, size_t* len, int within_ms) {
    if (len != nullptr)
        *len = 0;
    if (buf == nullptr || size == 0 || len == nullptr)
        return MSG_RECV_NO_ROOM;
    buf[0] = '\0';
    const size_t room = size - 1; // the terminator's byte aside
    const unsigned long long deadline =
        within_ms >= 0 ? plat_monotonic_ms() + (unsigned long long)within_ms : 0;
    size_t total = 0; // of the run so far, kept in buf or not
    bool first = true;
    for (;;) {
        int left = -1;
        if (within_ms >= 0) {
            // Checked before every record: a peer that keeps bytes waiting
            // would otherwise be read on past the deadline.
            unsigned long long now = plat_monotonic_ms();
            if (now >= deadline)
                return MSG_RECV_TIMEOUT;
            unsigned long long rest = deadline - now;
            left = rest > 0x7fffffffULL ? 0x7fffffff : (int)rest;
        }
        _vho_sql_res_msg rec;
        int type = fnRecvRecordWithin(s, reinterpret_cast<char*>(&rec), (int)sizeof rec, left);
        if (type == MSG_RECV_CLOSED && !first)
            return MSG_RECV_CUT;
        if (type <= 0)
            return type;
        first = false;
        if (type != SQL_RES_MSG_TYPE)
            return MSG_RECV_NOT_ANSWER;
        const int32_t n = rec.rtn_len;
        const uint16_t kind = rec.sql_type;
        if (n < 0 || (size_t)n > SQL_RES_TEXT_MAX || (kind == SQL_RES_MORE && n == 0))
            return MSG_RECV_NOT_ANSWER;
        if (kind == SQL_RES_ERROR) {
            // The rows that came before the error are no part of it.
            size_t keep = (size_t)n < room ? (size_t)n : room;
            memcpy(buf, rec.rtn_data, keep);
            buf[keep] = '\0';
            *len = (size_t)n;
            return (size_t)n <= room ? (int)SQL_RES_ERROR : MSG_RECV_TOO_LONG;
        }
        if (kind != SQL_RES_MORE && kind != SQL_RES_ROWS)
            return MSG_RECV_NOT_ANSWER;
        if (total < room) {
            size_t keep = room - total < (size_t)n ? room - total : (size_t)n;
            memcpy(buf + total, rec.rtn_data, keep);
            buf[total + keep] = '\0';
        }
        total += (size_t)n;
        if (kind == SQL_RES_ROWS) {
            *len = total;
            return total <= room ? (int)SQL_RES_ROWS : MSG_RECV_TOO_LONG;
        }
    }
}
