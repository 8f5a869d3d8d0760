// libpq's messages, as serve shows them, and the notices it drops.
#ifndef MSGPEER_POSTGRES_MESSAGES_H
#define MSGPEER_POSTGRES_MESSAGES_H

#include <string>

// The first line of a libpq message, without its line end.
std::string FirstLine(const char* message);

// A message of libpq's for the console: every line of it, rendered.
std::string ConsoleText(const char* message);

// A notice processor that drops every notice.
void DropNotice(void*, const char*);

#endif
