// A typed line is the shell's command only where it begins with a
// backslash; the first word decides, and an unknown one is named as typed.
#include "msgpeer/query/commands.h"

#include <gtest/gtest.h>

#include <string>

TEST(ShellCommands, WhatALineIs) {
    struct Case {
        const char* line;
        ShellCommand want;
        const char* name;
    };
    const Case cases[] = {
        {"\\q", ShellCommand::kQuit, "\\q"},
        {"  \\q  ", ShellCommand::kQuit, "\\q"},
        {"\t\\q extra", ShellCommand::kQuit, "\\q"},
        {"\\?", ShellCommand::kHelp, "\\?"},
        {"\\qq", ShellCommand::kUnknown, "\\qq"},
        {"\\dt public.*", ShellCommand::kUnknown, "\\dt"},
        {"\\", ShellCommand::kUnknown, "\\"},
        {"\\\r", ShellCommand::kUnknown, "\\"},
        {"select 1; \\q", ShellCommand::kNone, ""},
        {"", ShellCommand::kNone, ""},
        {"   ", ShellCommand::kNone, ""},
        {"q", ShellCommand::kNone, ""},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(ReadShellCommand(c.line, &name), c.want) << c.line;
        EXPECT_EQ(name, c.name) << c.line;
    }
}

TEST(ShellCommands, HelpNamesWhatTheShellUnderstands) {
    std::string help = ShellHelp();
    for (const char* word : {"\\q", "\\?", "Ctrl-C", "coalesce", "is null"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}
