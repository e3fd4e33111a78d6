// Files fetched from the DB node by their SHA-256, in packs of 4096 bytes.
//
// CDownShaFile is one download: "<hash>.part" in the product folder while
// packs arrive (each written at its offset), "<hash>.txt" its progress text
// ("%d,%d": the finished packs from pack 0 on, the size), and "<hash>" once
// the whole file matched its hash. At most 20 packs are asked at a time; a
// request unanswered for 3000 ms is sent again. The page hears of it through
// record 129. Names use the lower-cased hash; requests and record 129 carry
// the page's own text.
//
// Only packs that were asked for are written: a reply is dropped when its
// hash has no download, its seek is not a pack's start within the file, its
// pack is written already, or its length is not that pack's. A file whose
// digest differs from its name is deleted and fetched again from pack 0, at
// most twice; then the download stays failed until the next run.
//
// CDownShaFileS is the main process's table of downloads, keyed by the
// lower-cased hash, and the node connections' INodeDownloads.
//
// Lock order: the manager's, the table's, a download's. No download calls the
// manager or the page with its own lock held, and the hash check runs with the
// lock released (the download is marked verifying meanwhile).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kxLib/kxRef.h"
#include "kxLib/kxString.h"
#include "service/NodeConnection.h"

inline constexpr int kDownPackBytes = 4096;
inline constexpr int kDownInFlight = 20;
inline constexpr int64_t kDownResendMs = 3000;
inline constexpr int kDownSaveEvery = 100;
// A download whose file did not match its hash starts again from pack 0 this
// many times; then it stays failed until the next run.
inline constexpr int kDownMaxRestarts = 2;
// The most of a progress file that is read.
inline constexpr int kDownProgressMax = 64;
inline constexpr int kPageCmdDownState = 129;

// True for exactly 64 hexadecimal characters (either case).
bool IsShaHashText(const std::string& s);
// The decimal text of a size 1..2147483647 (digits only); -1 otherwise.
int64_t ParseDownSize(const std::string& s);

// What the downloads need of the node connections: their clock and the
// stream request to the DB node ("user_download", id 0, flag 1, no data).
class IDownLink {
public:
    virtual ~IDownLink() = default;
    virtual int64_t Now() = 0;
    // False when no DB connection can take it.
    virtual bool SendDownRequest(const NodePairs& pairs) = 0;
};

class CDownShaFileS;

class CDownShaFile : public CKxRef {
public:
    // hash: the page's text (64 hex characters, checked by the table).
    CDownShaFile(CDownShaFileS* pOwner, const std::string& strHash, int64_t llSize);
    ~CDownShaFile() override;

    // Opens the download: an existing "<hash>" that matches is done at once
    // (one that does not is deleted); otherwise "<hash>.part" is opened or
    // made (preallocated) and the progress file read. Before the download is
    // shared.
    void Open();

    static int64_t GetPackCount(int64_t llSize) { return (llSize + kDownPackBytes - 1) / kDownPackBytes; }
    int64_t GetPackCount() const { return GetPackCount(m_llSize); }
    // Bytes of pack n: 4096, the last pack the rest.
    int PackLength(int64_t nPack) const;
    // The request pairs of pack n.
    NodePairs RequestPairs(int64_t nPack) const;

    // Asks the missing packs (at most 20 in flight) through the link.
    void CheckDownFile();
    // A pack reply; its seek as the node sent it. False when it was dropped
    // or could not be written.
    bool WritePack(int64_t llSeek, const void* pData, int nLen);
    // 1 when the file is complete and matched its hash.
    int CheckFinish();
    // CheckFinish, then record 129 to the page.
    void SendDownState();
    // Writes the progress file anew.
    void SaveProgress();

    int64_t GetSize() const { return m_llSize; }
    int64_t GetFinished();
    bool IsDone();
    // The download met a write failure and is closed (a new 112 makes it anew).
    bool IsClosedByFailure();
    // A mismatch more than kDownMaxRestarts times: failed until the next run.
    bool IsFailed();
    int GetRestarts();
    const std::string& Hash() const { return m_strHash; }
    const std::string& Key() const { return m_strKey; }
    // The record 129 text (JsonCpp's styled writer), without its NUL.
    std::string StateText();

private:
    static constexpr int64_t kNoEntry = INT64_MIN;

