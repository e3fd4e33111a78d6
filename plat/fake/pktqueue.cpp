// The test doubles of the packet queue and injector.
#include "plat/fake/pktqueue_fake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace plat::fake {

namespace {

void Signal(int fd, bool ready) {
    uint64_t v = 0;
    // Drain, then raise again when something still waits.
    while (read(fd, &v, sizeof(v)) == sizeof(v)) {
    }
    if (ready) {
        v = 1;
        (void)!write(fd, &v, sizeof(v));
    }
}

}  // namespace

FakePacketQueue::FakePacketQueue() {
    m_eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FakePacketQueue::~FakePacketQueue() {
    if (m_eventFd >= 0) close(m_eventFd);
}

uint32_t FakePacketQueue::Push(const std::vector<uint8_t>& bytes, int family, uint32_t fullLen) {
    std::lock_guard<std::mutex> lock(m_lock);
    Item item;
    item.bytes = bytes;
    item.family = family;
    item.fullLen = fullLen ? fullLen : static_cast<uint32_t>(bytes.size());
    item.id = m_nextId++;
    m_items.push_back(std::move(item));
    Signal(m_eventFd, true);
    return m_items.back().id;
}

void FakePacketQueue::PushError(int err) {
    std::lock_guard<std::mutex> lock(m_lock);
    Item item;
    item.err = err;
    m_items.push_back(std::move(item));
    Signal(m_eventFd, true);
}

std::vector<PacketVerdict> FakePacketQueue::WaitVerdicts(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_verdicts.size() >= n; });
    return m_verdicts;
}

std::vector<PacketVerdict> FakePacketQueue::Verdicts() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_verdicts;
}

size_t FakePacketQueue::VerdictCalls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_verdictCalls;
}

std::vector<uint32_t> FakePacketQueue::LocalAddresses() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_locals;
}

void FakePacketQueue::SetLocalResult(int r) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_localResult = r;
}

bool FakePacketQueue::Closed() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_closed;
}

size_t FakePacketQueue::Receives() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_receives;
}

bool FakePacketQueue::WaitReceives(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_receives >= n; });
}

int FakePacketQueue::Receive(int ms, int wakeFd, std::vector<QueuedPacket>* out) {
    out->clear();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_receives;
        m_changed.notify_all();
        if (m_closed) return -EBADF;
    }
    pollfd pfds[2] = {{m_eventFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int p = poll(pfds, wakeFd >= 0 ? 2 : 1, ms);
    if (p < 0) return -errno;
    if (wakeFd >= 0 && (pfds[1].revents & POLLIN)) return -ECANCELED;
    if (p == 0) return -ETIMEDOUT;
    std::lock_guard<std::mutex> lock(m_lock);
    m_taken.clear();
    if (!m_items.empty() && m_items.front().err != 0) {
        int err = m_items.front().err;
        m_items.pop_front();
        Signal(m_eventFd, !m_items.empty());
        return err;
    }
    while (!m_items.empty() && m_items.front().err == 0 &&
           m_taken.size() < static_cast<size_t>(kPacketBatch)) {
        m_taken.push_back(std::move(m_items.front()));
        m_items.pop_front();
    }
    Signal(m_eventFd, !m_items.empty());
    for (const Item& item : m_taken) {
        QueuedPacket p;
        p.id = item.id;
        p.family = item.family;
        p.data = item.bytes.data();
        p.len = static_cast<uint32_t>(item.bytes.size());
        p.fullLen = item.fullLen;
        out->push_back(p);
    }
    return out->empty() ? -ETIMEDOUT : static_cast<int>(out->size());
}

int FakePacketQueue::SetVerdicts(const PacketVerdict* verdicts, size_t n) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_closed) return -EBADF;
    m_verdicts.insert(m_verdicts.end(), verdicts, verdicts + n);
    ++m_verdictCalls;
    m_changed.notify_all();
    return 0;
}

int FakePacketQueue::SetLocalAddress(uint32_t local, std::string* error) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_locals.push_back(local);
    m_changed.notify_all();
    if (m_localResult != 0 && error) *error = "fake rule replacement failed";
    return m_localResult;
}

void FakePacketQueue::Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_closed = true;
    m_changed.notify_all();
}

std::vector<std::vector<uint8_t>> FakePacketInjector::Sent() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sent;
}

bool FakePacketInjector::WaitSent(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_sent.size() >= n; });
}

void FakePacketInjector::SetResult(int r) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_result = r;
}

int FakePacketInjector::Send(const InjectPacket* packets, size_t n) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_result != 0) return m_result;
    for (size_t i = 0; i < n; ++i) m_sent.emplace_back(packets[i].data, packets[i].data + packets[i].len);
    m_changed.notify_all();
    return static_cast<int>(n);
}

}  // namespace plat::fake
