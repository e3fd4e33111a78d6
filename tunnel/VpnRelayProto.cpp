// Relay error types, weights, the delay verdict, the first command and the
// relay's settings (see VpnRelayProto.h).
#include "tunnel/VpnRelayProto.h"

#include <algorithm>

#include "kxLib/kxText.h"
#include "proto/proSession.h"

namespace {

// Ages (seconds) at which failures other than connect failures weigh less.
constexpr int64_t kErrorAgeFull = 180000;
constexpr int64_t kErrorAgeReduced = 300000;

void PutStr(std::vector<uint8_t>* out, const CKxStringA& s) {
    // Below 65535 bytes: u16 length; from 65535 on: u16 0xFFFF, then u32 length.
    const uint32_t n = static_cast<uint32_t>(s.GetLength());
    const int nBytes = n < 0xFFFF ? 2 : 6;
    const uint32_t nShort = n < 0xFFFF ? n : 0xFFFF;
    out->push_back(static_cast<uint8_t>(nShort & 0xFF));
    out->push_back(static_cast<uint8_t>(nShort >> 8));
    for (int i = 2; i < nBytes; ++i) out->push_back(static_cast<uint8_t>(n >> (8 * (i - 2))));
    const char* p = s.c_str();
    out->insert(out->end(), p, p + n);
}

// One string field read whole: false (nothing kept) when its length field or
// its bytes run past the payload, or its long form announces fewer than 65535.
bool ReadWholeStr(BUF* pPayload, CKxStringA* pOut) {
    const int nLeft = BUF_Len(pPayload) - pPayload->nPos;
    if (nLeft < 2) return false;
    const unsigned char* p = BUF_Data(pPayload) + pPayload->nPos;
    int64_t nLen = p[0] | (p[1] << 8);
    int nPrefix = 2;
    if (nLen == 0xFFFF) {
        if (nLeft < 6) return false;
        nLen = static_cast<int64_t>(p[2]) | (static_cast<int64_t>(p[3]) << 8) |
               (static_cast<int64_t>(p[4]) << 16) | (static_cast<int64_t>(p[5]) << 24);
        if (nLen < 0xFFFF) return false;
        nPrefix = 6;
    }
    if (nLen > nLeft - nPrefix) return false;
    *pOut = PRO_UnPackString(pPayload);
    return pOut->GetLength() == nLen;
}

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

CKxStringA VpnErrorTypeName(uint32_t nType) {
    static const char* const kNames[] = {
        "CONNECT_ERROR_TYPE_CONNECT_FALSE", "CONNECT_ERROR_TYPE_DISCONNECT",
        "CONNECT_ERROR_TYPE_RESPOND_ERROR", "CONNECT_ERROR_TYPE_PING_MINI",
        "CONNECT_ERROR_TYPE_PING_MAX",      "CONNECT_ERROR_TYPE_PING_ERROR",
    };
    if (nType < sizeof(kNames) / sizeof(kNames[0])) return CKxStringA(kNames[nType]);
    CKxStringA s;
    s.Format("CONNECT_ERROR_TYPE_NO_FIND(%d)", static_cast<int>(nType));
    return s;
}

int32_t VpnErrorWeight(uint32_t nType, int64_t nAgeSec) {
    if (nType == CONNECT_ERROR_TYPE_CONNECT_FALSE || nType == CONNECT_ERROR_TYPE_DISCONNECT) return 1;
    if (nAgeSec > kErrorAgeReduced) return 0;
    if (nAgeSec > kErrorAgeFull) return 1;
    if (nType == CONNECT_ERROR_TYPE_PING_ERROR) return 4;
    if (nType == CONNECT_ERROR_TYPE_PING_MAX) return 3;
    return 2;
}

int32_t VpnDelayVerdict(int64_t llDelay1, int64_t llDelay2, int32_t nTimeOut) {
    if (llDelay1 <= nTimeOut || llDelay2 <= nTimeOut) return -1;
    return 2 * llDelay2 > 4 * static_cast<int64_t>(nTimeOut) ? CONNECT_ERROR_TYPE_PING_MAX
                                                             : CONNECT_ERROR_TYPE_PING_MINI;
}

VpnFirstCommand VpnBuildFirstCommand(bool bTransfer, const CKxStringA& strLoginNode,
                                     const CKxStringA& strSession, const VpnLoginFields& fields) {
    VpnFirstCommand cmd;
    std::vector<uint8_t>& out = cmd.vtPayload;
    out.reserve(128);
    const bool bLogin = strSession.IsEmpty();
    if (bTransfer) {
        cmd.nCmd = VPN_CMD_TRANSFER;
        out.push_back(bLogin ? VPN_LOGIN_TRANSFER : VPN_SESSION_TRANSFER);
        PutStr(&out, strLoginNode);
    } else {
        cmd.nCmd = VPN_CMD_LOGIN;
        out.push_back(bLogin ? VPN_LOGIN_DIRECT : VPN_SESSION_DIRECT);
    }
    if (bLogin) {
        for (const CKxStringA* s : {&fields.strUser, &fields.strPass, &fields.strConnectData, &fields.strRang,
                                    &fields.strProfession, &fields.strNodeId})
            PutStr(&out, *s);
    } else {
        PutStr(&out, strSession);
    }
    return cmd;
}

CKxStringA VpnClampRelaySettings(const char* pszText) {
    if (!pszText || !*pszText) return CKxStringA(pszText ? pszText : "");
    int64_t f[8] = {};
    CStrTokenizerA fields(pszText, ",");
    for (int64_t& v : f) v = fields.Next().ToInt64();
    if (f[0] <= 0) return CKxStringA(pszText);

    f[0] = Clamp(f[0], 1, kVpnRelayMaxConnections);  // MaxConnection
    f[1] = Clamp(f[1], 0, f[0]);                     // DirectionConnection
    f[3] = Clamp(f[3], 1, 3600);                     // IntervalCheckDelayMs, in seconds
    f[4] = Clamp(f[4], 100, 60000);                  // time_out, ms
    f[5] = Clamp(f[5], 1, 1000);                     // maxBufIpPackCount
    // Disconnect time-out, in seconds: one that is not positive is left to the
    // settings parser, which waits 300000 ms; a floor of 1 s here would end
    // the tunnel after a second without relay data.
    if (f[7] > 86400) f[7] = 86400;
    CKxStringA out;
    for (int i = 0; i < 8; ++i) {
        if (i) out += ",";
        out += CKxStringA::FromInt64(f[i]);
    }
    return out;
}

CKxStringA VpnSecretTag(const CKxStringA& str) {
    // 32-bit FNV-1a, the hash the relays' own logs use, so that one session
    // reads the same on both sides.
    uint32_t h = 2166136261u;
    const auto* p = reinterpret_cast<const unsigned char*>(str.c_str());
    for (int i = 0; i < str.GetLength(); ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    CKxStringA s;
    s.Format("#%08x/%d", h, str.GetLength());
    return s;
}

bool VpnReadLoginAnswer(BUF* pPayload, VpnLoginAnswer* pAnswer) {
    *pAnswer = VpnLoginAnswer();
    if (!pPayload) return false;
    VpnLoginAnswer a;
    if (!ReadWholeStr(pPayload, &a.strSession) || !ReadWholeStr(pPayload, &a.strConfig)) return false;
    uint32_t* const addrs[3] = {&a.nIp, &a.nDns1, &a.nDns2};
    for (uint32_t* pAddr : addrs) {
        if (BUF_Read(pPayload, pAddr, 4)) return false;
    }
    *pAnswer = a;
    return true;
}
