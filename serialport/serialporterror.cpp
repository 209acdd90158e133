#include "serialporterror.h"

const char *serialPortErrorText(int code)
{
    switch (code) {
    case ErrorUnknown:
        return "unknown error";
    case ErrorOK:
        return "success";
    case ErrorFail:
        return "general error";
    case ErrorNotImplemented:
        return "not implemented error";
    case ErrorInner:
        return "innet error";
    case ErrorNullPointer:
        return "null pointer error";
    case ErrorInvalidParam:
        return "invalid param error";
    case ErrorAccessDenied:
        return "access denied error";
    case ErrorOutOfMemory:
        return "out of memory error";
    case ErrorTimeout:
        return "timeout error";
    case ErrorNotInit:
        return "not init error";
    case ErrorInitFailed:
        return "init failed error";
    case ErrorAlreadyExist:
        return "already exist error";
    case ErrorNotExist:
        return "not exist error";
    case ErrorAlreadyOpen:
        return "already open error";
    case ErrorNotOpen:
        return "not open error";
    case ErrorOpenFailed:
        return "open failed error";
    case ErrorCloseFailed:
        return "close failed error";
    case ErrorWriteFailed:
        return "write failed error";
    case ErrorReadFailed:
        return "read failed error";
    }
    return "undefined error code";
}
