/*
 * Gathers console pieces in one shared string until taken.
 */
#include "console_sink.h"

#include <stddef.h>

static std::string g_console;
static bool g_keep = false;

extern "C" void __wrap_plat_console_put(const char* p, size_t n) {
    if (g_keep)
        g_console.append(p, n);
}

std::string TakeConsole() {
    std::string s;
    // Swapping with the empty s leaves g_console empty.
    s.swap(g_console);
    return s;
}

void KeepConsole(bool keep) { g_keep = keep; }
