// The crash log: "crash.log" in the product folder, to which crash reports
// are appended as they come (the node-connection manager uploads it later).
#pragma once

#include <cstdint>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxString.h"

// The crash log's full path; empty when there is no product folder.
CKxStringW CrashLogPath();

// Appends the text's bytes to the crash log, creating it when missing.
// 1 when written, else 0.
int AppendCrashLog(const CKxStringA& text);
// The same for the bytes of a buffer (from its start).
int AppendCrashLogBuffer(const CKxMemBuffer& buffer);
// The same at path; a log that root creates for a user (nOwnerUid, 0xFFFFFFFF:
// none) is given to that user.
int AppendCrashLogAt(const CKxStringW& path, const void* pData, int n, uint32_t nOwnerUid);
