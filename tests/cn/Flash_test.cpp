// The flash programming client against an in-process CN flash (chunking,
// coding, short reads, the file programmed head last, the error address, the
// user-interface area, reply checks, time-out), and end to end with nxflash
// through udprelay at 5% loss: an image programmed reads back identical.
#include "RemoteFsFixture.h"
#include "UdpHarness.h"

#include <cstdlib>
#include <filesystem>
#include <new>
#include <fstream>

// Allocations of one size made by one thread fail once when armed, so an
// export can be made to run out of memory in the middle of its work while the
// peer's threads go on as before. The pair below replaces the program's
// operator new and delete over malloc and free.
namespace {
// Zero means disarmed. The value is constant-initialised, so operator new can read it even for
// allocations made before main.
thread_local std::size_t tFailAllocBytes = 0;
}  // namespace

void* operator new(std::size_t n) {
    // The match is on the exact size, and it disarms before throwing, so later allocations of that
    // size succeed again. A test that finds 0 afterwards knows that the failing allocation was
    // really attempted.
    if (tFailAllocBytes != 0 && n == tFailAllocBytes) {
        tFailAllocBytes = 0;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // must give a non-null pointer for size 0. So one byte is asked for.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The default array and nothrow forms forward to the replaced operators, so they too end up in
// malloc and free. Both deletes must use free, because every block comes from malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using rfst::PeerFixture;
using Bytes = std::vector<u8>;

class Flash : public PeerFixture {
protected:
    // Selects the recorded requests whose first payload byte is op, keeping the order in which the
    // peer lists them. The tests rely on that order when they index the result or look at its last
    // element.
    std::vector<nxtest::PeerRequest> ofOp(u8 op) {
        std::vector<nxtest::PeerRequest> out;
        for (auto& s : peer_->requests(5))
            if (s.payload[0] == op) out.push_back(s);
        return out;
    }
};

// Both helpers read the 8-byte request header: opcode in byte 0, flags in byte 1, size in bytes 2
// and 3, address in bytes 4 to 7. Data, if there is any, starts at byte 8.
u32 addrOf(const nxtest::PeerRequest& s) { return getU32(s.payload.data() + 4); }
u32 sizeOf(const nxtest::PeerRequest& s) { return getU16(s.payload.data() + 2); }

// Repeatable noise: the product wraps at 32 bits and bits 11 to 18 become the byte. With seed 1,
// byte 0 is 1 >> 11 = 0 and byte 1 is 0xEF. A seed below 2048 acts only through the carry into bit
// 11, so small seeds give nearly the same data.
Bytes pattern(u32 n, u32 seed) {
    Bytes b(n);
    for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>((i * 2654435761u + seed) >> 11);
    return b;
}

// The size field is passed apart from the data, so that a reply can announce a length which its
// data does not have. The address bytes stay 0.
Bytes pfReply(u8 op, u8 flags, u16 size, const Bytes& data) {
    Bytes r = {op, flags, static_cast<u8>(size), static_cast<u8>(size >> 8), 0, 0, 0, 0};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

TEST_F(Flash, ProgramsAndReadsInChunks) {
    ASSERT_EQ(986u, flashChunkBytes());
    const Bytes data = pattern(2000, 1);
    EXPECT_EQ(0u, KProgramFlashMemory(cnsim::kFlashBase + 100, data.data(), 2000));
    auto req = ofOp(KPROGRAM_FLASH);
    ASSERT_EQ(3u, req.size());
    // 2000 bytes split into 986 + 986 + 28, so the offsets are 100, 100 + 986 = 1086 and 1086 +
    // 986 = 2072.
    const u32 at[] = {100, 1086, 2072};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cnsim::kFlashBase + at[i], addrOf(req[i]));
    Bytes back(2000);
    peer_->clear();
    EXPECT_EQ(0u, KReadFlashMemory(cnsim::kFlashBase + 100, back.data(), 2000));
    EXPECT_EQ(data, back);
    auto rd = ofOp(KREAD_FLASH);
    ASSERT_EQ(3u, rd.size());
    EXPECT_EQ(8u, rd[0].payload.size()) << "a read request carries no data";
    EXPECT_EQ(986u, sizeOf(rd[0]));
    EXPECT_EQ(28u, sizeOf(rd[2]));
    // A 500-byte read is one 8-byte request asking for 500.
    peer_->clear();
    EXPECT_EQ(0u, KReadFlashMemory(cnsim::kFlashBase, back.data(), 500));
    rd = ofOp(KREAD_FLASH);
    ASSERT_EQ(1u, rd.size());
    EXPECT_EQ(8u, rd[0].payload.size());
    EXPECT_EQ(500u, sizeOf(rd[0]));
}

TEST_F(Flash, DataAbove92BytesIsCodedWhenShorter) {
    const Bytes b92(92, 0), b93(93, 0);
    EXPECT_EQ(0u, KProgramFlashMemory(cnsim::kFlashBase, b92.data(), 92));
    EXPECT_EQ(0u, KProgramFlashMemory(cnsim::kFlashBase + 200, b93.data(), 93));
    auto req = ofOp(KPROGRAM_FLASH);
    ASSERT_EQ(2u, req.size());
    EXPECT_EQ(0, req[0].payload[1]);
    // 8 header bytes plus the 92 data bytes as they are: at 92 even a run of zeros is not coded.
    EXPECT_EQ(100u, req[0].payload.size());
    EXPECT_EQ(kPfFlagCoded, req[1].payload[1]);
    // For coded data the size field holds the coded length, not the 93 bytes it expands to.
    EXPECT_EQ(2u, sizeOf(req[1]));  // one run of 93 zeros
    Bytes back(93, 1);
    EXPECT_EQ(0u, KReadFlashMemory(cnsim::kFlashBase + 200, back.data(), 93));
    EXPECT_EQ(b93, back);
}

TEST_F(Flash, AShortReadEndsTheReadWithSuccess) {
    const Bytes data = pattern(500, 3);
    ASSERT_EQ(0u, KProgramFlashMemory(cnsim::kFlashBase, data.data(), 500));
    // This setting belongs to the simulated flash, not to the client, so it is put back to 0 at
    // the end of the test.
    cnsim::flashSetShortRead(100);
    Bytes back(500, 0xEE);
    EXPECT_EQ(0u, KReadFlashMemory(cnsim::kFlashBase, back.data(), 500));
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 100), Bytes(back.begin(), back.begin() + 100));
    // Only 100 of the 500 bytes came. The client neither touches the rest of the buffer nor sends
    // a second request for the missing 400, and the return value alone does not tell the caller.
    EXPECT_EQ(0xEE, back[100]);
    EXPECT_EQ(1u, ofOp(KREAD_FLASH).size());
    cnsim::flashSetShortRead(0);
}