    std::string PartPath() const;
    std::string TxtPath() const;
    std::string DonePath() const;
    // Opens "<hash>.part" for a download from pack 0 or from the progress
    // file (bResume); false, with nothing left on disk, when it cannot be.
    bool OpenPartLocked(bool bResume);
    void ClosePartLocked();
    void SaveProgressLocked();
    // The last pack is in: the digest of "<hash>.part" with the lock
    // released; a match renames it to "<hash>", a mismatch starts again.
    void FinishAndVerify();
    int64_t InFlightLocked(int64_t llNow);
    int64_t NextPackLocked(int64_t llNow);

    CDownShaFileS* m_pOwner;
    std::mutex m_lock;
    const int64_t m_llSize;
    const std::string m_strHash;  // the page's text
    const std::string m_strKey;   // lower case: names and lookups
    uint32_t m_nWrites = 0;
    int m_fd = -1;
    // Per pack: kNoEntry, the time asked, or 0 when written.
    std::vector<int64_t> m_vtRequests;
    int64_t m_llFinished = 0;
    bool m_bDone = false;
    bool m_bVerifying = false;
    bool m_bClosedByFailure = false;
    bool m_bFailed = false;
    int m_nRestarts = 0;
};

class CDownShaFileS : public INodeDownloads {
public:
    using PageSender = std::function<void(int nCmd, const void* pData, int nLen)>;
    using Holder = CKxAutoReleaseT<CDownShaFile>;

    // The process's table (product folder, the process's manager, the page
    // through CMainHideWnd::SendToWeb, set by the main process): null until
    // SetInstance.
    static CDownShaFileS* GetInstance();
    static void SetInstance(CDownShaFileS* p);

    // folder ends in "/"; the link is not owned.
    CDownShaFileS(std::string strFolder, IDownLink* pLink, PageSender fnPage);
    ~CDownShaFileS() override = default;

    // The download of hash (64 hex characters) and size (1..2147483647),
    // made and opened when absent or closed by a write failure; an existing
    // one keeps its own size. Null (logged) for a bad hash or size.
    Holder GetDownFile(const std::string& strHash, int64_t llSize);
    Holder Find(const std::string& strHash);
    // The download of the key is done: the next housekeeping drops it.
    void Remove(const std::string& strKey);

    // INodeDownloads
    void OnPack(const CKxStringA& strHash, int64_t llSeek, const void* pData, int nLen) override;
    void CheckAll() override;

    // For the downloads.
    const std::string& Folder() const { return m_strFolder; }
    IDownLink* Link() const { return m_pLink; }
    void SendToPage(int nCmd, const void* pData, int nLen);
    // Replies dropped (no download, bad seek, written already, wrong length).
    uint64_t DroppedCount() const { return m_nDropped.load(); }
    void CountDropped(const char* pszWhy, const std::string& strHash, int64_t llSeek, int nLen);
    size_t Count();

    // Preallocation of new ".part" files (on by default; tests switch it off
    // to meet a full disk in the middle of a download).
    static void SetPreallocate(bool b);
    static bool Preallocate();

private:
    std::mutex m_lock;
    const std::string m_strFolder;
    IDownLink* m_pLink;
    PageSender m_fnPage;
    std::unordered_map<std::string, Holder> m_table;
    std::set<std::string> m_finished;
    std::atomic<uint64_t> m_nDropped{0};
    std::atomic<bool> m_bDropLogged{false};
};

// The link of the main process: CNodeConnectionS's clock and SendStreamToDb.
IDownLink* ManagerDownLink();

// "<folder><key>".
std::string DownFilePath(const std::string& strFolder, const std::string& strKey);
// SHA-256 of a file read 64 KiB at a time (O_NOFOLLOW, regular files only),
// lower-case hex; empty when it cannot be read. llLimit >= 0 reads at most
// that many bytes (the rest is not part of the digest).
std::string Sha256OfFile(const std::string& strPath, int64_t llLimit = -1);
std::string Sha256OfFd(int fd, int64_t llLimit);
