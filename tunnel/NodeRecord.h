// One relay node of a connect request: a candidate login node ("connectNode")
// or a transfer node through which connections are relayed ("transfer").
//
// A value type: copied into the node lists and into the current login node.
// The lists hold the records that count; node choice hands out pointers into
// them, so error counts and in-use flags always land on the listed record.
#pragma once

#include <cstdint>

#include "kxLib/kxString.h"

class CNodeRecord {
public:
    CNodeRecord() { Reset(); }

    // The empty record: no network, no id, the worst load, no delay, no texts.
    void Reset() {
        strIp.Empty();
        strName.Empty();
        strPort.Empty();
        strExtra.Empty();
        nNetworkNum = -1;
        nId = -1;
        nLoad = 255;
        nDelay = -1;
        bTransfer = 0;
        bInUse = 0;
        nStatus = 0;
        nErrorCount = 0;
        llBandwidth = 0;
    }

    // A node has an address once its "ip" resolved; a node without one is never
    // connected (an empty address would reach this machine).
    bool HasAddress() const { return !strIp.IsEmpty(); }

    CKxStringA strIp;     // dotted IPv4 text; empty when "ip" did not resolve
    CKxStringA strName;   // name [id][node_id]info
    CKxStringA strPort;   // port as text
    CKxStringA strExtra;  // not filled by the request
    int32_t nNetworkNum;  // transfer nodes are grouped by it
    int32_t nId;          // > 0 for every listed node
    uint8_t nLoad;        // low 8 bits of "load_add"
    int32_t nDelay;       // milliseconds
    uint8_t bTransfer;    // 1 for a transfer node
    uint8_t bInUse;       // 1 while a transfer node serves as a relay hop
    int32_t nStatus;      // bit kNodeStatusExcluded keeps a node out of the choice
    int32_t nErrorCount;  // failures counted against the node since the last reset
    int64_t llBandwidth;
};

// Status bit that excludes a connect node from the choice.
inline constexpr int32_t kNodeStatusExcluded = 2;