// The file goes out from its third byte on, and its first two bytes follow in a request of their
// own, so the image has no head until everything else is written. A one-byte file is all head and
// takes a single request.
TEST_F(Flash, AFileIsProgrammedWithItsHeadBytesLast) {
    for (u32 size : {3000u, 1u}) {
        peer_->clear();
        // Both passes program the same address, and programming cannot turn a 0 bit back into 1,
        // so the flash is erased each time. KEraseFlash reports success as 1, unlike the calls
        // that return 0.
        ASSERT_EQ(1, KEraseFlash(0));
        const Bytes data = pattern(size, size);
        const std::string path = root() + "/image.bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), size);
        EXPECT_EQ(0u, KProgramFlash(path.c_str(), cnsim::kFlashBase + 16)) << size;
        auto req = ofOp(KPROGRAM_FLASH);
        ASSERT_FALSE(req.empty());
        const nxtest::PeerRequest& last = req.back();
        EXPECT_EQ(cnsim::kFlashBase + 16, addrOf(last)) << size;
        EXPECT_EQ(std::min<u32>(size, 2), sizeOf(last)) << size;
        for (size_t i = 0; i + 1 < req.size(); ++i) EXPECT_GE(addrOf(req[i]), cnsim::kFlashBase + 18);
        Bytes back(size);
        EXPECT_EQ(0u, KReadFlashMemory(cnsim::kFlashBase + 16, back.data(), size));
        EXPECT_EQ(data, back) << size;
    }
    EXPECT_EQ(2u, KProgramFlash((root() + "/missing.bin").c_str(), cnsim::kFlashBase));
}

