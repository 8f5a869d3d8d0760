// msgpeer query: authenticates, sends each SQL text as one request and prints
// each answer as the server sent it: rows on standard output, errors on
// standard error.
#include "msgpeer/query/query.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/net.h"
#include "msgpeer/common/texts.h"
#include "msgpeer/common/tool.h"
#include "msgpeer/query/client.h"
#include "msgpeer/query/commands.h"
#include "msgpeer/query/lines.h"
#include "msgpeer/sql/statements.h"

#include "message/records.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/render.h"
#include "platform/secret.h"
#include "platform/socket.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A connected socket, closed on every way out.
struct Socket {
    plat_socket s = PLAT_INVALID_SOCKET;
    ~Socket() {
        if (s != PLAT_INVALID_SOCKET)
            plat_close_socket(s);
    }
};

// A password held in memory that is wiped when it goes.
using Secret = plat_secret<64>;

// Every text is checked before anything is sent. Lengths are in bytes, as
// the record's fields hold them.
bool TextsFit(const QueryOptions& o) {
    std::string why;
    if (o.user.size() > AUTH_USER_MAX)
        why = LongerThan("--user", AUTH_USER_MAX, "bytes");
    else if (o.program.size() > AUTH_PROGRAM_MAX)
        why = LongerThan("--program", AUTH_PROGRAM_MAX, "bytes");
    else if (o.database.size() > AUTH_DB_MAX)
        why = LongerThan("--database", AUTH_DB_MAX, "bytes");
    for (size_t i = 0; why.empty() && i < o.sql.size(); i++) {
        if (o.sql[i].size() > SQL_REQ_TEXT_MAX)
            why = LongerThan("an SQL text", SQL_REQ_TEXT_MAX, "bytes") + "; nothing was sent";
    }
    if (!why.empty())
        Complain(why);
    return why.empty();
}

// The password from the environment, or else typed at a terminal.
bool GetPassword(Secret* secret) {
    // Taken out of the environment, as serve does: no child and nothing
    // that shows this process's environment sees it.
    int len = plat_take_secret_env(kPasswordVariable, secret->text, sizeof secret->text);
    if (len >= 0) {
        if ((size_t)len > AUTH_PASSWORD_MAX) {
            Complain(LongerThan(kPasswordVariable, AUTH_PASSWORD_MAX, "bytes"));
            return false;
        }
        return true;
    }
    if (!plat_stdin_is_terminal()) {
        Complain(std::string(kPasswordVariable) +
                 " is not set and standard input is no terminal to ask for the password");
        return false;
    }
    int n = plat_read_secret("Password: ", secret->text, sizeof secret->text);
    if (n < 0) {
        Complain("no password was read");
        return false;
    }
    if ((size_t)n > AUTH_PASSWORD_MAX) {
        Complain(LongerThan("the password", AUTH_PASSWORD_MAX, "bytes"));
        return false;
    }
    return true;
}

// Whether an answer's status ends the run: the connection failed, or
// Ctrl-C came.
bool Ended(int rc) { return rc == kExitTrouble || rc == kExitCancelled; }

// Why a statement of standard input cannot be sent, or empty when it can.
std::string Unsendable(const Statement& s) {
    std::string at = "the statement on line " + std::to_string(s.line) + " of standard input";
    if (s.text.size() > SQL_REQ_TEXT_MAX)
        return LongerThan(at, SQL_REQ_TEXT_MAX, "bytes");
    if (s.text.find('\0') != std::string::npos)
        return at + " holds a zero byte";
    return std::string();
}

// What was sent before a refusal, for its message.
std::string SentBefore(size_t sent) {
    if (sent == 0)
        return "nothing was sent";
    return sent == 1 ? "the statement before it was sent"
                     : "the " + std::to_string(sent) + " statements before it were sent";
}

// Connects to the first of the addresses that takes the connection.
bool Connect(const QueryOptions& opts, const std::vector<Endpoint>& ends, Socket* sock,
             std::string* peer) {
    std::string failures;
    for (const Endpoint& end : ends) {
        std::string text = AddressText(end.addr);
        plat_socket s = plat_socket_open(end.addr.ss_family, SOCK_STREAM, 0);
        if (s != PLAT_INVALID_SOCKET &&
            connect(s, (const struct sockaddr*)&end.addr, end.len) != PLAT_SOCKET_ERROR) {
            sock->s = s;
            *peer = text;
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
            return true;
        }
        int err = plat_socket_error();
        if (s != PLAT_INVALID_SOCKET)
            plat_close_socket(s);
        failures += (failures.empty() ? "" : "; ") + text + ": " + SocketErrorText(err);
    }
    if (ends.size() == 1)
        Complain("cannot connect to " + failures);
    else
        Complain("cannot connect to " + Rendered(opts.address, 0) + " port " +
                 std::to_string(opts.port) + ": " + failures);
    return false;
}

