// libFuzzer target for the text splitters and the UTF-8 helpers.
//
// Input: one byte choosing the separator's length (1 to 3), that many
// separator bytes, then the text. Checked on every input: the tokenizer's
// fields joined with the separator give the text back (less one separator at
// its very end); a command line gives out fewer arguments than it has
// characters and then ends; character runs hold only characters of their
// set; the UTF-8 conversions of valid text give valid text.
#include "kxLib/kxLog.h"
#include "kxLib/kxText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t sepLen = data[0] % 3 + 1;
    if (size < 1 + sepLen) return 0;
    std::string sep(reinterpret_cast<const char*>(data + 1), sepLen);
    std::string text(reinterpret_cast<const char*>(data + 1 + sepLen), size - 1 - sepLen);
    // The classes take C strings: cut at the first NUL.
    sep = sep.c_str();
    text = text.c_str();
    if (sep.empty()) return 0;

    std::string joined;
    CStrTokenizerA tok(text.c_str(), sep.c_str());
    for (bool first = true; !tok.IsEnd(); first = false) {
        if (!first) joined += sep;
        joined += tok.Next().c_str();
    }
    if (joined != text && joined + sep != text) abort();

    CKxStringW wide = KxUtf8ToWide(text.c_str());
    CCmdLineParser cmd(wide.c_str());
    for (int i = 0; i <= wide.GetLength(); ++i) {
        const char16_t* arg = cmd.NextArg();
        if (!*arg) break;
        if (i == wide.GetLength()) abort();  // more arguments than characters
    }

    CStrCharRun run(wide.c_str(), u"1234567890.");
    for (CKxStringW r = run.Next(); !r.IsEmpty(); r = run.Next())
        for (int i = 0; i < r.GetLength(); ++i)
            if (!(r[i] == u'.' || (r[i] >= u'0' && r[i] <= u'9'))) abort();

    CKxStringA ansi = Utf8ToAnsi(text.c_str());
    CKxStringA back = AnsiToUtf8(ansi.c_str());
    if (!IsUtf8(back.c_str(), back.GetLength()) && IsUtf8(text.c_str(), static_cast<int>(text.size())))
        abort();
    BytesToHex(text.data(), static_cast<int>(text.size()));
    KxLogFunctionName(text.c_str());
    return 0;
}
