/* The two programs bench/modbus_rate.py builds with libmodbus:
 *
 *   modbus_rate_tools serve PORT           a minimal libmodbus server: the
 *                                          classic select() loop over every
 *                                          client, modbus_receive and
 *                                          modbus_reply on a mapping of 65536
 *                                          input registers (no table behind)
 *   modbus_rate_tools load PORT ADDRESS COUNT CLIENTS SECONDS
 *                                          CLIENTS threads, each reading COUNT
 *                                          input registers at ADDRESS in a loop
 *                                          for SECONDS: prints requests/s, p50,
 *                                          p99 and max latency in ms, errors
 */
#include <errno.h>
#include <modbus/modbus.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

/* Serves Modbus registers from a single thread, or loads such a server from many and reports its
   speed. In the load program each thread has its own connection and its own job record, so nothing
   is locked; the main thread merges the latencies once all have been joined. All timing uses the
   monotonic clock, which changes to the system time don't move. */
static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + t.tv_nsec / 1e9;
}

static int serve(int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 0, 65536);
  for (int i = 0; i < 65536; ++i) map->tab_input_registers[i] = (uint16_t)i;
  int server = modbus_tcp_listen(ctx, 64);
  if (server < 0) {
    fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
    return 1;
  }
  fd_set all;
  FD_ZERO(&all);
  FD_SET(server, &all);
  int top = server;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    /* select() overwrites the set it is given, so it gets a copy and `all` keeps every open
       socket. */
    fd_set ready = all;
    if (select(top + 1, &ready, NULL, NULL, NULL) < 0) continue;
    for (int fd = 0; fd <= top; ++fd) {
      if (!FD_ISSET(fd, &ready)) continue;
      if (fd == server) {
        int s = server;
        /* Accepting through a copy leaves `server` as it was for the comparison above. */
        int c = modbus_tcp_accept(ctx, &s);
        if (c >= 0) {
          FD_SET(c, &all);
          if (c > top) top = c;
        }
        continue;
      }
      /* One context serves every client, so it must be pointed at this socket before receiving and
         replying. */
      modbus_set_socket(ctx, fd);
      int n = modbus_receive(ctx, query);
      if (n > 0) {
        modbus_reply(ctx, query, n, map);
      } else if (n < 0) {
        /* A closed or failed connection ends here; a result of 0 gets no reply but stays open. */
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
}

/* Belongs to its thread until the join; after that load() reads the results and frees `lat`. `n`
   counts the latencies stored, `cap` the room for them. */
struct job {
  int port, address, count;
  double seconds;
  double* lat;
  long n, cap, errors;
};

static void* load_one(void* arg) {
  struct job* j = arg;
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", j->port);
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 2, 0);
  if (modbus_connect(ctx) < 0) {
    j->errors = -1;
    return NULL;
  }
  uint16_t regs[125];
  const double end = now_s() + j->seconds;
  /* t0 is both the deadline test and the start of the request, so a request begun just before the
     end still finishes and counts. */
  for (double t0 = now_s(); t0 < end; t0 = now_s()) {
    int rc = modbus_read_input_registers(ctx, j->address, j->count, regs);
    double t1 = now_s();
    if (rc != j->count) {
      ++j->errors;
      /* A broken connection ends this client; after other errors, such as a timeout, it tries
         again until the time is up. */
      if (errno == EBADF || errno == ECONNRESET || errno == EPIPE) break;
      continue;
    }
    if (j->n == j->cap) {
      /* Grows 4096, 8192, 16384 and so on, so copying stays rare while measuring. */
      j->cap = j->cap ? 2 * j->cap : 4096;
      j->lat = realloc(j->lat, (size_t)j->cap * sizeof(double));
    }
    j->lat[j->n++] = (t1 - t0) * 1000;
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return NULL;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  /* Compares rather than subtracts: a difference of 0.3 ms cut to int would count as equal. */
  return x < y ? -1 : x > y;
}

static int load(int port, int address, int count, int clients, double seconds) {
  pthread_t t[256];
  struct job jobs[256];
  if (clients > 256) clients = 256;
  memset(jobs, 0, sizeof jobs);
  const double t0 = now_s();
  for (int i = 0; i < clients; ++i) {
    jobs[i] = (struct job){port, address, count, seconds, NULL, 0, 0, 0};
    pthread_create(&t[i], NULL, load_one, &jobs[i]);
  }
  long total = 0, errors = 0;
  for (int i = 0; i < clients; ++i) {
    pthread_join(t[i], NULL);
    total += jobs[i].n;
    errors += jobs[i].errors;
  }
  /* Measured rather than taken from `seconds`, since connecting and the last requests add to it. */
  const double took = now_s() - t0;
  double* all = malloc((size_t)(total ? total : 1) * sizeof(double));
  long k = 0;
  for (int i = 0; i < clients; ++i) {
    memcpy(all + k, jobs[i].lat, (size_t)jobs[i].n * sizeof(double));
    k += jobs[i].n;
    free(jobs[i].lat);
  }
  qsort(all, (size_t)total, sizeof(double), by_value);
  /* With 150 requests p50 is all[75], p99 all[148] and max all[149]; with none, all three print 0. */
  printf("rate=%.1f p50=%.3f p99=%.3f max=%.3f requests=%ld errors=%ld\n", total / took,
         total ? all[total / 2] : 0, total ? all[(long)(total * 0.99)] : 0, total ? all[total - 1] : 0, total,
         errors);
  free(all);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "serve") == 0) return serve(atoi(argv[2]));
  if (argc >= 7 && strcmp(argv[1], "load") == 0) {
    return load(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atof(argv[6]));
  }
  fprintf(stderr, "usage: %s serve PORT | load PORT ADDRESS COUNT CLIENTS SECONDS\n", argv[0]);
  return 2;
}
