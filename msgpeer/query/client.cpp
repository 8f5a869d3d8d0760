// msgpeer query's side of one connection.
#include "msgpeer/query/client.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/common/net.h"
#include "msgpeer/common/texts.h"
#include "msgpeer/common/tool.h"

#include "message/whole.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/render.h"
#include "platform/thread.h"

#include <stdio.h>
#include <string.h>

#include <string>

int Client::Authenticate(const char* password) {
    if (fnSEND_AUTH_REQ(s_, opts_.user.c_str(), password, opts_.program.c_str(),
                        opts_.database.c_str()) != 1)
        return Trouble("the authentication request could not be sent");
    std::string answer;
    int rc = Receive(AUTH_RES_MSG_TYPE, &answer, nullptr);
    if (rc != kExitOk)
        return rc;
    if (answer == kDenied) {
        Complain("authentication denied");
        return kExitNo;
    }
    return kExitOk;
}

int Client::Ask(const std::string& sql) {
    // Ctrl-C from here until the answer has come shuts the connection.
    plat_interrupt_shut(s_);
    if (plat_interrupted())
        return Cancelled();
    if (fnSEND_SQL_REQ(s_, sql.c_str(), 0) != 1)
        return Trouble("a request could not be sent");
    std::string answer;
    bool error = false;
    int rc = Receive(SQL_RES_MSG_TYPE, &answer, &error);
    plat_interrupt_shut(PLAT_INVALID_SOCKET);
    if (plat_interrupted())
        return Cancelled();
    if (rc != kExitOk)
        return rc;
    // The server has escaped its values already: shown once more, only
    // what would act on the terminal or hide text is escaped. Tabs and
    // line feeds are the rows and columns. Rows go to standard output, an
    // error to standard error, as a line of its own.
    std::string out = Rendered(answer, PLAT_RENDER_KEEP_LAYOUT | PLAT_RENDER_KEEP_BACKSLASH) + "\n";
    if (!error) {
        plat_console_write(out.data(), out.size());
        return kExitOk;
    }
    fflush(stdout);
    fwrite(out.data(), 1, out.size(), stderr);
    fflush(stderr);
    return kExitNo;
}

int Client::Trouble(const std::string& why) {
    plat_interrupt_shut(PLAT_INVALID_SOCKET);
    if (plat_interrupted())
        return Cancelled();
    Complain(why + " (" + peer_ + ")");
    return kExitTrouble;
}

int Client::Cancelled() {
    plat_interrupt_shut(PLAT_INVALID_SOCKET);
    // Shut now if Ctrl-C came before the request went out.
    plat_shutdown_send(s_);
    Complain("cancelled");
    return kExitCancelled;
}

bool Client::ClosedByServer() const {
    if (plat_wait_readable(s_, 0) != 1)
        return false;
    char c;
    return recv(s_, &c, 1, MSG_PEEK) <= 0;
}

int Client::Receive(int want, std::string* text, bool* error) {
    char buf[MSG_RECORD_MAX_SIZE];
    int type = fnRecvRecordWithin(s_, buf, (int)sizeof buf, kAnswerTimeoutMs);
    switch (type) {
    case MSG_RECV_CLOSED:
    case MSG_RECV_CUT:
        return Trouble("the server closed the connection before it answered");
    case MSG_RECV_TIMEOUT:
        return Trouble("no whole answer within " + std::to_string(kAnswerTimeoutMs / 1000) +
                       " seconds");
    case MSG_RECV_FAILED:
        return Trouble("the connection failed: " + SocketErrorText(plat_socket_error()));
    default:
        break;
    }
    if (type != want)
        return Trouble("the server sent no answer of this protocol");
    if (type == AUTH_RES_MSG_TYPE) {
        _vho_auth_res_msg res;
        memcpy(&res, buf, sizeof res);
        *text = FieldText(res.rtn_data, sizeof res.rtn_data);
    } else {
        _vho_sql_res_msg res;
        memcpy(&res, buf, sizeof res);
        *text = FieldText(res.rtn_data, sizeof res.rtn_data);
        *error = res.sql_type == SQL_RES_ERROR;
    }
    return kExitOk;
}
