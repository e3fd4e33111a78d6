// CKxFile and the whole-file helpers.
#include "kxLib/kxFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string>

#include "plat/fd.h"
#include "plat/file.h"

namespace {

std::string ToUtf8(const CKxStringW& s) {
    CKxStringA a = KxWideToUtf8(s.c_str(), s.GetLength());
    return std::string(a.c_str(), static_cast<size_t>(a.GetLength()));
}

int OpenFlags(uint32_t dwAccess, uint32_t dwDisposition) {
    bool bRead = (dwAccess & KX_GENERIC_READ) != 0;
    bool bWrite = (dwAccess & (KX_GENERIC_WRITE | KX_FILE_WRITE_DATA)) != 0;
    int flags = bRead && bWrite ? O_RDWR : bWrite ? O_WRONLY : O_RDONLY;
    switch (dwDisposition) {
        case KX_CREATE_NEW:
            return flags | O_CREAT | O_EXCL;
        case KX_CREATE_ALWAYS:
            return flags | O_CREAT | O_TRUNC;
        case KX_OPEN_ALWAYS:
            return flags | O_CREAT;
        case KX_TRUNCATE_EXISTING:
            return flags | O_TRUNC;
        case KX_OPEN_EXISTING:
            return flags;
        default:
            return -1;
    }
}

// Gives the owner write permission back (what clearing a read-only
// attribute does); false when the path is gone or not ours.
bool MakeWritable(const std::string& path) {
    plat::PathInfo info;
    if (plat::StatPath(path.c_str(), &info) != 0 || info.isDir) return false;
    return plat::ChangeMode(path.c_str(), info.mode | S_IWUSR) == 0;
}

}  // namespace

CKxFile::CKxFile(bool bCloseOnDestroy) : m_bCloseOnDestroy(bCloseOnDestroy), m_buffer(0, true, true) {}

CKxFile::~CKxFile() {
    if (m_bCloseOnDestroy) Close();
}

bool CKxFile::Open(const CKxStringW& path, uint32_t dwAccess, uint32_t /*dwShare*/, uint32_t dwDisposition) {
    Close();
    int flags = OpenFlags(dwAccess, dwDisposition);
    if (flags < 0) return false;
    std::string p = ToUtf8(path);
    int fd = -1;
    int rc = plat::OpenFile(p.c_str(), flags, 0644, &fd);
    bool bWrite = (flags & O_ACCMODE) != O_RDONLY;
    if (rc == -EACCES && bWrite && MakeWritable(p)) rc = plat::OpenFile(p.c_str(), flags, 0644, &fd);
    if (rc != 0) return false;
    plat::PathInfo info;
    int64_t size;
    // A folder opens read-only on this system; it is no file to callers.
    if (plat::FileSize(fd, &size) != 0 || (plat::StatPath(p.c_str(), &info) == 0 && info.isDir)) {
        plat::CloseFd(fd);
        return false;
    }
    m_hFile = fd;
    m_llPos = 0;
    return true;
}

bool CKxFile::Create(const CKxStringW& path) {
    return Open(path, KX_GENERIC_READ | KX_GENERIC_WRITE | KX_FILE_WRITE_DATA, KX_FILE_SHARE_READ,
                KX_CREATE_ALWAYS);
}

bool CKxFile::OpenRead(const CKxStringW& path) {
    return Open(path, KX_GENERIC_READ, KX_FILE_SHARE_READ | KX_FILE_SHARE_WRITE, KX_OPEN_EXISTING);
}

bool CKxFile::OpenAppend(const CKxStringW& path) {
    plat::PathInfo info;
    if (plat::StatPath(ToUtf8(path).c_str(), &info) != 0) return Create(path);
    if (!Open(path, KX_GENERIC_READ | KX_GENERIC_WRITE, KX_FILE_SHARE_READ, KX_OPEN_EXISTING)) return false;
    SeekToEnd();
    return true;
}

int CKxFile::Close() {
    if (m_hFile < 0) return 0;
    plat::CloseFd(m_hFile);
    m_hFile = -1;
    m_llPos = 0;
    return 1;
}

