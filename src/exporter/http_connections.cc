// A connection's life on its loop: reading requests one at a time, authentication, answers.
#include <optional>
#include <string>
#include <utility>

#include "exporter/http_server_state.h"
#include "exporter/tls_bufferevents.h"

namespace exporter {

// The request's head did not arrive in time: the client is too slow, or holding the connection.
void MetricsServer::State::OnDeadline(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto& c = *static_cast<Conn*>(arg);
  Of(c).Close(c);
}

MetricsServer::State& MetricsServer::State::Of(const Conn& c) {
  return *static_cast<State*>(c.loop->server);
}

void MetricsServer::State::OnRead(bufferevent* bev, void* arg) {
  auto& c = *static_cast<Conn*>(arg);
  if (c.lingering) {
    evbuffer_drain(bufferevent_get_input(bev), evbuffer_get_length(bufferevent_get_input(bev)));
    return;
  }
  Of(c).Process(c);
}

// The answer is written out: close, or read the next request.
void MetricsServer::State::OnWrite(bufferevent* bev, void* arg) {
  auto& c = *static_cast<Conn*>(arg);
  if (c.closing) return Of(c).Linger(c);
  bufferevent_enable(bev, EV_READ);
  Of(c).Process(c);
}

// Closes after an answer. A plain connection first stops sending and drops what the client still
// sends for a moment: closed with unread bytes, the kernel would reset the connection, and the
// client could lose the answer before reading it.
void MetricsServer::State::Linger(Conn& c) {
  if (c.tls || c.lingering) return Close(c);
  c.lingering = true;
  ::shutdown(bufferevent_getfd(c.bev), SHUT_WR);
  const timeval moment{1, 0};
  bufferevent_set_timeouts(c.bev, &moment, nullptr);
  bufferevent_enable(c.bev, EV_READ);
}

void MetricsServer::State::OnEvent(bufferevent* bev, short what, void* arg) {
  auto& c = *static_cast<Conn*>(arg);
  if ((what & BEV_EVENT_CONNECTED) != 0) {
    c.handshaken = true;
    return;
  }
  // The servers people know answer plain HTTP on an HTTPS port with a 400 saying so.
  if (c.tls && !c.handshaken && (what & BEV_EVENT_ERROR) != 0 && SpokePlainHttp(bev)) {
    static constexpr std::string_view kPlain =
        "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    static_cast<void>(::send(bufferevent_getfd(bev), kPlain.data(), kPlain.size(), MSG_NOSIGNAL));
  }
  // A client that stopped sending still gets an answer already being written; otherwise the
  // end of the stream, an error or a timeout ends the connection.
  if (what == (BEV_EVENT_EOF | BEV_EVENT_READING) && !c.closing &&
      evbuffer_get_length(bufferevent_get_output(bev)) > 0) {
    c.closing = true;
    bufferevent_disable(bev, EV_READ);
    return;
  }
  Of(c).Close(c);
}

// Reads requests while the connection has no answer pending: one at a time, so that a client
// pipelining requests without reading the answers holds one answer, not a queue of them. While
// an answer is pending the connection is not read at all (OnWrite reads on): what the client
// sends meanwhile waits in the kernel, and the loop sleeps.
void MetricsServer::State::Process(Conn& c) {
  evbuffer* in = bufferevent_get_input(c.bev);
  for (;;) {
    if (c.busy || c.closing || evbuffer_get_length(bufferevent_get_output(c.bev)) != 0) {
      if (!c.closing) bufferevent_disable(c.bev, EV_READ);
      return;
    }
    const size_t available = evbuffer_get_length(in);
    if (available == 0) return;
    const size_t want = std::min(available, kMaxRequestHeadBytes + 4096);
    const auto* data =
        reinterpret_cast<const char*>(evbuffer_pullup(in, static_cast<ssize_t>(want)));
    const bool was_started = c.reader.started();
    size_t used = 0;
    const RequestReader::State state = c.reader.Feed({data, want}, &used);
    evbuffer_drain(in, used);
    if (!was_started && c.reader.started() && c.served) {
      const timeval deadline{kRequestSeconds, 0};
      evtimer_add(c.deadline, &deadline);
    }
    if (state == RequestReader::State::kError) {
      c.closing = true;
      const int status = c.reader.error_status();
      return Respond(
          c, status, kTextType,
          std::to_string(status) + " " + Reason(status) + ": " + c.reader.error_text() + "\n");
    }
    if (state == RequestReader::State::kNeedMore) {
      if (used == 0) return;
      continue;
    }
    evtimer_del(c.deadline);
    const HttpRequest req = c.reader.request();
    c.reader.Reset();
    // Handle may close the connection (a password check refused while stopping): c is then gone.
    Loop& loop = *c.loop;
    const uint64_t id = c.id;
    Handle(c, req);
    if (loop.conns.find(id) == loop.conns.end()) return;
  }
}

void MetricsServer::State::Handle(Conn& c, const HttpRequest& req) {
  c.exchange = {};
  c.exchange.method = req.method;
  c.exchange.minor_version = req.minor_version;
  const std::string* enc = req.Header("Accept-Encoding");
  c.exchange.gzip = enc != nullptr && enc->find("gzip") != std::string::npos;
  c.closing = !req.keep_alive;
  const std::shared_ptr<const LiveWeb> live = Web();
  // Before anything costs work: a flood is refused before bcrypt or a rendering.
  if (live->limiter != nullptr && !live->limiter->Allow()) {
    return Respond(c, 429, kTextType, "Too Many Requests\n");
  }
  std::optional<std::string> path = RequestPath(req.target);
  if (!path) {
    c.closing = true;
    return Respond(c, 400, kTextType, "400 Bad Request: invalid URL escape\n");
  }
  c.exchange.path = std::move(*path);
  if (!live->auth->Enabled()) return Route(c);
  auto pending = std::make_unique<PendingAuth>();
  pending->conn = c.id;
  pending->loop = c.loop;
  pending->auth = live->auth;
  pending->address = c.address;
  if (BasicCredentials(req.Header("Authorization"), &pending->user, &pending->password)) {
    if (live->auth->CheckCached(pending->user, pending->password)) return Route(c);
    c.busy = true;
    const AuthWorker::Submitted submitted = auth_worker_ready.load()->Submit(std::move(pending));
    if (submitted == AuthWorker::Submitted::kQueued) return;  // answered by OnWake
    // Stopping: no answer at all, so that nothing takes effect.
    if (submitted == AuthWorker::Submitted::kStopping) return Close(c);
    c.busy = false;
    c.closing = true;  // a client that comes straight back has to connect again
    return Respond(c, 503, kTextType, "Too many password checks waiting; try again later.\n",
                   {{"Retry-After", "1"}});
  }
  Respond(c, 401, kTextType, "Unauthorized\n", {{"WWW-Authenticate", "Basic"}});
}

void MetricsServer::State::OnWake(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  cb->state->Answer(*cb->loop, true);
  cb->state->AnswerReloads(*cb->loop, true);
}

// Answers the requests whose bcrypt checks are done; without serve (stopping) none is served,
// so that none has effects. Those whose clients have gone are forgotten.
void MetricsServer::State::Answer(Loop& loop, bool serve) {
  std::vector<Loop::Decided> decided;
  {
    std::lock_guard<std::mutex> lock(loop.mu);
    decided.swap(loop.decided);
  }
  for (const Loop::Decided& d : decided) {
    const auto it = loop.conns.find(d.conn);
    if (it == loop.conns.end() || !serve) continue;
    Conn& c = *it->second;
    c.busy = false;
    if (d.accepted) {
      Route(c);
    } else {
      Respond(c, 401, kTextType, "Unauthorized\n", {{"WWW-Authenticate", "Basic"}});
    }
  }
}

// The answer's own headers, then those the web configuration sets.
void MetricsServer::State::WriteHead(
    Conn& c, int status, const char* type, size_t length,
    const std::vector<std::pair<const char*, const char*>>& headers) {
  const std::shared_ptr<const LiveWeb> live = Web();
  HeaderList all = headers;
  for (const auto& [name, value] : live->headers) all.emplace_back(name.c_str(), value.c_str());
  const std::string head =
      ResponseHead(c.exchange.minor_version, status, type, length, all, c.closing);
  evbuffer_add(bufferevent_get_output(c.bev), head.data(), head.size());
}

void MetricsServer::State::Respond(
    Conn& c, int status, const char* type, std::string_view body,
    const std::vector<std::pair<const char*, const char*>>& headers) {
  WriteHead(c, status, type, body.size(), headers);
  if (c.exchange.method != "HEAD") {
    evbuffer_add(bufferevent_get_output(c.bev), body.data(), body.size());
  }
  Finish(c);
}

// The body is shared, not copied: a scrape can run to megabytes, and every client answered
// from one rendering holds a reference to the same bytes.
void MetricsServer::State::RespondShared(
    Conn& c, int status, const char* type, const std::shared_ptr<const std::string>& body,
    const std::vector<std::pair<const char*, const char*>>& headers) {
  WriteHead(c, status, type, body->size(), headers);
  if (c.exchange.method != "HEAD" && !body->empty()) {
    // Counted against the source address until written out or dropped with the connection.
    struct Held {
      std::shared_ptr<const std::string> body;
      State* state;
      std::string address;
    };
    Hold(c.address, body->size(), true);
    evbuffer_add_reference(
        bufferevent_get_output(c.bev), body->data(), body->size(),
        [](const void*, size_t, void* arg) {
          auto* held = static_cast<Held*>(arg);
          held->state->Hold(held->address, held->body->size(), false);
          delete held;
        },
        new Held{body, this, c.address});
  }
  Finish(c);
}

// After an answer: once served, a connection may stay idle longer than a new one, so that
// Prometheus keeps reusing it between scrapes. A closing one reads nothing more.
void MetricsServer::State::Finish(Conn& c) {
  c.exchange.method.clear();
  if (c.closing) {
    bufferevent_disable(c.bev, EV_READ);
    return;
  }
  if (!c.served) {
    c.served = true;
    const timeval idle{kIdleSeconds, 0};
    const timeval write{kWriteSeconds, 0};
    bufferevent_set_timeouts(c.bev, &idle, &write);
  }
}

// Answers the reloads done; without serve (stopping) none is answered.
void MetricsServer::State::AnswerReloads(Loop& loop, bool serve) {
  std::vector<std::pair<uint64_t, platform::Result<void>>> reloaded;
  {
    std::lock_guard<std::mutex> lock(loop.mu);
    reloaded.swap(loop.reloaded);
  }
  if (!reloaded.empty()) bodies.Forget();
  for (const auto& [id, result] : reloaded) {
    const auto it = loop.conns.find(id);
    if (it == loop.conns.end() || !serve) continue;
    Conn& c = *it->second;
    c.busy = false;
    if (!result) {
      Respond(c, 500, kTextType, result.error() + "\n");
    } else {
      Respond(c, 200, kTextType, "");
    }
  }
}

}  // namespace exporter
