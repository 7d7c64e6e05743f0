// The system-error ring on a link: this test process is a program of the
// control started over UDP with the ring's definitions (the channel server
// program runs the data link), cnsim is the CN with the same definitions in
// a process, namespace and root of its own. The CN hands out the slots
// (opcode 7): its counter, its wrap, a slot beyond the ring clamped to the
// last element, a failed request sending the message there; messages go to
// and come back from the CN's memory.
#include "SysErr.h"
#include "UdpLinkTest.h"

#include <gtest/gtest.h>

#include <sstream>

#ifndef NX_SYSERR_DATA
#define NX_SYSERR_DATA "tests/data/syserr"
#endif

namespace {

size_t linesWith(const std::string& text, const std::string& what) {
    size_t n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) ++n;
    return n;
}

class SysErrRemote : public nxtest::UdpLinkTest {
protected:
    void SetUp() override {
        def_ = std::string(NX_SYSERR_DATA) + "/ring.def";
        newLink("syserrcn");
        ASSERT_NO_FATAL_FAILURE(startCn({"--defcn", def_}, "OPENCHTIMEOUT=3000\n"));
        ASSERT_EQ(0u, init_board(def_.c_str(), 7)) << transcript();
        ASSERT_NE(0u, gProc.PrivateCOM_ComunicationChannel);
    }

    std::string def_;
};

TEST_F(SysErrRemote, TheCnHandsOutTheSlotsAndHoldsTheMessages) {
    EXPECT_EQ("ok next 0 length 20", cn("syserr get"));
    for (int i = 0; i < 3; ++i) {
        const std::string text = "remote " + std::to_string(i);
        WriteSysErr(static_cast<u8>(10 + i), text.c_str(), static_cast<u16>(4100 + i));
    }
    EXPECT_EQ("ok next 3 length 20", cn("syserr get"));
    EXPECT_EQ(3u, linesWith(transcript(), "INC_SYSTEM_ERROR_MESSAGE"));
    char text[80];
    u8 task = 0;
    u16 err = 0;
    ASSERT_EQ(0u, ReadSysErr(1, &task, text, &err));
    EXPECT_STREQ("remote 1", text);
    EXPECT_EQ(11, task);
    EXPECT_EQ(4101, err);
    EXPECT_EQ(kErrNotInizializedResource, ReadSysErr(3, &task, text, &err));
    EXPECT_EQ(kErrInvalidNumInt, ReadSysErr(20, &task, text, &err));
}

TEST_F(SysErrRemote, SlotsWrapClampAndFallBackToTheLastElement) {
    struct Step {
        const char* command;  // sent to the CN first (null: none)
        int slot;             // the slot the library then uses
    };
    const Step steps[] = {
        {"syserr next 18", 18},
        {nullptr, 19},
        {nullptr, 0},                  // the CN's counter wraps at its ring length
        {"syserr length 50", 1},
        {"syserr next 33", 20},        // beyond the ring: clamped to the last element
        {nullptr, 20},
        {"syserr next 49", 20},
        {nullptr, 0},                  // the CN wrapped at 50
        {"krasfault error 7 4102", 20},  // no slot from the CN: the last element
        {"syserr length 0", 1},
    };
    for (const Step& s : steps) {
        if (s.command) {
            ASSERT_EQ("ok", cn(s.command)) << s.command;
        }
        EXPECT_EQ(s.slot, IncSystemErrorMessage()) << (s.command ? s.command : "(next)");
    }
    // A message for which the CN gave no slot lands in the last element, which
    // the ring never hands out.
    ASSERT_EQ("ok", cn("krasfault error 7 4183"));
    WriteSysErr(3, "no slot", 4183);
    char text[80] = {};
    u16 n = 0;
    s_reg base, member;
    ClearReg(&base);
    ClearReg(&member);
    ASSERT_EQ(0u, get_reg_by_name("cnerr", &base));
    ASSERT_EQ(0u, get_reg_by_name("text", &member));
    ASSERT_EQ(0u, read_cpxregstring(&base, 20, &member, 0, nullptr, 79, &n, text));
    EXPECT_STREQ("no slot", text);
    u8 task = 0;
    u16 err = 0;
    EXPECT_EQ(kErrInvalidNumInt, ReadSysErr(20, &task, text, &err));
}

}  // namespace