int CKxFile::Read(void* pDest, int n) {
    if (m_hFile < 0 || n <= 0 || !pDest) return 0;
    size_t done = 0;
    if (plat::ReadAt(m_hFile, pDest, static_cast<size_t>(n), m_llPos, &done) != 0 && done == 0) return 0;
    m_llPos += static_cast<int64_t>(done);
    return static_cast<int>(done);
}

int CKxFile::Write(const void* pSrc, int n) {
    if (m_hFile < 0 || n <= 0 || !pSrc) return 0;
    size_t done = 0;
    plat::WriteAt(m_hFile, pSrc, static_cast<size_t>(n), m_llPos, &done);
    m_llPos += static_cast<int64_t>(done);
    return static_cast<int>(done);
}

unsigned char* CKxFile::ReadToBuffer(int n) {
    if (n <= 0) {
        m_buffer.Free();
        return nullptr;
    }
    m_buffer.SetSize(n);
    int got = Read(m_buffer.GetData(), n);
    if (got != n) m_buffer.SetSize(got);
    return m_buffer.GetData();
}

int64_t CKxFile::GetSize() const {
    int64_t size = 0;
    if (m_hFile < 0 || plat::FileSize(m_hFile, &size) != 0) return 0;
    return size;
}

int64_t CKxFile::Seek(int32_t lLow, int32_t lHigh, int nMethod) {
    if (m_hFile < 0) return -1;
    int64_t offset = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(lHigh)) << 32) |
                                          static_cast<uint32_t>(lLow));
    int64_t base;
    switch (nMethod) {
        case KX_FILE_BEGIN:
            base = 0;
            break;
        case KX_FILE_CURRENT:
            base = m_llPos;
            break;
        case KX_FILE_END:
            base = GetSize();
            break;
        default:
            return -1;
    }
    int64_t pos = base + offset;
    if (pos < 0) return -1;
    m_llPos = pos;
    return pos;
}

int64_t CKxFile::SetEnd(int64_t llPos) {
    if (m_hFile < 0 || llPos < 0) return -1;
    int rc = plat::TruncateFile(m_hFile, llPos);
    SeekToBegin();
    return rc == 0 ? llPos : -1;
}

int WriteDataToFile(const CKxStringW& path, const void* pData, int n) {
    CKxFile file;
    if (!file.Create(path)) return 0;
    file.Write(pData, n);
    return 1;
}

int ReadFileToBuffer(const CKxStringW& path, CKxMemBuffer& buffer, int64_t llLimit) {
    CKxFile file;
    if (!file.OpenRead(path)) return 0;
    int64_t size = file.GetSize();
    if (size > llLimit || size > INT_MAX) return 0;
    buffer.SetSize(static_cast<int>(size));
    buffer.Rewind();
    int got = file.Read(buffer.GetData(), static_cast<int>(size));
    if (got != size) buffer.SetSize(got);  // the file shrank meanwhile
    buffer.Rewind();
    return 1;
}

int ReadFileToString(const CKxStringW& path, CKxStringA& str) {
    CKxFile file;
    if (!file.OpenRead(path)) return 0;
    int64_t size = file.GetSize();
    if (size > INT_MAX - 16) return 0;
    unsigned char* data = file.ReadToBuffer(static_cast<int>(size));
    str.Empty();
    str.Append(reinterpret_cast<const char*>(data), file.GetDataSize());
    return 1;
}

int DeleteFileRobust(const CKxStringW& path) {
    std::string p = ToUtf8(path);
    plat::PathInfo info;
    if (plat::StatPath(p.c_str(), &info) != 0) return 0;
    if (plat::RemoveFile(p.c_str()) == 0) return 1;
    if (MakeWritable(p) && plat::RemoveFile(p.c_str()) == 0) return 1;
    CKxFile file;
    if (file.OpenAppend(path)) {
        file.SetEnd(0);
        file.Close();
    }
    plat::RenamePath(p.c_str(), ToUtf8(path + KX_REMOVE_SUFFIX).c_str());
    return 0;
}
