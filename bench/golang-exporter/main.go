// The comparison side of bench/bench.sh: a plain client_golang exporter serving what
// korrin-exporter serves for N file_dir_exist tests (the check's gauge and the five per-test
// families, same names, labels and kinds of value) through promhttp.Handler(), which gzips when
// the client asks. Values are set once; nothing runs in the background.
package main

import (
	"flag"
	"fmt"
	"log"
	"net/http"
	"time"

	"github.com/prometheus/client_golang/prometheus"
	"github.com/prometheus/client_golang/prometheus/promhttp"
)

func main() {
	tests := flag.Int("tests", 1667, "number of tests to mirror (six series each)")
	dir := flag.String("dir", "/tmp/korrin-bench/files", "directory named in the name label")
	listen := flag.String("listen", "127.0.0.1:2113", "address to listen on")
	flag.Parse()

	const ns = "korrin_exporter"
	constLabels := prometheus.Labels{"subsystem": "bench"}
	testLabels := []string{"metric_name", "metric_type"}
	exists := prometheus.NewGaugeVec(prometheus.GaugeOpts{
		Namespace: ns, Name: "file_dir_exist", Help: "Number of files", ConstLabels: constLabels,
	}, []string{"metric_name", "metric_type", "component", "name"})
	duration := prometheus.NewGaugeVec(prometheus.GaugeOpts{
		Namespace: ns, Name: "test_last_run_duration_seconds",
		Help: "How long the test's last run took, in seconds.", ConstLabels: constLabels,
	}, testLabels)
	started := prometheus.NewGaugeVec(prometheus.GaugeOpts{
		Namespace: ns, Name: "test_last_run_timestamp_seconds",
		Help: "Time the test's last run started, in seconds since the epoch.", ConstLabels: constLabels,
	}, testLabels)
	runs := prometheus.NewCounterVec(prometheus.CounterOpts{
		Namespace: ns, Name: "test_runs_total", Help: "Runs of the test that finished.",
		ConstLabels: constLabels,
	}, testLabels)
	dropped := prometheus.NewCounterVec(prometheus.CounterOpts{
		Namespace: ns, Name: "test_ticks_dropped_total",
		Help: "Ticks dropped because the test's previous run was still going.", ConstLabels: constLabels,
	}, testLabels)
	timeouts := prometheus.NewCounterVec(prometheus.CounterOpts{
		Namespace: ns, Name: "test_timeouts_total",
		Help: "Runs of the test whose command was stopped at the test's timeout.", ConstLabels: constLabels,
	}, testLabels)
	prometheus.MustRegister(exists, duration, started, runs, dropped, timeouts)

	now := float64(time.Now().UnixNano()) / 1e9
	for i := 0; i < *tests; i++ {
		name := fmt.Sprintf("bench-%05d", i)
		exists.WithLabelValues(name, "file_dir_exist", "bench", fmt.Sprintf("%s/%05d", *dir, i)).
			Set(float64(1 - i%2))
		duration.WithLabelValues(name, "file_dir_exist").Set(1.5e-05 + float64(i%97)*1.3e-07)
		started.WithLabelValues(name, "file_dir_exist").Set(now + float64(i%1000)*1e-4)
		runs.WithLabelValues(name, "file_dir_exist").Add(4)
		dropped.WithLabelValues(name, "file_dir_exist")
		timeouts.WithLabelValues(name, "file_dir_exist")
	}

	http.Handle("/metrics", promhttp.Handler())
	log.Fatal(http.ListenAndServe(*listen, nil))
}
