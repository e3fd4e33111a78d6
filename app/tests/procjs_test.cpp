// The page's JsCall names over the test double of the window and a recording
// sender: payloads and results of every name, window calls, the tip, the
// autostart entry, server requests, and the answers and events that become
// page callbacks (also cut short at every length).
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/HideWnd.h"
#include "app/ProcJs.h"
#include "app/SysInfo.h"
#include "app/WkeWebView.h"
#include "kxLib/kxSystem.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/clock.h"
#include "plat/fake/webview_fake.h"
#include "service/ProcConfig.h"
#include "tests/tools/respack_build.h"

namespace {

using plat::JsAnswer;
using plat::JsArg;
namespace jc = plat::jscall;

JsArg T(const std::string& s) {
    JsArg a;
    a.kind = jc::kArgValue;
    a.s = s;
    a.i = std::atoi(s.c_str());
    return a;
}

JsArg N(int32_t i) {
    JsArg a;
    a.kind = jc::kArgValue;
    a.i = i;
    a.s = std::to_string(i);
    return a;
}

JsArg Missing() {
    return JsArg{};
}

std::vector<JsArg> Call(const std::string& name, std::vector<JsArg> rest = {}) {
    std::vector<JsArg> v{T(name)};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

std::string Describe(const JsAnswer& a) {
    if (a.type == jc::kAnswerString) return "s:" + a.s;
    if (a.type == jc::kAnswerInteger) return "i:" + std::to_string(a.i);
    return "undefined";
}

// Byte-buffer strings and words, as the node connection writes them.
std::string S(const std::string& s) {
    std::string out;
    if (s.size() < 0xFFFF) {
        out += char(s.size() & 0xFF);
        out += char(s.size() >> 8);
    } else {
        out += "\xff\xff";
        for (int k = 0; k < 4; ++k) out += char((s.size() >> (8 * k)) & 0xFF);
    }
    return out + s;
}

std::string U32(uint32_t v) {
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) s[k] = char(v >> (8 * k));
    return s;
}

struct Sent {
    int32_t nCmd;
    std::string data;
    bool operator==(const Sent& o) const { return nCmd == o.nCmd && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
    os << s.nCmd << " [";
    for (unsigned char c : s.data) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", c);
        os << b;
    }
    return os << "]";
}

class ProcJsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_dir / "exe");
        std::filesystem::create_directories(m_dir / "home/config");
        std::filesystem::create_directories(m_dir / "data");
        WriteText(m_dir / "exe/velmio.res", SealResPack(BuildResPackPlain({{"index.html", "<p>page</p>"}})));
        plat::fake::SetScreenSize(1280, 800);
        CProcJs::ClearCallbacks();
        Install(nullptr);
        SetShellOpenLauncher([this](const std::vector<std::string>& argv) {
            m_vtOpened.push_back(argv);
            return true;
        });
    }
    void TearDown() override {
        SetShellOpenLauncher(nullptr);
        CProcJs::SetEnv({});
        CProcJs::ClearCallbacks();
    }

    // The process's ways out, recording; pView for the window's calls.
    void Install(CWkeWebView* pView) {
        CProcJs::Env env;
        env.sendToMain = [this](int32_t nCmd, const void* p, int32_t n) {
            m_vtSent.push_back({nCmd, std::string(static_cast<const char*>(p), p ? size_t(n) : 0)});
            return 1;
        };
        env.runJs = [this](const std::string& s) { m_vtScripts.push_back(s); };
        env.pView = pView;
        env.startWebView = [this](const CKxStringW& extra) {
            m_vtStarted.push_back(KxWideToUtf8(extra.c_str()).c_str());
            return 1;
        };
        env.nowMs = [this] { return m_llNow; };
        env.strExeDir = CKxStringW(m_strExeDir.empty() ? (m_dir / "exe/").c_str() : m_strExeDir.c_str());
        m_pConfig = std::make_unique<CProcConfig>(CKxStringW((m_dir / "home/").c_str()),
                                                  CKxStringW((m_dir / "home/config/").c_str()),
                                                  CKxStringW((m_dir / "data/").c_str()));
        m_pConfig->SetSendToMain([this](int nCmd, const void* p, int n) {
            m_vtSent.push_back({nCmd, std::string(static_cast<const char*>(p), size_t(n))});
            return true;
        });
        env.pConfig = m_pConfig.get();
        CProcJs::SetEnv(std::move(env));
    }

    // A view over the test double, its ways to the main process recorded.
    std::unique_ptr<CWkeWebView> MakeView() {
        CWkeWebView::Setup s;
        s.strExeDir = CKxStringW((m_dir / "exe/").c_str());
        s.strProductDir = CKxStringW((m_dir / "home/").c_str());
        s.strHost = "uihost.localhost";
        // The view's watcher thread sends 107 as it starts; the page's
        // calls send from the test's thread.
        s.sendToMain = [this](int n) {
            std::lock_guard<std::mutex> lock(m_viewMu);
            m_vtViewSent.push_back(n);
            return false;
        };
        s.getMainPid = [] { return -1; };
        s.nowMs = [this] { return m_llNow; };
        auto v = std::make_unique<CWkeWebView>(std::move(s));
        EXPECT_EQ(v->CreateView(), 1);
        plat::fake::LastWebView()->TakeCalls();
        // The watcher's 107 comes first, so that it is not taken for a page's.
        const int64_t llDeadline = plat::MonotonicMs() + 5000;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_viewMu);
                if (!m_vtViewSent.empty() || plat::MonotonicMs() > llDeadline) {
                    EXPECT_EQ(m_vtViewSent, (std::vector<int>{107}));
                    m_vtViewSent.clear();
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Install(v.get());
        return v;
    }

    std::vector<Sent> TakeSent() { return std::exchange(m_vtSent, {}); }
    std::vector<std::string> TakeScripts() { return std::exchange(m_vtScripts, {}); }

    KxTestDir m_dir;
    std::string m_strExeDir;
    std::unique_ptr<CProcConfig> m_pConfig;
    std::vector<Sent> m_vtSent;
    std::vector<std::string> m_vtScripts, m_vtStarted;
    std::vector<std::vector<std::string>> m_vtOpened;
    std::mutex m_viewMu;
    std::vector<int> m_vtViewSent;  // under m_viewMu
    int64_t m_llNow = 1000000;
};

