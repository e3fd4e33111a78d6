// PRO_SESSION: hello record, command frames and VPN frames.
#include "proto/proSession.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "plat/random.h"
#include "proto/proRandom.h"

namespace {

struct Defaults {
    uint32_t nClientType;
    uint32_t nUserId;
    char szIps[32];
    char szMid[64];
    char szChannel[32];
    char szLang[3];
    char szVersion[32];
};
Defaults g_proDefaults;
// The command window's thread changes defaults (a new language, a new user
// id) while connections on engine workers make sessions from them.
std::mutex g_proDefaultsLock;

// Copies at most cap - 1 bytes of psz (null: empty) into a field of cap bytes.
template <size_t N>
void CopyText(char (&field)[N], const char* psz) {
    size_t len = psz ? strnlen(psz, N - 1) : 0;
    memcpy(field, psz ? psz : "", len);
    field[len] = 0;
}

inline uint32_t LoadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint16_t LoadLe16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline void StoreLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t NowSeconds() {
    return static_cast<uint32_t>(time(nullptr));
}

int AppendU32(BUF* pBuf, uint32_t v) {
    unsigned char b[4];
    StoreLe32(b, v);
    return BUF_Append(pBuf, b, 4);
}

// The session's stream buffer, made empty when missing.
BUF* StreamBuf(PRO_SESSION* pSession) {
    if (!pSession->pBuf) {
        pSession->pBuf = BUF_New(PRO_STREAM_BUF_SIZE);
        BUF_Reset(pSession->pBuf);
    }
    return pSession->pBuf;
}

// Reads the length-prefixed text fields of a hello, each bounded by the
// record's end (the checksum excluded) and by its field's capacity.
class HelloReader {
public:
    HelloReader(const unsigned char* p, int nEnd) : m_p(p), m_nEnd(nEnd), m_nOff(12) {}

    bool Take(int n, const unsigned char** pp) {
        if (n > m_nEnd - m_nOff) return false;
        *pp = m_p + m_nOff;
        m_nOff += n;
        return true;
    }

    // 0, or the failed check's number.
    template <size_t N>
    int Text(char (&field)[N], int nLenFail, int nBytesFail) {
        const unsigned char* p;
        if (!Take(2, &p)) return nLenFail;
        int len = LoadLe16(p);
        if (len > static_cast<int>(N) - 1 || !Take(len, &p)) return nBytesFail;
        memcpy(field, p, static_cast<size_t>(len));
        field[len] = 0;
        return 0;
    }

private:
    const unsigned char* m_p;
    int m_nEnd;
    int m_nOff;
};

int HelloFail(PRO_SESSION* pSession, int* pnResult, int nCode) {
    // A missing channel length field is refused without a message.
    if (nCode != PRO_HELLO_MORE && nCode != PRO_HELLO_ERR_CHANNEL_LEN)
        printf("error. %s (%d)\n", "PRO_FromBuffer", nCode);
    PRO_Free(pSession);
    if (pnResult) *pnResult = nCode;
    return nCode;
}

// Fills the session's fields from a deciphered hello of total bytes; 0 or
// the failed check's number.
int ParseHello(PRO_SESSION* s, const unsigned char* rec, int total) {
    HelloReader r(rec, total - 4);
    const unsigned char* p;
    if (int e = r.Text(s->szKey, PRO_HELLO_ERR_KEY_LEN, PRO_HELLO_ERR_KEY)) return e;
    if (!r.Take(4, &p)) return PRO_HELLO_ERR_TIME;
    s->nTime = LoadLe32(p);
    if (!r.Take(4, &p)) return PRO_HELLO_ERR_USER;
    s->nUserId = LoadLe32(p);
    if (!r.Take(2, &p)) return PRO_HELLO_ERR_LANG;
    s->szLang[0] = static_cast<char>(p[0]);
    s->szLang[1] = static_cast<char>(p[1]);
    s->szLang[2] = 0;
    if (int e = r.Text(s->szMid, PRO_HELLO_ERR_MID_LEN, PRO_HELLO_ERR_MID)) return e;
    if (int e = r.Text(s->szChannel, PRO_HELLO_ERR_CHANNEL_LEN, PRO_HELLO_ERR_CHANNEL)) return e;
    if (int e = r.Text(s->szVersion, PRO_HELLO_ERR_VERSION_LEN, PRO_HELLO_ERR_VERSION)) return e;
    if (int e = r.Text(s->szIps, PRO_HELLO_ERR_IPS_LEN, PRO_HELLO_ERR_IPS)) return e;
    if (PRO_CheckSum(rec, total - 4, 0) != LoadLe32(rec + total - 4)) return PRO_HELLO_ERR_CHECKSUM;
    s->nClientType = rec[11];
    if (s->nClientType != 1) return PRO_HELLO_ERR_CLIENT_TYPE;
    return 0;
}

}  // namespace

