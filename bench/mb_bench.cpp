// Modbus/TCP benchmark on libmodbus.
//   mb_bench server PORT                 reference server built on modbus_reply
//   mb_bench client PORT CONNS SECONDS   read-holding-registers (10) load
// The client prints "requests=N rps=R median_us=M p99_us=P errors=E".
#include <modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One thread serves the listener and its clients through a single context, pointing it at each
// ready socket in turn. The loop ends only when select fails.
int serve(int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* map = modbus_mapping_new(100, 100, 100, 100);
  if (ctx == nullptr || map == nullptr) return 1;
  int listener = modbus_tcp_listen(ctx, 32);
  if (listener < 0) {
    std::fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
    return 1;
  }
  std::printf("listening\n");
  // The server keeps running after this line, so without the flush a piped stdout would hold it
  // back in its buffer.
  std::fflush(stdout);
  fd_set all;
  FD_ZERO(&all);
  FD_SET(listener, &all);
  int maxFd = listener;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    // select overwrites the set it is given, so it gets a copy and all keeps the full membership.
    fd_set ready = all;
    if (select(maxFd + 1, &ready, nullptr, nullptr, nullptr) < 0) return 1;
    for (int fd = 0; fd <= maxFd; ++fd) {
      if (!FD_ISSET(fd, &ready)) continue;
      if (fd == listener) {
        int s = modbus_tcp_accept(ctx, &listener);
        if (s >= 0) {
          FD_SET(s, &all);
          maxFd = std::max(maxFd, s);
        }
        continue;
      }
      // The receive and the reply both use the context's current socket, so this must precede
      // them.
      modbus_set_socket(ctx, fd);
      int rc = modbus_receive(ctx, query);
      // A result of 0 matches neither branch: nothing is sent and the connection stays open.
      if (rc > 0) {
        modbus_reply(ctx, query, rc, map);
      } else if (rc < 0) {
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
}

struct Totals {
  std::mutex lock;
  std::vector<double> latencies;
  long errors = 0;
};

// Runs one connection on its own thread. Samples gather in a local vector and are merged once at
// the end, so the timed loop never waits for the lock.
void load(int port, Clock::time_point end, Totals& totals) {
  std::vector<double> mine;
  long errors = 0;
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 2, 0);
  if (modbus_connect(ctx) != 0) {
    ++errors;
  } else {
    uint16_t regs[10];
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      // A failed read adds an error but no latency sample, and the loop tries again until the end
      // time.
      if (modbus_read_registers(ctx, 0, 10, regs) != 10) {
        ++errors;
        continue;
      }
      mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    modbus_close(ctx);
  }
  modbus_free(ctx);
  std::lock_guard<std::mutex> g(totals.lock);
  totals.latencies.insert(totals.latencies.end(), mine.begin(), mine.end());
  totals.errors += errors;
}

int drive(int port, int conns, double seconds) {
  Totals totals;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  // std::ref is needed because std::thread copies its arguments, and a Totals with its mutex
  // cannot be copied.
  for (int i = 0; i < conns; ++i) threads.emplace_back(load, port, end, std::ref(totals));
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  auto& l = totals.latencies;
  double median = 0, p99 = 0;
  if (!l.empty()) {
    std::sort(l.begin(), l.end());
    // Integer division picks the ranks: 200 sorted samples give indexes 100 and 198, a single
    // sample gives 0 for both.
    median = l[l.size() / 2];
    p99 = l[l.size() * 99 / 100];
  }
  std::printf("requests=%zu rps=%.0f median_us=%.1f p99_us=%.1f errors=%ld\n", l.size(), l.size() / elapsed, median,
              p99, totals.errors);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "server") == 0) return serve(std::atoi(argv[2]));
  if (argc >= 5 && std::strcmp(argv[1], "client") == 0)
    return drive(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  std::fprintf(stderr, "usage: %s server PORT | client PORT CONNS SECONDS\n", argv[0]);
  return 2;
}