// The connection, logged in, and what it takes to log in again.
struct Session {
    explicit Session(const QueryOptions& o) : opts(o) {}
    const QueryOptions& opts;
    std::vector<Endpoint> ends;
    Secret password;
    Socket sock;
    std::unique_ptr<Client> client;

    // Connects and logs in; the status.
    int Open() {
        Socket fresh;
        std::string peer;
        if (!Connect(opts, ends, &fresh, &peer))
            return kExitTrouble;
        std::swap(sock.s, fresh.s);
        client.reset(new Client(opts, sock.s, peer));
        return client->Authenticate(password.text);
    }

    // Closes the connection, so that the server stops what it runs for it;
    // the next statement logs in again.
    void Close() {
        client.reset();
        if (sock.s != PLAT_INVALID_SOCKET)
            plat_close_socket(sock.s);
        sock.s = PLAT_INVALID_SOCKET;
    }
};

// Where a statement typed at the terminal stands, for its prompt: a new
// one, or one that goes on (inside a quote or a comment, or before its ';').
const char* Prompt(const StatementSplitter& splitter) {
    return splitter.Begun() || !splitter.Inside().what.empty() ? "msgpeer-> " : "msgpeer=> ";
}

// Where the statements come from: the command line (each sent as given,
// empty ones too), standard input, or the shell at a terminal.
enum class Source { kArguments, kStandardInput, kTerminal };

// What the statements asked so far came to.
struct Run {
    int status = kExitOk; // kExitNo once an answer was an error
    size_t sent = 0;
    bool cancelled = false; // at the shell: Ctrl-C cancelled a statement of this line
};

// Asks a statement typed at the terminal. serve closes a connection that
// stays silent for its --idle-timeout, as one at a prompt may, and Ctrl-C
// closes one whose statement it cancels: then query logs in again, once,
// before the statement. A cancelled statement (or login) leaves the shell at
// its prompt, without a connection.
int AskTyped(Session* session, const std::string& sql) {
    int rc = kExitOk;
    if (!session->client) {
        rc = session->Open();
    } else if (session->client->ClosedByServer()) {
        Complain("the server closed the idle connection; logging in again");
        rc = session->Open();
    }
    if (rc != kExitOk && rc != kExitCancelled && plat_interrupted()) {
        Complain("cancelled");
        rc = kExitCancelled;
    }
    if (rc == kExitOk)
        rc = session->client->Ask(sql);
    else if (rc == kExitNo)
        rc = kExitTrouble; // denied now: the login that worked before no longer does
    if (rc == kExitCancelled) {
        session->Close();
        plat_interrupt_take();
    }
    return rc;
}

// Asks each statement in turn and counts its answer into *run. False when
// the run ends here, with run->status: the connection failed, Ctrl-C came,
// or a statement of standard input cannot be sent (at the shell, one that
// cannot be sent is refused alone and a cancelled one ends only its line,
// and the shell goes on).
bool AskEach(Session* session, const std::vector<Statement>& statements, Source from, Run* run) {
    for (const Statement& s : statements) {
        if (from != Source::kArguments) {
            if (s.text.empty())
                continue; // only blanks and comments
            std::string why = Unsendable(s);
            if (!why.empty() && from == Source::kStandardInput) {
                Complain(why + "; " + SentBefore(run->sent));
                run->status = kExitTrouble;
                return false;
            }
            if (!why.empty()) {
                Complain(why + "; it was not sent");
                run->status = kExitTrouble;
                continue;
            }
        }
        int rc =
            from == Source::kTerminal ? AskTyped(session, s.text) : session->client->Ask(s.text);
        if (rc == kExitCancelled && from == Source::kTerminal) {
            // Ctrl-C stops the rest of the line too; the shell goes on.
            if (run->status == kExitOk)
                run->status = kExitNo;
            run->cancelled = true;
            return true;
        }
        if (Ended(rc)) {
            run->status = rc;
            return false;
        }
        if (rc == kExitNo && run->status == kExitOk)
            run->status = kExitNo;
        run->sent++;
    }
    return true;
}

