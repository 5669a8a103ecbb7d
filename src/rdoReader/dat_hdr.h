// The decoding-header generator start mode.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "funcs/error.h"
#include "rdoReader/xlsx_reader.h"

namespace torvane {

// The sheet of the protocol workbook that lists the fixed-read replies.
inline constexpr std::string_view kDatHdrSheet = "固定读回复";

// Decoding headers of one board address, in the order the address first
// appears in the sheet: lists[n] holds the items of code 0x40 + n.
struct DatHdrLists {
  std::string addr;
  std::vector<std::string> lists[8];
};

// Builds the header lists from the sheet's rows: column B the address, C the
// function codes, F the length and type, G the name after three characters.
// Rows of an address and code whose G is shorter than three characters are
// skipped and reported in `warnings`.
std::vector<DatHdrLists> BuildDatHdrLists(const std::vector<XlsxRow>& rows,
                                          std::vector<std::string>* warnings);

// The lists as formular.ini text: "[kzb:ADDR]" then "res40 = ITEMS" ...
// "res47 = ITEMS" per address, a blank line between addresses.
std::string FormatDatHdrLists(const std::vector<DatHdrLists>& lists);

// Reads the workbook and writes the headers to `out`, warnings and errors to
// `err`. Returns the exit status: 0, or 1 when the workbook cannot be read or
// has no sheet "固定读回复".
int GenerateDatHdr(const std::string& xfile, std::FILE* out, std::FILE* err);

// The start mode: GenerateDatHdr on standard output and the error output;
// ends the process with status 1 on failure.
void ParseDatHdr(const std::string& xfile);

}  // namespace torvane
