/*
 * Publishes the value of one pod annotation as a label on a gauge that is set to 1. Prepare loads
 * the Kubernetes settings and builds the client once; Init sets up the gauge, calls Prepare for
 * its stored outcome and copies the shared gauge pointer into the object. Each Run lists the pods,
 * keeps the matching ones and swaps in this test's series. Run uses the gauge pointer unchecked,
 * so Init has to come first.
 */
#include "metrics/net/kube_annotation.h"

#include <cstdlib>

#include "metrics/params.h"
#include "platform/gotime/time.h"
#include "platform/log/log.h"

namespace metrics {

namespace {

// Shared by all tests of this type: each Init hands it to FillGaugeHolder and then copies it into
// its own member.
helpers::GaugeHolder kube_annotation = nullptr;

// Label values are matched by position, so this order has to stay the same as that of the row
// built in Run.
const std::vector<std::string> kLabels = {"metric_name",   "metric_type",     "pod_name",
                                          "pod_namespace", "pod_owner_name",  "pod_owner_kind",
                                          "helm_release",  "annotation_value"};

// Lexical clean-up of a slash-separated path: no empty or "." elements, ".." folded.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is inclusive: after a final slash, start equals the size and one last empty element
  // is read and skipped. At the end find gives npos, which min turns into the size, so start
  // becomes size + 1 and the loop stops.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." removes the name before it, so "/a/../b" becomes "/b". With nothing to remove it is
      // kept in a relative path ("../../a" is unchanged) and dropped in a rooted one ("/../a"
      // becomes "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : "/") + parts[i];
  // A relative path that folds away completely, such as "a/..", becomes "."; a rooted one still
  // has its "/".
  return out.empty() ? "." : out;
}

// The "release" label wins whenever it is present, even with an empty value; the instance label is
// consulted only when "release" is absent.
std::string HelmRelease(const helpers::Pod& pod) {
  if (const auto it = pod.labels.find("release"); it != pod.labels.end()) return it->second;
  if (const auto it = pod.labels.find("app.kubernetes.io/instance"); it != pod.labels.end()) {
    return it->second;
  }
  return "";
}

}  // namespace

// Paths without a leading "~" come back untouched, not even cleaned. With HOME=/root,
// "~/.kube/config" is joined as "/root//.kube/config", and the cleaning removes the doubled slash.
std::string ExpandKubeconfigPath(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  // The environment is only read: nothing in the exporter changes it once threads run.
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  // An unset HOME counts as an empty one; building a string from a null pointer would be
  // undefined.
  const std::string head = home != nullptr ? home : "";
  const std::string rest = path.substr(1);
  // Empty elements are left out of the join; nothing at all joins to nothing.
  if (head.empty() && rest.empty()) return "";
  if (head.empty()) return CleanPath(rest);
  if (rest.empty()) return CleanPath(head);
  return CleanPath(head + "/" + rest);
}

platform::Result<std::vector<helpers::Pod>> GetSelectedPods(helpers::KubeClient& client,
                                                            const std::string& name_space,
                                                            const std::string& annotation) {
  platform::Result<std::vector<helpers::Pod>> listed = client.ListPods(name_space);
  if (!listed) return listed;
  std::vector<helpers::Pod> selected;
  for (helpers::Pod& pod : *listed) {
    if (pod.phase == "Running" && pod.annotations.count(annotation) != 0) {
      // Moving is fine here: the listing is local and this pod is not read from it again.
      selected.push_back(std::move(pod));
    }
  }
  return selected;
}

