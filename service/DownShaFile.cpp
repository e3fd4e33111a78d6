// Downloads by SHA-256: requests, pack writes, the progress file and the
// hash check. See DownShaFile.h for the files and the rules.
#include "service/DownShaFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <json/json.h>

#include "kxLib/kxCodec.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "plat/file.h"
#include "service/NodeConnectionS.h"

namespace {

std::atomic<bool> g_bPreallocate{true};
std::atomic<CDownShaFileS*> g_pInstance{nullptr};

std::string Lower(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The progress text: "finished,size".
bool ParseProgress(const std::string& text, int64_t* pFinished, int64_t* pSize) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos || comma == 0) return false;
    auto num = [](const std::string& s, int64_t* out) {
        if (s.empty() || s.size() > 18) return false;
        int64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        *out = v;
        return true;
    };
    std::string size = text.substr(comma + 1);
    while (!size.empty() && (size.back() == '\n' || size.back() == '\r' || size.back() == '\0'))
        size.pop_back();
    return num(text.substr(0, comma), pFinished) && num(size, pSize);
}

// Up to max bytes of a regular file that is not a link; empty when none.
std::string ReadSmallFile(const std::string& path, size_t max) {
    int fd = -1;
    if (plat::OpenFileNoFollow(path.c_str(), O_RDONLY, 0, &fd) != 0) return {};
    std::string out(max, '\0');
    size_t done = 0;
    if (plat::ReadAt(fd, out.data(), max, 0, &done) != 0) done = 0;
    close(fd);
    out.resize(done);
    return out;
}

bool IsDiskFull(int err) {
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

class CManagerLink : public IDownLink {
public:
    int64_t Now() override { return CNodeConnectionS::GetInstance()->Now(); }
    bool SendDownRequest(const NodePairs& pairs) override {
        return CNodeConnectionS::GetInstance()->SendStreamToDb(kDownloadCmd, 0, 1, pairs, nullptr, 0);
    }
};

}  // namespace

