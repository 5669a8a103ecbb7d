// Browser test of the built-in operator page: headless chromium against
// master mode polling the simulator over a socat pty pair, with a private
// redis-server. Opens the root, follows the redirect, checks readings,
// starts a drive, sets a frequency and watches it confirmed, and sees the
// banner while the service is down and its disappearance when it is back.
//
//   node tests/browser/operator_page.mjs <torvane binary> <source dir> <out dir>
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const [bin, srcDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "torvane-page-"));
const children = [];

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, cond, ms) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await cond()) return;
    } catch {}
    if (Date.now() > end) throw new Error("timed out: " + what);
    await sleep(100);
  }
}
function start(cmd, args, env, name) {
  const out = fs.openSync(path.join(work, name + ".out"), "w");
  const p = spawn(cmd, args, { cwd: work, env: { ...process.env, ...env }, stdio: ["ignore", out, out] });
  children.push(p);
  return p;
}
function stop(p) {
  return new Promise((resolve) => {
    if (p.exitCode !== null || p.signalCode !== null) return resolve();
    p.once("exit", resolve);
    p.kill("SIGTERM");
  });
}

let browser;
let failed = false;
try {
  for (const f of ["torvane.ini", "formular.ini"]) fs.copyFileSync(path.join(srcDir, "demo", f), path.join(work, f));
  const env = {};
  for (let n = 1; n <= 9; n++) env["TORVANE_COM" + n] = path.join(work, "no-port-" + n);
  start("socat", ["pty,raw,echo=0,link=" + path.join(work, "board"), "pty,raw,echo=0,link=" + path.join(work, "master")], {}, "socat");
  await until("the line", () => fs.existsSync(path.join(work, "master")), 5000);
  start(bin, ["--start-kzb=COM2:1"], { ...env, TORVANE_COM2: path.join(work, "board") }, "sim");
  const redisPort = await freePort();
  start("redis-server", ["--port", String(redisPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", work], {}, "redis");
  const httpPort = await freePort();
  const masterArgs = ["--redis=127.0.0.1:" + redisPort, "--httpd=127.0.0.1:" + httpPort + "/gl"];
  const masterEnv = { ...env, TORVANE_COM3: path.join(work, "master") };
  let master = start(bin, masterArgs, masterEnv, "master");
  const base = "http://127.0.0.1:" + httpPort;
  await until("the service", async () => (await fetch(base + "/gl/health/")).ok, 10000);

  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const t0 = Date.now();
  await page.goto(base + "/");
  await page.waitForSelector("#readings tr");
  console.log(`page: ${page.url()} loaded in ${Date.now() - t0} ms`);
  if (!page.url().endsWith("/gl/html/gl1.htm")) throw new Error("not redirected to the boiler page: " + page.url());

  // Readings as the simulator sends them (block 0x40/0x44: l1_yl = 832 or 836 * 10 / 16).
  await until("l1_yl", async () => {
    const v = await page.locator("#readings tr", { hasText: "l1_yl" }).first().locator("td").nth(1).textContent();
    return v === "520" || v === "522";
  }, 10000);
  // The state bytes must have been read before a start can be sent.
  await until("the state byte", async () => (await page.locator("#readings tr", { hasText: "l1_yx_ztw" }).count()) > 0, 15000);

  const drive = page.locator('.drive[data-drive="xhb1"]');
  await drive.locator(".start").click();
  await until("start reply", async () => /ok$/.test((await drive.locator(".reply").textContent()) || ""), 5000);
  await until("running", async () => (await drive.getAttribute("data-state")) === "running", 10000);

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

  // The service goes away: the banner shows; it comes back: the banner goes.
  await stop(master);
  await until("banner on", async () => (await page.locator("#banner").getAttribute("class")) === "on", 10000);
  master = start(bin, masterArgs, masterEnv, "master2");
  await until("banner off", async () => (await page.locator("#banner").getAttribute("class")) === "", 15000);
  console.log("operator page: ok");
} catch (e) {
  failed = true;
  console.error("operator page: FAILED:", e.message);
  for (const f of ["master.out", "master2.out", "sim.out"]) {
    const p = path.join(work, f);
    if (fs.existsSync(p)) console.error(`--- ${f}\n` + fs.readFileSync(p, "utf8").slice(-2000));
  }
} finally {
  if (browser) await browser.close();
  for (const c of children.reverse()) await stop(c);
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
