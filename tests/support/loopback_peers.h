// Loopback peers for the network checks: servers on an ephemeral port that speak TLS, stay
// silent, reset, or answer with something that is not TLS.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/certificates.h"
#include "support/tls_peer.h"

namespace testing_support {

class LoopbackPeer {
 public:
  enum class Mode {
    kTls,                  // handshake, then wait for the client to finish
    kSilent,               // accept and never send a byte
    kResetAfterHandshake,  // handshake, then reset the connection
    kText,                 // read the client's hello, answer a line of plain text, close
    kClose,                // read the client's hello and close
    kPartialRecord,        // read the client's hello, send part of a record and close
  };

  // chain: the server's certificate first, then any intermediates. ip: "127.0.0.1" or "::1".
  explicit LoopbackPeer(Mode mode, std::vector<TestCertificate> chain = {},
                        const std::string& ip = "127.0.0.1");
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string Address() const;
  // Waits (bounded) until a kResetAfterHandshake peer has reset a connection.
  bool WaitForReset(std::chrono::milliseconds bound);
  // The server name the last TLS client offered ("" for none).
  std::string LastServerName();

 private:
  void Serve();
  void Handle(int fd);

  Mode mode_;
  std::unique_ptr<TlsPeer> tls_;  // for kTls and kResetAfterHandshake
  std::string ip_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::vector<int> held_;  // silent connections, closed at the end
  std::mutex mu_;
  std::condition_variable cv_;
  bool reset_done_ = false;
  std::thread thread_;
};

// Accepts connections into its backlog only: with the backlog full, further connection attempts
// get no answer at all, which is how a dropped SYN looks.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  bool ok() const { return ok_; }
  std::string Address() const;

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
  bool ok_ = false;
};

// A loopback port nothing listens on (bound, then released).
int ClosedLoopbackPort();

}  // namespace testing_support