bool IsShaHashText(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

int64_t ParseDownSize(const std::string& s) {
    if (s.empty() || s.size() > 10) return -1;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 2147483647 ? v : -1;
}

std::string DownFilePath(const std::string& strFolder, const std::string& strKey) {
    return strFolder + strKey;
}

std::string Sha256OfFd(int fd, int64_t llLimit) {
    Sha256Context ctx;
    Sha256Init(&ctx);
    std::vector<unsigned char> buf(64 * 1024);
    int64_t at = 0;
    for (;;) {
        size_t want = buf.size();
        if (llLimit >= 0) {
            if (at >= llLimit) break;
            want = static_cast<size_t>(std::min<int64_t>(llLimit - at, static_cast<int64_t>(want)));
        }
        size_t done = 0;
        if (plat::ReadAt(fd, buf.data(), want, at, &done) != 0) {
            Sha256Final(&ctx, buf.data());
            return {};
        }
        if (done == 0) break;
        Sha256Update(&ctx, buf.data(), done);
        at += static_cast<int64_t>(done);
    }
    uint8_t digest[32];
    Sha256Final(&ctx, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string Sha256OfFile(const std::string& strPath, int64_t llLimit) {
    int fd = -1;
    if (plat::OpenFileNoFollow(strPath.c_str(), O_RDONLY, 0, &fd) != 0) return {};
    std::string out = Sha256OfFd(fd, llLimit);
    close(fd);
    return out;
}

IDownLink* ManagerDownLink() {
    static CManagerLink s_link;
    return &s_link;
}

// ---- one download ---------------------------------------------------------------

CDownShaFile::CDownShaFile(CDownShaFileS* pOwner, const std::string& strHash, int64_t llSize)
    : m_pOwner(pOwner),
      m_llSize(llSize),
      m_strHash(strHash),
      m_strKey(Lower(strHash)),
      m_vtRequests(static_cast<size_t>(GetPackCount(llSize)), kNoEntry) {}

CDownShaFile::~CDownShaFile() {
    if (m_fd >= 0) close(m_fd);
}

std::string CDownShaFile::PartPath() const {
    return DownFilePath(m_pOwner->Folder(), m_strKey) + ".part";
}
std::string CDownShaFile::TxtPath() const {
    return DownFilePath(m_pOwner->Folder(), m_strKey) + ".txt";
}
std::string CDownShaFile::DonePath() const {
    return DownFilePath(m_pOwner->Folder(), m_strKey);
}

int CDownShaFile::PackLength(int64_t nPack) const {
    if (nPack < 0 || nPack >= GetPackCount()) return 0;
    const int64_t rest = m_llSize - nPack * kDownPackBytes;
    return static_cast<int>(std::min<int64_t>(rest, kDownPackBytes));
}

NodePairs CDownShaFile::RequestPairs(int64_t nPack) const {
    const CKxStringA hash(m_strHash.c_str());
    return {{"sha256", hash},
            {"seek", CKxStringA(std::to_string(nPack * kDownPackBytes).c_str())},
            {"type", "1"},
            {"context", hash},
            {"len", CKxStringA(std::to_string(PackLength(nPack)).c_str())}};
}

void CDownShaFile::Open() {
    bool bVerify = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::string done = DonePath();
        plat::PathInfo info;
        if (plat::LinkStatPath(done.c_str(), &info) == 0) {
            // A file left by an earlier run counts only when its bytes are
            // what its name says.
            if (info.isRegular && Sha256OfFile(done) == m_strKey) {
                m_bDone = true;
                m_llFinished = GetPackCount();
                std::fill(m_vtRequests.begin(), m_vtRequests.end(), 0);
                return;
            }
            KXLOG("down file %s: the stored file does not match its hash; deleted", m_strKey.c_str());
            plat::RemoveFile(done.c_str());
        }
        if (!OpenPartLocked(true)) return;
        bVerify = m_llFinished == GetPackCount();
        if (bVerify) m_bVerifying = true;
    }
    // Every pack was in before the last run ended, but not checked.
    if (bVerify) FinishAndVerify();
}

bool CDownShaFile::OpenPartLocked(bool bResume) {
    const std::string part = PartPath();
    m_llFinished = 0;
    std::fill(m_vtRequests.begin(), m_vtRequests.end(), kNoEntry);
    bool bFresh = false;
    int r = plat::OpenFileNoFollow(part.c_str(), O_RDWR, 0, &m_fd);
    if (r == -ELOOP || r == -EINVAL) {
        // A link or something else under our name: the name goes, whatever
        // it points to stays as it is.
        KXLOG("down file %s: %s is not a regular file; replaced", m_strKey.c_str(), part.c_str());
        plat::RemoveFile(part.c_str());
        r = -ENOENT;
    }
    if (r == -ENOENT) {
        plat::RemoveFile(TxtPath().c_str());
        r = plat::OpenFileNoFollow(part.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &m_fd);
        bFresh = true;
    }
    if (r != 0) {
        KXLOG("down file %s: %s cannot be opened: %s", m_strKey.c_str(), part.c_str(), strerror(-r));
        m_fd = -1;
        m_bClosedByFailure = true;
        return false;
    }
    int64_t llHave = 0;
    plat::FileSize(m_fd, &llHave);
    if (!bFresh && bResume && llHave <= m_llSize) {
        // A file written without reservation may be shorter: only packs
        // inside it count.
        const int64_t llInside = llHave == m_llSize ? GetPackCount() : llHave / kDownPackBytes;
        int64_t llFinished = 0, llStored = 0;
        if (ParseProgress(ReadSmallFile(TxtPath(), kDownProgressMax), &llFinished, &llStored) &&
            llStored == m_llSize) {
            m_llFinished = std::min<int64_t>(std::max<int64_t>(llFinished, 0), llInside);
            for (int64_t i = 0; i < m_llFinished; ++i) m_vtRequests[static_cast<size_t>(i)] = 0;
        }
        if (llHave < m_llSize && CDownShaFileS::Preallocate()) {
            r = plat::AllocateFile(m_fd, m_llSize);
            if (r != 0 && IsDiskFull(-r)) {
                KXLOG("down file %s: the rest cannot be reserved: %s", m_strKey.c_str(), strerror(-r));
                ClosePartLocked();
                m_bClosedByFailure = true;
                return false;
            }
        }
        return true;
    }
    if (!bFresh) plat::TruncateFile(m_fd, 0);
    if (CDownShaFileS::Preallocate()) {
        r = plat::AllocateFile(m_fd, m_llSize);
        if (r != 0 && !IsDiskFull(-r)) {
            KXLOG("down file %s: no reservation (%s); written as it comes", m_strKey.c_str(), strerror(-r));
        } else if (r != 0) {
            KXLOG("down file %s: %lld bytes cannot be reserved: %s", m_strKey.c_str(),
                  static_cast<long long>(m_llSize), strerror(-r));
            ClosePartLocked();
            plat::RemoveFile(part.c_str());
            plat::RemoveFile(TxtPath().c_str());
            m_bClosedByFailure = true;
            return false;
        }
    }
    return true;
}

void CDownShaFile::ClosePartLocked() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

void CDownShaFile::SaveProgressLocked() {
    const std::string text = std::to_string(m_llFinished) + "," + std::to_string(m_llSize);
    int fd = -1;
    const std::string path = TxtPath();
    int r = plat::OpenFileNoFollow(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd);
    if (r == -ELOOP || r == -EINVAL) {
        plat::RemoveFile(path.c_str());
        r = plat::OpenFileNoFollow(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, &fd);
    }
    if (r != 0) return;
    size_t done = 0;
    plat::WriteAt(fd, text.data(), text.size(), 0, &done);
    close(fd);
}

void CDownShaFile::SaveProgress() {
    std::lock_guard<std::mutex> lock(m_lock);
    SaveProgressLocked();
}

int64_t CDownShaFile::InFlightLocked(int64_t llNow) {
    int64_t n = 0;
    for (int64_t i = m_llFinished; i < GetPackCount(); ++i) {
        const int64_t t = m_vtRequests[static_cast<size_t>(i)];
        if (t == kNoEntry) break;
        if (t != 0 && std::llabs(llNow - t) <= kDownResendMs) ++n;
    }
    return n;
}

int64_t CDownShaFile::NextPackLocked(int64_t llNow) {
    for (int64_t i = m_llFinished; i < GetPackCount(); ++i) {
        const int64_t t = m_vtRequests[static_cast<size_t>(i)];
        if (t == kNoEntry || (t != 0 && std::llabs(llNow - t) > kDownResendMs)) return i;
    }
    return -1;
}

void CDownShaFile::CheckDownFile() {
    const int64_t llNow = m_pOwner->Link()->Now();
    std::vector<int64_t> packs;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_fd < 0 || m_bDone || m_bVerifying || m_bFailed || m_bClosedByFailure) return;
        for (int64_t n = kDownInFlight - InFlightLocked(llNow); n > 0; --n) {
            const int64_t p = NextPackLocked(llNow);
            if (p < 0) break;
            m_vtRequests[static_cast<size_t>(p)] = llNow;
            packs.push_back(p);
        }
    }
    for (size_t i = 0; i < packs.size(); ++i) {
        if (m_pOwner->Link()->SendDownRequest(RequestPairs(packs[i]))) continue;
        std::lock_guard<std::mutex> lock(m_lock);
        for (size_t j = i; j < packs.size(); ++j) {
            int64_t& t = m_vtRequests[static_cast<size_t>(packs[j])];
            if (t == llNow) t = kNoEntry;
        }
        KXLOG("send down file error.%s %lld", m_strHash.c_str(), static_cast<long long>(packs[i]));
        break;
    }
}

