/* cn_variable: reads a 32-bit CN variable by name, writes a new value and
 * reads it back, through the C API of the installed NxCom3x.
 *
 *   cn_variable DEFFILE CHANNEL NAME VALUE
 *     DEFFILE  the definition file that declares NAME (the CN's own)
 *     CHANNEL  the link to the CN: NETWORK, COM1, COM2, SERIALE, ...
 *     NAME     a dword variable, with an index after it for an element: D3
 *     VALUE    the value to write (decimal or 0x hex)
 *
 * Prints "NAME OLD -> NEW"; on a failure the step, the library's code and its
 * text on stderr, exit 1 (usage: exit 2). The settings of the link (for UDP
 * COM/IPAddr, COM/NETLOCALPORT, COM/NETREMOTEPORT) come from $NX_INI.
 */
#include <NxCom3x.h>
#include <NxErrors.h>

#include <stdio.h>
#include <stdlib.h>

static int fail(const char* step, uint32_t code) {
    fprintf(stderr, "cn_variable: %s: error %u \"%s\"\n", step, (unsigned)code, GetNxComErrorMsg(code));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: cn_variable DEFFILE CHANNEL NAME VALUE\n");
        return 2;
    }
    const uint32_t channel = ConvComunicationChannel(argv[2]);
    char* end = NULL;
    const unsigned long value = strtoul(argv[4], &end, 0);
    if (channel == 0 || *end != '\0' || value > 0xFFFFFFFFul) {
        fprintf(stderr, "usage: cn_variable DEFFILE CHANNEL NAME VALUE\n");
        return 2;
    }

    /* Start the library: compile the definitions, open the link to the CN. */
    uint32_t e = init_board(argv[1], channel);
    if (e != kErrSuccess) {
        exit_board();
        return fail("init_board", e);
    }

    int rc = 0;
    s_reg reg;
    uint32_t before = 0, after = 0;
    ClearReg(&reg);
    if ((e = get_reg_by_name(argv[3], &reg)) != kErrSuccess) rc = fail(argv[3], e);
    else if (reg.iSiz != 4) rc = fail(argv[3], kErrInvalidAccessType);
    else if ((e = read_regdword(&reg, 0, &before)) != kErrSuccess) rc = fail("read", e);
    else if ((e = write_regdword(&reg, 0, (uint32_t)value)) != kErrSuccess) rc = fail("write", e);
    else if ((e = read_regdword(&reg, 0, &after)) != kErrSuccess) rc = fail("read back", e);
    else printf("%s %u -> %u\n", argv[3], (unsigned)before, (unsigned)after);

    exit_board();
    return rc;
}
