// The remote file system client against an in-process CN: the requests as
// they go out (golden layouts, coding, names at the length limit, chunking),
// the checks of every reply, and the exchange's retry and time-out.
#include "RemoteFsFixture.h"

#include <cstring>
#include <string>

namespace {

using rfst::fsData;
using rfst::PeerFixture;
using Bytes = std::vector<u8>;

class RemoteFsClient : public PeerFixture {};

// Low byte first whatever the byte order of the host: 0x200 gives 00 02 00 00.
Bytes u32le(u32 v) { return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)}; }
// Adds no lengths or separators, so an expected layout is exactly the parts as listed.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The closing zero is part of what goes out: "ab" makes three bytes.
Bytes cstr(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A reply payload: opcode, flags, data.
Bytes fsReply(u8 op, u8 flags, const Bytes& data) { return cat({{op, flags}, data}); }

// The create record is a name field of fixed width, filled up with zeros, then three u32 values.
// Its size does not depend on the name, which is why even a short name is worth coding.
TEST_F(RemoteFsClient, CreateFileSendsTheCreateRecordCoded) {
    const u32 h = HostCreateFile("C:\\a.txt", Win::kGenericWrite, 0, nullptr, Win::kCreateAlways, 0x20, 0);
    ASSERT_NE(0xFFFFFFFFu, h) << HostGetLastError();
    auto req = peer_->requests(1);
    ASSERT_EQ(1u, req.size());
    EXPECT_EQ(FILE_CREATE, req[0].payload[0]);
    bool coded = false;
    const Bytes d = fsData(req[0], &coded);
    EXPECT_TRUE(coded) << "312 bytes of mostly zeros go out coded";
    ASSERT_EQ(kFsCreateBytes, d.size());
    // Eight characters and their zero make the nine bytes. The loop below then requires zeros up
    // to the end of the field, so no stale buffer content may go out behind a name.
    EXPECT_EQ(0, std::memcmp(d.data(), "C:\\a.txt\0", 9));
    for (u32 i = 9; i < kFsCreateNameBytes; ++i) ASSERT_EQ(0, d[i]);
    // Access, disposition and flags, in that order. The comparison runs to the end of the record,
    // so it also shows that the share mode and the security pointer are not sent.
    EXPECT_EQ(cat({u32le(Win::kGenericWrite), u32le(Win::kCreateAlways), u32le(0x20)}),
              Bytes(d.begin() + kFsCreateNameBytes, d.end()));
    EXPECT_EQ(1, HostCloseHandle(h));
    EXPECT_EQ(0u, HostGetLastError());
}

TEST_F(RemoteFsClient, GoldenRequests) {
    // The data column is what follows opcode and flags, written uncoded. The form it took on the
    // link is checked apart, through the coded column.
    struct Case {
        const char* what;
        std::function<void()> call;
        u8 op;
        Bytes data;
        bool coded;
    };
    // Declared ahead of the table because two of the lambdas write into it by reference.
    WIN32_FIND_DATAA fd{};
    // The coded column is false throughout because a coding that is no shorter is not used. Force
    // sync shows the limit: 01 00 00 00 would code to FF 01 03 00, also four bytes. In the format
    // row the char 0xE9 is negative, so widening it to 32 bits gives 0xFFFFFFE9.
    const Case cases[] = {
        {"three bytes stay plain", [] { HostDeleteFile("ab"); }, FILE_DELETE, cstr("ab"), false},
        {"refind without a first name is a find-first", [&] { HostReFindFile("C:\\*", nullptr, &fd); },
         FILE_FINDFIRST, cstr("C:\\*"), false},
        {"refind with a first name", [&] { HostReFindFile("C:\\*", "x", &fd); }, FILE_REFIND,
         cat({cstr("C:\\*"), cstr("x")}), false},
        {"attributes first, then the name", [] { HostSetFileAttributes("C:\\q", 0x21); },
         FILE_SETFILEATTRIBUTES, cat({u32le(0x21), cstr("C:\\q")}), false},
        {"rename: both names", [] { HostMoveFile("C:\\a", "C:\\b"); }, FILE_RENAME,
         cat({cstr("C:\\a"), cstr("C:\\b")}), false},
        {"format: the drive letter sign-extended", [] { HostFormat("\xE9:", 7); }, FILE_FORMAT,
         cat({u32le(0xFFFFFFE9u), u32le(7)}), false},
        {"force sync carries 1", [] { HostForceSynchronize(); }, FILE_FORCESYNC, u32le(1), false},
        {"full path: name then length", [] {
             // The capacity the caller passes travels with the name, so the 64 here is the 64 in
             // the expected data.
             char b[64];
             HostGetFullPathName("x", 64, b, nullptr);
         }, FILE_GETFULLPATHNAME, cat({cstr("x"), u32le(64)}), false},
        {"current directory: the length", [] {
             char b[32];
             HostGetCurrentDirectory(32, b);
         }, FILE_GETCURRENTDIRECTORY, u32le(32), false},
        {"logical drives: no data", [] { HostGetLogicalDrives(); }, FILE_GETLOGICALDRIVES, {}, false},
    };
    for (const Case& c : cases) {
        // Without this the count of one below would take in the requests of earlier rows.
        peer_->clear();
        // The call's own result is not looked at; a row passes on the request alone, even where
        // the CN answers with an error such as for a file that does not exist.
        c.call();
        auto req = peer_->requests(1);
        ASSERT_EQ(1u, req.size()) << c.what;
        EXPECT_EQ(c.op, req[0].payload[0]) << c.what;
        bool coded = false;
        EXPECT_EQ(c.data, fsData(req[0], &coded)) << c.what;
        EXPECT_EQ(c.coded, coded) << c.what;
    }
}

TEST_F(RemoteFsClient, SixHundredEqualBytesGoOutAsFiveRuns) {
    const u32 h = HostCreateFile("C:\\r.bin", Win::kGenericWrite, 0, nullptr, Win::kCreateAlways, 0, 0);
    ASSERT_NE(0xFFFFFFFFu, h);
    // Drops the create request from the log, so that only the write is counted.
    peer_->clear();
    const Bytes data(600, 0x55);
    u32 w = 0;
    EXPECT_EQ(1, HostWriteFile(h, data.data(), 600, &w, nullptr));
    EXPECT_EQ(600u, w);
    auto req = peer_->requests(1);
    ASSERT_EQ(1u, req.size());
    // The 604 bytes of handle and data shrink to 15, so the coded form is chosen. The exact size
    // below also rests on the handle's bytes: four literals cost five bytes, but a handle such as
    // 04 00 00 00 would code to FF 04 03 00, only four.
    EXPECT_EQ(kFsFlagCoded, req[0].payload[1]);
    // handle (4 literals: 1 count + 4) then 4 runs of 127 and one of 92.
    EXPECT_EQ(2u + 5u + 10u, req[0].payload.size());
    EXPECT_EQ(cat({u32le(h), data}), fsData(req[0]));
    HostCloseHandle(h);
}

TEST_F(RemoteFsClient, NamesUpTo250CharactersAreSent) {
    // Three characters of drive prefix and 247 letters make exactly 250, the longest name
    // accepted.
    const std::string ok = "C:\\" + std::string(247, 'n');
    ASSERT_EQ(250u, ok.size());
    EXPECT_EQ(0xFFFFFFFFu, HostGetFileAttributes(ok.c_str()));
    EXPECT_EQ(2u, HostGetLastError()) << "sent, and the CN found no such file";
    EXPECT_EQ(1u, peer_->requests(1).size());
    peer_->clear();
    // At 251 characters the client itself refuses with 111. Two different calls are tried, because
    // the limit has to hold for each of them before anything reaches the link.
    const std::string tooLong = ok + "n";
    EXPECT_EQ(0xFFFFFFFFu, HostGetFileAttributes(tooLong.c_str()));
    EXPECT_EQ(111u, HostGetLastError());
    EXPECT_EQ(0, HostDeleteFile(tooLong.c_str()));
    EXPECT_EQ(111u, HostGetLastError());
    EXPECT_EQ(0u, peer_->requests(1).size()) << "nothing is sent";
    // An empty name has its own error, 123, and is not reported as a file that was not found.
    EXPECT_EQ(0xFFFFFFFFu, HostGetFileAttributes(""));
    EXPECT_EQ(123u, HostGetLastError());
}

TEST_F(RemoteFsClient, WritesAndReadsGoInChunksOfTheMaximumPacket) {
    // The chunk sizes below are worked out from this value, 2000 = 916 + 916 + 168, so a changed
    // maximum must stop the test here.
    ASSERT_EQ(916u, HostGetMaxPacket());
    Bytes data(2000);
    // Neighbouring bytes differ by 7 or 8, so there are no runs. Bytes 916 apart differ too, so a
    // chunk sent twice or out of order would not compare equal.
    for (u32 i = 0; i < 2000; ++i) data[i] = static_cast<u8>(i * 7 + (i >> 5));
    u32 h = HostCreateFile("C:\\c.bin", Win::kGenericWrite, 0, nullptr, Win::kCreateAlways, 0, 0);
    ASSERT_NE(0xFFFFFFFFu, h);
    peer_->clear();
    u32 w = 0;
    EXPECT_EQ(1, HostWriteFile(h, data.data(), 2000, &w, nullptr));
    EXPECT_EQ(2000u, w);
    auto req = peer_->requests(1);
    ASSERT_EQ(3u, req.size());
    const u32 sizes[] = {916, 916, 168};
    u32 at = 0;
    for (int i = 0; i < 3; ++i) {
        const Bytes d = fsData(req[i]);
        // Each chunk is a request of its own and repeats the four-byte handle ahead of its data.
        ASSERT_EQ(4 + sizes[i], d.size());
        EXPECT_EQ(Bytes(data.begin() + at, data.begin() + at + sizes[i]), Bytes(d.begin() + 4, d.end()));
        at += sizes[i];
    }
    HostCloseHandle(h);
    // A fresh handle starts reading at the beginning of the file, while the one used for writing
    // stood at its end.
    h = HostCreateFile("C:\\c.bin", Win::kGenericRead, 1, nullptr, Win::kOpenExisting, 0, 0);
    peer_->clear();
    Bytes back(2000);
    u32 r = 0;
    EXPECT_EQ(1, HostReadFile(h, back.data(), 2000, &r, nullptr));
    EXPECT_EQ(2000u, r);
    EXPECT_EQ(data, back);
    auto rq = peer_->requests(1);
    ASSERT_EQ(3u, rq.size());
    // A read request holds only handle and count, no offset. The position is kept with the handle
    // on the CN, so the chunks have to be asked for in order.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cat({u32le(h), u32le(sizes[i])}), fsData(rq[i]));
    // Starts at 7 so that the 0 expected afterwards proves the high word was written.
    u32 hi = 7;
    EXPECT_EQ(2000u, HostGetFileSize(h, &hi));
    EXPECT_EQ(0u, hi);
    // A read at the end gives 0 bytes and success; a read of 0 sends nothing.
    peer_->clear();
    EXPECT_EQ(1, HostReadFile(h, back.data(), 10, &r, nullptr));
    EXPECT_EQ(0u, r);
    EXPECT_EQ(0, HostReadFile(h, back.data(), 0, &r, nullptr));
    EXPECT_EQ(1, HostWriteFile(h, back.data(), 0, &w, nullptr));
    // The one request is the read at the end of the file. Both calls of length 0 were settled
    // without the CN, and they differ in result: the read returns 0, the write returns 1.
    EXPECT_EQ(1u, peer_->requests(1).size());
    HostCloseHandle(h);
}

TEST_F(RemoteFsClient, ACnThatTakesPartOfAWriteEndsIt) {
    const u32 h = HostCreateFile("C:\\p.bin", Win::kGenericWrite, 0, nullptr, Win::kCreateAlways, 0, 0);
    peer_->clear();
    // The CN takes 500 of the 916 bytes in the first chunk. Sending the second chunk after that
    // would leave a gap of 416 bytes in the data, so the client has to stop.
    cnsim::fsSetShortWrite(500);
    Bytes data(2000, 1);
    for (u32 i = 0; i < 2000; ++i) data[i] = static_cast<u8>(i);
    u32 w = 0;
    // The call fails, yet the count still reports the bytes that were taken. A caller can go on
    // from there only by reading w after a failure.
    EXPECT_EQ(0, HostWriteFile(h, data.data(), 2000, &w, nullptr));
    EXPECT_EQ(500u, w);
    EXPECT_EQ(1u, peer_->requests(1).size()) << "no further chunk after a short one";
    cnsim::fsSetShortWrite(0);
    HostCloseHandle(h);
}

// The reply is the whole payload from the opcode on, so a row can also get the opcode, the flags
// or the length itself wrong.
struct BadReply {
    const char* what;
    Bytes reply;
    u32 lastError;
};

TEST_F(RemoteFsClient, RepliesOfTheWrongShapeFailWithoutTouchingOutputs) {
    const u32 h = HostCreateFile("C:\\s.bin", Win::kGenericWrite, 0, nullptr, Win::kCreateAlways, 0, 0);
    ASSERT_NE(0xFFFFFFFFu, h);
    // Code 24 marks a reply whose shape is wrong, while an error code sent by the CN is passed on
    // as it is. The exception is 0, which becomes 31, since a failed call must not leave a last
    // error that reads as success. Among the coded rows, 0x08 announces a run of eight without its
    // byte, and eight runs of 127 would unpack to 1,016 bytes.
    const BadReply cases[] = {
        {"file size of 6 bytes", fsReply(FILE_GETFILESIZE, 0, {1, 0, 0, 0, 0, 0}), 24},
        {"file size of 12 bytes", fsReply(FILE_GETFILESIZE, 0, Bytes(12, 1)), 24},
        {"error code 2", fsReply(FILE_GETFILESIZE, 0x80, u32le(2)), 2},
        {"error code 0 is no success", fsReply(FILE_GETFILESIZE, 0x80, u32le(0)), 31},
        {"error reply shorter than its code", fsReply(FILE_GETFILESIZE, 0x80, {2, 0}), 24},
        {"another opcode comes back", fsReply(FILE_GETFILETIME, 0, Bytes(8, 0)), 24},
        {"coded reply cut short", fsReply(FILE_GETFILESIZE, 1, {0x08}), 24},
        {"coded reply larger than asked", fsReply(FILE_GETFILESIZE, 1, {0x7F, 1, 0x7F, 1, 0x7F, 1, 0x7F, 1, 0x7F, 1, 0x7F, 1, 0x7F, 1, 0x7F, 1}), 24},
        {"empty reply", {}, 24},
    };
    for (const BadReply& c : cases) {
        // The optional is built from c.reply even when that is empty, so the last row is a reply
        // of no bytes, not an absent one. The lambda refers to c and is replaced before the next
        // call, so it is not used after its row has gone.
        peer_->override = [&](const nxtest::PeerRequest&, bool*) { return std::optional<Bytes>(c.reply); };
        // A marker value, so that a write to the output before the reply was checked would show.
        u32 hi = 0xABCD;
        // Failure returns 0, which by itself looks like the size of an empty file; the last error
        // tells the two apart.
        EXPECT_EQ(0u, HostGetFileSize(h, &hi)) << c.what;
        EXPECT_EQ(c.lastError, HostGetLastError()) << c.what;
        EXPECT_EQ(0xABCDu, hi) << c.what;
    }
    // A read reply bringing more than was asked for.
    peer_->override = [](const nxtest::PeerRequest&, bool*) {
        // The count field says 1, but 20 bytes follow where 10 were asked for. The length of the
        // data itself has to be checked against the request, or the copy would run past buf.
        return std::optional<Bytes>(fsReply(FILE_READ, 0, cat({u32le(1), Bytes(20, 9)})));
    };
    u8 buf[10] = {};
    u32 r = 5;
    EXPECT_EQ(0, HostReadFile(h, buf, 10, &r, nullptr));
    EXPECT_EQ(24u, HostGetLastError());
    // The count is set to 0 on failure, unlike the high word of the size above, which keeps its
    // value. The buffer stays untouched.
    EXPECT_EQ(0u, r);
    EXPECT_EQ(0, buf[0]);
    // A find record with its names unterminated comes back terminated.
    Bytes rec(kFindDataBytes, 'A');
    peer_->override = [&](const nxtest::PeerRequest&, bool*) {
        return std::optional<Bytes>(fsReply(FILE_FINDFIRST, 0, cat({u32le(0x200), rec})));
    };
    WIN32_FIND_DATAA fd{};
    EXPECT_EQ(0x200u, HostFindFirstFile("C:\\*", &fd));
    // The fields hold 260 and 14 bytes. The last byte of each gives way to the zero, which leaves
    // 259 and 13 letters.
    EXPECT_EQ(259u, std::strlen(fd.cFileName));
    EXPECT_EQ(13u, ::strnlen(fd.cAlternateFileName, 14));
    // A current-directory text longer than asked for.
    peer_->override = [](const nxtest::PeerRequest&, bool*) {
        return std::optional<Bytes>(fsReply(FILE_GETCURRENTDIRECTORY, 0, Bytes(40, 'x')));
    };
    char dir[16] = "keep";
    EXPECT_EQ(0u, HostGetCurrentDirectory(16, dir));
    EXPECT_EQ(24u, HostGetLastError());
    EXPECT_STREQ("keep", dir);
    // The handle belongs to the file-system service, so the close has to reach that service again.
    peer_->override = nullptr;
    HostCloseHandle(h);
}

TEST_F(RemoteFsClient, FullPathAndItsFilePartComeFromTheCallersBuffer) {
    ASSERT_EQ(1, HostCreateDirectory("C:\\dir"));
    ASSERT_EQ(1, HostSetCurrentDirectory("C:\\dir"));
    char cur[64] = {};
    // The count includes the closing zero here: six characters give 7. HostGetFullPathName below
    // leaves the zero out and returns 15 for fifteen characters.
    EXPECT_EQ(7u, HostGetCurrentDirectory(64, cur));
    EXPECT_STREQ("C:\\dir", cur);
    char buf[64] = {};
    char* part = nullptr;
    EXPECT_EQ(15u, HostGetFullPathName("name.txt", 64, buf, &part));
    EXPECT_STREQ("C:\\dir\\name.txt", buf);
    ASSERT_NE(nullptr, part);
    EXPECT_STREQ("name.txt", part);
    // The part must point into buf itself, since the caller may use it for as long as that buffer
    // lives.
    EXPECT_GE(part, buf);
    EXPECT_LT(part, buf + 64);
    // A CN file-part value pointing anywhere does not matter.
    peer_->override = [](const nxtest::PeerRequest&, bool*) {
        // The reply holds the length, the CN's file-part value and the text. That value is an
        // address on the other machine and means nothing here, so the part is found from the text.
        return std::optional<Bytes>(fsReply(FILE_GETFULLPATHNAME, 0, cat({u32le(4), u32le(0xDEADBEEF), cstr("C:\\x")})));
    };
    EXPECT_EQ(4u, HostGetFullPathName("x", 64, buf, &part));
    EXPECT_STREQ("x", part);
    peer_->override = nullptr;
    // One more than a packet can bring back is refused with 24, though buf is smaller still: the
    // client knows only the length it is told.
    EXPECT_EQ(0u, HostGetFullPathName("x", HostGetMaxPacket() + 1, buf, &part));
    EXPECT_EQ(24u, HostGetLastError());
    EXPECT_EQ(0u, HostGetCurrentDirectory(0, buf));
    EXPECT_EQ(111u, HostGetLastError());
    // Escaping the drive's folder is refused.
    EXPECT_EQ(0xFFFFFFFFu, HostGetFileAttributes("C:\\..\\..\\etc"));
    EXPECT_EQ(5u, HostGetLastError());
}

TEST_F(RemoteFsClient, DrivesTimesAttributesAndFreeSpace) {
    // Bit 0 stands for A:, so bit 2 alone means that C: is the only drive.
    EXPECT_EQ(1u << 2, HostGetLogicalDrives());
    EXPECT_EQ(3u, HostGetDriveType("C:\\"));
    u32 spc = 0, bps = 0, fc = 0, tc = 0;
    EXPECT_EQ(1, HostGetDiskFreeSpace("C:\\", &spc, &bps, &fc, &tc));
    EXPECT_EQ(8u, spc);
    EXPECT_EQ(512u, bps);
    // Only a total above zero is asked for, and the free count is left unchecked, as both depend
    // on the disk the test runs on.
    EXPECT_GT(tc, 0u);
    const u32 h = HostCreateFile("C:\\t.bin", Win::kGenericWrite, 0, nullptr, Win::kCreateAlways, 0, 0);
    const FILETIME w{0x12345600u, 0x01D00000u};
    // The null pointers leave creation and access time alone; only the last write time is set and
    // compared.
    EXPECT_EQ(1, HostSetFileTime(h, nullptr, nullptr, &w));
    FILETIME c{}, a{}, w2{};
    EXPECT_EQ(1, HostGetFileTime(h, &c, &a, &w2));
    EXPECT_EQ(w.dwHighDateTime, w2.dwHighDateTime);
    EXPECT_EQ(w.dwLowDateTime, w2.dwLowDateTime);
    EXPECT_EQ(1, HostCloseHandle(h));
    EXPECT_EQ(1, HostSetFileAttributes("C:\\t.bin", 0x01));
    EXPECT_EQ(0x01u, HostGetFileAttributes("C:\\t.bin") & 0x01);
    EXPECT_EQ(0, HostDeleteFile("C:\\t.bin"));
    EXPECT_EQ(5u, HostGetLastError()) << "a read-only file is not deleted";
    // The handle was closed above, so a second close must fail with 6 and not pass as harmless.
    EXPECT_EQ(0, HostCloseHandle(h));
    EXPECT_EQ(6u, HostGetLastError());
}

TEST_F(RemoteFsClient, ALinkResetSendsTheRequestAgain) {
    // The first request meets a link reset, and the client repeats it without the caller seeing an
    // error. The log therefore holds two requests for one call.
    peer_->resetOnRequest = 1;
    EXPECT_EQ(1, HostCreateDirectory("C:\\again"));
    EXPECT_EQ(0u, HostGetLastError());
    EXPECT_EQ(2u, peer_->requests(1).size());
    EXPECT_NE(0xFFFFFFFFu, HostGetFileAttributes("C:\\again"));
}

TEST_F(RemoteFsClient, NoReplyWithinTheDeadlineGives1053) {
    // Short, to keep the test quick; TearDown puts the default back for the tests that follow.
    setRemoteFsTimeoutMs(300);
    peer_->override = [](const nxtest::PeerRequest&, bool* drop) {
        *drop = true;
        return std::optional<Bytes>();
    };
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(0, HostCreateDirectory("C:\\late"));
    EXPECT_EQ(1053u, HostGetLastError());
    // A wide bound, meant to catch a wait that never ends and not to measure the 300 ms on a slow
    // machine. The unsigned difference stays right when the tick count wraps.
    EXPECT_LT(Win::tickCount() - t0, 20000u);
    // A reset on every try ends at the deadline too.
    peer_->override = nullptr;
    peer_->resetOnRequest = 0;
    peer_->override = [](const nxtest::PeerRequest&, bool* drop) {
        // The channel is marked as reset while each request is being handled, so the client has
        // cause to try again every time. Only a deadline that spans all the tries can end this;
        // one restarted per try would loop on.
        SetChannelError(1, kErrLinkReset);
        *drop = true;
        return std::optional<Bytes>();
    };
    EXPECT_EQ(0, HostCreateDirectory("C:\\late"));
    EXPECT_EQ(1053u, HostGetLastError());
    peer_->override = nullptr;
}

TEST_F(RemoteFsClient, NoLinkNoChannelAndANarrowLink) {
    // No link gives 10, while a link without an open channel gives 21, so a caller can tell the
    // two states apart.
    gProc.PrivateCOM_ComunicationChannel = 0;
    EXPECT_EQ(0, HostCreateDirectory("C:\\x"));
    EXPECT_EQ(10u, HostGetLastError());
    gProc.PrivateCOM_ComunicationChannel = 7;
    const u32 saved = gProc.PRam->hPortRemoteFileSystem;
    gProc.PRam->hPortRemoteFileSystem = kNoChannel;
    EXPECT_EQ(0, HostCreateDirectory("C:\\x"));
    EXPECT_EQ(21u, HostGetLastError());
    // The channel number has to be back before the create below, which needs a working channel.
    gProc.PRam->hPortRemoteFileSystem = saved;
    // A link of 256-byte frames: a chunk that does not fit is refused unsent.
    const u32 h = HostCreateFile("C:\\n.bin", Win::kGenericWrite, 0, nullptr, Win::kCreateAlways, 0, 0);
    peer_->maxData = 256;
    peer_->clear();
    Bytes noise(916);
    // Neighbours differ by 131, so there is no run to shorten and the chunk would go out plain,
    // far above 256 bytes.
    for (u32 i = 0; i < noise.size(); ++i) noise[i] = static_cast<u8>(i * 131 + 7);
    u32 w = 0;
    EXPECT_EQ(0, HostWriteFile(h, noise.data(), 916, &w, nullptr));
    EXPECT_EQ(24u, HostGetLastError());
    EXPECT_EQ(0u, peer_->requests(1).size());
    const Bytes zeros(916, 0);
    // The limit applies to the form that is sent, not to the length of the data. Here 916 zeros
    // take eight runs, seven of 127 and one of 27, which is sixteen bytes.
    EXPECT_EQ(1, HostWriteFile(h, zeros.data(), 916, &w, nullptr)) << "its coding fits";
    peer_->maxData = kMaxPacketPayload;
    HostCloseHandle(h);
}

}  // namespace