void PRO_SetDefaultClientType(uint32_t nClientType) {
    std::lock_guard<std::mutex> lock(g_proDefaultsLock);
    g_proDefaults.nClientType = nClientType;
}
void PRO_SetDefaultUserId(uint32_t nUserId) {
    std::lock_guard<std::mutex> lock(g_proDefaultsLock);
    g_proDefaults.nUserId = nUserId;
}
void PRO_SetDefaultChannel(const char* psz) {
    std::lock_guard<std::mutex> lock(g_proDefaultsLock);
    CopyText(g_proDefaults.szChannel, psz);
}
void PRO_SetDefaultIps(const char* psz) {
    std::lock_guard<std::mutex> lock(g_proDefaultsLock);
    CopyText(g_proDefaults.szIps, psz);
}
void PRO_SetDefaultVersion(const char* psz) {
    std::lock_guard<std::mutex> lock(g_proDefaultsLock);
    CopyText(g_proDefaults.szVersion, psz);
}
void PRO_SetDefaultMid(const char* psz) {
    std::lock_guard<std::mutex> lock(g_proDefaultsLock);
    CopyText(g_proDefaults.szMid, psz);
}
void PRO_SetDefaultLang(const char* psz) {
    std::lock_guard<std::mutex> lock(g_proDefaultsLock);
    CopyText(g_proDefaults.szLang, psz);
}

PRO_SESSION* PRO_New(const char* pszKey, uint32_t nClientType, uint32_t nUserId, const char* pszIps,
                     const char* pszMid, const char* pszChannel, const char* pszLang,
                     const char* pszVersion) {
    auto* s = static_cast<PRO_SESSION*>(calloc(1, sizeof(PRO_SESSION)));
    if (!s) return nullptr;
    s->nClientType = nClientType;
    s->nUserId = nUserId;
    s->nTime = NowSeconds();
    {
        std::lock_guard<std::mutex> lock(g_proDefaultsLock);
        CopyText(s->szIps, pszIps ? pszIps : g_proDefaults.szIps);
        CopyText(s->szMid, pszMid ? pszMid : g_proDefaults.szMid);
        CopyText(s->szChannel, pszChannel ? pszChannel : g_proDefaults.szChannel);
        CopyText(s->szLang, pszLang ? pszLang : g_proDefaults.szLang);
        CopyText(s->szVersion, pszVersion ? pszVersion : g_proDefaults.szVersion);
    }
    if (PRO_RandomFill(reinterpret_cast<unsigned char*>(s->szKey), 16, 200)) {
        free(s);
        return nullptr;
    }
    s->szKey[16] = 0;
    PRO_CipherInit(&s->cipher, pszKey, PRO_BlockDefault);
    return s;
}

PRO_SESSION* PRO_NewDefault(const char* pszKey) {
    Defaults d;
    {
        std::lock_guard<std::mutex> lock(g_proDefaultsLock);
        d = g_proDefaults;
    }
    return PRO_New(pszKey, d.nClientType, d.nUserId, d.szIps, d.szMid, d.szChannel, d.szLang, d.szVersion);
}

