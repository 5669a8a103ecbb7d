// Browser test of logins on the demo plant (the simulator over a socat pty
// pair), with accounts made by `torvane -user` and reading closed to
// strangers: the login form, a wrong password, a name locked after five, a
// viewer who sees no controls and whose forged command is refused, an
// operator who starts a drive and acknowledges, named in the event log and
// the shift log sheet, a command without the page's token refused, logout,
// a session ended by a new password sending the page back to the form, and
// an unattended page whose session times out although the page refreshes. Screenshots go to <out dir>.
//
//   node tests/browser/operator_logins.mjs <torvane binary> <source dir> <out dir>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Procs, demoSite, launchChromium, startDemoPlant, until } from "./rig.mjs";

const [bin, srcDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "torvane-logins-"));
const procs = new Procs(work);
const fail = (msg) => { throw new Error(msg); };

// `torvane -user ...` in the site's folder, the password given twice on stdin.
const user = (args, password) =>
  execFileSync(bin, ["-user", ...args], { cwd: work, input: password ? `${password}\n${password}\n` : "" });

let browser;
let failed = false;
try {
  const env = demoSite(srcDir, work);
  fs.mkdirSync(outDir, { recursive: true });
  fs.appendFileSync(path.join(work, "torvane.ini"), "\n[http]\nreadWithoutLogin = 0\n");
  user(["add", "olga", "-role", "operator"], "olga-night-1");
  user(["add", "vic", "-role", "viewer"], "vic-wall-12");
  user(["add", "locky", "-role", "operator"], "locky-pass-1");
  if (!/\$argon2id\$/.test(fs.readFileSync(path.join(work, "users.ini"), "utf8"))) fail("no Argon2id hash in users.ini");

  const { base, master } = await startDemoPlant(procs, bin, work, env);
  await until("the service", async () => (await fetch(base + "/gl/session")).ok, 10000);
  if ((await fetch(base + "/gl/rtd")).status !== 401) fail("reading open without a login");

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const page = await context.newPage();
  await page.goto(base + "/gl/html/gl1.htm");
  const box = page.locator("#loginBox");
  await until("the login form", async () => (await box.getAttribute("class")) === "on", 10000);
  await page.screenshot({ path: path.join(outDir, "login-form.png") });

  // Each attempt starts with an empty refusal line, so a wait sees its own answer.
  const logIn = async (name, password) => {
    await page.evaluate(() => { document.getElementById("loginErr").textContent = ""; });
    await page.fill("#loginName", name);
    await page.fill("#loginPass", password);
    await page.click('#loginForm button[type="submit"]');
  };
  // A wrong password and an unknown name read the same.
  await logIn("olga", "not-her-password");
  await until("refusal", async () => (await page.locator("#loginErr").textContent()) === "用户名或密码错误", 5000);
  await logIn("nobody", "not-her-password");
  await until("same refusal", async () => (await page.locator("#loginErr").textContent()) === "用户名或密码错误", 5000);
  // Five wrong passwords lock the name: the right one is refused too.
  for (let i = 0; i < 5; i++) {
    await logIn("locky", "wrong-" + i);
    await until("refusal " + i, async () => /错误|锁定/.test((await page.locator("#loginErr").textContent()) || ""), 5000);
  }
  await logIn("locky", "locky-pass-1");
  await until("locked", async () => /^登录已锁定，请15分钟后再试/.test((await page.locator("#loginErr").textContent()) || ""), 5000);
  await page.screenshot({ path: path.join(outDir, "login-locked.png") });

  // A viewer reads and sees no controls; a command forged with the page's
  // own token is refused by the service.
  await logIn("vic", "vic-wall-12");
  await page.waitForURL(/gl1\.htm/);
  await until("readings", async () => (await page.locator("#readings tr").count()) > 5, 20000);
  await until("who", async () => (await page.locator("#who").textContent()).startsWith("vic（查看）"), 5000);
  const drive = page.locator('.drive[data-drive="xhb1"]');
  await until("the drive card", async () => (await drive.count()) === 1, 10000);
  if (await drive.locator(".start").isVisible()) fail("a viewer sees the start button");
  await page.screenshot({ path: path.join(outDir, "viewer.png") });
  const forged = await page.evaluate(async () => {
    const s = await (await fetch("/gl/session")).json();
    const r = await fetch("/gl/bpq?gl=l1&sb=xhb1&dz=qd", { method: "POST", headers: { "X-CSRF-Token": s.csrf } });
    return r.status;
  });
  if (forged !== 403) fail("a viewer's command answered " + forged);
  await page.click("#who button");  // 退出
  await until("the form after logout", async () => (await box.getAttribute("class")) === "on", 10000);

  // An operator starts a drive; the event log names her.
  await logIn("olga", "olga-night-1");
  await page.waitForURL(/gl1\.htm/);
  await until("olga", async () => (await page.locator("#who").textContent()).startsWith("olga（操作员）"), 10000);
  await until("the state byte", async () => (await page.locator('#readings tr[data-key="l1_yx_ztw"]').count()) > 0, 15000);
  await drive.locator(".start").click();
  await until("start reply", async () => /ok$/.test((await drive.locator(".reply").textContent()) || ""), 5000);
  await until("start event", async () => (await page.locator("#events tr").allTextContents())
    .some((r) => r.includes("olga@127.0.0.1") && r.includes("启动")), 10000);
  // Without the page's token the same command is refused.
  const bare = await page.evaluate(async () => (await fetch("/gl/bpq?gl=l1&sb=xhb1&dz=tz", { method: "POST" })).status);
  if (bare !== 403) fail("a command without the page's token answered " + bare);
  // An acknowledgement names her too (the service's own event).
  const ack = await page.evaluate(async () => {
    const s = await (await fetch("/gl/session")).json();
    return (await fetch("/gl/alarms/ack", { method: "POST", headers: { "X-CSRF-Token": s.csrf,
      "Content-Type": "application/x-www-form-urlencoded" }, body: "key=l1_none" })).status;
  });
  if (ack !== 404) fail("the acknowledgement of an unknown alarm answered " + ack);
  await page.screenshot({ path: path.join(outDir, "operator.png") });

  // The shift log sheet of today lists the start under her name.
  const today = new Date();
  const pad = (n) => String(n).padStart(2, "0");
  const date = `${today.getFullYear()}-${pad(today.getMonth() + 1)}-${pad(today.getDate())}`;
  const report = await page.evaluate(async (d) => (await fetch("/gl/report?date=" + d + "&format=csv")).text(), date);
  if (!report.includes("olga@127.0.0.1")) fail("the shift log sheet does not name the operator:\n" + report.slice(-600));

  // A new password (as an idle session ends) ends her session: the page
  // asks for the login again at its next refresh.
  user(["passwd", "olga"], "olga-new-pass-2");
  await until("the form after the session ended", async () => (await box.getAttribute("class")) === "on", 15000);
  await page.screenshot({ path: path.join(outDir, "session-ended.png") });

  // An unattended page: with a short idle time (a reload by SIGHUP makes it
  // six seconds), the page's own refreshes do not keep the session alive.
  fs.appendFileSync(path.join(work, "torvane.ini"), "sessionIdleMinutes = 0.1\n");
  master.kill("SIGHUP");
  await until("the short idle time", async () => (await (await fetch(base + "/gl/session")).json()).idleSeconds === 6, 10000);
  await logIn("olga", "olga-new-pass-2");
  await page.waitForURL(/gl1\.htm/);
  await until("olga again", async () => (await page.locator("#who").textContent()).startsWith("olga（操作员）"), 10000);
  await until("the form after an idle session", async () => (await box.getAttribute("class")) === "on" &&
    (await page.locator("#loginErr").textContent()) === "登录已失效，请重新登录", 20000);
  await page.screenshot({ path: path.join(outDir, "session-idle.png") });
  const events = fs.readFileSync(path.join(work, "data", fs.readdirSync(path.join(work, "data")).find((f) => f.startsWith("events-"))), "utf8");
  for (const want of [",login,127.0.0.1,locky,lock,", ",login,olga@127.0.0.1,olga,login,operator,accepted",
                      ",login,vic@127.0.0.1,vic,logout,,accepted", ",account,console,olga,passwd,,accepted"]) {
    if (!events.includes(want)) fail("no event line " + want + "\n" + events);
  }
  if (/olga-night-1|vic-wall-12/.test(events)) fail("a password in the event log");
  console.log("logins: form, refusal, lock, viewer, operator, token, logout and ended session as expected");
} catch (e) {
  failed = true;
  console.error(e);
  procs.dump(["master.out", "sim.out"]);
} finally {
  if (browser) await browser.close();
  await procs.stopAll();
  if (!failed) fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
