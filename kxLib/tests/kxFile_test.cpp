// CKxFile, the whole-file helpers and DeleteFileRobust.
#include "kxLib/kxFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "kxLib/tests/kxTestDir.h"

namespace {

CKxStringW W(const std::string& s) {
    return KxUtf8ToWide(s.c_str());
}

TEST(KxFile, CreateWriteSeekReadAppendTruncate) {
    KxTestDir dir;
    std::string f = dir / "a.bin";
    {
        CKxFile file;
        EXPECT_FALSE(file.IsOpen());
        ASSERT_TRUE(file.Create(W(f)));
        EXPECT_EQ(file.Write("hello world", 11), 11);
        EXPECT_EQ(file.GetSize(), 11);
        EXPECT_EQ(file.Seek(6, 0, KX_FILE_BEGIN), 6);
        char buf[16] = {};
        EXPECT_EQ(file.Read(buf, 16), 5);  // up to the end
        EXPECT_EQ(std::string(buf, 5), "world");
        EXPECT_EQ(file.Read(buf, 16), 0);
        EXPECT_EQ(file.Seek(-5, -1, KX_FILE_END), 6);  // a negative 64-bit offset
        EXPECT_EQ(file.Seek(-2, -1, KX_FILE_CURRENT), 4);
        EXPECT_EQ(file.Seek(-5, -1, KX_FILE_BEGIN), -1);  // before the start: refused
        EXPECT_EQ(file.Seek(0, 0, KX_FILE_CURRENT), 4);
        EXPECT_EQ(file.Write("O", 1), 1);
        EXPECT_EQ(file.Close(), 1);
        EXPECT_EQ(file.Close(), 0);
    }
    EXPECT_EQ(ReadText(f), "hellO world");
    {
        CKxFile file;
        ASSERT_TRUE(file.OpenAppend(W(f)));
        EXPECT_EQ(file.Write("!", 1), 1);
    }
    EXPECT_EQ(ReadText(f), "hellO world!");
    {
        CKxFile file;
        ASSERT_TRUE(file.OpenAppend(W(dir / "new.txt")));  // missing: created
        EXPECT_EQ(file.Write("n", 1), 1);
        ASSERT_TRUE(file.OpenRead(W(f)));  // opening again closes the first
        EXPECT_EQ(file.Write("x", 1), 0);  // opened for reading only
    }
    EXPECT_EQ(ReadText(dir / "new.txt"), "n");
    {
        CKxFile file;
        ASSERT_TRUE(file.OpenAppend(W(f)));
        EXPECT_EQ(file.SetEnd(5), 5);
        EXPECT_EQ(file.Seek(0, 0, KX_FILE_CURRENT), 0);  // back at the start
        EXPECT_EQ(file.GetSize(), 5);
    }
    EXPECT_EQ(ReadText(f), "hellO");
    {
        CKxFile file;
        ASSERT_TRUE(file.Create(W(f)));  // truncates
        EXPECT_EQ(file.GetSize(), 0);
    }
}

TEST(KxFile, OpenFailures) {
    KxTestDir dir;
    CKxFile file;
    EXPECT_FALSE(file.OpenRead(W(dir / "missing")));
    EXPECT_EQ(ReadText(dir / "missing"), "<missing>");  // not created
    EXPECT_FALSE(file.OpenRead(W(dir.path())));         // a folder is no file
    EXPECT_FALSE(file.Create(W(dir / "no/such/folder")));
    EXPECT_FALSE(file.IsOpen());
    WriteText(dir / "exists", "x");
    EXPECT_FALSE(file.Open(W(dir / "exists"), KX_GENERIC_WRITE, 0, KX_CREATE_NEW));
    EXPECT_TRUE(file.Open(W(dir / "fresh"), KX_GENERIC_WRITE, 0, KX_CREATE_NEW));
    EXPECT_EQ(file.Seek(0, 0, 7), -1);
    char c;
    EXPECT_EQ(file.Read(&c, 1), 0);  // opened for writing only
}

TEST(KxFile, DescriptorIsCloseOnExec) {
    KxTestDir dir;
    WriteText(dir / "f", "x");
    CKxFile file;
    ASSERT_TRUE(file.OpenRead(W(dir / "f")));
    // Find the file's descriptor by what it names.
    std::string target = dir / "f";
    int found = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[4096];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
        if (n <= 0 || std::string(link, static_cast<size_t>(n)) != target) continue;
        ++found;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(found, 1);
}

TEST(KxFile, ReadToBuffer) {
    KxTestDir dir;
    WriteText(dir / "f", "abcdef");
    CKxFile file;
    ASSERT_TRUE(file.OpenRead(W(dir / "f")));
    unsigned char* p = file.ReadToBuffer(4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(file.GetDataSize(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 4), "abcd");
    p = file.ReadToBuffer(10);  // only 2 are left: the buffer is sized to them
    EXPECT_EQ(file.GetDataSize(), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 2), "ef");
    EXPECT_EQ(file.ReadToBuffer(0), nullptr);
    EXPECT_EQ(file.GetDataSize(), 0);
    EXPECT_EQ(file.GetData(), nullptr);
}

TEST(WholeFile, WriteAndRead) {
    KxTestDir dir;
    std::string f = dir / "data.bin";
    const char bytes[] = "a\0b\0c";
    ASSERT_EQ(WriteDataToFile(W(f), bytes, 5), 1);
    EXPECT_EQ(ReadText(f), std::string(bytes, 5));
    EXPECT_EQ(WriteDataToFile(W(dir / "no/such/x"), bytes, 5), 0);

    CKxMemBuffer buffer;
    ASSERT_EQ(ReadFileToBuffer(W(f), buffer, 5), 1);  // the limit is inclusive
    ASSERT_EQ(buffer.GetSize(), 5);
    EXPECT_EQ(buffer.GetPos(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetData()), 5), std::string(bytes, 5));

