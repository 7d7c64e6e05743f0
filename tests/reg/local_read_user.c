/* A user's program reading local variables through the shared library, by
 * its public header only, in local mode, as the pace tests drive it:
 *
 *   local_read_user DEFFILE NXREG VALUE
 *
 * DEFFILE declares "dword D[16]". The program writes VALUE into D5 and reads
 * it back by read_regdword and by a local channel request (ReadRegRequest
 * and ReadRegResponse on an asynchronous channel); then lets NXREG (the
 * nxreg program) read D5 and write VALUE + 1 into D6 from a process of its
 * own and reads D6 back; then checks the edges of the variable and of the
 * area. It prints one line per check, "ok WHAT" or "FAIL WHAT: ...", and
 * ends with 0 when every check passed, 1 otherwise (2: usage or start-up).
 */
#include <NxCom3x.h>
#include <NxErrors.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what, uint32_t got, uint32_t want) {
    if (ok) {
        printf("ok %s\n", what);
    } else {
        printf("FAIL %s: got %" PRIu32 ", want %" PRIu32 "\n", what, got, want);
        ++failures;
    }
}

/* Runs `nxreg -d DEFFILE --type 0 ARGS`, its stdout into out. */
static int nxreg(const char* prog, const char* def, const char* args, char* out, size_t room) {
    char cmd[4096];
    snprintf(cmd, sizeof cmd, "'%s' -d '%s' --type 0 %s 2>/dev/null", prog, def, args);
    FILE* p = popen(cmd, "r");
    if (p == NULL) return -1;
    size_t n = fread(out, 1, room - 1, p);
    out[n] = 0;
    return pclose(p);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: local_read_user DEFFILE NXREG VALUE\n");
        return 2;
    }
    const uint32_t value = (uint32_t)strtoul(argv[3], NULL, 0);
    uint32_t e = init_board(argv[1], 0);
    s_reg reg;
    ClearReg(&reg);
    if (e == 0) e = get_reg_by_name("D", &reg);
    uint32_t channel = 0xFFFFFFFFu;
    if (e == 0) e = GetAsyncChannel(&channel, 4);
    if (e != 0) {
        fprintf(stderr, "local_read_user: start-up: error %u \"%s\"\n", (unsigned)e, GetNxComErrorMsg(e));
        exit_board();
        return 2;
    }

    uint32_t v = 0, count = 0;
    e = write_regdword(&reg, 5, value);
    check(e == 0, "write_regdword D5", e, 0);
    e = read_regdword(&reg, 5, &v);
    check(e == 0 && v == value, "read_regdword D5", v, value);

    v = 0;
    e = ReadRegRequest(channel, &reg, 5, 1);
    if (e == 0) e = ReadRegResponse(channel, sizeof v, &count, &v);
    check(e == 0 && count == 1 && v == value, "local channel request D5", e ? e : v, value);

    char out[256];
    int rc = nxreg(argv[2], argv[1], "get D5", out, sizeof out);
    check(rc == 0 && strtoul(out, NULL, 10) == value, "D5 read by another process", (uint32_t)strtoul(out, NULL, 10),
          value);
    char set[64];
    snprintf(set, sizeof set, "set D6 %" PRIu32, value + 1);
    rc = nxreg(argv[2], argv[1], set, out, sizeof out);
    v = 0;
    e = read_regdword(&reg, 6, &v);
    check(rc == 0 && e == 0 && v == value + 1, "D6 written by another process", v, value + 1);

    /* The edges: the last element, one past it, a descriptor past the end of
     * the area and one of an area this process has not mapped. */
    e = read_regdword(&reg, (uint16_t)reg.iMax, &v);
    check(e == 0, "read_regdword of the last element", e, 0);
    e = read_regdword(&reg, (uint16_t)(reg.iMax + 1), &v);
    check(e == kErrInvalidResourceOffset, "read_regdword one past the last element", e, kErrInvalidResourceOffset);
    s_reg past = reg;
    past.iOff = 0x0FFFFFF0u;
    e = read_regdword(&past, 0, &v);
    check(e == kErrInvalidResourceOffset, "read_regdword past the end of the area", e, kErrInvalidResourceOffset);
    e = ReadRegRequest(channel, &past, 0, 1);
    check(e == kErrInvalidResourceOffset, "local channel request past the end of the area", e,
          kErrInvalidResourceOffset);
    s_reg other = reg;
    other.iSharedId = 3;
    e = read_regdword(&other, 0, &v);
    check(e == kErrInvalidVirtualSharedId, "read_regdword of an area not mapped", e, kErrInvalidVirtualSharedId);

    /* The same edges through the local channel: the last element gives its
     * value, one past it and an area not mapped are refused before anything
     * is sent, and the channel still answers afterwards. */
    const uint16_t last = (uint16_t)reg.iMax;
    e = write_regdword(&reg, last, value ^ 0x5A5A5A5Au);
    v = 0;
    count = 0;
    if (e == 0) e = ReadRegRequest(channel, &reg, last, 1);
    if (e == 0) e = ReadRegResponse(channel, sizeof v, &count, &v);
    check(e == 0 && count == 1 && v == (value ^ 0x5A5A5A5Au), "local channel request of the last element",
          e ? e : v, value ^ 0x5A5A5A5Au);
    e = ReadRegRequest(channel, &reg, (uint16_t)(last + 1), 1);
    check(e == kErrInvalidResourceOffset, "local channel request one past the last element", e,
          kErrInvalidResourceOffset);
    e = ReadRegRequest(channel, &other, 0, 1);
    check(e == kErrInvalidVirtualSharedId, "local channel request of an area not mapped", e,
          kErrInvalidVirtualSharedId);
    e = ReadRegResponse(channel, sizeof v, &count, &v);
    check(e == kErrEmptyQueue, "no reply for the refused requests", e, kErrEmptyQueue);

    /* Two requests in flight answer in their order; a write and the whole
     * variable in one request read back what was written. */
    uint32_t a = 0, b = 0, ca = 0, cb = 0;
    e = ReadRegRequest(channel, &reg, 5, 1);
    if (e == 0) e = ReadRegRequest(channel, &reg, 6, 1);
    if (e == 0) e = ReadRegResponse(channel, sizeof a, &ca, &a);
    if (e == 0) e = ReadRegResponse(channel, sizeof b, &cb, &b);
    check(e == 0 && ca == 1 && a == value, "first of two requests in flight", e ? e : a, value);
    check(e == 0 && cb == 1 && b == value + 1, "second of two requests in flight", e ? e : b, value + 1);
    uint32_t all[16], put = value + 7;
    memset(all, 0, sizeof all);
    e = WriteRegRequest(channel, &reg, 9, 1, &put);
    if (e == 0) e = WriteRegResponse(channel, &count);
    check(e == 0 && count == 1, "local channel write of D9", e ? e : count, 1);
    count = 0;
    e = ReadRegRequest(channel, &reg, 0, last + 1u);
    if (e == 0) e = ReadRegResponse(channel, sizeof all, &count, all);
    check(e == 0 && count == last + 1u && all[5] == value && all[9] == value + 7 && all[last] == (value ^ 0x5A5A5A5Au),
          "local channel request of the whole variable", e ? e : count, last + 1u);

    FreeAsyncChannel(channel);
    exit_board();
    return failures == 0 ? 0 : 1;
}