bool CDownShaFile::WritePack(int64_t llSeek, const void* pData, int nLen) {
    const char* pszWhy = nullptr;
    bool bLast = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const int64_t nPack = llSeek / kDownPackBytes;
        if (m_fd < 0 || m_bDone || m_bVerifying || m_bFailed)
            pszWhy = "not downloading";
        else if (llSeek < 0 || llSeek % kDownPackBytes != 0 || nPack >= GetPackCount())
            pszWhy = "bad seek";
        else if (m_vtRequests[static_cast<size_t>(nPack)] == 0)
            pszWhy = "written already";
        else if (m_vtRequests[static_cast<size_t>(nPack)] == kNoEntry)
            pszWhy = "not asked";
        else if (nLen != PackLength(nPack) || !pData)
            pszWhy = "wrong length";
        if (!pszWhy) {
            size_t done = 0;
            const int r = plat::WriteAt(m_fd, pData, static_cast<size_t>(nLen), llSeek, &done);
            if (r != 0 || done != static_cast<size_t>(nLen)) {
                // The pack stays unwritten; a new 112 resumes from the
                // progress saved here.
                KXLOG("down file %s: pack %lld cannot be written: %s", m_strKey.c_str(),
                      static_cast<long long>(nPack), strerror(r != 0 ? -r : EIO));
                SaveProgressLocked();
                ClosePartLocked();
                m_bClosedByFailure = true;
                return false;
            }
            m_vtRequests[static_cast<size_t>(nPack)] = 0;
            while (m_llFinished < GetPackCount() && m_vtRequests[static_cast<size_t>(m_llFinished)] == 0)
                ++m_llFinished;
            if (++m_nWrites % kDownSaveEvery == 0) SaveProgressLocked();
            bLast = m_llFinished == GetPackCount();
            if (bLast) m_bVerifying = true;
        }
    }
    if (pszWhy) {
        m_pOwner->CountDropped(pszWhy, m_strKey, llSeek, nLen);
        return false;
    }
    if (bLast)
        FinishAndVerify();
    else
        CheckDownFile();
    return true;
}

