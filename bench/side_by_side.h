/*
 * A benchmark's console output, then each of the library's figures beside
 * the host's it is measured against, and their ratio, in the same run.
 * The pair is either two runs (the library's and the host's, as host_of
 * names them) or one run that measured both in turn and left them in its
 * counters: "host" and "library", and any other figure to be set beside
 * the host's (a floor, say) under a name of its own.
 */
#ifndef MORVA0_BENCH_SIDE_BY_SIDE_H
#define MORVA0_BENCH_SIDE_BY_SIDE_H

#include <stdio.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

class SideBySide : public benchmark::ConsoleReporter {
public:
    /* The name of the host's run that the library's run `name` is
     * measured against; "" for a run of the host's, or one without a
     * pair. */
    using HostOf = std::string (*)(const std::string &name);

    SideBySide(const char *title, HostOf host_of)
        : ConsoleReporter(OO_Tabular), title_(title), host_of_(host_of)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            /* with repetitions, their mean */
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean")
                continue;
            auto host = r.counters.find("host");
            if (host == r.counters.end()) {
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
                continue;
            }
            for (const auto &[counter, value] : r.counters)
                if (counter != "host")
                    pairs_[counter == "library" ? r.benchmark_name()
                                                : r.benchmark_name() + " (" + counter + ")"] = {
                        value.value, host->second.value};
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printf("\n%s, ns per iteration (library, host, library / host):\n", title_);
        for (const auto &[name, t] : times_) {
            const std::string host = host_of_(name);
            auto it = host.empty() ? times_.end() : times_.find(host);
            if (it != times_.end() && it->second > 0)
                line(name, t, it->second);
        }
        for (const auto &[name, pair] : pairs_)
            line(name, pair.first, pair.second);
    }

private:
    static void line(const std::string &name, double library, double host)
    {
        if (host > 0)
            printf("  %-40s %12.0f %12.0f %7.2f\n", name.c_str(), library, host, library / host);
    }

    const char *title_;
    HostOf host_of_;
    std::map<std::string, double> times_;
    std::map<std::string, std::pair<double, double>> pairs_;
};

#endif
