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
// Then every view tells the truth while the plant falls apart step by step:
// the board's simulator killed, the line pulled, Redis killed and started
// again, the service stopped. At each step the overview, a boiler page and
// the alarm list show nothing as good that is not: readings and the output
// greyed or marked 断线, drives and state bytes 未知, an alarm's value now
// 断线, the last answer's age kept; the Redis outage is one line on the page
// and a console line at its start and its end; a stopped service greys
// every value and says since when nothing was updated.
//
//   node tests/browser/operator_faults.mjs <torvane binary> <source dir> <out dir>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Procs, demoSite, freePort, launchChromium, sleep, until } from "./rig.mjs";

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

// What the shown view of a page says: the state (data-q) of its readings,
// outputs and alarm values, its drive badges and state bytes, the header's
// age, the link line, the banner, and whether every value is greyed.
async function truth(page) {
  return page.evaluate(() => {
    const all = (sel) => Array.prototype.slice.call(document.querySelectorAll(sel));
    const q = (sel) => all(sel).map((e) => e.dataset.q || "");
    const on = document.querySelector("main.view.on");
    const values = on ? Array.prototype.slice.call(on.querySelectorAll(".big b, tr td:last-child")) : [];
    return {
      rows: q("main.view.on tr[data-key]"),
      outputs: q("main.view.on .big b"),
      now: q("#alarmList .now"),
      nowText: all("#alarmList .now").map((e) => e.textContent),
      badges: all("main.view.on .drive .badge").map((b) => b.textContent),
      bits: all('main.view.on tr[data-key$="_ztw"] td:last-child').map((td) => td.textContent),
      age: document.getElementById("age").textContent,
      links: document.getElementById("links").className === "on" ? document.getElementById("links").textContent : "",
      banner: document.getElementById("banner").className === "on" ? document.getElementById("banner").textContent : "",
      greyed: values.length > 0 && values.every((e) => Number(getComputedStyle(e).opacity) < 1),
    };
  });
}
// Nothing of the boiler shown as good: readings, outputs, alarm values.
function noneGood(t, what) {
  const good = [...t.rows, ...t.outputs, ...t.now].filter((x) => x === "good");
  if (good.length || !t.rows.length || !t.outputs.length) throw new Error(what + ": shown as good: " + JSON.stringify(t));
  if (t.badges.some((b) => b !== "未知")) throw new Error(what + ": drives: " + JSON.stringify(t.badges));
  if (t.bits.some((b) => !b.startsWith("未知") && !b.startsWith("断线"))) throw new Error(what + ": state bytes: " + JSON.stringify(t.bits));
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
    (await commAlarm.getAttribute("data-state")) === "active_acknowledged", 5000);
  if (await commAlarm.locator("button.ack").count()) throw new Error("an acknowledged alarm offers 确认");
  await page.screenshot({ path: path.join(outDir, "faults-alarm-acknowledged.png"), fullPage: true });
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

  // 3. Every view, as the plant falls apart: a board with a Redis server.
  await stop(sim2);
  const redisPort = await freePort();
  const redisArgs = ["--port", String(redisPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", work];
  let redis = start("redis-server", redisArgs, {}, "redis");
  const sim = start(bin, ["--start-kzb=COM2:1"], { ...env, TORVANE_COM2: path.join(work, "board") }, "sim3");
  master = start(bin, [...masterArgs, "--redis=127.0.0.1:" + redisPort], { ...env, TORVANE_COM3: path.join(work, "master") }, "master3");
  await until("the service", async () => (await fetch(base + "/gl/health/")).ok, 10000);
  const boiler = page;
  await boiler.goto(base + "/gl/html/gl1.htm");
  const overview = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await overview.goto(base + "/gl/html/overview.htm");
  const shot = (p, name) => p.screenshot({ path: path.join(outDir, "truth-" + name + ".png"), fullPage: true });
  // All well: every reading, output and alarm value good (a reading listed
  // twice in /gl/quality, once unread, is good), state bytes as bits.
  await until("all good", async () => {
    for (const p of [boiler, overview]) {
      const t = await truth(p);
      if (!t.rows.length || ![...t.rows, ...t.outputs].every((x) => x === "good") || t.links) return false;
    }
    const t = await truth(boiler);
    return t.now.length >= flood.length && t.now.every((x) => x === "good") &&
      t.bits.length > 0 && t.bits.every((b) => !b.startsWith("未知")) && /^最后应答: \d+ 秒前$/.test(t.age);
  }, 30000);
  await shot(boiler, "good-boiler");
  await shot(overview, "good-overview");

  // The simulator killed: lost, everywhere; the header keeps the last answer's age.
  await stop(sim);
  await until("board lost", async () => (await (await fetch(base + "/gl/quality")).json()).l1.comm === "lost", 30000);
  await sleep(2500);  // one refresh of both pages
  for (const [p, name] of [[boiler, "boiler"], [overview, "overview"]]) {
    const t = await truth(p);
    noneGood(t, "board lost, " + name);
    if (name === "boiler" && !/^最后应答: \d+ (秒|分钟)前$/.test(t.age)) throw new Error("board lost: header " + t.age);
    if (t.now.some((x) => x !== "lost") || t.nowText.some((x) => !x.startsWith("当前 断线"))) {
      throw new Error("board lost, " + name + ": alarm values " + JSON.stringify(t.nowText));
    }
    await shot(p, "board-lost-" + name);
  }

  // The line pulled: still nothing good.
  await stop(procs.children.find((c) => c.spawnargs.includes("socat") && c.exitCode === null));
  await until("line alarm", async () => (await lineAlarm.count()) > 0, 30000);
  for (const [p, name] of [[boiler, "boiler"], [overview, "overview"]]) {
    noneGood(await truth(p), "line pulled, " + name);
    await shot(p, "line-pulled-" + name);
  }

  // Redis killed: one line on every view and a console line; then back.
  await stop(redis);
  for (const [p, name] of [[boiler, "boiler"], [overview, "overview"]]) {
    await until("Redis outage on " + name, async () => (await truth(p)).links.startsWith("Redis 连接中断"), 20000);
    noneGood(await truth(p), "Redis down, " + name);
    await shot(p, "redis-down-" + name);
  }
  const links = await (await fetch(base + "/gl/links")).json();
  if (links.redis.connected || !links.redis.configured || !links.redis.since || links.mqtt.configured) {
    throw new Error("/gl/links: " + JSON.stringify(links));
  }
  redis = start("redis-server", redisArgs, {}, "redis2");
  await until("Redis back on the page", async () => (await truth(overview)).links === "", 30000);

  // The service stopped: every value greyed, since when, drives 未知.
  const lastUpdate = /数据未更新（最后更新 \d\d:\d\d:\d\d）/;
  await stop(master);
  for (const [p, name] of [[boiler, "boiler"], [overview, "overview"]]) {
    await until("offline on " + name, async () => lastUpdate.test((await truth(p)).banner), 10000);
    const t = await truth(p);
    if (!t.greyed) throw new Error("service stopped, " + name + ": values not greyed");
    noneGood(t, "service stopped, " + name);
    await shot(p, "service-stopped-" + name);
  }
  const age = (await truth(boiler)).age;
  if (!/^最后应答: \d+ (秒|分钟)前$/.test(age)) throw new Error("service stopped: header " + age);
  const out3 = fs.readFileSync(path.join(work, "master3.out"), "utf8").split("\n");
  const down = out3.filter((l) => / Redis 连接中断（/.test(l)), up = out3.filter((l) => / Redis 连接恢复（/.test(l));
  if (down.length !== 1 || up.length !== 1) throw new Error("console Redis lines:\n" + out3.slice(-40).join("\n"));
  console.log("operator faults: ok");
} catch (e) {
  failed = true;
  console.error("operator faults: FAILED:", e.message);
  procs.dump(["master.out", "master2.out", "sim.out", "master3.out", "sim3.out"]);
} finally {
  if (browser) await browser.close();
  await procs.stopAll();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
