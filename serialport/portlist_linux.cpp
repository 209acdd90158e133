#include "portlist.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// serial_core's PORT_UNKNOWN: a legacy 8250 slot with no UART behind it.
constexpr int kPortTypeUnknown = 0;

struct TtyDriver
{
    std::string name;
    std::string bus;
};

// The driver bound to the tty's device, linked as .../bus/<bus>/drivers/<name>;
// empty for ttys with no device (virtual terminals, console, ptmx) or no driver.
TtyDriver ttyDriver(const fs::path &tty)
{
    std::error_code error;
    const fs::path driver = fs::read_symlink(tty / "device" / "driver", error);
    if (error)
        return {};
    return { driver.filename().string(), driver.parent_path().parent_path().filename().string() };
}

// USB-serial adapters (ttyUSB) hang off the usb-serial bus, CDC-ACM ones
// (ttyACM) off usb itself; on-board UARTs sit on platform, pnp, amba or, on
// recent kernels, serial-base.
bool isUsbAdapter(const TtyDriver &driver)
{
    return driver.bus == "usb-serial" || driver.bus == "usb";
}

struct FoundPort
{
    std::string path;
    std::string driver;
    bool adapter;
};

// The adapter comes first, so that it is the default choice even on machines
// with an on-board port that has nothing attached.
bool listedBefore(const FoundPort &a, const FoundPort &b)
{
    if (a.adapter != b.adapter)
        return a.adapter;
    return naturalLess(a.path, b.path);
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
    std::vector<FoundPort> found;
    std::error_code error;
    for (fs::directory_iterator it(ttyClassDir, error), end; !error && it != end;
         it.increment(error)) {
        const TtyDriver driver = ttyDriver(it->path());
        if (driver.name.empty() || hasNoUart(it->path()))
            continue;
        found.push_back(
            { devDir + "/" + it->path().filename().string(), driver.name, isUsbAdapter(driver) });
    }
    std::sort(found.begin(), found.end(), listedBefore);

    std::vector<SerialPortInfo> ports;
    for (const FoundPort &port : found)
        ports.push_back(makePortInfo(port.path, port.driver));
    return ports;
}

std::vector<SerialPortInfo> platformPortInfos() { return scanTtyClass("/sys/class/tty", "/dev"); }
