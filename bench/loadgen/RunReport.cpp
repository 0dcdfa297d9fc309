#include "RunReport.h"

#include "Quantile.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Collects the fields in call order. Each brings its own leading space, so the text can directly
// follow the word "result".
class ResultLine {
public:
    void add(const char *key, const std::string &value) { text_ += std::string(" ") + key + "=" + value; }
    // Integers pass through double as well, exact up to 2^53. The default format keeps six
    // significant digits, so counts that may grow larger are given "%.0f".
    void add(const char *key, double value, const char *format = "%.6g")
    {
        char formatted[64];
        std::snprintf(formatted, sizeof formatted, format, value);
        add(key, std::string(formatted));
    }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

// Unknown needs its own case: -1 / 1024 is 0 in integer division and would read as a measured
// zero.
long kilobytes(long long bytes) { return bytes < 0 ? -1 : long(bytes / 1024); }

double quantileUs(const std::vector<int64_t> &sorted, double q) { return quantile(sorted, q, 1e3); }

}  // namespace

int report(const Options &options, const Payload &payload, const char *mode, RunFigures figures)
{
    const bool ok = figures.error.empty();
    const uint64_t deliveries = figures.messages * options.receivers;
    const double meanSize = payload.meanSize();
    ResultLine result;
    result.add("mode", mode);
    result.add("ok", ok ? "1" : "0");
    if (!ok)
        result.add("error", figures.error);
    result.add("receivers", options.receivers);
    result.add("senders", options.senders);
    result.add("procs", figures.processes);
    result.add("size", options.chat ? meanSize : double(options.size), "%.1f");
    result.add("text", options.chat ? "chat" : "word");
    result.add("door", options.webSocket ? (options.tls ? "wss" : "ws") : options.tls ? "tls" : "plain");
    result.add("count", double(options.count), "%.0f");
    result.add("window", options.window);
    result.add("excludes_sender", options.excludesSender ? "1" : "0");
    result.add("connections", double(options.receivers + options.senders), "%.0f");
    result.add("messages", double(figures.messages), "%.0f");
    result.add("deliveries", double(deliveries), "%.0f");
    result.add("expected_bytes", double(figures.expectedBytes * options.receivers), "%.0f");
    result.add("arrived_bytes", double(figures.arrivedBytes), "%.0f");
    result.add("extra_bytes", double(figures.extraBytes), "%.0f");
    result.add("reconnects", double(figures.reconnects), "%.0f");
    result.add("sync_rounds", double(figures.syncRounds), "%.0f");
    result.add("connect_s", double(figures.connectedNs - figures.startNs) / 1e9, "%.3f");
    result.add("sync_s", figures.syncedNs ? double(figures.syncedNs - figures.connectedNs) / 1e9 : -1, "%.3f");
    result.add("sender_bytes", double(figures.senderBytes), "%.0f");
    result.add("receiver_reads", double(figures.receiverReads), "%.0f");

    const long rssBefore = kilobytes(figures.hubRssBefore), rssAfter = kilobytes(figures.hubRssAfter);
    char human[512];
    if (options.holding()) {
        const long growth = (rssBefore >= 0 && rssAfter >= 0) ? rssAfter - rssBefore : -1;
        result.add("hub_rss_before_kb", double(rssBefore), "%.0f");
        result.add("hub_rss_after_kb", double(rssAfter), "%.0f");
        result.add("hub_rss_per_conn_bytes",
                   growth >= 0 ? double(growth) * 1024.0 / double(options.receivers + options.senders) : -1, "%.0f");
        std::snprintf(human, sizeof human,
                      "hold: %u receivers + %u sender(s) connected in %.2fs; hub RSS %ld -> %ld kB%s%s",
                      options.receivers, options.senders, double(figures.connectedNs - figures.startNs) / 1e9,
                      rssBefore, rssAfter, ok ? "" : " FAILED: ", figures.error.c_str());
    } else {
        const double seconds = double(figures.endNs - figures.runNs) / 1e9;
        const double perSecond = ok && seconds > 0 ? double(deliveries) / seconds : 0;
        result.add("seconds", seconds, "%.4f");
        result.add("deliveries_per_s", perSecond, "%.0f");
        result.add("mb_per_s", perSecond * meanSize / 1e6, "%.2f");
        const double cpu =
            (figures.hubCpuAtRun >= 0 && figures.hubCpuAtEnd >= 0) ? figures.hubCpuAtEnd - figures.hubCpuAtRun : -1;
        result.add("hub_cpu_s", cpu, "%.2f");
        result.add("hub_cpu_ns_per_delivery", cpu >= 0 && deliveries ? cpu * 1e9 / double(deliveries) : -1, "%.2f");
        result.add("hub_rss_kb", double(rssAfter), "%.0f");
        result.add("hub_hwm_kb", double(kilobytes(figures.hubPeakRss)), "%.0f");
        if (!options.ports.empty())
            result.add("hubs", double(options.ports.size()), "%.0f");
        if (options.hubPids.size() > 1) {
            std::string each;
            for (size_t h = 0; h < options.hubPids.size(); ++h) {
                const bool known = h < figures.hubCpuEachAtRun.size() && h < figures.hubCpuEachAtEnd.size() &&
                                   figures.hubCpuEachAtRun[h] >= 0 && figures.hubCpuEachAtEnd[h] >= 0;
                char one[32];
                std::snprintf(one, sizeof one, "%s%.2f", h ? "," : "",
                              known ? figures.hubCpuEachAtEnd[h] - figures.hubCpuEachAtRun[h] : -1.0);
                each += one;
            }
            result.add("hub_cpu_each_s", each);
        }
        if (options.brokerPid > 0) {
            const double broker = (figures.brokerCpuAtRun >= 0 && figures.brokerCpuAtEnd >= 0)
                                      ? figures.brokerCpuAtEnd - figures.brokerCpuAtRun
                                      : -1;
            result.add("broker_cpu_s", broker, "%.2f");
            result.add("broker_cpu_ns_per_delivery",
                       broker >= 0 && deliveries ? broker * 1e9 / double(deliveries) : -1, "%.2f");
        }
        if (options.latency) {
            std::vector<int64_t> &sorted = figures.latencies;
            std::sort(sorted.begin(), sorted.end());
            double mean = 0;
            for (int64_t sample : sorted)
                mean += double(sample);
            mean = sorted.empty() ? -1 : mean / double(sorted.size()) / 1e3;
            result.add("lat_samples", double(sorted.size()), "%.0f");
            result.add("lat_p50_us", quantileUs(sorted, 0.50), "%.1f");
            result.add("lat_p99_us", quantileUs(sorted, 0.99), "%.1f");
            result.add("lat_max_us", quantileUs(sorted, 1.0), "%.1f");
            result.add("lat_mean_us", mean, "%.1f");
            std::snprintf(human, sizeof human,
                          "latency: %u receivers, %zu samples: p50 %.1f us, p99 %.1f us, max %.1f us%s%s",
                          options.receivers, sorted.size(), quantileUs(sorted, 0.5), quantileUs(sorted, 0.99),
                          quantileUs(sorted, 1.0), ok ? "" : " FAILED: ", figures.error.c_str());
        } else {
            std::snprintf(human, sizeof human,
                          "throughput: %u sender(s) x %" PRIu64 " msgs x %.0f B to %u receivers: %.3g deliveries/s, "
                          "%.1f MB/s in %.3fs%s%s",
                          options.senders, options.count, meanSize, options.receivers, perSecond,
                          perSecond * meanSize / 1e6, seconds, ok ? "" : " FAILED: ", figures.error.c_str());
        }
    }
    if (!ok) {
        char more[160];
        std::snprintf(more, sizeof more, " (arrived %" PRIu64 " of %" PRIu64 " bytes; phase %u)", figures.arrivedBytes,
                      figures.expectedBytes * options.receivers, figures.phase);
        std::strncat(human, more, sizeof human - std::strlen(human) - 1);
    }
    std::printf("result%s\n", result.text().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", human);
    return ok ? 0 : 1;
}
