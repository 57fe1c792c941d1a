// The paths the endpoint serves, and how each is answered.
#include "exporter/http_server_state.h"

namespace exporter {

// The paths served. Every other path, and one whose hook is not set, is 404.
const std::vector<MetricsServer::State::RouteEntry>& MetricsServer::State::Routes() {
  using M = RouteEntry::Methods;
  static const std::vector<RouteEntry> routes = {
      {"/metrics", M::kRead, &State::ServeScrape, nullptr},
      {"/", M::kRead, &State::ServeStatusPage,
       [](const ServerHooks& h) { return !!h.status_page; }},
      {"/-/reload", M::kPost, &State::ServeReload, [](const ServerHooks& h) { return !!h.reload; }},
      {"/-/healthy", M::kRead, &State::ServeHealthy, nullptr},
      {"/-/ready", M::kRead, &State::ServeReady, nullptr},
  };
  return routes;
}

void MetricsServer::State::Route(Conn& c) {
  const std::string& method = c.exchange.method;
  for (const RouteEntry& route : Routes()) {
    if (c.exchange.path != route.path || (route.enabled != nullptr && !route.enabled(hooks))) {
      continue;
    }
    if (route.methods == RouteEntry::Methods::kPost && method != "POST") {
      return Respond(c, 405, kTextType, "This endpoint requires a POST request.\n",
                     {{"Allow", "POST"}});
    }
    if (route.methods == RouteEntry::Methods::kRead && method != "GET" && method != "HEAD") {
      return Respond(c, 405, kTextType, "Method Not Allowed\n", {{"Allow", "GET, HEAD"}});
    }
    return (this->*route.serve)(c);
  }
  Respond(c, 404, kTextType, "404 page not found\n");
}

// Answered by OnScrape, with every other scrape waiting on this loop.
void MetricsServer::State::ServeScrape(Conn& c) {
  c.busy = true;
  c.loop->scrape_waiters.push_back(c.id);
  const timeval now{0, 0};
  if (evtimer_pending(c.loop->scrape, nullptr) == 0) evtimer_add(c.loop->scrape, &now);
}

void MetricsServer::State::ServeStatusPage(Conn& c) {
  Respond(c, 200, "text/html; charset=utf-8", hooks.status_page());
}

// Answered by AnswerReloads once the reload worker has run it.
void MetricsServer::State::ServeReload(Conn& c) {
  c.busy = true;
  if (!reload_worker->Submit(c.loop, c.id)) Close(c);  // stopping: no answer
}

// The answers probes of Prometheus' own components expect.
void MetricsServer::State::ServeHealthy(Conn& c) {
  Respond(c, 200, kTextType, "korrin-exporter is Healthy.\n");
}

void MetricsServer::State::ServeReady(Conn& c) {
  if (hooks.ready && !hooks.ready()) return Respond(c, 503, kTextType, "Service Unavailable");
  Respond(c, 200, kTextType, "korrin-exporter is Ready.\n");
}

void MetricsServer::State::OnScrape(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  State& s = *cb->state;
  Loop& loop = *cb->loop;
  std::vector<uint64_t> ids;
  ids.swap(loop.scrape_waiters);
  std::vector<Conn*> waiting[2];  // plain, gzip
  for (uint64_t id : ids) {
    const auto it = loop.conns.find(id);
    if (it == loop.conns.end()) continue;
    if (ClientGone(it->second->bev)) {
      s.Close(*it->second);
      continue;
    }
    waiting[it->second->exchange.gzip ? 1 : 0].push_back(it->second.get());
  }
  for (int gzip = 0; gzip < 2; ++gzip) {
    ScrapeBodies::Body fresh;
    ScrapeBodies::Body newest;
    for (Conn* c : waiting[gzip]) {
      // An address holding too much unsent gets what is rendered already; the others what is
      // rendered now, or shared from the last kReuseBody.
      const bool may_render = !s.HoldsTooMuch(c->address);
      ScrapeBodies::Body& body = may_render ? fresh : newest;
      if (body == nullptr) body = s.bodies.Get(gzip == 1, may_render);
      // Nothing rendered yet and too many bytes held: wait until they are taken.
      if (body == nullptr) {
        loop.scrape_waiters.push_back(c->id);
        continue;
      }
      c->busy = false;
      CountScrapeAnswered();
      if (gzip == 1) {
        s.RespondShared(*c, 200, kContentType, body, {{"Content-Encoding", "gzip"}});
      } else {
        s.RespondShared(*c, 200, kContentType, body);
      }
    }
  }
}

}  // namespace exporter
