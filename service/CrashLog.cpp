// The crash log.
#include "service/CrashLog.h"

#include "kxLib/kxConstants.h"
#include "kxLib/kxSystem.h"
#include "plat/crash.h"

CKxStringW CrashLogPath() {
    CKxStringW dir = GetProgramDataDir(u"velmio");
    if (dir.IsEmpty()) return dir;
    return dir + kx::kCrashLogName;
}

int AppendCrashLogAt(const CKxStringW& path, const void* pData, int n, uint32_t nOwnerUid) {
    if (path.IsEmpty() || n < 0 || (n > 0 && !pData)) return 0;
    CKxStringA narrow = KxWideToUtf8(path.c_str(), path.GetLength());
    return plat::AppendToFileAs(narrow.c_str(), pData, static_cast<size_t>(n), nOwnerUid) == 0 ? 1 : 0;
}

int AppendCrashLog(const CKxStringA& text) {
    return AppendCrashLogAt(CrashLogPath(), text.c_str(), text.GetLength(), 0xFFFFFFFF);
}

int AppendCrashLogBuffer(const CKxMemBuffer& buffer) {
    return AppendCrashLogAt(CrashLogPath(), buffer.GetData(), buffer.GetSize(), 0xFFFFFFFF);
}
