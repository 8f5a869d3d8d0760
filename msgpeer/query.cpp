// msgpeer query: authenticates, sends each SQL text as one request and prints
// each answer on standard output.
#include "msgpeer.h"

#include "message/message.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <string>

namespace {

// How long an answer may take: well beyond the time a serving msgpeer gives
// one statement and its wait for a writer's lock.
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
    Client(const QueryOptions& opts, plat_socket s) : opts_(opts), s_(s) {}

    // Sends the authentication request and reads its answer.
    int Authenticate(const char* password) {
        if (fnSEND_AUTH_REQ((int)s_, opts_.user.c_str(), password, opts_.program.c_str(),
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
        if (fnSEND_SQL_REQ((int)s_, sql.c_str(), 0) != 1)
            return Trouble("a request could not be sent");
        std::string answer;
        int rc = Receive(SQL_RES_MSG_TYPE, &answer);
        if (rc != kExitOk)
            return rc;
        // Tabs and line feeds are the rows and columns; anything else that
        // could drive the terminal is escaped.
        std::string out = Rendered(answer, PLAT_RENDER_KEEP_LAYOUT) + "\n";
        plat_console_write(out.data(), out.size());
        return answer.compare(0, 7, "error: ") == 0 ? kExitNo : kExitOk;
    }

  private:
    int Trouble(const std::string& why) {
        Complain(why + " (" + AddressText(Peer()) + ")");
        return kExitTrouble;
    }

    struct sockaddr_in Peer() {
        struct sockaddr_in addr;
        ParseAddress(opts_.address, opts_.port, &addr);
        return addr;
    }

    int Receive(int want, std::string* text) {
        char buf[MSG_RECORD_MAX_SIZE];
        int type = fnRecvRecord((unsigned int)s_, buf, (int)sizeof buf, kAnswerTimeoutMs);
        switch (type) {
        case MSG_RECV_CLOSED:
        case MSG_RECV_CUT:
            return Trouble("the server closed the connection before it answered");
        case MSG_RECV_TIMEOUT:
            return Trouble("no answer within " + std::to_string(kAnswerTimeoutMs / 1000) +
                           " seconds");
        case MSG_RECV_FAILED:
            return Trouble("the connection failed: error " + std::to_string(plat_socket_error()));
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
};

// Every text is checked before anything is sent.
bool TextsFit(const QueryOptions& o) {
    const char* why = nullptr;
    if (o.user.size() > 32)
        why = "--user is longer than 32 characters";
    else if (o.program.size() > 62)
        why = "--program is longer than 62 characters";
    else if (o.database.size() > 32)
        why = "--database is longer than 32 characters";
    for (size_t i = 0; why == nullptr && i < o.sql.size(); i++) {
        if (o.sql[i].size() > kAnswerMax)
            why = "an SQL text is longer than 1024 characters; nothing was sent";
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
            Complain(std::string(kPasswordVariable) + " is longer than 32 characters");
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
        Complain("the password is longer than 32 characters");
        return false;
    }
    return true;
}

// Reads one request per line of standard input and asks it at once.
int AskLines(Client* client) {
    int status = kExitOk;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t\f\v") == std::string::npos)
            continue;
        if (line.size() > kAnswerMax) {
            Complain("a line of input is longer than 1024 characters");
            return kExitTrouble;
        }
        if (line.find('\0') != std::string::npos) {
            Complain("a line of input holds a zero byte");
            return kExitTrouble;
        }
        int rc = client->Ask(line);
        if (rc == kExitTrouble)
            return rc;
        if (rc == kExitNo)
            status = kExitNo;
    }
    return status;
}

} // namespace

int RunQuery(const QueryOptions& opts) {
    if (!TextsFit(opts))
        return kExitTrouble;
    struct sockaddr_in addr;
    if (!ParseAddress(opts.address, opts.port, &addr)) {
        Complain("--address " + opts.address + " is no IPv4 address");
        return kExitTrouble;
    }
    Secret password;
    if (!GetPassword(&password))
        return kExitTrouble;
    if (plat_socket_startup() != 0) {
        Complain("the socket layer did not start");
        return kExitTrouble;
    }
    Socket sock;
    sock.s = socket(AF_INET, SOCK_STREAM, 0);
    if (sock.s == PLAT_INVALID_SOCKET ||
        connect(sock.s, (struct sockaddr*)&addr, sizeof addr) == PLAT_SOCKET_ERROR) {
        Complain("cannot connect to " + AddressText(addr) + ": error " +
                 std::to_string(plat_socket_error()));
        return kExitTrouble;
    }
    int one = 1;
    setsockopt(sock.s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);

    Client client(opts, sock.s);
    int rc = client.Authenticate(password.text);
    if (rc != kExitOk)
        return rc;
    if (opts.sql.empty())
        return AskLines(&client);
    int status = kExitOk;
    for (const std::string& sql : opts.sql) {
        rc = client.Ask(sql);
        if (rc == kExitTrouble)
            return rc;
        if (rc == kExitNo)
            status = kExitNo;
    }
    return status;
}
