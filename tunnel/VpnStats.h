// Traffic figures and the choice of the relay connection that carries the
// next outgoing packets.
//
// CVpnStatWindow: a sliding-window average of the last few samples (the relay
// set feeds it once a second, so with 3 samples it is bytes per second over
// the last three seconds).
//
// VpnChooseSend: which of the accepted connections takes the next send pass,
// by the send mode ("type" of the tunnel settings):
//   1        round robin from the one after the cursor, skipping busy ones
//   2        the first idle login-node connection, else as 1
//   4        the first idle login-node connection, else as the default
//   5        (the connection that delivered data last; decided by the caller)
//   3, other stay: the first idle one from the cursor on, else the cursor's
// No decision here touches a connection: the caller passes each one's state.
#pragma once

#include <cstdint>
#include <vector>

#include "kxLib/kxThread.h"

class CVpnStatWindow : public CKxSingleLock {
public:
    // Capacity 60, no samples, average 0.
    CVpnStatWindow() = default;

    // Values below 3 give 2, values above 80000 give 80000. Samples already
    // held are kept; the ring restarts at its first slot.
    void SetCapacity(int32_t nCapacity);
    int32_t GetCapacity();
    // Appends the sample while fewer than the capacity are held, else
    // overwrites the oldest; the average is then the sum of the held samples
    // (each taken as signed 32-bit) divided by their number.
    void Add(uint32_t nSample);
    uint32_t GetAverage();

private:
    int32_t m_nCapacity = 60;
    int32_t m_nIndex = 0;
    std::vector<int32_t> m_vtSamples;
    uint32_t m_nAverage = 0;
};

// Send modes of the tunnel settings.
enum VpnSendMode : int32_t {
    VPN_SEND_ROUND_ROBIN = 1,
    VPN_SEND_LOGIN_FIRST = 2,
    VPN_SEND_STAY = 3,
    VPN_SEND_LOGIN_THEN_STAY = 4,
    VPN_SEND_FOLLOW_DATA = 5,
};

// What the choice needs to know of one accepted connection.
struct VpnSendCandidate {
    bool bBusy = false;   // congested (see CVpnConnection::IsBusy)
    bool bLogin = false;  // a connection to the login node itself
};

// The index of the connection for the next send pass among vtCand (in send
// list order), -1 when there is none. *pnCursor is the index chosen last; it
// is brought back to 0 when the list shrank below it and moves as the mode
// says. Mode 5 is handled by the caller before this; here it takes the default
// rule.
int VpnChooseSend(int32_t nType, const std::vector<VpnSendCandidate>& vtCand, int32_t* pnCursor);
