// Reads one password at the terminal through the seam and says how long it
// was: the program that the prompt's test drives through a pseudo-terminal.
#include "platform/platform.h"

#include <stdio.h>

int main() {
    plat_secret<64> password;
    int n = plat_read_secret("Password: ", password.text, sizeof password.text);
    printf("read %d\n", n);
    return n < 0 ? 1 : 0;
}
