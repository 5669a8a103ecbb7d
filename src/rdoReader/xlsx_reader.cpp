#include "rdoReader/xlsx_reader.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace torvane {

namespace {

constexpr uint32_t kMaxColumn = 16384;  // XFD
constexpr uint32_t kMaxRow = 1048576;

const std::string kEmpty;

const XlsxText& EmptyText() {
  static const XlsxText empty = std::make_shared<const std::string>();
  return empty;
}

// Digits a number format may ask for on either side of the point; Excel
// allows 30 decimals. A longer format is not taken as one.
constexpr int kMaxFormatDigits = 30;
// Numbers of 10^20 and above keep the text of the file: a short "1E300"
// must not become hundreds of digits per cell.
constexpr int kMaxShownIntDigits = 20;

// Built-in number formats of plain digits (ECMA-376 18.8.30).
std::string_view BuiltInFormatCode(uint32_t id) {
  switch (id) {
    case 1:
      return "0";
    case 2:
      return "0.00";
    default:
      return "";
  }
}

// Element and attribute names compared without their namespace prefix, so
// that "x:sheetData" and "sheetData" read alike.
std::string_view LocalName(const char* name) {
  std::string_view s(name);
  size_t colon = s.find(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

bool Is(const pugi::xml_node& n, std::string_view local) {
  return n.type() == pugi::node_element && LocalName(n.name()) == local;
}

pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c : n.children()) {
    if (Is(c, local)) return c;
  }
  return {};
}

// Text content of an element (its text and CDATA pieces).
std::string TextOf(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// A string item (<si> or <is>): its plain text, or its rich-text runs
// joined; phonetic runs (<rPh>) are not part of the text.
std::string StringItem(const pugi::xml_node& si) {
  std::string out;
  for (pugi::xml_node c : si.children()) {
    if (Is(c, "t")) {
      out += TextOf(c);
    } else if (Is(c, "r")) {
      for (pugi::xml_node t : c.children()) {
        if (Is(t, "t")) out += TextOf(t);
      }
    }
  }
  return out;
}

// Folder of an archive part, with its trailing "/": "xl/workbook.xml" -> "xl/".
std::string FolderOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target resolved against the folder of its source part.
std::string ResolveTarget(std::string_view base_folder, std::string_view target) {
  std::string joined = !target.empty() && target[0] == '/'
                           ? std::string(target.substr(1))
                           : std::string(base_folder) + std::string(target);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Relationship part of a part: "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels".
std::string RelsOf(std::string_view part) {
  std::string folder = FolderOf(part);
  return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

struct Relationship {
  std::string id, type, target;
};

void ReadRels(const pugi::xml_document& doc, std::vector<Relationship>* rels) {
  pugi::xml_node root = Child(doc, "Relationships");
  for (pugi::xml_node r : root.children()) {
    if (!Is(r, "Relationship")) continue;
    if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
    rels->push_back(
        {r.attribute("Id").value(), r.attribute("Type").value(), r.attribute("Target").value()});
  }
}

bool TypeEndsWith(std::string_view type, std::string_view last) {
  return type.size() > last.size() && type.ends_with(last) &&
         type[type.size() - last.size() - 1] == '/';
}

bool ParseRowNumber(std::string_view s, uint32_t* row) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *row);
  return ec == std::errc() && p == s.data() + s.size() && *row >= 1 && *row <= kMaxRow;
}

// "B12" -> column 2, row 12. False when the text is not a cell reference
// within the sheet's limits.
bool ParseCellRef(std::string_view ref, uint32_t* col, uint32_t* row) {
  size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  *col = XlsxColumnNumber(ref.substr(0, i));
  return *col != 0 && ParseRowNumber(ref.substr(i), row);
}

}  // namespace

const std::string& XlsxRow::Text(uint32_t col) const {
  // A repeated column (not written by spreadsheet programs) reads as its last cell.
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    if (it->col == col) return it->text ? *it->text : kEmpty;
  }
  return kEmpty;
}

bool XlsxRow::Has(uint32_t col) const {
  return std::any_of(cells.begin(), cells.end(), [&](const XlsxCell& c) { return c.col == col; });
}

