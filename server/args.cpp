// The command line and the Settings it fills: server [-p:x] [-i:IP] [-o]
#include "server/args.h"

#include <limits.h>
#include <string.h>

// Settings, written only by ValidateArgs before any other thread exists.
int iPort = 5150;
int bInterface = 0;
int bRecvOnly = 0; // -o: accepted and recorded; the exchange has no echo to turn off
char szAddress[128];

void usage() {
    plat_printf("usage: server [-p:x] [-i:IP] [-o]\n\n");
    plat_printf(" -p:x Port number to listen on\n");
    plat_printf(" -i:str Interface to listen on\n");
    plat_printf(" -o Don't echo the data back\n\n");
    plat_exit_now(1);
}

// The decimal reading of atoi (C-locale white space, a sign, digits up to
// the first non-digit), except that a number beyond the range of int is
// held at INT_MIN or INT_MAX instead of overflowing.
static int ParsePort(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    int negative = 0;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    long long value = 0; // magnitude, held just past the int range
    const long long limit = (long long)INT_MAX + 1;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (value < limit)
            value = value * 10 + (*s - '0');
    }
    if (value > limit)
        value = limit;
    if (negative)
        return (int)-value;
    return value > INT_MAX ? INT_MAX : (int)value;
}

static char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

void ValidateArgs(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (arg[0] != '-' && arg[0] != '/')
            continue;
        size_t len = strlen(arg);
        // The value text starts at the fourth character, whatever the third is.
        const char* value = len > 3 ? arg + 3 : "";
        switch (LowerAscii(arg[1])) {
        case 'o':
            bRecvOnly = 1;
            break;
        case 'p':
            if (len < 3) // "-p" alone: the port is missing altogether
                usage();
            iPort = ParsePort(value);
            plat_printf("%d\n", iPort);
            break;
        case 'i':
            bInterface = 1;
            if (len > 3) {
                if (len - 3 >= sizeof szAddress)
                    usage();
                memcpy(szAddress, value, len - 3 + 1);
            }
            break;
        default:
            usage();
        }
    }
}

void ListenAddress(struct sockaddr_in* local) {
    memset(local, 0, sizeof *local);
    local->sin_family = AF_INET;
    local->sin_port = htons((unsigned short)(iPort & 0xFFFF));
    if (bInterface) {
        local->sin_addr.s_addr = inet_addr(szAddress);
        if (local->sin_addr.s_addr == INADDR_NONE)
            usage();
    } else {
        local->sin_addr.s_addr = htonl(INADDR_ANY);
    }
}