// ---- the names

TEST_F(ProcJsTest, EveryNameSendsItsPayloadAndAnswers) {
    char host[260] = {};
    ASSERT_EQ(gethostname(host, 259), 0);
    const std::string kNul(1, '\0');
    struct Row {
        std::vector<JsArg> args;
        std::string answer;
        std::vector<Sent> sent;
    };
    const Row kRows[] = {
        {{}, "undefined", {}},
        {Call("Unknown"), "undefined", {}},
        // Names are compared byte for byte, as the page spells them.
        {Call("startvpn", {T("x")}), "undefined", {}},
        {Call("StartVPN", {T("x")}), "undefined", {}},
        {Call("QueryVpnStatus"), "undefined", {}},
        {Call("UpdateShaFile", {T("x")}), "undefined", {}},
        {Call("StartVpn "), "undefined", {}},
        {Call("GetHardDiskInfo"), std::string("s:") + host, {}},
        {Call("isTestVersion"), "s:0", {}},
        {Call("getOperation"),
         "s:" + std::string(KxWideToUtf8(GetSysInfo().GetOperation().c_str()).c_str()),
         {}},
        {Call("isSetupVersion"), "s:1", {}},
        {Call("isWin10"), "s:1", {}},
        {Call("GetExeVersion"), "s:23.07.27.51", {}},
        {Call("setTaskText", {T("a"), T("b")}), "undefined", {{117, "a:b" + kNul}}},
        {Call("setTaskText"), "undefined", {{117, ":" + kNul}}},
        {Call("StartVpn", {T("{\"a\":1}")}), "undefined", {{105, "{\"a\":1}" + kNul}}},
        {Call("StartVpn", {T("")}), "undefined", {{105, kNul}}},
        {Call("StartVpn"), "undefined", {{105, kNul}}},
        {Call("StartVpn", {Missing()}), "undefined", {{105, kNul}}},
        {Call("downLoadNodeFromHttp"), "undefined", {{116, ""}}},
        {Call("DisConnectVpn"), "undefined", {{106, ""}}},
        {Call("QueryVpnStatu"), "undefined", {{104, ""}}},
        {Call("UseTunToSocks"), "undefined", {}},
        {Call("LoginOut"), "undefined", {}},
        {Call("WriteDebugInfo", {T("x")}), "undefined", {}},
        {Call("SetAppConfig", {T("")}), "undefined", {}},
        {Call("SetAppConfig"), "undefined", {}},
        {Call("SetAppConfig", {T("cfg")}), "undefined", {{111, "cfg" + kNul}}},
        {Call("downLoadShaFile", {T("")}), "undefined", {}},
        {Call("downLoadShaFile", {T("f")}), "undefined", {{112, "f" + kNul}}},
        {Call("UpdataShaFile", {T("")}), "undefined", {}},
        {Call("UpdataShaFile", {T("u")}), "undefined", {{114, "u" + kNul}}},
        {Call("setUserid", {N(7)}), "undefined", {{118, std::string("\x07\0\0\0", 4)}}},
        {Call("setUserid", {N(-2)}), "undefined", {{118, "\xfe\xff\xff\xff"}}},
        {Call("setUserid"), "undefined", {{118, std::string(4, '\0')}}},
        {Call("checkNodeDelay", {T("")}), "undefined", {}},
        {Call("checkNodeDelay", {T("[1]")}), "undefined", {{108, "[1]" + kNul}}},
        {Call("setNodeDb", {T("")}), "undefined", {}},
        {Call("setNodeDb", {T("db")}), "undefined", {{109, "db" + kNul}}},
        {Call("finishNode", {T("")}), "undefined", {}},
        {Call("finishNode", {T("n")}), "undefined", {{110, "n" + kNul}}},
        {Call("SendDataToServer", {T("nope")}), "s:Json Err", {}},
        {Call("CancelSendDataToServer", {T("a")}), "i:0", {{101, S("a")}}},
        // Without a view the window's calls do nothing and measure nothing.
        {Call("getClientWidth"), "i:0", {}},
        {Call("messageBox", {T("q")}), "s:0", {}},
        {Call("moveTo", {N(1), N(2)}), "undefined", {}},
        {Call("getScreenWidth"), "i:1280", {}},
        {Call("getScreenHeight"), "i:800", {}},
    };
    // The machine text, up to its memory figures, which move.
    const std::string infos = KxWideToUtf8(GetSysInfo().GetInfos().c_str()).c_str();
    const JsAnswer sys = CProcJs::OnJs(Call("getSystemInfo"));
    EXPECT_EQ(sys.type, jc::kAnswerString);
    EXPECT_EQ(sys.s.substr(0, sys.s.find('(')), infos.substr(0, infos.find('(')));
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.args.empty() ? "(no arguments)" : row.args[0].s);
        EXPECT_EQ(Describe(CProcJs::OnJs(row.args)), row.answer);
        EXPECT_EQ(TakeSent(), row.sent);
    }
}

