// The endpoint's event loops and the connections each owns.
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "exporter/http_request.h"
#include "platform/result.h"

namespace exporter {

struct Loop;

// What a request being answered needs once its credentials are checked.
struct Exchange {
  std::string method;
  std::string path;
  bool gzip = false;
  int minor_version = 1;
};

// One client connection, owned by its loop.
struct Conn {
  uint64_t id = 0;
  Loop* loop = nullptr;
  bufferevent* bev = nullptr;
  bool tls = false;
  bool handshaken = false;  // TLS: the handshake is done
  RequestReader reader;
  Exchange exchange;
  bool busy = false;     // a request waits for its answer; the next is not read meanwhile
  bool closing = false;  // closed once the answer is written
  bool served = false;
  bool lingering = false;     // answered and closing: what the client still sends is dropped
  event* deadline = nullptr;  // the whole-request deadline
  std::string address;        // the source address's key
  ~Conn() {
    if (deadline != nullptr) event_free(deadline);
    if (bev != nullptr) bufferevent_free(bev);
  }
};

// One event thread: its own event base over the shared listening socket.
struct Loop {
  event_base* base = nullptr;
  std::vector<evconnlistener*> listeners;  // one per listening socket
  // Activated from the bcrypt and reload threads when an answer is decided.
  event* wake = nullptr;
  event* resume = nullptr;   // re-checks the descriptors while accepting is paused
  event* control = nullptr;  // another loop paused or resumed accepting: follow it
  // Ends the loop from inside. (A break asked from outside before the loop has started would be
  // forgotten when it starts.)
  event* stop = nullptr;
  // Answers the scrapes asked since it last ran; it runs after the loop's pending I/O, so that
  // clients that asked and left are seen gone first.
  event* scrape = nullptr;
  event* trim = nullptr;  // gives memory back after a burst (first loop only)
  event* beat = nullptr;  // shows the loop is not stuck, once a second
  std::atomic<std::chrono::steady_clock::rep> last_beat{0};
  std::vector<uint64_t> scrape_waiters;
  std::thread thread;
  void* server = nullptr;  // the MetricsServer::State serving it
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  struct Decided {
    uint64_t conn;
    bool accepted;
  };
  std::mutex mu;  // guards decided and reloaded
  std::vector<Decided> decided;
  std::vector<std::pair<uint64_t, platform::Result<void>>> reloaded;  // by connection
};

// Frees what StartLoop made, connections first; the loop's thread has ended.
void FreeLoop(Loop& loop);

// The key connections are counted under: the IPv4 address, or the IPv6 /64 (one host's usual
// share). An IPv4-mapped IPv6 address counts as IPv4.
std::string AddressKey(const sockaddr* addr);

// Whether the client has closed its side (a request followed by a close): then nobody would read
// the answer, so none is rendered.
bool ClientGone(bufferevent* bev);

}  // namespace exporter