void PRO_Free(PRO_SESSION* pSession) {
    if (!pSession) return;
    BUF_Free(pSession->pBuf);
    free(pSession);
}

int PRO_ToBuffer(PRO_SESSION* pSession) {
    if (!pSession) return 1;
    BUF* b = StreamBuf(pSession);
    if (!b) return 1;
    // Reset always: the buffer holds the hello alone, never bytes of before.
    BUF_Reset(b);
    const unsigned char zero16[2] = {0, 0};
    const unsigned char head[2] = {PRO_HELLO_MAGIC, static_cast<unsigned char>(pSession->nClientType)};
    unsigned char padLen;
    if (BUF_AppendRand(b, 8) || BUF_Append(b, zero16, 2) || BUF_Append(b, head, 2) ||
        BUF_AppendStr(b, pSession->szKey) || AppendU32(b, pSession->nTime) ||
        AppendU32(b, pSession->nUserId) || BUF_Append(b, pSession->szLang, 2) ||
        BUF_AppendStr(b, pSession->szMid) || BUF_AppendStr(b, pSession->szChannel) ||
        BUF_AppendStr(b, pSession->szVersion) || BUF_AppendStr(b, pSession->szIps) ||
        plat::RandomBytes(&padLen, 1) || BUF_AppendRand(b, padLen & 63)) {
        return 1;
    }
    int total = b->nPos + 4;
    unsigned char* rec = BUF_Data(b);
    rec[8] = static_cast<unsigned char>(total);
    rec[9] = static_cast<unsigned char>(total >> 8);
    if (AppendU32(b, PRO_CheckSum(rec, total - 4, 0))) return 1;
    rec = BUF_Data(b);
    PRO_Encrypt(&pSession->cipher, rec, total);
    if (pSession->nClientType == 1) PRO_CipherInit(&pSession->cipher, pSession->szKey, PRO_BlockSession);
    return 0;
}

int PRO_PackCmdBegin(PRO_SESSION* pSession, uint8_t nCmd, int n) {
    if (!pSession || n < 0) return 1;
    BUF* b = StreamBuf(pSession);
    if (!b || n > INT32_MAX - PRO_CMD_HEADER_LEN - b->nPos ||
        BUF_Reserve(b, b->nPos + n + PRO_CMD_HEADER_LEN))
        return 1;
    unsigned char head[PRO_CMD_HEADER_LEN] = {nCmd};
    StoreLe32(head + 1, static_cast<uint32_t>(n + PRO_CMD_HEADER_LEN));
    StoreLe32(head + 9, NowSeconds());
    pSession->nPackLen = static_cast<uint32_t>(n);
    return BUF_AppendNoGrow(b, head, sizeof(head));
}

int PRO_PackData(PRO_SESSION* pSession, const void* p, int n) {
    return pSession ? BUF_AppendNoGrow(pSession->pBuf, p, n) : 1;
}

int PRO_PackString(PRO_SESSION* pSession, const char* psz) {
    if (!pSession || !pSession->pBuf) return 1;
    BUF* b = pSession->pBuf;
    size_t len = psz ? strlen(psz) : 0;
    unsigned char prefix[6];
    int nPrefix;
    if (len < 0xFFFF) {
        prefix[0] = static_cast<unsigned char>(len);
        prefix[1] = static_cast<unsigned char>(len >> 8);
        nPrefix = 2;
    } else {
        if (len > INT32_MAX - 6) return 1;
        prefix[0] = prefix[1] = 0xFF;
        StoreLe32(prefix + 2, static_cast<uint32_t>(len));
        nPrefix = 6;
    }
    // All or nothing: a prefix without its bytes would break the frame.
    if (static_cast<int64_t>(b->nSize) - b->nPos < nPrefix + static_cast<int64_t>(len)) return 1;
    BUF_AppendNoGrow(b, prefix, nPrefix);
    return BUF_AppendNoGrow(b, psz, static_cast<int>(len));
}

