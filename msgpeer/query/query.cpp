// msgpeer query: authenticates, sends each SQL text as one request and prints
// each answer on standard output, as the server sent it.
#include "msgpeer/query/query.h"

#include "msgpeer/answer.h"
#include "msgpeer/net.h"
#include "msgpeer/query/client.h"
#include "msgpeer/query/statements.h"
#include "msgpeer/tool.h"

#include "message/records.h"
#include "platform/secret.h"
#include "platform/socket.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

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
    ~Secret() { plat_wipe(text, sizeof text); }
};

// Every text is checked before anything is sent. Lengths are in bytes, as
// the record's fields hold them.
bool TextsFit(const QueryOptions& o) {
    const char* why = nullptr;
    if (o.user.size() > AUTH_USER_MAX)
        why = "--user is longer than 32 bytes";
    else if (o.program.size() > AUTH_PROGRAM_MAX)
        why = "--program is longer than 62 bytes";
    else if (o.database.size() > AUTH_DB_MAX)
        why = "--database is longer than 32 bytes";
    for (size_t i = 0; why == nullptr && i < o.sql.size(); i++) {
        if (o.sql[i].size() > SQL_REQ_TEXT_MAX)
            why = "an SQL text is longer than 1024 bytes; nothing was sent";
    }
    if (why != nullptr)
        Complain(why);
    return why == nullptr;
}

// The password from the environment, or else typed at a terminal.
bool GetPassword(Secret* secret) {
    // Taken out of the environment, as serve does: no child and nothing
    // that shows this process's environment sees it.
    int len = plat_take_secret_env(kPasswordVariable, secret->text, sizeof secret->text);
    if (len >= 0) {
        if ((size_t)len > AUTH_PASSWORD_MAX) {
            Complain(std::string(kPasswordVariable) + " is longer than 32 bytes");
            return false;
        }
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
    if ((size_t)n > AUTH_PASSWORD_MAX) {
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
        if (s.text.size() > SQL_REQ_TEXT_MAX) {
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
        plat_socket s = plat_socket_open(end.addr.ss_family, SOCK_STREAM, 0);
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
