// The I/O table queries of a process connected to the CN: in-process against
// the CN stand-in's dispatcher behind a scripted link (the CN's count capped
// at 2,048, short and error replies, the loop ended by the first failure,
// the local hardware flag laid over a matching entry), and end to end through
// the channel server program to cnsim --iotab over UDP.
#include "Iotab.h"
#include "Vars.h"
#include "KrasFixture.h"
#include "UdpLinkTest.h"
#include "cnsim_iotab.h"

#include <fstream>
#include <sstream>

namespace {

using krast::KrasFixture;
using Bytes = std::vector<u8>;

Bytes reply(u8 op, const Bytes& data, bool error = false) {
    Bytes r{op, static_cast<u8>(error ? 0x80 : 0)};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

Bytes u32Bytes(u32 v) { return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)}; }

Bytes entryBytes(const char* name, u8 type, u32 present) {
    s_io_user_tab e{};
    std::strncpy(e.user_name, name, sizeof e.user_name - 1);
    e.type = type;
    e.HwPresent = present;
    const u8* p = reinterpret_cast<const u8*>(&e);
    return Bytes(p, p + sizeof e);
}

class IoTableRemote : public KrasFixture {
protected:
    void TearDown() override {
        ioForgetRedirTable();
        KrasFixture::TearDown();
    }
    std::string writeTable(const std::string& text) {
        const std::string path = env_->root() + "/cn" + std::to_string(++files_) + ".tab";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    int files_ = 0;
};

TEST_F(IoTableRemote, TheCnsTableComesEntryByEntry) {
    ASSERT_EQ(0u, cnsim::iotabLoad(writeTable("DI IW0 1 2 3\nDQ QW1 1 2 4,SIM\nMDI IW7 NONE NONE 1\n")));
    u16 n = 0;
    ASSERT_EQ(0u, GetDefinedIONumber(&n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0u, GetRemoteNumIO(&n));
    EXPECT_EQ(3u, n);
    std::vector<s_io_user_tab> t(4);
    std::memset(t.data(), 0x5A, t.size() * sizeof t[0]);
    peer_->clear();
    ASSERT_EQ(0u, GetIORedirInfo(t.data()));
    EXPECT_STREQ("IW0", t[0].user_name);
    EXPECT_EQ(kIoDI, t[0].type);
    EXPECT_EQ(1, t[0].node);
    EXPECT_EQ(2, t[0].board);
    EXPECT_EQ(3, t[0].offset);
    EXPECT_EQ(1u, t[0].HwPresent);
    EXPECT_EQ(0u, t[1].HwPresent);  // SIM on the CN
    EXPECT_STREQ("IW7", t[2].user_name);
    EXPECT_EQ(0x5A, t[3].type);     // nothing past the count
    // One count request, then one request per entry with its index.
    const auto sentInfo = sent(GET_IO_INFO);
    ASSERT_EQ(3u, sentInfo.size());
    for (u8 i = 0; i < 3; ++i) EXPECT_EQ((Bytes{GET_IO_INFO, 0, i, 0}), sentInfo[i]);
    EXPECT_EQ(1u, sent(GET_NUM_IO).size());
    EXPECT_EQ(0u, GetRemoteIORedir(t.data()));

    // An index past the CN's table is its error.
    const u16 past = 3;
    EXPECT_EQ(kErrResNotFound, RemoteService(GET_IO_INFO, &past, 2, t.data(), sizeof t[0], 1000));
}

TEST_F(IoTableRemote, TheLocalHardwareFlagIsLaidOverAMatchingEntry) {
    ASSERT_EQ(0u, cnsim::iotabLoad(writeTable("DI IW0 1 2 3,SIM\nDI IW1 1 2 4,SIM\n")));
    // This process's own table: both words on the hardware, the second at
    // another node. Without a ring the check fails, the table stays.
    gProc.PRam->bLRBId = 3;
    proms.max_ios = kMaxIoWords;
    const std::string local = writeTable("DI IW0 1 2 3\nDI IW1 5 2 4\n");
    EXPECT_EQ(kErrIoRingNotPresent, dcomp_tab_io(local.c_str(), nullptr, nullptr));
    ASSERT_EQ(2u, io_in_redir_tab);
    std::vector<s_io_user_tab> t(2);
    ASSERT_EQ(0u, GetIORedirInfo(t.data()));
    EXPECT_EQ(1u, t[0].HwPresent);  // same name, type and address: set
    EXPECT_EQ(0u, t[1].HwPresent);  // another node: the CN's flag stays
}

TEST_F(IoTableRemote, RepliesOfTheCnAreChecked) {
    std::vector<s_io_user_tab> t(kMaxIos + 1);
    u32 count = 5000;
    u32 failAt = 0xFFFF;
    u32 failCode = 0;
    bool shortInfo = false;
    peer_->override = [&](const nxtest::PeerRequest& s, bool*) -> std::optional<Bytes> {
        if (s.payload.size() < 2) return std::nullopt;
        if (s.payload[0] == GET_NUM_IO) return reply(GET_NUM_IO, {static_cast<u8>(count), static_cast<u8>(count >> 8)});
        if (s.payload[0] == GET_IO_INFO && s.payload.size() >= 4) {
            const u32 i = s.payload[2] | s.payload[3] << 8;
            if (i == failAt) return reply(GET_IO_INFO, u32Bytes(failCode), true);
            if (shortInfo) return reply(GET_IO_INFO, Bytes(43, 1));
            Bytes e = entryBytes("IW1", kIoDI, 1);
            std::memset(e.data() + 3, 'x', 27);  // a name that fills all 30 bytes
            return reply(GET_IO_INFO, e);
        }
        return std::nullopt;
    };
    u16 n = 0;
    ASSERT_EQ(0u, GetDefinedIONumber(&n));
    EXPECT_EQ(kMaxIos, n);  // 5,000 is more than any table holds
    t[kMaxIos].type = 0x77;
    ASSERT_EQ(0u, GetIORedirInfo(t.data()));
    EXPECT_EQ(0x77, t[kMaxIos].type);  // nothing written past 2,048 entries
    EXPECT_EQ(29u, std::strlen(t[kMaxIos - 1].user_name));
    EXPECT_EQ(kMaxIos, sent(GET_IO_INFO).size());

    count = 5;
    failAt = 2;
    failCode = 4321;
    peer_->clear();
    EXPECT_EQ(4321u, GetIORedirInfo(t.data()));
    EXPECT_EQ(3u, sent(GET_IO_INFO).size());  // the first failure ends the loop

    failAt = 0xFFFF;
    shortInfo = true;
    EXPECT_EQ(kErrInvalidData, GetIORedirInfo(t.data()));
    peer_->override = [](const nxtest::PeerRequest& s, bool*) -> std::optional<Bytes> {
        if (!s.payload.empty() && s.payload[0] == GET_NUM_IO) return reply(GET_NUM_IO, {1});
        return std::nullopt;
    };
    EXPECT_EQ(kErrInvalidData, GetDefinedIONumber(&n));
}

TEST_F(IoTableRemote, LocallyTheTableOfThisProcessAnswers) {
    setLocal();
    std::vector<s_io_user_tab> t(2);
    EXPECT_EQ(kErrRedirTabNotPresent, GetIORedirInfo(t.data()));
    u16 n = 9;
    ASSERT_EQ(0u, GetDefinedIONumber(&n));
    EXPECT_EQ(0u, n);
    // The CN's services are not asked.
    EXPECT_TRUE(sent(GET_NUM_IO).empty());
}

// ---- end to end --------------------------------------------------------------

class IoTableE2E : public nxtest::UdpLinkTest {
protected:
    void SetUp() override {
        newLink("iotabe2e");
        const std::string table = env_->root() + "/cn.tab";
        std::ofstream(table, std::ios::binary) << "// the CN's table\nDI IW0 0 0 1\nDQ QW1 0 0 2,SIM\nEAI IW10 NONE NONE 8\n";
        ASSERT_NO_FATAL_FAILURE(startCn({"--iotab", table}, "OPENCHTIMEOUT=3000\n"));
        ASSERT_EQ(0u, init_board(nullptr, 7));
    }
};

TEST_F(IoTableE2E, AProgramReadsTheCnsTable) {
    u16 n = 0;
    ASSERT_EQ(0u, GetDefinedIONumber(&n));
    ASSERT_EQ(8u, n);
    std::vector<s_io_user_tab> t(n);
    ASSERT_EQ(0u, GetIORedirInfo(t.data()));
    EXPECT_STREQ("IW0", t[0].user_name);
    EXPECT_EQ(1u, t[0].HwPresent);
    EXPECT_STREQ("QW1", t[1].user_name);
    EXPECT_EQ(0u, t[1].HwPresent);
    EXPECT_STREQ("IW15", t[7].user_name);
    EXPECT_EQ(13, t[7].offset);
    const std::string seen = transcript();
    EXPECT_NE(std::string::npos, seen.find("GET_NUM_IO")) << seen;
    EXPECT_NE(std::string::npos, seen.find("GET_IO_INFO")) << seen;
}

}  // namespace
