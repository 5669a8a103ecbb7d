#!/usr/bin/python3
"""Writes the small workbooks the header-generator tests read, into OUTDIR.

    make_workbooks.py OUTDIR

protocol.xlsx   written by openpyxl (shared strings, numeric cells): a title
                row, addresses 1 and 01, codes "40/44" and "140", a short G,
                a sheet before the fixed-read sheet.
handmade.xlsx   written part by part: inline strings, rich-text shared
                strings, cells without references, a sparse row, prefixed
                element names, the sheet at a path named only by the
                workbook relationships.
nosheet.xlsx    a workbook without the fixed-read sheet.
corrupt.xlsx    not a zip archive.
truncated.xlsx  protocol.xlsx cut in half.
bomb.xlsx       a sheet that inflates to 40 MiB.
liar.xlsx       a sheet whose directory entry understates its size.
hostile.xlsx    rows whose G or F would forge sections or keys through line
                breaks, invalid names and lengths, among valid rows.
formats.xlsx    numbers shown through the formats "00", "0.0" and "0".
shared.xlsx     2000 rows whose B, C, F and G all refer to one shared string
                of 1 MiB: a 30 KB file that a reader copying cell texts per
                cell would blow up to gigabytes.
"""

import io
import os
import struct
import sys
import zipfile

import openpyxl

SHEET = "固定读回复"


def protocol(path):
    wb = openpyxl.Workbook()
    wb.active.title = "说明"
    wb.active["A1"] = "protocol notes"
    ws = wb.create_sheet(SHEET)
    rows = [
        ("序号", "地址", "功能码", "说明", "备注", "字节", "名称"),
        (1, 1, 43, "state", None, 1, "abcl1_yx_ztw"),
        (2, 1, "43", "alarm", None, "1", "abcl1_bj_ztw"),
        (3, 1, "40/44", "flow", None, "2", "xyzl1_gls_ll"),
        (4, 1, "140", "temp", None, "2A", "xyzl1_glgs_wd"),
        (5, "01", "40", "other board", None, "2", "xyzl01_ll"),
        (6, 1, "41", "spare", None, "1-", "---"),
        (7, 1, "41", "short name", None, "2", "ab"),
        (8, 2, "45", "drive", None, "2a", "锅炉一xhb1_pl"),
        (9, "x1", "40", "not an address", None, "2", "abcnope"),
        (10, 1, "99", "no code", None, "2", "abcnope2"),
    ]
    for r in rows:
        ws.append(list(r))
    wb.save(path)


CT = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
</Types>"""

ROOT_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="book/main.xml"/>
</Relationships>"""

WB = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:rel="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<x:sheets>
<x:sheet name="Other" sheetId="1" rel:id="rId7"/>
<x:sheet name="%s" sheetId="2" rel:id="rId3"/>
</x:sheets>
</x:workbook>""" % SHEET

WB_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="sheets/other.xml"/>
<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/book/sheets/../sheets/fixed.xml"/>
<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="strings.xml"/>
</Relationships>"""

SST = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<x:sst xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="3" uniqueCount="3">
<x:si><x:t>40/44</x:t></x:si>
<x:si><x:r><x:rPr><x:b/></x:rPr><x:t>abc</x:t></x:r><x:r><x:t xml:space="preserve">l7_</x:t></x:r><x:r><x:t>rich</x:t></x:r><x:rPh sb="0" eb="1"><x:t>PHONETIC</x:t></x:rPh></x:si>
<x:si><x:t>2A</x:t></x:si>
</x:sst>"""

OTHER = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>
<x:row r="1"><x:c r="B1"><x:v>9</x:v></x:c><x:c r="C1" t="inlineStr"><x:is><x:t>40</x:t></x:is></x:c>
<x:c r="F1"><x:v>2</x:v></x:c><x:c r="G1" t="inlineStr"><x:is><x:t>abcwrong_sheet</x:t></x:is></x:c></x:row>
</x:sheetData></x:worksheet>"""

