// The shell's own commands: a line typed at the prompt that begins with a
// backslash is one of them, never SQL.
#ifndef MSGPEER_QUERY_COMMANDS_H
#define MSGPEER_QUERY_COMMANDS_H

#include <string>

// What a typed line is.
enum class ShellCommand {
    kNone,   // no command: the line is SQL
    kQuit,   // \q
    kHelp,   // \?
    kUnknown // a backslash and any other word
};

// What line is, with blanks before it allowed. Its first word decides (what
// follows is ignored, as psql ignores extra arguments); *name is that word
// as typed, backslash included, for an unknown command's message.
ShellCommand ReadShellCommand(const std::string& line, std::string* name);

// What \? prints: the commands and keys the shell understands.
const char* ShellHelp();

#endif
