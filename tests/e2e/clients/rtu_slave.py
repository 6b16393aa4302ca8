"""A pymodbus Modbus RTU slave on a serial line (a PTY of the module), serving
the unit ids given. Unit u holds: holding register a = u * 100 + a, input
register a = u * 1000 + a, coil a = (a + u) % 2, discrete input a = (a + u + 1) % 2.
Prints "ready" once the line is open; runs until killed.

usage: rtu_slave.py DEVICE BAUD UNIT [UNIT...]
"""
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer

SIZE = 200


def unit_context(u):
    return ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [(a + u + 1) % 2 for a in range(SIZE)]),
        co=ModbusSequentialDataBlock(0, [(a + u) % 2 for a in range(SIZE)]),
        hr=ModbusSequentialDataBlock(0, [(u * 100 + a) & 0xFFFF for a in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [(u * 1000 + a) & 0xFFFF for a in range(SIZE)]),
        zero_mode=True)


def main():
    device, baud, units = sys.argv[1], int(sys.argv[2]), [int(u) for u in sys.argv[3:]]
    logging.basicConfig(level=logging.CRITICAL)
    context = ModbusServerContext(slaves={u: unit_context(u) for u in units}, single=False)
    print("ready", flush=True)
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=device, baudrate=baud, timeout=0.005)


if __name__ == "__main__":
    main()
