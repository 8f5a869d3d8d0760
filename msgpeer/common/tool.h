// What msgpeer's two ends share as command-line tools: their exit statuses,
// the variable that carries the password, and complaints on standard error.
#ifndef MSGPEER_TOOL_H
#define MSGPEER_TOOL_H

#include <string>

// Exit statuses, as database shells have them: the answer was "no" (1),
// the command line or the connection was at fault (2).
const int kExitOk = 0;
const int kExitNo = 1;
const int kExitTrouble = 2;
// Interrupted by Ctrl-C, as a shell reports a process ended by SIGINT.
const int kExitCancelled = 130;

// The environment variable that carries the password to either end.
const char kPasswordVariable[] = "MSGPEER_PASSWORD";

// Prints "msgpeer: " and the message on standard error, as one line.
void Complain(const std::string& message);

// The CPUs this process may run on: its affinity where the system has one
// (taskset, a container's cpuset), else the CPUs online; at least 1.
int CpuCount();

#endif
