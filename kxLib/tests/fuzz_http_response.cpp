// libFuzzer target for CKxHttpResponse.
//
// Input: one byte that seeds how the rest is cut into pieces, then the bytes
// of a response. The response is read twice, whole and in pieces, then the
// connection ends. Checked on every input: both readings agree on the result
// and the body, the header and body stay within their caps, and a success
// with a Content-Length holds exactly that many bytes.
#include "kxLib/kxHttp.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

CKxHttpResponse::Result Read(CKxHttpResponse& r, const uint8_t* p, size_t n, uint32_t seed) {
    size_t i = 0;
    while (i < n && r.GetResult() == CKxHttpResponse::kMore) {
        size_t piece = n - i;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            piece = std::min<size_t>(piece, (seed >> 16) % 9 + 1);
        }
        r.Feed(p + i, piece);
        i += piece;
    }
    if (r.GetResult() == CKxHttpResponse::kMore) r.End();
    return r.GetResult();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t seed = data[0] | 1u;
    const uint8_t* p = data + 1;
    size_t n = size - 1;

    CKxHttpResponse whole, pieces;
    CKxHttpResponse::Result a = Read(whole, p, n, 0);
    CKxHttpResponse::Result b = Read(pieces, p, n, seed);
    Check(a == b);
    Check(a != CKxHttpResponse::kMore);
    Check(strcmp(whole.GetError(), pieces.GetError()) == 0);
    Check(whole.GetBodySize() == pieces.GetBodySize());
    Check(whole.GetBodySize() == 0 || memcmp(whole.GetBody(), pieces.GetBody(), whole.GetBodySize()) == 0);
    for (const CKxHttpResponse* r : {&whole, &pieces}) {
        Check(r->GetHeader().size() <= size_t(CKxHttpResponse::MAX_HEADER_BYTES));
        Check(r->GetBodySize() <= CKxHttpResponse::MAX_BODY_BYTES);
        if (r->GetResult() == CKxHttpResponse::kDone && r->GetContentLength() >= 0)
            Check(r->GetBodySize() == r->GetContentLength());
        if (r->GetResult() == CKxHttpResponse::kDone) Check(r->IsHeaderComplete());
    }
    return 0;
}
