// JsCall round trips: the wire's encoders and decoders alone, a call and its
// answer over a local stream between two threads (the extension's side
// blocking as it does in the web process), and calls made by a page in the
// real view under a display server of its own (skipped without Xvfb).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/gui/gui_util.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/linux/gui/jscall_wire.h"
#include "tests/tools/respack_build.h"

namespace {

using namespace plat::jscall;

// Both the codec benchmark and the socket benchmark send this call, so their difference shows
// mostly what the socket and the thread switches cost.
const std::vector<Arg> kCall = {
    {kArgValue, 0, "QueryVpnStatu"}, {kArgValue, 3, "3"}, {kArgValue, 0, "node-1"}};

void BM_JsCallWireEncodeDecode(benchmark::State& state) {
    // Cleared and reused, so its memory is kept between passes. The argument list and the answer
    // are new each time, and their allocations are part of the measured cost.
    std::string frame;
    for (auto _ : state) {
        frame.clear();
        EncodeCall(kCall, &frame);
        std::vector<Arg> args;
        size_t used = 0;
        DecodeCall(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), &args, &used);
        std::string ans;
        EncodeAnswer({kAnswerString, 0, "1"}, &ans);
        Answer a;
        DecodeAnswer(reinterpret_cast<const unsigned char*>(ans.data()), ans.size(), &a, &used);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsCallWireEncodeDecode);

// Reads one frame: a 4-byte length and that many bytes after it. The prefix stays at the front of
// out because DecodeCall is given the frame from its start. False means the stream ended or a read
// failed.
bool ReadFrame(int fd, std::string* out) {
    out->assign(4, '\0');
    size_t got = 0;
    // A stream may hand over fewer bytes than asked for, so reading goes on from where it stopped.
    while (got < 4) {
        const ssize_t r = read(fd, out->data() + got, 4 - got);
        if (r <= 0) return false;
        got += size_t(r);
    }
    // The length does not count its own four bytes: a value of 10 makes a frame of 14. The resize
    // keeps the prefix already read.
    const uint32_t n = GetU32(reinterpret_cast<const unsigned char*>(out->data()));
    out->resize(4 + n);
    while (got < 4 + n) {
        const ssize_t r = read(fd, out->data() + got, 4 + n - got);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

void BM_JsCallSocketRoundTrip(benchmark::State& state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    // Plays the answering side. The descriptor is captured by value, and the loop ends when
    // ReadFrame reports the end of the stream.
    std::thread ui([fd = sv[1]] {
        std::string in;
        while (ReadFrame(fd, &in)) {
            std::vector<Arg> args;
            size_t used = 0;
            DecodeCall(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &args, &used);
            std::string out;
            EncodeAnswer({kAnswerString, 0, "1"}, &out);
            if (write(fd, out.data(), out.size()) != ssize_t(out.size())) return;
        }
    });
    std::string call, ans;
    EncodeCall(kCall, &call);
    // Only one call is under way at a time, so an iteration is a full round trip. The call was
    // encoded beforehand and the answer is not decoded here; the other thread's decoding and
    // encoding do count.
    for (auto _ : state) {
        if (write(sv[0], call.data(), call.size()) != ssize_t(call.size()) || !ReadFrame(sv[0], &ans)) {
            state.SkipWithError("socket failed");
            break;
        }
    }
    // Wakes the other thread from its blocking read with an end of stream; without it the join
    // would wait forever. The descriptors are closed only after the join, so the thread cannot
    // read from a number already reused.
    shutdown(sv[0], SHUT_RDWR);
    ui.join();
    close(sv[0]);
    close(sv[1]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsCallSocketRoundTrip);

// The page makes 2000 calls in a loop and reports how long they took.
void BM_JsCallFromPage(benchmark::State& state) {
    if (!velmio_gui::HaveProgram("Xvfb")) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    // Used both in the page's loop and in the rate worked out from it, so the two cannot drift
    // apart.
    constexpr int kCalls = 2000;
    double callsPerSecond = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Destroyed in reverse order: the view goes before the display it draws on, and the
        // directory goes last.
        KxTestDir dir;
        velmio_gui::Display display;
        velmio_gui::ViewProcess view(dir.path());
        view.UsePage({{"index.html",
                       "<!doctype html><body><script>var t=performance.now();"
                       "for(var i=0;i<" +
                           std::to_string(kCalls) +
                           ";i++)JsCall('int',i);"
                           "JsCall('report','took '+(performance.now()-t));</script></body>"}});
        view.Start(display.Name(), int(getpid()));
        // Waits for the page's final JsCall, which comes after its loop, so the time in this line
        // covers all the calls.
        const std::string line = view.WaitLine("report took");
        state.ResumeTiming();
        double ms = 0;
        // The number must parse and be above zero, as the rate below divides by it.
        if (std::sscanf(line.c_str(), "report took %lf", &ms) != 1 || ms <= 0) {
            state.SkipWithError("the page did not report");
            break;
        }
        // If the page reports 400 ms, this is 5000 calls per second and the counter below shows
        // 200 microseconds per call.
        callsPerSecond = kCalls * 1000.0 / ms;
        // With UseManualTime this is the time reported, so starting the display and loading the
        // page do not count.
        state.SetIterationTime(ms / 1000.0);
    }
    // The counters hold the last iteration that reported, not an average over all of them.
    state.counters["calls_per_s"] = callsPerSecond;
    state.counters["us_per_call"] = callsPerSecond > 0 ? 1e6 / callsPerSecond : 0;
}
// The count is fixed at three because each iteration starts a display and a view of its own.
BENCHMARK(BM_JsCallFromPage)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
