// A small reader of XLSX workbooks: finds a sheet by its name through the
// workbook's relationships and returns its cells as their text (shared
// strings with their rich-text runs joined, inline strings, booleans as
// TRUE/FALSE, numbers as written in the file, or as displayed for the number
// formats of plain digits: "0", "00", "000" ... give a zero-padded integer,
// "0.0", "0.00", "00.0" ... fixed decimals, rounded half away from zero).
// Rows and cells may be sparse; a cell's column comes from its reference
// ("C7"), or follows the previous cell when the reference is missing.
//
// Everything read from the archive is bounded: an entry whose uncompressed
// size exceeds the limit, or whose actual size differs from its directory
// entry, is refused before it can take the memory, and so is XML with more
// tags than the limit. Cells that refer to one shared string share its text
// instead of copying it, so the rows never take more memory than the parts
// they come from, however often a string is referred to.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace pugi {
class xml_document;
}

namespace torvane {

struct XlsxLimits {
  // Largest uncompressed size of one archive entry that is read.
  uint64_t max_entry_bytes = uint64_t{16} << 20;
  // Most markup ("<") in one XML part: bounds the parsed tree, which takes
  // far more memory per element than the text does.
  uint64_t max_xml_tags = 2'000'000;
};

// A cell's text, shared by every cell with the same shared string.
using XlsxText = std::shared_ptr<const std::string>;

struct XlsxCell {
  uint32_t col = 0;  // column from 1
  XlsxText text;     // never null

  XlsxCell(uint32_t c, XlsxText t) : col(c), text(std::move(t)) {}
  XlsxCell(uint32_t c, std::string t)
      : col(c), text(std::make_shared<const std::string>(std::move(t))) {}
  XlsxCell(uint32_t c, const char* t) : XlsxCell(c, std::string(t)) {}
};

struct XlsxRow {
  uint32_t r = 0;  // row number, from 1
  // Cells in the order of the file.
  std::vector<XlsxCell> cells;

  // The text of column `col` (1 = A), empty when the cell is absent. Cells
  // with the same shared string give the same object.
  const std::string& Text(uint32_t col) const;
  bool Has(uint32_t col) const;
};

// Column number of a column name: "A" 1, "Z" 26, "AA" 27; 0 when invalid.
uint32_t XlsxColumnNumber(std::string_view letters);

class XlsxWorkbook {
 public:
  XlsxWorkbook() = default;
  ~XlsxWorkbook();
  XlsxWorkbook(const XlsxWorkbook&) = delete;
  XlsxWorkbook& operator=(const XlsxWorkbook&) = delete;

  // Opens the workbook and reads its sheet list and shared strings. The
  // error text names the part that failed ("xl/workbook.xml: ...").
  ErrorRef Open(const std::string& path, XlsxLimits limits = {});
  ErrorRef OpenMemory(std::span<const uint8_t> data, XlsxLimits limits = {});

  // Sheet names in workbook order.
  std::vector<std::string> SheetNames() const;
  bool HasSheet(std::string_view name) const;

  // Reads the named sheet's rows; an error when it is missing or unreadable.
  ErrorRef ReadSheet(std::string_view name, std::vector<XlsxRow>* rows);

 private:
  struct Sheet {
    std::string name;
    std::string part;  // path inside the archive
  };
  ErrorRef Load();
  ErrorRef ReadEntry(const std::string& name, std::string* out, bool* missing);
  ErrorRef ParseXml(const std::string& part, const std::string& data, pugi::xml_document* doc);
  void Close();

  zip_t* zip_ = nullptr;
  std::vector<uint8_t> memory_;  // the archive of OpenMemory
  XlsxLimits limits_;
  // How numbers of a cell style are shown: `int_digits` digits at least
  // before the point and exactly `decimals` after it; `plain` when the style
  // shows the number as written.
  struct NumberFormat {
    bool plain = true;
    int int_digits = 0;
    int decimals = 0;
  };
  ErrorRef LoadStyles(const std::string& part);

  std::vector<Sheet> sheets_;
  std::vector<XlsxText> shared_;
  std::vector<NumberFormat> styles_;  // by cell style index (attribute s)
};

// A number written as in the file ("1", "1.25", "-3E-2") shown with at least
// `int_digits` digits before the point and `decimals` after it, rounded half
// away from zero; false when the text is not such a number or its exponent
// is out of the displayable range.
bool FormatXlsxNumber(std::string_view stored, int int_digits, int decimals, std::string* out);

}  // namespace torvane
