// Printing a message field by field. Fields are read from a local copy of
// the record at their offsets, so no packed member is ever addressed.
#include "message/message.h"

#include "platform/platform.h"

#include <string.h>

static uint16_t ReadU16(const char* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static int32_t ReadI32(const char* p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A text field ends at its first zero byte or at its last byte, whichever
// comes first: a peer's record need not hold the zero.
static void PrintText(const char* label, const char* field, size_t width) {
    const void* zero = memchr(field, 0, width);
    size_t len = zero != nullptr ? (size_t)(static_cast<const char*>(zero) - field) : width;
    plat_printf("%s%.*s\n", label, (int)len, field);
}

// Shown in place of every password, whatever its characters or length.
static const char kPasswordMask[] = "********";

void fnMSG_TYPE(char* buf) {
    if (buf == nullptr)
        return;
    unsigned type = ReadU16(buf);
    plat_printf("ub      %x    %d\n", type, (int)type);

    if (type == AUTH_REQ_MSG_TYPE) {
        auth_req_msg req;
        memcpy(&req, buf, sizeof req);
        const char* r = reinterpret_cast<const char*>(&req);
        plat_printf("req.msg_type           %d\n",
                    (int)ReadU16(r + offsetof(auth_req_msg, msg_type)));
        PrintText("req.db_user            ", r + offsetof(auth_req_msg, db_user),
                  sizeof req.db_user);
        plat_printf("req.password           %s\n", kPasswordMask);
        PrintText("req.program_name       ", r + offsetof(auth_req_msg, program_name),
                  sizeof req.program_name);
        PrintText("req.db_name            ", r + offsetof(auth_req_msg, db_name),
                  sizeof req.db_name);
    } else if (type == SQL_REQ_MSG_TYPE) {
        sql_req_msg req;
        memcpy(&req, buf, sizeof req);
        const char* r = reinterpret_cast<const char*>(&req);
        // The labels say "SQLres"/"res" although this is the request: they
        // are the console lines operators know.
        plat_printf("SQLres.msg_type           %d\n",
                    (int)ReadU16(r + offsetof(sql_req_msg, msg_type)));
        plat_printf("SQLres.rtn_len            %d\n",
                    (int)ReadI32(r + offsetof(sql_req_msg, rtn_len)));
        plat_printf("SQLres.sql_type           %d\n",
                    (int)ReadU16(r + offsetof(sql_req_msg, sql_type)));
        PrintText("res.rtn_data              ", r + offsetof(sql_req_msg, rtn_data),
                  sizeof req.rtn_data);
    }
}
