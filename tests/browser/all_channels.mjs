// Every channel tells the truth while the plant falls apart step by step and
// comes back: the board's simulator killed, the line pulled, Redis killed,
// the MQTT broker silently stopped (SIGSTOP: no reset, no answer), each
// brought back, then the service stopped. At each step, against a real
// mosquitto, a real redis-server and headless Chromium:
//   - a fresh MQTT subscriber (the npm mqtt client) gets the retained
//     <prefix>/state/l1, complete, its qualities right, within 2 s of the
//     change;
//   - the real redis-cli reads the mirror (never a number for a lost reading);
//   - /gl/metrics, parsed and passed by `promtool check metrics`, says the
//     board's, the readings' and the links' state (a link's gauge within 5 s);
//   - the overview, a boiler page and the alarm list show nothing as good
//     that is not: readings and the output greyed or marked 断线, drives and
//     state bytes 未知, an alarm's value now 断线, the last answer's age
//     kept; a Redis or MQTT outage is the page's one status line and a
//     console line at its start and at its end; a stopped service greys
//     every value and says since when nothing was updated.
// Screenshots of each state go to <out dir> (all-<step>-<view>.png).
//
//   node tests/browser/all_channels.mjs <torvane binary> <source dir> <out dir>
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Procs, demoSite, freePort, launchChromium, retained, sleep, until } from "./rig.mjs";

const [bin, srcDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "torvane-channels-"));
const procs = new Procs(work);
const start = (...a) => procs.start(...a);
const stop = (p) => procs.stop(p);
const prefix = "torvane/site7";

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

// /gl/metrics, passed by promtool and parsed: "name{labels}" -> value.
async function metrics(base) {
  const text = await (await fetch(base + "/gl/metrics")).text();
  const r = spawnSync("promtool", ["check", "metrics"], { input: text });
  if (r.status !== 0) throw new Error("promtool check metrics:\n" + r.stdout + r.stderr);
  const m = {};
  for (const line of text.split("\n")) {
    if (!line || line.startsWith("#")) continue;
    const at = line.lastIndexOf(" ");
    m[line.slice(0, at)] = Number(line.slice(at + 1));
  }
  return m;
}
// The labelled readings' quality in the metrics: key -> 1 good / 0 not.
function goodByKey(m, boiler) {
  const out = {};
  for (const [k, v] of Object.entries(m)) {
    const g = /^torvane_reading_good\{(.*)\}$/.exec(k);
    if (g && g[1].includes(`boiler="${boiler}"`)) out[/key="([^"]*)"/.exec(g[1])[1]] = v;
  }
  return out;
}

