// The fuzz build's console: every line is formatted as in the product, then
// handed to plat_console_put, which the fuzz targets link to this sink in
// place of standard output (-Wl,--wrap=plat_console_put).
#ifndef FUZZ_CONSOLE_SINK_H
#define FUZZ_CONSOLE_SINK_H

#include <string>

// What the console received since the last call, when kept; emptied.
std::string TakeConsole();

// Whether the sink keeps what it receives (it drops it otherwise).
void KeepConsole(bool keep);

#endif
