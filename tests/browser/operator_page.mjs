// Browser test of the built-in operator page: headless chromium against
// master mode polling the simulator over a socat pty pair, with a private
// redis-server. Opens the root, follows the redirect, checks readings,
// starts a drive, sets a frequency and watches it confirmed, refuses one
// above the drive's upper limit without sending it, and sees the
// banner while the service is down and its disappearance when it is back.
// Readings show their labels, scaled values and units; a trend of two units is
// drawn from a snapshot file the test writes (its points checked against the
// data, one y axis per unit, times on the time axis, values on hover); an
// alarm raised by the simulator's alarm bits shows and clears, stays listed as
// cleared until acknowledged with one click (recorded with the client's
// address), then is gone; the start from
// the page is in the event list with the client's address.
//
//   node tests/browser/operator_page.mjs <torvane binary> <source dir> <out dir>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Procs, demoSite, freePort, launchChromium, until } from "./rig.mjs";

const [bin, srcDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "torvane-page-"));
const procs = new Procs(work);
const start = (...a) => procs.start(...a);
const stop = (p) => procs.stop(p);

let browser;
let failed = false;
try {
  const env = demoSite(srcDir, work);
  // An hour of minute snapshots of l1_yl before the start, ending five
  // minutes ago, with the service down from 30 to 25 minutes ago.
  fs.mkdirSync(path.join(work, "data"));
  const nowMin = Math.floor(Date.now() / 60000) * 60;
  const written = [];
  let history = "";
  for (let m = 60; m >= 5; m--) {
    if (m <= 30 && m > 25) continue;
    const t = nowMin - m * 60, raw = 400 + ((m * 37) % 100), lt = 1500 + ((m * 13) % 200);
    written.push([t, raw, lt]);
    history += new Date(t * 1000).toISOString().replace(/\.\d{3}Z$/, "Z") + ` {"l1_yl":${raw},"l1_lt_wd":${lt},"l1_yw":1}\n`;
  }
  fs.writeFileSync(path.join(work, "data", "gl12-ls.dat"), history);
  start("socat", ["pty,raw,echo=0,link=" + path.join(work, "board"), "pty,raw,echo=0,link=" + path.join(work, "master")], {}, "socat");
  await until("the line", () => fs.existsSync(path.join(work, "master")), 5000);
  // The board reports alarm bit 0x80 (the first drive) for six state replies
  // after the first thirty (about a minute after polling begins).
  start(bin, ["--start-kzb=COM2:1", "--kzb-faults=alarm=80@30/6"], { ...env, TORVANE_COM2: path.join(work, "board") }, "sim");
  const redisPort = await freePort();
  start("redis-server", ["--port", String(redisPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", work], {}, "redis");
  const httpPort = await freePort();
  const masterArgs = ["--redis=127.0.0.1:" + redisPort, "--httpd=127.0.0.1:" + httpPort + "/gl"];
  const masterEnv = { ...env, TORVANE_COM3: path.join(work, "master") };
  let master = start(bin, masterArgs, masterEnv, "master");
  const base = "http://127.0.0.1:" + httpPort;
  await until("the service", async () => (await fetch(base + "/gl/health/")).ok, 10000);

  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const t0 = Date.now();
  await page.goto(base + "/");
  await page.waitForSelector("#readings tr");
  console.log(`page: ${page.url()} loaded in ${Date.now() - t0} ms`);
  if (!page.url().endsWith("/gl/html/gl1.htm")) throw new Error("not redirected to the boiler page: " + page.url());

  // Readings as the simulator sends them (block 0x40/0x44: l1_yl = 832 or 836 * 10 / 16),
  // under their label, scaled by 0.1 and with their unit.
  const yl = page.locator('#readings tr[data-key="l1_yl"]');
  await until("l1_yl", async () => {
    const v = await yl.locator("td").nth(1).textContent();
    return v === "52.0kPa" || v === "52.2kPa";
  }, 10000);
  if ((await yl.locator("td").first().textContent()) !== "炉压力") throw new Error("no label for l1_yl");
  if ((await yl.locator(".unit").textContent()) !== "kPa") throw new Error("no unit for l1_yl");
  // The demo labels every reading.
  const yw = await page.locator('#readings tr[data-key="l1_yw"] td').first().textContent();
  if (yw !== "水位") throw new Error("l1_yw shows " + yw);
  // The state bytes must have been read before a start can be sent.
  await until("the state byte", async () => (await page.locator('#readings tr[data-key="l1_yx_ztw"]').count()) > 0, 15000);

  const drive = page.locator('.drive[data-drive="xhb1"]');
  await drive.locator(".start").click();
  await until("start reply", async () => /ok$/.test((await drive.locator(".reply").textContent()) || ""), 5000);
  await until("running", async () => (await drive.getAttribute("data-state")) === "running", 10000);
  // The start is in the event list with the client's address and the drive's label.
  await until("start event", async () => {
    const rows = await page.locator("#events tr").allTextContents();
    return rows.some((r) => r.includes("127.0.0.1") && r.includes("1#循环泵") && r.includes("启动") && r.includes("已执行"));
  }, 10000);

  // The set frequency waits for the board to report it (a few seconds at
  // most, possibly shorter than one refresh of the page), then is confirmed.
  // Typed in Hz, sent in the boards' 0.01 Hz.
  await drive.locator(".freq").fill("30");
  await drive.locator(".set").click();
  await until("set reply", async () => ((await drive.locator(".reply").textContent()) || "").startsWith("sdpl 3000"), 5000);
  await until("confirmed", async () => (await drive.getAttribute("data-pending")) === "" &&
    (await drive.locator(".sdpl").textContent()) === "30.00 Hz", 15000);
  // The event shows the frequency in Hz, not the boards' 0.01 Hz.
  await until("frequency event", async () => (await page.locator("#events tr").allTextContents())
    .some((r) => r.includes("1#循环泵") && r.includes("设定频率") && r.includes("30.00 Hz")), 10000);
  // A value no drive can run (355 typed for 35.5 Hz) is refused on the page,
  // with the drive's upper limit: nothing is sent or recorded.
  await drive.locator(".freq").fill("355");
  await drive.locator(".set").click();
  const refusal = (await drive.locator(".reply").textContent()) || "";
  if (refusal !== "设定频率 355.00 Hz 超过上限 50.00 Hz，未执行") throw new Error("355 Hz not refused: " + refusal);
  await drive.locator(".freq").fill("30.005");
  await drive.locator(".set").click();
  if (!/不是 0.01 Hz 的整数倍，未执行$/.test((await drive.locator(".reply").textContent()) || "")) {
    throw new Error("30.005 Hz not refused: " + (await drive.locator(".reply").textContent()));
  }
  const plCsv = fs.readFileSync(path.join(work, "data", "pl.csv"), "utf8");
  if (plCsv.includes("35500") || plCsv.includes("3000.5")) throw new Error("a refused value was recorded: " + plCsv);
  const status = await page.locator("#status").textContent();
  if (!/应答 \d+/.test(status)) throw new Error("no bus figures: " + status);
  fs.mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: path.join(outDir, "operator-page.png"), fullPage: true });

  // The trend of l1_yl (kPa) and l1_lt_wd (℃) over the last hour: one
  // point per written minute at its bucket's middle, scaled by 0.1, the gap
  // left open; one y axis per unit; local times on the time axis.
  await yl.click();
  await page.locator('#readings tr[data-key="l1_lt_wd"]').click();
  await until("trend drawn", async () => await page.evaluate(() => {
    const c = document.getElementById("trend").chart;
    return !!c && c.series.length === 3 && c.data[1].some((v) => v !== null) && c.data[2].some((v) => v !== null);
  }), 10000);
  const tr = await page.evaluate(() => {
    const c = document.getElementById("trend").chart, box = document.getElementById("trend");
    return { from: Number(box.dataset.from), step: Number(box.dataset.step), xs: c.data[0], yl: c.data[1], lt: c.data[2],
             axes: c.axes.map((a) => ({ scale: a.scale, label: a.label, values: a._values })) };
  });
  for (const [t, raw, lt] of written) {
    if (t < tr.from) continue;  // the oldest may be just outside
    const i = Math.floor((t - tr.from) / tr.step);
    if (tr.xs[i] !== tr.from + (i + 0.5) * tr.step) throw new Error(`trend time ${i}: ${tr.xs[i]}`);
    if (Math.abs(tr.yl[i] - raw * 0.1) > 1e-9 || Math.abs(tr.lt[i] - lt * 0.1) > 1e-9) {
      throw new Error(`trend point ${i}: ${tr.yl[i]} kPa ${tr.lt[i]} ℃, written ${raw}`);
    }
  }
  // The five minutes the service was down are a gap.
  const gapAt = Math.floor((nowMin - 28 * 60 - tr.from) / tr.step);
  if (tr.yl[gapAt] !== null) throw new Error("the gap is drawn: " + tr.yl[gapAt]);
  const yAxes = tr.axes.filter((a) => a.scale !== "x");
  if (yAxes.map((a) => a.label).join(",") !== "kPa,℃") throw new Error("y axes: " + JSON.stringify(yAxes));
  if (!tr.axes[0].values.length || !tr.axes[0].values.every((v) => /^\d\d:\d\d$/.test(v))) {
    throw new Error("time axis: " + JSON.stringify(tr.axes[0].values));
  }
  await page.locator("#trend").screenshot({ path: path.join(outDir, "trend.png") });
  // Hover over the last written minute: the legend shows both values with their units.
  const [hx, over] = await page.evaluate((t) => {
    const c = document.getElementById("trend").chart;
    return [c.valToPos(t, "x"), c.over.getBoundingClientRect().toJSON()];
  }, tr.from + (Math.floor((written[written.length - 1][0] - tr.from) / tr.step) + 0.5) * tr.step);
  await page.mouse.move(over.x + hx, over.y + over.height / 2);
  await until("hover values", async () => {
    const v = await page.locator("#trend .u-legend .u-value").allTextContents();
    return v.length === 3 && /\d\d:\d\d:\d\d/.test(v[0]) && / kPa$/.test(v[1]) && / ℃$/.test(v[2]);
  }, 5000);
  await page.locator("#trend").screenshot({ path: path.join(outDir, "trend-hover.png") });
  await page.mouse.move(0, 0);
  // What is shown, downloaded: the CSV row by row in local time, the PNG.
  const [csvDl] = await Promise.all([page.waitForEvent("download"), page.locator("#trendCsv").click()]);
  const csvLines = fs.readFileSync(await csvDl.path(), "utf8").split("\r\n");
  // A title row (the boiler and the range), then each column with its boiler and unit.
  const titleRe = /^1#锅炉 趋势 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d 至 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/;
  if (!titleRe.test(csvLines[0].replace(/^\ufeff/, "")) || csvLines[1] !== "时间,1#锅炉 炉压力 (kPa),1#锅炉 炉膛温度 (℃)" ||
      csvLines.length !== tr.xs.length + 3) {
    throw new Error("trend CSV: " + csvLines.slice(0, 3).join(" | ") + ` (${csvLines.length} lines)`);
  }
  // The PNG: its title (boiler, range) above the legend with the units, above the chart.
  const [pngDl] = await Promise.all([page.waitForEvent("download"), page.locator("#trendPng").click()]);
  const png = fs.readFileSync(await pngDl.path());
  if (!png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) {
    throw new Error("trend PNG is not a PNG");
  }
  const pngTitle = await page.locator("#trend").getAttribute("data-png-title");
  const chartH = await page.evaluate(() => document.getElementById("trend").chart.ctx.canvas.height);
  if (!titleRe.test(pngTitle || "") || png.readUInt32BE(20) <= chartH || !pngDl.suggestedFilename().startsWith("1#锅炉-趋势-")) {
    throw new Error(`trend PNG: title ${pngTitle}, ${png.readUInt32BE(20)} px high for a chart of ${chartH}, ${pngDl.suggestedFilename()}`);
  }
  fs.copyFileSync(await pngDl.path(), path.join(outDir, "trend-download.png"));
  // A range picked by hand: the chart shows exactly it.
  const local = (t) => { const d = new Date(t * 1000), p = (n) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`; };
  await page.locator("#trendFrom").fill(local(nowMin - 40 * 60));
  await page.locator("#trendTo").fill(local(nowMin - 20 * 60));
  await page.locator("#trendCustom").click();
  await until("custom range", async () => (await page.locator("#trend").getAttribute("data-from")) === String(nowMin - 40 * 60) &&
    (await page.locator("#trend").getAttribute("data-to")) === String(nowMin - 20 * 60), 5000);

  // The board's alarm bit: shown on top within 10 s, with its label.
  let raisedAt = 0;
  await until("alarm bits", async () => {
    const rtd = await (await fetch(base + "/gl/rtd")).json();
    if (rtd.l1_bj_ztw > 0) raisedAt = Date.now();
    return raisedAt > 0;
  }, 120000);
  const alarm = page.locator('#alarmList li[data-key="l1_xhb1_warning"]');
  await until("alarm shown", async () => (await alarm.count()) > 0, 10000);
  console.log(`alarm shown ${Date.now() - raisedAt} ms after the bits`);
  const alarmText = await alarm.textContent();
  if (!alarmText.includes("1#循环泵") || !alarmText.includes("变频器报警") || !alarmText.includes("自 ")) {
    throw new Error("alarm text: " + alarmText);
  }
  await page.locator("#alarms").screenshot({ path: path.join(outDir, "alarms.png") });
  // Cleared before anybody acknowledged it: listed as such until acknowledged.
  await until("alarm cleared", async () => (await alarm.getAttribute("data-state")) === "cleared_unacknowledged", 60000);
  await page.locator("#alarms").screenshot({ path: path.join(outDir, "alarm-cleared-unacknowledged.png") });
  await alarm.locator("button.ack").click();
  await until("alarm acknowledged", async () => (await alarm.count()) === 0, 5000);
  await until("alarm events", async () => {
    const rows = await page.locator('#events tr[data-event="alarm"]').allTextContents();
    return rows.some((r) => r.includes("报警解除")) && rows.some((r) => r.includes("1#循环泵")) &&
      rows.some((r) => r.includes("报警确认") && r.includes("127.0.0.1"));
  }, 10000);

  // The service goes away: the banner shows; it comes back: the banner goes.
  await stop(master);
  await until("banner on", async () => (await page.locator("#banner").getAttribute("class")) === "on", 10000);
  master = start(bin, masterArgs, masterEnv, "master2");
  await until("banner off", async () => (await page.locator("#banner").getAttribute("class")) === "", 15000);
  console.log("operator page: ok");
} catch (e) {
  failed = true;
  console.error("operator page: FAILED:", e.message);
  procs.dump(["master.out", "master2.out", "sim.out"]);
} finally {
  if (browser) await browser.close();
  await procs.stopAll();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