int PRO_PackCmdEnd(PRO_SESSION* pSession) {
    if (!pSession || !pSession->pBuf) return 1;
    BUF* b = pSession->pBuf;
    const int total = static_cast<int>(pSession->nPackLen) + PRO_CMD_HEADER_LEN;
    if (b->nSize < total) return 1;
    unsigned char* frame = BUF_Data(b) + b->nSize - total;
    if (LoadLe32(frame + 1) != static_cast<uint32_t>(total)) return 1;
    StoreLe32(frame + 5, 0);
    StoreLe32(frame + 5, PRO_CheckSum(frame, total, 0));
    PRO_Encrypt(&pSession->cipher, frame, total);
    return 0;
}

int PRO_PackCmd(PRO_SESSION* pSession, uint8_t nCmd, const void* p, int n) {
    if (PRO_PackCmdBegin(pSession, nCmd, n) || PRO_PackData(pSession, p, n)) return 1;
    return PRO_PackCmdEnd(pSession);
}

int PRO_PackVpn(PRO_SESSION* pSession, uint8_t nType, const void* p, int n) {
    if (!pSession || !pSession->pBuf || n < 0 || n > INT32_MAX - PRO_VPN_HEADER_LEN - pSession->pBuf->nPos)
        return 1;
    BUF* b = pSession->pBuf;
    const int start = b->nPos;
    const int len = n + PRO_VPN_HEADER_LEN;
    if (BUF_Reserve(b, start + len)) return 1;
    unsigned char head[PRO_VPN_HEADER_LEN];
    StoreLe32(head, static_cast<uint32_t>(len));
    head[4] = nType;
    BUF_AppendNoGrow(b, head, sizeof(head));
    BUF_AppendNoGrow(b, p, n);
    PRO_Encrypt(&pSession->cipher, BUF_Data(b) + start, len);
    return 0;
}

PRO_SESSION* PRO_FromBuffer(const char* pszKey, const void* pData, int nLen, int* pnResult) {
    auto* s = static_cast<PRO_SESSION*>(calloc(1, sizeof(PRO_SESSION)));
    if (!s) {
        HelloFail(nullptr, pnResult, PRO_HELLO_ERR_ALLOC);
        return nullptr;
    }
    PRO_CipherInit(&s->cipher, pszKey, PRO_BlockDefault);
    if (nLen < 0 || (!pData && nLen > 0)) {
        HelloFail(s, pnResult, PRO_HELLO_ERR_ARG);
        return nullptr;
    }
    const auto* in = static_cast<const unsigned char*>(pData);
    // The fixed front tells the magic and the total; the record is deciphered
    // in a copy, so a caller told "more" keeps its bytes as they came.
    if (nLen < 16) {
        HelloFail(s, pnResult, PRO_HELLO_MORE);
        return nullptr;
    }
    PRO_CIPHER front = s->cipher;
    unsigned char head[16];
    memcpy(head, in, sizeof(head));
    PRO_Decrypt(&front, head, sizeof(head));
    if (head[10] != PRO_HELLO_MAGIC) {
        HelloFail(s, pnResult, PRO_HELLO_ERR_MAGIC);
        return nullptr;
    }
    const int total = LoadLe16(head + 8);
    if (total < PRO_HELLO_MIN_LEN) {
        HelloFail(s, pnResult, PRO_HELLO_ERR_TOTAL);
        return nullptr;
    }
    if (total > nLen) {
        HelloFail(s, pnResult, PRO_HELLO_MORE);
        return nullptr;
    }
    std::vector<unsigned char> rec(in, in + total);
    PRO_Decrypt(&s->cipher, rec.data(), total);
    if (int e = ParseHello(s, rec.data(), total)) {
        HelloFail(s, pnResult, e);
        return nullptr;
    }
    PRO_CipherInit(&s->cipher, s->szKey, PRO_BlockSession);
    if (nLen > total && PRO_RecvData(s, in + total, nLen - total)) {
        HelloFail(s, pnResult, PRO_HELLO_ERR_ALLOC);
        return nullptr;
    }
    if (pnResult) *pnResult = PRO_HELLO_OK;
    return s;
}