void CDownShaFile::FinishAndVerify() {
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        fd = m_fd;
    }
    // m_fd stays open and untouched while verifying is set.
    const bool bMatch = Sha256OfFd(fd, m_llSize) == m_strKey;
    bool bAgain = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bVerifying = false;
        if (bMatch) {
            const std::string part = PartPath(), done = DonePath();
            int r = plat::SyncFile(m_fd);
            if (r == 0) r = plat::RenamePath(part.c_str(), done.c_str());
            if (r == 0) plat::SyncDir(m_pOwner->Folder().c_str());
            ClosePartLocked();
            if (r != 0) {
                KXLOG("down file %s: cannot be kept: %s", m_strKey.c_str(), strerror(-r));
                plat::RemoveFile(part.c_str());
                plat::RemoveFile(TxtPath().c_str());
                m_bClosedByFailure = true;
            } else {
                m_bDone = true;
                SaveProgressLocked();
            }
        } else {
            ClosePartLocked();
            plat::RemoveFile(PartPath().c_str());
            plat::RemoveFile(TxtPath().c_str());
            ++m_nRestarts;
            if (m_nRestarts > kDownMaxRestarts) {
                KXLOG("down file %s: no match after %d tries; failed until the next run", m_strKey.c_str(),
                      m_nRestarts);
                m_bFailed = true;
            } else {
                KXLOG("down file %s: the file does not match its hash; from pack 0 again", m_strKey.c_str());
                bAgain = OpenPartLocked(false);
            }
        }
    }
    if (bMatch) {
        SendDownState();
        m_pOwner->Remove(m_strKey);
    } else if (bAgain) {
        CheckDownFile();
    }
}

int CDownShaFile::CheckFinish() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bDone ? 1 : 0;
}

std::string CDownShaFile::StateText() {
    int64_t llFinished;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        llFinished = m_llFinished;
    }
    Json::Value v(Json::objectValue);
    v["sha256"] = m_strHash;
    v["pack_size"] = std::to_string(m_llSize);
    v["down"] = std::to_string(llFinished * kDownPackBytes);
    return Json::StyledWriter().write(v);
}

