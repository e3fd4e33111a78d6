// The page's API in the real web-view process: a stand-in main process
// starts `velmio` in its web-view role with the API page (tests/page/app.js),
// reads what the page's calls answered and which commands they sent, raises
// every page event and answer, and drives the page's window calls, message
// box and drag with xdotool, watching the window with xwininfo.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lz4.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "app/HideWnd.h"
#include "app/SysInfo.h"
#include "app/demo/pageRig.h"
#include "kxLib/kxIocp.h"
#include "proto/proSession.h"
#include "service/NodeConnectionS.h"
#include "service/ProcConfig.h"
#include "plat/process.h"
#include "tests/peer/nodePeer.h"
#include "app/tests/gui/gui_util.h"
#include "kxLib/tests/kxTestDir.h"

namespace {

using namespace velmio_gui;
using Clock = std::chrono::steady_clock;

// Reads to the end of the child's output before waiting for it: a child with more to print than
// the pipe holds would block, and a waitpid placed first would never return. With no pipe (out
// still -1) the text is empty, and the exit status is dropped.
std::string Capture(const std::vector<std::string>& argv) {
    int out = -1;
    const pid_t pid = Spawn(argv, {}, nullptr, &out);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (out >= 0 && (n = read(out, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    if (out >= 0) close(out);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return text;
}

// The condition is tried before the clock is looked at, so it runs at least once, and a slow
// condition can overrun ms. Callers let the condition assign to their own variables, which then
// hold the last value seen when a failure is printed.
bool Eventually(const std::function<bool()>& cond, int ms = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct Geometry {
    int x = -1, y = -1, w = 0, h = 0;
    bool operator==(const Geometry& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// Lets a failed geometry check print as "100,120 800x600".
std::ostream& operator<<(std::ostream& os, const Geometry& g) {
    return os << g.x << "," << g.y << " " << g.w << "x" << g.h;
}

// The parse result is not looked at; callers compare the values they take out, so text that is not
// the expected JSON shows up as a mismatch there.
Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// Fixture with one display, one test folder and one rig for each test. The helpers come in two
// kinds: Window and Xdotool look at the screen from outside, Control and Callback wait for
// requests in which the page reports what happened inside it.
class PageApiGui : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("Xvfb") || !HaveProgram("xwininfo") || !HaveProgram("xdotool"))
            GTEST_SKIP() << "Xvfb, xwininfo or xdotool is not installed";
        // Built only after the programs were found, because constructing a Display already starts
        // Xvfb. A skip or a failed assertion here keeps the test body from running.
        m_pDisplay = std::make_unique<Display>();
        ASSERT_FALSE(m_pDisplay->Name().empty());
        ASSERT_TRUE(m_rig.Setup(m_dir.path(), VELMIO_SOURCE_DIR, UsesStandIn()));
    }
    // Asked from SetUp and not from a constructor, so that a derived fixture's override is in
    // effect when the rig is set up.
    virtual bool UsesStandIn() const { return true; }
    // Also runs after a skipped or failed SetUp, so it must cope with a rig that was never set up
    // and a null display. The rig's view is stopped before the X server it draws on goes away.
    void TearDown() override {
        m_rig.Stop();
        m_pDisplay.reset();  // a tip view still up ends with its display
    }

    // Starts the view and waits until the page has run its table.
    void StartPage(PageRequest* pReport = nullptr) {
        ASSERT_GT(m_rig.StartView(VELMIO_EXE, m_pDisplay->Name()), 0);
        PageRequest report;
        ASSERT_TRUE(m_rig.WaitRequest("test_report", 30000, &report)) << "the page never reported";
        ASSERT_TRUE(m_rig.WaitRequest("page_ready", 20000, nullptr));
        if (pReport) *pReport = report;
        // A window that does not exist yet has a width of -1, so a positive width is the sign that
        // it is there. Tests that measure or click right after StartPage depend on this wait.
        ASSERT_TRUE(Eventually([&] { return Window().w > 0; })) << "the window never showed";
    }

    // xwininfo of the window titled name; its map state into *pState.
    Geometry Window(const std::string& name = "Velmio", std::string* pState = nullptr) {
        // Without a window of that name the output holds none of the fields, and all four numbers
        // come back as -1. Tests therefore use w > 0 for "exists" and w <= 0 for "does not".
        const std::string text = Capture({"xwininfo", "-display", m_pDisplay->Name(), "-name", name});
        if (pState) {
            // The label is 11 characters long; what follows it up to the line's end is the state,
            // so "Map State: IsViewable" gives "IsViewable". No such line gives an empty state.
            const size_t at = text.find("Map State: ");
            *pState = at == std::string::npos ? "" : text.substr(at + 11, text.find('\n', at) - at - 11);
        }
        // atoi stops at the first character that is not part of the number, so the rest of the
        // output after a field does no harm. The search minds case: "Width: " does not match the
        // "Border width: " line.
        auto field = [&](const char* f) {
            const size_t at = text.find(f);
            return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + strlen(f));
        };
        return {field("Absolute upper-left X:  "), field("Absolute upper-left Y:  "), field("Width: "),
                field("Height: ")};
    }

    // Takes its arguments by value because the program name is put in front of them. The display
    // goes in through the environment.
    std::string Xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        std::vector<std::string> argv = args;
        int out = -1;
        const pid_t pid = Spawn(argv, {"DISPLAY=" + m_pDisplay->Name()}, nullptr, &out);
        std::string text;
        char buf[1024];
        ssize_t n;
        while (out >= 0 && (n = read(out, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        if (out >= 0) close(out);
        if (pid > 0) waitpid(pid, nullptr, 0);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // The newlines at the end are gone by now, so a printed window id can be passed on as an
        // argument and a window name compared with plain "Velmio".
        return text;
    }

    // The page's answer to a JsCall made from a control answer.
    std::string Control(const std::string& call, std::string* pHacked = nullptr) {
        // call is a JSON array in text form, the function's name first and then its arguments,
        // such as ["moveTo",100,120]. A missing answer is recorded with EXPECT, since a fatal
        // ASSERT cannot be used in a function that returns a value.
        PageRequest done;
        EXPECT_TRUE(m_rig.Control(call, 20000, &done)) << call;
        if (pHacked) *pHacked = done.pairs["hacked"];
        return done.pairs["result"];
    }

    // The next callback's argument; with bSkip callbacks of other names
    // before it are passed over.
    std::string Callback(const std::string& name, bool bSkip = false) {
        // Both failure results start with "<", while an argument list is a JSON array and starts
        // with "[", so neither can pass for a real answer. Without bSkip the very next callback
        // has to be the named one: waiting for onAnswer when node_delay arrives gives
        // "<node_delay>". The 20 seconds start anew for each callback passed over.
        PageRequest r;
        do {
            if (!m_rig.WaitRequest("cb_report", 20000, &r)) return "<none>";
        } while (bSkip && r.pairs["name"] != name);
        if (r.pairs["name"] != name) return "<" + r.pairs["name"] + ">";
        return r.pairs["arg"];
    }

    // A box of the window is up once it holds the focus.
    bool WaitBoxFocused() {
        // xdotool's getactivewindow relies on a window manager that publishes the active window,
        // so a test has to call StartWindowManager before using this. The wait matters because
        // keys go to whatever holds the focus: sent too early, they would reach the page and not
        // the box.
        return Eventually([&] {
            const std::string active = Xdotool({"getactivewindow"});
            return !active.empty() && Xdotool({"getwindowname", active}) != "Velmio";
        });
    }

    // The page's CloseWindow: 99 to the main process, and the view exits 0.
    void CloseFromThePage() {
        // Sent directly and not through Control, which would wait for a control_done; here command
        // 99 and the end of the process are the proof.
        ASSERT_EQ(m_rig.SendToWeb(
                      119, PageStr("control") + PageStr("json") + PageStr("{\"call\":[\"CloseWindow\"]}")),
                  1);
        EXPECT_TRUE(m_rig.Main().WaitCmd(99, 10000));
        int st = -1;
        EXPECT_TRUE(m_rig.WaitViewExit(10000, &st));
        // Both halves are needed: a view killed by a signal has no exit code to compare.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }

    std::unique_ptr<Display> m_pDisplay;
    KxTestDir m_dir;
    CPageRig m_rig;
};

TEST_F(PageApiGui, EveryCallAnswersAndSendsItsCommand) {
    PageRequest report;
    StartPage(&report);
    // The report is one JSON object: the key is the call as the page's table writes it, the value
    // is the answer turned into text.
    const Json::Value r = ParseJson(report.pairs["report"]);
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if
    // gethostname cuts it short.
    char host[260] = {};
    gethostname(host, 259);
    // Answers are compared in their JSON form: a string keeps its quotes ("\"0\""), a number has
    // none (1280), and a call that returns nothing gives the word undefined.
    const std::pair<const char*, std::string> kAnswers[] = {
        {"GetHardDiskInfo", "\"" + std::string(host) + "\""},
        {"isTestVersion", "\"0\""},
        {"isSetupVersion", "\"1\""},
        {"isWin10", "\"1\""},
        {"GetExeVersion", "\"23.07.27.51\""},
        {"setWindowText Velmio", "undefined"},
        {"setTaskText a b", "undefined"},
        {"StartVpn req", "undefined"},
        {"isReload", "\"1\""},  // the main process started long ago (1234567890)
        {"getScreenWidth", "1280"},
        {"getScreenHeight", "800"},
        {"UseTunToSocks", "undefined"},
        {"SetAutoStart", "undefined"},
        {"setUserid 7", "undefined"},
        {"ReadUserConfig langs ", "\"cn\""},
        {"ReadUserConfig page_note none", "\"none\""},
        {"startvpn x", "undefined"},
        {"SendDataToServer not json", "\"Json Err\""},
        {"CancelSendDataToServer nothing", "0"},
    };
    // A call missing from the report reads as an empty string, which equals none of the expected
    // answers, so it fails here too.
    for (const auto& [call, answer] : kAnswers) EXPECT_EQ(r[call].asString(), answer) << call;
    // The machine text up to its memory figures, which move.
    const std::string infos = KxWideToUtf8(GetSysInfo().GetInfos().c_str()).c_str();
    // The answer is a JSON string inside the report's own string, hence the second parse. Both
    // sides are cut at the first '(' of the text computed here.
    EXPECT_EQ(ParseJson(r["getSystemInfo"].asString()).asString().substr(0, infos.find('(')),
              infos.substr(0, infos.find('(')));
    EXPECT_EQ(ParseJson(r["getOperation"].asString()).asString(),
              std::string(KxWideToUtf8(GetSysInfo().GetOperation().c_str()).c_str()));
    // 19 answers are compared through the table and two more just above; the other 15 are covered
    // by this count alone. A call added to the page's table has to raise it.
    EXPECT_EQ(r.size(), 36u);
    // The window's size once it shows.
    const Geometry g = Window();
    EXPECT_EQ(Control("[\"getClientWidth\"]"), std::to_string(g.w));
    EXPECT_EQ(Control("[\"getClientHeight\"]"), std::to_string(g.h));

    // Built by count because a plain "\0" literal would make an empty string. The text payloads
    // below carry this terminator, and the comparison includes it.
    const std::string kNul(1, '\0');
    // The data of 118 is the number 7 as four little-endian bytes; its length is given explicitly
    // since the literal would otherwise end at the first zero.
    const std::pair<int, std::string> kSent[] = {
        {105, "req" + kNul},
        {117, "a:b" + kNul},
        {118, std::string("\x07\0\0\0", 4)},
        {115, "cn" + kNul},
        {104, ""},
        {106, ""},
        {108, "delay" + kNul},
        {109, "db" + kNul},
        {110, "fin" + kNul},
        {111, "app" + kNul},
        {112, "sha" + kNul},
        {114, "upd" + kNul},
        {116, ""},
        {101, PageStr("nothing")},
    };
    const std::vector<StandInCmd> cmds = m_rig.Main().Cmds();
    for (const auto& [n, data] : kSent) {
        // Counting catches a command that is sent twice as well as one that is not sent. Commands
        // that are not in the table are ignored.
        int seen = 0;
        for (const StandInCmd& c : cmds)
            if (c.nCmd == n) {
                ++seen;
                EXPECT_EQ(c.strData, data) << n;
            }
        EXPECT_EQ(seen, 1) << n;  // SetAppConfig "" sent nothing
    }
    // The entry must start velmio from the folder of the tested program, with the path in quotes
    // so that a space in it does not split the command. A file that was not written reads as empty
    // and fails the search.
    std::ifstream entry(m_dir / "cfg/autostart/velmio.desktop");
    std::string text((std::istreambuf_iterator<char>(entry)), {});
    EXPECT_NE(text.find("Exec=\"" + std::filesystem::path(VELMIO_EXE).parent_path().string() + "/velmio\""),
              std::string::npos)
        << text;
}

TEST_F(PageApiGui, AnswersAndEventsReachTheirCallbacks) {
    StartPage();
    PageRequest api;
    ASSERT_TRUE(m_rig.WaitRequest("page_api", 1000, &api));
    EXPECT_EQ(api.pairs["q"], "1");

    // The list grows to 3001 characters and the whole text to 3025 bytes. The three-byte character
    // at its end makes the byte count differ from the character count, so an unpacked size given
    // in characters would be wrong.
    std::string list = "7";
    for (int k = 0; k < 1500; ++k) list += "," + std::to_string(k % 10);
    const std::string text = "{\"list\":[" + list + "],\"name\":\"\xe4\xb8\xad\"}";
    // LZ4_compressBound gives the worst-case size, which the compressor may need as room; the
    // buffer is then cut to what was really written.
    std::string packed(size_t(LZ4_compressBound(int(text.size()))), '\0');
    packed.resize(
        size_t(LZ4_compress_default(text.data(), packed.data(), int(text.size()), int(packed.size()))));
    const std::string kNul(1, '\0');
    // Four 32-bit words: tag, a, b and a zero. The rows below show which words reach the page: 12
    // and 35 arrive at node_delay as "12,35", while of 3 and 2 node_db_status gets only the 2.
    auto record = [](uint32_t tag, int32_t a, int32_t b) {
        return PageU32(tag) + PageU32(uint32_t(a)) + PageU32(uint32_t(b)) + PageU32(0);
    };
    struct Row {
        int nCmd;
        std::string payload, callback, arg;
    };
    // arg is the callback's whole argument list as JSON, so "[]" means it was called with nothing.
    // The first row has "b" before "a" and a raw U+2028, a line separator that older JavaScript
    // did not accept inside a string literal; both must arrive unchanged. The lz4 row gives the
    // unpacked size as text but the packed size as a number.
    const Row kRows[] = {
        {119, PageStr("page_api") + PageStr("json") + PageStr("{\"b\":2,\"a\":[1,\"\xe2\x80\xa8\"]}"),
         "onAnswer", "[{\"b\":2,\"a\":[1,\"\xe2\x80\xa8\"]}]"},
        {120,
         PageStr("page_api") + PageU32(1) + PageStr("lz4") + PageStr(std::to_string(text.size())) +
             PageU32(uint32_t(packed.size())) + packed,
         "onAnswer", "[" + text + "]"},
        {125, "", "OnConnectDisconnect", "[]"},
        {127, "connect:" + kNul, "linkSuccess", "[]"},
        {127, "disconnect:" + kNul, "linkFailure", "[]"},
        {128, record(0x87654321u, 12, 35), "node_delay", "[\"12,35\"]"},
        {129, "{\"file\":\"a\",\"state\":1}" + kNul, "ShaFileStatus", "[{\"file\":\"a\",\"state\":1}]"},
        {130, record(0x87654321u, 3, 2), "node_db_status", "[2]"},
        {131, "{\"down\":\"1 KB/s\"}" + kNul, "showDownUp", "[{\"down\":\"1 KB/s\"}]"},
        {134, "[3,4]" + kNul, "OnHttpDown", "[[3,4]]"},
        {135, "", "OnTunOpenError", "[]"},
        {136, "{\"id\":9}" + kNul, "OnCurrentConnectNode", "[{\"id\":9}]"},
        {137, "", "OnNetworkChang", "[]"},
    };
    // The next event is sent only after this one's callback was seen, and nothing is skipped, so a
    // surplus callback would fail the following row under its own name.
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.nCmd);
        ASSERT_EQ(m_rig.SendToWeb(row.nCmd, row.payload), 1);
        EXPECT_EQ(Callback(row.callback), row.arg);
    }
    // A hostile answer never runs; the next answer of the same name does.
    ASSERT_EQ(m_rig.SendToWeb(119, PageStr("control") + PageStr("json") +
                                       PageStr("{\"call\":[\"isWin10\"]});window.hacked=1;(")),
              1);
    std::string hacked;
    // The two calls have different answers on purpose: isWin10 gives "1" and isTestVersion "0", so
    // a "0" can only belong to the second one. Had the text behind the first object run, hacked
    // would be 1.
    EXPECT_EQ(Control("[\"isTestVersion\"]", &hacked), "\"0\"");
    EXPECT_EQ(hacked, "undefined");
}

TEST_F(PageApiGui, MessageBoxAnswersYesOnlyForYes) {
    // Needed by WaitBoxFocused, which asks for the active window.
    m_pDisplay->StartWindowManager();
    StartPage();
    const std::pair<const char*, const char*> kKeys[] = {{"alt+y", "\"1\""}, {"Escape", "\"0\""}};
    for (const auto& [key, answer] : kKeys) {
        SCOPED_TRACE(key);
        // Control would not do here: it returns only when the call has finished, and the call
        // finishes only when the box is answered, which takes the key press sent below.
        ASSERT_EQ(m_rig.SendToWeb(119, PageStr("control") + PageStr("json") +
                                           PageStr("{\"call\":[\"messageBox\",\"Leave now?\"]}")),
                  1);
        ASSERT_TRUE(WaitBoxFocused());
        Xdotool({"key", "--clearmodifiers", key});
        PageRequest done;
        ASSERT_TRUE(m_rig.WaitRequest("control_done", 20000, &done));
        EXPECT_EQ(done.pairs["result"], answer);
    }
}

TEST_F(PageApiGui, MovesAndADragOfTheBarMoveTheWindow) {
    StartPage();
    EXPECT_EQ(Control("[\"moveTo\",100,120]"), "undefined");
    Geometry g;
    // The condition stores what it saw in g, so the failure message shows the last position, and
    // the window's original size can be taken from g afterwards.
    EXPECT_TRUE(Eventually([&] { return (g = Window()).x == 100 && g.y == 120; })) << g;
    const int w = g.w, h = g.h;
    EXPECT_EQ(Control("[\"moveTo2\",40,60,300,200]"), "undefined");
    // The window comes out one pixel larger than asked each way, 300 by 200 giving 301 by 201.
    // That is why w - 1 and h - 1 are passed next to get the first size back.
    EXPECT_TRUE(Eventually([&] { return (g = Window()) == Geometry{40, 60, 301, 201}; })) << g;
    EXPECT_EQ(Control("[\"moveTo2\",100,120," + std::to_string(w - 1) + "," + std::to_string(h - 1) + "]"),
              "undefined");
    EXPECT_TRUE(Eventually([&] { return (g = Window()) == Geometry{100, 120, w, h}; })) << g;

    // The bar is the page's top 32 pixels: press in it, move 100 px right
    // and 50 down in steps, release.
    Xdotool({"mousemove", "150", "135"});
    // The pointer is at 150,135 and the window at 100,120, so the press lands 50 pixels in and 15
    // down, inside the bar.
    Xdotool({"mousedown", "1"});
    // Ten steps of 10 and 5 pixels end at 250,185, the point the page has to report. The window
    // moves by the same 100 and 50, from 100,120 to 200,170.
    for (int k = 1; k <= 10; ++k)
        Xdotool({"mousemove", std::to_string(150 + 10 * k), std::to_string(135 + 5 * k)});
    Xdotool({"mouseup", "1"});
    PageRequest drag;
    ASSERT_TRUE(m_rig.WaitRequest("drag_done", 20000, &drag));
    EXPECT_EQ(drag.pairs["x"], "250");  // the page's screenX is the screen's
    EXPECT_EQ(drag.pairs["y"], "185");
    EXPECT_TRUE(Eventually([&] { return (g = Window()).x == 200 && g.y == 170; })) << g;
}

TEST_F(PageApiGui, OpensWebAddressesAndATipAndCloses) {
    m_pDisplay->StartWindowManager();
    StartPage();
    // The file address and the plain path are tried first and the web address last; the comparison
    // below takes the whole file, so it must hold the web address alone.
    EXPECT_EQ(Control("[\"openSystemUrl\",\"file:///etc/passwd\"]"), "undefined");
    EXPECT_EQ(Control("[\"openSystemUrl\",\"/usr/bin/xterm\"]"), "undefined");
    EXPECT_EQ(Control("[\"openSystemUrl\",\"https://example.test/a?b=1\"]"), "undefined");
    std::string opened;
    // The file is opened anew on each try, and one that does not exist yet reads as empty, so the
    // wait goes on until something has been written.
    EXPECT_TRUE(Eventually([&] {
        std::ifstream f(m_dir / "opened");
        opened.assign(std::istreambuf_iterator<char>(f), {});
        return !opened.empty();
    }));
    EXPECT_EQ(opened, "https://example.test/a?b=1\n");

    // Nine bytes: the warning box, and no tip; ten start a tip view at the
    // address that carries them.
    ASSERT_EQ(m_rig.SendToWeb(119, PageStr("control") + PageStr("json") +
                                       PageStr("{\"call\":[\"openTip\",\"?id=7&n=x\"]}")),
              1);
    // The call is still waiting for the box at this point; its control_done comes once Return has
    // closed it, which is why this one is not made through Control.
    ASSERT_TRUE(WaitBoxFocused());
    Xdotool({"key", "--clearmodifiers", "Return"});
    PageRequest done;
    ASSERT_TRUE(m_rig.WaitRequest("control_done", 20000, &done));
    EXPECT_EQ(Control("[\"openTip\",\"?id=7&name=x\"]"), "undefined");
    const std::string tipTitle = "tip https://uihost.localhost/?#/?id=7&name=x";
    EXPECT_TRUE(Eventually([&] { return Window(tipTitle).w > 0; })) << "no tip view at the tip's address";
    // Looked up only after the second tip is on the screen, which gives a tip started by the first
    // call time to show.
    EXPECT_LE(Window("tip https://uihost.localhost/?#/?id=7&n=x").w, 0);

    CloseFromThePage();
}

TEST_F(PageApiGui, SavedConfigurationReadsBackAfterARestart) {
    StartPage();
    EXPECT_EQ(Control("[\"SaveUserConfig\",\"page_note\",\"kept \xe4\xb8\xad\"]"), "undefined");
    CloseFromThePage();
    PageRequest report;
    // The same rig and folders are used again, but by a new view process. The page's table asks
    // for page_note with the default "none", so getting the saved text shows that it outlived the
    // first process.
    StartPage(&report);
    EXPECT_EQ(ParseJson(report.pairs["report"])["ReadUserConfig page_note none"].asString(),
              "\"kept \xe4\xb8\xad\"");
}

// End to end: the stand-in main hosts the real node-connection manager and
// hands it the page's node request; the page names the test node server with
// setNodeDb, its request leaves as a DB command, and the server's answer and
// a packed stream answer come back to the page's callback.
TEST_F(PageApiGui, RequestsReachTheNodeServerAndItsAnswersThePage) {
    // Set in the test's own process because the node-connection manager runs here, and before the
    // manager is first asked for.
    setenv("VELMIO_HOME", (m_dir / "mainhome/").c_str(), 1);
    std::filesystem::create_directories(m_dir / "mainhome");
    PRO_SetDefaultClientType(1);
    ASSERT_EQ(1, CKxIocp::GetInstance()->Create(2));
    peer::NodeServer server;
    ASSERT_EQ(0, server.Start());
    server.SetAnswer("user_info", {{"json", "{\"ret\":0,\"name\":\"demo \\u00e9\"}"}});
    CNodeConnectionS* m = CNodeConnectionS::GetInstance();
    std::mutex lock;
    CHideWndPeer web(kChannelWeb);
    // The sender holds web and lock by reference, so the manager must be shut down before these
    // locals go out of scope. The lock lets one send through at a time.
    m->SetPageSender([&](int nCmd, const void* p, int n) {
        std::lock_guard<std::mutex> g(lock);
        web.Send(nCmd, p, n);
    });
    // The page's reports stay with the stand-in; its node request and its
    // node text go to the manager.
    m_rig.Main().SetOnCmd([m](int32_t nCmd, const std::string& data) {
        PageRequest r;
        if (nCmd == 100 && ParsePageRequest(data, &r) && r.strApi == "user_info")
            m->SendToNode(data.data(), int(data.size()));
        if (nCmd == 109) m->SetDbNode(data.c_str());
    });
    StartPage();
    const std::string addr = server.Address();
    // The server's address has the form host:port; the two parts go into the node text's ip and
    // port fields. The "x" in front and the "y" behind are surrounding text that the reader of the
    // node has to pass over.
    const size_t colon = addr.find(':');
    const std::string node = "x ip:" + addr.substr(0, colon) + " port:" + addr.substr(colon + 1) +
                             " id:6 key:k area:a type:t end. y";
    EXPECT_EQ(Control("[\"setNodeDb\",\"" + node + "\"]"), "undefined");
    // Two layers of quoting: the C++ literal, then the JSON array, whose second element is itself
    // JSON text. The page's function receives
    // {"apiName":"user_info","callbackFn":"window.onAnswer","uid":7}.
    EXPECT_EQ(Control("[\"SendDataToServer\",\"{\\\"apiName\\\":\\\"user_info\\\",\\\"callbackFn\\\":"
                      "\\\"window.onAnswer\\\",\\\"uid\\\":7}\"]"),
              "0");
    peer::NodeEvent e;
    ASSERT_TRUE(server.WaitEvent(
        [](const peer::NodeEvent& x) {
            return x.kind == peer::NodeEvent::kCmd && x.nValue == 4 && x.strName == "user_info";
        },
        20000, &e));
    // Only uid travels as a pair, its number turned into text; apiName shows up as the command's
    // name and callbackFn does not reach the server at all.
    EXPECT_EQ(e.vtPairs, (peer::NodePairList{{"uid", "7"}}));
    // The manager also reports the node's delay and state.
    EXPECT_EQ(Callback("onAnswer", true), "[{\"ret\":0,\"name\":\"demo \xc3\xa9\"}]");

    // A stream answer packed with LZ4.
    std::string list = "1";
    for (int k = 0; k < 800; ++k) list += "," + std::to_string(k % 7);
    const std::string text = "{\"nodes\":[" + list + "]}";
    std::string packed(size_t(LZ4_compressBound(int(text.size()))), '\0');
    packed.resize(
        size_t(LZ4_compress_default(text.data(), packed.data(), int(text.size()), int(packed.size()))));
    // The page makes no second request for this answer: the callback named in the first one has to
    // be still in place and take it.
    server.SendRaw(6, PageU32(0) + PageStr("user_info") + std::string(1, '\0') + std::string(1, '\1') +
                          PageStr("lz4") + PageStr(std::to_string(text.size())) +
                          PageU32(uint32_t(packed.size())) + packed);
    EXPECT_EQ(Callback("onAnswer", true), "[" + text + "]");
    m_rig.Stop();
    m->Shutdown();
    server.Stop();
    unsetenv("VELMIO_HOME");
}

// The same through the real main process: `velmio` starts its own web view
// with the API page (told to leave its table out), and the page's node text,
// its request and the answers travel through the main process's node
// connections; the page's reports reach the test node server as DB commands.
class PageMainGui : public PageApiGui {
protected:
    bool UsesStandIn() const override { return false; }
    void TearDown() override {
        // The whole group is killed, because the main process starts processes of its own. This
        // comes before the base TearDown, which takes the display away from them.
        if (m_main.pid > 0) {
            plat::SignalProcessGroup(m_main, SIGKILL);
            plat::WaitProcess(&m_main, 5000, nullptr);
            plat::ReleaseProcess(&m_main);
        }
        PageApiGui::TearDown();
    }
    // A control answer straight to the page's window.
    int ToPage(CHideWndPeer& web, const std::string& call) {
        // Returns as soon as the message is sent. The page's control_done goes to the node server
        // here, so tests look for it with WaitDb.
        const std::string p = PageStr("control") + PageStr("json") + PageStr("{\"call\":" + call + "}");
        return web.Send(119, p.data(), int32_t(p.size()));
    }
    // The next DB command of that name at the server whose pair key is value.
    bool WaitDb(peer::NodeServer& server, const std::string& name, const std::string& key,
                const std::string& value) {
        return server.WaitEvent(
            [&](const peer::NodeEvent& e) {
                // One matching pair is enough, whatever other pairs the command has; commands that
                // do not match are passed over.
                if (e.kind != peer::NodeEvent::kCmd || e.nValue != 4 || e.strName != name) return false;
                for (const auto& [k, v] : e.vtPairs)
                    if (k == key && v == value) return true;
                return false;
            },
            20000);
    }
    plat::Process m_main;
};

TEST_F(PageMainGui, RequestsAndAnswersTravelThroughTheMainProcess) {
    peer::NodeServer server;
    ASSERT_EQ(0, server.Start());
    server.SetAnswer("user_info", {{"json", "{\"ret\":0,\"name\":\"main\"}"}});
    // Saved before the main process starts and in the same folders it is given below, because the
    // page reads this setting when it loads.
    CProcConfig(CKxStringW((m_dir / "home/").c_str()), CKxStringW((m_dir / "home/config/").c_str()),
                CKxStringW((m_dir / "data/").c_str()))
        .SaveUserConfig("page_mode", "quiet");
    std::filesystem::create_directories(m_dir / "run");
    // Set explicitly, as the mode of a newly created folder depends on the umask, while a runtime
    // folder must be open to its owner only.
    chmod((m_dir / "run").c_str(), 0700);
    const char* path = getenv("PATH");
    plat::SpawnOptions opt;
    opt.newProcessGroup = true;
    // The / binds tighter than the +, so each path is built first and then appended to its name.
    // In PATH the "bin:" piece carries the separator and puts the test's own bin folder ahead of
    // the inherited search path.
    opt.env = {"DISPLAY=" + m_pDisplay->Name(),
               "XDG_RUNTIME_DIR=" + m_dir / "run",
               "VELMIO_HOME=" + m_dir / "home/",
               "HOME=" + m_dir / "home",
               "XDG_CONFIG_HOME=" + m_dir / "cfg",
               "VELMIO_PAGE_HOST=uihost.localhost",
               "VELMIO_HOME_PAGE_HOST=",
               "VELMIO_LOG_PORT=9",
               "VELMIO_NODELIST_URL=http://127.0.0.1:9/",
               "VELMIO_TUNNEL_EXE=/nonexistent/tunnel",
               "VELMIO_PKEXEC=/nonexistent/pkexec",
               "VELMIO_MESSAGE_LOG=" + m_dir / "box",
               "VELMIO_RESOLV_CONF=" + m_dir / "resolv.conf",
               "DBUS_SESSION_BUS_ADDRESS=disabled:",
               "GDK_BACKEND=x11",
               "NO_AT_BRIDGE=1",
               "PATH=" + m_dir / "bin:" + (path ? path : "/usr/bin:/bin")};
    ASSERT_EQ(plat::SpawnProcess(VELMIO_EXE, {VELMIO_EXE}, opt, &m_main), 0);
    // The page has its callbacks once its window shows (after its load).
    std::string state;
    // The map state is asked for and not the size, since xwininfo reports a size for a window that
    // is not mapped as well.
    ASSERT_TRUE(Eventually([&] {
        Window("Velmio", &state);
        return state == "IsViewable";
    })) << "the main process's web view never showed";

    // Points this process at the channel folder below the runtime folder given to the main
    // process; the messages sent through web depend on it.
    HideWndSetChannel(m_dir / "run/velmio/", plat::kNoUid);
    CHideWndPeer web(kChannelWeb);
    const std::string addr = server.Address();
    const size_t colon = addr.find(':');
    const std::string node = "x ip:" + addr.substr(0, colon) + " port:" + addr.substr(colon + 1) +
                             " id:6 key:k area:a type:t end. y";
    ASSERT_EQ(ToPage(web, "[\"setNodeDb\",\"" + node + "\"]"), 1);
    // The requests the page made meanwhile waited for the DB node.
    EXPECT_TRUE(WaitDb(server, "control_done", "name", "setNodeDb"));
    EXPECT_TRUE(WaitDb(server, "page_api", "q", "1"));

    ASSERT_EQ(ToPage(web,
                     "[\"SendDataToServer\",\"{\\\"apiName\\\":\\\"user_info\\\",\\\"callbackFn\\\":"
                     "\\\"window.onAnswer\\\",\\\"uid\\\":7}\"]"),
              1);
    EXPECT_TRUE(WaitDb(server, "user_info", "uid", "7"));
    // Closes the circle: the page sends the argument its callback received back out as a
    // cb_report, which arrives at the same server that gave the answer.
    EXPECT_TRUE(WaitDb(server, "cb_report", "arg", "[{\"ret\":0,\"name\":\"main\"}]"));

    const std::string text = "{\"nodes\":[" + std::string("1,2,3,4,5,6,7,8,9,10,") + "0]}";
    std::string packed(size_t(LZ4_compressBound(int(text.size()))), '\0');
    packed.resize(
        size_t(LZ4_compress_default(text.data(), packed.data(), int(text.size()), int(packed.size()))));
    server.SendRaw(6, PageU32(0) + PageStr("user_info") + std::string(1, '\0') + std::string(1, '\1') +
                          PageStr("lz4") + PageStr(std::to_string(text.size())) +
                          PageU32(uint32_t(packed.size())) + packed);
    EXPECT_TRUE(WaitDb(server, "cb_report", "arg", "[" + text + "]"));

    // The page's CloseWindow ends the web view and with it the main process.
    ASSERT_EQ(ToPage(web, "[\"CloseWindow\"]"), 1);
    int code = -1;
    // Waiting for the main process is enough to see the shutdown through, and the exit code must
    // be 0, so an end by a crash does not count.
    EXPECT_EQ(plat::WaitProcess(&m_main, 20000, &code), 0);
    EXPECT_EQ(code, 0);
    server.Stop();
}

}  // namespace