TEST_F(Flash, AZeroBitProgrammedBackToOneIsReportedWithItsAddress) {
    const Bytes zeros(16, 0x00), ones(16, 0xFF);
    ASSERT_EQ(0u, KProgramFlashMemory(cnsim::kFlashBase + 0x1000, zeros.data(), 16));
    EXPECT_EQ(cnsim::kFlashProgramError, KProgramFlashMemory(cnsim::kFlashBase + 0x1000, ones.data(), 16));
    u32 at = 0;
    EXPECT_EQ(cnsim::kFlashProgramError, KGetFlashLastError(&at));
    EXPECT_EQ(cnsim::kFlashBase + 0x1000, at);
    // An erase of the block makes it programmable again.
    EXPECT_EQ(0u, FlashBlockErase(cnsim::kFlashBase + 0x1234));
    EXPECT_EQ(0u, KProgramFlashMemory(cnsim::kFlashBase + 0x1000, ones.data(), 16));
    EXPECT_EQ(487u, KProgramFlashMemory(0x10, ones.data(), 16));
}

TEST_F(Flash, TheUserInterfaceAreaNeedsTheModuleTable) {
    const Bytes data = pattern(3000, 9);
    // Before KBootPrgConfig has loaded the module table the client has no address for this area,
    // so the same call that succeeds further down gives 487 here.
    EXPECT_EQ(487u, KProgramUIFlash(data.data(), 3000));
    u32 len = 77;
    ASSERT_EQ(1, KBootPrgConfig());
    EXPECT_EQ(4, _iLRB_Max);
    EXPECT_EQ(cnsim::kFlashRamKb, _iLRB_RAMTotKb);
    EXPECT_EQ(cnsim::kFlashBytes / 1024, _iLRB_FLASHTotKb);
    EXPECT_EQ(cnsim::kFlashUi, KGetUIFlashAddress(&len));
    EXPECT_EQ(cnsim::kFlashUiBytes, len);
    EXPECT_EQ(cnsim::kFlashBiosExt, KGetBiosExtFlashAddress());
    EXPECT_EQ(cnsim::kFlashLoader, KGetLoaderFlashAddress());
    EXPECT_EQ(0u, KProgramUIFlash(data.data(), 3000));
    Bytes back(3000);
    EXPECT_EQ(0u, KReadUIFlash(back.data(), 3000));
    EXPECT_EQ(data, back);
    // One byte more than the area holds is refused as a whole with 24.
    EXPECT_EQ(24u, KProgramUIFlash(data.data(), cnsim::kFlashUiBytes + 1));
    KB_SIMMData_Legacy l{};
    EXPECT_EQ(1, KGetSIMMInfo(0, &l));
    EXPECT_EQ(static_cast<i32>(cnsim::kFlashSectorBytes), l.lErasableBlockSize);
    // The length output is 0 before the request and stays 0 when it fails.
    EXPECT_EQ("ok", cnsim::flashFaults().command(std::to_string(KGET_UI_ADDRESS) + " error 5"));
    // len holds the area's size by now. With 77 in it, a 0 afterwards can only have been written
    // by the failing call.
    len = 77;
    EXPECT_EQ(0u, KGetUIFlashAddress(&len));
    EXPECT_EQ(0u, len);
    u32 ram = 1, fl = 1;
    EXPECT_EQ("ok", cnsim::flashFaults().command(std::to_string(GET_MEMORY_AMOUNT) + " truncate 12"));
    KGetMemoryAmount(&ram, &fl);
    EXPECT_EQ(0u, ram);
    EXPECT_EQ(24u, flashLastError());
}

