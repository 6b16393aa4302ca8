// A small Modbus/TCP client on libmodbus for the end-to-end tests.
//   mb_libmodbus PORT UNIT OP ADDR [COUNT | VALUES...]
// OP: rc (coils), rd (discrete inputs), rh (holding), ri (input registers),
// wc (one coil), wh (one register), wcs (coils), whs (registers).
// Prints the values read (space-separated), "ok" after a write, or
// "exception N" for a Modbus exception; exits 1 on any other failure.
#include <modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int report(int rc) {
  if (rc >= 0) return 0;
  if (errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 20) {
    std::printf("exception %d\n", errno - MODBUS_ENOBASE);
    return 0;
  }
  std::fprintf(stderr, "modbus: %s\n", modbus_strerror(errno));
  return 1;
}

template <class T>
int printValues(int rc, const std::vector<T>& v) {
  if (rc < 0) return report(rc);
  for (int i = 0; i < rc; ++i) std::printf(i ? " %d" : "%d", static_cast<int>(v[i]));
  std::printf("\n");
  return 0;
}

int run(modbus_t* ctx, const std::string& op, int addr, int argc, char** argv) {
  int count = argc > 0 ? std::atoi(argv[0]) : 1;
  if (op == "rc" || op == "rd") {
    std::vector<uint8_t> bits(count > 0 ? count : 1);
    int rc = op == "rc" ? modbus_read_bits(ctx, addr, count, bits.data())
                        : modbus_read_input_bits(ctx, addr, count, bits.data());
    return printValues(rc, bits);
  }
  if (op == "rh" || op == "ri") {
    std::vector<uint16_t> regs(count > 0 ? count : 1);
    int rc = op == "rh" ? modbus_read_registers(ctx, addr, count, regs.data())
                        : modbus_read_input_registers(ctx, addr, count, regs.data());
    return printValues(rc, regs);
  }
  std::vector<int> values;
  for (int i = 0; i < argc; ++i) values.push_back(std::atoi(argv[i]));
  int rc = -1;
  if (op == "wc") rc = modbus_write_bit(ctx, addr, values.at(0));
  if (op == "wh") rc = modbus_write_register(ctx, addr, static_cast<uint16_t>(values.at(0)));
  if (op == "wcs") {
    std::vector<uint8_t> bits(values.begin(), values.end());
    rc = modbus_write_bits(ctx, addr, static_cast<int>(bits.size()), bits.data());
  }
  if (op == "whs") {
    std::vector<uint16_t> regs(values.begin(), values.end());
    rc = modbus_write_registers(ctx, addr, static_cast<int>(regs.size()), regs.data());
  }
  if (rc < 0) return report(rc);
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT UNIT OP ADDR [COUNT | VALUES...]\n", argv[0]);
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", std::atoi(argv[1]));
  if (ctx == nullptr) return 1;
  modbus_set_slave(ctx, std::atoi(argv[2]));
  modbus_set_response_timeout(ctx, 2, 0);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    modbus_free(ctx);
    return 1;
  }
  int rc = run(ctx, argv[3], std::atoi(argv[4]), argc - 5, argv + 5);
  modbus_close(ctx);
  modbus_free(ctx);
  return rc;
}
