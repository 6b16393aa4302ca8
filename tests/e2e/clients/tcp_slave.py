"""A pymodbus Modbus/TCP server for any unit id. Holds discrete input a =
(a + 1) % 2, input register a = TAG * 256 + a, coils and holding registers 0.
With SIZE, each table holds SIZE entries (reads beyond answer exception 2).
Prints "ready" once it listens; runs until killed.

usage: tcp_slave.py HOST PORT TAG [SIZE]
"""
import logging
import socket
import sys
import threading
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer

def main():
    host, port, tag = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    size = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    logging.basicConfig(level=logging.CRITICAL)
    slave = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [(a + 1) % 2 for a in range(size)]),
        co=ModbusSequentialDataBlock(0, [0] * size),
        hr=ModbusSequentialDataBlock(0, [0] * size),
        ir=ModbusSequentialDataBlock(0, [(tag * 256 + a) & 0xFFFF for a in range(size)]),
        zero_mode=True)
    context = ModbusServerContext(slaves=slave, single=True)

    def announce():
        while True:
            try:
                socket.create_connection((host, port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.02)
        print("ready", flush=True)

    threading.Thread(target=announce, daemon=True).start()
    StartTcpServer(context=context, address=(host, port))


if __name__ == "__main__":
    main()
