// The fixed transport errors of the bus. Each is one shared instance: callers
// compare by identity (`err == ErrTxResSize`) and print the text.
#pragma once

#include "platform/error.h"

namespace torvane {

extern const ErrorRef ErrTxAddrNotMatch;  // "TxAddr:响应地址不符"
extern const ErrorRef ErrTxResSize;       // "TxSize:响应字节数不足"
extern const ErrorRef ErrTxResTimeout;    // "TxTimeout:未接收到响应"
extern const ErrorRef ErrTxDisConnect;    // "TxDisConn:控制板未连接"
extern const ErrorRef ErrTxResDat;        // "TxDisConn:响应数据错误"
// A fixed-read reply followed by more bytes in the same exchange: which of
// them is the reply cannot be told.
extern const ErrorRef ErrTxResSurplus;  // "TxSurplus:响应后有多余字节"
// A fixed-read reply of a board known to end its replies with their CRC, whose
// CRC is wrong; and one of a board known to repeat the function code in byte
// 1, that repeats another code (a late reply of an earlier request).
extern const ErrorRef ErrTxCrc;  // "TxCrc:响应CRC校验错误"
extern const ErrorRef ErrTxFc;   // "TxFc:响应功能码不符"

}  // namespace torvane
