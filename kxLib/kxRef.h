// Intrusive reference counting for objects that several threads reach at once.
//
// CKxRef is the counted base: a new object starts at count 0 and is deleted
// by whichever Release brings the count to 0, on whatever thread that is.
// CKxAutoReleaseT<T> is a holder that owns one reference of a T (T has CKxRef
// as a base, possibly a virtual one). CKxCheckNewCount<T>, mixed in as a
// base, keeps a process-wide count of live T objects for the debugger.
//
// AddRef and Release are atomic and take no lock. A holder itself is not
// thread-safe: a holder that one thread changes while another copies it must
// be guarded by the lock of the container that holds it.
#pragma once

#include <atomic>
#include <cstdint>

// Counted base. Copying a counted object never copies its count: the copy
// starts at 0 like any new object, and assignment leaves both counts alone.
class CKxRef {
public:
    CKxRef() = default;
    CKxRef(const CKxRef&) {}
    CKxRef& operator=(const CKxRef&) { return *this; }
    virtual ~CKxRef() = default;

    // Adds one reference; returns the count before the increment.
    virtual std::uint32_t AddRef() { return m_nRef.fetch_add(1); }

    // Drops one reference; returns the count after the decrement while it is
    // above 0. When it reaches 0 (or would go below), the object is deleted
    // and the result means nothing.
    virtual std::uint32_t Release() {
        std::uint32_t n = m_nRef.fetch_sub(1) - 1;
        if (static_cast<std::int32_t>(n) <= 0) {
            delete this;
            return 0;
        }
        return n;
    }

protected:
    std::atomic<std::uint32_t> m_nRef{0};
};

// Holder of one reference of a T. A null holder touches no count.
template <class T>
class CKxAutoReleaseT {
public:
    CKxAutoReleaseT() = default;

    // Takes a reference of p when p is not null.
    CKxAutoReleaseT(T* p) : m_p(p) {
        if (m_p) Ref(m_p)->AddRef();
    }

    CKxAutoReleaseT(const CKxAutoReleaseT& other) : CKxAutoReleaseT(other.m_p) {}

    // Holding the same object already: nothing changes. Otherwise the new
    // object is referenced before the old one is released, so releasing the
    // old object cannot delete the new one when the old one held its last
    // other reference (h = h->m_next on a chain).
    CKxAutoReleaseT& operator=(const CKxAutoReleaseT& other) {
        T* pNew = other.m_p;
        if (pNew == m_p) return *this;
        if (pNew) Ref(pNew)->AddRef();
        T* pOld = m_p;
        m_p = pNew;
        if (pOld) Ref(pOld)->Release();
        return *this;
    }

    virtual ~CKxAutoReleaseT() {
        if (m_p) Ref(m_p)->Release();
    }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    // Reached through the CKxRef base, so a T that also has AddRef/Release of
    // its own (or several bases) still counts on the one shared count.
    static CKxRef* Ref(T* p) { return static_cast<CKxRef*>(p); }

    T* m_p = nullptr;
};

// The calling thread's slot of the live-instance counters below: threads are
// spread over the slots round-robin so that threads making and dropping
// objects at the same time do not fight over one cache line (each slot has
// 128 bytes to itself: the line and its prefetched neighbour).
inline constexpr unsigned KX_LIVE_COUNT_SLOTS = 16;
inline unsigned KxLiveCountSlot() {
    static std::atomic<unsigned> s_nNext{0};
    thread_local const unsigned t_nSlot = s_nNext.fetch_add(1) % KX_LIVE_COUNT_SLOTS;
    return t_nSlot;
}

// Live-instance counter for T, mixed in as a base: one process-wide count per
// T, raised atomically by every construction (copies included) and lowered
// atomically by every destruction. The count is kept in per-thread slots
// (an object may die on another thread than it was made on, so one slot alone
// means nothing); GetLiveCount sums them. Nothing in the program reads it; it
// is there for the debugger and for tests.
template <class T>
class CKxCheckNewCount {
public:
    CKxCheckNewCount() { Slot().fetch_add(1); }
    CKxCheckNewCount(const CKxCheckNewCount&) { Slot().fetch_add(1); }
    CKxCheckNewCount& operator=(const CKxCheckNewCount&) { return *this; }
    ~CKxCheckNewCount() { Slot().fetch_sub(1); }

    // The number of live T objects (exact when no T is being made or
    // destroyed meanwhile).
    static std::uint32_t GetLiveCount() {
        std::uint32_t n = 0;
        for (const auto& slot : s_slots) n += slot.nCount.load();
        return n;
    }

private:
    struct alignas(128) CSlot {
        std::atomic<std::uint32_t> nCount{0};
    };
    static std::atomic<std::uint32_t>& Slot() { return s_slots[KxLiveCountSlot()].nCount; }

    static inline CSlot s_slots[KX_LIVE_COUNT_SLOTS];
};
