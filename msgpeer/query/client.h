// msgpeer query's side of one connection: the login, then one request at a
// time, each answer printed as the server sent it.
#ifndef MSGPEER_QUERY_CLIENT_H
#define MSGPEER_QUERY_CLIENT_H

#include "msgpeer/query/query.h"

#include "platform/socket.h"

#include <string>

// One connection to a server, with the options it was made with.
class Client {
  public:
    Client(const QueryOptions& opts, plat_socket s, const std::string& peer)
        : opts_(opts), s_(s), peer_(peer) {}

    // Sends the authentication request and reads its answer.
    int Authenticate(const char* password);

    // Sends one request, asking for an answer of any length, and prints
    // the answer. kExitNo for an error answer,
    // kExitTrouble when the connection failed, kExitCancelled when Ctrl-C
    // came before the answer did: the connection is then shut, so that the
    // server stops the statement.
    int Ask(const std::string& sql);

    // Whether the server has closed the connection while it waited for a
    // request (as serve does after --idle-timeout).
    bool ClosedByServer() const;

  private:
    int Trouble(const std::string& why);
    int Cancelled();
    // The status of a receive that gave rc, no record or answer.
    int Failed(int rc);
    // The text of the record of type want; *error (SQL answers only) says
    // whether the server sent it as an error.
    int Receive(int want, std::string* text, bool* error);
    // The whole answer of an SQL request, at most --max-answer bytes; one
    // that is longer is read to its end and dropped (kExitNo), so that the
    // connection stays in step for the next request.
    int ReceiveAnswer(std::string* text, bool* error);

    const QueryOptions& opts_;
    plat_socket s_;
    std::string peer_;
};

#endif
