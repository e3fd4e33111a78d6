// The machine id that every hello record carries: the machine's hardware
// UUID (the DMI system UUID, upper case, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"),
// or, when that is missing or one of the placeholder values, the address of
// the first suitable network adapter ("XX-XX-XX-XX-XX-XX"), or empty.
//
// The DMI file is readable by root only, so the user's processes and the
// root tunnel would read different sources: a tunnel started for a user is
// given its parent's id (SetMachineIdFromParent) and reads its own only
// without it.
#pragma once

#include "kxLib/kxString.h"

// The DMI system UUID (default /sys/class/dmi/id/product_uuid): the first
// line of at most 256 bytes, trimmed, in the 8-4-4-4-12 hexadecimal form,
// upper-cased. Any failure (no file, no right to read it, another form)
// gives an empty text and prints one line to stdout:
// "Could not read the machine UUID. Error code = 0x" and the errno in hex.
CKxStringW QueryWmiUuid();

// True for the values that do not tell machines apart: all F, all 0, the
// empty text and "03000200-0400-0500-0006-000700080009" (exact comparison).
bool IsRejectedUuid(const CKxStringW& id);

// The address of the first adapter, in ifindex order, that passes the
// filters, as "%02X-%02X-%02X-%02X-%02X-%02X". Adapters are the interfaces
// with a six-byte, nonzero link-layer address, up or down alike (loopback,
// tun and wireguard have none). With bRequireType only Ethernet (type 6) and
// Wi-Fi (type 71) pass; with bSkipVirtual only adapters with hardware below
// them. When none passes the filters are loosened, first keeping virtual
// adapters, then taking any type; at the end the result is empty.
CKxStringW GetAdapterMac(bool bSkipVirtual, bool bRequireType);

// The process's machine id (a copy): QueryWmiUuid at the first call, replaced
// by GetAdapterMac(true, true) when rejected; while it is empty every call
// asks the adapters again. Safe from any thread.
CKxStringW GetMachineId();

// The id handed down by the parent process. Taken only in one of the two
// forms above; anything else is ignored and the process finds its own id.
// Returns whether it was taken.
bool SetMachineIdFromParent(const CKxStringW& id);

// Tests: the DMI UUID file and the network class folder ("" for the
// defaults), and forgetting the id so that the next call starts again.
void SetMachineIdSources(const char* pszUuidFile, const char* pszNetRoot);
void ResetMachineId();
