// The server's command line, server [-p:x] [-i:IP] [-o], and the Settings
// that it fills before any other thread exists.
#ifndef SERVER_ARGS_H
#define SERVER_ARGS_H

#include "platform/platform.h"

// Settings, with their initial values before ValidateArgs.
extern int iPort;      // 5150
extern int bInterface; // 0: every local address
extern int bRecvOnly;  // 0
extern char szAddress[128];

// Prints the usage text and ends the process at once with status 1.
PLAT_NORETURN void usage();

// Reads the options from left to right into the Settings; an unknown
// option or a refused value ends the process through usage.
void ValidateArgs(int argc, char** argv);

// The address to bind: the port's low 16 bits, and the -i address or every
// local address. An -i address that does not parse ends the process
// through usage.
void ListenAddress(struct sockaddr_in* local);

#endif
