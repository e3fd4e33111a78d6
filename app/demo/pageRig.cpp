// The page rig: stand-in main, API page pack and the real web view.
#include "app/demo/pageRig.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/HideWnd.h"
#include "app/WebViewRole.h"
#include "tests/tools/respack_build.h"

namespace {

using Clock = std::chrono::steady_clock;

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool ReadStr(const std::string& p, size_t* pos, std::string* out) {
    if (p.size() - *pos < 2) return false;
    size_t len = size_t(uint8_t(p[*pos])) | size_t(uint8_t(p[*pos + 1])) << 8;
    *pos += 2;
    if (len == 0xFFFF) {
        if (p.size() - *pos < 4) return false;
        len = 0;
        for (int k = 3; k >= 0; --k) len = len << 8 | uint8_t(p[*pos + size_t(k)]);
        *pos += 4;
    }
    if (p.size() - *pos < len) return false;
    *out = p.substr(*pos, len);
    *pos += len;
    return true;
}

}  // namespace

bool ParsePageRequest(const std::string& data, PageRequest* pOut) {
    size_t pos = 0;
    std::string again;
    PageRequest r;
    if (!ReadStr(data, &pos, &r.strApi) || !ReadStr(data, &pos, &again) || again != r.strApi) return false;
    while (pos < data.size()) {
        std::string k, v;
        if (!ReadStr(data, &pos, &k) || !ReadStr(data, &pos, &v)) return false;
        r.pairs[k] = v;
    }
    *pOut = std::move(r);
    return true;
}

std::string PageStr(const std::string& s) {
    std::string out;
    if (s.size() < 0xFFFF) {
        out += char(s.size() & 0xFF);
        out += char(s.size() >> 8);
    } else {
        out += "\xff\xff";
        out += PageU32(uint32_t(s.size()));
    }
    return out + s;
}

std::string PageU32(uint32_t v) {
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) s[size_t(k)] = char(v >> (8 * k));
    return s;
}

bool CPageRig::Setup(const std::string& folder, const std::string& srcDir, bool bStandIn) {
    namespace fs = std::filesystem;
    m_strFolder = folder;
    for (const char* sub : {"home", "bin", "cfg"}) fs::create_directories(folder + sub);
    WriteFile(folder + "bin/xdg-open", "#!/bin/sh\necho \"$@\" >> \"" + folder + "opened\"\n");
    chmod((folder + "bin/xdg-open").c_str(), 0755);
    ResPackFiles files;
    if (!CollectResPackFolder(srcDir + "/tests/page", &files)) return false;
    std::string index;
    for (const auto& [name, body] : files)
        if (name == "app.html") index = body;
    if (index.empty()) return false;
    for (auto& [name, body] : files)
        if (name == "index.html") body = index;
    WriteFile(folder + "page.res", SealResPack(BuildResPackPlain(files)));
    WriteFile(folder + "home/config.ini",
              "[F]\nRESURCE_VERSION=99.99.99.99\nRESURCE=" + folder + "page.res\n");
    if (!bStandIn) return true;
    m_bStarted = m_main.Start(folder);
    return m_bStarted;
}

pid_t CPageRig::StartView(const std::string& exe, const std::string& display) {
    const char* path = getenv("PATH");
    const std::vector<std::string> env = {
        "DISPLAY=" + display,
        "XDG_RUNTIME_DIR=" + m_main.Base(),
        "VELMIO_HOME=" + m_strFolder + "home/",
        "XDG_CONFIG_HOME=" + m_strFolder + "cfg",
        "VELMIO_PAGE_HOST=uihost.localhost",
        "DBUS_SESSION_BUS_ADDRESS=disabled:",
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "PATH=" + m_strFolder + "bin:" + (path ? path : "/usr/bin:/bin"),
    };
    // The whole environment is made before the fork: the child only execs.
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& mine : env)
            replaced = replaced || mine.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) all.push_back(entry);
    }
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = exe, a1 = kWebViewSwitchA, a2 = "1234567890";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(exe.c_str(), argv, envp.data());
        _exit(127);
    }
    m_nView = pid;
    m_pWeb = std::make_unique<CHideWndPeer>(kChannelWeb);
    return pid;
}

bool CPageRig::WaitViewExit(int ms, int* pStatus) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (m_nView > 0 && Clock::now() < end) {
        if (waitpid(m_nView, pStatus, WNOHANG) == m_nView) {
            m_nView = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void CPageRig::KillView() {
    if (m_nView > 0) {
        kill(m_nView, SIGKILL);
        waitpid(m_nView, nullptr, 0);
        m_nView = -1;
    }
}

bool CPageRig::WaitRequest(const std::string& api, int ms, PageRequest* pOut) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const std::vector<StandInCmd> cmds = m_main.Cmds();
        for (size_t k = 0; k < cmds.size(); ++k) {
            if (cmds[k].nCmd != 100 || m_taken.count(k)) continue;
            PageRequest r;
            if (!ParsePageRequest(cmds[k].strData, &r) || r.strApi != api) continue;
            m_taken[k] = true;
            if (pOut) *pOut = std::move(r);
            return true;
        }
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int CPageRig::SendToWeb(int32_t nCmd, const std::string& payload) {
    if (!m_pWeb) m_pWeb = std::make_unique<CHideWndPeer>(kChannelWeb);
    return m_pWeb->Send(nCmd, payload.data(), int32_t(payload.size()));
}

bool CPageRig::Control(const std::string& call, int ms, PageRequest* pDone) {
    const std::string json = "{\"call\":" + call + "}";
    if (SendToWeb(119, PageStr("control") + PageStr("json") + PageStr(json)) != 1) return false;
    return WaitRequest("control_done", ms, pDone);
}

std::vector<std::string> CPageRig::CommandLines() {
    std::vector<std::string> out;
    for (const StandInCmd& c : m_main.Cmds()) {
        std::string line = std::to_string(c.nCmd);
        if (!c.strData.empty()) line += " ";
        for (unsigned char ch : c.strData.substr(0, 120)) {
            if (ch >= 0x20 && ch < 0x7F) {
                line += char(ch);
            } else {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02x", ch);
                line += b;
            }
        }
        if (c.strData.size() > 120) line += "...";
        out.push_back(line);
    }
    return out;
}

void CPageRig::Stop() {
    KillView();
    m_pWeb.reset();
    if (m_bStarted) m_main.Stop();
    m_bStarted = false;
}
