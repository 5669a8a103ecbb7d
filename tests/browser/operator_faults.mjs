// Browser test of the operator page when communication fails: no port at all,
// then a board that falls silent and comes back (the simulator's down=N/M).
// Screenshots of each state go to <out dir>. Checked: no drive reads "停止"
// while its state is unknown, limits never read show "—", the line's alarm
// names its reason, a silent board's "通讯中断" is raised within
// txErrMaxTimes + 1 failed reads plus one monitor tick (its value at raise)
// and clears by itself; the console tells the raise and the clear once each.
// The operator owns each alarm's state: the silent board's alarm is
// acknowledged with one click (the event log has who), and once cleared it is
// gone; four readings over their limits from the first answer are one group
// with their count, opened on a click, not a wall, and their rows are marked.
// (Every view and every other channel as the plant falls apart step by step:
// all_channels.mjs.)
//
//   node tests/browser/operator_faults.mjs <torvane binary> <source dir> <out dir>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Procs, demoSite, freePort, launchChromium, until } from "./rig.mjs";

const [bin, srcDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "torvane-faults-"));
const procs = new Procs(work);
const start = (...a) => procs.start(...a);
const stop = (p) => procs.stop(p);
const txErrMaxTimes = 5;  // demo/torvane.ini

// Each drive card of the page: its badge and limits.
async function drives(page) {
  return page.evaluate(() => Array.prototype.map.call(document.querySelectorAll(".drive"), (d) => ({
    name: d.dataset.drive, state: d.dataset.state, badge: d.querySelector(".badge").textContent,
    sxpl: d.querySelector(".sxpl").textContent, xxpl: d.querySelector(".xxpl").textContent,
  })));
}
function noStopWhileUnknown(list, what) {
  for (const d of list) {
    if (d.state === "unknown" && d.badge !== "未知") throw new Error(`${what}: ${d.name} unknown reads ${d.badge}`);
    if (d.state === "unknown" && d.badge === "停止") throw new Error(`${what}: ${d.name} reads 停止`);
  }
}