let browser, broker;
let failed = false;
try {
  const env = demoSite(srcDir, work);
  const [httpPort, redisPort, brokerPort] = [await freePort(), await freePort(), await freePort()];
  const base = "http://127.0.0.1:" + httpPort;
  const url = "mqtt://127.0.0.1:" + brokerPort;
  fs.appendFileSync(path.join(work, "torvane.ini"), `\n[mqtt]\nurl = ${url}\nsite = site7\n`);
  fs.writeFileSync(path.join(work, "mosquitto.conf"), `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\n`);
  broker = start("mosquitto", ["-c", path.join(work, "mosquitto.conf")], {}, "mosquitto");
  const redisArgs = ["--port", String(redisPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", work];
  let redis = start("redis-server", redisArgs, {}, "redis");
  const line = () => start("socat", ["pty,raw,echo=0,link=" + path.join(work, "board"), "pty,raw,echo=0,link=" + path.join(work, "master")], {}, "socat");
  let socat = line();
  await until("the line", () => fs.existsSync(path.join(work, "master")), 5000);
  const simulator = (name) => start(bin, ["--start-kzb=COM2:1"], { ...env, TORVANE_COM2: path.join(work, "board") }, name);
  let sim = simulator("sim");
  const master = start(bin, ["--httpd=127.0.0.1:" + httpPort + "/gl", "--redis=127.0.0.1:" + redisPort],
    { ...env, TORVANE_COM3: path.join(work, "master") }, "master");
  await until("the service", async () => (await fetch(base + "/gl/health/")).ok, 10000);
  fs.mkdirSync(outDir, { recursive: true });
  browser = await launchChromium();
  const boiler = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await boiler.goto(base + "/gl/html/gl1.htm");
  const overview = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await overview.goto(base + "/gl/html/overview.htm");
  const views = [[boiler, "boiler"], [overview, "overview"]];
  const shot = (p, step, view) => p.screenshot({ path: path.join(outDir, `all-${step}-${view}.png`), fullPage: true });
  const redisGet = (key) => {
    const r = spawnSync("redis-cli", ["-p", String(redisPort), "-n", "1", "--raw", "GET", key], { encoding: "utf8" });
    if (r.status !== 0) throw new Error("redis-cli: " + r.stderr);
    return r.stdout.trim();
  };
  // What a fresh subscriber gets (retained messages come at once).
  const state = async () => JSON.parse((await retained(url, prefix, 300))["state/l1"] || "null");

  // All well, on every channel.
  await until("all good on the page", async () => {
    for (const [p] of views) {
      const t = await truth(p);
      if (!t.rows.length || ![...t.rows, ...t.outputs].every((x) => x === "good") || t.links) return false;
    }
    const t = await truth(boiler);
    return t.bits.length > 0 && t.bits.every((b) => !b.startsWith("未知")) && /^最后应答: \d+ 秒前$/.test(t.age);
  }, 40000);
  await until("all good over MQTT", async () => {
    const s = await state();
    return s && s.comm === "ok" && Object.values(s.readings).every((r) => r.quality === "good");
  }, 10000);
  const readingKeys = Object.keys((await state()).readings);
  if (readingKeys.length < 5 || !readingKeys.includes("l1_sc_gl")) throw new Error("state readings: " + readingKeys);
  if (!/^-?\d+$/.test(redisGet("l1_lt_wd")) || !/^-?\d+$/.test(redisGet("l1_sc_gl"))) {
    throw new Error("redis-cli: l1_lt_wd " + redisGet("l1_lt_wd") + ", l1_sc_gl " + redisGet("l1_sc_gl"));
  }
  let m = await metrics(base);
  if (m['torvane_boiler_comm_ok{boiler="l1"}'] !== 1 || m.torvane_redis_connected !== 1 || m.torvane_mqtt_connected !== 1 ||
      !Object.values(goodByKey(m, "l1")).every((v) => v === 1) || Object.keys(goodByKey(m, "l1")).length < 5) {
    throw new Error("metrics, all good: " + JSON.stringify(m));
  }
  for (const [p, v] of views) await shot(p, "0-good", v);

  // The board lost (its simulator killed, then the line pulled): nothing
  // good anywhere; a fresh subscriber sees it within 2 s of the change.
  const boardLost = async (step, since) => {
    // A fresh subscriber each time, until 2 s after the change.
    await until(step + ": state lost within 2 s", async () => (await state()).comm === "lost",
      Math.max(0, 2000 - (Date.now() - since)));
    const s = await state();
    if (!s || s.comm !== "lost") throw new Error(step + ": state comm " + JSON.stringify(s && s.comm));
    const keys = Object.keys(s.readings);
    if (keys.length !== readingKeys.length) throw new Error(step + ": state incomplete: " + keys);
    const good = Object.entries(s.readings).filter(([, r]) => r.quality === "good" || r.quality === "unread");
    if (good.length) throw new Error(step + ": state says good: " + JSON.stringify(good));
    if (Object.values(s.drives).some((d) => d.state !== "unknown")) throw new Error(step + ": state drives " + JSON.stringify(s.drives));
    for (const key of ["l1_lt_wd", "l1_sc_gl"]) {
      const v = redisGet(key);
      if (v !== "-X-") throw new Error(`${step}: redis-cli GET ${key}: ${v}`);
    }
    const mm = await metrics(base);
    const g = goodByKey(mm, "l1");
    if (mm['torvane_boiler_comm_ok{boiler="l1"}'] !== 0 || Object.values(g).some((v) => v !== 0)) {
      throw new Error(step + ": metrics " + JSON.stringify(g));
    }
    await sleep(1500);  // one refresh of both pages
    for (const [p, v] of views) {
      const t = await truth(p);
      noneGood(t, step + ", " + v);
      if (v === "boiler" && !/^最后应答: \d+ (秒|分钟)前$/.test(t.age)) throw new Error(step + ": header " + t.age);
      if (t.now.some((x) => x !== "lost") || t.nowText.some((x) => !x.startsWith("当前 断线"))) {
        throw new Error(step + ", " + v + ": alarm values " + JSON.stringify(t.nowText));
      }
      await shot(p, step, v);
    }
  };
  await stop(sim);
  await until("board lost", async () => (await (await fetch(base + "/gl/quality")).json()).l1.comm === "lost", 30000);
  await boardLost("1-simulator-killed", Date.now());
  await stop(socat);
  const lineAlarm = boiler.locator('#alarmList li[data-key="line"]');
  await until("line alarm", async () => (await lineAlarm.count()) > 0, 30000);
  await boardLost("2-line-pulled", Date.now());

  // Redis killed: its gauge 0 within 5 s, the page's line; MQTT unaffected.
  await stop(redis);
  const redisDown = Date.now();
  await until("redis gauge 0", async () => (await metrics(base)).torvane_redis_connected === 0, 5000);
  for (const [p, v] of views) {
    await until("Redis outage on " + v, async () => (await truth(p)).links.startsWith("Redis 连接中断"), Math.max(1000, 8000 - (Date.now() - redisDown)));
    noneGood(await truth(p), "Redis down, " + v);
    await shot(p, "3-redis-down", v);
  }
  let links = await (await fetch(base + "/gl/links")).json();
  if (links.redis.connected || !links.redis.since || !links.mqtt.connected) throw new Error("/gl/links: " + JSON.stringify(links));
  if ((await state()).comm !== "lost") throw new Error("Redis down: state not lost");
  redis = start("redis-server", redisArgs, {}, "redis2");
  await until("Redis back on the page", async () => (await truth(overview)).links === "", 30000);
  // (The page's line follows the first link back; the writer's gauge within 5 s.)
  await until("Redis back: gauge", async () => (await metrics(base)).torvane_redis_connected === 1, 5000);
  const back = redisGet("l1_lt_wd");  // an empty new server: nothing, never a number
  if (back !== "" && back !== "-X-") throw new Error("Redis back: l1_lt_wd " + back);

  // The broker silently stopped: its gauge 0 within 5 s, the page's line;
  // the retained state is there again once it goes on.
  process.kill(broker.pid, "SIGSTOP");
  const cut = Date.now();
  await until("mqtt gauge 0", async () => (await metrics(base)).torvane_mqtt_connected === 0, 5000);
  for (const [p, v] of views) {
    await until("MQTT outage on " + v, async () => (await truth(p)).links.startsWith("MQTT 连接中断"), Math.max(1000, 8000 - (Date.now() - cut)));
    noneGood(await truth(p), "MQTT down, " + v);
    await shot(p, "4-mqtt-down", v);
  }
  links = await (await fetch(base + "/gl/links")).json();
  if (links.mqtt.connected || !links.mqtt.since || !links.redis.connected) throw new Error("/gl/links: " + JSON.stringify(links));
  process.kill(broker.pid, "SIGCONT");
  await until("MQTT back on the page", async () => (await truth(overview)).links === "", 30000);
  if ((await metrics(base)).torvane_mqtt_connected !== 1) throw new Error("MQTT back: gauge");
  if ((await state()).comm !== "lost") throw new Error("MQTT back: state not lost");

  // The line and the board back: good again on every channel.
  socat = line();
  await until("the line", () => fs.existsSync(path.join(work, "master")), 5000);
  sim = simulator("sim2");
  await until("board back", async () => (await (await fetch(base + "/gl/quality")).json()).l1.comm === "ok", 30000);
  await until("good again over MQTT", async () => {
    const s = await state();
    return s.comm === "ok" && Object.values(s.readings).every((r) => r.quality === "good");
  }, 10000);
  // Each block is written when its turn comes round.
  await until("board back in Redis", () => /^-?\d+$/.test(redisGet("l1_lt_wd")) && /^-?\d+$/.test(redisGet("l1_sc_gl")), 5000);
  m = await metrics(base);
  if (m['torvane_boiler_comm_ok{boiler="l1"}'] !== 1) throw new Error("board back: metrics");
  await until("good again on the page", async () => {
    const t = await truth(boiler);
    return t.rows.length && [...t.rows, ...t.outputs].every((x) => x === "good") && !t.links;
  }, 20000);
  for (const [p, v] of views) await shot(p, "5-back", v);

  // The service stopped: every value greyed, since when, drives 未知; the
  // broker says it is offline.
  const lastUpdate = /数据未更新（最后更新 \d\d:\d\d:\d\d）/;
  await stop(master);
  for (const [p, v] of views) {
    await until("offline on " + v, async () => lastUpdate.test((await truth(p)).banner), 10000);
    const t = await truth(p);
    if (!t.greyed) throw new Error("service stopped, " + v + ": values not greyed");
    noneGood(t, "service stopped, " + v);
    await shot(p, "6-service-stopped", v);
  }
  const age = (await truth(boiler)).age;
  if (!/^最后应答: \d+ (秒|分钟)前$/.test(age)) throw new Error("service stopped: header " + age);
  const status = (await retained(url, prefix, 700)).status;
  if (status !== "offline") throw new Error("service stopped: status " + status);

  // The console said each outage once when it began and once when it ended.
  const out = fs.readFileSync(path.join(work, "master.out"), "utf8").split("\n");
  const count = (re) => out.filter((l) => re.test(l)).length;
  const said = [count(/ Redis 连接中断（/), count(/ Redis 连接恢复（/), count(/MQTT 连接断开（/),
    count(/MQTT 连接失败（/), count(/MQTT 已连接 /)];
  if (said.join() !== "1,1,1,0,2") throw new Error("console outage lines " + said + ":\n" + out.slice(-60).join("\n"));
  console.log("all channels: ok");
} catch (e) {
  failed = true;
  console.error("all channels: FAILED:", e.stack || e.message);
  procs.dump(["master.out", "sim.out", "sim2.out", "mosquitto.out", "redis.out"]);
} finally {
  if (broker && broker.exitCode === null) process.kill(broker.pid, "SIGCONT");
  if (browser) await browser.close();
  await procs.stopAll();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
