// A Node-RED user's SCADA flow against the Modbus TCP face: the npm
// modbus-serial client (the library under node-red-contrib-modbus) reads a
// boiler's pressure as a float in engineering units, its quality bit and the
// communication status from the register map, then sets a pump's frequency
// through a holding register, which lands in the table and pl.csv as a
// command of any other door would.
//
//   node scada_modbus.mjs <torvane> <source dir>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import ModbusRTU from "modbus-serial";
import { Procs, demoSite, freePort, until } from "./rig.mjs";

const [bin, srcDir] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "torvane-scada-"));
const procs = new Procs(work);

let failed = false;
const client = new ModbusRTU();
try {
  const env = demoSite(srcDir, work);
  const httpPort = await freePort();
  const mbPort = await freePort();
  const base = "http://127.0.0.1:" + httpPort;
  fs.appendFileSync(path.join(work, "torvane.ini"),
    `\n[modbus]\nlisten = 127.0.0.1:${mbPort}\nunit = 1\nallowWrite = 1\n`);
  procs.start("socat", ["pty,raw,echo=0,link=" + path.join(work, "board"), "pty,raw,echo=0,link=" + path.join(work, "master")], {}, "socat");
  await until("the line", () => fs.existsSync(path.join(work, "master")), 5000);
  procs.start(bin, ["--start-kzb=COM2:1"], { ...env, TORVANE_COM2: path.join(work, "board") }, "sim");
  procs.start(bin, ["--httpd=127.0.0.1:" + httpPort + "/gl"], { ...env, TORVANE_COM3: path.join(work, "master") }, "master");
  await until("boiler 1 read", async () => {
    const q = await (await fetch(base + "/gl/quality")).json();
    return q.l1 && q.l1.comm === "ok" && !q.l1.readings.l1_yl.stale && q.l1.readings.l1_yl.age !== null;
  }, 40000);

  await until("the face", async () => {
    await client.connectTCP("127.0.0.1", { port: mbPort });
    return true;
  }, 20000);
  client.setID(1);
  client.setTimeout(3000);

  // The map the integrator was given says where l1_yl is.
  const raw = new Uint8Array(await (await fetch(base + "/gl/modbus-map.csv")).arrayBuffer());
  if (raw[0] !== 0xef || raw[1] !== 0xbb || raw[2] !== 0xbf) throw new Error("map without its byte order mark");
  const csv = new TextDecoder().decode(raw);  // takes the mark off
  if (!csv.startsWith("address,function,type,key,label,unit,scale,access")) throw new Error("map: " + csv.slice(0, 80));
  const row = (fn, type, key) => csv.split("\r\n").map((l) => l.split(",")).find((f) => f[1] === fn && f[2].startsWith(type) && f[3] === key);
  const fl = row("04", "float32", "l1_yl"), q = row("02", "bit", "l1_yl"), comm = row("04", "uint16", "l1_comm");
  const sdpl = row("03", "uint16", "l1_xhb1_sdpl");
  if (!fl || !q || !comm || !sdpl) throw new Error("rows missing in the map");

  await until("boiler 1 communicating", async () => (await client.readInputRegisters(+comm[0], 1)).data[0] === 1, 20000);
  const regs = (await client.readInputRegisters(+fl[0], 2)).buffer;
  const pressure = regs.readFloatBE(0);
  const rtd = await (await fetch(base + "/gl/rtd")).json();
  const meta = await (await fetch(base + "/gl/meta")).json();
  const expected = rtd.l1_yl * (meta.l1_yl ? meta.l1_yl.scale : 1);
  if (Math.abs(pressure - expected) > 1e-3) throw new Error(`l1_yl ${pressure}, table ${expected}`);
  const good = (await client.readDiscreteInputs(+q[0], 1)).data[0];
  if (good !== true) throw new Error("l1_yl quality " + good);
  console.log(`scada: l1_yl ${pressure} ${fl[5]} (table ${rtd.l1_yl} × ${meta.l1_yl.scale}), quality good`);

  // Set frequency of pump 1 of boiler 1, as a flow's modbus-write node does.
  await client.writeRegister(+sdpl[0], 2900);
  const after = await (await fetch(base + "/gl/rtd")).json();
  if (after.l1_xhb1_sdpl !== 2900) throw new Error("l1_xhb1_sdpl " + after.l1_xhb1_sdpl);
  const pl = fs.readFileSync(path.join(work, "data", "pl.csv"), "utf8");
  if (!pl.includes(",l1,xhb1,sdpl,2900")) throw new Error("pl.csv: " + pl);
  // A value above the pump's upper limit: exception 03, nothing changes.
  let refused = null;
  try {
    await client.writeRegister(+sdpl[0], 65000);
  } catch (e) {
    refused = e.modbusCode;
  }
  if (refused !== 3) throw new Error("65000 answered " + refused);
  if ((await client.readHoldingRegisters(+sdpl[0], 1)).data[0] !== 2900) throw new Error("set frequency changed");
  console.log("scada: set frequency 2900 written, recorded; 65000 refused with exception 03");
} catch (e) {
  failed = true;
  console.error(e.stack || String(e));
  procs.dump(["master.out", "sim.out"]);
} finally {
  try {
    client.close(() => {});
  } catch {}
  await procs.stopAll();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
