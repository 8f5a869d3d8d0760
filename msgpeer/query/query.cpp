// msgpeer query: authenticates, sends each SQL text as one request and prints
// each answer on standard output, as the server sent it.
#include "msgpeer/msgpeer.h"
#include "msgpeer/query/statements.h"

#include "message/message.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// How long an answer may take, from its request until it is whole: well
// beyond the time a serving msgpeer gives one statement and its wait for a
// writer's lock. A server that sends a byte now and then does not stretch it.
const int kAnswerTimeoutMs = 60000;

// A connected socket, closed on every way out.
struct Socket {
    plat_socket s = PLAT_INVALID_SOCKET;
    ~Socket() {
        if (s != PLAT_INVALID_SOCKET)
            plat_close_socket(s);
    }
};

// A password held in memory that is wiped when it goes.
struct Secret {
    char text[64] = {0};
    ~Secret() {
        volatile char* p = text;
        for (size_t i = 0; i < sizeof text; i++)
            p[i] = 0;
    }
};

class Client {
  public:
    Client(const QueryOptions& opts, plat_socket s, const std::string& peer)
        : opts_(opts), s_(s), peer_(peer) {}

    // Sends the authentication request and reads its answer.
    int Authenticate(const char* password) {
        if (fnSEND_AUTH_REQ(s_, opts_.user.c_str(), password, opts_.program.c_str(),
                            opts_.database.c_str()) != 1)
            return Trouble("the authentication request could not be sent");
        std::string answer;
        int rc = Receive(AUTH_RES_MSG_TYPE, &answer);
        if (rc != kExitOk)
            return rc;
        if (answer == "denied") {
            Complain("authentication denied");
            return kExitNo;
        }
        return kExitOk;
    }

    // Sends one request and prints its answer. kExitNo for an error answer,
    // kExitTrouble when the connection failed.
    int Ask(const std::string& sql) {
        if (fnSEND_SQL_REQ(s_, sql.c_str(), 0) != 1)
            return Trouble("a request could not be sent");
        std::string answer;
        int rc = Receive(SQL_RES_MSG_TYPE, &answer);
        if (rc != kExitOk)
            return rc;
        // The server has escaped its values already: shown once more, only
        // what would act on the terminal or hide text is escaped. Tabs and
        // line feeds are the rows and columns.
        std::string out =
            Rendered(answer, PLAT_RENDER_KEEP_LAYOUT | PLAT_RENDER_KEEP_BACKSLASH) + "\n";
        plat_console_write(out.data(), out.size());
        return answer.compare(0, 7, "error: ") == 0 ? kExitNo : kExitOk;
    }

  private:
    int Trouble(const std::string& why) {
        Complain(why + " (" + peer_ + ")");
        return kExitTrouble;
    }

    int Receive(int want, std::string* text) {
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
        }
        return kExitOk;
    }

    const QueryOptions& opts_;
    plat_socket s_;
    std::string peer_;
};

// Every text is checked before anything is sent. Lengths are in bytes, as
// the record's fields hold them.
bool TextsFit(const QueryOptions& o) {
    const char* why = nullptr;
    if (o.user.size() > 32)
        why = "--user is longer than 32 bytes";
    else if (o.program.size() > 62)
        why = "--program is longer than 62 bytes";
    else if (o.database.size() > 32)
        why = "--database is longer than 32 bytes";
    for (size_t i = 0; why == nullptr && i < o.sql.size(); i++) {
        if (o.sql[i].size() > kAnswerMax)
            why = "an SQL text is longer than 1024 bytes; nothing was sent";
    }
    if (why != nullptr)
        Complain(why);
    return why == nullptr;
}

// The password from the environment, or else typed at a terminal.
bool GetPassword(Secret* secret) {
    const char* env = getenv(kPasswordVariable);
    if (env != nullptr) {
        if (strlen(env) > 32) {
            Complain(std::string(kPasswordVariable) + " is longer than 32 bytes");
            return false;
        }
        memcpy(secret->text, env, strlen(env) + 1);
        return true;
    }
    if (!plat_stdin_is_terminal()) {
        Complain(std::string(kPasswordVariable) +
                 " is not set and standard input is no terminal to ask for the password");
        return false;
    }
    int n = plat_read_secret("Password: ", secret->text, sizeof secret->text);
    if (n < 0) {
        Complain("no password was read");
        return false;
    }
    if (n > 32) {
        Complain("the password is longer than 32 bytes");
        return false;
    }
    return true;
}

