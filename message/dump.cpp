// Printing a message field by field. Fields are read by value from a local
// copy of the record; only the text fields, arrays of bytes that need no
// alignment, are passed on by address.
#include "message/message.h"

#include "platform/platform.h"

#include <string.h>

static uint16_t ReadU16(const char* p) {
    uint16_t v;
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
        auth_req_msg req;
        memcpy(&req, buf, sizeof req);
        plat_printf("req.msg_type           %d\n", (int)req.msg_type);
        PrintText("req.db_user            ", req.db_user, sizeof req.db_user);
        plat_printf("req.password           %s\n", kPasswordMask);
        PrintText("req.program_name       ", req.program_name, sizeof req.program_name);
        PrintText("req.db_name            ", req.db_name, sizeof req.db_name);
    } else if (type == SQL_REQ_MSG_TYPE) {
        sql_req_msg req;
        memcpy(&req, buf, sizeof req);
        // The labels say "SQLres"/"res" although this is the request: they
        // are the console lines operators know.
        plat_printf("SQLres.msg_type           %d\n", (int)req.msg_type);
        plat_printf("SQLres.rtn_len            %d\n", (int)req.rtn_len);
        plat_printf("SQLres.sql_type           %d\n", (int)req.sql_type);
        PrintText("res.rtn_data              ", req.rtn_data, sizeof req.rtn_data);
    }
}
