/*
 * Creates the bus transport errors as namespace-scope constants, each by a single MakeError call,
 * so all users of a name share one instance and its fixed text.
 */
#include "funcs/tx_errors.h"

namespace torvane {

const ErrorRef ErrTxAddrNotMatch = MakeError("TxAddr:响应地址不符");
const ErrorRef ErrTxResSize = MakeError("TxSize:响应字节数不足");
const ErrorRef ErrTxResTimeout = MakeError("TxTimeout:未接收到响应");
const ErrorRef ErrTxDisConnect = MakeError("TxDisConn:控制板未连接");
const ErrorRef ErrTxResDat = MakeError("TxDisConn:响应数据错误");
const ErrorRef ErrTxResSurplus = MakeError("TxSurplus:响应后有多余字节");
const ErrorRef ErrTxCrc = MakeError("TxCrc:响应CRC校验错误");
const ErrorRef ErrTxFc = MakeError("TxFc:响应功能码不符");

}  // namespace torvane
