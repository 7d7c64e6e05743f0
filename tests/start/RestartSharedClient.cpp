// A user's own program linked to the shared library: starts the library over
// UDP (channel type 7), prints the result and ends. Used by RestartE2e_test
// with PATH and NX_BIN stripped: the library finds its channel server beside
// itself.
#include "NxCom3x.h"

#include <cstdio>

int main() {
    const unsigned e = init_board(nullptr, 7);
    std::printf("\ninit_board %u\n", e);
    exit_board();
    return e == 0 ? 0 : 1;
}