    CKxMemBuffer untouched;
    untouched.SetSize(3);
    untouched.Write("xyz", 3);
    EXPECT_EQ(ReadFileToBuffer(W(f), untouched, 4), 0);  // larger than the limit
    EXPECT_EQ(untouched.GetSize(), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(untouched.GetData()), 3), "xyz");
    EXPECT_EQ(ReadFileToBuffer(W(dir / "missing"), untouched, 100), 0);
    EXPECT_EQ(ReadFileToBuffer(W(f), untouched, -1), 0);

    CKxStringA text("old");
    ASSERT_EQ(ReadFileToString(W(f), text), 1);
    EXPECT_EQ(text.GetLength(), 5);  // the bytes as they are, zeros included
    EXPECT_EQ(std::string(text.c_str(), 5), std::string(bytes, 5));
    WriteText(dir / "empty", "");
    ASSERT_EQ(ReadFileToString(W(dir / "empty"), text), 1);
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(ReadFileToString(W(dir / "missing"), text), 0);
}

TEST(DeleteFileRobust, RemovesFilesAndReportsMissingOnes) {
    KxTestDir dir;
    EXPECT_EQ(DeleteFileRobust(W(dir / "missing")), 0);
    WriteText(dir / "f", "x");
    EXPECT_EQ(DeleteFileRobust(W(dir / "f")), 1);
    EXPECT_EQ(ReadText(dir / "f"), "<missing>");
    WriteText(dir / "ro", "x");
    chmod((dir / "ro").c_str(), 0444);
    EXPECT_EQ(DeleteFileRobust(W(dir / "ro")), 1);
    EXPECT_EQ(ReadText(dir / "ro"), "<missing>");
    // Open elsewhere: removal still works, and the holder keeps its data.
    WriteText(dir / "held", "data");
    CKxFile holder;
    ASSERT_TRUE(holder.OpenRead(W(dir / "held")));
    EXPECT_EQ(DeleteFileRobust(W(dir / "held")), 1);
    char buf[4];
    EXPECT_EQ(holder.Read(buf, 4), 4);
}

// The permission cases below run as an unprivileged user: root may write
// read-only files and remove files from closed folders.

int CreateOverReadOnly(void* ctx) {
    const std::string& d = *static_cast<std::string*>(ctx);
    std::string f = d + "ro.txt";
    WriteText(f, "old contents");
    if (chmod(f.c_str(), 0444) != 0) return 10;
    if (access(f.c_str(), W_OK) == 0) return 11;  // really read-only for us
    CKxFile file;
    if (!file.Create(W(f))) return 1;
    if (file.GetSize() != 0) return 2;
    if (file.Write("new", 3) != 3) return 3;
    file.Close();
    if (ReadText(f) != "new") return 4;
    CKxFile reader;
    if (!reader.OpenRead(W(f))) return 5;
    return 0;
}

TEST(KxFileUnprivileged, CreateOnAReadOnlyFileMakesItWritableAndTruncates) {
    KxTestDir dir;
    std::string d = dir.path();
    EXPECT_EQ(RunUnprivileged(CreateOverReadOnly, &d), 0);
}

int DeleteInClosedFolder(void* ctx) {
    const std::string& d = *static_cast<std::string*>(ctx);
    std::string sub = d + "closed/";
    if (mkdir(sub.c_str(), 0755) != 0) return 10;
    WriteText(sub + "f", "still here");
    if (chmod(sub.c_str(), 0555) != 0) return 11;
    int r = DeleteFileRobust(W(sub + "f"));
    if (r != 0) return 1;
    if (ReadText(sub + "f") != "") return 2;                  // cut to 0 bytes
    if (ReadText(sub + "f.rreemm") != "<missing>") return 3;  // the folder allows no move
    return 0;
}

TEST(KxFileUnprivileged, DeleteFileRobustCutsAFileItCannotRemove) {
    KxTestDir dir;
    std::string d = dir.path();
    EXPECT_EQ(RunUnprivileged(DeleteInClosedFolder, &d), 0);
}

}  // namespace
