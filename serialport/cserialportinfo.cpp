#include "cserialportinfo.h"
std::vector<SerialPortInfo> CSerialPortInfo::availablePortInfos() { return {}; }
