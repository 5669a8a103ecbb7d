/*
 * Pins the control-board wire protocol at byte level: the CRC, the request frames built on it, and
 * the judgement of replies. The builders take an address and values and give a whole frame, which
 * is compared as hex text. The judges take a reply and return null when it is good, or one of the
 * shared error objects, which are told apart by identity and not by text.
 */
#include <string>

#include <gtest/gtest.h>

#include "funcs/crc.h"
#include "funcs/frames.h"
#include "funcs/tx_errors.h"
#include "support/pty_board.h"

namespace torvane {
namespace {

using testing::FromHex;

TEST(Crc16, ModbusCheckValueAndKnownFrames) {
  std::string check = "123456789";
  EXPECT_EQ(Crc16_rtu_A001(Bytes(check.begin(), check.end())), 0x4B37);
  // With no input the CRC register keeps its starting value, 0xFFFF.
  EXPECT_EQ(Crc16_rtu_A001(Bytes{}), 0xFFFF);
  // The CRC of a whole frame, its own CRC included, is 0.
  EXPECT_EQ(Crc16_rtu_A001(FromHex("01514802e7c8")), 0);
}

TEST(Crc16, SetCrc16OverwritesOnlyTheLastTwoBytes) {
  Bytes buf{0x01, 0x80, 0xAA, 0xBB};
  SetCrc16(buf);
  // The CRC covers only the bytes before the last two, here 01 80, and is stored low byte first,
  // so the old AA BB has no influence on it.
  EXPECT_EQ(ToHex(buf), "01800180");
  Bytes two{0x55, 0x66};  // CRC of nothing
  SetCrc16(two);
  EXPECT_EQ(ToHex(two), "ffff");
}

TEST(Frames, RequestFramesMatchTheProtocolExamples) {
  struct Case {
    const char* what;
    Bytes frame;
    const char* hex;
  } cases[] = {
      {"link check board 1", LinkCheckFrame(1), "01800180"},
      {"link check board 2", LinkCheckFrame(2), "02800170"},
      {"fixed read 0x40 freq 0", FixReadFrame(1, 0x40, 0), "01400000000c"},
      {"register read 0x01/0x48", RegReadFrame(1, 0x01, 0x48), "01514802e7c8"},
      {"start/stop drive 0", StartStopFrame(1, 0x80), "01378000d1d6"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(c.frame), c.hex) << c.what;

  // Payloads: low byte first, low 16 bits of negative values, no cap in the
  // builders (the cap is TxFc30's).
  EXPECT_EQ(ToHex(SetFreqFrame(1, 0x30, 5000)).substr(0, 8), "01308813");
  // The first eight hex digits are four bytes, which leaves the CRC out. Low byte first, 5000 =
  // 0x1388 goes out as 88 13, and 0x12345 loses its top digit and goes out as 45 23.
  EXPECT_EQ(ToHex(SetFreqFrame(1, 0x31, -1)).substr(0, 8), "0131ffff");
  EXPECT_EQ(ToHex(FixReadFrame(12, 0x43, 6000)).substr(0, 8), "0c437017");
  EXPECT_EQ(ToHex(FixReadFrame(1, 0x40, 0x12345)).substr(0, 8), "01404523");
  EXPECT_EQ(ToHex(RegWriteFrame(1, 0x01, 0x48, 0xC8)).substr(0, 8), "016148c8");
  for (const Bytes& f : {SetFreqFrame(3, 0x30, 500), RegWriteFrame(1, 1, 0x50, 9)}) {
    EXPECT_EQ(Crc16_rtu_A001(f), 0) << ToHex(f);  // a complete frame checks to 0
  }
}

TEST(Frames, OkReplyJudgement) {
  struct Case {
    const char* reply;
    ErrorRef want;
  } cases[] = {
      {"014f4b", nullptr},     {"074f4b", nullptr},  // byte 0 is not examined
      {"014f4a", ErrTxResDat}, {"01514b", ErrTxResDat}, {"014f", ErrTxResSize}, {"", ErrTxResSize},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeOkReply(FromHex(c.reply)), c.want) << c.reply;
}

// Length is judged before the address: feeffe carries a wrong address too, yet gives the size
// error. For 01 f4, code 0x51 yields 0xf4 = 244, while 0x52 yields 1 * 256 + 244 = 500.
TEST(Frames, RegisterReadJudgement) {
  struct Case {
    uint8_t fc;
    const char* reply;
    ErrorRef want;
    uint16_t value;
  } cases[] = {
      {0x51, "015100f4", nullptr, 244},  // code 0x51: byte 3 alone
      {0x51, "015101f4", nullptr, 244},
      {0x52, "015201f4", nullptr, 500},  // other codes: byte 2 * 256 + byte 3
      {0x51, "0151feef", ErrTxResDat, 0},
      {0x51, "015200f4", ErrTxResDat, 0},
      {0x51, "025100f4", ErrTxAddrNotMatch, 0},
      {0x51, "0151fe", ErrTxResSize, 0},
      {0x51, "feeffe", ErrTxResSize, 0},
      {0x51, "", ErrTxResSize, 0},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so a judge that leaves the output untouched on an error
    // fails the test; it must write 0.
    uint16_t v = 99;
    EXPECT_EQ(JudgeRegReadReply(1, c.fc, FromHex(c.reply), &v), c.want) << c.reply;
    EXPECT_EQ(v, c.value) << c.reply;
  }
}

TEST(Frames, FixedReadAndLinkCheckJudgement) {
  Bytes reply(23, 0x00);
  reply[0] = 0x01;
  reply[1] = 0x99;  // byte 1 is not examined
  EXPECT_EQ(JudgeFixReadReply(1, reply), nullptr);
  reply[0] = 0x02;
  EXPECT_EQ(JudgeFixReadReply(1, reply), ErrTxAddrNotMatch);
  // The address byte is right in both, so only the length, exactly 23, can reject them.
  EXPECT_EQ(JudgeFixReadReply(1, Bytes(22, 0x01)), ErrTxResSize);
  EXPECT_EQ(JudgeFixReadReply(1, Bytes(24, 0x01)), ErrTxResSize);

  EXPECT_TRUE(IsLinkCheckOk(1, FromHex("014f4b")));
  // Unlike JudgeOkReply, the link check does compare byte 0 with the board's address.
  EXPECT_FALSE(IsLinkCheckOk(1, FromHex("024f4b")));
  EXPECT_FALSE(IsLinkCheckOk(1, FromHex("014f")));
}

TEST(TxErrors, FixedTextsComparedByIdentity) {
  EXPECT_EQ(ErrTxAddrNotMatch->message(), "TxAddr:响应地址不符");
  EXPECT_EQ(ErrTxResSize->message(), "TxSize:响应字节数不足");
  EXPECT_EQ(ErrTxResTimeout->message(), "TxTimeout:未接收到响应");
  EXPECT_EQ(ErrTxDisConnect->message(), "TxDisConn:控制板未连接");
  EXPECT_EQ(ErrTxResDat->message(), "TxDisConn:响应数据错误");
  // Same text, another instance: not the transport error.
  EXPECT_NE(MakeError("TxSize:响应字节数不足"), ErrTxResSize);
}

}  // namespace
}  // namespace torvane
