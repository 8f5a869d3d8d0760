// What libpq reads of a session's socket, counted by serve itself as libpq
// reads it, whatever the transport (TCP, a Unix socket, under SSL or not),
// and held to a limit: libpq keeps a message whole before it hands any of
// it over, and would read a message of any length the server sends.
#ifndef MSGPEER_POSTGRES_LIBPQ_READS_H
#define MSGPEER_POSTGRES_LIBPQ_READS_H

#include <limits.h>

// One session's socket, what libpq has read of it, and how far it may read.
struct LibpqReads {
    int fd = -1;
    long long received = 0;
    // Past it libpq finds nothing to read (as on a socket with no bytes
    // waiting) until the limit is raised: what the server sends meanwhile
    // stays in the kernel's buffers and in the server's.
    long long limit = LLONG_MAX;
};

// While one lives, what libpq reads of its socket on this thread is counted
// and held to its limit. Only for libpq in non-blocking mode: a blocking
// call that found nothing to read would wait for ever.
class CountingLibpqReads {
  public:
    explicit CountingLibpqReads(LibpqReads* reads);
    ~CountingLibpqReads();
    CountingLibpqReads(const CountingLibpqReads&) = delete;
    CountingLibpqReads& operator=(const CountingLibpqReads&) = delete;

  private:
    LibpqReads* outer_;
};

// Whether libpq's reads reach serve's count in this build and on this
// system. Without it nothing is counted, and no limit holds.
bool LibpqReadsCounted();

// Bytes that have arrived on the socket and wait to be read; 0 where the
// system cannot tell.
long long BytesWaiting(int fd);

#endif
