// JSON documents through JsonCpp; see kxJson.h for the conversion rules.
#include "kxLib/kxJson.h"

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

const Json::Value& NullValue() {
    static const Json::Value kNull;
    return kNull;
}

CKxStringW AsciiToWide(const char* s) {
    CKxStringW r;
    for (; *s; ++s) r.AppendChar(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    return r;
}

CKxStringW RealToWString(double d) {
    // "%lf" of a large value runs to hundreds of digits; size it first.
    int n = std::snprintf(nullptr, 0, "%lf", d);
    if (n <= 0) return CKxStringW();
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::snprintf(buf.data(), buf.size(), "%lf", d);
    return AsciiToWide(buf.data());
}

}  // namespace

bool CJsonDoc::Parse(const char* text) {
    m_root = Json::Value();
    m_nErrorOffset = -1;
    if (!text || !*text) return false;
    bool ok = false;
    try {
        ok = m_reader.parse(text, m_root, true);
        if (!ok) {
            std::vector<Json::Reader::StructuredError> errors = m_reader.getStructuredErrors();
            if (!errors.empty()) m_nErrorOffset = static_cast<int>(errors.front().offset_start);
        }
    } catch (const std::exception&) {
        // JsonCpp throws instead of failing for some texts (nesting deeper than
        // its stack limit); that is a text it does not accept.
        ok = false;
    }
    if (!ok) m_root = Json::Value();
    return ok;
}

const Json::Value& CJsonDoc::GetMember(const char* name) const {
    return JsonMember(m_root, name);
}

CKxStringW CJsonDoc::GetString(const char* name) const {
    return JsonValueToWString(GetMember(name));
}

const Json::Value& JsonMember(const Json::Value& obj, const char* name) {
    if (!name || !obj.isObject()) return NullValue();
    const Json::Value* v = obj.find(name, name + std::char_traits<char>::length(name));
    return v ? *v : NullValue();
}

CKxStringW JsonValueToWString(const Json::Value& v) {
    char buf[32];
    switch (v.type()) {
        case Json::intValue:
            std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(v.asLargestInt()));
            return AsciiToWide(buf);
        case Json::uintValue:
            std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(v.asLargestUInt()));
            return AsciiToWide(buf);
        case Json::realValue:
            return RealToWString(v.asDouble());
        case Json::stringValue: {
            // A string may hold NUL characters ("\u0000"); its text ends at the
            // first one, as every C-string reader of it sees it.
            std::string s = v.asString();
            return MultiByteToWString(s.c_str(), kKxCodePageUtf8);
        }
        case Json::booleanValue:
            return CKxStringW(v.asBool() ? u"true" : u"false");
        case Json::nullValue:
        case Json::arrayValue:
        case Json::objectValue:
            break;
    }
    return CKxStringW();
}

CKxStringW MultiByteToWString(const char* text, uint32_t codePage) {
    if (!text || !*text) return CKxStringW();
    // The ANSI code page of this system is UTF-8, so both code pages convert
    // alike; bytes that are not UTF-8 come out as U+FFFD instead of failing.
    (void)codePage;
    return KxUtf8ToWide(text, -1);
}
