// What the browser tests share: free ports, waiting, the processes a test
// starts (each stopped by its own handle), headless chromium as this machine
// runs it, and the site's demo INI files in the test's folder.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import mqtt from "mqtt";
import { chromium } from "playwright-core";

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, cond, ms) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await cond()) return;
    } catch {}
    if (Date.now() > end) throw new Error("timed out: " + what);
    await sleep(100);
  }
}

// The processes of one test, run in `work` with their output in <name>.out.
export class Procs {
  constructor(work) {
    this.work = work;
    this.children = [];
  }
  start(cmd, args, env, name) {
    const out = fs.openSync(path.join(this.work, name + ".out"), "w");
    const p = spawn(cmd, args, { cwd: this.work, env: { ...process.env, ...env }, stdio: ["ignore", out, out] });
    this.children.push(p);
    return p;
  }
  stop(p) {
    return new Promise((resolve) => {
      if (p.exitCode !== null || p.signalCode !== null) return resolve();
      p.once("exit", resolve);
      p.kill("SIGTERM");
    });
  }
  async stopAll() {
    for (const c of this.children.reverse()) await this.stop(c);
  }
  // The tail of each named output that exists, for a failure message.
  dump(names) {
    for (const f of names) {
      const p = path.join(this.work, f);
      if (fs.existsSync(p)) console.error(`--- ${f}\n` + fs.readFileSync(p, "utf8").slice(-2000));
    }
  }
}

// Headless chromium with the flags this machine's closed network needs.
export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// The demo's INI files in `work`, and COM1..COM9 pointed at paths that do
// not exist (the machine's own ports are never touched).
export function demoSite(srcDir, work) {
  for (const f of ["torvane.ini", "formular.ini"]) fs.copyFileSync(path.join(srcDir, "demo", f), path.join(work, f));
  const env = {};
  for (let n = 1; n <= 9; n++) env["TORVANE_COM" + n] = path.join(work, "no-port-" + n);
  return env;
}

// Everything retained under `prefix`, as one late subscriber (the npm mqtt
// client, MQTT 5) sees it in the first `ms` after subscribing: topic (after
// the prefix) -> payload.
export async function retained(url, prefix, ms) {
  const client = await mqtt.connectAsync(url, { protocolVersion: 5, reconnectPeriod: 0, connectTimeout: 3000 });
  const got = {};
  client.on("message", (topic, payload, packet) => {
    if (packet.retain) got[topic.slice(prefix.length + 1)] = payload.toString();
  });
  await client.subscribeAsync(prefix + "/#", { qos: 1 });
  await sleep(ms);
  await client.endAsync();
  return got;
}

// The demo plant in `work`: a socat line, the simulator on one end playing
// board 1, the master on the other serving HTTP on a free loopback port.
// Returns the master's base URL and the simulator's and master's processes.
export async function startDemoPlant(procs, bin, work, env) {
  procs.start("socat", ["pty,raw,echo=0,link=" + path.join(work, "board"), "pty,raw,echo=0,link=" + path.join(work, "master")], {}, "socat");
  await until("the line", () => fs.existsSync(path.join(work, "master")), 5000);
  const sim = procs.start(bin, ["--start-kzb=COM2:1"], { ...env, TORVANE_COM2: path.join(work, "board") }, "sim");
  const httpPort = await freePort();
  const master = procs.start(bin, ["--httpd=127.0.0.1:" + httpPort + "/gl"], { ...env, TORVANE_COM3: path.join(work, "master") }, "master");
  return { base: "http://127.0.0.1:" + httpPort, sim, master };
}