// Reads standard input as it comes and asks each statement as soon as its
// ';' has arrived. Only the statement being read is held: one that grows
// past what a request carries is refused at once, without reading on.
int AskStandardInput(Session* session) {
    StatementSplitter splitter;
    std::vector<Statement> done;
    Run run;
    // The statement being read is measured each time it doubles, so that a
    // long one costs no more than reading it.
    size_t measured = 0;
    char buf[16384];
    for (;;) {
        long n = plat_read_stdin_or_interrupt(buf, sizeof buf);
        if (n == -2) {
            Complain("cancelled; " + SentBefore(run.sent));
            return kExitCancelled;
        }
        if (n < 0) {
            Complain("standard input could not be read; " + SentBefore(run.sent));
            return kExitTrouble;
        }
        done.clear();
        if (n == 0) {
            Unclosed open = splitter.Finish(&done);
            if (!open.what.empty()) {
                Complain("standard input ends inside " + open.what + " begun on line " +
                         std::to_string(open.line) + ": the unfinished statement from line " +
                         std::to_string(open.rest.line) + " was not sent; " + SentBefore(run.sent));
                // The complete statements before it are sent below.
                run.status = kExitTrouble;
            }
        } else {
            splitter.Feed(buf, (size_t)n, &done);
        }
        if (!AskEach(session, done, Source::kStandardInput, &run))
            return run.status;
        if (n == 0)
            return run.status;
        if (!done.empty())
            measured = 0;
        size_t held = splitter.Held();
        if (held > SQL_REQ_TEXT_MAX && held > 2 * measured) {
            measured = held;
            Statement so_far = splitter.Current();
            if (so_far.text.size() > SQL_REQ_TEXT_MAX) {
                Complain(Unsendable(so_far) + "; " + SentBefore(run.sent));
                return kExitTrouble;
            }
        }
    }
}

// The shell: prompts, reads a line at a time and asks each statement as
// soon as it is complete, until the end of input or \q. Ctrl-C at the
// prompt drops what was typed of the statement. A line that begins with a
// backslash, outside a quote or a comment, is the shell's own command.
int AskTerminal(Session* session) {
    LineReader reader(HistoryFile());
    StatementSplitter splitter;
    std::vector<Statement> done;
    std::string typed; // the lines of the statement being typed, for the history
    Run run;
    std::string line;
    for (;;) {
        LineRead got = reader.Read(Prompt(splitter), &line);
        if (got == LineRead::kEnd)
            break;
        if (got == LineRead::kInterrupted) {
            splitter = StatementSplitter();
            typed.clear();
            fputs("\n", stdout);
            fflush(stdout);
            continue;
        }
        std::string name;
        ShellCommand command =
            splitter.Inside().what.empty() ? ReadShellCommand(line, &name) : ShellCommand::kNone;
        if (command == ShellCommand::kQuit)
            return run.status;
        if (command == ShellCommand::kHelp) {
            plat_console_write(ShellHelp(), strlen(ShellHelp()));
            continue;
        }
        if (command == ShellCommand::kUnknown) {
            Complain("unknown command " + Rendered(name, PLAT_RENDER_KEEP_BACKSLASH) +
                     "; \\? lists them");
            continue;
        }
        typed += (typed.empty() ? "" : "\n") + line;
        line += '\n';
        done.clear();
        splitter.Feed(line.data(), line.size(), &done);
        if (!AskEach(session, done, Source::kTerminal, &run))
            return run.status;
        if (run.cancelled) // what the line held after the cancelled statement goes too
            splitter = StatementSplitter();
        run.cancelled = false;
        if (!splitter.Begun() && splitter.Inside().what.empty()) {
            reader.Remember(typed);
            typed.clear();
        }
    }
    // An unfinished statement at the end of input is dropped, as psql
    // drops it.
    fputs("\n", stdout);
    fflush(stdout);
    return run.status;
}

} // namespace

int RunQuery(const QueryOptions& opts) {
    if (!TextsFit(opts))
        return kExitTrouble;
    if (plat_socket_startup() != 0) {
        Complain(kSocketLayerFailed);
        return kExitTrouble;
    }
    Session session(opts);
    std::string why;
    if (!ResolveAddress(opts.address, opts.port, &session.ends, &why)) {
        Complain("--address " + Rendered(opts.address, 0) + " " + why);
        return kExitTrouble;
    }
    if (!GetPassword(&session.password))
        return kExitTrouble;
    int rc = session.Open();
    if (rc != kExitOk)
        return rc;
    // From here Ctrl-C cancels the statement under way and ends the run,
    // or at the shell's prompt drops the line.
    plat_interrupt_catch();
    if (opts.sql.empty())
        return plat_stdin_is_terminal() ? AskTerminal(&session) : AskStandardInput(&session);
    std::vector<Statement> statements;
    for (const std::string& text : opts.sql)
        statements.push_back(Statement{text, 0, 0});
    Run run;
    AskEach(&session, statements, Source::kArguments, &run);
    return run.status;
}