// One malformed answer to a 10-byte read, with the error code the read must return for it.
struct BadReply {
    const char* what;
    Bytes reply;
    u32 lastError;
};

TEST_F(Flash, RepliesOfTheWrongShapeFail) {
    const BadReply cases[] = {
        {"size larger than the packet", pfReply(KREAD_FLASH, 0, 50, Bytes(10, 1)), 24},
        {"more than asked for", pfReply(KREAD_FLASH, 0, 20, Bytes(20, 1)), 24},
        {"error code 0", pfReply(KREAD_FLASH, 0x80, 4, {0, 0, 0, 0}), 31},
        {"error cut short", pfReply(KREAD_FLASH, 0x80, 4, {5}), 24},
        {"another opcode", pfReply(KPROGRAM_FLASH, 0, 0, {}), 24},
        {"coded past the chunk", pfReply(KREAD_FLASH, 1, 2, {0x7F, 1}), 24},
    };
    for (const BadReply& c : cases) {
        peer_->override = [&](const nxtest::PeerRequest&, bool*) { return std::optional<Bytes>(c.reply); };
        Bytes buf(10, 0xAA);
        EXPECT_EQ(c.lastError, KReadFlashMemory(cnsim::kFlashBase, buf.data(), 10)) << c.what;
        // The untouched buffer shows that a reply is checked completely before any of its bytes
        // reach the caller.
        EXPECT_EQ(Bytes(10, 0xAA), buf) << c.what;
    }
    // The override refers to the local table, so it must be gone before the test returns.
    peer_->override = nullptr;
}

TEST_F(Flash, NoReplyGives1053AndALinkResetIsRetried) {
    peer_->resetOnRequest = 1;
    EXPECT_EQ(0u, FlashBlockErase(cnsim::kFlashBase));
    // The first request met the link reset and the second is the client's own retry, which the
    // caller sees only as success.
    EXPECT_EQ(2u, ofOp(KBLOCK_ERASE).size());
    peer_->resetOnRequest = 0;
    setFlashTimeoutMs(300);
    peer_->override = [](const nxtest::PeerRequest&, bool* drop) {
        *drop = true;
        return std::optional<Bytes>();
    };
    EXPECT_EQ(1053u, FlashBlockErase(cnsim::kFlashBase));
    peer_->override = nullptr;
    // Each of these conditions is undone before the next is set up, so that every code has one
    // possible cause: 10 for channel 0, 21 for the missing port.
    gProc.PrivateCOM_ComunicationChannel = 0;
    EXPECT_EQ(10u, FlashBlockErase(cnsim::kFlashBase));
    gProc.PrivateCOM_ComunicationChannel = 7;
    const u32 saved = gProc.PRam->hPortProgFlash;
    gProc.PRam->hPortProgFlash = kNoChannel;
    EXPECT_EQ(21u, FlashBlockErase(cnsim::kFlashBase));
    gProc.PRam->hPortProgFlash = saved;
    // One byte above the chunk size of 986. RemotePFService makes a single exchange and does not
    // split its data as KProgramFlashMemory does, so it refuses the length.
    const Bytes big(987, 1);
    EXPECT_EQ(24u, RemotePFService(KPROGRAM_FLASH, cnsim::kFlashBase, big.data(), 987, nullptr, 0, nullptr));
}