TEST_F(ProcJsTest, WindowCallsReachTheView) {
    auto view = MakeView();
    plat::fake::FakeWebView* f = plat::fake::LastWebView();
    f->rect = {30, 40, 770, 524};

    EXPECT_EQ(Describe(CProcJs::OnJs(Call("getClientWidth"))), "i:770");
    EXPECT_EQ(Describe(CProcJs::OnJs(Call("getClientHeight"))), "i:524");
    CProcJs::OnJs(Call("setWindowText", {T("Velmio \xe4\xb8\xad \xff")}));
    CProcJs::OnJs(Call("moveTo", {N(-5), N(12)}));
    EXPECT_EQ(f->TakeCalls(),
              (std::vector<std::string>{"Title Velmio \xe4\xb8\xad \xef\xbf\xbd", "Move -5 12"}));
    EXPECT_EQ(f->rect.w, 770);  // moveTo keeps the size

    struct Zoom {
        double z;
        std::vector<std::string> calls;
    };
    const Zoom kZooms[] = {
        {1.0, {"Resize 101 51", "Move 0 0"}},
        {1.5, {"Resize 151 76", "Move 0 0"}},
        {0.0, {"Resize 0 0", "Move 0 0"}},
    };
    for (const Zoom& z : kZooms) {
        SCOPED_TRACE(z.z);
        f->dZoom = z.z;
        CProcJs::OnJs(Call("moveTo2", {N(0), N(0), N(100), N(50)}));
        EXPECT_EQ(f->TakeCalls(), z.calls);
    }

    CProcJs::OnJs(Call("HideWindow"));
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"Hide"}));
    {
        std::lock_guard<std::mutex> lock(m_viewMu);
        EXPECT_EQ(m_vtViewSent, (std::vector<int>{103}));
    }
    CProcJs::OnJs(Call("MiniSize"));
    EXPECT_EQ(f->TakeCalls(), (std::vector<std::string>{"Iconify"}));
    EXPECT_TRUE(TakeSent().empty());

    CProcJs::OnJs(Call("CloseWindow"));
    EXPECT_TRUE(plat::fake::GuiQuitCalled());
}

TEST_F(ProcJsTest, MessageBoxIsOneOnlyForYes) {
    auto view = MakeView();
    plat::fake::FakeWebView* f = plat::fake::LastWebView();
    f->yesNo = {true, false};
    EXPECT_EQ(Describe(CProcJs::OnJs(Call("messageBox", {T("Quit?")}))), "s:1");
    EXPECT_EQ(Describe(CProcJs::OnJs(Call("messageBox", {T("Quit?")}))), "s:0");
    // Closed any other way (the double answers false once it has no answers).
    EXPECT_EQ(Describe(CProcJs::OnJs(Call("messageBox", {T("bad \xc3")}))), "s:0");
    EXPECT_EQ(f->TakeCalls(),
              (std::vector<std::string>{"YesNo Quit?", "YesNo Quit?", "YesNo bad \xef\xbf\xbd"}));
}

