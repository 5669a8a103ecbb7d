// A small reader of XLSX workbooks: finds a sheet by its name through the
// workbook's relationships and returns its cells as their stored text
// (shared strings with their rich-text runs joined, inline strings, numbers
// as written in the file, booleans as TRUE/FALSE). Rows and cells may be
// sparse; a cell's column comes from its reference ("C7"), or follows the
// previous cell when the reference is missing.
//
// Everything read from the archive is bounded: an entry whose uncompressed
// size exceeds the limit, or whose actual size differs from its directory
// entry, is refused before it can take the memory, and so is XML with more
// tags than the limit.
#pragma once

#include <zip.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "funcs/error.h"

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

struct XlsxRow {
  uint32_t r = 0;  // row number, from 1
  // (column from 1, text) in the order of the file.
  std::vector<std::pair<uint32_t, std::string>> cells;

  // The text of column `col` (1 = A), empty when the cell is absent.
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
  std::vector<Sheet> sheets_;
  std::vector<std::string> shared_;
};

}  // namespace torvane