bool FormatXlsxNumber(std::string_view s, int int_digits, int decimals, std::string* out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  // The digits without the point and its leading zeros; the value is
  // 0.DIGITS x 10^point.
  std::string digits;
  int64_t point = 0;
  bool seen_point = false, any = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (digits.empty() && c == '0') {  // leading zeros carry no digit
        if (seen_point) --point;
        continue;
      }
      digits += c;
      if (!seen_point) ++point;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) exp_negative = s[i++] == '-';
    if (i == s.size()) return false;
    int64_t exp = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
    }
    point += exp_negative ? -exp : exp;
  }
  if (digits.empty()) point = 0;
  if (point > kMaxShownIntDigits) return false;
  if (point < -(decimals + 1)) {  // rounds to zero
    digits.clear();
    point = 0;
  }
  // Integer digits, then exactly `decimals` digits after the point, and the
  // first digit after those for the rounding.
  std::string kept;
  const size_t n = digits.size();
  if (point > 0) {
    kept = digits.substr(0, std::min<size_t>(static_cast<size_t>(point), n));
    kept.append(static_cast<size_t>(point) - kept.size(), '0');
  }
  std::string frac;
  if (point < 0) frac.assign(static_cast<size_t>(-point), '0');
  if (point < static_cast<int64_t>(n)) {
    frac += digits.substr(point > 0 ? static_cast<size_t>(point) : 0, decimals + 1);
  }
  frac.resize(static_cast<size_t>(decimals) + 1, '0');
  kept += frac.substr(0, decimals);
  if (frac[decimals] >= '5') {
    size_t k = kept.size();
    while (k > 0 && kept[k - 1] == '9') kept[--k] = '0';
    if (k == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[k - 1];
    }
  }
  std::string_view whole = std::string_view(kept).substr(0, kept.size() - decimals);
  std::string_view fraction = std::string_view(kept).substr(kept.size() - decimals);
  size_t nz = whole.find_first_not_of('0');
  whole = nz == std::string_view::npos ? std::string_view() : whole.substr(nz);
  bool zero = whole.empty() && fraction.find_first_not_of('0') == std::string_view::npos;
  out->clear();
  if (negative && !zero) *out += '-';
  if (whole.size() < static_cast<size_t>(int_digits)) out->append(int_digits - whole.size(), '0');
  *out += whole;
  if (decimals > 0) {
    *out += '.';
    *out += fraction;
  }
  return true;
}

uint32_t XlsxColumnNumber(std::string_view letters) {
  if (letters.empty() || letters.size() > 3) return 0;
  uint32_t n = 0;
  for (char c : letters) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return 0;
    n = n * 26 + static_cast<uint32_t>(c - 'A' + 1);
  }
  return n <= kMaxColumn ? n : 0;
}

XlsxWorkbook::~XlsxWorkbook() {
  Close();
}

void XlsxWorkbook::Close() {
  if (zip_) zip_discard(zip_);
  zip_ = nullptr;
  memory_.clear();
  sheets_.clear();
  shared_.clear();
  styles_.clear();
}

ErrorRef XlsxWorkbook::Open(const std::string& path, XlsxLimits limits) {
  Close();
  limits_ = limits;
  int code = 0;
  zip_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!zip_) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    ErrorRef e = MakeError(fmt::format("{}: {}", path, zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return e;
  }
  return Load();
}

