#pragma once

#include "cserialportinfo.h"

#include <string>
#include <vector>

// Shared by every platform's listing.

// A record with both texts cut, if need be, to fit their fields with a NUL.
SerialPortInfo makePortInfo(const std::string &portName, const std::string &description);
// Runs of digits compare by value, so ttyS2 comes before ttyS10.
bool naturalLess(const std::string &a, const std::string &b);

// One per platform: the serial ports this system has, USB adapters first, each
// group in natural order.
std::vector<SerialPortInfo> platformPortInfos();

// Linux: the ttys under ttyClassDir (/sys/class/tty) with a UART or adapter
// behind them, named as the nodes under devDir (/dev), in the order above.
std::vector<SerialPortInfo> scanTtyClass(const std::string &ttyClassDir, const std::string &devDir);
