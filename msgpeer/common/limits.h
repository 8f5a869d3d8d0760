// Every default, bound and timeout of msgpeer, each in one place: the
// options' defaults and ranges, the limits that keep one peer from taking
// more than its share, and the waits that keep a stuck peer or backend from
// holding anything for good. The help texts and the messages are built from
// these, so that a value changed here changes them too.
#ifndef MSGPEER_COMMON_LIMITS_H
#define MSGPEER_COMMON_LIMITS_H

#include <stddef.h>

#include <chrono>

// ---- Either end ----

// The address and port that serve listens on and query connects to unless
// told otherwise: the loopback, so that a server started to try something
// is not reachable from elsewhere.
const char kDefaultAddress[] = "127.0.0.1";
const int kDefaultPort = 5151;

// ---- serve's options ----

// The default text of an accepted login (--auth-reply), and of the answer
// to SQL when no database is behind serve (--sql-reply).
const char kDefaultAuthReply[] = "ok";
const char kDefaultSqlReply[] = "ok";
// The default of --idle-timeout: a connection silent this long, or as slow
// to send one record, is closed, so that an idle client holds no slot
// forever while a human at a shell still has time to type.
const int kDefaultIdleSeconds = 60;
// The longest time an option in seconds takes (--idle-timeout,
// --pool-idle): a day, beyond which a connection or a session left idle is
// as good as held for good.
const int kSecondsOptionMax = 86400;
// The most that a count of connections or logins may be set to
// (--max-connections, --max-per-address, --login-queue...): far beyond any
// descriptor limit, so that only a typing error is refused.
const int kCountOptionMax = 1000000;
// The most SQLite workers (--workers): each is a process with a database
// connection of its own, and a statement runs on one CPU, so more workers
// than a large machine's CPUs only add processes.
const int kWorkersMax = 64;

// ---- Connections and logins ----

// A connection must log in within this many seconds, or --idle-timeout when
// that is shorter: a client sends its login as it connects.
const int kLoginSeconds = 10;
// A denied login is answered after this long; a correct one at once, so
// that guessing a password costs a second a try.
const int kDeniedDelayMs = 1000;
// After a last answer, what the client had already sent is read and dropped
// for at most this long and this much, so that it reads the answer, not a
// reset.
const int kDrainMs = 2000;
const size_t kDrainMax = 64 * 1024;

// The default of --max-connections, where the descriptor limit allows it.
const int kMaxConnections = 10000;
// Descriptors kept for anything but connections: the listener, the
// workers' sockets, the console, a database's own; a kDescriptorReserveShare-th
// of a limit under kDescriptorReserveShare times this.
const int kDescriptorReserve = 100;
const int kDescriptorReserveShare = 4;
// At most this many connections wait for a whole login record at once.
const int kMaxWaitingForLogin = 256;
// The default of --max-per-address: connections from one address without
// a whole login record yet. A client sends its login as it connects, within
// a round trip; a quarter of those places is left to any one address.
const int kDefaultMaxPerAddress = 64;
// The default of --max-open-per-address: connections of one address open
// at once, logged in or not, so that a large application server fits.
const int kDefaultMaxOpenPerAddress = 1000;
// The defaults of --login-queue and --login-queue-per-address: whole
// logins that wait for their check, in all and from one address.
const int kDefaultLoginQueue = 4000;
const int kDefaultLoginQueuePerAddress = 1000;
// The most denials (checks under way counted) in any kDenialWindowMs: for
// one address, and for all together, so that guessing passwords is slow
// however many connections a peer holds. The last kDenialsKeptForNew of
// the bound for all are left to addresses with no denial in the last
// kRecentDenialMs, so that guessers on many addresses do not hold a client
// back.
const int kDenialsPerAddress = 8;
const int kDenials = 256;
const int kDenialsKeptForNew = 32;
const int kDenialWindowMs = 1000;
const int kRecentDenialMs = 10000;

// ---- serve's event loop ----