TEST_F(Flash, MemoryRunningOutIsAFailureWithItsLastErrorAndTheFileClosed) {
    const Bytes data = pattern(3000, 7);
    const std::string path = root() + "/image.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    // The chunk buffer of the file programming cannot be had: 31, nothing sent.
    tFailAllocBytes = flashChunkBytes();
    EXPECT_EQ(31u, KProgramFlash(path.c_str(), cnsim::kFlashBase));
    EXPECT_EQ(0u, tFailAllocBytes) << "the allocation was made";
    EXPECT_EQ(31u, flashLastError());
    EXPECT_TRUE(ofOp(KPROGRAM_FLASH).empty());
    // The coded form of a chunk cannot be had inside the exchange: 31 as well.
    tFailAllocBytes = 2 * 986;  // the run-length coder's worst case for a chunk
    // 986 bytes make exactly one chunk, and being above 92 it is offered to the coder, whose
    // buffer is the allocation that fails.
    EXPECT_EQ(31u, KProgramFlashMemory(cnsim::kFlashBase, data.data(), 986));
    EXPECT_EQ(0u, tFailAllocBytes) << "the allocation was made";
    EXPECT_EQ(31u, flashLastError());
    EXPECT_TRUE(ofOp(KPROGRAM_FLASH).empty());
    // Nothing was left open or held: the same file programs now.
    ASSERT_EQ(1, KEraseFlash(0));
    EXPECT_EQ(0u, KProgramFlash(path.c_str(), cnsim::kFlashBase));
    Bytes back(data.size());
    EXPECT_EQ(0u, KReadFlashMemory(cnsim::kFlashBase, back.data(), back.size()));
    EXPECT_EQ(data, back);
}

// ---- end to end ---------------------------------------------------------------------

int runTool(udpt::CnLink& link, std::vector<std::string> args, const std::string& tag, std::string* out) {
    // The output file is named after the tag, so runs on one link need different tags to keep
    // their outputs apart.
    nxtest::Proc p("nxflash", std::move(args), link.env.root() + "/" + tag + ".out",
                 nxtest::binOnPath());
    const int rc = p.wait(120000);
    *out = p.output();
    // The next run starts the chain afresh: this one's server and area are gone first.
    link.waitServersGone();
    udpt::namespaceGone(link.env.ns());
    return rc;
}

TEST(FlashEndToEnd, AnImageProgrammedThroughALossyRelayReadsBackIdentical) {
    nxtest::ScopedNxEnv env("flashe2e");
    {
        // The inner scope destroys the link before the closing checks, which look for servers and
        // namespaces that outlived it.
        udpt::CnLink link(env);
        ASSERT_TRUE(link.start({}, "", {"--loss", "5", "--seed", "11"}));
        const std::string image = env.root() + "/image.bin", back = env.root() + "/back.bin";
        // 100000 bytes are over 100 chunks of 986, so at 5% loss it is nearly certain that some
        // packets are dropped and must be recovered.
        const Bytes data = pattern(100000, 5);
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        char base[16];
        std::snprintf(base, sizeof base, "0x%x", cnsim::kFlashBase);
        std::string out;
        ASSERT_EQ(0, runTool(link, {"erase"}, "erase", &out)) << out;
        ASSERT_EQ(0, runTool(link, {"program", image, base}, "program", &out)) << out;
        ASSERT_EQ(0, runTool(link, {"read", base, "100000", back}, "read", &out)) << out;
        ASSERT_EQ(0, runTool(link, {"info"}, "info", &out)) << out;
        EXPECT_NE(out.find("sector 65536"), std::string::npos) << out;
        link.waitServersGone();
        std::ifstream f(back, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const Bytes got((std::istreambuf_iterator<char>(f)), {});
        EXPECT_EQ(data, got);
        // Programming other data over it without an erase fails with the CN's error.
        Bytes inverted = data;
        // Inverting turns every 0 bit of the programmed image into a 1, which flash cannot do
        // without an erase.
        for (u8& b : inverted) b = static_cast<u8>(~b);
        const std::string other = env.root() + "/other.bin";
        std::ofstream(other, std::ios::binary).write(reinterpret_cast<const char*>(inverted.data()), inverted.size());
        ASSERT_EQ(1, runTool(link, {"program", other, base}, "again", &out)) << out;
        EXPECT_NE(out.find("error 29"), std::string::npos) << out;
        link.waitServersGone();
    }
    EXPECT_FALSE(udpt::killLeftServers(env.root()));
    EXPECT_TRUE(udpt::namespaceGone(env.ns()));
    EXPECT_TRUE(udpt::namespaceGone(env.ns() + "cn"));
}

}  // namespace
