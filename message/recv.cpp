// Receiving one message: read until the first two bytes name a known type,
// the buffer is full, the peer closes or a read fails.
#include "message/logged.h"

#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const int kReadMax = 1024;

// The record names double as the classification lines; null for a block
// that is no message of this protocol.
static const char* MessageName(unsigned type) {
    switch (type) {
    case AUTH_REQ_MSG_TYPE:
        return "auth_req_msg";
    case AUTH_RES_MSG_TYPE:
        return "_vho_auth_res_msg";
    case SQL_REQ_MSG_TYPE:
        return "sql_req_msg";
    case SQL_RES_MSG_TYPE:
        return "_vho_sql_res_msg";
    default:
        return nullptr;
    }
}

char* fnRecv(unsigned int s) {
    plat_socket sock = plat_socket_from_32((int32_t)s);
    plat_printf("fnRecv()\n");

    // Cleared, so that the part of a record that has not arrived yet reads
    // as zeros, never as stale heap bytes.
    char* buf = static_cast<char*>(calloc(1, MSG_RECV_BUF_SIZE));
    if (buf == nullptr) {
        plat_printf("NULL\n");
        return nullptr;
    }

    int a_recvCnt = 0;
    int a_strLen = 0;
    const int struct_size = 0; // a classified message returns at once
    while (a_recvCnt < MSG_RECV_BUF_SIZE) {
        int want = MSG_RECV_BUF_SIZE - a_recvCnt;
        if (want > kReadMax)
            want = kReadMax;
        int n = (int)recv(sock, buf + a_recvCnt, want, 0);
        if (n < 0) {
            perror("net_Login () error");
            break;
        }
        a_strLen = n;
        a_recvCnt += n;

        // Fewer than two bytes name no type yet; the line then shows 0.
        unsigned type = 0;
        if (a_recvCnt >= 2) {
            uint16_t t;
            memcpy(&t, buf, sizeof t);
            type = t;
        }
        plat_printf("ub      %x    %d\n", type, (int)type);
        plat_printf("a_recvCnt   a_strLen     %d    %d\n", a_recvCnt, a_strLen);

        const char* name = MessageName(type);
        if (name != nullptr) {
            plat_printf("%s\n", name);
            return buf;
        }
        plat_printf("struct_size    %d\n", struct_size);
        if (a_recvCnt <= struct_size) {
            plat_printf("a_recvCnt <= struct_size\n");
            break;
        }
        if (a_strLen == 0) // the peer closed after bytes that name no message
            break;
    }
    plat_printf("NULL\n");
    free(buf);
    return nullptr;
}
