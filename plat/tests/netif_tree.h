// A crafted sysfs tree for tests of the interface reader and its users:
// <dir>/class/net/<name> is a link into <dir>/devices/virtual/net/<name>
// for a software interface, or into a PCI device folder with "device" and
// "device/driver" links for a card, as the kernel lays it out. The tree is
// removed with the object.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

struct FakeNetIf {
    const char* name;
    int index;
    int type = 1;                   // ARPHRD_*
    const char* address = "";       // as "address" shows it; nullptr: no file
    bool card = false;              // hardware below it (a "device" link)
    bool wireless = false;          // a "wireless" folder
    bool phy80211 = false;          // a "phy80211" link
    const char* driver = "e1000e";  // the card's driver
    const char* operstate = "up";
};

class FakeNetTree {
public:
    FakeNetTree() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "netif.XXXXXX").string();
        m_dir = mkdtemp(tmpl.data()) ? tmpl + "/" : std::string();
        std::filesystem::create_directories(m_dir + "class/net");
    }
    ~FakeNetTree() {
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    FakeNetTree(const FakeNetTree&) = delete;
    FakeNetTree& operator=(const FakeNetTree&) = delete;

    // The sysfs root (ends in "/") and its network class folder.
    const std::string& root() const { return m_dir; }
    std::string netRoot() const { return m_dir + "class/net/"; }

    void Add(const FakeNetIf& n) {
        namespace fs = std::filesystem;
        std::string rel = n.card ? "devices/pci0000:00/0000:00:0" + std::to_string(n.index) + ".0"
                                 : std::string("devices/virtual");
        std::string dev = m_dir + rel;
        std::string dir = dev + "/net/" + n.name;
        fs::create_directories(dir);
        Write(dir + "/ifindex", std::to_string(n.index) + "\n");
        Write(dir + "/type", std::to_string(n.type) + "\n");
        Write(dir + "/operstate", std::string(n.operstate) + "\n");
        if (n.address) Write(dir + "/address", std::string(n.address) + "\n");
        if (n.wireless) fs::create_directories(dir + "/wireless");
        if (n.phy80211) fs::create_directory_symlink("../../../ieee80211/phy0", dir + "/phy80211");
        if (n.card) {
            fs::create_directories(m_dir + "bus/pci/drivers/" + n.driver);
            fs::create_directory_symlink("../..", dir + "/device");
            fs::create_directory_symlink("../../../bus/pci/drivers/" + std::string(n.driver),
                                         dev + "/driver");
        }
        fs::create_directory_symlink("../../" + rel + "/net/" + n.name, m_dir + "class/net/" + n.name);
    }

    void Remove(const char* name) {
        std::error_code ec;
        std::filesystem::remove(m_dir + "class/net/" + name, ec);
    }

    static void Write(const std::string& path, const std::string& text) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }

private:
    std::string m_dir;
};
