// Builds an authentication request and prints it through the message
// layer's dump; the password must come out masked.
#include <message/message.h>

#include <stdio.h>
#include <string.h>

int main() {
    auth_req_msg req;
    memset(&req, 0, sizeof req);
    req.msg_type = AUTH_REQ_MSG_TYPE;
    strcpy(req.db_user, "consumer");
    strcpy(req.password, "not-shown");
    strcpy(req.program_name, "testserver_consumer");
    strcpy(req.db_name, "none");

    char buf[MSG_RECV_BUF_SIZE] = {};
    memcpy(buf, &req, sizeof req);
    fnMSG_TYPE(buf);
    printf("consumer: %d-byte request dumped\n", AUTH_REQ_MSG_SIZE);
    return 0;
}
