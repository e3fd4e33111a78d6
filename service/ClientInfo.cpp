// Client identity: the channel file, the local address and the protocol
// defaults of every hello.
#include "service/ClientInfo.h"

#include <cstring>
#include <mutex>
#include <string>

#include "kxLib/kxAddr.h"
#include "kxLib/kxFile.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxTea.h"
#include "proto/proSession.h"
#include "service/ClientConstants.h"
#include "service/MachineId.h"
#include "service/ProcConfig.h"
#include "service/Settings.h"

namespace {

// The first 16 bytes of the channel key's UTF-16LE form.
struct ChannelKey {
    unsigned char bytes[16];
    ChannelKey() {
        const char16_t* k = kx::kChannelKey;
        for (int i = 0; i < 8; ++i) {
            bytes[2 * i] = static_cast<unsigned char>(k[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<unsigned char>(k[i] >> 8);
        }
    }
};

// Byte for byte: a read string may hold a NUL.
bool SameText(const CKxStringA& s, const char* t) {
    const size_t n = strlen(t);
    return static_cast<size_t>(s.GetLength()) == n && memcmp(s.c_str(), t, n) == 0;
}

std::mutex g_channelPathLock;
CKxStringW g_strChannelPath;  // empty: beside the executable

}  // namespace

CKxStringA ParseChannelData(const void* pData, int nLen) {
    if (!pData || nLen <= 0 || nLen > kx::kChannelFileMax) return CKxStringA();
    static const ChannelKey s_key;
    CKxMemBuffer buffer(nLen);
    if (buffer.GetSize() != nLen) return CKxStringA();
    memcpy(buffer.GetData(), pData, static_cast<size_t>(nLen));
    TeaDecryptBuffer(buffer.GetData(), nLen, s_key.bytes, 0);
    TeaDecryptBuffer(buffer.GetData(), nLen, s_key.bytes, 0);
    buffer.Rewind();
    if (!SameText(buffer.ReadStringA(), kx::kChannelMarker)) return CKxStringA();
    if (!SameText(buffer.ReadStringA(), kx::kChannelName)) return CKxStringA();
    return buffer.ReadStringA();
}

CKxStringA ReadChannelFile(const CKxStringW& path) {
    CKxMemBuffer buffer;
    CKxStringA channel;
    if (ReadFileToBuffer(path, buffer, kx::kChannelFileMax))
        channel = ParseChannelData(buffer.GetData(), buffer.GetSize());
    return channel.IsEmpty() ? CKxStringA(kx::kChannelDefault) : channel;
}

void SetChannelFilePath(const CKxStringW& path) {
    std::lock_guard<std::mutex> guard(g_channelPathLock);
    g_strChannelPath = path;
}

const CKxStringA& GetChannel() {
    static const CKxStringA s_channel = [] {
        CKxStringW path;
        {
            std::lock_guard<std::mutex> guard(g_channelPathLock);
            path = g_strChannelPath;
        }
        return ReadChannelFile(path.IsEmpty() ? GetExeDirPath(kx::kChannelFileName) : path);
    }();
    return s_channel;
}

uint32_t ChooseLocalIp(const std::vector<plat::IfAddr4>& list, int index) {
    if (index < 0) return 0;
    for (const plat::IfAddr4& a : list) {
        if (!a.up || a.loopback) continue;
        if (index-- == 0) return a.addr;
    }
    return 0;
}

uint32_t GetLocalIp(int index) {
    std::vector<plat::IfAddr4> list;
    if (plat::ListIpv4Addrs(&list) != 0) return 0;
    return ChooseLocalIp(list, index);
}

void SetClientLanguage(const void* pData, int nLen) {
    if (!pData || nLen <= 0) return;
    const char* p = static_cast<const char*>(pData);
    const CKxStringA lang(p, static_cast<int>(strnlen(p, static_cast<size_t>(nLen))));
    PRO_SetDefaultLang(lang.c_str());
    CProcConfig::GetInstance()->SetCachedUserConfig("langs", lang.c_str());
}

void InitClientInfo() {
    PRO_SetDefaultChannel(GetChannel().c_str());
    PRO_SetDefaultIps(IpToString(GetLocalIp(0)).c_str());
    PRO_SetDefaultMid(KxWideToUtf8(GetMachineId().c_str()).c_str());
    PRO_SetDefaultVersion(kx::kClientVersion);
    PRO_SetDefaultUserId(static_cast<uint32_t>(GetProcessUserId()));
    PRO_SetDefaultClientType(kx::kClientType);
    PRO_SetDefaultLang(CProcConfig::GetInstance()->ReadUserConfig("langs", "").c_str());
}
