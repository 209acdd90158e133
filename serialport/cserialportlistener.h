#pragma once

class CSerialPortListener
{
public:
    virtual ~CSerialPortListener() = default;

    // Called on the port's reading thread whenever received bytes are waiting;
    // readBufferLen is how many. The handler may call readData and writeData.
    virtual void onReadEvent(const char *portName, unsigned int readBufferLen) = 0;

    // Called on the reading thread when the line has been quiet for as long as
    // the last requestQuietCall() asked, counting from the end of the
    // onReadEvent that asked.
    virtual void onReadQuiet(const char * /*portName*/) { }

    // Called once on the reading thread when the line is gone (an adapter
    // unplugged, the far end of a pty closed), with the error code and its
    // text: ErrorNotExist, or ErrorReadFailed when a read failed otherwise.
    // The port stays open until close().
    virtual void onLineLost(const char * /*portName*/, int /*errorCode*/,
                            const char * /*errorMessage*/)
    {
    }
};
