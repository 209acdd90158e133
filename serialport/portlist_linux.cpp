#include "portlist.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

namespace fs = std::filesystem;

namespace {

// serial_core's PORT_UNKNOWN: a legacy 8250 slot with no UART behind it.
constexpr int kPortTypeUnknown = 0;

// The name of the driver bound to the tty's device; empty for ttys with no
// device (virtual terminals, console, ptmx) or no driver.
std::string driverName(const fs::path &tty)
{
    std::error_code error;
    const fs::path driver = fs::read_symlink(tty / "device" / "driver", error);
    return error ? std::string() : driver.filename().string();
}

bool hasNoUart(const fs::path &tty)
{
    std::ifstream typeFile(tty / "type");
    int type = -1;
    return typeFile >> type && type == kPortTypeUnknown;
}

} // namespace

std::vector<SerialPortInfo> scanTtyClass(const std::string &ttyClassDir, const std::string &devDir)
{
    std::vector<std::pair<std::string, std::string>> found;
    std::error_code error;
    for (fs::directory_iterator it(ttyClassDir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string driver = driverName(it->path());
        if (driver.empty() || hasNoUart(it->path()))
            continue;
        found.emplace_back(devDir + "/" + it->path().filename().string(), driver);
    }
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return naturalLess(a.first, b.first); });

    std::vector<SerialPortInfo> ports;
    for (const auto &[path, driver] : found)
        ports.push_back(makePortInfo(path, driver));
    return ports;
}

std::vector<SerialPortInfo> platformPortInfos() { return scanTtyClass("/sys/class/tty", "/dev"); }
