#pragma once

class CSerialPortListener
{
public:
    virtual ~CSerialPortListener() = default;

    // Called on the port's reading thread whenever received bytes are waiting;
    // readBufferLen is how many. The handler may call readData and writeData.
    virtual void onReadEvent(const char *portName, unsigned int readBufferLen) = 0;
};
