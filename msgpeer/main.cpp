// msgpeer serve | query: the command line, and what both ends share.
#include "msgpeer.h"

#include <CLI/CLI.hpp>

#include <stdio.h>
#include <string.h>

#include <algorithm>

void Complain(const std::string& message) {
    std::string line = "msgpeer: " + message + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

std::string AddressText(const struct sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (addr.ss_family == AF_INET6) {
        const struct sockaddr_in6* a = reinterpret_cast<const struct sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

bool ParseNumericAddress(const std::string& text, int port, Endpoint* end) {
    memset(end, 0, sizeof *end);
    // inet_pton takes the whole text or nothing: no trailing junk, no short
    // forms such as 127.1; a zero byte would end the text early.
    if (text.find('\0') != std::string::npos)
        return false;
    struct sockaddr_in* v4 = reinterpret_cast<struct sockaddr_in*>(&end->addr);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((unsigned short)port);
        end->len = sizeof *v4;
        return true;
    }
    struct sockaddr_in6* v6 = reinterpret_cast<struct sockaddr_in6*>(&end->addr);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((unsigned short)port);
        end->len = sizeof *v6;
        return true;
    }
    return false;
}

namespace {

// A host name as the resolver takes it: labels of letters, digits, '-' and
// '_' between dots. Anything else (a blank, a second word) is refused before
// any look-up.
bool IsHostName(const std::string& text) {
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-')
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || (c == '.' && text[i - 1] != '.');
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool ResolveAddress(const std::string& text, int port, std::vector<Endpoint>* ends,
                    std::string* why) {
    ends->clear();
    Endpoint one;
    if (ParseNumericAddress(text, port, &one)) {
        ends->push_back(one);
        return true;
    }
    if (!IsHostName(text)) {
        *why = "is no IPv4 or IPv6 address or host name";
        return false;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(text.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *why = std::string("cannot be resolved: ") + plat_resolve_error_words(rc);
        return false;
    }
    for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            (size_t)a->ai_addrlen > sizeof one.addr)
            continue;
        memset(&one, 0, sizeof one);
        memcpy(&one.addr, a->ai_addr, a->ai_addrlen);
        one.len = (plat_socklen)a->ai_addrlen;
        ends->push_back(one);
    }
    freeaddrinfo(found);
    if (ends->empty()) {
        *why = "has no IPv4 or IPv6 address";
        return false;
    }
    return true;
}

std::string SocketErrorText(int code) {
    return std::string(plat_socket_error_words(code)) + " (error " + std::to_string(code) + ")";
}

std::string FieldText(const char* field, size_t width) {
    const void* zero = memchr(field, 0, width);
    size_t len = zero != nullptr ? (size_t)(static_cast<const char*>(zero) - field) : width;
    return std::string(field, len);
}

std::string Rendered(const std::string& bytes, unsigned flags) {
    std::string out(PLAT_RENDER_SIZE(bytes.size()), '\0');
    out.resize(plat_render_text(&out[0], bytes.data(), bytes.size(), flags));
    return out;
}

// The length of the piece of a rendered text that starts at p: an escape
// (\\, \t, \n, \r, \xNN), a whole UTF-8 character or one byte.
size_t RenderedPiece(const std::string& text, size_t p) {
    unsigned char c = (unsigned char)text[p];
    size_t len = 1;
    if (c == '\\')
        len = p + 1 < text.size() && text[p + 1] == 'x' ? 4 : 2;
    else if (c >= 0xF0)
        len = 4;
    else if (c >= 0xE0)
        len = 3;
    else if (c >= 0xC0)
        len = 2;
    return std::min(len, text.size() - p);
}

std::string ErrorAnswer(const std::string& message) {
    // Rendered as a row's values are, so that a client reads one convention
    // whatever the answer.
    std::string answer = "error: " + Rendered(message, 0);
    if (answer.size() > kAnswerMax) {
        // Cut between pieces, never inside an escape or a character.
        size_t cut = 0;
        for (size_t next = 0; next <= kAnswerMax - 3; next += RenderedPiece(answer, next))
            cut = next;
        answer.resize(cut);
        answer += "...";
    }
    return answer;
}

PostgresLogin::~PostgresLogin() {
    volatile char* p = &password[0];
    for (size_t i = 0; i < password.size(); i++)
        p[i] = 0;
}

int main(int argc, char** argv) {
    // No socket, database or pipe may take the place of a closed standard stream.
    if (plat_std_streams_open() != 0)
        return 1;
    // serve starts its SQLite workers as msgpeer itself, with this marker.
    if (argc > 1 && strcmp(argv[1], kWorkerArgument) == 0)
        return RunSqliteWorker(argc, argv);

    CLI::App app{"Either end of the message protocol: a serving peer with scripted answers, a "
                 "SQLite database or a PostgreSQL server behind it, or a client that sends SQL "
                 "and prints the answers.",
                 "msgpeer"};
    app.set_version_flag("--version", MSGPEER_VERSION);
    app.require_subcommand(1);

    ServeOptions serve;
    CLI::App* serve_cmd = app.add_subcommand("serve", "Answer authentication and SQL requests");
    serve_cmd
        ->add_option("--address", serve.address,
                     "IPv4 or IPv6 address to listen on, or localhost (127.0.0.1)")
        ->capture_default_str();
    serve_cmd->add_option("--port", serve.port, "TCP port to listen on (0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    // An empty user name would read as no --user at all: every client let in.
    const auto not_empty = [](const std::string& v) {
        return v.empty() ? std::string("must not be empty") : std::string();
    };
    serve_cmd
        ->add_option("--user", serve.user,
                     "accept only this user, with the password in " +
                         std::string(kPasswordVariable))
        ->check(not_empty);
    CLI::Option* sqlite_opt = serve_cmd->add_option(
        "--sqlite", serve.sqlite, "answer SQL from this SQLite file (needs --user)");
    serve_cmd
        ->add_option("--postgres", serve.postgres,
                     "answer SQL from the PostgreSQL server of this libpq connection string; "
                     "without --user, each client logs in as its own database user")
        ->excludes(sqlite_opt);
    serve_cmd->add_flag("--writable", serve.writable,
                        "let requests change the --sqlite file or the --postgres database");
    serve_cmd
        ->add_option("--workers", serve.workers,
                     "run at most this many SQL statements at once, each in a worker process "
                     "(default: one per CPU)")
        ->check(CLI::Range(1, 64))
        ->needs(sqlite_opt);
    serve_cmd->add_option("--auth-reply", serve.auth_reply, "text of an accepted authentication")
        ->capture_default_str();
    serve_cmd->add_option("--sql-reply", serve.sql_reply, "answer to SQL without --sqlite")
        ->capture_default_str();
    serve_cmd
        ->add_option("--idle-timeout", serve.idle_timeout,
                     "close a connection silent for this many seconds, or as slow to send one "
                     "record; a login must come within 10 seconds or this, the shorter")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    serve_cmd
        ->add_option("--max-connections", serve.max_connections,
                     "close new connections at once while this many are open")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();

    QueryOptions query;
    CLI::App* query_cmd = app.add_subcommand(
        "query", "Send SQL and print each answer; with no SQL, the statements of standard input, "
                 "each ended by ';' or by the end of input");
    query_cmd
        ->add_option("--address", query.address,
                     "IPv4 or IPv6 address or host name of the server; each address of a name "
                     "is tried in turn")
        ->capture_default_str();
    query_cmd->add_option("--port", query.port, "TCP port of the server")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    query_cmd
        ->add_option("--user", query.user,
                     "database user; the password comes from " + std::string(kPasswordVariable) +
                         " or a prompt")
        ->required();
    query_cmd->add_option("--program", query.program, "program name sent with the user")
        ->capture_default_str();
    query_cmd->add_option("--database", query.database, "database name sent with the user");
    query_cmd->add_option("SQL", query.sql, "SQL statements, one request each, sent as given");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and the version end with 0; every error of the command line with 2.
        return app.exit(e) == 0 ? kExitOk : kExitTrouble;
    }
    if (serve_cmd->parsed())
        return RunServe(serve);
    return RunQuery(query);
}
