/* A user's own C program against the shared library, as a machine builder
 * writes one: starts the library with a definition file and a channel, reads
 * one 32-bit variable by name, prints "NAME VALUE" and its own last line
 * "done" without a final newline, and shuts down.
 *
 *   user_prog DEFFILE CHANNEL NAME
 *
 * A failure: the step, the code and its text on stderr, exit 1.
 */
#include <NxCom3x.h>
#include <NxErrors.h>

#include <stdio.h>

static int fail(const char* step, uint32_t code) {
    fprintf(stderr, "user_prog: %s: error %u \"%s\"\n", step, (unsigned)code, GetNxComErrorMsg(code));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: user_prog DEFFILE CHANNEL NAME\n");
        return 2;
    }
    const uint32_t channel = ConvComunicationChannel(argv[2]);
    uint32_t e = init_board(argv[1], channel);
    if (e != kErrSuccess) {
        exit_board();
        return fail("init_board", e);
    }
    int rc = 0;
    s_reg reg;
    uint32_t value = 0;
    ClearReg(&reg);
    if ((e = get_reg_by_name(argv[3], &reg)) != kErrSuccess) rc = fail(argv[3], e);
    else if ((e = read_regdword(&reg, 0, &value)) != kErrSuccess) rc = fail("read", e);
    else printf("%s %u\n", argv[3], (unsigned)value);
    exit_board();
    printf("done");
    return rc;
}
