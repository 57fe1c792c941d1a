// A minimal local syslog client: BSD-style frames on the host's local socket.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/result.h"

namespace helpers {

class SyslogClient {
 public:
  // Tries each path as a datagram socket, then each as a stream socket.
  static platform::Result<std::unique_ptr<SyslogClient>> Open(const std::vector<std::string>& paths,
                                                              std::string tag);
  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  // What became of a frame a socket took the write of.
  struct Delivery {
    bool dropped = false;  // the reader did not take it within kSendWaitMs
    // For a dropped frame, the write that would have had to wait ("write unixgram /dev/log:
    // resource temporarily unavailable"): the text a drop is reported with.
    std::string dropped_text;
  };

  // Sends "<sev>Mmm dd hh:mm:ss TAG[PID]: msg" with facility 0, reconnecting once on failure.
  // A reader that does not take the frame within kSendWaitMs has it dropped (no reconnect), and
  // while it stays behind later frames are dropped at once: a stalled syslog daemon never holds
  // the caller for long. Fails when neither the socket nor a fresh connection took the frame:
  // that frame is lost too, and the next Write tries to connect again.
  platform::Result<Delivery> Write(int severity, const std::string& msg);

  static constexpr int kSendWaitMs = 100;

  // The frame as sent, for a given local time; exposed for tests.
  static std::string Frame(int severity, std::time_t now, const std::string& tag, int pid,
                           const std::string& msg);

 private:
  SyslogClient(std::vector<std::string> paths, std::string tag);
  platform::Result<void> Connect();
  // An error when the socket failed: a fresh connection may take the frame. A frame the reader
  // did not take in time is dropped, which is no reason to reconnect.
  platform::Result<Delivery> Send(const std::string& frame);
  // "write unixgram /dev/log: " and the errno text of err.
  std::string WriteErrorText(int err) const;

  std::mutex mu_;
  std::vector<std::string> paths_;
  std::string tag_;
  int fd_ = -1;
  bool stream_ = false;
  bool behind_ = false;  // the last frame was dropped: the next one does not wait
  std::string path_;
};

extern const std::vector<std::string> kSyslogPaths;

}  // namespace helpers
