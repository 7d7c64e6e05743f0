// Files and trees between the PC and an in-process CN: contents, attributes
// and times both ways, nested directories, dot entries, patterns, the delete
// flag (never after a failure), unsafe names from the CN and failures in the
// middle of a listing.
#include "RemoteFsFixture.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using rfst::PeerFixture;
using Bytes = std::vector<u8>;

class RemoteFsCopy : public PeerFixture {
protected:
    std::string pc(const std::string& rel) const { return root() + "/" + rel; }
    // The CN's drive C: is a folder inside the PC's drive, so both sides can be checked directly
    // on disk. It also means that copying the PC's whole root would take in the sandbox; the tests
    // copy named subfolders.
    std::string cn(const std::string& rel) const { return root() + "/cn/C/" + rel; }
    // The stream is a temporary and closes at the end of its statement, so the content is on disk
    // before a copy starts.
    static void write(const std::string& path, const std::string& content) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // A file that cannot be opened also reads as an empty string.
    static std::string read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Every regular file under a folder, relative path -> content.
    static std::map<std::string, std::string> tree(const std::string& dir) {
        // Folders are entered with a trailing slash and no content, so an empty folder that was
        // not copied makes two trees differ.
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read(e.path().string());
            else if (e.is_directory()) out[fs::relative(e.path(), dir).string() + "/"] = "";
        return out;
    }
    // The same n and seed give the same bytes again. The sizes used, 5000 and 3000, are above one
    // packet of 916 bytes, so these files take several requests.
    static std::string bigContent(u32 n, u32 seed) {
        std::string s(n, '\0');
        for (u32 i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
        return s;
    }
};

Win::FileTime timeOf(const std::string& path) {
    const Win::FileHandle f = Win::createFile(path, Win::kGenericRead, Win::kOpenExisting, 0);
    Win::FileTime w{};
    Win::getFileTime(f, nullptr, nullptr, &w);
    Win::closeFile(f);
    return w;
}

// Sets access and last write time and leaves the creation time alone.
void setTime(const std::string& path, Win::FileTime w) {
    const Win::FileHandle f = Win::createFile(path, Win::kGenericRead, Win::kOpenExisting, 0);
    Win::setFileTime(f, nullptr, &w, &w);
    Win::closeFile(f);
}

TEST_F(RemoteFsCopy, AFileGoesAndComesBackWithAttributesAndTimes) {
    const std::string content = bigContent(5000, 1);
    write(pc("a.bin"), content);
    // The nanoseconds are a multiple of 100, the unit of a file time, so nothing is rounded away
    // and the words can be compared exactly.
    const Win::FileTime t = Win::fileTimeFromUnix(1500000000, 123456700);
    setTime(pc("a.bin"), t);
    // Comes after the content and the time, since the file could not be rewritten once it is
    // read-only.
    ASSERT_TRUE(Win::setFileAttributes(pc("a.bin"), Win::kAttrReadOnly | Win::kAttrArchive));
    ASSERT_EQ(1, HostFileSend("C:\\a.bin", "C:\\a.bin", 0)) << HostGetLastError() << " " << Win::lastError();
    EXPECT_EQ(content, read(cn("a.bin")));
    EXPECT_EQ(t.dwLowDateTime, timeOf(cn("a.bin")).dwLowDateTime);
    EXPECT_EQ(Win::kAttrReadOnly, HostGetFileAttributes("C:\\a.bin") & Win::kAttrReadOnly);
    // Back onto a read-only PC file of other content: replaced.
    ASSERT_TRUE(Win::setFileAttributes(pc("b.bin"), 0) || true);
    write(pc("b.bin"), "old");
    ASSERT_TRUE(Win::setFileAttributes(pc("b.bin"), Win::kAttrReadOnly));
    // Both directions take the source first and the destination second; here the CN's a.bin goes
    // to the PC's b.bin.
    ASSERT_EQ(1, HostFileReceive("C:\\a.bin", "C:\\b.bin", 0)) << HostGetLastError() << " " << Win::lastError();
    EXPECT_EQ(content, read(pc("b.bin")));
    const Win::FileTime back = timeOf(pc("b.bin"));
    EXPECT_EQ(t.dwLowDateTime, back.dwLowDateTime);
    EXPECT_EQ(t.dwHighDateTime, back.dwHighDateTime);
    EXPECT_EQ(Win::kAttrReadOnly, Win::getFileAttributes(pc("b.bin")) & Win::kAttrReadOnly);
    // An empty file too.
    write(pc("e.txt"), "");
    EXPECT_EQ(1, HostFileSend("C:\\e.txt", "C:\\e.txt", 0));
    EXPECT_EQ("", read(cn("e.txt")));
}

TEST_F(RemoteFsCopy, ATreeGoesAndComesBackIdentical) {
    write(pc("src/top.txt"), "top");
    write(pc("src/.dotfile"), "dot file is copied");
    write(pc("src/.hidden/x.txt"), "hidden folder is not");
    write(pc("src/one/two/three/deep.bin"), bigContent(3000, 2));
    write(pc("src/one/mid.txt"), "mid");
    fs::create_directories(pc("src/empty"));
    // The folders far and away do not exist on the CN yet, so the send has to create the whole
    // path to its destination.
    ASSERT_EQ(1, HostDirectorySend("C:\\src\\", "C:\\far\\away\\dst", 0)) << HostGetLastError();
    EXPECT_EQ("top", read(cn("far/away/dst/top.txt")));
    EXPECT_EQ("dot file is copied", read(cn("far/away/dst/.dotfile")));
    // Only folders whose name starts with a dot are left out, while a file such as .dotfile is
    // copied.
    EXPECT_FALSE(fs::exists(cn("far/away/dst/.hidden")));
    EXPECT_TRUE(fs::is_directory(cn("far/away/dst/empty")));
    ASSERT_EQ(1, HostDirectoryReceive("C:\\far\\away\\dst\\", "C:\\back", 0)) << HostGetLastError();
    auto want = tree(pc("src"));
    // The folder and the file inside it are separate entries in the map, so both have to be taken
    // out of what is expected.
    want.erase(".hidden/");
    want.erase(".hidden/x.txt");
    EXPECT_EQ(want, tree(pc("back")));
}

TEST_F(RemoteFsCopy, APatternKeepsItsFirstMatchAndAppliesAtEveryLevel) {
    write(pc("p/a.txt"), "a");
    write(pc("p/b.txt"), "b");
    write(pc("p/c.log"), "c");
    ASSERT_EQ(1, HostDirectorySend("C:\\p\\*.txt", "C:\\q\\", 0));
    // Skipping the first result as if it were a dot entry would lose a real file here, because a
    // pattern like *.txt does not match the dot entries.
    EXPECT_EQ("a", read(cn("q/a.txt"))) << "the first entry of a listing without dot entries";
    EXPECT_EQ("b", read(cn("q/b.txt")));
    EXPECT_FALSE(fs::exists(cn("q/c.log")));
    // The pattern is in capitals and the files are not, so matching must ignore case. The
    // destination has no trailing backslash this time.
    ASSERT_EQ(1, HostDirectoryReceive("C:\\q\\*.TXT", "C:\\r", 0));
    EXPECT_EQ("a", read(pc("r/a.txt")));
    EXPECT_EQ("b", read(pc("r/b.txt")));
    // Only dot entries: nothing copied, success.
    fs::create_directories(cn("none"));
    EXPECT_EQ(1, HostDirectoryReceive("C:\\none\\", "C:\\none", 0));
    // The destination folder is created even though there is nothing to put into it.
    EXPECT_TRUE(fs::is_empty(pc("none")));
}

TEST_F(RemoteFsCopy, DeleteFlagRemovesSourcesOnlyAfterAFullCopy) {
    write(pc("d/one.txt"), "1");
    write(pc("d/sub/two.txt"), "2");
    // A write that fails on the CN: nothing of the source goes.
    const std::string w = std::to_string(FILE_WRITE) + " error 112 0";
    EXPECT_EQ("ok", cnsim::fsFaults().command(w));
    // The CN's error 112 comes through as the last error of the whole tree copy. Both sources must
    // survive, since deleting any of them on the way would lose data when a later step fails.
    EXPECT_EQ(0, HostDirectorySend("C:\\d\\", "C:\\d2", 1));
    EXPECT_EQ(112u, HostGetLastError());
    EXPECT_EQ("1", read(pc("d/one.txt")));
    EXPECT_EQ("2", read(pc("d/sub/two.txt")));
    // The fault would otherwise hit the second send too. That send goes to the same destination,
    // so whatever the first one left there must not stop it.
    cnsim::fsFaults().clear();
    // Then in full: every source file and folder is gone, the copy is whole.
    ASSERT_EQ(1, HostDirectorySend("C:\\d\\", "C:\\d2", 1)) << HostGetLastError() << " " << Win::lastError();
    // The top folder goes as well, not only what is in it.
    EXPECT_FALSE(fs::exists(pc("d")));
    EXPECT_EQ("1", read(cn("d2/one.txt")));
    EXPECT_EQ("2", read(cn("d2/sub/two.txt")));
    // Receiving with the flag, a failing read keeps the CN's file.
    EXPECT_EQ("ok", cnsim::fsFaults().command(std::to_string(FILE_READ) + " error 23 1"));
    EXPECT_EQ(0, HostFileReceive("C:\\d2\\one.txt", "C:\\one.txt", 1));
    EXPECT_EQ(23u, HostGetLastError());
    EXPECT_TRUE(fs::exists(cn("d2/one.txt")));
    // No clear comes before this, so the read fault above must be used up by now for the receive
    // to succeed.
    ASSERT_EQ(1, HostDirectoryReceive("C:\\d2\\", "C:\\d3", 1)) << HostGetLastError();
    EXPECT_FALSE(fs::exists(cn("d2")));
    EXPECT_EQ("2", read(pc("d3/sub/two.txt")));
    // Failed and finished copies both ran in this test, so a handle left open on an error path
    // would show up here.
    EXPECT_EQ(0u, cnsim::fsOpenHandles());
}

TEST_F(RemoteFsCopy, UnsafeNamesAndBrokenListingsFailTheReceive) {
    fs::create_directories(cn("u"));
    write(cn("u/a.txt"), "a");
    write(cn("u/b.txt"), "b");
    // A CN listing naming a file outside the destination.
    peer_->override = [](const nxtest::PeerRequest& s, bool*) -> std::optional<Bytes> {
        // Only the start of the listing is replaced.
        if (s.payload[0] != FILE_FINDFIRST) return std::nullopt;
        WIN32_FIND_DATAA d{};
        d.dwFileAttributes = 0x20;
        std::snprintf(d.cFileName, sizeof d.cFileName, "..\\escape.txt");
        // Opcode, flags and then the handle, low byte first: 0 3 0 0 is 0x300. The find record
        // follows as the raw bytes of the structure.
        Bytes r = {FILE_FINDFIRST, 0, 0, 3, 0, 0};
        const u8* p = reinterpret_cast<const u8*>(&d);
        r.insert(r.end(), p, p + sizeof d);
        return r;
    };
    EXPECT_EQ(0, HostDirectoryReceive("C:\\u\\", "C:\\v", 0));
    EXPECT_EQ(123u, HostGetLastError());
    // Joined to C:\v, the name would lead to C:\escape.txt, which is this path on disk. The file
    // must not appear, not even as an empty one.
    EXPECT_FALSE(fs::exists(pc("escape.txt")));
    peer_->override = nullptr;
    // A listing that breaks after its first entry is a failure, not an end.
    EXPECT_EQ("ok", cnsim::fsFaults().command(std::to_string(FILE_FINDNEXT) + " error 59 0"));
    // Treating error 59 as the end of the listing would report success for a tree with files
    // missing, and with the delete flag the sources could then be lost.
    EXPECT_EQ(0, HostDirectoryReceive("C:\\u\\", "C:\\v", 0));
    EXPECT_EQ(59u, HostGetLastError());
    cnsim::fsFaults().clear();
    EXPECT_EQ(0u, cnsim::fsOpenHandles()) << "every listing and file was closed";
    EXPECT_EQ(1, HostDirectoryReceive("C:\\u\\", "C:\\v", 0)) << "a destination without a trailing backslash";
    EXPECT_EQ("b", read(pc("v/b.txt")));
}

}  // namespace