TEST_F(ProcJsTest, OpenTipWarnsUnderTenBytesAndElseStartsATipView) {
    auto view = MakeView();
    plat::fake::FakeWebView* f = plat::fake::LastWebView();
    CProcJs::OnJs(Call("openTip", {T("123456789")}));
    EXPECT_EQ(f->TakeCalls(),
              (std::vector<std::string>{"Warning [ERROR] Error to openTip length error.123456789"}));
    EXPECT_TRUE(m_vtStarted.empty());
    CProcJs::OnJs(Call("openTip", {T("0123456789")}));
    CProcJs::OnJs(Call("openTip", {T("?tip=\xe4\xb8\xad&x=1")}));
    EXPECT_TRUE(f->TakeCalls().empty());
    EXPECT_EQ(m_vtStarted, (std::vector<std::string>{"MDEyMzQ1Njc4OQ==", "P3RpcD3kuK0meD0x"}));
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(ProcJsTest, OpenSystemUrlOpensWebAddressesOnly) {
    CProcJs::OnJs(Call("openSystemUrl", {T("https://example.test/a?b=1")}));
    CProcJs::OnJs(Call("openSystemUrl", {T("http://127.0.0.1:8/")}));
    for (const char* refused : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "",
                                "https://a.test/ --x", "ftp://a.test/"})
        CProcJs::OnJs(Call("openSystemUrl", {T(refused)}));
    ASSERT_EQ(m_vtOpened.size(), 2u);
    EXPECT_EQ(m_vtOpened[0], (std::vector<std::string>{"xdg-open", "https://example.test/a?b=1"}));
    EXPECT_EQ(m_vtOpened[1].back(), "http://127.0.0.1:8/");
}

TEST_F(ProcJsTest, IsReloadAfterFiveSecondsEitherWay) {
    const int64_t saved = g_llStartTimeValue;
    g_llStartTimeValue = 1000000;
    const std::pair<int64_t, const char*> kRows[] = {
        {1000000, "s:0"}, {1005000, "s:0"}, {1005001, "s:1"}, {995000, "s:0"}, {994999, "s:1"},
    };
    for (const auto& [now, answer] : kRows) {
        m_llNow = now;
        EXPECT_EQ(Describe(CProcJs::OnJs(Call("isReload"))), answer) << now;
    }
    g_llStartTimeValue = saved;
}

TEST_F(ProcJsTest, UserConfigIsSavedAndReadBack) {
    CProcJs::OnJs(Call("SaveUserConfig", {T("all_nodes"), T("[{\"id\":1}]")}));
    EXPECT_EQ(Describe(CProcJs::OnJs(Call("ReadUserConfig", {T("all_nodes"), T("")}))), "s:[{\"id\":1}]");
    EXPECT_EQ(Describe(CProcJs::OnJs(Call("ReadUserConfig", {T("unknown_kind"), T("dflt")}))), "s:dflt");
    CProcJs::OnJs(Call("SaveUserConfig", {T("langs"), T("cn")}));
    EXPECT_EQ(TakeSent(), (std::vector<Sent>{{115, std::string("cn\0", 3)}}));
    // A new reader (a restarted view) finds the stored value.
    Install(nullptr);
    EXPECT_EQ(Describe(CProcJs::OnJs(Call("ReadUserConfig", {T("all_nodes"), T("")}))), "s:[{\"id\":1}]");
}

// ---- autostart

// The program an Exec line starts, unquoted by the desktop-entry rules: the
// value's escapes, then "%%", then the quoting of the argument.
std::string ExecProgram(const std::string& value) {
    std::string s;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char e = value[++i];
            s += e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
            s += value[i];
        }
    }
    std::string t;
    for (size_t i = 0; i < s.size(); ++i) {
        t += s[i];
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
    }
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return "<not quoted>";
    std::string out;
    for (size_t i = 1; i + 1 < t.size(); ++i) {
        if (t[i] == '\\' && i + 2 < t.size() && std::strchr("\"`$\\", t[i + 1]))
            out += t[++i];
        else if (std::strchr("\"`$\\", t[i]))
            return "<unescaped " + std::string(1, t[i]) + ">";
        else
            out += t[i];
    }
    return out;
}

std::string ExecValue(const std::string& entry) {
    const size_t at = entry.find("\nExec=");
    if (at == std::string::npos) return "<no Exec>";
    const size_t from = at + 6;
    return entry.substr(from, entry.find('\n', from) - from);
}

