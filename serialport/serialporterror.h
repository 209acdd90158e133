#pragma once

// Error codes reported by CSerialPort::getLastError(); getLastErrorMsg() gives
// the matching text from serialPortErrorText().
enum SerialPortError {
    ErrorUnknown = -1,
    ErrorOK = 0,
    ErrorFail = 1,
    ErrorNotImplemented = 2,
    ErrorInner = 3,
    ErrorNullPointer = 4,
    ErrorInvalidParam = 5,
    ErrorAccessDenied = 6,
    ErrorOutOfMemory = 7,
    ErrorTimeout = 8,
    ErrorNotInit = 9,
    ErrorInitFailed = 10,
    ErrorAlreadyExist = 11,
    ErrorNotExist = 12,
    ErrorAlreadyOpen = 13,
    ErrorNotOpen = 14,
    ErrorOpenFailed = 15,
    ErrorCloseFailed = 16,
    ErrorWriteFailed = 17,
    ErrorReadFailed = 18,
};

const char *serialPortErrorText(int code);
