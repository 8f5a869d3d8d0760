// msgpeer serve | query: the command line.
#include "msgpeer/common/limits.h"
#include "msgpeer/common/texts.h"
#include "msgpeer/common/tool.h"
#include "msgpeer/query/query.h"
#include "msgpeer/serve/serve.h"
#include "msgpeer/sqlite/workers.h"

#include "platform/console.h"

#include <CLI/CLI.hpp>

#include <string.h>

#include <string>

namespace {

// A worker's end as its exit status, which serve reads; a worker started by
// anything else says why it will not run.
int WorkerExit(WorkerEnd end) {
    // Only kDone gives kExitOk; the other ends break out of the switch and share kExitTrouble
    // below.
    switch (end) {
    case WorkerEnd::kDone:
        return kExitOk;
    case WorkerEnd::kNotServe:
        Complain("an SQLite worker is started by msgpeer serve only");
        break;
    case WorkerEnd::kUnavailable:
        Complain(NotInBuild("--sqlite"));
        break;
    // Ends without a message from here: the exit status alone reports it.
    case WorkerEnd::kBroken:
        break;
    }
    return kExitTrouble;
}

// A number as the help texts spell it.
std::string Number(long long n) { return std::to_string(n); }

// The serve command and its options, read into *serve.
CLI::App* AddServeCommand(CLI::App* app, ServeOptions* serve) {
    // Each option is bound to a field of *serve, which the parser fills later, in app.parse. So
    // *serve must outlive the parse, and its defaults must already be in place here, since
    // capture_default_str copies the present value into the help text.
    CLI::App* serve_cmd = app->add_subcommand("serve", "Answer authentication and SQL requests");
    serve_cmd
        ->add_option("--address", serve->address,
                     "IPv4 or IPv6 address to listen on, or localhost (127.0.0.1)")
        ->capture_default_str();
    // Port 0 is allowed here, unlike in the query command, because a listener can leave the choice
    // to the system.
    serve_cmd->add_option("--port", serve->port, "TCP port to listen on (0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    // An empty user name would read as no --user at all: every client let in.
    const auto not_empty = [](const std::string& v) {
        // A CLI11 check answers with an empty string to accept the value, or with the text of the
        // error to refuse it.
        return v.empty() ? std::string("must not be empty") : std::string();
    };
    serve_cmd
        ->add_option("--user", serve->user,
                     "accept only this user, with the password in " +
                         std::string(kPasswordVariable))
        ->check(not_empty);
    // The pointer is kept because --postgres excludes this option and --workers needs it.
    CLI::Option* sqlite_opt = serve_cmd->add_option(
        "--sqlite", serve->sqlite, "answer SQL from this SQLite file (needs --user)");
    // CLI11 makes an exclusion hold both ways, so giving --sqlite and --postgres together is a
    // command-line error, whichever comes first.
    serve_cmd
        ->add_option("--postgres", serve->postgres,
                     "answer SQL from the PostgreSQL server of this libpq connection string; "
                     "without --user, each client logs in as its own database user")
        ->excludes(sqlite_opt);
    // Not tied to a backend by needs(), which would demand one particular option, while this flag
    // goes with either.
    serve_cmd->add_flag("--writable", serve->writable,
                        "let requests change the --sqlite file or the --postgres database");
    // No default is captured, as the help states it in words: it depends on the machine's CPUs.
    serve_cmd
        ->add_option("--workers", serve->workers,
                     "run at most this many SQL statements at once, each in a worker process "
                     "(default: one per CPU)")
        ->check(CLI::Range(1, kWorkersMax))
        ->needs(sqlite_opt);
    // The same bounds as in SetStatementSeconds, but a value outside them is an error here, where
    // that function would take the nearest bound.
    serve_cmd
        ->add_option("--statement-timeout", serve->statement_timeout,
                     "cancel a request whose statements run longer than this many seconds, "
                     "with --sqlite or --postgres (" +
                         Number(kStatementSecondsMin) + " to " + Number(kStatementSecondsMax) + ")")
        ->check(CLI::Range(kStatementSecondsMin, kStatementSecondsMax))
        ->capture_default_str();
    serve_cmd->add_option("--auth-reply", serve->auth_reply, "text of an accepted authentication")
        ->capture_default_str();
    serve_cmd->add_option("--sql-reply", serve->sql_reply, "answer to SQL without --sqlite")
        ->capture_default_str();
    // The range starts at 1, so the timeout cannot be turned off with 0.
    serve_cmd
        ->add_option("--idle-timeout", serve->idle_timeout,
                     "close a connection silent for this many seconds, or as slow to send one "
                     "record; a login must come within " +
                         Number(kLoginSeconds) + " seconds or this, the shorter")
        ->check(CLI::Range(1, kSecondsOptionMax))
        ->capture_default_str();
    // The two rules in this help text meet without a jump: at 4 * kDescriptorReserve descriptors,
    // a quarter is exactly kDescriptorReserve. Below that, taking a quarter leaves some
    // connections where taking the whole reserve might leave none.
    serve_cmd
        ->add_option(
            "--max-connections", serve->max_connections,
            "hold at most this many connections open (default: " + Number(kMaxConnections) +
                ", or the descriptor limit less " + Number(kDescriptorReserve) +
                " when that is lower; less a quarter under " + Number(4 * kDescriptorReserve) + ")")
        ->check(CLI::Range(1, kCountOptionMax));
    // Counts only connections that have yet to send their login record; the next option counts all
    // from the address, so a connection may fall under both.
    serve_cmd
        ->add_option("--max-per-address", serve->max_per_address,
                     "let at most this many connections from one address (IPv6: its /64) wait "
                     "for their login record")
        ->check(CLI::Range(1, kCountOptionMax))
        ->capture_default_str();
    serve_cmd
        ->add_option("--max-open-per-address", serve->max_open_per_address,
                     "hold at most this many connections from one address (IPv6: its /64) "
                     "open, logged in or not")
        ->check(CLI::Range(1, kCountOptionMax))
        ->capture_default_str();
    // This bounds the queue as a whole and the next option one address's share of it. The parser
    // checks each by itself, not one against the other.
    serve_cmd
        ->add_option("--login-queue", serve->login_queue,
                     "let at most this many whole logins wait for their check, in turns by "
                     "address; one more is closed unchecked")
        ->check(CLI::Range(1, kCountOptionMax))
        ->capture_default_str();
    serve_cmd
        ->add_option("--login-queue-per-address", serve->login_queue_per_address,
                     "let at most this many whole logins from one address wait for their check")
        ->check(CLI::Range(1, kCountOptionMax))
        ->capture_default_str();
    // The chain that added --postgres ended in excludes(), so its pointer was not kept. get_option
    // throws for an unknown name: this must come after that option is added, and spell it the same
    // way.
    CLI::Option* postgres_opt = serve_cmd->get_option("--postgres");
    // With needs(), giving this option without --postgres is a command-line error instead of being
    // silently ignored; the same holds for the pool options and --login-cache below.
    serve_cmd
        ->add_option("--pool-size", serve->pool_size,
                     "with --postgres, keep at most this many sessions for one role and "
                     "database, shared by its clients (default: " +
                         Number(kPoolPerCpu) + " per CPU)")
        ->check(CLI::Range(1, kPoolOptionMax))
        ->needs(postgres_opt);
    // Bounds the sessions of all roles and databases together, where --pool-size bounds those of
    // one pair. With a size of 4 and a maximum of 10, three busy pairs cannot all have their 4.
    serve_cmd
        ->add_option("--pool-max", serve->pool_max,
                     "with --postgres, open at most this many sessions in all, login checks "
                     "included")
        ->check(CLI::Range(1, kPoolOptionMax))
        ->needs(postgres_opt)
        ->capture_default_str();
    serve_cmd
        ->add_option("--pool-idle", serve->pool_idle,
                     "with --postgres, close a session left idle this many seconds")
        ->check(CLI::Range(1, kSecondsOptionMax))
        ->needs(postgres_opt)
        ->capture_default_str();
    // A depth of 1 puts no request behind another. The condition about --writable stands only in
    // the help text: the parser accepts both options together.
    serve_cmd
        ->add_option("--pool-depth", serve->pool_depth,
                     "with --postgres and without --writable, send a session up to this many "
                     "requests at once, each behind the last, when its pool has no idle session")
        ->check(CLI::Range(1, kPoolDepthMax))
        ->needs(postgres_opt)
        ->capture_default_str();
    // The range starts at 0, unlike that of the other pool options, because 0 is a real setting
    // here: every login is checked. With 30, a login that PostgreSQL accepted may be let in again
    // for 30 seconds without asking it. The parser does not refuse --user beside it.
    serve_cmd
        ->add_option("--login-cache", serve->login_cache,
                     "with --postgres and without --user, let a client in again without a new "
                     "check by PostgreSQL for this many seconds (at most " +
                         Number(kLoginCacheMax) +
                         ") after PostgreSQL accepted the same login; a password changed "
                         "meanwhile is honoured only after that (default 0: every login is "
                         "checked)")
        ->check(CLI::Range(0, kLoginCacheMax))
        ->needs(postgres_opt)
        ->capture_default_str();
    serve_cmd->add_flag("--quiet", serve->quiet,
                        "print only the start, refusals and errors, not every connection, "
                        "request and answer");
    // The app owns the command; the pointer only lets main ask whether it was the one parsed.
    return serve_cmd;
}

// The query command and its options, read into *query.
CLI::App* AddQueryCommand(CLI::App* app, QueryOptions* query) {
    // Binds to *query as the serve command does to its own options: the fields are filled in
    // app.parse, and their present values become the defaults shown.
    CLI::App* query_cmd = app->add_subcommand(
        "query", "Send SQL and print each answer; with no SQL, the statements of standard input, "
                 "each ended by ';' or by the end of input, and at a terminal a shell that "
                 "prompts, edits lines and keeps a history (MSGPEER_HISTORY; empty: none)");
    query_cmd
        ->add_option("--address", query->address,
                     "IPv4 or IPv6 address or host name of the server; each address of a name "
                     "is tried in turn")
        ->capture_default_str();
    // Starts at 1, as port 0 is no port that a client can connect to.
    query_cmd->add_option("--port", query->port, "TCP port of the server")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    // With required(), a query without --user fails in the parser, before any connection is tried.
    query_cmd
        ->add_option("--user", query->user,
                     "database user; the password comes from " + std::string(kPasswordVariable) +
                         " or a prompt")
        ->required();
    query_cmd->add_option("--program", query->program, "program name sent with the user")
        ->capture_default_str();
    query_cmd->add_option("--database", query->database, "database name sent with the user");
    // The limits come from shared constants, and a value outside them is refused, not adjusted.
    query_cmd
        ->add_option("--max-answer", query->max_answer,
                     "take answers of at most this many bytes; a longer one is an error, and "
                     "the next statement goes on")
        ->check(CLI::Range(kQueryMaxAnswerMin, kQueryMaxAnswerMax))
        ->capture_default_str();
    // A name without dashes makes this a positional argument. Each shell word is one request, so a
    // statement with blanks must be quoted: "select 1" "select 2" sends two.
    query_cmd->add_option("SQL", query->sql, "SQL statements, one request each, sent as given");
    return query_cmd;
}

} // namespace

// The order of the steps matters: the standard streams are secured before anything else can open a
// descriptor, and a worker is split off before the parser, which does not know its marker, sees
// the arguments. Only then is the command line read and one of the two commands run.
int main(int argc, char** argv) {
    // No socket, database or pipe may take the place of a closed standard stream.
    if (plat_std_streams_open() != 0)
        return 1;
    // serve starts its SQLite workers as msgpeer itself, with this marker.
    if (argc > 1 && strcmp(argv[1], kWorkerArgument) == 0)
        return WorkerExit(RunSqliteWorker(argc, argv));
    NoteProgram(argv[0]);

    // The name given at the end is what the help shows, instead of the path the program was
    // started by.
    CLI::App app{"Either end of the message protocol: a serving peer with scripted answers, a "
                 "SQLite database or a PostgreSQL server behind it, or a client that sends SQL "
                 "and prints the answers.",
                 "msgpeer"};
    app.set_version_flag("--version", MSGPEER_VERSION);
    // Exactly one command must be given; the choice after the parse relies on it.
    app.require_subcommand(1);

    // Both option sets are declared whichever command is used, because the parser holds references
    // to their fields until it has finished.
    ServeOptions serve;
    CLI::App* serve_cmd = AddServeCommand(&app, &serve);
    QueryOptions query;
    AddQueryCommand(&app, &query);

    try {
        // Fills serve or query. Help and the version are reported by an exception too, not only
        // errors, so they also end in the handler below.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and the version end with 0; every error of the command line with 2.
        return app.exit(e) == 0 ? kExitOk : kExitTrouble;
    }
    // serve's threads may still run when it returns (its workers' starter,
    // statements that were running as the listener broke): the process ends
    // at once, without destructors of objects that they may still read.
    if (serve_cmd->parsed())
        plat_exit_now(RunServe(serve));
    // Reached only for the query command: one command is required, and the serve branch above ends
    // the process.
    return RunQuery(query);
}
