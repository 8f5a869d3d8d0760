// The platform seam: the few things the server, the message layer and
// msgpeer need from the operating system that Windows Sockets 2 / the
// Windows kernel and POSIX spell differently, one header for each concern.
// This header includes them all, for a source that wants the whole seam.
// The seam's headers are the only place that tests _WIN32; each platform has
// one source file behind them (platform_posix.cpp, platform_win32.cpp), and
// the other sources hold what the two share.
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include "platform/accept.h"    // listening, accepting, and the shortage guard
#include "platform/console.h"   // whole console lines; the immediate exit
#include "platform/interrupt.h" // Ctrl-C noted, and the socket it shuts
#include "platform/render.h"    // the safe rendering of a peer's bytes
#include "platform/secret.h"    // passwords: read, taken from the environment, wiped
#include "platform/socket.h"    // the socket handle and the calls that differ
#include "platform/thread.h"    // threads, parked threads, locks, sleep and clock

#endif
