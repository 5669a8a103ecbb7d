// The decoding-header generator start mode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "rdoReader/xlsx_reader.h"

namespace torvane {

// The sheet of the protocol workbook that lists the fixed-read replies.
inline constexpr std::string_view kDatHdrSheet = "固定读回复";
// Longest item name taken from the sheet: names become keys of the
// real-time table and of Redis ("l1_glgs_wd"); a longer one is a broken row.
inline constexpr size_t kMaxDatHdrNameBytes = 64;

// Decoding headers of one board address, in the order the address first
// appears in the sheet.
struct DatHdrLists {
  std::string addr;
  // The items of the address's valid rows in row order, each with the codes
  // it belongs to: bit n for code 0x40 + n.
  std::vector<std::pair<std::string, uint8_t>> items;

  // The items of code 0x40 + n.
  std::vector<std::string> List(int n) const;
};

// Builds the header lists from the sheet's rows: column B the address, C the
// function codes, F the length and type, G the name after three characters.
// A row of an address and a code whose name is empty or not a name of the
// decoding grammar ([a-zA-Z0-9_]+, at most kMaxDatHdrNameBytes), or whose F
// is not a length of 1 to 23 bytes written [1-9]+ with an optional type
// letter or "-", is skipped with one line to `warn` naming the row and the
// reason. The work done per distinct cell text is done once, so rows that
// all refer to one long shared string cost no more than one of them.
std::vector<DatHdrLists> BuildDatHdrLists(const std::vector<XlsxRow>& rows,
                                          const std::function<void(std::string)>& warn);

// The lists as formular.ini text: "[kzb:ADDR]" then "res40 = ITEMS" ...
// "res47 = ITEMS" per address, a blank line between addresses. The text goes
// to `sink` piece by piece; false as soon as `sink` fails.
bool WriteDatHdrLists(const std::vector<DatHdrLists>& lists,
                      const std::function<bool(std::string_view)>& sink);
// The same text as one string.
std::string FormatDatHdrLists(const std::vector<DatHdrLists>& lists);

// Reads the workbook and writes the headers to `out`, warnings and errors to
// `err`. Returns the exit status: 0, or 1 when the workbook cannot be read,
// has no sheet "固定读回复", or the headers cannot be written to `out`.
int GenerateDatHdr(const std::string& xfile, std::FILE* out, std::FILE* err);

// The start mode: GenerateDatHdr on standard output and the error output;
// ends the process with status 1 on failure.
void ParseDatHdr(const std::string& xfile);

}  // namespace torvane
