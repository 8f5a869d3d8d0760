// Printing a message field by field. Fields are read where they lie in the
// caller's buffer: integers by value, text fields by address. No copy of a
// record is made, so a received password lands nowhere else.
#include "message/logged.h"

#include "platform/platform.h"

#include <stddef.h>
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
// comes first: a peer's record need not hold the zero. Its bytes are the
// peer's, so they are shown rendered, never raw.
static void PrintText(const char* label, const char* field, size_t width) {
    const void* zero = memchr(field, 0, width);
    size_t len = zero != nullptr ? (size_t)(static_cast<const char*>(zero) - field) : width;
    plat_print_text(label, field, len, 0);
}

// Shown in place of every password, whatever its characters or length.
static const char kPasswordMask[] = "********";

void fnMSG_TYPE(char* buf) {
    if (buf == nullptr)
        return;
    unsigned type = ReadU16(buf);
    plat_printf("ub      %x    %d\n", type, (int)type);

    if (type == AUTH_REQ_MSG_TYPE) {
        plat_printf("req.msg_type           %d\n", (int)type);
        PrintText("req.db_user            ", buf + offsetof(auth_req_msg, db_user),
                  sizeof(auth_req_msg::db_user));
        plat_printf("req.password           %s\n", kPasswordMask);
        PrintText("req.program_name       ", buf + offsetof(auth_req_msg, program_name),
                  sizeof(auth_req_msg::program_name));
        PrintText("req.db_name            ", buf + offsetof(auth_req_msg, db_name),
                  sizeof(auth_req_msg::db_name));
    } else if (type == SQL_REQ_MSG_TYPE) {
        // The labels say "SQLres"/"res" although this is the request: they
        // are the console lines operators know.
        plat_printf("SQLres.msg_type           %d\n", (int)type);
        plat_printf("SQLres.rtn_len            %d\n",
                    (int)ReadI32(buf + offsetof(sql_req_msg, rtn_len)));
        plat_printf("SQLres.sql_type           %d\n",
                    (int)ReadU16(buf + offsetof(sql_req_msg, sql_type)));
        PrintText("res.rtn_data              ", buf + offsetof(sql_req_msg, rtn_data),
                  sizeof(sql_req_msg::rtn_data));
    }
}