// Reads of one connection in one turn of the loop, so that one busy peer
// does not hold the others back.
const int kReadsPerTurn = 8;
// Connections accepted that the loop has not yet seen, at most: past it the
// accepting thread waits for the loop.
const int kUnseenMax = 64;
// How often a request whose socket the loop cannot watch is looked at.
const int kUnwatchedLookMs = 10;
// A console line of a kind that a flood repeats (a connection turned away)
// is printed once in this long at most, with a count of those left out.
const int kFloodLineMs = 1000;
// The most threads that open PostgreSQL's sessions (logins, and --user's
// pools), whatever --pool-max says: a server seldom takes more connections
// than this, and past it logins wait for a thread as they would for a slot.
const int kPostgresThreadsMax = 256;

// ---- Statements, on either backend ----

// How long a request may wait for what runs it, a SQLite worker or a
// session of its pool, before its statement's own time begins; past it the
// answer is "error: busy". Long enough to ride out a burst, short enough
// that a client learns soon that serve is full.
const int kRequestWaitMs = 10000;

// The default of --statement-timeout, and its bounds: how long a request's
// statements may take, from the request to its answer: long enough for any
// ordinary query, short enough that no client holds a worker or a session
// for long. PostgreSQL gets it as statement_timeout. At most an hour: past
// that a statement is a batch job, not a request.
const int kDefaultStatementSeconds = 5;
const int kStatementSecondsMin = 1;
const int kStatementSecondsMax = 3600;
// How often a running statement looks whether its client is still there
// (see ClientWatch): a statement whose client left stops within this.
const int kClientLookMs = 100;

// ---- SQLite ----

// How long a statement may wait for a worker.
const int kWorkerWaitMs = kRequestWaitMs;
// How much earlier than serve's deadline a worker ends a statement itself,
// so that an ordinary long statement answers without a kill.
const int kWorkerMarginMs = 100;
// How long past its budget a worker that serve has not stopped ends itself
// (its alarm), in seconds: the backstop behind serve's own kill.
const int kWorkerBackstopSeconds = 2;
// How long a new worker may take to report that it has started.
const int kWorkerStartMs = 20000;
// The pause before starting a worker again after a start failed.
const std::chrono::seconds kWorkerRetryPause(1);
// All SQLite may hold at once in one worker: a request such as
// randomblob(1e9) fails with "out of memory" instead of taking the
// machine's memory.
const long long kSqliteHeapLimit = 256LL << 20;
// The descriptors looked at, at most, to make those that serve was started
// with close-on-exec where a spawn cannot close them: a limit may be
// unbounded, and no process of serve holds more.
const long kInheritedScanMax = 1L << 20;
// SQLite's virtual machine steps between two looks at a statement's
// deadline: often enough for a prompt stop, rare enough to cost nothing.
const int kSqliteStepsPerLook = 1000;

// ---- PostgreSQL: the pools ----

// The default of --pool-size: sessions of one pool per CPU.
const int kPoolPerCpu = 4;
// The default of --pool-max: sessions open or opening, login checks
// included; a fifth of a default PostgreSQL's 100 connections, so that its
// other clients keep the rest.
const int kDefaultPoolMax = 20;
// The default of --pool-idle: an idle session closes after this long.
const int kDefaultPoolIdleSeconds = 60;
// The default of --pool-depth: read-only requests in flight on one session,
// and its bound: each one behind the first waits for those before it.
const int kDefaultPoolDepth = 4;
const int kPoolDepthMax = 8;
// The most sessions that --pool-size and --pool-max may be set to.
const int kPoolOptionMax = 10000;
// The most seconds of --login-cache: a password changed meanwhile is
// honoured only after this, so it stays short.
const int kLoginCacheMax = 60;
// The most proofs of accepted logins kept: past it, expired ones are
// dropped, and a new one is not kept while none has expired.
const size_t kProofsMax = 4096;
// How long a request may wait for a session of its pool. The same bound
// holds for the login whose turn has come and that waits for a slot to
// open its session (the door lets one through at a time while it waits,
// and its queue has no bound of time): once it has waited half this long,
// a busy pool's session is closed for it; past it every slot is the last
// session of a pool with clients, which none gives up, and the login is
// denied, so that the logins behind it are not held for good.
const int kPoolWaitMs = kRequestWaitMs;