# Row 1: all cells referenced; shared strings with rich text.
# Row 3 (row 2 absent): cells without references, so A, B, C ... in order.
# Row 7: sparse (B, C, F, G only) with inline strings, a rich inline string and a CDATA piece.
# Row 8: no row number (follows 7), a boolean and a formula string.
FIXED = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>
<x:row r="1"><x:c r="B1"><x:v>7</x:v></x:c><x:c r="C1" t="s"><x:v>0</x:v></x:c>
<x:c r="F1" t="s"><x:v>2</x:v></x:c><x:c r="G1" t="s"><x:v>1</x:v></x:c></x:row>
<x:row r="3"><x:c><x:v>1</x:v></x:c><x:c><x:v>7</x:v></x:c><x:c t="inlineStr"><x:is><x:t>41</x:t></x:is></x:c>
<x:c/><x:c/><x:c><x:v>1</x:v></x:c><x:c t="inlineStr"><x:is><x:t>xyzl7_seq</x:t></x:is></x:c></x:row>
<x:row r="7"><x:c r="G7" t="inlineStr"><x:is><x:r><x:t>zzz</x:t></x:r><x:r><x:t>l7_in</x:t></x:r></x:is></x:c>
<x:c r="B7" t="str"><x:v>7</x:v></x:c><x:c r="C7" t="inlineStr"><x:is><x:t><![CDATA[4]]>4</x:t></x:is></x:c>
<x:c r="F7"><x:v>1.5</x:v></x:c></x:row>
<x:row><x:c r="B8"><x:v>7</x:v></x:c><x:c r="C8" t="b"><x:v>1</x:v></x:c><x:c r="F8" t="str"><x:f>A1</x:f><x:v>1-</x:v></x:c>
<x:c r="G8" t="inlineStr"><x:is><x:t>abcl7_bool</x:t></x:is></x:c></x:row>
</x:sheetData></x:worksheet>"""


def handmade(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CT)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("book/main.xml", WB)
        z.writestr("book/_rels/main.xml.rels", WB_RELS)
        z.writestr("book/strings.xml", SST)
        z.writestr("book/sheets/other.xml", OTHER)
        z.writestr("book/sheets/fixed.xml", FIXED)


def hostile(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = SHEET
    rows = [
        (1, 1, "40", None, None, "2", "abcfoo\n[kzb:9]\nres40 = evil:2"),
        (2, 1, "40", None, None, "2\n[kzb:8]", "abcbar"),
        (3, 1, "40", None, None, "1", "abcok_1"),
        (4, 1, "40", None, None, "1", "abc"),
        (5, 1, "40", None, None, "1", "abcsp ace"),
        (6, 1, "40", None, None, "1", "abc名字"),
        (7, 1, "40", None, None, "1", "abc" + "n" * 65),
        (8, 1, "40", None, None, "1", "abc" + "n" * 64),
        (9, 1, "40", None, None, "0", "abczero"),
        (10, 1, "40", None, None, "24", "abctoolong"),
        (11, 1, "40", None, None, "2AB", "abctwoletters"),
        (12, 1, "40", None, None, "1.5", "abcdecimal"),
        (13, 1, "40", None, None, None, "abcnof"),
        (14, 1, "40", None, None, "99999999999999999999", "abchuge"),
        (15, 1, "41", None, None, "2a", "abcok_2"),
        (16, 1, "41", None, None, "4-", "abcok_3"),
        (17, 1, "41", None, None, "1", "abcevil:2,x"),
    ]
    for r in rows:
        ws.append(list(r))
    wb.save(path)


def formats(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = SHEET
    # (B, B format, C, C format, F, F format, G)
    rows = [
        (1, "00", 40, "0.0", 2, "General", "abczero_padded"),
        (2, "0.0", 40, "General", 1, "General", "abcnot_an_address"),
        (1, "00", 41, "General", 1.5, "0", "abcrounded_length"),
        (1, "General", 41, "General", 1, "General", "abcplain_one"),
        (7, "000", 43.04, "0.0", 2, "0.0", "abcshown_two_point_zero"),
        (7, "000", 42.96, "0.0", 1, "0", "abcrounded_code"),
    ]
    for i, (b, bf, c, cf, f, ff, g) in enumerate(rows, start=1):
        for col, value, fmt in ((2, b, bf), (3, c, cf), (6, f, ff)):
            cell = ws.cell(row=i, column=col, value=value)
            cell.number_format = fmt
        ws.cell(row=i, column=7, value=g)
    wb.save(path)


def shared(path, rows, size, columns="BCFG", dense=False):
    """One shared string referred to by the cells of `columns` in every row
    (the other columns of B, C, F, G hold 1, 40, 2 and abcname). The string
    is zeros ending in 44: an address in B, code 44 in C, a name too long in
    G. `dense` leaves out the row and cell references (empty cells stand for
    A, D and E), so that the most rows fit the reader's limits."""
    big = "0" * (size - 2) + "44"
    plain = {"B": "<v>1</v>", "C": "<v>40</v>", "F": "<v>2</v>",
             "G": '<is><t>abcname</t></is>'}
    cells = "".join(
        '<c r="%s{0}" t="s"><v>0</v></c>' % col if col in columns else
        '<c r="%s{0}"%s>%s</c>' % (col, ' t="inlineStr"' if col == "G" else "", plain[col])
        for col in "BCFG")
    if dense:
        cells = "<c/>" + cells.replace('<c r="B{0}"', "<c").replace('<c r="C{0}"', "<c") \
            .replace('<c r="F{0}"', "<c/><c/><c").replace('<c r="G{0}"', "<c")
    sheet = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
             '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
             '<sheetData>']
    for r in range(1, rows + 1):
        sheet.append("<row>%s</row>" % cells if dense else
                     '<row r="%d">%s</row>' % (r, cells.format(r)))
    sheet.append("</sheetData></worksheet>")
    sst = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
           '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="%d" '
           'uniqueCount="1"><si><t>%s</t></si></sst>' % (rows * 4, big))
    wb = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<sheets><sheet name="%s" sheetId="1" r:id="rId1"/></sheets></workbook>""" % SHEET
    rels = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>
<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>
</Relationships>"""
    root = ROOT_RELS.replace("book/main.xml", "xl/workbook.xml")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("[Content_Types].xml", CT)
        z.writestr("_rels/.rels", root)
        z.writestr("xl/workbook.xml", wb)
        z.writestr("xl/_rels/workbook.xml.rels", rels)
        z.writestr("xl/sharedStrings.xml", sst)
        z.writestr("xl/worksheets/sheet1.xml", "".join(sheet))