// Reads the statements of standard input and checks every one of them.
bool ReadStatements(std::vector<std::string>* sql) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
        Complain("standard input could not be read; nothing was sent");
        return false;
    }
    StatementSplitter splitter;
    std::vector<Statement> statements;
    splitter.Feed(input.data(), input.size(), &statements);
    Unclosed open = splitter.Finish(&statements);
    size_t complete = 0;
    for (const Statement& s : statements)
        complete += !s.text.empty();
    if (!open.what.empty()) {
        // Nothing is sent before all of standard input is read and checked.
        std::string from = "line " + std::to_string(open.rest.line);
        std::string message = "standard input ends inside " + open.what + " begun on line " +
                              std::to_string(open.line) + "; nothing was sent: ";
        if (complete == 0)
            message += "the statement from " + from + " is unfinished";
        else
            message += "neither the " +
                       (complete == 1 ? std::string("complete statement")
                                      : std::to_string(complete) + " complete statements") +
                       " before it nor the unfinished one from " + from;
        Complain(message);
        return false;
    }
    for (const Statement& s : statements) {
        if (s.text.empty())
            continue; // only blanks and comments
        std::string at = "the statement on line " + std::to_string(s.line) + " of standard input";
        if (s.text.size() > kAnswerMax) {
            Complain(at + " is longer than 1024 bytes; nothing was sent");
            return false;
        }
        if (s.text.find('\0') != std::string::npos) {
            Complain(at + " holds a zero byte; nothing was sent");
            return false;
        }
        sql->push_back(s.text);
    }
    return true;
}

// Connects to the first of the addresses that takes the connection.
bool Connect(const QueryOptions& opts, const std::vector<Endpoint>& ends, Socket* sock,
             std::string* peer) {
    std::string failures;
    for (const Endpoint& end : ends) {
        std::string text = AddressText(end.addr);
        plat_socket s = socket(end.addr.ss_family, SOCK_STREAM, 0);
        if (s != PLAT_INVALID_SOCKET &&
            connect(s, (const struct sockaddr*)&end.addr, end.len) != PLAT_SOCKET_ERROR) {
            sock->s = s;
            *peer = text;
            return true;
        }
        int err = plat_socket_error();
        if (s != PLAT_INVALID_SOCKET)
            plat_close_socket(s);
        failures += (failures.empty() ? "" : "; ") + text + ": " + SocketErrorText(err);
    }
    if (ends.size() == 1)
        Complain("cannot connect to " + failures);
    else
        Complain("cannot connect to " + Rendered(opts.address, 0) + " port " +
                 std::to_string(opts.port) + ": " + failures);
    return false;
}

} // namespace

int RunQuery(const QueryOptions& opts) {
    if (!TextsFit(opts))
        return kExitTrouble;
    if (plat_socket_startup() != 0) {
        Complain("the socket layer did not start");
        return kExitTrouble;
    }
    std::vector<Endpoint> ends;
    std::string why;
    if (!ResolveAddress(opts.address, opts.port, &ends, &why)) {
        Complain("--address " + Rendered(opts.address, 0) + " " + why);
        return kExitTrouble;
    }
    Secret password;
    if (!GetPassword(&password))
        return kExitTrouble;
    std::vector<std::string> sql = opts.sql;
    if (opts.sql.empty() && !ReadStatements(&sql))
        return kExitTrouble;
    Socket sock;
    std::string peer;
    if (!Connect(opts, ends, &sock, &peer))
        return kExitTrouble;
    int one = 1;
    setsockopt(sock.s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);

    Client client(opts, sock.s, peer);
    int rc = client.Authenticate(password.text);
    if (rc != kExitOk)
        return rc;
    int status = kExitOk;
    for (const std::string& text : sql) {
        rc = client.Ask(text);
        if (rc == kExitTrouble)
            return rc;
        if (rc == kExitNo)
            status = kExitNo;
    }
    return status;
}