class AutostartTest : public ProcJsTest {
protected:
    void SetUp() override {
        ProcJsTest::SetUp();
        for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
            const char* v = getenv(name);
            m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, v] : m_saved)
            v ? setenv(name.c_str(), v->c_str(), 1) : unsetenv(name.c_str());
        ProcJsTest::TearDown();
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(AutostartTest, EntryStartsTheExecutableWhateverItsFolderHolds) {
    setenv("XDG_CONFIG_HOME", (m_dir / "my config").c_str(), 1);
    const std::string entryPath = m_dir / "my config/autostart/velmio.desktop";
    const std::string kFolders[] = {
        m_dir / "exe/",
        m_dir / "a b \"q\" `c` $HOME 100% %u \\x/",
    };
    for (const std::string& folder : kFolders) {
        SCOPED_TRACE(folder);
        m_strExeDir = folder;
        Install(nullptr);
        EXPECT_EQ(Describe(CProcJs::OnJs(Call("SetAutoStart"))), "undefined");
        const std::string entry = ReadText(entryPath);
        EXPECT_EQ(entry.substr(0, entry.find("\nExec=")), "[Desktop Entry]\nType=Application\nName=velmio");
        EXPECT_NE(entry.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
        EXPECT_EQ(ExecProgram(ExecValue(entry)), folder + "velmio");
        // No temporary is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir / "my config/autostart"), {}), 1);
    }
    EXPECT_EQ(ExecValue(ReadText(entryPath)), "\"" + m_dir.path() +
                                                  "a b \\\\\"q\\\\\" \\\\`c\\\\` \\\\$HOME 100%% %%u "
                                                  "\\\\\\\\x/velmio\"");
    EXPECT_TRUE(TakeSent().empty());

    CProcJs::OnJs(Call("DelAutoStart"));
    EXPECT_FALSE(std::filesystem::exists(entryPath));
    EXPECT_EQ(DelAutoStart(), 0);  // nothing left to delete
}

TEST_F(AutostartTest, WithoutAnAbsoluteConfigFolderTheHomeFolderIsUsed) {
    setenv("HOME", m_dir.path().c_str(), 1);
    for (const char* xdg : {"", "relative/cfg"}) {
        setenv("XDG_CONFIG_HOME", xdg, 1);
        EXPECT_EQ(std::string(AutostartFilePath().c_str()), m_dir / ".config/autostart/velmio.desktop");
    }
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SetAutoStart(CKxStringA("/opt/velmio/velmio")), 1);
    EXPECT_EQ(ExecValue(ReadText(m_dir / ".config/autostart/velmio.desktop")), "\"/opt/velmio/velmio\"");
    EXPECT_EQ(DelAutoStart(), 1);
}

// ---- requests

TEST_F(ProcJsTest, RequestPayloadHasTheNameTwiceThenPairsByName) {
    const JsAnswer a = CProcJs::OnJs(
        Call("SendDataToServer", {T("{\"apiName\":\"a\",\"callbackFn\":\"cb\",\"x\":\"1\",\"b\":true}")}));
    EXPECT_EQ(Describe(a), "i:0");
    EXPECT_EQ(TakeSent(), (std::vector<Sent>{{100, S("a") + S("a") + S("b") + S("1") + S("x") + S("1")}}));
    EXPECT_EQ(CProcJs::Callbacks(), (std::map<std::string, std::string>{{"a", "cb"}}));

    // Comments are allowed; missing names are sent empty and kept in the table.
    CProcJs::OnJs(Call("SendDataToServer", {T("// c\n{\"z\": /* v */ 1}")}));
    EXPECT_EQ(TakeSent(), (std::vector<Sent>{{100, S("") + S("") + S("z") + S("1")}}));
    EXPECT_EQ(CProcJs::Callbacks().at(""), "");
}

TEST_F(ProcJsTest, RequestThatIsNotAnObjectWithMembersIsJsonErr) {
    CProcJs::OnJs(Call("SendDataToServer", {T("{\"apiName\":\"keep\",\"callbackFn\":\"k\"}")}));
    TakeSent();
    for (const char* text :
         {"not json", "", "{", "{}", "[1]", "[{\"apiName\":\"a\"}]", "5", "\"s\"", "null"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Describe(CProcJs::OnJs(Call("SendDataToServer", {T(text)}))), "s:Json Err");
        EXPECT_TRUE(TakeSent().empty());
        EXPECT_EQ(CProcJs::Callbacks(), (std::map<std::string, std::string>{{"keep", "k"}}));
    }
    EXPECT_EQ(Describe(CProcJs::OnJs(Call("SendDataToServer"))), "s:Json Err");
}

