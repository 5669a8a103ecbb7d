// Browser test of the built-in operator page: headless chromium against
// master mode polling the simulator over a socat pty pair, with a private
// redis-server. Opens the root, follows the redirect, checks readings,
// starts a drive, sets a frequency and watches it confirmed, and sees the
// banner while the service is down and its disappearance when it is back.
// Readings show their labels, scaled values and units; a trend is drawn from a
// snapshot file the test writes (its points checked against the data); an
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
    const t = nowMin - m * 60, raw = 400 + ((m * 37) % 100);
    written.push([t, raw]);
    history += new Date(t * 1000).toISOString().replace(/\.\d{3}Z$/, "Z") + ` {"l1_yl":${raw},"l1_yw":1}\n`;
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
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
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
    return v === "52kPa" || v === "52.2kPa";
  }, 10000);
  if ((await yl.locator("td").first().textContent()) !== "1#炉压力") throw new Error("no label for l1_yl");
  if ((await yl.locator(".unit").textContent()) !== "kPa") throw new Error("no unit for l1_yl");
  // A reading without a label shows its key and raw value.
  const yw = await page.locator('#readings tr[data-key="l1_yw"] td').first().textContent();
  if (yw !== "l1_yw") throw new Error("unlabelled reading shows " + yw);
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
  await drive.locator(".freq").fill("3000");
  await drive.locator(".set").click();
  await until("set reply", async () => ((await drive.locator(".reply").textContent()) || "").startsWith("sdpl 3000"), 5000);
  await until("confirmed", async () => (await drive.getAttribute("data-pending")) === "" &&
    (await drive.locator(".sdpl").textContent()) === "3000", 15000);
  const status = await page.locator("#status").textContent();
  if (!/应答 \d+/.test(status)) throw new Error("no bus figures: " + status);
  fs.mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: path.join(outDir, "operator-page.png"), fullPage: true });

  // The trend of l1_yl over the last hour: one point per written minute at
  // its bucket's middle, the value scaled by 0.1, and the gap left open.
  await yl.click();
  await until("trend drawn", async () => ((await page.locator("#trend path.line").getAttribute("d")) || "").length > 0, 10000);
  const tr = await page.evaluate(() => {
    const svg = document.getElementById("trend");
    return { ...svg.dataset, d: svg.querySelector("path.line").getAttribute("d") };
  });
  const from = Number(tr.from), to = Number(tr.to), lo = Number(tr.lo), hi = Number(tr.hi), pad = Number(tr.pad);
  const xOf = (t) => pad + (t - from) / (to - from) * (800 - 2 * pad);
  const yOf = (v) => 240 - pad - (v - lo) / (hi - lo) * (240 - 2 * pad);
  const pts = [...tr.d.matchAll(/([ML])([\d.]+) ([\d.]+)/g)].map((m) => ({ cmd: m[1], x: Number(m[2]), y: Number(m[3]) }));
  const inWindow = written.filter(([t]) => t >= from);  // the oldest may be just outside
  const lastX = xOf(from + (Math.floor((written[written.length - 1][0] - from) / 60) + 0.5) * 60);
  const mine = pts.filter((p) => p.x <= lastX + 0.2);
  if (mine.length !== inWindow.length) throw new Error(`trend has ${mine.length} points for ${inWindow.length} lines: ${tr.d}`);
  inWindow.forEach(([t, raw], i) => {
    const ex = xOf(from + (Math.floor((t - from) / 60) + 0.5) * 60), ey = yOf(raw * 0.1);
    if (Math.abs(mine[i].x - ex) > 0.2 || Math.abs(mine[i].y - ey) > 0.2) {
      throw new Error(`trend point ${i} at ${mine[i].x},${mine[i].y}, expected ${ex.toFixed(1)},${ey.toFixed(1)}`);
    }
  });
  const moves = mine.filter((p) => p.cmd === "M").length;
  if (moves !== 2) throw new Error(`the gap is not open: ${moves} line starts`);
  await page.locator("#trend").screenshot({ path: path.join(outDir, "trend.png") });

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