// ---- PostgreSQL: logins ----

// The longest PGPASSWORD taken.
const int kSecretMax = 1024;
// How long a login may take to reach the server, unless the connection
// string says otherwise: libpq's connect_timeout, in seconds.
const char kConnectTimeout[] = "10";
// How often a backend checks that its client, serve, is still there while a
// statement runs: one whose session serve has dropped stops by itself.
const int kClientCheckMs = 1000;
// What a login finds about its role that each login of it would say again
// (the functions it may run outside the transaction, its log level): said
// at the first, then at most once this often, for each of at most this many
// texts.
const int kRoleNoteEveryMs = 60000;
const size_t kRoleNoteTexts = 64;

// ---- PostgreSQL: a session's requests ----

// How much longer serve waits for a statement before it cancels it itself,
// and then for the cancel to take effect before it gives the session up.
const int kGraceMs = 2000;
const int kCancelWaitMs = 5000;
// How often a request looks whether its cancel has reached the server.
const int kCancelLookMs = 10;
// Reads of one session in one turn, and steps of all kinds (a read, a
// result, a row of a copy), so that one long answer does not hold the loop
// back: the rest waits for the next turn, which comes at once.
const int kSessionReadsPerTurn = 16;
const int kSessionStepsPerTurn = 1024;
// The receive buffer of a session's connection: far more than an answer.
const int kReceiveWindow = 64 * 1024;
// The most a single message from the server may carry before serve has
// seen it whole: libpq would hold all of it in memory at once.
const long long kMessageMax = 4 << 20;
// A request may join those in flight on a session only while the one at
// their head has run less than this long: one that takes longer holds back
// every request queued behind it.
const int kJoinBehindMs = 50;
// Requests queued behind one that has run this long are handed back, to be
// sent on another session: a long statement delays no one else for long.
// Only requests not yet written can be: one written may have run, and is
// never sent again. So a request is written behind others only where none
// ahead of it may run long.
const int kHoldBehindMs = 100;
// The statements' texts whose last time is kept, across sessions.
const size_t kTextsKept = 4096;

// ---- PostgreSQL: ending a given-up statement's backend ----

// How long one try at ending it may take to connect: libpq's
// connect_timeout, in seconds.
const char kEndBackendConnectTimeout[] = "5";
// How long ending it goes on trying when no connection slot is free, and
// the pause between tries.
const int kEndBackendMs = 2000;
const int kEndBackendRetryMs = 100;
// How often the backstop looks whether a given-up backend is gone.
const int kGoneLookMs = 20;
// The prepared transactions rolled back behind a given-up request are those
// of the time since the request began, and this much before it: the
// server's clock and serve's need not agree to the millisecond.
const int kPreparedSlackMs = 1000;

// ---- query ----

// The default program name that query sends with its login.
const char kDefaultProgram[] = "msgpeer";
// How long an answer may take, from its request until it is whole: well
// beyond the time a serving msgpeer gives one statement and its wait for a
// writer's lock. A server that sends a byte now and then does not stretch it.
const int kAnswerTimeoutMs = 60000;
// The longest answer query takes (--max-answer), in bytes: what it holds in
// memory for one answer. Its least is a record's text, which every server
// may send; its most keeps the buffer within a 32-bit process's reach.
const long long kQueryMaxAnswer = 16LL << 20;
const long long kQueryMaxAnswerMin = 1024;
const long long kQueryMaxAnswerMax = 1LL << 30;
// Statements that the shell's history keeps: as many as psql keeps.
const int kHistorySize = 500;

#endif