TEST_F(ProcJsTest, MemberTexts) {
    struct Row {
        const char* json;
        std::string text;
    };
    const Row kRows[] = {
        {"2.5", "2.500000"},
        {"0.1", "0.100000"},
        {"-3.25e2", "-325.000000"},
        {"[1,2]", ""},
        {"{\"o\":1}", ""},
        {"null", ""},
        {"true", "1"},
        {"false", "0"},
        {"-5", "-5"},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"4294967295", "4294967295"},
        // Beyond 32 bits a number is a real to the request's reader.
        {"1099511627776", "1099511627776.000000"},
        {"-1099511627776", "-1099511627776.000000"},
        {"18446744073709551615", "18446744073709551616.000000"},
        {"\"s \\u00e9\"", "s \xc3\xa9"},
        // Text that fails the UTF-8 test is read as the narrow code page.
        {"\"a\xff"
         "b\"",
         "a\xef\xbf\xbd"
         "b"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.json);
        std::string payload, api, cb, log;
        ASSERT_TRUE(BuildServerRequest(std::string("{\"apiName\":\"t\",\"v\":") + row.json + "}", &payload,
                                       &api, &cb, &log));
        EXPECT_EQ(payload, S("t") + S("t") + S("v") + S(row.text));
    }
}

TEST_F(ProcJsTest, RequestLogListsNamesAndLengthsNotValues) {
    std::string payload, api, cb, log;
    ASSERT_TRUE(BuildServerRequest("{\"apiName\":\"login\",\"callbackFn\":\"f\",\"password\":\"hunter22\"}",
                                   &payload, &api, &cb, &log));
    EXPECT_EQ(log, "apiName(5)\tcallbackFn(1)\tpassword(8)\t");
    EXPECT_EQ(log.find("hunter22"), std::string::npos);
}

TEST_F(ProcJsTest, LongValueTakesTheLongStringForm) {
    const std::string big(70000, 'v');
    CProcJs::OnJs(Call("SendDataToServer", {T("{\"apiName\":\"a\",\"k\":\"" + big + "\"}")}));
    const std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string expect = S("a") + S("a") + S("k") + std::string("\xff\xff\x70\x11\x01\x00", 6) + big;
    EXPECT_EQ(sent[0].data.size(), expect.size());
    EXPECT_EQ(sent[0].data, expect);
}

TEST_F(ProcJsTest, LaterRequestReplacesTheCallbackAndCancelRemovesIt) {
    const std::string answer = S("a") + S("json") + S("{\"n\":1}");
    CProcJs::OnJs(Call("SendDataToServer", {T("{\"apiName\":\"a\",\"callbackFn\":\"first\"}")}));
    CProcJs::OnJs(Call("SendDataToServer", {T("{\"apiName\":\"a\",\"callbackFn\":\"second\"}")}));
    CProcJs::OnDbAnswer(answer.data(), int(answer.size()));
    CProcJs::OnDbAnswer(answer.data(), int(answer.size()));  // answers leave the entry
    EXPECT_EQ(TakeScripts(), (std::vector<std::string>{"second({\"n\":1});", "second({\"n\":1});"}));
    TakeSent();

    EXPECT_EQ(Describe(CProcJs::OnJs(Call("CancelSendDataToServer", {T("a")}))), "i:0");
    EXPECT_EQ(TakeSent(), (std::vector<Sent>{{101, S("a")}}));
    CProcJs::OnDbAnswer(answer.data(), int(answer.size()));
    EXPECT_TRUE(TakeScripts().empty());
}

// ---- answers and events

class AnswerTest : public ProcJsTest {
protected:
    void SetUp() override {
        ProcJsTest::SetUp();
        CProcJs::OnJs(Call("SendDataToServer", {T("{\"apiName\":\"api\",\"callbackFn\":\"window.cb\"}")}));
        TakeSent();
    }
    std::vector<std::string> Run119(const std::string& p) {
        CProcJs::OnDbAnswer(p.data(), int(p.size()));
        return TakeScripts();
    }
    std::vector<std::string> Run120(const std::string& p) {
        CProcJs::OnRecvFromServerBuf(p.data(), int(p.size()));
        return TakeScripts();
    }
};

using Scripts = std::vector<std::string>;

TEST_F(AnswerTest, DbAnswerRunsTheCallbackWithItsJson) {
    EXPECT_EQ(Run119(S("api") + S("json") + S("{\"a\":[1,\"\xe4\xb8\xad\"]}")),
              Scripts{"window.cb({\"a\":[1,\"\\u4e2d\"]});"});
    EXPECT_EQ(Run119(S("api") + S("x") + S("1") + S("json") + S("1") + S("json") + S("2")),
              Scripts{"window.cb(2);"});
    // A cut pair ends the pairs; those before it count.
    EXPECT_EQ(Run119(S("api") + S("json") + S("3") + S("json") + "\x05"), Scripts{"window.cb(3);"});
    EXPECT_EQ(Run119(S("api") + S("json") + S("3") + S("k")), Scripts{"window.cb(3);"});
    EXPECT_TRUE(Run119(S("api") + S("other") + S("1")).empty());
    EXPECT_TRUE(Run119(S("nobody") + S("json") + S("1")).empty());
    EXPECT_TRUE(Run119(S("api")).empty());
    // Text that would run as code in the page is dropped.
    for (const char* hostile : {"1);x();(", "{\"a\":1});x({", "1//", "[1]\n;x()"})
        EXPECT_TRUE(Run119(S("api") + S("json") + S(hostile)).empty()) << hostile;
}

