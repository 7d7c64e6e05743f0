// What the test user ISR libraries report to the test that loaded them: the
// pointer handed to InitUsrIsrDll points to one of these, and each entry
// point of a library counts its calls in it.
#pragma once

struct IsrProbe {
    int versionCalls;
    int initCalls;
    int enableCalls;
    int shutdownCalls;
    int isrCalls[4];
    int order[8];     // inputs in the order the handler saw them
    int orderCount;
};
