// The key rows from the CN: on a link type that needs no board in this PC
// (type 7 here) and no LRB board, every key query asks the CN's READ_SOFTKEY
// service (no request data, 16 bytes back); with an LRB board (type 11) the
// rows come from the local keyboard and the CN is not asked; an error reply
// or a short reply leaves the rows as they were. The CN is the in-process
// peer with the CN stand-in's service dispatcher.
#include "KrasFixture.h"
#include "NxCom3x.h"
#include "Softkey.h"

namespace {

class RemoteKeys : public krast::KrasFixture {
protected:
    std::string cmd(const std::string& line) {
        std::string a;
        EXPECT_TRUE(cnsim::krasCommand(line, &a)) << line;
        return a;
    }
    void boardType(u8 t) { gProc.PRam->bLRBId = t; }
};

TEST_F(RemoteKeys, WithoutABoardTheRowsComeFromTheCn) {
    boardType(15);
    ASSERT_EQ("ok", cmd("krasset softkey 123400005678000000000000000000aa"));
    EXPECT_EQ(0x1234, GetKeyVal(1));
    EXPECT_EQ(0x0056, GetKeyVal(4));
    const auto reqs = sent(READ_SOFTKEY);
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(2u, reqs[0].size()) << "opcode and flags, no request data";
    u8 m[128];
    GetMatrix(m);
    EXPECT_EQ(1, m[8 * 15 + 1]);
    EXPECT_EQ(0, m[8 * 15 + 0]);
}

TEST_F(RemoteKeys, WithAnFpgaBoardTheCnIsNotAsked) {
    boardType(11);
    ASSERT_EQ("ok", cmd("krasset softkey ffffffffffffffffffffffffffffffff"));
    std::memset(SoftkeyArray, 0, sizeof SoftkeyArray);
    EXPECT_EQ(0, GetKeyVal(1));
    EXPECT_TRUE(sent(READ_SOFTKEY).empty());
}

TEST_F(RemoteKeys, AnErrorOrShortReplyKeepsTheLastRows) {
    boardType(15);
    ASSERT_EQ("ok", cmd("krasset softkey 11220000000000000000000000000000"));
    EXPECT_EQ(0x1122, GetKeyVal(1));
    ASSERT_EQ("ok", cmd("krasset softkey 33440000000000000000000000000000"));
    ASSERT_EQ("ok", cmd("krasfault error 9 4118 1"));
    EXPECT_EQ(0x1122, GetKeyVal(1));
    peer_->override = [](const nxtest::PeerRequest& s, bool*) -> std::optional<std::vector<u8>> {
        if (s.payload.empty() || s.payload[0] != READ_SOFTKEY) return std::nullopt;
        return std::vector<u8>{READ_SOFTKEY, 0, 0x55, 0x66, 0x77};  // 3 of 16 rows
    };
    EXPECT_EQ(0x1122, GetKeyVal(1));
    peer_->override = nullptr;
    EXPECT_EQ(0x3344, GetKeyVal(1));
}

TEST_F(RemoteKeys, ExportNamesCarryTheArgumentBytes) {
    for (u32 i = 0; i < kNumSoftkeyExports; ++i) {
        const std::string n = kSoftkeyExports[i].name, d = kSoftkeyExports[i].decorated;
        EXPECT_EQ(0u, d.rfind("_" + n + "@", 0)) << d;
    }
    EXPECT_STREQ("_ReadPPGKey@0", kSoftkeyExports[1].decorated);
}

}  // namespace