TEST_F(AnswerTest, StreamAnswerUnpacksExactlyTheAnnouncedSize) {
    std::string list = "1";
    for (int k = 0; k < 1500; ++k) list += ",1";
    const std::string text = "{\"list\":[" + list + "]}";
    std::string packed(size_t(LZ4_compressBound(int(text.size()))), '\0');
    packed.resize(
        size_t(LZ4_compress_default(text.data(), packed.data(), int(text.size()), int(packed.size()))));
    auto record = [&](const std::string& n, const std::string& body, uint32_t c) {
        return S("api") + U32(1) + S("lz4") + S(n) + U32(c) + body;
    };
    const uint32_t c = uint32_t(packed.size());
    const std::string N = std::to_string(text.size());
    EXPECT_EQ(Run120(record(N, packed, c)), Scripts{"window.cb(" + text + ");"});
    EXPECT_EQ(Run120(record(N, packed + "trailing", c)), Scripts{"window.cb(" + text + ");"});
    EXPECT_EQ(Run120(record(" +" + N, packed, c)),
              Scripts{"window.cb(" + text + ");"});  // read as C reads it
    const std::string kDropped[] = {
        std::to_string(text.size() + 1),  // larger than the data
        std::to_string(text.size() - 1),  // smaller
        std::to_string(255ull * c + 1),   // beyond what c bytes can give
        "999999999999999999999",          // beyond any integer
        "268435457",                      // beyond 256 MiB
        "-1",
        "",
        "x",
    };
    for (const std::string& n : kDropped) EXPECT_TRUE(Run120(record(n, packed, c)).empty()) << n;
    // c beyond the payload, and n beyond what the payload can hold.
    EXPECT_TRUE(Run120(record(N, packed, c + 1)).empty());
    EXPECT_TRUE(Run120(S("api") + U32(1000) + S("lz4") + S(N) + U32(c) + packed).empty());
    // Unpacked text that is not one JSON value.
    std::string bad = "1);x();(";
    std::string pbad(64, '\0');
    pbad.resize(size_t(LZ4_compress_default(bad.data(), pbad.data(), int(bad.size()), 64)));
    EXPECT_TRUE(Run120(record(std::to_string(bad.size()), pbad, uint32_t(pbad.size()))).empty());
}

TEST_F(AnswerTest, StreamAnswerWithoutLz4TakesTheJsonPair) {
    EXPECT_EQ(Run120(S("api") + U32(2) + S("k") + S("v") + S("json") + S("[true]") + U32(0)),
              Scripts{"window.cb([true]);"});
    EXPECT_TRUE(Run120(S("api") + U32(1) + S("k") + S("v") + U32(0)).empty());
    EXPECT_TRUE(Run120(S("api") + U32(1) + S("json") + S("[true]")).empty());  // no size word
    EXPECT_TRUE(Run120(S("nobody") + U32(1) + S("json") + S("1") + U32(0)).empty());
}

std::string NodeRecord(uint32_t tag, int32_t id, int32_t value) {
    return U32(tag) + U32(uint32_t(id)) + U32(uint32_t(value)) + U32(0);
}

