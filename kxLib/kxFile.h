// CKxFile: one open file (a descriptor, -1 when closed) with its own
// position, and a CKxMemBuffer into which whole files are read; beside it
// the whole-file helpers and DeleteFileRobust.
//
// Paths are UTF-16 here and UTF-8 on disk. Every operation reports failure by
// its result (0, false, -1 or null) and none logs. The share modes of Open
// are accepted for the callers' sake: files are not locked against others.
#pragma once

#include <cstdint>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxString.h"

// Access bits of Open.
constexpr uint32_t KX_GENERIC_READ = 0x80000000;
constexpr uint32_t KX_GENERIC_WRITE = 0x40000000;
constexpr uint32_t KX_FILE_WRITE_DATA = 0x00000002;
// Share bits of Open.
constexpr uint32_t KX_FILE_SHARE_READ = 0x1;
constexpr uint32_t KX_FILE_SHARE_WRITE = 0x2;
// What Open does with a file that exists or does not.
constexpr uint32_t KX_CREATE_NEW = 1;         // create; fail when it exists
constexpr uint32_t KX_CREATE_ALWAYS = 2;      // create or truncate
constexpr uint32_t KX_OPEN_EXISTING = 3;      // open; fail when missing
constexpr uint32_t KX_OPEN_ALWAYS = 4;        // open or create
constexpr uint32_t KX_TRUNCATE_EXISTING = 5;  // open and truncate; fail when missing
// Seek origins.
constexpr int KX_FILE_BEGIN = 0;
constexpr int KX_FILE_CURRENT = 1;
constexpr int KX_FILE_END = 2;

// Suffix of a file DeleteFileRobust could not remove; the main process
// removes such files at its next start.
constexpr const char16_t* KX_REMOVE_SUFFIX = u".rreemm";

class CKxFile {
public:
    explicit CKxFile(bool bCloseOnDestroy = true);
    // Closes the file when the flag is set.
    ~CKxFile();
    CKxFile(const CKxFile&) = delete;
    CKxFile& operator=(const CKxFile&) = delete;

    // Opens path (close-on-exec, position 0). When that fails for write
    // access, the file's owner write permission is restored and it is tried
    // once more. A folder is not opened. True when a file is held.
    bool Open(const CKxStringW& path, uint32_t dwAccess, uint32_t dwShare, uint32_t dwDisposition);
    // Read and write, share read, create or truncate.
    bool Create(const CKxStringW& path);
    // Read, share read and write, the file must exist.
    bool OpenRead(const CKxStringW& path);
    // An existing file opened read and write, positioned at its end; else Create.
    bool OpenAppend(const CKxStringW& path);
    // 1 when a file was open, else 0.
    int Close();
    bool IsOpen() const { return m_hFile >= 0; }

    // At the position, which moves on by the count; the count, 0 on failure.
    int Read(void* pDest, int n);
    int Write(const void* pSrc, int n);

    // n <= 0: frees the buffer and returns null. Else reads up to n bytes into
    // the buffer, sized to what was read, and returns its data.
    unsigned char* ReadToBuffer(int n);
    CKxMemBuffer& GetBuffer() { return m_buffer; }
    unsigned char* GetData() const { return m_buffer.GetData(); }
    int GetDataSize() const { return m_buffer.GetSize(); }

    // Size of the open file; 0 when none is open.
    int64_t GetSize() const;
    // Moves the position by the 64-bit offset (lHigh << 32 | low 32 bits)
    // from the begin, the current position or the end; returns the new
    // position, or -1 (position unchanged) for a position before the start
    // or when no file is open.
    int64_t Seek(int32_t lLow, int32_t lHigh, int nMethod);
    int64_t SeekToBegin() { return Seek(0, 0, KX_FILE_BEGIN); }
    int64_t SeekToEnd() { return Seek(0, 0, KX_FILE_END); }
    // Cuts or extends the file to llPos, then moves to its start; returns
    // llPos, or -1 when that fails.
    int64_t SetEnd(int64_t llPos);

private:
    int m_hFile = -1;
    bool m_bCloseOnDestroy;
    CKxMemBuffer m_buffer;
    int64_t m_llPos = 0;
};

// Creates or truncates path and writes the bytes: 1 when it could be created
// (a short write does not matter), else 0.
int WriteDataToFile(const CKxStringW& path, const void* pData, int n);

// Reads the whole of path into buffer: 0 when it cannot be opened or is
// larger than llLimit (or than a buffer holds), the buffer then untouched;
// else 1, the buffer holding what was read, position 0.
int ReadFileToBuffer(const CKxStringW& path, CKxMemBuffer& buffer, int64_t llLimit);

// Reads the whole of path into str (emptied first): 1, or 0 when it cannot
// be opened.
int ReadFileToString(const CKxStringW& path, CKxStringA& str);

// Removes path: 0 when it does not exist; 1 when it was removed (after
// restoring its owner write permission if needed). A file that still cannot
// be removed is cut to 0 bytes when it can be written, moved to path +
// ".rreemm" when that is allowed, and 0 returned.
int DeleteFileRobust(const CKxStringW& path);