void CDownShaFile::SendDownState() {
    CheckFinish();
    const std::string text = StateText();
    m_pOwner->SendToPage(kPageCmdDownState, text.c_str(), static_cast<int>(text.size() + 1));
}

int64_t CDownShaFile::GetFinished() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_llFinished;
}
bool CDownShaFile::IsDone() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bDone;
}
bool CDownShaFile::IsClosedByFailure() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bClosedByFailure;
}
bool CDownShaFile::IsFailed() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bFailed;
}
int CDownShaFile::GetRestarts() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nRestarts;
}

// ---- the table ------------------------------------------------------------------

CDownShaFileS* CDownShaFileS::GetInstance() {
    return g_pInstance.load();
}

void CDownShaFileS::SetInstance(CDownShaFileS* p) {
    g_pInstance.store(p);
}

CDownShaFileS::CDownShaFileS(std::string strFolder, IDownLink* pLink, PageSender fnPage)
    : m_strFolder(std::move(strFolder)), m_pLink(pLink), m_fnPage(std::move(fnPage)) {}

void CDownShaFileS::SetPreallocate(bool b) {
    g_bPreallocate.store(b);
}
bool CDownShaFileS::Preallocate() {
    return g_bPreallocate.load();
}

CDownShaFileS::Holder CDownShaFileS::GetDownFile(const std::string& strHash, int64_t llSize) {
    if (!IsShaHashText(strHash)) {
        KXLOG("down file: %zu bytes are not a SHA-256 text; refused", strHash.size());
        return {};
    }
    const std::string key = Lower(strHash);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_table.find(key);
        if (it != m_table.end() && !it->second->IsClosedByFailure()) return it->second;
    }
    if (llSize < 1 || llSize > 2147483647) {
        KXLOG("down file %s: size %lld refused", key.c_str(), static_cast<long long>(llSize));
        return {};
    }
    // Opened before it is shared: the check of an existing file and the
    // preallocation run with no lock held. Only the main thread makes
    // downloads.
    AddPathBackslash(KxUtf8ToWide(m_strFolder.c_str()), true);
    Holder made(new CDownShaFile(this, strHash, llSize));
    made->Open();
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_table.find(key);
    if (it != m_table.end() && !it->second->IsClosedByFailure()) return it->second;
    m_table[key] = made;
    return made;
}

CDownShaFileS::Holder CDownShaFileS::Find(const std::string& strHash) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_table.find(Lower(strHash));
    return it == m_table.end() ? Holder() : it->second;
}

void CDownShaFileS::Remove(const std::string& strKey) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_finished.insert(Lower(strKey));
}

size_t CDownShaFileS::Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_table.size();
}

void CDownShaFileS::OnPack(const CKxStringA& strHash, int64_t llSeek, const void* pData, int nLen) {
    Holder d = Find(std::string(strHash.c_str()));
    if (!d) {
        CountDropped("no download", std::string(strHash.c_str()), llSeek, nLen);
        return;
    }
    d->WritePack(llSeek, pData, nLen);
}

void CDownShaFileS::CheckAll() {
    std::vector<Holder> all;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const std::string& k : m_finished) m_table.erase(k);
        for (auto& [k, d] : m_table) all.push_back(d);
    }
    for (Holder& d : all) d->CheckDownFile();
}

void CDownShaFileS::SendToPage(int nCmd, const void* pData, int nLen) {
    if (m_fnPage) m_fnPage(nCmd, pData, nLen);
}

void CDownShaFileS::CountDropped(const char* pszWhy, const std::string& strHash, int64_t llSeek, int nLen) {
    m_nDropped.fetch_add(1);
    // One line per process: a peer that sends stray packs cannot fill the log.
    if (!m_bDropLogged.exchange(true))
        KXLOG("down file reply dropped (%s): %s seek %lld len %d", pszWhy, strHash.c_str(),
              static_cast<long long>(llSeek), nLen);
}
