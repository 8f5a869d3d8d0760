// msgpeer serve | query: the command line, and what both ends share.
#include "msgpeer.h"

#include <CLI/CLI.hpp>

#include <stdio.h>
#include <string.h>

void Complain(const std::string& message) {
    std::string line = "msgpeer: " + message + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

std::string AddressText(const struct sockaddr_in& addr) {
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(&addr.sin_addr);
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3],
             (unsigned)ntohs(addr.sin_port));
    return text;
}

bool ParseAddress(const std::string& text, int port, struct sockaddr_in* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons((unsigned short)port);
    addr->sin_addr.s_addr = inet_addr(text.c_str());
    // inet_addr cannot tell the broadcast address from a failure; neither
    // is an address to listen on or to connect to.
    return !text.empty() && addr->sin_addr.s_addr != INADDR_NONE;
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

std::string ErrorAnswer(const std::string& message) {
    std::string answer = "error: " + message;
    if (answer.size() > kAnswerMax) {
        size_t cut = kAnswerMax - 3;
        // Never half a UTF-8 character before the dots.
        while (cut > 0 && ((unsigned char)answer[cut] & 0xC0) == 0x80)
            cut--;
        answer.resize(cut);
        answer += "...";
    }
    return answer;
}

int main(int argc, char** argv) {
    CLI::App app{"Either end of the message protocol: a serving peer with an optional SQLite "
                 "database behind it, or a client that sends SQL and prints the answers.",
                 "msgpeer"};
    app.set_version_flag("--version", MSGPEER_VERSION);
    app.require_subcommand(1);

    ServeOptions serve;
    CLI::App* serve_cmd = app.add_subcommand("serve", "Answer authentication and SQL requests");
    serve_cmd->add_option("--address", serve.address, "IPv4 address to listen on")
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
    serve_cmd->add_flag("--writable", serve.writable, "open the --sqlite file for writing")
        ->needs(sqlite_opt);
    serve_cmd->add_option("--auth-reply", serve.auth_reply, "text of an accepted authentication")
        ->capture_default_str();
    serve_cmd->add_option("--sql-reply", serve.sql_reply, "answer to SQL without --sqlite")
        ->capture_default_str();
    serve_cmd
        ->add_option("--idle-timeout", serve.idle_timeout,
                     "close a connection silent for this many seconds")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();

    QueryOptions query;
    CLI::App* query_cmd = app.add_subcommand(
        "query", "Send SQL and print each answer; with no SQL, one request per line of input");
    query_cmd->add_option("--address", query.address, "IPv4 address of the server")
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
    query_cmd->add_option("SQL", query.sql, "SQL statements, one request each");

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
