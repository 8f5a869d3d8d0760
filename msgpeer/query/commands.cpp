// The shell's own commands.
#include "msgpeer/query/commands.h"

namespace {

// Sorts a typed line by its first word into SQL or a shell command, and holds the help text.
// ReadShellCommand finds both ends of the word with Blank, so the characters skipped before it are
// the same ones that end it.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

} // namespace

ShellCommand ReadShellCommand(const std::string& line, std::string* name) {
    size_t at = 0;
    while (at < line.size() && Blank(line[at]))
        at++;
    // The size test comes first, so that a line of blanks alone is not indexed at its end; it
    // counts as kNone, and *name keeps its old value.
    if (at == line.size() || line[at] != '\\')
        return ShellCommand::kNone;
    // With two blanks before "\q now", at is 2 and end stops at 4, giving "\q". In "\q;" no blank
    // ends the word earlier, so it is kUnknown.
    size_t end = at + 1;
    while (end < line.size() && !Blank(line[end]))
        end++;
    // The word decides, as in psql; what follows it is ignored.
    name->assign(line, at, end - at);
    if (*name == "\\q")
        return ShellCommand::kQuit;
    if (*name == "\\?")
        return ShellCommand::kHelp;
    return ShellCommand::kUnknown;
}

const char* ShellHelp() {
    return "Statements end with ';' and go to the server as soon as they are typed.\n"
           "  \\q       quit (as Ctrl-D at the prompt)\n"
           "  \\?       list what the shell understands\n"
           "  Ctrl-C   at the prompt: drop the statement typed so far;\n"
           "           while a statement runs: cancel it (the shell logs in again)\n"
           "A line that begins with a backslash, outside a quote or a comment, is a\n"
           "command of the shell, never SQL.\n"
           "Answers show NULL and an empty text alike: tell them apart with\n"
           "coalesce(x, 'NULL') or x is null.\n";
}
