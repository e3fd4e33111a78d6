// The client identity that every hello record carries: distribution channel,
// local address, machine id, version, user id, client type and language,
// set once per process as the protocol library's defaults.
#pragma once

#include <cstdint>
#include <vector>

#include "kxLib/kxString.h"
#include "plat/netif.h"

// ---- channel ------------------------------------------------------------------

// The channel channel.data names: the file deciphered twice (32 rounds, the
// channel key), then three byte-buffer strings: the marker, "channel", the
// channel. Empty for anything else (a file over 64 KiB too).
CKxStringA ParseChannelData(const void* pData, int nLen);
// Reads the channel file at path: its channel, or "default" when it is
// missing, unreadable or names none.
CKxStringA ReadChannelFile(const CKxStringW& path);
// Where GetChannel looks (default: channel.data beside the executable);
// takes effect only before GetChannel's first call.
void SetChannelFilePath(const CKxStringW& path);
// The process's channel: read at the first call, the same text ever after.
const CKxStringA& GetChannel();

// ---- local address --------------------------------------------------------------

// The index-th address, network byte order, of those that are on interfaces
// that are up and not loopback, in list order; 0 beyond them.
uint32_t ChooseLocalIp(const std::vector<plat::IfAddr4>& list, int index);
// ChooseLocalIp over the machine's addresses; 0 when they cannot be listed.
uint32_t GetLocalIp(int index);

// ---- identity ----------------------------------------------------------------------

// Sets the protocol defaults, in this order: channel, local address
// ("0.0.0.0" without one), machine id, version, user id, client type 1,
// language (the stored "langs"; the setter keeps 2 characters). Called once
// by the main and the tunnel process before their first connection.
void InitClientInfo();

// The main process's action on a language the web view saved: data is the
// language text (up to a NUL within nLen). It becomes the default of later
// hellos and this process's cached "langs", so that later readers (the
// node-list fetch) send it too.
void SetClientLanguage(const void* pData, int nLen);
