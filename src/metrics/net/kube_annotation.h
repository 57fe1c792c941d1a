// kube_annotation: one series per running pod that carries the configured annotation, labelled
// with the pod's name, namespace, first owner, Helm release and the annotation's value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"
#include "platform/kube/kube_client.h"
#include "platform/result.h"

namespace metrics {

struct paramsKubeAnnotation {
  std::string Kubeconfig{};
  std::string Namespace{};
  std::string Annotation{};
};

class KubeAnnotation final : public Metric {
 public:
  KubeAnnotation(Test test, paramsKubeAnnotation params);
  // Reads the kubeconfig (or the in-cluster settings) and builds the client.
  platform::Result<void> Prepare() override;
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  // Prepare's work, done once.
  platform::Result<void> BuildClient();

  helpers::GaugeVec* kube_annotation_ = nullptr;
  std::unique_ptr<helpers::KubeClient> clientset_;
  // The first Prepare's outcome, which later calls return; empty until then.
  std::optional<platform::Result<void>> prepared_;
  std::string settings_warning_;  // logged by Init
  TestIdentity test_;
  paramsKubeAnnotation params_;
};
std::unique_ptr<Metric> NewKubeAnnotation(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& KubeAnnotationDoc();

// The running pods that carry the annotation key (any value, the empty one too), in the
// server's order, or why the listing failed.
platform::Result<std::vector<helpers::Pod>> GetSelectedPods(helpers::KubeClient& client,
                                                            const std::string& name_space,
                                                            const std::string& annotation);

// A leading "~" stands for $HOME; the two are joined as a cleaned path.
std::string ExpandKubeconfigPath(const std::string& path);

}  // namespace metrics