// Stores its inputs only; the client stays null until Prepare succeeds.
KubeAnnotation::KubeAnnotation(Test test, paramsKubeAnnotation params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewKubeAnnotation(const Test& test) {
  paramsKubeAnnotation p;
  DecodeParamsOrLog(
      test.Params, "paramsKubeAnnotation",
      {{"kubeconfig", &p.Kubeconfig}, {"namespace", &p.Namespace}, {"annotation", &p.Annotation}},
      helpers::DefaultLogger());
  return std::make_unique<KubeAnnotation>(test, std::move(p));
}

// A failure is stored just like a success, so a second call never retries. There is no lock, so
// calls on one object must not overlap.
platform::Result<void> KubeAnnotation::Prepare() {
  if (!prepared_) prepared_ = BuildClient();
  return *prepared_;
}

platform::Result<void> KubeAnnotation::BuildClient() {
  platform::Result<helpers::LoadedKubeSettings> loaded =
      helpers::LoadKubeSettings(ExpandKubeconfigPath(params_.Kubeconfig));
  if (!loaded) return platform::Error{loaded.error()};
  // Saved before the client is built, so that Init can log the warning even when the next step
  // fails.
  settings_warning_ = std::move(loaded->warning);
  platform::Result<std::unique_ptr<helpers::KubeClient>> client =
      helpers::NewKubeClient(std::move(loaded->settings));
  if (!client) return platform::Error{client.error()};
  clientset_ = std::move(client).value();
  return {};
}

void KubeAnnotation::Init(const std::string& subsystem, const std::string& name_space) {
  helpers::Logger& log = helpers::DefaultLogger();
  helpers::FillGaugeHolder(subsystem, name_space, "kube_annotation", "kube_annotation",
                           kube_annotation, kLabels, "Extract annotation from a Pod", log);

  log.Info("Initialising Kubernetes client", {{"type", "kube_annotation"}});
  // A no-op when the builder prepared it; its error is start-up's fatal entry here.
  const platform::Result<void> prepared = Prepare();
  // Comes before the Fatal call, which may end the process and would lose the warning.
  if (!settings_warning_.empty()) log.Error(settings_warning_);
  if (!prepared) log.Fatal(prepared.error());

  log.Info("Initialising metric", {{"type", "kube_annotation"},
                                   {"metric", "kube_annotation"},
                                   {"subsystem", subsystem},
                                   {"name", test_.Name}});
  kube_annotation_ = kube_annotation;
}

void KubeAnnotation::Run(TickerTime tick) {
  helpers::Logger& log = helpers::DefaultLogger();
  // Formatted once, so that the entries logged directly by this run carry the same tick text.
  const std::string tick_text = Time::FromSystemClock(tick).String();
  log.Debug("Running test", {{"name", test_.Name}, {"type", test_.Type}, {"tick", tick_text}});
  if (!clientset_) return;  // Init ended the process; only reached where fatal does not exit

  const platform::Result<std::vector<helpers::Pod>> selected =
      GetSelectedPods(*clientset_, params_.Namespace, params_.Annotation);
  if (!selected) {
    log.Error("Error running test", {{"name", test_.Name},
                                     {"type", test_.Type},
                                     {"tick", tick_text},
                                     {"err", selected.error()}});
    // Returns before the replacement below, so a failed listing leaves the series of the last good
    // run in place.
    return;
  }

  // Stays empty when no pod matches; the replacement then leaves this test without series.
  std::vector<std::pair<std::vector<std::string>, double>> series;
  for (const helpers::Pod& pod : *selected) {
    // Only the first owner is reported; a pod without owners gets "None" for both name and kind.
    const bool owned = !pod.owners.empty();
    const std::string owner_name = owned ? pod.owners.front().name : "None";
    const std::string owner_kind = owned ? pod.owners.front().kind : "None";
    const std::string release = HelmRelease(pod);
    // at() cannot throw, because GetSelectedPods kept only pods that have this key.
    const std::string& value = pod.annotations.at(params_.Annotation);
    log.Debug("Pod", {{"name", test_.Name},
                      {"type", test_.Type},
                      {"pod_name", pod.name},
                      {"pod_namespace", pod.name_space},
                      {"pod_owner_name", owner_name},
                      {"pod_owner_kind", owner_kind},
                      {"helm_release", release},
                      {"annotation_value", value}});
    // One value per entry of kLabels, in the same order.
    series.push_back(
        {{test_.Name, test_.Type, pod.name, pod.name_space, owner_name, owner_kind, release, value},
         1});
  }
  // Only this test's series are replaced: the vector is shared by every kube_annotation test,
  // and clearing all of it would drop the others' series until their next run.
  kube_annotation_->ReplaceMatching("metric_name", test_.Name, series);
}

// The pointer is null until Init has run.
std::map<std::string, helpers::GaugeVec*> KubeAnnotation::Values() const {
  return {{"kube_annotation", kube_annotation_}};
}

// Built on the first call and kept for the life of the process, so the reference stays valid. The
// parameter names repeat the keys decoded in NewKubeAnnotation and have to change with them.
const CheckDoc& KubeAnnotationDoc() {
  static const CheckDoc doc{
      .group = "kubernetes",
      .summary =
          "one series per running pod that carries an annotation, with the annotation's value",
      .params =
          {
              {"kubeconfig",
               "path of a kubeconfig file (a leading ~ is $HOME); its current context is used",
               "the pod's service account (in-cluster settings)"},
              {"namespace", "namespace whose pods are listed", "every namespace"},
              {"annotation", "annotation key that selects the pods", "no pod matches"},
          },
      .gauges =
          {
              {"kube_annotation",
               "always 1; the labels carry the pod, its owner, its Helm release and the "
               "annotation's value"},
          },
      .reads =
          "lists pods through the Kubernetes API; reads the kubeconfig and the files it names, or "
          "the service account's token and CA",
      .notes =
          "A kubeconfig that cannot be read or used stops start-up. Its entries go to standard "
          "error only.",
  };
  return doc;
}

}  // namespace metrics