TEST_F(AnswerTest, EventsBecomeTheirFixedScripts) {
    struct Row {
        int nCmd;
        std::string payload;
        Scripts scripts;
    };
    const std::string kNul(1, '\0');
    const Row kRows[] = {
        {125, "", {"window.OnConnectDisconnect()"}},
        {135, "", {"window.OnTunOpenError()"}},
        {137, "ignored", {"window.OnNetworkChang()"}},
        {127, "connect:" + kNul, {"window.linkSuccess();"}},
        {127, "disconnect:" + kNul, {"window.linkFailure();"}},
        {127, "connect:", {"window.linkSuccess();"}},  // no NUL: the payload's end ends the text
        {127, "connect:" + kNul + "junk", {"window.linkSuccess();"}},
        {127, "connect:more" + kNul, {}},
        {127, "connect" + kNul, {}},
        {127, "conn", {}},
        {127, "", {}},
        {128, NodeRecord(0x87654321u, 5, 30), {" if (window.node_delay) { window.node_delay(\"5,30\") }"}},
        {128, NodeRecord(0x87654321u, -1, -2), {" if (window.node_delay) { window.node_delay(\"-1,-2\") }"}},
        {128, NodeRecord(0x12345678u, 5, 30), {}},
        {128, NodeRecord(0x87654321u, 5, 30).substr(0, 15), {}},
        {130, NodeRecord(0x87654321u, 9, 2), {"if(window.node_db_status){ window.node_db_status(2) }"}},
        {130, NodeRecord(0, 9, 2), {}},
        {129, "\"done\"" + kNul, {"window.ShaFileStatus(\"done\")"}},
        {129, "{\"f\":\"a\",\"s\":1}", {"window.ShaFileStatus({\"f\":\"a\",\"s\":1})"}},
        {131,
         "{\"down\":\"1 KB/s\"}" + kNul,
         {"if(window.showDownUp){ window.showDownUp({\"down\":\"1 KB/s\"}) }"}},
        {134, "[1,2]" + kNul, {"window.OnHttpDown([1,2])"}},
        {136, "{\"id\":\"\xe2\x80\xa8\"}" + kNul, {"window.OnCurrentConnectNode({\"id\":\"\\u2028\"})"}},
        {129, "1);x();(" + kNul, {}},
        {131, "", {}},
        {134, "alert(1)" + kNul, {}},
        {136, "{\"a\":1}}" + kNul, {}},
    };
    InstallPageCommands();
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::to_string(row.nCmd) + " " + row.payload);
        // Through the process's command table, as the channel hands them over.
        HideWndPostCmd(row.nCmd, HideWndCopyToBuffer(row.payload.data(), int32_t(row.payload.size())),
                       nullptr);
        HideWndRunCmds();
        EXPECT_EQ(TakeScripts(), row.scripts);
    }
    const std::string db = S("api") + S("json") + S("7");
    HideWndPostCmd(119, HideWndCopyToBuffer(db.data(), int32_t(db.size())), nullptr);
    const std::string stream = S("api") + U32(1) + S("json") + S("8") + U32(0);
    HideWndPostCmd(120, HideWndCopyToBuffer(stream.data(), int32_t(stream.size())), nullptr);
    HideWndRunCmds();
    EXPECT_EQ(TakeScripts(), (Scripts{"window.cb(7);", "window.cb(8);"}));
    for (int n : {119, 120, 125, 127, 128, 129, 130, 131, 134, 135, 136, 137}) HideWndSetCmd(n, nullptr);
}

// Every cut of a whole payload is read within its bytes (the sanitizer
// build sees a read past them) and runs nothing.
TEST_F(AnswerTest, EveryTruncationIsReadWithinBounds) {
    const std::string text = "{\"k\":\"" + std::string(200, 'z') + "\"}";
    std::string packed(size_t(LZ4_compressBound(int(text.size()))), '\0');
    packed.resize(
        size_t(LZ4_compress_default(text.data(), packed.data(), int(text.size()), int(packed.size()))));
    struct Whole {
        int nCmd;
        std::string payload;
        size_t nShortestThatRuns;
    };
    const Whole kWholes[] = {
        {119, S("api") + S("a") + S("b") + S("json") + S(text), 0},
        {120,
         S("api") + U32(1) + S("lz4") + S(std::to_string(text.size())) + U32(uint32_t(packed.size())) +
             packed,
         0},
        {120, S("api") + U32(2) + S("q") + S("") + S("json") + S("[0]") + U32(0), 0},
        {127, std::string("disconnect:\0", 12), 11},
        {128, NodeRecord(0x87654321u, 1, 2), 0},
        {130, NodeRecord(0x87654321u, 1, 2), 0},
    };
    for (const Whole& w : kWholes) {
        const size_t need = w.nShortestThatRuns ? w.nShortestThatRuns : w.payload.size();
        for (size_t n = 0; n <= w.payload.size(); ++n) {
            SCOPED_TRACE(std::to_string(w.nCmd) + " cut at " + std::to_string(n));
            std::unique_ptr<char[]> exact(new char[n ? n : 1]);
            memcpy(exact.get(), w.payload.data(), n);
            const void* p = n ? exact.get() : nullptr;
            switch (w.nCmd) {
                case 119:
                    CProcJs::OnDbAnswer(p, int(n));
                    break;
                case 120:
                    CProcJs::OnRecvFromServerBuf(p, int(n));
                    break;
                case 127:
                    CProcJs::OnLinkStatus(p, int(n));
                    break;
                case 128:
                    CProcJs::OnNodeDelay(p, int(n));
                    break;
                default:
                    CProcJs::OnNodeBbStatu(p, int(n));
            }
            EXPECT_EQ(TakeScripts().size(), n >= need ? 1u : 0u);
        }
    }
}

}  // namespace