def nosheet(path):
    wb = openpyxl.Workbook()
    wb.active.title = "Sheet1"
    wb.active["B2"] = 1
    wb.save(path)


def replace_sheet(src, dst, data, method=zipfile.ZIP_DEFLATED):
    """Copies src with the fixed-read sheet's XML replaced by `data`."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", method) as zout:
        for info in zin.infolist():
            body = zin.read(info.filename)
            if info.filename == "xl/worksheets/sheet2.xml":
                body = data
            zout.writestr(info.filename, body, compress_type=method)


def liar(src, dst):
    """The sheet's sizes in the directory say 100 bytes; it inflates to more."""
    replace_sheet(src, dst, open_sheet(src) + b" " * 4096)
    raw = bytearray(open(dst, "rb").read())
    name = b"xl/worksheets/sheet2.xml"
    # Central directory entry: signature PK\1\2, uncompressed size at +24.
    pos = raw.find(b"PK\x01\x02")
    while pos >= 0:
        n = struct.unpack_from("<H", raw, pos + 28)[0]
        if raw[pos + 46:pos + 46 + n] == name:
            struct.pack_into("<I", raw, pos + 24, 100)
            local = struct.unpack_from("<I", raw, pos + 42)[0]
            struct.pack_into("<I", raw, local + 22, 100)
        pos = raw.find(b"PK\x01\x02", pos + 4)
    open(dst, "wb").write(bytes(raw))


def open_sheet(src):
    with zipfile.ZipFile(src) as z:
        return z.read("xl/worksheets/sheet2.xml")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    p = os.path.join(out, "protocol.xlsx")
    protocol(p)
    handmade(os.path.join(out, "handmade.xlsx"))
    nosheet(os.path.join(out, "nosheet.xlsx"))
    with open(os.path.join(out, "corrupt.xlsx"), "wb") as f:
        f.write(b"this is not a workbook\n" * 10)
    data = open(p, "rb").read()
    with open(os.path.join(out, "truncated.xlsx"), "wb") as f:
        f.write(data[: len(data) // 2])
    sheet = open_sheet(p)
    replace_sheet(p, os.path.join(out, "bomb.xlsx"),
                  sheet.replace(b"<sheetData>", b"<sheetData>" + b" " * (40 << 20), 1))
    liar(p, os.path.join(out, "liar.xlsx"))
    hostile(os.path.join(out, "hostile.xlsx"))
    formats(os.path.join(out, "formats.xlsx"))
    shared(os.path.join(out, "shared.xlsx"), 2000, 1 << 20)
    print(out)


if __name__ == "__main__":
    main()
