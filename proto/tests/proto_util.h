// Helpers shared by the protocol tests: owners for the C records and hex
// text of golden vectors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proto/proBuf.h"
#include "proto/proSession.h"

namespace prototest {

struct SessionDeleter {
    void operator()(PRO_SESSION* s) const { PRO_Free(s); }
};
using SessionPtr = std::unique_ptr<PRO_SESSION, SessionDeleter>;

struct BufDeleter {
    void operator()(BUF* b) const { BUF_Free(b); }
};
using BufPtr = std::unique_ptr<BUF, BufDeleter>;

using Bytes = std::vector<unsigned char>;

// "0aff" -> {0x0a, 0xff}.
Bytes FromHex(const std::string& hex);
std::string ToHex(const Bytes& b);

// The buffer's live bytes.
Bytes LiveBytes(const BUF* b);

}  // namespace prototest
