// Relay error types, weights, the delay verdict, the first command and the
// relay's settings (see VpnRelayProto.h).
#include "tunnel/VpnRelayProto.h"

#include <algorithm>

#include "kxLib/kxText.h"

namespace {

// Ages (seconds) at which failures other than connect failures weigh less.
constexpr int64_t kErrorAgeFull = 180000;
constexpr int64_t kErrorAgeReduced = 300000;

void PutStr(std::vector<uint8_t>* out, const CKxStringA& s) {
    // Login fields come from the request; a text longer than its u16 length
    // field allows is cut rather than framed wrong (0xFFFF itself announces a
    // longer form to the reader).
    const int n = std::min(s.GetLength(), 0xFFFE);
    out->push_back(static_cast<uint8_t>(n & 0xFF));
    out->push_back(static_cast<uint8_t>(n >> 8));
    const char* p = s.c_str();
    out->insert(out->end(), p, p + n);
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
