// The fixed transport errors of the bus. Each is one shared instance: callers
// compare by identity (`err == ErrTxResSize`) and print the text.
#pragma once

#include "funcs/error.h"

namespace torvane {

extern const ErrorRef ErrTxAddrNotMatch;  // "TxAddr:响应地址不符"
extern const ErrorRef ErrTxResSize;       // "TxSize:响应字节数不足"
extern const ErrorRef ErrTxResTimeout;    // "TxTimeout:未接收到响应"
extern const ErrorRef ErrTxDisConnect;    // "TxDisConn:控制板未连接"
extern const ErrorRef ErrTxResDat;        // "TxDisConn:响应数据错误"

}  // namespace torvane
