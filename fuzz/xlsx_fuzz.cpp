// libFuzzer target: the XLSX workbook reader and the header generator's use
// of the fixed-read sheet.
//
// Input starting with "PK": the bytes of a workbook. Otherwise the parts of
// a workbook separated by NUL bytes (sheet XML, shared strings XML, workbook
// XML, workbook relationships), packed into a stored archive here, so that
// mutations reach the XML instead of breaking the archive's checksums.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rdoReader/dat_hdr.h"
#include "rdoReader/xlsx_reader.h"

using namespace torvane;

namespace {

const char* kWorkbook =
    "<workbook><sheets><sheet "
    "name=\"\xe5\x9b\xba\xe5\xae\x9a\xe8\xaf\xbb\xe5\x9b\x9e\xe5\xa4\x8d\" "
    "r:id=\"rId1\"/></sheets></workbook>";
const char* kRels =
    "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"s.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"x/sharedStrings\" Target=\"t.xml\"/></Relationships>";

// Packs the parts into an archive in memory; empty on failure.
std::vector<uint8_t> Pack(std::string_view input) {
  std::vector<std::string> parts;
  while (parts.size() < 3) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.emplace_back(input);
  while (parts.size() < 4) parts.emplace_back();
  if (parts[2].empty()) parts[2] = kWorkbook;
  if (parts[3].empty()) parts[3] = kRels;
  const char* names[4] = {"xl/s.xml", "xl/t.xml", "xl/workbook.xml", "xl/_rels/workbook.xml.rels"};

  std::vector<uint8_t> out;
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_t* z = buf ? zip_open_from_source(buf, ZIP_TRUNCATE, &ze) : nullptr;
  if (z) {
    zip_source_keep(buf);
    for (int i = 0; i < 4; ++i) {
      zip_source_t* s = zip_source_buffer(z, parts[i].data(), parts[i].size(), 0);
      zip_int64_t idx = s ? zip_file_add(z, names[i], s, ZIP_FL_OVERWRITE) : -1;
      if (idx < 0) {
        zip_source_free(s);
        continue;
      }
      zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0) {
      zip_discard(z);
    } else if (zip_source_open(buf) == 0) {
      uint8_t chunk[4096];
      zip_int64_t n;
      while ((n = zip_source_read(buf, chunk, sizeof chunk)) > 0)
        out.insert(out.end(), chunk, chunk + n);
      zip_source_close(buf);
    }
    zip_source_free(buf);
  } else if (buf) {
    zip_source_free(buf);
  }
  zip_error_fini(&ze);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XlsxLimits limits;
  limits.max_entry_bytes = 1 << 20;  // small, so inflating inputs stay quick
  std::vector<uint8_t> packed;
  std::span<const uint8_t> book(data, size);
  if (size < 2 || data[0] != 'P' || data[1] != 'K') {
    packed = Pack({reinterpret_cast<const char*>(data), size});
    book = packed;
  }
  XlsxWorkbook wb;
  if (wb.OpenMemory(book, limits)) return 0;
  for (const std::string& name : wb.SheetNames()) {
    std::vector<XlsxRow> rows;
    if (wb.ReadSheet(name, &rows)) continue;
    for (const XlsxRow& row : rows) {
      if (row.r < 1 || row.r > 1048576) std::abort();
      for (const auto& [col, text] : row.cells) {
        if (col < 1 || col > 16384 || row.Text(col).size() > size * 1024 + (1 << 20)) std::abort();
      }
    }
    std::string text = FormatDatHdrLists(BuildDatHdrLists(rows, [](std::string) {}));
    // Nothing but valid items, so no line of the output comes from a cell.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != '\n' &&
          text.compare(i + 1, 3, "res") != 0 && text.compare(i + 1, 5, "[kzb:") != 0) {
        std::abort();
      }
    }
  }
  return 0;
}
