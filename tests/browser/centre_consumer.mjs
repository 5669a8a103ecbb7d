// A centre's consumer, as a Node-RED flow deployed after the fact would be:
// the npm mqtt client subscribes to the retained topics of a running site
// and rebuilds the whole plant from them alone, with no message it waited
// for. Then the boards go silent, and a consumer that comes later finds
// nothing shown as good.
//
//   node centre_consumer.mjs <torvane> <source dir>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Procs, demoSite, freePort, retained, sleep, startDemoPlant, until } from "./rig.mjs";

const [bin, srcDir] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "torvane-centre-"));
const procs = new Procs(work);

// The plant as the retained messages give it: boilers, each with its
// readings (value, unit, quality) and drives.
function plant(got) {
  const info = JSON.parse(got.info || "{}");
  const boilers = {};
  for (const b of info.boilers || []) {
    if (got["state/" + b]) boilers[b] = JSON.parse(got["state/" + b]);
  }
  return { status: got.status, boilers: info.boilers || [], states: boilers };
}

let failed = false;
try {
  const env = demoSite(srcDir, work);
  const brokerPort = await freePort();
  const prefix = "torvane/site7";
  const url = "mqtt://127.0.0.1:" + brokerPort;
  fs.appendFileSync(path.join(work, "torvane.ini"), `\n[mqtt]\nurl = ${url}\nsite = site7\n`);
  fs.writeFileSync(path.join(work, "mosquitto.conf"), `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\n`);
  procs.start("mosquitto", ["-c", path.join(work, "mosquitto.conf")], {}, "mosquitto");
  const { base, sim } = await startDemoPlant(procs, bin, work, env);
  await until("both boards read", async () => {
    const q = await (await fetch(base + "/gl/quality")).json();
    return ["l1", "l2"].every((b) => q[b] && q[b].comm === "ok" && Object.values(q[b].readings).every((r) => !r.stale));
  }, 40000);
  await sleep(1500);  // the state topic follows within a second

  // 1. A consumer that comes now: the whole plant from retained messages.
  let p = plant(await retained(url, prefix, 2000));
  if (p.status !== "online") throw new Error("status: " + p.status);
  if (p.boilers.join() !== "l1,l2") throw new Error("boilers: " + p.boilers);
  for (const b of p.boilers) {
    const s = p.states[b];
    if (!s || s.comm !== "ok") throw new Error(b + ": " + JSON.stringify(s));
    const readings = Object.entries(s.readings);
    if (readings.length < 5) throw new Error(b + " readings: " + JSON.stringify(s.readings));
    for (const [key, r] of readings) {
      if (key.endsWith(":0") || key.endsWith(":1") || /^d\d+$/.test(key)) throw new Error("raw key in state: " + key);
      if (r.quality === "good" && typeof r.value !== "number") throw new Error(key + " good without a number: " + JSON.stringify(r));
    }
    if (Object.keys(s.drives || {}).length === 0) throw new Error(b + " drives: " + JSON.stringify(s.drives));
  }
  const temp = p.states.l1.readings.l1_lt_wd;
  if (!temp || temp.quality !== "good" || temp.unit !== "℃" || !Number.isFinite(temp.value)) {
    throw new Error("l1_lt_wd: " + JSON.stringify(temp));
  }
  console.log(`centre: ${Object.keys(p.states.l1.readings).length} + ${Object.keys(p.states.l2.readings).length} readings ` +
    `from retained messages, l1_lt_wd ${temp.value} ${temp.unit}`);

  // 2. The boards go silent; a consumer that comes later sees them lost.
  await procs.stop(sim);
  await until("boards lost", async () => {
    const q = plant(await retained(url, prefix, 1000));
    return p.boilers.every((b) => q.states[b] && q.states[b].comm === "lost");
  }, 60000);
  p = plant(await retained(url, prefix, 1500));
  for (const b of p.boilers) {
    const good = Object.entries(p.states[b].readings).filter(([, r]) => r.quality === "good");
    if (good.length) throw new Error(b + " shown as good with the board silent: " + JSON.stringify(good));
    if (Object.values(p.states[b].drives).some((d) => d.state !== "unknown")) {
      throw new Error(b + " drives with the board silent: " + JSON.stringify(p.states[b].drives));
    }
  }
  console.log("centre: both boilers lost, nothing shown as good");
} catch (e) {
  failed = true;
  console.error(e.stack || String(e));
  procs.dump(["master.out", "sim.out", "mosquitto.out"]);
} finally {
  await procs.stopAll();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
