// One POST with a 1 MiB reply over loopback from the test web server, plain
// and TLS, with a Content-Length and chunked (16 KiB chunks): connect,
// handshake, request and the whole read.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "kxLib/kxHttp.h"
#include "tests/peer/testCa.h"
#include "tests/peer/webPeer.h"

namespace {

void BM_HttpPost(benchmark::State& state) {
    bool bTls = state.range(0) != 0;
    bool bChunked = state.range(1) != 0;
    std::string body(1 << 20, 'b');
    static std::string caFile;
    if (bTls && caFile.empty()) {
        caFile = peer::WriteTestFile("/tmp/", "velmio_http_bench_ca_" + std::to_string(getpid()) + ".pem",
                                     peer::GetTestPki().caPem);
    }
    SetHttpsCaFile(caFile.c_str());
    peer::WebServer server(bTls ? &peer::GetTestPki().localhost : nullptr);
    peer::WebBehaviour b;
    std::vector<size_t> pieces(64, 16384);
    b.reply = bChunked ? peer::ReplyChunked(body, pieces) : peer::ReplyWithLength(body);
    server.SetBehaviour(b);
    if (!server.Start()) {
        state.SkipWithError("server did not start");
        return;
    }
    CKxStringW url(CKxStringA((std::string(bTls ? "https" : "http") +
                               "://localhost:" + std::to_string(server.GetPort()) + "/bench")
                                  .c_str())
                       .c_str());
    for (auto _ : state) {
        CKxMemBuffer response;
        CKxStringW error;
        bool ok = bTls ? HttpsPost(url, u"a=1", response, error, CKxStringA(), 5000, 5000, 5000)
                       : HttpPost(url, u"a=1", response, error, 5000, 5000, 5000);
        if (!ok || response.GetSize() != (1 << 20)) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
    if (bTls) unlink(caFile.c_str());
    caFile.clear();
}
BENCHMARK(BM_HttpPost)
    ->ArgNames({"tls", "chunked"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
