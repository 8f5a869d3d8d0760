// The message layer: the four fixed-size records of the database
// request/response protocol, and two sets of calls on a connected TCP
// socket that the caller holds. This header includes them all.
//
// message/logged.h: fnRecv, fnMSG_TYPE, fnSEND_AUTH_RES, fnSEND_SQL_RES and
// fnIoctlSocket tell the console every step; use them where the console
// should show the exchange step by step.
// message/whole.h: whole records, silent, bounded and sent until all is out;
// use them in a program that plays an end of the protocol and reports for
// itself.
#ifndef MESSAGE_MESSAGE_H
#define MESSAGE_MESSAGE_H

#include "message/logged.h"
#include "message/records.h"
#include "message/whole.h"

#endif
