#!/usr/bin/python3
"""A SCADA's reads and writes through pymodbus (Debian's python3-pymodbus),
for the Modbus plant test.

    modbus_client.py PORT read MAP.csv      every entry of the map, as JSON:
                                            {"04 int16 l1_yl": 522, ...};
                                            floats decoded by the map's word order
    modbus_client.py PORT write-register ADDRESS VALUE
    modbus_client.py PORT write-coil ADDRESS 0|1
                                            "ok" or "exception <code>"
"""
import csv
import io
import json
import math
import struct
import sys

from pymodbus.client import ModbusTcpClient


def main():
    port = int(sys.argv[1])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
    if not client.connect():
        print("cannot connect")
        return 1
    what = sys.argv[2]
    if what == "read":
        with open(sys.argv[3], encoding="utf-8-sig") as f:
            rows = list(csv.DictReader(f))
        out = {}
        for r in rows:
            a, fn, ty, key = int(r["address"]), r["function"], r["type"], r["key"]
            if fn == "04":
                n = 2 if ty.startswith("float32") else 1
                rsp = client.read_input_registers(a, n, slave=1)
            elif fn == "03":
                rsp = client.read_holding_registers(a, 1, slave=1)
            elif fn == "02":
                rsp = client.read_discrete_inputs(a, 1, slave=1)
            else:
                rsp = client.read_coils(a, 1, slave=1)
            if rsp.isError():
                out[f"{fn} {ty.split()[0]} {key}"] = f"exception {getattr(rsp, 'exception_code', '?')}"
                continue
            if fn in ("01", "02"):
                v = 1 if rsp.bits[0] else 0
            elif ty.startswith("float32"):
                hi, lo = rsp.registers if ty.endswith("ABCD") else reversed(rsp.registers)
                v = struct.unpack(">f", struct.pack(">HH", hi, lo))[0]
                v = None if math.isnan(v) else v
            elif ty == "int16":
                v = struct.unpack(">h", struct.pack(">H", rsp.registers[0]))[0]
            else:
                v = rsp.registers[0]
            out[f"{fn} {ty.split()[0]} {key}"] = v
        print(json.dumps(out))
        return 0
    address, value = int(sys.argv[3]), int(sys.argv[4])
    if what == "write-register":
        rsp = client.write_register(address, value, slave=1)
    else:
        rsp = client.write_coil(address, bool(value), slave=1)
    print(f"exception {getattr(rsp, 'exception_code', '?')}" if rsp.isError() else "ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
