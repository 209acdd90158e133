#pragma once

#include <vector>

struct SerialPortInfo
{
    char portName[256]; // device path, e.g. "/dev/ttyUSB0"
    char description[256]; // driver name as the kernel reports it
};

class CSerialPortInfo
{
public:
    // The serial ports present, in a stable order: USB adapters first, so that
    // the default choice is the adapter.
    static std::vector<SerialPortInfo> availablePortInfos();
};