let browser;
let failed = false;
try {
  const env = demoSite(srcDir, work);
  const httpPort = await freePort();
  const masterArgs = ["--httpd=127.0.0.1:" + httpPort + "/gl"];
  const base = "http://127.0.0.1:" + httpPort;
  fs.mkdirSync(outDir, { recursive: true });
  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });

  // 1. No port anywhere: the line's alarm with its reason, every drive unknown.
  let master = start(bin, masterArgs, env, "master");
  await until("the service", async () => (await fetch(base + "/gl/health/")).ok, 10000);
  await page.goto(base + "/gl/html/gl1.htm");
  const lineAlarm = page.locator('#alarmList li[data-key="line"]');
  await until("line alarm", async () => (await lineAlarm.count()) > 0, 30000);
  const lineText = await lineAlarm.textContent();
  if (!lineText.includes("总线未连接：未找到端口")) throw new Error("line alarm: " + lineText);
  await until("drives shown", async () => (await drives(page)).length > 0, 10000);
  let list = await drives(page);
  noStopWhileUnknown(list, "no port");
  if (!list.every((d) => d.badge === "未知" && d.sxpl === "—" && d.xxpl === "—")) {
    throw new Error("no port: " + JSON.stringify(list));
  }
  const dj = await (await fetch(base + "/gl/drives")).json();
  if (dj.l1.xhb1.state !== "unknown" || dj.l1.xhb1.sdpl !== 0) throw new Error("/gl/drives: " + JSON.stringify(dj.l1.xhb1));
  await page.screenshot({ path: path.join(outDir, "faults-no-port.png"), fullPage: true });
  await stop(master);

  // 2. The line, a board that answers, then is silent for a while, then answers.
  // Four readings are over their limits from the first answer: a flood.
  const formular = path.join(work, "formular.ini");
  const flood = ["l1_lt_wd", "l1_glgs_wd", "l1_glhs_wd", "l1_gls_ll"];
  fs.writeFileSync(formular, fs.readFileSync(formular, "utf8").split("\n").map((l) =>
    flood.some((k) => l.startsWith(k + " =")) ? l + ", high=-1" : l).join("\n"));
  start("socat", ["pty,raw,echo=0,link=" + path.join(work, "board"), "pty,raw,echo=0,link=" + path.join(work, "master")], {}, "socat");
  await until("the line", () => fs.existsSync(path.join(work, "master")), 5000);
  const sim2 = start(bin, ["--start-kzb=COM2:1", "--kzb-faults=down=40/40"], { ...env, TORVANE_COM2: path.join(work, "board") }, "sim");
  master = start(bin, masterArgs, { ...env, TORVANE_COM3: path.join(work, "master") }, "master2");
  await until("the service", async () => (await fetch(base + "/gl/health/")).ok, 10000);
  await page.goto(base + "/gl/html/gl1.htm");
  // The line's alarm, if the start raised one: not active any more.
  await until("line alarm gone", async () => (await lineAlarm.count()) === 0 ||
    (await lineAlarm.getAttribute("data-state")) === "cleared_unacknowledged", 30000);
  await until("state known", async () => (await drives(page)).some((d) => d.state !== "unknown"), 30000);
  const group = page.locator("#alarmList li.group");
  await until("flood as one group", async () => (await group.count()) === 1 &&
    (await group.getAttribute("data-count")) === String(flood.length), 30000);
  const inGroup = group.locator('li[data-key="l1_lt_wd"]');
  if (await inGroup.isVisible()) throw new Error("the flood is shown as a wall");
  await until("readings in alarm marked", async () =>
    (await page.locator('#readings tr[data-alarm="1"]').count()) === flood.length, 10000);
  await page.screenshot({ path: path.join(outDir, "faults-flood.png"), fullPage: true });
  await group.locator(":scope > button.open").click();
  await until("group opened", () => inGroup.isVisible(), 5000);
  await group.locator(":scope > button.ack").click();
  await until("group acknowledged", async () => {
    const a = await (await fetch(base + "/gl/alarms")).json();
    return flood.every((k) => a.some((x) => x.key === k && x.state === "active_acknowledged"));
  }, 10000);
  // Acknowledged, the group is no longer marked as needing the operator:
  // not bold red.
  await until("group no longer urgent", async () => (await group.getAttribute("data-state")) === "active_acknowledged", 5000);
  const groupWeight = await group.locator(":scope > span").first().evaluate((e) => getComputedStyle(e).fontWeight);
  if (Number(groupWeight) >= 600) throw new Error("the acknowledged group is still bold: " + groupWeight);
  await page.screenshot({ path: path.join(outDir, "faults-flood-acknowledged.png"), fullPage: true });
  const commAlarm = page.locator('#alarmList li[data-key="l1_comm"]');
  // Until the alarm shows, no unknown drive may read 停止.
  await until("comm alarm", async () => {
    noStopWhileUnknown(await drives(page), "silent board");
    return (await commAlarm.count()) > 0;
  }, 60000);
  if (!(await commAlarm.textContent()).includes("通讯中断")) throw new Error("comm alarm: " + (await commAlarm.textContent()));
  const raised = (await (await fetch(base + "/gl/alarms")).json()).find((a) => a.key === "l1_comm");
  // Lost at txErrMaxTimes + 1 failed reads; the monitor's one-second tick
  // adds at most 4 more (one exchange per 250 ms write gap).
  if (!raised || Number(raised.value) > txErrMaxTimes + 1 + 4) {
    throw new Error(`comm alarm raised after ${raised && raised.value} failed reads, limit ${txErrMaxTimes} + 1 + 4`);
  }
  await until("drives unknown", async () => (await drives(page)).every((d) => d.badge === "未知"), 10000);
  await until("power stale", async () => (await page.locator("#power").getAttribute("title")) !== "", 10000);
  await page.screenshot({ path: path.join(outDir, "faults-board-silent.png"), fullPage: true });
  // Unacknowledged, then acknowledged with one click: listed until cleared.
  if ((await commAlarm.getAttribute("data-state")) !== "active_unacknowledged") {
    throw new Error("comm alarm state: " + (await commAlarm.getAttribute("data-state")));
  }
  await page.screenshot({ path: path.join(outDir, "faults-alarm-unacknowledged.png"), fullPage: true });
  await commAlarm.locator("button.ack").click();
  await until("comm alarm acknowledged", async () =>
    (await commAlarm.getAttribute("data-state")) === "active_acknowledged", 15000);
  if (await commAlarm.locator("button.ack").count()) throw new Error("an acknowledged alarm offers 确认");
  await page.screenshot({ path: path.join(outDir, "faults-alarm-acknowledged.png"), fullPage: true });
  // Every alarm and event row names its boiler, in operator words: no raw
  // key, no "accepted", no bare count; the detail one click away.
  const alarmRows = await page.$$eval("#alarmList li[data-key]", (lis) => lis.map((li) => [li.dataset.key, li.firstChild.textContent]));
  for (const [key, text] of alarmRows) {
    const n = (key.match(/^l(\d+)_/) || [])[1];
    if (n && !text.startsWith(n + "#锅炉")) throw new Error(`alarm ${key} without its boiler: ${text}`);
  }
  await until("events shown", async () => (await page.locator("#events tr.ev").count()) > 0, 10000);
  const eventRows = await page.$$eval("#events tr.ev", (trs) => trs.map((tr) => [tr.dataset.target, [...tr.cells].map((c) => c.textContent)]));
  for (const [target, cells] of eventRows) {
    const n = (target.match(/^l(\d+)(_|$)/) || [])[1];
    if (n && !cells[2].startsWith(n + "#锅炉")) throw new Error(`event of ${target} without its boiler: ${cells.join(" | ")}`);
    const shown = cells.slice(2).join(" ");
    if (/\bl\d+_|\baccepted\b|^line$|\bconfig\b|No such file/.test(shown) || /^\d+$/.test(cells[4])) {
      throw new Error("event not in operator words: " + cells.join(" | "));
    }
  }
  const commEvent = page.locator('#events tr.ev[data-target="l1_comm"]').first();
  if (!/连续 \d+ 次无应答/.test(await commEvent.textContent())) throw new Error("comm event: " + (await commEvent.textContent()));
  await commEvent.click();
  const detail = commEvent.locator("xpath=following-sibling::tr[1]");
  if (!(await detail.isVisible()) || !(await detail.textContent()).includes("l1_comm")) throw new Error("no detail for the comm event");
  await page.screenshot({ path: path.join(outDir, "faults-event-detail.png"), fullPage: true });
  await until("acknowledgement in events", async () => {
    const ev = await (await fetch(base + "/gl/events?limit=50")).json();
    return ev.some((e) => e.target === "l1_comm" && e.action === "ack" && e.source === "127.0.0.1");
  }, 10000);
  // Acknowledged and cleared: gone.
  await until("comm alarm cleared", async () => (await commAlarm.count()) === 0, 90000);
  await until("cleared in events", async () => {
    const ev = await (await fetch(base + "/gl/events?limit=50")).json();
    return ev.some((e) => e.target === "l1_comm" && e.action === "clear");
  }, 10000);
  await until("state known again", async () => (await drives(page)).some((d) => d.state !== "unknown"), 30000);
  await page.screenshot({ path: path.join(outDir, "faults-cleared.png"), fullPage: true });
  // The console told each change once.
  await stop(master);
  const out = fs.readFileSync(path.join(work, "master2.out"), "utf8");
  const raisedLines = out.split("\n").filter((l) => / 报警 l1_comm 通讯中断/.test(l));
  const clearedLines = out.split("\n").filter((l) => / 报警解除 l1_comm 通讯中断/.test(l));
  const ackLines = out.split("\n").filter((l) => / 报警确认 l1_comm 通讯中断 .* 127\.0\.0\.1$/.test(l));
  if (raisedLines.length !== 1 || clearedLines.length !== 1 || ackLines.length !== 1) {
    throw new Error("console:\n" + out.slice(-2000));
  }

  console.log("operator faults: ok");
} catch (e) {
  failed = true;
  console.error("operator faults: FAILED:", e.message);
  procs.dump(["master.out", "master2.out", "sim.out"]);
} finally {
  if (browser) await browser.close();
  await procs.stopAll();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