int PRO_RecvData(PRO_SESSION* pSession, const void* p, int n) {
    if (!pSession) return 1;
    if (n <= 0) return 0;
    if (!pSession->pBuf && !(pSession->pBuf = BUF_New(n))) return 1;
    BUF* b = pSession->pBuf;
    if (BUF_Append(b, p, n)) return 1;
    PRO_Decrypt(&pSession->cipher, BUF_Data(b) + b->nPos - n, n);
    return 0;
}

// Frees and detaches the stream buffer of a direction that went bad.
static int DropStream(PRO_SESSION* pSession) {
    BUF_Free(pSession->pBuf);
    pSession->pBuf = nullptr;
    return -1;
}

int PRO_UnPackCmd(PRO_SESSION* pSession, uint8_t* pnCmd, BUF* pPayload) {
    if (!pSession || !pSession->pBuf) return 1;
    BUF* b = pSession->pBuf;
    const int avail = BUF_Len(b);
    unsigned char* frame = BUF_Data(b);
    // The total is judged as soon as it has arrived, so a frame announcing
    // more than the cap is refused before anything is buffered for it.
    if (avail >= 5) {
        const int total = static_cast<int32_t>(LoadLe32(frame + 1));
        if (total <= PRO_CMD_HEADER_LEN || total > PRO_CMD_MAX_LEN) return DropStream(pSession);
        if (total <= avail && avail >= PRO_CMD_HEADER_LEN) {
            if (!pPayload) return -1;
            const uint32_t sum = LoadLe32(frame + 5);
            StoreLe32(frame + 5, 0);
            const int n = total - PRO_CMD_HEADER_LEN;
            BUF_Reset(pPayload);
            if (BUF_Reserve(pPayload, n)) return -1;
            pPayload->nPos = 0;
            memcpy(BUF_Data(pPayload), frame + PRO_CMD_HEADER_LEN, static_cast<size_t>(n));
            if (PRO_CheckSum(frame, total, 0) != sum) return DropStream(pSession);
            if (pnCmd) *pnCmd = frame[0];
            BUF_Consume(b, total);
            return 0;
        }
    }
    BUF_Compact(b, 2048);
    return 1;
}

CKxStringA PRO_UnPackString(BUF* pPayload) {
    CKxStringA str;
    if (!pPayload) return str;
    const int start = pPayload->nPos;
    int64_t len = BUF_ReadInt(pPayload, 2);
    if (pPayload->nPos == start) return str;
    if (len == 0xFFFF) {
        const int at = pPayload->nPos;
        len = BUF_ReadInt(pPayload, 4);
        if (pPayload->nPos == at || len < 0xFFFF) return str;
    }
    if (len > pPayload->nSize - pPayload->nPos) return str;
    str.Append(reinterpret_cast<const char*>(BUF_Data(pPayload) + pPayload->nPos), static_cast<int>(len));
    pPayload->nPos += static_cast<int>(len);
    return str;
}

int PRO_PeekVpn(const void* p, int nAvail, int* pnLen, int* pnType) {
    const auto* b = static_cast<const unsigned char*>(p);
    if (nAvail < 4) return 1;
    const int len = static_cast<int32_t>(LoadLe32(b));
    if (pnLen) *pnLen = len;
    if (len < PRO_VPN_HEADER_LEN || len > PRO_VPN_MAX_LEN) return -1;
    if (nAvail < len) return 1;
    if (pnType) *pnType = b[4];
    return b[4] > PRO_VPN_MAX_TYPE ? -1 : 0;
}

uint32_t PRO_CheckSum(const void* p, int nLen, uint32_t nSeed) {
    if (nLen <= 0) return nSeed;
    const auto* b = static_cast<const unsigned char*>(p);
    uint32_t s = nSeed;
    int i = 0;
    for (; i + 4 <= nLen; i += 4) s ^= LoadLe32(b + i) * 2u;
    for (; i < nLen; ++i) s += b[i];
    return s;
}
