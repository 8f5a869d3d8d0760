// How long a request's statements may take (--statement-timeout): set by
// serve at its start, and again whenever its settings are read anew; read
// by the backends at every request, from any thread.
#ifndef MSGPEER_COMMON_STATEMENT_TIME_H
#define MSGPEER_COMMON_STATEMENT_TIME_H

#include <string>

// Sets the time, in seconds (kStatementSecondsMin to kStatementSecondsMax;
// a value out of them is taken as the nearest bound).
void SetStatementSeconds(int seconds);

// The time now, in seconds and in milliseconds.
int StatementSeconds();
int StatementMs();

// The error of a request stopped at that time, after seconds: it names the
// option, so that a client knows what to change.
std::string StatementTimedOut(int seconds);

#endif