ErrorRef XlsxWorkbook::OpenMemory(std::span<const uint8_t> data, XlsxLimits limits) {
  Close();
  limits_ = limits;
  memory_.assign(data.begin(), data.end());
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(memory_.data(), memory_.size(), 0, &ze);
  if (src) {
    zip_ = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (!zip_) zip_source_free(src);
  }
  if (!zip_) {
    ErrorRef e = MakeError(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return e;
  }
  zip_error_fini(&ze);
  return Load();
}

ErrorRef XlsxWorkbook::ReadEntry(const std::string& name, std::string* out, bool* missing) {
  out->clear();
  *missing = false;
  zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
  if (index < 0) {
    *missing = true;
    return MakeError(fmt::format("缺少{}", name));
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE)) {
    return MakeError(fmt::format("{}: {}", name, zip_strerror(zip_)));
  }
  if (st.size > limits_.max_entry_bytes) {
    return MakeError(
        fmt::format("{}: 解压后{}字节，超过上限{}字节", name, st.size, limits_.max_entry_bytes));
  }
  zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (!f) return MakeError(fmt::format("{}: {}", name, zip_strerror(zip_)));
  // Read at most one byte more than the directory promises, so an entry that
  // inflates beyond its declared size is caught without holding it.
  const uint64_t want = st.size + 1;
  out->resize(static_cast<size_t>(std::min<uint64_t>(want, 1 << 16)));
  uint64_t got = 0;
  ErrorRef err;
  for (;;) {
    if (got == out->size()) {
      if (got >= want) break;
      out->resize(static_cast<size_t>(std::min<uint64_t>(want, got * 2)));
    }
    zip_int64_t n = zip_fread(f, out->data() + got, out->size() - got);
    if (n < 0) {
      err = MakeError(fmt::format("{}: {}", name, zip_file_strerror(f)));
      break;
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  zip_fclose(f);
  if (err) {
    out->clear();
    return err;
  }
  if (got != st.size) {
    out->clear();
    return MakeError(fmt::format("{}: 解压得到的字节数与目录记录的{}字节不符", name, st.size));
  }
  out->resize(static_cast<size_t>(got));
  return nullptr;
}

ErrorRef XlsxWorkbook::ParseXml(const std::string& part, const std::string& data,
                                pugi::xml_document* doc) {
  uint64_t tags = static_cast<uint64_t>(std::count(data.begin(), data.end(), '<'));
  if (tags > limits_.max_xml_tags) {
    return MakeError(
        fmt::format("{}: XML标记{}个，超过上限{}个", part, tags, limits_.max_xml_tags));
  }
  pugi::xml_parse_result r = doc->load_buffer(data.data(), data.size(),
                                              pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r) {
    return MakeError(fmt::format("{}: XML格式错误 ({}, 位置{})", part, r.description(), r.offset));
  }
  return nullptr;
}

ErrorRef XlsxWorkbook::Load() {
  std::string data;
  bool missing = false;

  // The package relationships name the workbook part; the usual place
  // serves when they are absent.
  std::string workbook = "xl/workbook.xml";
  if (ErrorRef e = ReadEntry("_rels/.rels", &data, &missing); !e) {
    pugi::xml_document doc;
    if (ErrorRef pe = ParseXml("_rels/.rels", data, &doc)) return pe;
    std::vector<Relationship> rels;
    ReadRels(doc, &rels);
    for (const Relationship& r : rels) {
      if (TypeEndsWith(r.type, "officeDocument")) {
        workbook = ResolveTarget("", r.target);
        break;
      }
    }
  } else if (!missing) {
    return e;
  }

  if (ErrorRef e = ReadEntry(workbook, &data, &missing)) return e;
  pugi::xml_document wb;
  if (ErrorRef e = ParseXml(workbook, data, &wb)) return e;
  pugi::xml_node root = Child(wb, "workbook");
  if (!root) return MakeError(fmt::format("{}: 没有workbook元素", workbook));

  const std::string rels_part = RelsOf(workbook);
  if (ErrorRef e = ReadEntry(rels_part, &data, &missing)) return e;
  pugi::xml_document rels_doc;
  if (ErrorRef e = ParseXml(rels_part, data, &rels_doc)) return e;
  std::vector<Relationship> rels;
  ReadRels(rels_doc, &rels);
  const std::string folder = FolderOf(workbook);

  for (pugi::xml_node s : Child(root, "sheets").children()) {
    if (!Is(s, "sheet")) continue;
    std::string rid;
    for (pugi::xml_attribute a : s.attributes()) {
      std::string_view an(a.name());
      if (an.find(':') != std::string_view::npos && LocalName(a.name()) == "id") rid = a.value();
    }
    Sheet sheet{s.attribute("name").value(), ""};
    for (const Relationship& r : rels) {
      if (r.id == rid && !rid.empty()) sheet.part = ResolveTarget(folder, r.target);
    }
    sheets_.push_back(std::move(sheet));
  }

  std::string shared_part;
  for (const Relationship& r : rels) {
    if (TypeEndsWith(r.type, "sharedStrings")) shared_part = ResolveTarget(folder, r.target);
  }
  if (!shared_part.empty()) {
    if (ErrorRef e = ReadEntry(shared_part, &data, &missing)) return e;
    pugi::xml_document sst;
    if (ErrorRef e = ParseXml(shared_part, data, &sst)) return e;
    for (pugi::xml_node si : Child(sst, "sst").children()) {
      if (Is(si, "si")) shared_.push_back(std::make_shared<const std::string>(StringItem(si)));
    }
  }

  for (const Relationship& r : rels) {
    if (TypeEndsWith(r.type, "styles")) return LoadStyles(ResolveTarget(folder, r.target));
  }
  return nullptr;
}

ErrorRef XlsxWorkbook::LoadStyles(const std::string& part) {
  std::string data;
  bool missing = false;
  if (ErrorRef e = ReadEntry(part, &data, &missing)) return missing ? nullptr : e;
  pugi::xml_document doc;
  if (ErrorRef e = ParseXml(part, data, &doc)) return e;
  pugi::xml_node root = Child(doc, "styleSheet");
  std::vector<std::pair<uint32_t, std::string>> custom;
  for (pugi::xml_node f : Child(root, "numFmts").children()) {
    if (Is(f, "numFmt"))
      custom.emplace_back(f.attribute("numFmtId").as_uint(), f.attribute("formatCode").value());
  }
  for (pugi::xml_node xf : Child(root, "cellXfs").children()) {
    if (!Is(xf, "xf")) continue;
    const uint32_t id = xf.attribute("numFmtId").as_uint();
    std::string_view code = BuiltInFormatCode(id);
    for (const auto& [cid, ccode] : custom) {
      if (cid == id) code = ccode;
    }
    // Only formats of plain digits: 0+ or 0+.0+
    NumberFormat nf;
    size_t dot = code.find('.');
    std::string_view whole = code.substr(0, dot);
    std::string_view frac =
        dot == std::string_view::npos ? std::string_view() : code.substr(dot + 1);
    auto zeros = [](std::string_view z) {
      return !z.empty() && z.size() <= kMaxFormatDigits &&
             z.find_first_not_of('0') == std::string_view::npos;
    };
    if (zeros(whole) && (dot == std::string_view::npos || zeros(frac))) {
      nf.plain = false;
      nf.int_digits = static_cast<int>(whole.size());
      nf.decimals = static_cast<int>(frac.size());
    }
    styles_.push_back(nf);
  }
  return nullptr;
}

std::vector<std::string> XlsxWorkbook::SheetNames() const {
  std::vector<std::string> names;
  for (const Sheet& s : sheets_) names.push_back(s.name);
  return names;
}

bool XlsxWorkbook::HasSheet(std::string_view name) const {
  return std::any_of(sheets_.begin(), sheets_.end(),
                     [&](const Sheet& s) { return s.name == name; });
}

ErrorRef XlsxWorkbook::ReadSheet(std::string_view name, std::vector<XlsxRow>* rows) {
  rows->clear();
  if (!zip_) return MakeError("工作簿未打开");
  auto it =
      std::find_if(sheets_.begin(), sheets_.end(), [&](const Sheet& s) { return s.name == name; });
  if (it == sheets_.end()) return MakeError(fmt::format("没有工作表\"{}\"", name));
  if (it->part.empty()) {
    return MakeError(fmt::format("工作表\"{}\"在工作簿关系中没有对应的部件", name));
  }
  std::string data;
  bool missing = false;
  if (ErrorRef e = ReadEntry(it->part, &data, &missing)) return e;
  pugi::xml_document doc;
  if (ErrorRef e = ParseXml(it->part, data, &doc)) return e;
  data.clear();
  data.shrink_to_fit();

  const std::string& part = it->part;
  pugi::xml_node sheet_data = Child(Child(doc, "worksheet"), "sheetData");
  uint32_t prev_row = 0;
  for (pugi::xml_node rn : sheet_data.children()) {
    if (!Is(rn, "row")) continue;
    XlsxRow row;
    if (pugi::xml_attribute ra = rn.attribute("r")) {
      if (!ParseRowNumber(ra.value(), &row.r)) {
        return MakeError(fmt::format("{}: 行号无效\"{}\"", part, ra.value()));
      }
    } else {
      row.r = prev_row + 1;
      if (row.r > kMaxRow) return MakeError(fmt::format("{}: 行数超过{}", part, kMaxRow));
    }
    prev_row = row.r;
    uint32_t prev_col = 0;
    for (pugi::xml_node cn : rn.children()) {
      if (!Is(cn, "c")) continue;
      uint32_t col = 0, ref_row = 0;
      if (pugi::xml_attribute ref = cn.attribute("r")) {
        if (!ParseCellRef(ref.value(), &col, &ref_row)) {
          return MakeError(fmt::format("{}: 单元格引用无效\"{}\"", part, ref.value()));
        }
      } else {
        col = prev_col + 1;
        if (col > kMaxColumn) return MakeError(fmt::format("{}: 列数超过{}", part, kMaxColumn));
      }
      prev_col = col;

      std::string_view type = cn.attribute("t").value();
      std::string text;
      if (type == "inlineStr") {
        text = StringItem(Child(cn, "is"));
      } else {
        pugi::xml_node v = Child(cn, "v");
        text = TextOf(v);
        if (type == "s" && v) {
          size_t idx = 0;
          std::string_view s = text;
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), idx);
          if (ec != std::errc() || p != s.data() + s.size() || idx >= shared_.size()) {
            return MakeError(fmt::format("{}: 单元格{}的共享字符串序号无效\"{}\"", part,
                                         cn.attribute("r").value(), text));
          }
          row.cells.emplace_back(col, shared_[idx]);  // shared, not copied
          continue;
        } else if (type == "b" && v) {
          text = text == "1" ? "TRUE" : text == "0" ? "FALSE" : text;
        } else if ((type.empty() || type == "n") && v) {
          if (pugi::xml_attribute sa = cn.attribute("s")) {
            size_t style = sa.as_uint(styles_.size());
            std::string shown;
            if (style < styles_.size() && !styles_[style].plain &&
                FormatXlsxNumber(text, styles_[style].int_digits, styles_[style].decimals,
                                 &shown)) {
              text = std::move(shown);
            }
          }
        }
      }
      if (text.empty()) {
        row.cells.emplace_back(col, EmptyText());
      } else {
        row.cells.emplace_back(col, std::move(text));
      }
    }
    rows->push_back(std::move(row));
  }
  return nullptr;
}

}  // namespace torvane
