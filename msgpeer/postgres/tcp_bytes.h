// What a TCP connection has received, from the kernel's own counts.
#ifndef MSGPEER_POSTGRES_TCP_BYTES_H
#define MSGPEER_POSTGRES_TCP_BYTES_H

// Bytes that arrived on the connection so far; -1 where the system cannot
// tell.
long long BytesReceived(int fd);

// Bytes that have arrived on the socket and wait to be read; 0 where the
// system cannot tell.
long long BytesWaiting(int fd);

#endif
