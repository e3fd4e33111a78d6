// Small conversions shared by the service tests.
#pragma once

#include <string>

#include "kxLib/kxString.h"
#include "kxLib/kxText.h"

namespace svctest {

inline CKxStringW W(const std::string& s) {
    return CKxStringW(s.c_str());
}

// All the bytes of a narrow string, NULs included.
inline std::string S(const CKxStringA& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.GetLength()));
}

inline std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Upper-case hex of the bytes.
inline std::string Hex(const std::string& b) {
    return S(BytesToHex(b.data(), static_cast<int>(b.size())));
}

}  // namespace svctest
