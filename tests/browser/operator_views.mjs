// Browser test of the operator page's views against the demo plant (its INI
// files, the simulator answering both boards over a socat pty pair): the
// header with every boiler and one click to each, the overview, 404 with a
// link back for a boiler the site does not have, values as operators read
// them (label decimals and units, state bytes as named bits, drive
// frequencies in Hz), the demo's power against its own flow and
// temperatures, the trend (time axis, one y axis per unit, hover values)
// and the shift log sheet (hour rows and energy against the snapshot file
// the test writes, the CSV, the print preview as PDF turned to PNG).
// Screenshots go to <out dir>.
//
//   node tests/browser/operator_views.mjs <torvane binary> <source dir> <out dir>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Procs, demoSite, launchChromium, startDemoPlant, until } from "./rig.mjs";

const [bin, srcDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "torvane-views-"));
const procs = new Procs(work);
const fail = (msg) => { throw new Error(msg); };
const pad = (n) => String(n).padStart(2, "0");

let browser;
let failed = false;
try {
  const env = demoSite(srcDir, work);
  // One alarm on each boiler: the boiler page must show its alarms with its
  // readings and drives.
  const formular = path.join(work, "formular.ini");
  fs.writeFileSync(formular, fs.readFileSync(formular, "utf8").split("\n").map((l) =>
    /^(l1_ckwd|l2_lt_wd) =/.test(l) ? l + ", high=100" : l).join("\n"));
  fs.mkdirSync(outDir, { recursive: true });
  // Yesterday's first shift (08:00 to 16:00 local, the default shifts): a
  // snapshot each minute, the service down from 11:00 to 12:00, the power
  // and the furnace temperature changing by the minute.
  fs.mkdirSync(path.join(work, "data"));
  const y = new Date(Date.now() - 86400000);
  const date = `${y.getFullYear()}-${pad(y.getMonth() + 1)}-${pad(y.getDate())}`;
  const shiftFrom = new Date(y.getFullYear(), y.getMonth(), y.getDate(), 8, 0, 0).getTime() / 1000;
  const snapshots = [];
  let history = "";
  for (let t = shiftFrom; t < shiftFrom + 8 * 3600; t += 60) {
    if (t >= shiftFrom + 3 * 3600 && t < shiftFrom + 4 * 3600) continue;
    const m = (t - shiftFrom) / 60;
    const row = { l1_lt_wd: 1400 + (m * 7) % 300, l1_sc_gl: 900 + (m % 37) * 5, l1_yx_ztw: 128 };
    snapshots.push([t, row]);
    history += new Date(t * 1000).toISOString().replace(/\.\d{3}Z$/, "Z") + " " + JSON.stringify(row) + "\n";
  }
  fs.writeFileSync(path.join(work, "data", "gl12-ls.dat"), history);

  const { base } = await startDemoPlant(procs, bin, work, env);
  await until("the service", async () => (await fetch(base + "/gl/health/")).ok, 10000);
  await until("the boiler list", async () => (await (await fetch(base + "/gl/meta")).json()).boilers.length === 2, 10000);

  // A boiler the site does not have: 404 with a link back.
  const unknown = await fetch(base + "/gl/html/gl3.htm");
  if (unknown.status !== 404) fail("gl3.htm answers " + unknown.status);
  if (!/href="\/gl\/html\/overview.htm"/.test(await unknown.text())) fail("no link back on the 404 page");

  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(base + "/gl/html/gl1.htm");
  const lt = page.locator('#readings tr[data-key="l1_lt_wd"] td').nth(1);
  await until("readings", async () => /^\d+\.\d℃$/.test((await lt.textContent()) || ""), 20000);

  // The header: both boilers, their communication state and alarm count.
  const nav = page.locator("#navBoilers a");
  await until("header", async () => (await nav.count()) === 2 && (await nav.first().getAttribute("data-comm")) === "ok", 20000);
  const navText = await nav.allTextContents();
  if (!navText[0].startsWith("1#锅炉") || !navText[1].startsWith("2#锅炉")) fail("header: " + navText);
  if ((await nav.first().getAttribute("data-alarms")) === null) fail("no alarm count in the header");

  // Every value read through its label: decimals of the scale, the unit.
  await until("state bytes", async () => (await page.locator('#readings tr[data-key="l1_yx_ztw"] i').count()) === 3, 20000);
  // (A reading's age, shown while it is stale, is left out.)
  const rows = await page.$$eval("#readings tr", (trs) => trs.map((tr) => {
    const v = tr.cells[1].cloneNode(true);
    v.querySelectorAll(".age").forEach((a) => a.remove());
    return { key: tr.dataset.key, name: tr.cells[0].textContent, value: v.textContent };
  }));
  for (const r of rows) {
    if (r.name === r.key) fail("a reading without its label: " + r.key);
    if (/_ztw$/.test(r.key)) {
      if (!/^1#循环泵 (运行|停止)2#循环泵 (运行|停止)鼓风机 (运行|停止)$/.test(r.value) &&
          !/^1#循环泵 (报警|正常)2#循环泵 (报警|正常)鼓风机 (报警|正常)$/.test(r.value)) fail("state bits: " + JSON.stringify(r));
    } else if (!/^-?\d+(\.\d)?(℃|kPa|m³\/h|Pa|mm|kW|GJ)$/.test(r.value)) {
      fail("reading without its unit or decimals: " + JSON.stringify(r));
    }
  }
  const tempRow = rows.find((r) => r.key === "l1_lt_wd");
  if (!/^\d+\.\d℃$/.test(tempRow.value)) fail("temperature: " + tempRow.value);
  // Drive frequencies in Hz.
  const sxpl = await page.locator('.drive[data-drive="xhb1"] .sxpl').textContent();
  if (!/^\d+\.\d\d Hz$/.test(sxpl)) fail("upper frequency: " + sxpl);
  // The demo agrees with itself: the power shown from the flow and
  // temperatures shown (1.163 kW per m³/h and K) within 1 %.
  const shown = async (k) => parseFloat(await page.locator(`#readings tr[data-key="${k}"] td`).nth(1).textContent());
  const flow = await shown("l1_gls_ll"), supply = await shown("l1_glgs_wd"), ret = await shown("l1_glhs_wd");
  const power = parseFloat(await page.locator("#power").textContent());
  const expected = 1.163 * flow * (supply - ret);
  if (!(Math.abs(power - expected) <= 0.01 * Math.abs(expected))) {
    fail(`power ${power} kW, flow ${flow} m³/h × (${supply} − ${ret}) ℃ × 1.163 = ${expected.toFixed(1)}`);
  }
  console.log(`demo power ${power} kW, from flow and temperatures ${expected.toFixed(1)} kW`);
  await page.screenshot({ path: path.join(outDir, "views-boiler.png"), fullPage: true });

  // One click to boiler 2, one to the overview.
  await nav.nth(1).click();
  await page.waitForURL(/\/gl\/html\/gl2\.htm$/);
  await page.locator("#navOverview").click();
  await page.waitForURL(/\/gl\/html\/overview\.htm$/);
  await until("overview", async () => (await page.locator("#overview section.gl").count()) === 2 &&
    (await page.locator('#overview section.gl[data-code="l2"] tr').count()) > 0, 15000);
  const ov = await page.locator('#overview section.gl[data-code="l1"]').textContent();
  if (!ov.includes("输出功率") || !ov.includes("1#循环泵") || !/\d+\.\d ℃/.test(ov)) fail("overview: " + ov);
  await page.screenshot({ path: path.join(outDir, "views-overview.png"), fullPage: true });
  // The overview's drive rows: the set frequency labelled, the card's words.
  const ovDrives = await page.$$eval("#overview .drive", (ds) => ds.map((d) => [...d.querySelectorAll(".top > *")].map((e) => e.textContent)));
  for (const cells of ovDrives) {
    if (!/^设定频率 (\d+\.\d\d Hz|未设定|断线)$/.test(cells[1]) || !/^(运行|停止|已停机\(命令\)|报警|未知)$/.test(cells[2]) ||
        cells.includes("—")) throw new Error("overview drive row: " + cells.join(" | "));
  }
  const ovAlarms = await page.$$eval("#overview section.gl .alarm", (as) => as.map((a) => [a.closest("section").dataset.code, a.textContent]));
  if (ovAlarms.length < 2 || ovAlarms.some(([c, t]) => !t.startsWith(c.slice(1) + "#锅炉 "))) throw new Error("overview alarms: " + JSON.stringify(ovAlarms));

  // The boiler page on the control room's screens and on a phone: no
  // horizontal scroll; on the screens no reading's label wraps and the
  // boiler's alarms, readings and drives are all in view without scrolling.
  for (const [w, h] of [[1366, 768], [1920, 1080], [390, 844]]) {
    const p = await browser.newPage({ viewport: { width: w, height: h } });
    await p.goto(base + "/gl/html/gl1.htm");
    await until(`readings at ${w}×${h}`, async () => (await p.locator("#readings tr").count()) >= 11 &&
      (await p.locator('#alarmList li[data-key="l1_ckwd"]').count()) === 1 &&
      (await p.locator(".drive .badge").allTextContents()).every((t) => t !== "—"), 20000);
    const fit = await p.evaluate(() => {
      const lines = (e) => { const r = document.createRange(); r.selectNodeContents(e); return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size; };
      const bottom = (sel) => Math.max(...[...document.querySelectorAll(sel)].map((e) => e.getBoundingClientRect().bottom));
      return {
        scroll: document.documentElement.scrollWidth - window.innerWidth,
        wrapped: [...document.querySelectorAll("#readings td:first-child")].filter((td) => lines(td) > 1).map((td) => td.textContent),
        bottom: Math.max(bottom("#readings tr"), bottom("#drives .drive"), bottom("#alarmList li")),
        height: window.innerHeight,
      };
    });
    await p.screenshot({ path: path.join(outDir, `views-boiler-${w}x${h}.png`) });
    if (fit.scroll > 0) throw new Error(`${w}×${h}: horizontal scroll of ${fit.scroll} px`);
    if (w > 1000 && fit.wrapped.length) throw new Error(`${w}×${h}: labels wrap: ${fit.wrapped.join(", ")}`);
    if (w > 1000 && fit.bottom > fit.height) throw new Error(`${w}×${h}: readings, drives and alarms end at ${fit.bottom} px of ${fit.height}`);
    if (w < 1000 && !(await p.locator('.drive[data-drive="xhb1"] .start').isVisible())) throw new Error("phone: no start button");
    await p.close();
  }

  // The shift log sheet of yesterday's first shift: one row per hour, each
  // the hour's last snapshot and its energy, against the file written.
  await page.locator("#navReport").click();
  await page.waitForURL(/\/gl\/html\/report\.htm/);
  await page.locator("#repDate").fill(date);
  await page.locator("#repShift").selectOption("1");
  await page.locator("#repShow").click();
  const hourRows = page.locator('#repOut .boiler[data-code="l1"] tr.hour');
  await until("report rows", async () => (await hourRows.count()) === 8 &&
    (await page.locator("#repOut h1").textContent()).includes(date + " 第1班"), 10000);
  const head = await page.$$eval('#repOut .boiler[data-code="l1"] thead th', (ths) => ths.map((th) => th.textContent));
  const ltCol = head.indexOf("炉膛温度 (℃)");
  if (ltCol < 0 || head[head.length - 1] !== "能量 (kWh)") fail("report header: " + head);
  const got = await hourRows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  let total = 0;
  for (let h = 0; h < 8; h++) {
    const from = shiftFrom + h * 3600, mine = snapshots.filter(([t]) => t >= from && t < from + 3600);
    const last = mine.length ? (mine[mine.length - 1][1].l1_lt_wd * 0.1).toFixed(1) : "";
    const kwh = mine.reduce((s, [, r]) => s + r.l1_sc_gl, 0) / 60;  // each snapshot one minute
    total += kwh;
    const row = got[h];
    if (row[0] !== `${pad(8 + h)}:00`) fail(`hour ${h}: ${row[0]}`);
    if (row[ltCol] !== last) fail(`hour ${row[0]}: 炉膛温度 ${row[ltCol]}, the file's last ${last}`);
    if (row[row.length - 1] !== (mine.length ? kwh.toFixed(1) : "")) fail(`hour ${row[0]}: energy ${row[row.length - 1]}, the file ${kwh.toFixed(1)}`);
  }
  const totalShown = await page.locator('#repOut .boiler[data-code="l1"] .energyTotal').textContent();
  if (totalShown !== total.toFixed(1)) fail(`shift energy ${totalShown}, the file ${total.toFixed(1)}`);
  console.log(`report: 8 hour rows, shift energy ${totalShown} kWh`);
  await page.screenshot({ path: path.join(outDir, "views-report.png"), fullPage: true });
  // The CSV behind the download link holds the same rows.
  const bytes = Buffer.from(await (await fetch(base + (await page.locator("#repCsv").getAttribute("href")))).arrayBuffer());
  const csv = bytes.toString("utf8");
  if (!csv.startsWith("\ufeff运行记录") || !csv.includes(`合计${",".repeat(head.length - 1)}${total.toFixed(1)}\r\n`)) {
    fail("CSV: " + csv.slice(0, 600));
  }
  // Opened at 02:00 (the page's clock fixed), the sheet is the night
  // shift in progress: the 3rd shift of the day before, 00:00 to 08:00.
  {
    const p = await browser.newPage({ viewport: { width: 1366, height: 768 } });
    const now = new Date(), at2 = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 2, 0, 0);
    const before = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
    const day = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
    await p.clock.setFixedTime(at2);
    await p.goto(base + "/gl/html/report.htm");
    await until("the night shift's sheet", async () => ((await p.locator("#repOut h1").textContent()) || "").includes("第3班"), 10000);
    const title = await p.locator("#repOut h1").textContent(), period = await p.locator("#repOut .period").textContent();
    if ((await p.locator("#repDate").inputValue()) !== day(before) || (await p.locator("#repShift").inputValue()) !== "3" ||
        !title.includes(day(before) + " 第3班 00:00–08:00") || period !== `时段: ${day(at2)} 00:00 至 ${day(at2)} 08:00`) {
      throw new Error(`at 02:00: ${await p.locator("#repDate").inputValue()} shift ${await p.locator("#repShift").inputValue()}, ${title}, ${period}`);
    }
    const date = await p.locator("#repDate").evaluate((e) => [e.scrollWidth, e.clientWidth]);
    if (date[0] > date[1]) throw new Error("the date field is cut: " + date);
    await p.screenshot({ path: path.join(outDir, "views-report-0200.png") });
    await p.close();
  }
  // The print preview: A4 landscape, no header or controls.
  await page.emulateMedia({ media: "print" });
  if (await page.locator("nav").isVisible()) fail("the header is printed");
  await page.pdf({ path: path.join(work, "report.pdf"), format: "A4", landscape: true, printBackground: true, preferCSSPageSize: true });
  execFileSync("pdftoppm", ["-png", "-r", "60", "-f", "1", "-l", "1", "-singlefile", path.join(work, "report.pdf"),
                            path.join(outDir, "views-report-print")]);
  await page.emulateMedia({ media: "screen" });
  console.log("operator views: ok");
} catch (e) {
  failed = true;
  console.error("operator views: FAILED:", e.message);
  const shot = browser && browser.contexts()[0] && browser.contexts()[0].pages()[0];
  if (shot) await shot.screenshot({ path: path.join(outDir, "views-failed.png"), fullPage: true }).catch(() => {});
  procs.dump(["master.out", "sim.out"]);
} finally {
  if (browser) await browser.close();
  await procs.stopAll();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
