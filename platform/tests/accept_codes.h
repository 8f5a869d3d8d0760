// One platform's accept failures, as the accept loop must take them.
#ifndef PLATFORM_TESTS_ACCEPT_CODES_H
#define PLATFORM_TESTS_ACCEPT_CODES_H

struct AcceptCode {
    const char* name;
    int code;
    int action;          // PLAT_ACCEPT_PASS, _WAIT or _END
    bool no_descriptors; // the process or the system is out of descriptors
};

// Every code the platform's accept can fail with, and a few it cannot.
extern const AcceptCode kAcceptCodes[];
extern const int kAcceptCodeCount;

// The platform's code for a process that has used up its descriptors.
extern const int kOutOfDescriptors;

#endif
